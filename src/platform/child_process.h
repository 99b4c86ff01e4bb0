// Starting a program with a pipe to its standard input or from its standard
// output, and waiting for it.
//
// A program is always started from an argument vector: no shell ever sees
// it, so no byte of an argument can become a command.  A name without "/"
// is searched on PATH (execvp rules); the child inherits no descriptor of
// ours except the pipe end that becomes its standard input or output.
// Writing to a child that has stopped reading fails with EPIPE; it never
// raises SIGPIPE, which would end the whole process.
#pragma once

#include <sys/types.h>

namespace platform {

enum class PipeDirection { kToChild, kFromChild };

// Starts argv[0] with argv (null-terminated), through spawn_popen_child.  On success stores the
// child's pid and our end of the pipe (close-on-exec) and answers true; false with errno set when
// the pipe or the program cannot be made.
bool spawn_with_pipe(const char* const* argv, PipeDirection direction, pid_t* pid, int* our_fd);

// Waits without limit for the child (EINTR retried); the raw wait status,
// or -1 when there is no such child.
int wait_for_child(pid_t pid);

// write(2) on a pipe to a child, EINTR retried, in which a reader that has
// gone away is the error EPIPE and never a SIGPIPE for this process (the
// signal is held back on the calling thread only, and the one the write
// raised is taken off again).  Bytes written, or -1 with errno.
ssize_t write_to_child(int fd, const void* data, size_t size);

// For a child between fork and exec (async-signal-safe): every handler the
// parent installed goes back to its default, so that a signal meant for the
// child acts on it as it would after exec, never through a handler of the
// parent's (and a relay to the parent).  Ignored signals stay ignored, as
// exec would keep them, except SIGPIPE.  The parent forks with every signal
// blocked, and the child lets them in only after this.
void reset_inherited_signal_handlers();

// Moves one of the starter's own descriptors off 0, 1 and 2 (where a
// process started with its standard descriptors closed gets its first
// ones), so that the child's standard streams are never put over it.
// Close-on-exec is kept; -1 stays -1.  False with errno when no other
// descriptor can be had (the original is then closed and *fd is -1).
bool lift_above_standard_descriptors(int* fd);

}  // namespace platform
