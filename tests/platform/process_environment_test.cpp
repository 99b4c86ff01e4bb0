// Another process's starting environment from /proc: a real child started
// with a chosen environment, bounded entries, and processes that are gone
// or belong to another account.
#include "platform/process_environment.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// A child that runs `sleep` with exactly the given environment until it is
// ended; the exec has happened once the constructor returns.
struct SleeperWithEnvironment {
    pid_t pid = -1;
    explicit SleeperWithEnvironment(const std::vector<std::string>& environment) {
        std::vector<char*> envp;
        for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        // The exec closes the report pipe: end of file says it happened.
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            execve("/bin/sleep", argv, envp.data());
            _exit(127);
        }
        close(report[1]);
        char c;
        while (read(report[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(report[0]);
    }
    ~SleeperWithEnvironment() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST(ProcessEnvironment, EntriesWithThePrefixInOrderAndBounded) {
    const std::string long_entry = "MARK_LONG=" + std::string(400, 'x');
    SleeperWithEnvironment child({"MARK_A=1", "OTHER=MARK_B", "PATH=/bin", long_entry, "MARK_C=", "MARK"});
    ASSERT_GT(child.pid, 0);
    std::vector<std::string> entries;
    ASSERT_TRUE(platform::process_environment_entries(child.pid, "MARK_", &entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], "MARK_A=1");
    EXPECT_EQ(entries[1], long_entry.substr(0, platform::kMaxEnvironmentEntry));
    EXPECT_EQ(entries[2], "MARK_C=");

    ASSERT_TRUE(platform::process_environment_entries(child.pid, "NONE_", &entries));
    EXPECT_TRUE(entries.empty());
}

TEST(ProcessEnvironment, AGoneProcessIsNotRead) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    std::vector<std::string> entries{"left over"};
    EXPECT_FALSE(platform::process_environment_entries(gone, "", &entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(platform::process_environment_entries(0, "", &entries));
    EXPECT_EQ(errno, EINVAL);
}

TEST(ProcessEnvironment, AnotherAccountsProcessIsNotRead) {
    // Only root reads every process's environment; anyone else is refused
    // another account's.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every environment";
    struct stat init_owner {};
    if (stat("/proc/1", &init_owner) != 0 || init_owner.st_uid == geteuid()) {
        GTEST_SKIP() << "process 1 is this account's own";
    }
    std::vector<std::string> init_entries;
    EXPECT_FALSE(platform::process_environment_entries(1, "", &init_entries));
    EXPECT_EQ(errno, EACCES);
}

}  // namespace
