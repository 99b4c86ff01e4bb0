// The common main program of every daemon on the framework: the command
// line, configuration, logging, the framework object, the standard
// signals, timers and commands, the pid and address files, the daemon's own
// initialisation and then the event loop; and the daemon's exit and
// reconfiguration.
//
// A daemon program sets the four required functions (and any hook) before
// it calls dc_main.  Everything here runs on the main thread under the big
// lock.
#ifndef VARKEL_DAEMON_CORE_DC_MAIN_H
#define VARKEL_DAEMON_CORE_DC_MAIN_H

#include <cstdio>
#include <string>
#include <vector>

class Service;

// ---- what a daemon program provides
extern void (*dc_main_init)(int argc, char* argv[]);
extern void (*dc_main_config)();
extern void (*dc_main_shutdown_fast)();
extern void (*dc_main_shutdown_graceful)();
// Optional: before the programmer checks, and before the pid file and
// command sockets are made.
extern void (*pre_init_hook)(int argc, char* argv[]);
extern void (*pre_command_socket_hook)();
// Optional: installs the services of libraries above the framework (the
// messenger's signal and string messages, the command protocol's server
// side) once the framework object exists.
extern void (*dc_main_install_services)();

// The switches a program may turn off before calling dc_main.
void skip_auth_setup();
void skip_crash_handler();

// The daemon's command line as dc_main reads it.
struct DcMainOptions {
    bool foreground = false;
    bool log_to_terminal = false;
    bool dynamic_dirs = false;
    bool quiet = false;
    bool print_version = false;
    int command_port = -1;
    int runfor_minutes = 0;
    std::string append;
    std::string config;
    std::string local_name;
    std::string log_dir;
    std::string pid_file;
    std::string sock_name;
    // What dc_main_init receives: the program name, then the arguments
    // after the options.
    std::vector<std::string> init_args;
};

// Reads the options; false when the program must end now with
// `exit_status` (the messages of a missing value already on `err`).
bool dc_main_parse_options(int argc, char* argv[], DcMainOptions& out, int& exit_status, FILE* err);

// Does not return.
[[noreturn]] void dc_main(int argc, char* argv[]);

// Removes the daemon's files, deletes the framework object and exits (99
// when the framework does not want a restart); with a program, replaces the
// process with it first.  Does not return.
[[noreturn]] void daemon_exit(int status, const char* shutdown_program = nullptr);
void reconfigure_daemon();

// Writes "%s_ADDRESS_FILE" and "%s_SUPER_ADDRESS_FILE" (each through a
// ".new" file moved over it) and the pid file of -pidfile.
void write_address_files();
void write_pid_file();
void remove_daemon_files();

// The framework's standard signal and timer handlers.
int handle_dc_sighup(Service* service, int sig);
int handle_dc_sigquit(Service* service, int sig);
int handle_dc_sigterm(Service* service, int sig);
// Lets a further SIGTERM start the graceful shutdown again.
void rearm_sigterm();
void handle_cookie_refresh();
void register_standard_signals();
void register_standard_timers();

// Cookie helpers usable without a framework: false without one.  The
// framework's public contact string is daemon_core_public_sinful of the
// configuration services, which dc_main connects to the framework.
bool get_daemon_cookie(int& length, unsigned char*& data);
bool set_daemon_cookie(int length, const unsigned char* data);

// The touching of live lock files belongs to the job event logs, which sit
// below the framework; a program installs it here, and without it the
// timer has nothing to touch.  Answers the old hook.
typedef void (*TouchLockFilesHook)();
TouchLockFilesHook set_touch_lock_files_hook(TouchLockFilesHook hook);
TouchLockFilesHook touch_lock_files_hook();

// Back to the state of a process that has not run dc_main; for tests.
void reset_dc_main_state();

#endif
