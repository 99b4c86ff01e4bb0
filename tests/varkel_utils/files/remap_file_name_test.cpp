// File-name remapping: chains, directories piece by piece, escapes and the
// recursion limit.
#include "varkel_utils/files/remap_file_name.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/exe_path.h"
#include "platform/host_name.h"
#include "varkel_utils/files/current_dir.h"
#include "varkel_utils/log/debug_log_fixture.h"
#include "varkel_utils/identity/local_hostname.h"
#include "varkel_utils/strings/mystring.h"

namespace {

using RemapTest = DebugLogTest;

// Feeds rule strings and names to the remapper and checks both the result and the output text: 1
// for a changed name, 0 for no matching rule and -1 when the recursion limit stops a loop. On 0
// the output keeps its earlier content; on -1 it holds a trace of the levels visited. The last
// test compares the current directory, executable path and host name with what the system or
// platform layer reports.
TEST_F(RemapTest, ChainsDirectoriesAndEscapes) {
    struct {
        const char* rules;
        const char* name;
        int result;
        const char* out;
    } cases[] = {
        {"a=b; b=c", "a", 1, "c"},
        {"a = b ;\n\tb=c", "b", 1, "c"},
        {"dir=D:\\x", "dir\\f", 1, "D:\\x\\f"},
        {"a\\=b=c", "a=b", 1, "c"},
        {"x=1\\;2;y=3", "x", 1, "1;2"},
        {"top\\sub=T;top=Z", "top\\sub\\f", 1, "T\\f"},
        {"top=Z", "top\\sub\\f", 1, "Z\\sub\\f"},
        {"a=b", "c", 0, "untouched"},
        {"a=b", "c\\d", 0, "untouched"},
        {"noequals", "noequals", 0, "untouched"},
        {"", "a", 0, "untouched"},
    };
    for (const auto& c : cases) {
        MyString out("untouched");
        EXPECT_EQ(remap_file_name(c.rules, c.name, out), c.result) << c.rules << " / " << c.name;
        EXPECT_EQ(out, c.out) << c.rules << " / " << c.name;
    }
}

TEST_F(RemapTest, CyclesAbortAtTheLimitInsideOneMarkerPerLevel) {
    param_table_set("MAX_REMAP_RECURSIONS", "3");
    MyString out;
    EXPECT_EQ(remap_file_name("a=b;b=a", "a", out), -1);
    // Levels count from 0 and the limit itself is still visited, so a limit of 3 leaves four
    // markers before the abort.
    EXPECT_EQ(out, "<0: a><1: b><2: a><3: b><abort>");

    // A directory part can loop too.
    EXPECT_EQ(remap_file_name("d=e;e=d", "d\\f", out), -1);
    // Level 0 shows the full name; level 1 has only the directory part, which is remapped by
    // itself.
    EXPECT_EQ(out.find("<0: d\\f><1: d>"), 0);

    // Default limit of 128.
    param_table_set("MAX_REMAP_RECURSIONS", nullptr);
    EXPECT_EQ(remap_file_name("a=b;b=a", "a", out), -1);
    // Even levels hold "a" in this two-rule loop, so level 128 does as well.
    EXPECT_NE(out.find("<128: a><abort>"), -1);

    // An enormous configured limit cannot exhaust the stack.
    param_table_set("MAX_REMAP_RECURSIONS", "2000000000");
    EXPECT_EQ(remap_file_name("a=b;b=a", "a", out), -1);
    EXPECT_NE(out.find("<abort>"), -1);
}

TEST_F(RemapTest, CurrentDirectoryExecutableAndHostName) {
    MyString cwd;
    ASSERT_TRUE(varkel_getcwd(cwd));
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    EXPECT_EQ(cwd, buf);

    // The returned path is heap memory that the caller must free.
    char* exe = getExecPath();
    std::string real;
    ASSERT_TRUE(platform::executable_path(&real));
    ASSERT_NE(exe, nullptr);
    EXPECT_EQ(real, exe);
    EXPECT_NE(std::string(exe).find("varkel_utils_tests"), std::string::npos);
    free(exe);

    platform::set_host_name_for_testing("node3.pool.example");
    EXPECT_EQ(local_full_hostname(), "node3.pool.example");
    platform::set_host_name_for_testing("");
}

}  // namespace
