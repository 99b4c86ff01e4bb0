// Rotation of file outputs: by size with one ".old" copy or time-stamped
// copies cleaned up to a count, by time on period boundaries, a rotation that
// cannot move the log, and two processes sharing one log under the log lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <utime.h>
#include <vector>

#include "varkel_utils/log/debug_log_fixture.h"

namespace {

// Drives the debug log's file output with small limits and a fake clock, then checks which files
// exist and what they hold. Three tests install one output record directly through install_file;
// the two that concern the lock go through configure_debug_log and the parameter table instead.
// Lines are written with dprintf, names() lists the directory and read_file gives the contents.
// Stamps in lines and file names come from testclock::now(), so they can be compared exactly; a
// test that needs time to pass sets that clock before the next write.
class LogRotationTest : public DebugLogTest {
protected:
    // The limit counts bytes, or seconds when by_time is set: 3600 is logged as "3600 sec" in the
    // time test and 100 as "100 bytes" in the size test.
    void install_file(const std::string& log, int64_t limit, int count, bool by_time = false) {
        DebugOutputSettings s;
        s.path = log;
        s.category_mask = 0xffffffffu;
        s.takes_all = true;
        s.limit = limit;
        s.rotation_count = count;
        s.by_time = by_time;
        install_debug_outputs(&s, 1);
    }
    // Returns a sorted set, so comparisons do not depend on the order readdir gives.
    // Subdirectories show up as well as files.
    std::set<std::string> names() const {
        std::set<std::string> out;
        DIR* d = opendir(dir_.c_str());
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.insert(n);
        }
        closedir(d);
        return out;
    }
};

TEST_F(LogRotationTest, CountOneKeepsASingleOldFile) {
    std::string log = path("Log");
    install_file(log, 100, 1);
    // Each line takes 26 bytes, an 18-byte header and 8 of text. Three lines make 78, four make
    // 104, so the fifth line is the first to land in a new file.
    for (int i = 0; i < 5; ++i) dprintf(D_ALWAYS, "line %02d\n", i);
    EXPECT_EQ(names(), (std::set<std::string>{"Log", "Log.old"}));
    EXPECT_EQ(read_file(log + ".old"),
              "11/14/23 22:13:20 line 00\n11/14/23 22:13:20 line 01\n"
              "11/14/23 22:13:20 line 02\n11/14/23 22:13:20 line 03\n"
              "11/14/23 22:13:20 MaxLog = 100 bytes, length = 104\n"
              "11/14/23 22:13:20 Saving log file to \"" +
                  log + ".old\"\n");
    EXPECT_EQ(read_file(log), "11/14/23 22:13:20 Now in new log file " + log + "\n11/14/23 22:13:20 line 04\n");
}

TEST_F(LogRotationTest, HigherCountKeepsTheNewestStampedCopies) {
    std::string log = path("Log");
    install_file(log, 50, 3);
    // After the second line every write rotates (the fresh file's own
    // "Now in new log file" line already exceeds the limit).
    for (int i = 0; i < 6; ++i) {
        testclock::now() = 1700000000 + 3600 * i;
        dprintf(D_ALWAYS, "line %d\n", i);
    }
    // Rotations at hours 2..5; the two oldest stamped copies were moved in
    // turn onto ".old".
    EXPECT_EQ(names(), (std::set<std::string>{"Log", "Log.old", "Log.20231115T021320", "Log.20231115T031320"}));
    std::string old_text = read_file(log + ".old");
    EXPECT_NE(old_text.find("line 2\n"), std::string::npos) << old_text;
    EXPECT_EQ(old_text.find("line 1\n"), std::string::npos) << old_text;
}

