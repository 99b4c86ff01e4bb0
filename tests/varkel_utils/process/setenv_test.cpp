// The process environment, the well-known names under both distribution
// names, the program search and the switchable flush.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/files/temp_tree.h"
#include "varkel_utils/tables/distribution.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/process/setenv.h"

namespace {

// Checks the names of well-known environment variables, setting and reading the environment, the
// search for a program on PATH, and a flush that a parameter can switch off. Nearly all of this is
// state of the whole process, so the cases put back what they change. The name case calls
// env_name_table_check after each change of distribution, because names already looked up stay
// cached until then, and it ends on the distribution it began with. Null names end the process, so
// the last case checks them in death-test children.
TEST(WellKnownNames, BothDistributionsAndTheLowerCaseRows) {
    const char* varkel_args[] = {"/usr/bin/varkel_tool", nullptr};
    const char* scoutel_args[] = {"C:/bin/SCOUTEL_probe.exe", nullptr};
    process_distribution().initFromArgs(varkel_args);
    ASSERT_EQ(env_name_table_check(), 0);
    EXPECT_STREQ(EnvGetName(ENV_INHERIT), "VARKEL_INHERIT");
    EXPECT_STREQ(EnvGetName(ENV_LOWPORT), "_varkel_LOWPORT");
    EXPECT_STREQ(EnvGetName(ENV_NOCHECK), "_VARKEL_NOCHECK");
    EXPECT_STREQ(EnvGetName(ENV_PATH), "PATH");
    EXPECT_STREQ(EnvGetName(ENV_PRIVATE_INHERIT), "VARKEL_PRIVATE_INHERIT");
    EXPECT_EQ(EnvGetName(ENV_COUNT), nullptr);
    EXPECT_EQ(EnvGetName(-1), nullptr);

    process_distribution().initFromArgs(1, scoutel_args);
    EXPECT_STREQ(EnvGetName(ENV_INHERIT), "VARKEL_INHERIT");  // cached until the check
    ASSERT_EQ(env_name_table_check(), 0);
    EXPECT_STREQ(EnvGetName(ENV_INHERIT), "SCOUTEL_INHERIT");
    EXPECT_STREQ(EnvGetName(ENV_HIGHPORT), "_scoutel_HIGHPORT");
    EXPECT_STREQ(process_distribution().name_capitalized, "Scoutel");
    EXPECT_EQ(process_distribution().name_length, 7);

    process_distribution().initFromArgs(varkel_args);
    env_name_table_check();
}

class EnvironmentTest : public LoggedTest {};

// Each row is assigned and then read back through both forms of GetEnv, the one that fills a
// string and the one that returns the value directly.
TEST_F(EnvironmentTest, SetGetAndUnset) {
    struct Case {
        const char* assignment;
        bool ok;
        const char* name;
        const char* value;  // null: unset afterwards
    };
    // Only the first "=" splits, so "VARKEL_T_C=x=y" gives the value "x=y". An empty value still
    // counts as set, and an empty assignment succeeds without naming a variable.
    const Case cases[] = {
        {"", true, nullptr, nullptr},
        {"VARKEL_T_A=1", true, "VARKEL_T_A", "1"},
        {"VARKEL_T_B=", true, "VARKEL_T_B", ""},
        {"VARKEL_T_C=x=y", true, "VARKEL_T_C", "x=y"},
        {"VARKEL_T_D", false, "VARKEL_T_D", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetEnv(c.assignment), c.ok) << c.assignment;
        if (c.name == nullptr) continue;
        MyString value;
        const char* got = GetEnv(c.name, value);
        if (c.value == nullptr) {
            EXPECT_EQ(got, nullptr) << c.assignment;
        } else {
            ASSERT_NE(got, nullptr) << c.assignment;
            EXPECT_STREQ(got, c.value);
            EXPECT_STREQ(GetEnv(c.name), c.value);
        }
    }
    EXPECT_TRUE(logged("SetEnv, env_var has no '='\nenv_var = \"VARKEL_T_D\"\n"));
    EXPECT_FALSE(SetEnv(nullptr));
    EXPECT_TRUE(logged("SetEnv, env_var = NULL!\n"));
    EXPECT_FALSE(SetEnv("BAD=NAME", "v"));  // the host refuses names with "="
    // On Linux errno 22 is EINVAL, which setenv gives for a name containing "=".
    EXPECT_TRUE(logged("SetEnv(BAD=NAME, v): SetEnvironmentVariable failed, errno=22\n"));

    EXPECT_TRUE(UnsetEnv("VARKEL_T_A"));
    EXPECT_EQ(GetEnv("VARKEL_T_A"), nullptr);
    // The log is copied before the lookup so that any added line would show up as a difference.
    std::string before = log_text();
    MyString v;
    EXPECT_EQ(GetEnv("VARKEL_T_NEVER_SET", v), nullptr);
    EXPECT_EQ(log_text(), before);  // an unset variable is not worth a line
    for (const char* n : {"VARKEL_T_B", "VARKEL_T_C"}) UnsetEnv(n);
}

// Saves PATH and the working directory before each case and restores them afterwards, since both
// belong to the whole process and later tests would otherwise inherit them.
class ExecutableSearch : public ::testing::Test {
protected:
    void SetUp() override {
        const char* p = std::getenv("PATH");
        saved_path_ = p ? p : "";
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        saved_cwd_ = buf;
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ASSERT_EQ(::chdir(saved_cwd_.c_str()), 0);
    }
    // Creates an empty file with exactly the given mode; the chmod is needed because the umask can
    // remove bits from the mode passed to open.
    static void make_program(const std::string& path, int mode) {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ::chmod(path.c_str(), mode);
    }
    std::string saved_path_, saved_cwd_;
};

// Each directory holds a different kind of "prog", and only the one in c qualifies. The copy in
// the working directory would be found first if the leading empty PATH entry were followed.
TEST_F(ExecutableSearch, OnlyRegularExecutablesAndNeverTheCurrentDirectory) {
    TempTree t;
    std::string cwd = t.dir("cwd"), a = t.dir("a"), b = t.dir("b"), c = t.dir("c"), extra = t.dir("extra");
    make_program(cwd + "/prog", 0755);
    // Exists only in the working directory, so finding it would mean that directory had been
    // searched.
    make_program(cwd + "/x.dll", 0755);
    make_program(a + "/prog", 0644);  // not executable
    t.dir("b/prog");                  // a directory
    ::chmod((b + "/prog").c_str(), 0755);
    make_program(c + "/prog", 0755);
    make_program(extra + "/only_extra", 0755);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);

