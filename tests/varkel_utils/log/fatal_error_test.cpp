// Death tests of the fatal-error reporter: the exact line, the exit status,
// the route through the debug log once it is configured, and abort().
#include "varkel_utils/log/fatal_error.h"

#include "varkel_utils/log/dprintf_setup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int checked_value(int x) {
    VARKEL_ASSERT(x > 0);
    return x;
}

TEST(FatalErrorDeathTest, AssertionReportsExpressionLineAndFileThenExits4) {
    // The line of the VARKEL_ASSERT above (line 21 of this file).
    const std::string expected =
        "ERROR \"Assertion ERROR on \\(x > 0\\)\" at line 21 in file .*"
        "fatal_error_test.cpp\n";
    EXPECT_EXIT(checked_value(0), testing::ExitedWithCode(4), "^" + expected + "$");
    EXPECT_EQ(checked_value(3), 3);
}

TEST(FatalErrorDeathTest, GeneralFormFormatsAndKeeps511Characters) {
    std::string long_text(700, 'x');
    EXPECT_EXIT(VARKEL_FATAL("%d items: %s", 7, long_text.c_str()), testing::ExitedWithCode(4),
                "ERROR \"7 items: x{502}\" at line");
}

TEST(FatalErrorDeathTest, ConfiguredLogReceivesTheLine) {
    char path[] = "/tmp/fatal_error_log.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EXIT(
        {
            configure_debug_log_for_tool("TOOL", path);
            VARKEL_FATAL("boom %s", "now");
        },
        testing::ExitedWithCode(4), "");
    std::ifstream in(path);
    std::stringstream log;
    log << in.rdbuf();
    unlink(path);
    EXPECT_NE(log.str().find("ERROR \"boom now\" at line "), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("fatal_error_test.cpp\n"), std::string::npos);
}

TEST(FatalErrorDeathTest, AbortSwitchDiesBySigabrt) {
    EXPECT_EXIT(
        {
            set_fatal_error_abort(1);
            checked_value(-1);
        },
        testing::KilledBySignal(SIGABRT), "Assertion ERROR on \\(x > 0\\)");
    EXPECT_EQ(fatal_error_abort(), 0);  // the switch was set in the child only
}

TEST(FatalError, CheckRecordsErrnoAndSite) {
    errno = 13;
    record_fatal_check_site("some/file.cpp", 99);
    EXPECT_EQ(last_fatal_check_site().saved_errno, 13);
    EXPECT_EQ(last_fatal_check_site().line, 99);
    EXPECT_STREQ(last_fatal_check_site().file, "some/file.cpp");
}

}  // namespace
