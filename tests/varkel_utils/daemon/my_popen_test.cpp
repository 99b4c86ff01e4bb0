// The piped start: both directions, exit statuses, programs that cannot
// start, and command lines that no shell ever interprets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "varkel_utils/daemon/my_popen.h"

namespace {

TEST(MyPopen, ReadsAndWritesThroughThePipe) {
    const char* echo[] = {"echo", "one two", nullptr};
    FILE* in = my_popen(echo, "r", 0);
    ASSERT_NE(in, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "one two\n");
    EXPECT_EQ(my_pclose_wait(in), 0);

    char tmpl[] = "/tmp/varkel_popen_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string out = std::string(tmpl) + "/out";
    const char* copy[] = {"/bin/cp", "/dev/stdin", out.c_str(), nullptr};
    FILE* to = my_popen(copy, "wt", 0);
    ASSERT_NE(to, nullptr);
    std::fputs("to the child\n", to);
    EXPECT_EQ(my_pclose_wait(to), 0);
    FILE* f = std::fopen(out.c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(line, "to the child\n");
    unlink(out.c_str());
    rmdir(tmpl);
}

TEST(MyPopen, FailuresAndStatuses) {
    const char* missing[] = {"/nonexistent/program", nullptr};
    EXPECT_EQ(my_popen(missing, "w", 0), nullptr);
    const char* empty[] = {nullptr};
    EXPECT_EQ(my_popen(empty, "w", 0), nullptr);
    EXPECT_EQ(my_pclose_wait(stdout), -1);

    int status = my_system("/bin/sh -c \"exit 3\"");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(my_system("/bin/true"), 0);
    EXPECT_EQ(my_system("/nonexistent/program arg"), -1);
    EXPECT_EQ(my_system("   "), -1);
}

// Writes more than a pipe holds to a child that quits without reading;
// the exit status says how the writes and the wait ended.
void write_to_a_child_that_quits(const char* const* quits) {
    FILE* to = my_popen(quits, "w", 0);
    if (to == nullptr) _exit(2);
    std::string block(1 << 20, 'x');
    std::fwrite(block.data(), 1, block.size(), to);
    std::fflush(to);
    if (!std::ferror(to)) _exit(3);
    _exit(my_pclose_wait(to) == 0 ? 0 : 4);
}

// A mailer that quits without reading must not take this process with it:
// neither when it is gone before the first write, nor when it goes while a
// write is blocked on a full pipe (that write ends short, and the kernel
// still raises SIGPIPE for it).
TEST(MyPopen, AChildThatStopsReadingFailsTheWriteNotTheProcess) {
    const char* at_once[] = {"/bin/true", nullptr};
    EXPECT_EXIT(write_to_a_child_that_quits(at_once), ::testing::ExitedWithCode(0), "");
    const char* while_blocked[] = {"/bin/sleep", "0.2", nullptr};
    EXPECT_EXIT(write_to_a_child_that_quits(while_blocked), ::testing::ExitedWithCode(0), "");
}

TEST(MyPopen, NoShellSeesTheCommandLine) {
    char tmpl[] = "/tmp/varkel_popen_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string marker = std::string(tmpl) + "/made";
    std::string line = "/bin/echo a;touch " + marker + " $(touch " + marker + ")";
    EXPECT_EQ(my_system(line.c_str()), 0);
    struct stat sb;
    EXPECT_NE(::stat(marker.c_str(), &sb), 0);
    rmdir(tmpl);
}

}  // namespace
