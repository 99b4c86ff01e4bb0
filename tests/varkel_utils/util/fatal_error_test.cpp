// Death tests of the fatal-error reporter: the exact line, the exit status,
// the route through the debug log once it is configured, and abort().
#include "varkel_utils/util/fatal_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

int checked_value(int x) {
    VARKEL_ASSERT(x > 0);
    return x;
}

TEST(FatalErrorDeathTest, AssertionReportsExpressionLineAndFileThenExits4) {
    // The line of the VARKEL_ASSERT above.
    const std::string expected = "ERROR \"Assertion ERROR on \\(x > 0\\)\" at line 15 in file .*"
                                 "fatal_error_test.cpp\n";
    EXPECT_EXIT(checked_value(0), testing::ExitedWithCode(4), "^" + expected + "$");
    EXPECT_EQ(checked_value(3), 3);
}

TEST(FatalErrorDeathTest, GeneralFormFormatsAndKeeps511Characters) {
    std::string long_text(700, 'x');
    EXPECT_EXIT(VARKEL_FATAL("%d items: %s", 7, long_text.c_str()), testing::ExitedWithCode(4),
                "ERROR \"7 items: x{502}\" at line");
}

void log_to_stdout_marker(const char* line) {
    // The debug log writes to its outputs; here stderr with a marker shows
    // the route was taken.
    fprintf(stderr, "LOGGED:%s", line);
}

TEST(FatalErrorDeathTest, ConfiguredLogReceivesTheLine) {
    EXPECT_EXIT(
        {
            fatal_error_log_writer = log_to_stdout_marker;
            VARKEL_FATAL("boom %s", "now");
        },
        testing::ExitedWithCode(4), "^LOGGED:ERROR \"boom now\" at line [0-9]+ in file ");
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
