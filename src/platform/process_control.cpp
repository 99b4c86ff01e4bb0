// Signals and liveness of other processes (process_control.h).
#include "platform/process_control.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace platform {

bool send_process_signal(int pid, int pidfd, int sig) {
    // The pid is checked even when a pidfd is given, so a caller holding a pidfd must still pass a
    // pid of at least 1.
    if (pid < 1) {
        errno = EINVAL;
        return false;
    }
    if (pidfd >= 0) return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
    return kill(pid, sig) == 0;
}

bool process_is_alive(int pid) {
    if (pid < 1) return false;
    // Signal 0 delivers nothing and only tests that the pid exists, which a zombie's still does;
    // hence the state check below.
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    // The state follows the parenthesised name, which may itself hold ") ".
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Without a readable state, the answer of the kill probe stands.
    if (!std::getline(in, line)) return true;
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    // For "7 (a) b) S 1" the last ')' is at 7, so the state is the 'S' at 9.
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

int open_process_handle(int pid) {
    if (pid < 1) {
        errno = EINVAL;
        return -1;
    }
    // pidfds are close-on-exec from the start.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool is_unreaped_child(int pidfd) {
    if (pidfd < 0) return false;
    siginfo_t info{};
    // WNOHANG makes waitid return 0 even for a child with nothing to report, and WNOWAIT leaves an
    // exit status for the real reaper; a process that is not our child fails with ECHILD.
    return waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                  WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) == 0;
}

}  // namespace platform
