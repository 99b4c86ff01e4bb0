// Starting a program with a pipe to its standard input or from its standard
// output, and waiting for it.
//
// A program is always started from an argument vector: no shell ever sees
// it, so no byte of an argument can become a command.  A name without "/"
// is searched on PATH (execvp rules); the child inherits no descriptor of
// ours except the pipe end that becomes its standard input or output.
#pragma once

#include <sys/types.h>

namespace platform {

enum class PipeDirection { kToChild, kFromChild };

// Starts argv[0] with argv (null-terminated).  On success stores the child's
// pid and our end of the pipe (close-on-exec) and answers true; false with
// errno set when the pipe or the program cannot be made.
bool spawn_with_pipe(const char* const* argv, PipeDirection direction, pid_t* pid, int* our_fd);

// Waits without limit for the child (EINTR retried); the raw wait status,
// or -1 when there is no such child.
int wait_for_child(pid_t pid);

}  // namespace platform
