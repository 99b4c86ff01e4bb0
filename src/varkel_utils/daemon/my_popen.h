// The daemon framework's piped start of a program: a stream to the child's
// standard input (or from its standard output), the close that collects its
// exit code within a time limit, and the run-and-wait of a command.
//
// No shell is involved anywhere: every form takes an argument vector, and
// the command-line forms split their line into arguments themselves
// (blanks separate, double quotes group), so no byte of a path or address
// can become a command.  The environment given is the child's whole
// environment.  A drop-privileges request made while running as root runs
// the program as the daemon's own user (set_popen_daemon_user); when that
// user is unknown or the switch fails, the start fails: such a program
// never runs as root.
//
// Exit codes are 32-bit as the rest of the system reads them: a program's
// exit status, or for a program ended by a signal an exception code that
// exit_status_is_exception recognises.  A stream from my_popen is closed
// only with my_pclose (or my_pclose_wait), which reaps its child.
#ifndef VARKEL_UTILS_DAEMON_MY_POPEN_H
#define VARKEL_UTILS_DAEMON_MY_POPEN_H

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

enum : int {
    POPEN_STDERR_TO_PIPE = 1,    // reading: standard error joins standard output
    POPEN_QUIET_ON_FAILURE = 2,  // a start that fails is not logged
};

// What my_pclose returns in place of an exit code.
constexpr uint32_t MYPCLOSE_EX_NOT_OURS = 0xB4B4B4B4u;  // not opened by my_popen
constexpr uint32_t MYPCLOSE_EX_KILLED = 0x99099909u;    // killed after the limit
constexpr uint32_t MYPCLOSE_EX_STATUS_UNKNOWN = 0xDEADBEEFu;
constexpr uint32_t MYPCLOSE_STILL_RUNNING = 259u;  // limit passed, not killed
constexpr uint32_t MYPCLOSE_NO_LIMIT = 0xFFFFFFFFu;

// Mode "r..." reads the program's standard output; any other mode writes its
// standard input.  Null (errno set) when the program cannot be started.
FILE* my_popen(const char* command_line, const char* mode, int options);
// Argument vector form: the caller's environment, privileges dropped.
FILE* my_popen(const char* const* argv, const char* mode, int options);
// The full form: envp null keeps the caller's environment; non-empty write
// data is refused (logged, null).
FILE* my_popen(const char* const* argv, const char* mode, int options, const char* const* envp, bool drop_privileges,
               const char* write_data);

// Closes the stream and collects the exit code, waiting at most the limit
// (MYPCLOSE_NO_LIMIT waits for ever); see the constants above.
int my_pclose(FILE* stream, uint32_t limit_seconds, bool kill);
// my_pclose without limit; -1 for every internal result.
int my_pclose_wait(FILE* stream);

// Runs the program with mode "w" and waits: its exit code, or -1 when it
// cannot be started (or the line holds no program).
int my_system(const char* command_line);
int my_system(const char* const* argv);
int my_system(const char* const* argv, const char* const* envp);

// The identity a drop-privileges request switches to when running as root.
void set_popen_daemon_user(uid_t uid, gid_t gid);
void clear_popen_daemon_user();

#endif
