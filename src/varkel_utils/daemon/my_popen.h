// The daemon framework's piped start of a program: a stream to the child's
// standard input (or from its standard output), the wait for its end, and
// the run-and-wait of a command line.
//
// No shell is involved anywhere: my_popen takes an argument vector, and
// my_system splits its command line into arguments itself (blanks separate,
// double quotes group), so no byte of a path or address can become a
// command.  A stream from my_popen is closed only with my_pclose_wait,
// which reaps its child.
#ifndef VARKEL_UTILS_DAEMON_MY_POPEN_H
#define VARKEL_UTILS_DAEMON_MY_POPEN_H

#include <cstdio>

// Mode "w" or "wt": a writable stream to the child's standard input; "r"
// or "rt": a readable stream from its standard output.  The flag is kept
// for the callers' sake and changes nothing here.  Null when the child
// cannot be started.
FILE* my_popen(const char* const* argv, const char* mode, int flag);

// Closes the stream and waits without limit; the child's wait status
// (0 for a clean exit), or -1 for a stream my_popen did not open.
int my_pclose_wait(FILE* stream);

// Runs the command line with the piped start, mode "w", and waits; its wait
// status, or -1 when it cannot be started (or the line holds no program).
int my_system(const char* command_line);

#endif
