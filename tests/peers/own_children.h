// Ending a test's child processes by pid at its end.  A pid the test (or
// the framework it runs) has already reaped may be another process's by
// now: only a pid that is still this process's unreaped child is
// signalled, and no other process can take that pid until it is reaped.
#ifndef TESTS_PEERS_OWN_CHILDREN_H
#define TESTS_PEERS_OWN_CHILDREN_H

#include <signal.h>
#include <sys/wait.h>

#include <vector>

// Whether pid is a child of this process that nobody has reaped yet.
inline bool is_own_unreaped_child(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Kills and reaps each of the pids that is still an unreaped child.
inline void end_own_children(const std::vector<int>& pids) {
    for (int pid : pids) {
        if (!is_own_unreaped_child(pid)) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

#endif
