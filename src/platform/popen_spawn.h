// The process primitive under the piped program start: fork and exec of an
// argument vector with one pipe to the caller, a chosen environment, and an
// optional switch to another user before the program runs; the bounded wait
// for such a child; and the translation of its wait status into the 32-bit
// exit code the rest of the system reads.
//
// Invariants:
// - No shell ever sees the arguments; a name without "/" is searched on the
//   caller's PATH.  The child inherits no descriptor of ours except the pipe
//   end that becomes its standard input or output (and error, when asked).
// - A user switch that cannot be made fails the start: the program never
//   runs with the identity the switch was meant to leave.
// - A failure inside the child before exec reaches the caller as errno,
//   never as a child that exits with a made-up code.
// - The start never waits on a child that does not run: a child stopped
//   before its exec is a started child (a failed exec after it is continued
//   shows as exit code 127).
// - From fork to exec the child runs under none of the caller's signal
//   handlers: a signal sent to it then acts on it as on the program, never
//   through a handler (and a relay) of the caller's.
// - The starter's own pipe ends are kept off 0-2, so a caller started with
//   its standard descriptors closed still gets the program's output.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "platform/child_process.h"

namespace platform {

struct PopenSpawn {
    const char* const* argv = nullptr;  // null-terminated, argv[0] the program
    PipeDirection direction = PipeDirection::kFromChild;
    bool stderr_to_pipe = false;        // kFromChild only: stderr joins stdout
    const char* const* envp = nullptr;  // null: the caller's environment
    bool switch_user = false;           // run as uid/gid (groups reset)
    uid_t uid = 0;
    gid_t gid = 0;
};

// Starts the child.  true with its pid and our pipe end (close-on-exec);
// false with errno when the pipe, the fork, the switch or the exec failed.
bool spawn_popen_child(const PopenSpawn& request, pid_t* pid, int* our_fd);

enum class ChildWait { kEnded, kRunning, kError };

// Waits at most limit_ms for the child (negative: without limit).  kEnded
// stores the raw wait status; kRunning when the limit passed first; kError
// when there is no such child of ours.
ChildWait wait_for_child_within(pid_t pid, int64_t limit_ms, int* status);

// The exit code a program's end gives: its exit status for a normal exit;
// for an end by a signal, the exception code of the matching fault (an
// access violation for SIGSEGV, an illegal instruction for SIGILL, ...;
// 0xC0000025, a non-continuable exception, for the rest), so a program that
// was killed never reads as one that exited.
uint32_t exit_code_from_wait_status(int status);

}  // namespace platform