TEST_F(LogRotationTest, TimeLimitRotatesOnPeriodBoundariesNamedAfterThePeriodStart) {
    std::string log = path("Log");
    write_file(log, "");
    // The file system stamps the new file with the real time, which the fake clock does not steer.
    // Setting the times puts the file into the same hour as the fake clock.
    struct utimbuf times = {1700000000, 1700000000};  // 22:13:20
    ASSERT_EQ(utime(log.c_str(), &times), 0);
    testclock::now() = 1700001000;  // 22:30:00
    install_file(log, 3600, 2, true);
    dprintf(D_ALWAYS, "a\n");
    testclock::now() = 1700002799;  // 22:59:59: same period
    dprintf(D_ALWAYS, "b\n");
    EXPECT_EQ(names(), std::set<std::string>{"Log"});
    testclock::now() = 1700002800;  // 23:00:00
    dprintf(D_ALWAYS, "c\n");
    EXPECT_EQ(names(), (std::set<std::string>{"Log", "Log.20231114T220000"}));
    EXPECT_EQ(read_file(log + ".20231114T220000"),
              "11/14/23 22:30:00 a\n11/14/23 22:59:59 b\n"
              "11/14/23 23:00:00 MaxLog = 3600 sec, length = 3600\n"
              "11/14/23 23:00:00 Saving log file to \"" +
                  log + ".20231114T220000\"\n");
    testclock::now() = 1700004600;  // 23:30:00: the new period has not closed
    dprintf(D_ALWAYS, "d\n");
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(LogRotationTest, FailedMoveAndCopyKeepTheLogAndAppend) {
    std::string log = path("Log");
    // A directory that is not empty stands where the old copy should go, so the log can neither be
    // renamed onto it nor copied into a file of that name.
    ASSERT_EQ(mkdir((log + ".old").c_str(), 0755), 0);
    write_file(log + ".old/keep", "x");
    install_file(log, 50, 1);
    dprintf(D_ALWAYS, "first line of the log\n");
    dprintf(D_ALWAYS, "second line of the log\n");
    // The first two lines come to 81 bytes, so this write is the one that tries to rotate and
    // fails.
    dprintf(D_ALWAYS, "third\n");
    std::string text = read_file(log);
    EXPECT_EQ(text.find("11/14/23 22:13:20 first line of the log\n"), 0u) << text;
    EXPECT_NE(text.find("WARNING: Failed to rotate old log into file " + log +
                        ".old!\n       Perhaps another process is keeping log files open?\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Now in new log file"), std::string::npos) << text;
    EXPECT_NE(text.find("third\n"), std::string::npos);
}

// Each line is 59 bytes, so 400 lines make 23600. The limit of 16000 is passed after 272 lines
// (16048 bytes), and the remaining 128 add about 7600, too few for a second rotation.
TEST_F(LogRotationTest, TwoProcessesWriteWholeLinesAndRotateOnce) {
    std::string log = path("WriterLog");
    param_table_set("LOG", dir_.c_str());
    param_table_set("WRITER_LOG", log.c_str());
    param_table_set("WRITER_LOCK", path("lock/WriterLock").c_str());
    param_table_set("MAX_WRITER_LOG", "16000");
    const int kLines = 200;
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child sets up its own log after the fork, from the parameters it inherited, so
            // the two share the file by name and not through one descriptor.
            configure_debug_log("WRITER", nullptr, 0);
            for (int i = 0; i < kLines; ++i)
                dprintf(D_ALWAYS, "child %d line %03d %s\n", c, i, "payload-payload-payload");
            // Leaves at once, so the child does not run the rest of the test program or its exit
            // handlers.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string text = read_file(log + ".old") + read_file(log);
    const std::regex message("11/14/23 22:13:20 child ([01]) line ([0-9]{3}) payload-payload-payload");
    const std::regex system_line("11/14/23 22:13:20 (MaxLog = .*|Saving log file to .*|Now in new log file .*)");
    int counts[2] = {0, 0};
    int saving = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        std::string line = text.substr(start, end - start);
        std::smatch m;
        if (std::regex_match(line, m, message)) {
            // The pattern admits just 0 or 1 here, which keeps the index inside counts.
            ++counts[m[1].str()[0] - '0'];
        } else {
            ASSERT_TRUE(std::regex_match(line, system_line)) << "torn line: " << line;
            if (line.find("Saving log file") != std::string::npos) ++saving;
        }
        start = end + 1;
    }
    EXPECT_EQ(counts[0], kLines);
    EXPECT_EQ(counts[1], kLines);
    // Both children may find the log too long, but one move must satisfy both.
    EXPECT_EQ(saving, 1);
    EXPECT_TRUE(exists(path("lock/WriterLock")));
}

TEST_F(LogRotationTest, LockNameNulNeverLocks) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A lock file wrongly created under the relative name "nul" would land in the test's
    // directory, where names() would show it.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    param_table_set("TOOL_LOG", path("ToolLog").c_str());
    param_table_set("TOOL_LOCK", "nul");
    configure_debug_log("TOOL", nullptr, 0);
    dprintf(D_ALWAYS, "unlocked\n");
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(names(), std::set<std::string>{"ToolLog"});
    EXPECT_EQ(read_file(path("ToolLog")), "11/14/23 22:13:20 unlocked\n");
}

}  // namespace
