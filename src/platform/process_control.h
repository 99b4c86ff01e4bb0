// Controlling another process: sending it a signal (through its pidfd when
// the caller holds one, so a reused pid is never hit), and whether it still
// runs.  A zombie has ended and does not count as running.
#ifndef VARKEL_PLATFORM_PROCESS_CONTROL_H
#define VARKEL_PLATFORM_PROCESS_CONTROL_H

namespace platform {

// Sends `sig` to `pid`, or through `pidfd` when it is not -1; false with
// errno set on failure.  Pids below 1 are refused (EINVAL): they name
// process groups or every process.
bool send_process_signal(int pid, int pidfd, int sig);

// Whether the process exists and has not ended; a process we may not
// signal still exists.
bool process_is_alive(int pid);

// A pidfd for another process (not necessarily our child), close-on-exec;
// -1 with errno set when it cannot be had.
int open_process_handle(int pid);

// Whether the process of the pidfd is a child of this process that has not
// been reaped (running, stopped or a zombie): while it is, its pid is its
// own and names no other process.
bool is_unreaped_child(int pidfd);

}  // namespace platform

#endif
