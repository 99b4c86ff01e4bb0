// A test's hold on a process through a pidfd: it names that process even
// once it has ended, been reaped and its pid handed to another process, so
// a check or a kill through it never reaches anyone else.
#ifndef TESTS_PEERS_PIDFD_H
#define TESTS_PEERS_PIDFD_H

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace test_pidfd {

// A pidfd of the process (ask while it is surely alive, or our unreaped
// child); -1 for no pid or a process that is gone.
inline int open(pid_t pid) { return pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1; }

// Whether the process has ended, waiting up to `wait_ms` for it.
inline bool ended(int pidfd, int wait_ms = 0) {
    pollfd end{pidfd, POLLIN, 0};
    return pidfd >= 0 && ::poll(&end, 1, wait_ms) == 1;
}

inline void kill(int pidfd) {
    if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

}  // namespace test_pidfd

#endif