    // Empty entries (the current directory) at the front, middle and end.
    ::setenv("PATH", (":" + a + "::" + b + ":" + c + ":").c_str(), 1);
    MyString found;
    EXPECT_STREQ(find_executable_in_path(found, "prog", nullptr), (c + "/prog").c_str());
    EXPECT_STREQ(find_executable_in_path(found, "x.dll", nullptr), "");
    // The extra directories are separated by ";" and one that does not exist is passed over.
    EXPECT_STREQ(find_executable_in_path(found, "only_extra", ("/nonexistent;" + extra).c_str()),
                 (extra + "/only_extra").c_str());
    // A failed search gives an empty string, not null.
    EXPECT_STREQ(find_executable_in_path(found, "missing", extra.c_str()), "");
}

// Kept at file level because the hook is a plain function with no object to store into; SetUp
// empties it for each case.
std::vector<double> g_flushes;
void record_flush(double seconds) { g_flushes.push_back(seconds); }

class FsyncTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        g_flushes.clear();
        // The earlier hook is kept so that TearDown can put it back for later tests.
        previous_recorder_ = set_fsync_hook(record_flush);
    }
    void TearDown() override {
        set_fsync_hook(previous_recorder_);
        DebugLogTest::TearDown();
    }
    FsyncRecorder previous_recorder_ = nullptr;
};

TEST_F(FsyncTest, SwitchedOffMeansNoFlushAndNoStatistics) {
    TempTree t;
    int fd = ::open(t.file("f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(timed_fsync(fd), 0);
    // One real flush reports exactly one duration.
    ASSERT_EQ(g_flushes.size(), 1u);
    EXPECT_GE(g_flushes[0], 0.0);

    param_table_set("VARKEL_FSYNC", "false");
    apply_fsync_setting();
    // Descriptor -1 makes a real fsync fail, so a result of 0 shows the flush was skipped, and the
    // count staying at 1 shows nothing was recorded.
    EXPECT_EQ(timed_fsync(-1), 0);  // would fail if it were called
    EXPECT_EQ(g_flushes.size(), 1u);
    param_table_set("VARKEL_FSYNC", "true");
    apply_fsync_setting();
    // The same bad descriptor now fails, which proves that flushing is on again.
    EXPECT_EQ(timed_fsync(-1), -1);
    ::close(fd);
}

}  // namespace

namespace {

// The two-argument SetEnv stops the process on a null name, while the one-argument form only logs
// and returns false. The expected messages are regular expressions, hence the escaped parentheses.
TEST(EnvironmentDeathTest, NullNamesAreFatalAssertions) {
    MyString v;
    EXPECT_EXIT(GetEnv(nullptr, v), ::testing::ExitedWithCode(4), "Assertion ERROR on \\(env_var\\)");
    EXPECT_EXIT(SetEnv(nullptr, "v"), ::testing::ExitedWithCode(4), "Assertion ERROR on \\(key\\)");
    EXPECT_EXIT(SetEnv("k", nullptr), ::testing::ExitedWithCode(4), "Assertion ERROR on \\(value\\)");
    EXPECT_EXIT(UnsetEnv(nullptr), ::testing::ExitedWithCode(4), "Assertion ERROR on \\(env_var\\)");
}

}  // namespace
