// Fatal checks and the fatal-error reporter: the last resort for broken
// internal invariants.  A check records where it sits (file, line, errno) and
// calls report_fatal_error, which never returns.  Input from outside the
// process must never reach these paths; it fails the call instead.
//
// The report goes to every debug-log output once the log is configured
// (before that, to standard error); the process then exits with status 4,
// or aborts when the abort switch (ABORT_ON_EXCEPTION) is on.
#ifndef VARKEL_UTILS_LOG_FATAL_ERROR_H
#define VARKEL_UTILS_LOG_FATAL_ERROR_H

#include <cstdint>

// Where the last fatal check sat; overwritten by every check.
struct FatalCheckSite {
    int32_t line = 0;
    const char* file = "";
    int32_t saved_errno = 0;
};

// Records file, line and the current errno for the next report.
void record_fatal_check_site(const char* file, int line);
const FatalCheckSite& last_fatal_check_site();

// Formats the message (at most 511 characters are kept), reports it with the
// recorded line and file as "ERROR \"%s\" at line %d in file %s" and ends
// the process: status 4, or abort() when the abort switch is on.
[[noreturn]] void report_fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Stops for a configured value that cannot be used (a number that does not
// parse or lies out of range, a required key left unset, a log file that
// cannot be opened): the administrator's own input, not a broken invariant.
// Without a hook this is report_fatal_error, so a program ends with the
// message.  A library host installs a hook that turns the stop into its own
// error: the hook receives the formatted message and must not return (it
// throws); should it return, the program ends as without a hook.  Code
// reaching this path therefore never sees it return, and keeps what it owns
// in objects that unwinding releases.
typedef void (*ConfigFatalHook)(const char* message);
// Installs a hook (null removes it); answers the one it replaces.
ConfigFatalHook set_config_fatal_hook(ConfigFatalHook hook);
ConfigFatalHook config_fatal_hook();
[[noreturn]] void report_config_fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The abort switch; configuration sets it from ABORT_ON_EXCEPTION.
void set_fatal_error_abort(int abort_on_fatal);
int fatal_error_abort();

// The assertion form: the message is "Assertion ERROR on (<expression>)".
#define VARKEL_ASSERT(cond) VARKEL_ASSERT_AS(cond, #cond)

// The same with the reported expression text given, so the message stays
// the same whatever the code around the check looks like.
#define VARKEL_ASSERT_AS(cond, text)                             \
    do {                                                         \
        if (!(cond)) {                                           \
            record_fatal_check_site(__FILE__, __LINE__);         \
            report_fatal_error("Assertion ERROR on (%s)", text); \
        }                                                        \
    } while (0)

// The general form, with a printf-style message.
#define VARKEL_FATAL(...)                            \
    do {                                             \
        record_fatal_check_site(__FILE__, __LINE__); \
        report_fatal_error(__VA_ARGS__);             \
    } while (0)

// The configuration-value form, with a printf-style message.
#define VARKEL_CONFIG_FATAL(...)                     \
    do {                                             \
        record_fatal_check_site(__FILE__, __LINE__); \
        report_config_fatal_error(__VA_ARGS__);      \
    } while (0)

#endif
