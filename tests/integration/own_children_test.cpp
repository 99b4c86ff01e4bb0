// Ending a test's children at its end (peers/own_children.h): a child of
// this process is killed and reaped, and a pid that is not (here, a process
// whose parent has ended, as a reaped child's pid may be by the time the
// test ends) is left running.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "peers/own_children.h"
#include "peers/pidfd.h"

namespace {

// A process that waits for a signal; in the child, only calls safe
// between fork and exit.
pid_t start_waiting() {
    const pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

// A waiting process that is not this one's child: its parent ends at once.
pid_t start_stranger() {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    const pid_t middle = fork();
    if (middle == 0) {
        const pid_t stranger = start_waiting();
        _exit(write(pipe_fds[1], &stranger, sizeof stranger) == sizeof stranger ? 0 : 1);
    }
    close(pipe_fds[1]);
    pid_t stranger = -1;
    if (read(pipe_fds[0], &stranger, sizeof stranger) != sizeof stranger) stranger = -1;
    close(pipe_fds[0]);
    waitpid(middle, nullptr, 0);
    return stranger;
}

// Whether a kill has reached the process: it has ended, or SIGKILL waits
// in its pending sets (kill() returns before the signal has taken it).
bool killed(pid_t pid, int pidfd) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        const bool pending = line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0;
        if (pending && (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGKILL - 1)))) return true;
    }
    return test_pidfd::ended(pidfd);
}

TEST(OwnChildrenTest, OnlyAnUnreapedChildOfOurOwnIsEnded) {
    const pid_t child = start_waiting();
    ASSERT_GT(child, 0);
    const pid_t stranger = start_stranger();
    ASSERT_GT(stranger, 0);
    const int child_fd = test_pidfd::open(child);
    const int stranger_fd = test_pidfd::open(stranger);
    ASSERT_GE(child_fd, 0);
    ASSERT_GE(stranger_fd, 0);

    end_own_children({child, stranger});
    EXPECT_TRUE(test_pidfd::ended(child_fd));
    EXPECT_FALSE(is_own_unreaped_child(child)) << "the child is reaped";
    EXPECT_FALSE(killed(stranger, stranger_fd)) << "a process not our child is never signalled";

    test_pidfd::kill(stranger_fd);
    close(child_fd);
    close(stranger_fd);
}

}  // namespace
