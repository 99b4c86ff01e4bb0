// Tests of the configuration of the last-resort paths: the abort switch from
// ABORT_ON_EXCEPTION and crash reports in the LOG directory.
#include "varkel_utils/log/fatal_error_setup.h"

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/fatal_error.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(FatalErrorSetup, AbortSwitchFollowsTheSetting) {
    param_table_set("ABORT_ON_EXCEPTION", "true");
    apply_fatal_error_settings();
    EXPECT_EQ(fatal_error_abort(), 1);
    param_table_set("ABORT_ON_EXCEPTION", nullptr);
    // Applying again with the setting removed must switch abort off, so the value follows the
    // configuration and does not stick.
    apply_fatal_error_settings();
    EXPECT_EQ(fatal_error_abort(), 0);
}

// Writes to address 8, which is not mapped, and the report must name that address. The attributes
// keep the sanitizers from stepping in before the signal is raised.
__attribute__((noinline, no_sanitize("address", "undefined"))) void fault() {
#if defined(__x86_64__)
    asm volatile("movl $1, (%0)" : : "r"(static_cast<uintptr_t>(8)) : "memory");
#else
    *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(8)) = 1;
#endif
}

TEST(FatalErrorSetup, CrashReportGoesToTheLogDirectory) {
    char dir[] = "/tmp/crash_reports_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    param_table_set("LOG", dir);
    pid_t pid = fork();
    if (pid == 0) {
        // Clears any handler already installed, so that the crash reports start from the default
        // action. The exit codes 90 and 91 tell a failed set-up from a fault that did not kill;
        // both fail the WIFSIGNALED check.
        signal(SIGSEGV, SIG_DFL);
        if (!enable_crash_reports()) _exit(90);
        fault();
        _exit(91);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    param_table_set("LOG", nullptr);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // Writing the report must not swallow the crash: the parent still sees the original signal.
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    std::string report_path = std::string(dir) + "/varkel_utils_tests.RPT";
    std::ifstream in(report_path);
    std::stringstream report;
    report << in.rdbuf();
    EXPECT_NE(report.str().find("PID: " + std::to_string(pid) + "\n"), std::string::npos) << report.str();
    EXPECT_NE(report.str().find("ACCESS_VIOLATION WRITE at 0000000000000008"), std::string::npos);
    // The report goes first, because rmdir removes only an empty directory.
    unlink(report_path.c_str());
    rmdir(dir);
}

}  // namespace
