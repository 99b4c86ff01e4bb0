// Allocation-free writes to the log: the minimal formatter and the stack
// dump, plus the small queries about the main output.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <utime.h>

#include "varkel_utils/log/debug_log_fixture.h"

namespace {

// The tests install a single file in the test's directory as the main output, then check what the
// minimal formatter, the stack dump and the output queries do with it.
class AsyncDebugWriteTest : public DebugLogTest {
protected:
    std::string install_main(const std::string& name) {
        std::string log = path(name);
        DebugOutputSettings s;
        s.path = log;
        // The value 3 takes categories 0 and 1.
        s.category_mask = 3;
        s.takes_all = true;
        install_debug_outputs(&s, 1);
        return log;
    }
};

TEST_F(AsyncDebugWriteTest, MinimalFormatterAndInvalidArguments) {
    std::string log = install_main("Log");
    const char* text = "text";
    // Arguments are passed as 64-bit integers, so the string travels as its address and must
    // outlive the call.
    int64_t args[4] = {10, 255, 255, static_cast<int64_t>(reinterpret_cast<intptr_t>(text))};
    // The digit is an index into args, and an index may be used again. 255 prints as FF with %x
    // and as 000000FF with %X.
    async_safe_debug_write("a=%0 b=%x1 c=%X2 d=%s3 w=%0\n", args, 4);
    // Index 4 is past the four arguments. The message stops there, newline included, so the next
    // one continues on the same line.
    async_safe_debug_write("e=%4 never written\n", args, 4);
    async_safe_debug_write("f=% also cut\n", args, 4);
    EXPECT_EQ(read_file(log), "a=10 b=FF c=000000FF d=text w=10\ne= INVALID! f= INVALID! ");
}

TEST_F(AsyncDebugWriteTest, StackDumpGoesToTheMainLog) {
    std::string log = install_main("Log");
    dump_stack_to_debug_log();
    std::string text = read_file(log);
    // Searching backwards from position 0 makes this a test of the prefix.
    EXPECT_EQ(text.rfind("Stack dump for process 4242 at timestamp 1700000000 (", 0), 0u) << text;
    EXPECT_NE(text.find("\n  "), std::string::npos) << text;
}

TEST_F(AsyncDebugWriteTest, MainOutputQueries) {
    EXPECT_FALSE(debug_log_is_stderr());
    std::string log = install_main("Fresh");
    EXPECT_EQ(debug_log_change_time(), -ENOENT);  // first set-up, file not there yet
    // Back-dating the file makes the effect of the touch visible.
    struct utimbuf old_times = {1000, 1000};
    ASSERT_EQ(utime(log.c_str(), &old_times), 0);
    touch_debug_log();
    struct stat sb;
    ASSERT_EQ(stat(log.c_str(), &sb), 0);
    EXPECT_GT(sb.st_mtime, 1000);

    configure_debug_log_for_tool("TOOL", nullptr);
    EXPECT_TRUE(debug_log_is_stderr());
}

}  // namespace
