// The log's own fatal path, run in real child processes: a write to a full
// device ends the process with status 44 after writing the failure file, and
// a lock file replaced by a symbolic link is refused the same way.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "varkel_utils/log/debug_log_fixture.h"

namespace {

// Each test sets its parameters, runs the logging in a forked child, and checks the exit status
// and the failure file from the parent. The fork is needed because a fatal log error ends the
// process. The child inherits the parameters and the fixed clock, so the failure text shows pid
// 4242 and the fixed time instead of real ones.
class DebugLogFatalTest : public DebugLogTest {
protected:
    // Runs fn in a child and returns its exit status (-1 when it did not exit).
    template <typename Fn>
    int run_child(Fn fn) {
        // Buffered output would otherwise be copied into the child and could be printed twice.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            fn();
            // Leaves without running the test program's exit handlers; status 0 means that fn
            // returned, so the log did not end the process.
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(DebugLogFatalTest, FullDeviceEndsWithStatus44AndFailureFile) {
    param_table_set("LOG", dir_.c_str());
    // On Linux each write to /dev/full fails with ENOSPC, errno 28.
    param_table_set("TOOL_LOG", "/dev/full");
    int status = run_child([] {
        configure_debug_log("TOOL", nullptr, 0);
        dprintf(D_ALWAYS, "this cannot be written\n");
    });
    EXPECT_EQ(status, 44);
    EXPECT_EQ(read_file(path("dprintf_failure.TOOL")),
              "11/14 22:13:20 dprintf() had a fatal error in pid 4242\n"
              "Error writing debug log\n errno: 28 (No space left on device)\n");
}

TEST_F(DebugLogFatalTest, FailureFileUsesConfigurationNameAndTimestampOption) {
    param_table_set("LOG", dir_.c_str());
    param_table_set("TOOL_LOG", "/dev/full");
    param_table_set("LOGS_USE_TIMESTAMP", "true");
    // The failure file takes this name instead of the "TOOL" passed to configure_debug_log.
    get_mySubSystem()->setAltName("SHADOW");
    int status = run_child([] {
        configure_debug_log("TOOL", nullptr, 0);
        dprintf(D_ALWAYS, "x\n");
    });
    EXPECT_EQ(status, 44);
    EXPECT_EQ(read_file(path("dprintf_failure.SHADOW")),
              "1700000000 dprintf() had a fatal error in pid 4242\n"
              "Error writing debug log\n errno: 28 (No space left on device)\n");
}

TEST_F(DebugLogFatalTest, LogThatCannotBeReopenedAtWriteTimeIsFatal) {
    // The log gets a directory of its own so that it can be removed while the lock and the failure
    // file's directory stay usable.
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    std::string log = path("sub/ToolLog");
    param_table_set("LOG", dir_.c_str());
    param_table_set("TOOL_LOG", log.c_str());
    param_table_set("TOOL_LOCK", path("ToolLock").c_str());
    std::string sub = path("sub");
    int status = run_child([&] {
        configure_debug_log("TOOL", nullptr, 0);
        dprintf(D_ALWAYS, "written\n");
        std::string cmd = "rm -rf '" + sub + "'";
        // Status 3 keeps a failed removal apart from the fatal status 44.
        if (system(cmd.c_str()) != 0) _exit(3);
        // The file cannot be created again because its directory is gone, hence errno 2.
        dprintf(D_ALWAYS, "cannot be written\n");
        _exit(0);
    });
    EXPECT_EQ(status, 44);
    EXPECT_EQ(read_file(path("dprintf_failure.TOOL")),
              "11/14 22:13:20 dprintf() had a fatal error in pid 4242\n"
              "Can't open \"" +
                  log + "\"\n errno: 2 (No such file or directory)\n");
}

TEST_F(DebugLogFatalTest, PlantedLinkAtLockFileIsRefused) {
    std::string victim = path("victim");
    write_file(victim, "precious\n");
    std::string lock = path("TheLock");
    // Following the link would open the victim file as the lock.
    ASSERT_EQ(symlink(victim.c_str(), lock.c_str()), 0);
    param_table_set("LOG", dir_.c_str());
    param_table_set("TOOL_LOG", path("ToolLog").c_str());
    param_table_set("TOOL_LOCK", lock.c_str());
    int status = run_child([] { configure_debug_log("TOOL", nullptr, 0); });
    EXPECT_EQ(status, 44);
    std::string failure = read_file(path("dprintf_failure.TOOL"));
    // On Linux errno 40 is ELOOP, the error for opening a link that must not be followed. The
    // refusal comes from configuring alone; no line is written.
    EXPECT_NE(failure.find("Can't open \"" + lock + "\"\n errno: 40"), std::string::npos) << failure;
    EXPECT_EQ(read_file(victim), "precious\n");
}

}  // namespace
