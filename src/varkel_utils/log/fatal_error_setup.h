// Set-up of the last-resort paths from configuration: the abort switch of
// the fatal-error reporter (ABORT_ON_EXCEPTION) and, for programs that ask
// for it, crash reports written to the log directory.
//
// Invariant: nothing here runs on its own; a library import never installs
// signal handlers. Programs call enable_crash_reports() themselves.
#ifndef VARKEL_UTILS_LOG_FATAL_ERROR_SETUP_H
#define VARKEL_UTILS_LOG_FATAL_ERROR_SETUP_H

// Reads ABORT_ON_EXCEPTION (default false, logged) into the reporter's abort
// switch.  The hand-over belongs to the configuration reader, not to the
// debug log's set-up (configure_debug_log reads only the log's own keys):
// every load of the configuration (load_config_ex) calls this once the whole
// configuration is read and sorted, just before apply_fsync_setting(), so a
// reload that turns the setting off also turns the abort off.  Until that
// reader exists nothing calls it, and fatal errors exit with status 4.
void apply_fatal_error_settings();

// Installs the crash handler with its report in the LOG directory (the
// working directory when LOG is unset), named after the program, and the
// process id in the report. True when the stack walk is available.
bool enable_crash_reports();

#endif
