// Placing test processes on chosen pids: a body run as the first process
// (pid 1) of a fresh pid and mount namespace with its own /proc, and the
// next pid the namespace hands out set through ns_last_pid.  Root only; a
// test skips where no namespace can be made.
#ifndef TESTS_PEERS_PID_NAMESPACE_H
#define TESTS_PEERS_PID_NAMESPACE_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace pidns {

// The exit codes of run_in_namespace that say the namespace itself could
// not be had (the test skips on them).
constexpr int kNoNamespace = 99;
constexpr int kNoOwnProc = 97;
constexpr int kBodyDidNotExit = 98;

inline bool namespace_missing(int code) { return code == kNoNamespace || code == kNoOwnProc; }

// Runs `body` as pid 1 of a fresh pid and mount namespace, with the
// namespace's own /proc mounted privately, and answers its exit code (or
// one of the codes above).
inline int run_in_namespace(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t helper = fork();
    if (helper < 0) return kBodyDidNotExit;
    if (helper == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(kNoNamespace);
        pid_t init = fork();
        if (init == 0) {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kNoOwnProc);
            if (mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(kNoOwnProc);
            const int code = body();
            std::fflush(nullptr);
            _exit(code);
        }
        int status = 0;
        while (waitpid(init, &status, 0) < 0) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : kBodyDidNotExit);
    }
    int status = 0;
    if (waitpid(helper, &status, 0) != helper || !WIFEXITED(status)) return kBodyDidNotExit;
    return WEXITSTATUS(status);
}

// Inside such a namespace: the next process made gets `pid` (when it is
// free).  False when ns_last_pid cannot be written.
inline bool set_next_pid(pid_t pid) {
    FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!last) return false;
    const bool written = std::fprintf(last, "%d", static_cast<int>(pid) - 1) > 0;
    return std::fclose(last) == 0 && written;
}

}  // namespace pidns

#endif
