// fork and exec for the piped program start; see popen_spawn.h.
//
// Between fork and exec the child runs only async-signal-safe calls: the
// parent may have other threads whose locks the child inherits held.  A
// failure there is written as an errno value to a close-on-exec pipe that
// the parent reads; end of file on it means the exec succeeded.  The parent
// never waits on a child that does not run: a child stopped before its exec
// counts as started (process_spawn.h).
#include "platform/popen_spawn.h"

#include "platform/process_control.h"
#include "platform/process_spawn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// A parent that counted the child as started (it was stopped) no longer
// reads the report: the write then fails with EPIPE, and the exit status
// (127) tells.
[[noreturn]] void child_fails(int report_fd, int err) {
    ::signal(SIGPIPE, SIG_IGN);
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// The child's side, from fork to exec.  It starts with every signal
// blocked and lets them in only once no handler of the parent's is left,
// so a signal sent meanwhile acts on the child as on the program.  The
// signals the parent blocks or ignores are not the program's business
// (SIGPIPE goes back to its default).
[[noreturn]] void run_child(const PopenSpawn& r, int child_end, int report_fd) {
    reset_inherited_signal_handlers();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const bool to_child = r.direction == PipeDirection::kToChild;
    if (::dup2(child_end, to_child ? STDIN_FILENO : STDOUT_FILENO) < 0) child_fails(report_fd, errno);
    if (!to_child && r.stderr_to_pipe && ::dup2(child_end, STDERR_FILENO) < 0) child_fails(report_fd, errno);
    if (r.switch_user) {
        if (::setgroups(0, nullptr) != 0) child_fails(report_fd, errno);
        if (::setgid(r.gid) != 0) child_fails(report_fd, errno);
        if (::setuid(r.uid) != 0) child_fails(report_fd, errno);
        // A switch away from root that left a way back is no switch.
        if (r.uid != 0 && ::setuid(0) == 0) child_fails(report_fd, EPERM);
    }
    char* const* env = r.envp != nullptr ? const_cast<char* const*>(r.envp) : environ;
    ::execvpe(r.argv[0], const_cast<char* const*>(r.argv), env);
    child_fails(report_fd, errno);
}

// The pipe to the child and the report pipe, every end close-on-exec and
// off 0-2 (the child's standard streams go there); false with errno, with
// nothing left open.
bool make_pipes(int fds[2], int report[2]) {
    fds[0] = fds[1] = report[0] = report[1] = -1;
    bool made = ::pipe2(fds, O_CLOEXEC) == 0 && ::pipe2(report, O_CLOEXEC) == 0;
    for (int* fd : {&fds[0], &fds[1], &report[0], &report[1]}) {
        if (made && !lift_above_standard_descriptors(fd)) made = false;
    }
    if (made) return true;
    const int saved = errno;
    for (int fd : {fds[0], fds[1], report[0], report[1]}) {
        if (fd >= 0) ::close(fd);
    }
    errno = saved;
    return false;
}

}  // namespace

bool spawn_popen_child(const PopenSpawn& r, pid_t* pid, int* our_fd) {
    if (r.argv == nullptr || r.argv[0] == nullptr || pid == nullptr || our_fd == nullptr) {
        errno = EINVAL;
        return false;
    }
    int fds[2];
    int report[2];
    if (!make_pipes(fds, report)) return false;
    const bool to_child = r.direction == PipeDirection::kToChild;
    const int child_end = to_child ? fds[0] : fds[1];
    const int ours = to_child ? fds[1] : fds[0];
    // No signal reaches the child before its handlers are reset.
    sigset_t all, previous_mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_mask);
    const pid_t child = ::fork();
    if (child == 0) run_child(r, child_end, report[1]);
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::close(child_end);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        ::close(ours);
        errno = fork_errno;
        return false;
    }
    const int pidfd = open_process_handle(child);
    const int child_errno = await_exec_result(report[0], child, pidfd);
    if (pidfd >= 0) ::close(pidfd);
    ::close(report[0]);
    if (child_errno != 0) {
        ::close(ours);
        int ignored;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
        errno = child_errno;
        return false;
    }
    *pid = child;
    *our_fd = ours;
    return true;
}

ChildWait wait_for_child_within(pid_t pid, int64_t limit_ms, int* status) {
    int st = 0;
    if (limit_ms < 0) {
        st = wait_for_child(pid);
        if (st == -1) return ChildWait::kError;
        if (status) *status = st;
        return ChildWait::kEnded;
    }
    // A pidfd lets poll wake at the child's end; kernels without it fall back
    // to a short polling step.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    ChildWait result = ChildWait::kRunning;
    for (;;) {
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            result = ChildWait::kEnded;
            break;
        }
        if (r < 0 && errno != EINTR) {
            result = ChildWait::kError;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (result == ChildWait::kEnded && status) *status = st;
    return result;
}

uint32_t exit_code_from_wait_status(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (!WIFSIGNALED(status)) return 0xC0000025u;
    switch (WTERMSIG(status)) {
        case SIGSEGV: return 0xC0000005u;  // access violation
        case SIGBUS: return 0xC0000006u;   // in-page error
        case SIGILL: return 0xC000001Du;   // illegal instruction
        case SIGFPE: return 0xC0000094u;   // integer division by zero
        case SIGTRAP: return 0x80000003u;  // breakpoint
        default: return 0xC0000025u;       // non-continuable exception
    }
}

}  // namespace platform
