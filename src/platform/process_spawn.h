// Starting a program as a watched child: fork and exec with an explicit
// argument vector and environment, never a shell.
//
// Invariants:
// - the child inherits exactly its three standard descriptors and the
//   descriptors the request lists (kept at their numbers); every other
//   descriptor is closed before exec;
// - a held ("suspended") child waits at its start gate before exec and runs
//   nothing of the program until release_start_gate; abandon_child kills a
//   held child, which then never runs the program;
// - from fork to exec the child runs under none of our signal handlers: a
//   signal sent to it then (held or not) is kept and acts on it as on the
//   program (ends, stops or is ignored by it), and never reaches us;
// - the exec result is learnt without waiting on a child that does not
//   run: a child stopped before exec (or not there within 30 s) counts as
//   started, and a failed exec after that shows in its exit status (127);
// - the spawner's own descriptors (the null device, the gate, the error
//   pipe) are kept off 0-2, so a process started with its standard
//   descriptors closed still learns of a failed exec;
// - the process handle is a pidfd (close-on-exec), through which the exit
//   status is read (handle_waiter.h): the pid cannot be reused while the
//   pidfd is open and the child is not reaped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct SpawnRequest {
    const char* path = nullptr;               // the program; never searched on PATH
    const char* const* argv = nullptr;        // null-terminated
    const char* const* envp = nullptr;        // null-terminated; null: an empty environment
    const char* working_directory = nullptr;  // null or empty: ours
    int std_fds[3] = {-1, -1, -1};            // -1: the null device
    std::vector<int> inherit_fds;             // kept open at the same numbers
    bool new_process_group = false;
    bool hold_at_gate = false;
    int nice_increment = 0;  // above 0 lowers the priority
};

struct SpawnedProcess {
    pid_t pid = -1;
    int pidfd = -1;
    int gate_fd = -1;   // our end of the start gate while the child is held
    int error_fd = -1;  // reports a failed exec of a held child
};

// Starts the child.  False with errno when it cannot be made or (for a
// child not held) when exec failed; the child has then been reaped.  A
// child that is stopped before it reaches exec is started.
bool spawn_process(const SpawnRequest& request, SpawnedProcess* out);

// Lets a held child go on to exec.  False with errno when exec failed, or
// with ESRCH when the child ended before its gate opened (a signal reached
// it while held); either way its exit is still read through the pidfd.
// True, without waiting for it, for a child that is stopped.
bool release_start_gate(SpawnedProcess* child);

// Kills a held or running child and reaps it; closes the pidfd and the gate.
void abandon_child(SpawnedProcess* child);

// The exec result of a child forked a moment ago, learnt without waiting
// on a child that does not run.  `error_fd` is the read end of its
// close-on-exec report pipe, on which the child writes its errno when exec
// fails; `pidfd` (-1: none) wakes the wait at the child's end.  The errno
// when exec failed; 0 when it happened, when the child ended (a signal),
// when it is stopped (a SIGSTOP, a suspend of its family: a stopped child
// is a started child) or when it has not got there within 30 s.  A failure
// after that shows in the child's exit status.
int await_exec_result(int error_fd, pid_t pid, int pidfd);

// A program that can be started: executable for us (access X_OK), a regular
// file, and starting with an ELF header or "#!".  False with `why` set.
bool is_startable_program(const char* path, std::string* why);

// The affinity mask of a processor list whose element 0 counts the
// elements including itself: bit (element modulo 64) of each later element.
uint64_t affinity_mask_from_list(const int* list);

// Pins a process to the processors of the mask; an empty mask is refused
// (EINVAL), as the system refuses it.
bool set_process_affinity(pid_t pid, uint64_t mask);

}  // namespace platform
