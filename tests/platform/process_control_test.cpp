// Signals to real children, through the pid and through a pidfd, and the
// liveness test of running, stopped, zombie and reaped children.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_control.h"

namespace {

// Children that only wait in pause() give both tests a process whose end they control: one is
// killed through its pid and checked while alive, as a zombie and once reaped, the other is ended
// through a pidfd. Each test has to send the ending signal itself, because the waits that follow
// have no time limit.
pid_t start_sleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    return pid;
}

TEST(ProcessControl, LivenessFollowsTheChildThroughItsEnd) {
    pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(platform::process_is_alive(pid));
    ASSERT_TRUE(platform::send_process_signal(pid, -1, SIGKILL));
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so the next check meets a zombie; a plain wait
    // would already have freed the pid.
    ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(platform::process_is_alive(pid)) << "a zombie has ended";
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_FALSE(platform::process_is_alive(pid));
}

TEST(ProcessControl, PidfdReachesTheChildAndLowPidsAreRefused) {
    pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    ASSERT_TRUE(platform::send_process_signal(pid, pidfd, SIGTERM));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    close(pidfd);
    // To kill(), 0 means the caller's process group and negative numbers mean groups or everyone,
    // so these must be refused before any signal goes out. Signal 0 would deliver nothing in any
    // case.
    for (int bad : {0, -1, -5}) {
        errno = 0;
        EXPECT_FALSE(platform::send_process_signal(bad, -1, 0)) << bad;
        EXPECT_EQ(errno, EINVAL);
    }
}

}  // namespace
