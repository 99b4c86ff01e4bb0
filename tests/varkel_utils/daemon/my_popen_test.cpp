// The piped start: both directions, exit codes and the close's own results,
// the time limit with and without kill, programs that cannot start, the
// environment given, the drop of privileges, and command lines that no shell
// ever interprets; a child stopped before its exec.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peers/pidfd.h"
#include "peers/stopped_before_exec.h"
#include "varkel_utils/daemon/my_popen.h"
#include "varkel_utils/jobs/job_exit_text.h"

namespace {

TEST(MyPopen, ReadsAndWritesThroughThePipe) {
    const char* echo[] = {"echo", "one two", nullptr};
    FILE* in = my_popen(echo, "r", 0, nullptr, false, nullptr);
    ASSERT_NE(in, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "one two\n");
    EXPECT_EQ(my_pclose_wait(in), 0);

    char tmpl[] = "/tmp/varkel_popen_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string out = std::string(tmpl) + "/out";
    const char* copy[] = {"/bin/cp", "/dev/stdin", out.c_str(), nullptr};
    FILE* to = my_popen(copy, "wt", 0, nullptr, false, nullptr);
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
    errno = 0;
    EXPECT_EQ(my_popen(missing, "w", 0, nullptr, false, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    const char* empty[] = {nullptr};
    EXPECT_EQ(my_popen(empty, "w", 0), nullptr);
    EXPECT_EQ(my_pclose_wait(std::fopen("/dev/null", "r")), -1);

    EXPECT_EQ(my_system("/bin/sh -c \"exit 3\""), 3);
    EXPECT_EQ(my_system("/bin/true"), 0);
    EXPECT_EQ(my_system("/nonexistent/program arg"), -1);
    EXPECT_EQ(my_system("   "), -1);
}

// Writes more than a pipe holds to a child that quits without reading;
// the exit status says how the writes and the wait ended.
void write_to_a_child_that_quits(const char* const* quits) {
    FILE* to = my_popen(quits, "w", 0, nullptr, false, nullptr);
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

// Everything the program prints, read to the end, and the close's answer.
struct Ran {
    std::string out;
    int code;
};
Ran run_reading(const char* const* argv, int options = 0, const char* const* envp = nullptr) {
    FILE* in = my_popen(argv, "r", options, envp, false, nullptr);
    if (in == nullptr) return {"<no start>", -1};
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) out.append(buf, n);
    return {out, my_pclose(in, MYPCLOSE_NO_LIMIT, false)};
}

TEST(MyPclose, ExitCodesAndItsOwnResults) {
    struct Case {
        const char* script;
        uint32_t code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 5", 5},
        {"exit 255", 255},
        {"kill -SEGV $$", 0xC0000005u},
        {"kill -ILL $$", 0xC000001Du},
        {"kill -FPE $$", 0xC0000094u},
        {"kill -KILL $$", 0xC0000025u},
    };
    for (const Case& c : cases) {
        const char* argv[] = {"/bin/sh", "-c", c.script, nullptr};
        Ran r = run_reading(argv);
        EXPECT_EQ(static_cast<uint32_t>(r.code), c.code) << c.script;
        // A program ended by a signal never reads as a clean exit, nor as
        // "still running".
        EXPECT_EQ(exit_status_is_exception(c.code), c.code > 255u) << c.script;
    }

    // A stream my_popen did not open: its own result, and the stream is closed.
    FILE* plain = std::fopen("/dev/null", "r");
    ASSERT_NE(plain, nullptr);
    const int fd = fileno(plain);
    EXPECT_EQ(static_cast<uint32_t>(my_pclose(plain, 1, true)), MYPCLOSE_EX_NOT_OURS);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(my_pclose_wait(nullptr), -1);
}

// A program that says its pid, then sleeps: the limit decides.
pid_t start_sleeper(FILE** stream) {
    const char* argv[] = {"/bin/sh", "-c", "echo $$; exec sleep 10", nullptr};
    *stream = my_popen(argv, "r", 0, nullptr, false, nullptr);
    if (*stream == nullptr) return -1;
    char line[32] = {};
    if (std::fgets(line, sizeof line, *stream) == nullptr) return -1;
    return static_cast<pid_t>(std::atoi(line));
}

// Whether the program has been reaped (it is this process's child).
bool is_reaped(int pidfd) {
    siginfo_t info{};
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == -1 &&
           errno == ECHILD;
}

TEST(MyPclose, TimeLimitKillsOrLeavesTheProgram) {
    FILE* stream = nullptr;
    pid_t pid = start_sleeper(&stream);
    ASSERT_GT(pid, 0);
    int pidfd = test_pidfd::open(pid);
    ASSERT_GE(pidfd, 0);
    EXPECT_EQ(static_cast<uint32_t>(my_pclose(stream, 2, true)), MYPCLOSE_EX_KILLED);
    EXPECT_TRUE(test_pidfd::ended(pidfd) && is_reaped(pidfd)) << "the killed program is reaped";
    ::close(pidfd);

    pid = start_sleeper(&stream);
    ASSERT_GT(pid, 0);
    pidfd = test_pidfd::open(pid);
    ASSERT_GE(pidfd, 0);
    EXPECT_EQ(static_cast<uint32_t>(my_pclose(stream, 2, false)), MYPCLOSE_STILL_RUNNING);
    EXPECT_FALSE(test_pidfd::ended(pidfd)) << "without kill the program runs on";
    test_pidfd::kill(pidfd);
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
    ::close(pidfd);
}

TEST(MyPopen, EnvironmentStandardErrorAndArgumentsPassUnchanged) {
    // The environment given is the child's whole environment.
    const char* env_argv[] = {"/usr/bin/env", nullptr};
    const char* only[] = {"ONLY=one value", nullptr};
    EXPECT_EQ(run_reading(env_argv, 0, only).out, "ONLY=one value\n");

    const char* both[] = {"/bin/sh", "-c", "echo out; echo err >&2", nullptr};
    EXPECT_EQ(run_reading(both, POPEN_STDERR_TO_PIPE).out, "out\nerr\n");

    // Shell characters are bytes of an argument, never commands.
    const char* shellish[] = {"/bin/echo", "$(id)", "a;b", "`x`", "|", "'q'", "\"d\"", "*", nullptr};
    EXPECT_EQ(run_reading(shellish).out, "$(id) a;b `x` | 'q' \"d\" *\n");

    // The command-line form splits words and groups quoted runs.
    FILE* in = my_popen("/bin/echo \"two  words\" $HOME", "r", 0);
    ASSERT_NE(in, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "two  words $HOME\n");
    EXPECT_EQ(my_pclose_wait(in), 0);

    const char* writes[] = {"/bin/true", nullptr};
    EXPECT_EQ(my_popen(writes, "r", 0, nullptr, false, "data"), nullptr);
}

TEST(MyPopen, DroppedPrivilegesRunAsTheDaemonUserNeverAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const char* id[] = {"/usr/bin/id", "-u", nullptr};
    clear_popen_daemon_user();
    errno = 0;
    EXPECT_EQ(my_popen(id, "r", 0), nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(my_system(id), -1);

    set_popen_daemon_user(65534, 65534);
    FILE* in = my_popen(id, "r", 0);
    ASSERT_NE(in, nullptr);
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "65534\n");
    EXPECT_EQ(my_pclose_wait(in), 0);
    clear_popen_daemon_user();

    // Kept privileges stay root.
    EXPECT_EQ(run_reading(id).out, "0\n");
}

// A child stopped before its exec (a SIGSTOP, a suspend of its family)
// runs nothing until it is continued.  The start must not wait for that: a
// stopped child is a started child.  Once continued it runs its program,
// or, when the exec fails then, ends with 127.
TEST(MyPopen, AChildStoppedBeforeItsExecIsAStartedChild) {
    const struct {
        const char* program;
        const char* output;
        int code;
    } cases[] = {
        {"echo", "after the stop\n", 0},
        {"/nonexistent/program", "", 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const stopped_start::Outcome seen = stopped_start::run([&c](int answered) {
            const char* argv[] = {c.program, "after the stop", nullptr};
            FILE* in = my_popen(argv, "r", 0, nullptr, false, nullptr);
            if (in == nullptr) return 10;
            if (write(answered, "x", 1) != 1) return 11;
            std::string text;
            char line[64];
            while (std::fgets(line, sizeof line, in) != nullptr) text += line;
            const int code = my_pclose_wait(in);
            if (text != c.output) return 12;
            return code == c.code ? 0 : 13;
        });
        if (!seen.traced) GTEST_SKIP() << "no process tracing here";
        ASSERT_TRUE(seen.child_stopped);
        EXPECT_TRUE(seen.answered_while_stopped);
        EXPECT_EQ(seen.body_exit, 0) << "the program's output and exit code once continued";
    }
}

}  // namespace
