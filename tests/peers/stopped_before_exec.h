// A child stopped between its fork and its exec, made without a race: the
// call that starts it runs in a process of its own that this one traces for
// forks, so the child it forks is caught before it runs a single
// instruction, given a SIGSTOP and let go.  It then sits in a true stop,
// which its parent sees as any stop, until it is continued.
//
// The body runs in the traced process and writes one byte to the descriptor
// it gets once the start has answered.  A start that waits for the stopped
// child never answers while the child is stopped: the child is continued
// after a minute, so such a start fails the test instead of hanging it.
#ifndef TESTS_PEERS_STOPPED_BEFORE_EXEC_H
#define TESTS_PEERS_STOPPED_BEFORE_EXEC_H

#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "peers/pidfd.h"

namespace stopped_start {

struct Outcome {
    bool traced = false;                  // false: no tracing here (the test skips)
    bool child_stopped = false;           // the forked child was caught and stopped
    bool answered_while_stopped = false;  // the start answered before the child was continued
    int body_exit = -1;                   // the body's exit code (-1: it did not exit)
};

// The pid the traced process forks next; -1 when it exits first.
inline pid_t await_fork(pid_t traced) {
    for (;;) {
        int status = 0;
        if (waitpid(traced, &status, __WALL) != traced || !WIFSTOPPED(status)) return -1;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) {
            unsigned long child = 0;
            return ptrace(PTRACE_GETEVENTMSG, traced, nullptr, &child) == 0 ? static_cast<pid_t>(child) : -1;
        }
        // Any other stop: let it go on, handing a signal back to it.
        const bool event_stop = (status >> 16) != 0;
        ptrace(PTRACE_CONT, traced, nullptr, event_stop ? 0 : WSTOPSIG(status));
    }
}

// Stops the new child (caught in its first ptrace stop) for good: the
// SIGSTOP waits for it, and it takes it as it leaves the tracer.
inline bool stop_new_child(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status)) return false;
    if (kill(child, SIGSTOP) != 0) return false;
    return ptrace(PTRACE_DETACH, child, nullptr, 0) == 0;
}

inline bool answered_within_a_minute(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 60000) == 1;
}

inline Outcome run(const std::function<int(int answered_fd)>& body) {
    Outcome out;
    int go[2], answered[2];
    if (pipe(go) != 0) return out;
    if (pipe(answered) != 0) return out;
    std::fflush(nullptr);
    const pid_t traced = fork();
    if (traced == 0) {
        close(go[1]);
        close(answered[0]);
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) _exit(90);
        _exit(body(answered[1]));
    }
    close(go[0]);
    close(answered[1]);
    out.traced = traced > 0 && ptrace(PTRACE_SEIZE, traced, nullptr, PTRACE_O_TRACEFORK) == 0;
    const char byte = 1;
    if (!out.traced || write(go[1], &byte, 1) != 1) {
        if (traced > 0) kill(traced, SIGKILL);
    } else {
        const pid_t child = await_fork(traced);
        ptrace(PTRACE_DETACH, traced, nullptr, 0);
        // Held while the child surely lives (traced, stopped): the continue
        // reaches it even once the body has reaped it, never another process.
        const int child_fd = test_pidfd::open(child);
        out.child_stopped = child > 0 && child_fd >= 0 && stop_new_child(child);
        out.answered_while_stopped = out.child_stopped && answered_within_a_minute(answered[0]);
        if (child_fd >= 0) {
            syscall(SYS_pidfd_send_signal, child_fd, SIGCONT, nullptr, 0);
            close(child_fd);
        }
    }
    close(go[1]);
    close(answered[0]);
    int status = 0;
    if (traced > 0 && waitpid(traced, &status, 0) == traced && WIFEXITED(status)) out.body_exit = WEXITSTATUS(status);
    return out;
}

}  // namespace stopped_start

#endif
