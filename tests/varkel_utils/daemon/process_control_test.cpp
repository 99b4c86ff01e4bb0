// Process control with real processes: a multi-threaded child that keeps
// making threads is stopped with every task confirmed, continued and
// killed hard (a SIGKILL death, never exit code 0); suspending twice is
// fatal; the soft-kill helper's command line and verdict; and the program
// registered for a file extension in the simulated registry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash_handler.h"
#include "platform/exe_path.h"
#include "platform/handle_waiter.h"
#include "platform/process_spawn.h"
#include "platform/process_table.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/daemon/process_control.h"
#include "varkel_utils/log/log_capture.h"

namespace {

// Exercises the process-control calls on live processes made from the test's own executable. A
// static object built before main inspects the command line and the environment, and in a spawned
// copy it plays the soft-kill helper or the thread-making child instead of letting the test runner
// start. The fixture spawns the child, waits for its ready byte and keeps it in child_ until a
// test clears it or TearDown abandons it. The soft-kill binary and the registry folder are
// process-wide settings, so TearDown resets both to keep the tests independent of their order.
const char kChildVariable[] = "VARKEL_PROCESS_CONTROL_CHILD";

// "threads": four spinning threads and one that keeps making short-lived
// threads, so some are made while the stop spreads; says "r" when going.
[[noreturn]] void run_threads_child() {
    // The threads hold references to this local, which works because the function never returns
    // and its frame lives as long as the process.
    std::atomic<unsigned long> work{0};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 4; ++i) {
        spinners.emplace_back([&] {
            for (;;) work.fetch_add(1);
        });
    }
    std::thread maker([&] {
        // Each short-lived thread is joined before the next is made, so at most one exists at a
        // time and the process has six or seven tasks.
        for (;;) std::thread([&] { work.fetch_add(1); }).join();
    });
    // Written after the threads are constructed, so a parent that has read the byte can count on
    // the main thread, four spinners and the maker: six tasks.
    if (write(1, "r", 1) != 1) _exit(3);
    // Bounds the child's life: SIGALRM's default action ends the process, so a child left behind
    // does not spin for ever.
    alarm(60);
    for (;;) pause();
}

// The soft-kill helper: started as {helper, pid, "debug.txt"}; a helper
// named "...-exit-N" exits with N when the line is as expected, else 99.
void maybe_run_soft_kill_helper() {
    // A static constructor gets no argc or argv, so the arguments are taken from /proc, where each
    // one ends in a NUL byte.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\0', pos);
        // Covers a last argument without its NUL. For "a\0b\0" the loop takes "a" at 0 and "b" at
        // 2, then stops at 4 without adding an empty argument.
        if (end == std::string::npos) end = all.size();
        argv.push_back(all.substr(pos, end - pos));
        pos = end + 1;
    }
    if (argv.empty()) return;
    // The last "-exit-" counts, so one in a folder name further left does no harm. In
    // "softkill-exit-3" the mark is at 8, and the 6 characters of "-exit-" lead to the "3" at 14.
    const size_t mark = argv[0].rfind("-exit-");
    if (mark == std::string::npos || argv[0].find("softkill") == std::string::npos) return;
    const bool line_ok = argv.size() == 3 && atoi(argv[1].c_str()) > 0 && argv[2] == "debug.txt";
    _exit(line_ok ? atoi(argv[0].c_str() + mark + 6) : 99);
}

// Must act during static initialization: both roles end in _exit or an endless loop, so a spawned
// copy never gets as far as running tests. An ordinary run matches neither role and falls through.
struct ChildStarter {
    ChildStarter() {
        maybe_run_soft_kill_helper();
        const char* mode = getenv(kChildVariable);
        if (mode && strcmp(mode, "threads") == 0) run_threads_child();
    }
} g_child_starter;

std::string self_exe() {
    std::string path;
    platform::executable_path(&path);
    return path;
}

// Every task of pid in a stopped state.
bool all_tasks_stopped(int pid, size_t* task_count) {
    std::vector<int32_t> tasks;
    // On this failure the caller's task count is left untouched.
    if (!platform::thread_ids_of(pid, &tasks)) return false;
    *task_count = tasks.size();
    for (int32_t tid : tasks) {
        char state = 0;
        // A task whose state can't be read is passed over, since a short-lived thread may end
        // between the listing and this look. 'T' is a stop by signal, 't' a tracing stop.
        if (platform::thread_run_state(pid, tid, &state) && state != 'T' && state != 't') return false;
    }
    return true;
}

class ProcessControlTest : public LoggedTest {
protected:
    void TearDown() override {
        // A positive pid means the fixture still owns the child; a test that has seen the child
        // die clears child_ first.
        if (child_.pid > 0) platform::abandon_child(&child_);
        windows_set_soft_kill_binary(nullptr);
        platform::set_registry_store_dir("");
        LoggedTest::TearDown();
    }

    void start_threads_child() {
        int fds[2];
        // Close-on-exec keeps the two pipe descriptors themselves out of the child, which gets the
        // write end only as its standard output.
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const std::string exe = self_exe();
        const std::string variable = std::string(kChildVariable) + "=threads";
        const char* argv[] = {exe.c_str(), nullptr};
        // This one variable is the child's whole environment, and it is what selects the "threads"
        // role.
        const char* envp[] = {variable.c_str(), nullptr};
        platform::SpawnRequest request;
        request.path = exe.c_str();
        request.argv = argv;
        request.envp = envp;
        request.std_fds[1] = fds[1];
        ASSERT_TRUE(platform::spawn_process(request, &child_));
        // With the parent's write end closed, a child that dies early makes the read below return
        // 0 and fail, where it would otherwise block for ever.
        close(fds[1]);
        char ready = 0;
        ASSERT_EQ(read(fds[0], &ready, 1), 1);
        close(fds[0]);
    }

    platform::SpawnedProcess child_;
};

TEST_F(ProcessControlTest, MultiThreadedChildIsStoppedWholeContinuedAndKilledHard) {
    start_threads_child();
    // The second round shows that continuing clears the suspended mark; were it left set, the next
    // suspend would count as suspending twice.
    for (int round = 0; round < 2; ++round) {  // suspend, continue, suspend again
        SCOPED_TRACE(round);
        ASSERT_TRUE(windows_suspend_process(child_.pid));
        EXPECT_TRUE(windows_process_is_suspended(child_.pid));
        size_t tasks = 0;
        EXPECT_TRUE(all_tasks_stopped(child_.pid, &tasks));
        EXPECT_GE(tasks, 6u);
        EXPECT_TRUE(windows_continue_process(child_.pid));
        EXPECT_FALSE(windows_process_is_suspended(child_.pid));
        // Running again: some task leaves the stopped state.
        bool running = false;
        // The tasks resume at their own pace, so the state is polled: up to 6000 looks 10 ms
        // apart, about 60 seconds.
        for (int i = 0; i < 6000 && !running; ++i) {
            running = !all_tasks_stopped(child_.pid, &tasks);
            if (!running) usleep(10000);
        }
        EXPECT_TRUE(running);
    }
    EXPECT_FALSE(windows_continue_process(child_.pid));  // no longer suspended
    // Linux pids stay below 4194304 (2 to the 22nd), so this number can't belong to a process.
    EXPECT_FALSE(windows_continue_process(999999999));

    ASSERT_TRUE(windows_hard_kill(child_.pid));
    ASSERT_EQ(platform::wait_for_handles(&child_.pidfd, 1, -1, 60000), 0);
    uint32_t status = 0;
    ASSERT_TRUE(platform::pidfd_exit_status(child_.pidfd, &status));
    EXPECT_NE(status, 0u);
    EXPECT_EQ(status, crash_exception_code(SIGKILL, 0));
    close(child_.pidfd);
    // The child is dead and its descriptor closed, so a fresh value keeps TearDown from abandoning
    // it again.
    child_ = platform::SpawnedProcess();
}

TEST_F(ProcessControlTest, GonePidsAreFailuresNotFatal) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Reaping matters: an unreaped child would stay as a zombie with its pid still in the process
    // table.
    waitpid(gone, nullptr, 0);
    EXPECT_FALSE(windows_suspend_process(gone));
    EXPECT_TRUE(logged("windows_suspend_process failed: can't get threads for pid " + std::to_string(gone)));
    EXPECT_FALSE(windows_process_is_suspended(gone));
    EXPECT_FALSE(windows_hard_kill(gone));
    EXPECT_TRUE(logged("windows_hard_kill: OpenProcess error: "));
}

TEST_F(ProcessControlTest, SuspendingTwiceIsFatal) {
    start_threads_child();
    // The block runs in a separate process that gtest makes, so the fatal assertion ends that one
    // and the test goes on to look for the message in the log.
    EXPECT_DEATH(
        {
            windows_suspend_process(child_.pid);
            windows_suspend_process(child_.pid);
        },
        "");
    EXPECT_TRUE(logged("Assertion ERROR on (ret == -1)"));
}

TEST_F(ProcessControlTest, SoftKillRunsTheHelperAndReportsItsVerdict) {
    // The helper only checks that the pid is a positive number and signals nothing, so the test
    // can pass its own.
    EXPECT_FALSE(windows_soft_kill(getpid()));
    EXPECT_TRUE(logged("windows_soft_kill error: softkill binary not set"));
    struct Case {
        const char* name;
        bool result;
    };
    const Case cases[] = {{"softkill-exit-0", true}, {"softkill-exit-3", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string helper = path(c.name);
        // A link to this same executable gives the helper a name that carries the wanted exit
        // code. A wrong command line would exit with 99, so the first case succeeds only if the
        // arguments were right too.
        ASSERT_EQ(symlink(self_exe().c_str(), helper.c_str()), 0);
        windows_set_soft_kill_binary(helper.c_str());
        EXPECT_EQ(windows_soft_kill(getpid()), c.result);
    }
    EXPECT_TRUE(logged("windows_soft_kill: error code from varkel_softkill: 3"));
    windows_set_soft_kill_binary(path("missing").c_str());
    EXPECT_FALSE(windows_soft_kill(getpid()));
    EXPECT_TRUE(logged("windows_soft_kill: CreateProcess error: "));
}

TEST_F(ProcessControlTest, ProgramForAnExtensionComesFromTheRegistry) {
    platform::set_registry_store_dir(path("registry"));
    const std::string quoted_dir = path("my tools");
    ASSERT_EQ(mkdir(quoted_dir.c_str(), 0700), 0);
    const std::string quoted = quoted_dir + "/run script";
    const std::string plain = path("runner");
    // The lookup refuses a program that isn't there, so both files are made; they get no execute
    // permission, so existing is enough.
    for (const std::string& p : {quoted, plain}) std::ofstream(p) << "x";
    struct Case {
        const char* extension;
        std::string command;  // registered under the Open verb
        std::string program;
        std::string arguments;
    };
    // Three command shapes: a quoted path with blanks in it, leading blanks before a bare path,
    // and a path alone, whose arguments must come out empty.
    const Case cases[] = {
        {".pl", "\"" + quoted + "\" \"%1\" %*", quoted, "\"%1\" %*"},
        {".py", "  " + plain + " %1", plain, "%1"},
        {".rb", plain, plain, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        // The lookup takes two steps: ".pl" names the type "plfile", and the command is stored
        // under that type's Shell\Open\Command key.
        const std::string type = std::string(c.extension + 1) + "file";
        ASSERT_TRUE(
            platform::registry_write_string(std::string("Software\\Classes\\") + c.extension, "", type.c_str()));
        ASSERT_TRUE(platform::registry_write_string("Software\\Classes\\" + type + "\\Shell\\Open\\Command", "",
                                                    c.command.c_str()));
        char program[260] = "stale";
        char arguments[260] = "stale";
        // A planted error code and the "stale" buffers show that a success resets the error to 0
        // and overwrites both outputs.
        platform::set_last_error(5);
        ASSERT_TRUE(GetExecutableAndArgumentsByExtention(c.extension, program, arguments));
        EXPECT_EQ(program, c.program);
        EXPECT_EQ(arguments, c.arguments);
        EXPECT_EQ(platform::last_error(), 0);
        EXPECT_TRUE(GetExecutableAndArgumentsByExtention(c.extension, program, nullptr));
    }

    // The verb comes from OPEN_VERB_FOR_<EXT>_FILES.
    param_table_set("OPEN_VERB_FOR_PL_FILES", "Edit");
    char program[260];
    // Only the Open verb is registered for plfile so far, so this fails with error 2 until the
    // Edit command is written below.
    EXPECT_FALSE(GetExecutableAndArgumentsByExtention(".pl", program, nullptr));
    EXPECT_TRUE(logged("failed to find a suitable handler for files with extension '*.pl'. (last-error = 2)"));
    ASSERT_TRUE(platform::registry_write_string("Software\\Classes\\plfile\\Shell\\Edit\\Command", "", plain.c_str()));
    EXPECT_TRUE(GetExecutableAndArgumentsByExtention(".pl", program, nullptr));
    EXPECT_EQ(std::string(program), plain);

    EXPECT_FALSE(GetExecutableAndArgumentsByExtention(".zzz", program, nullptr));
    // The buffer still held the runner's path from the call before, so this shows that a failed
    // lookup clears it.
    EXPECT_EQ(program[0], '\0');
    EXPECT_NE(platform::last_error(), 0);
    EXPECT_TRUE(logged("failed to find extension *.zzz in the registry (last-error = 2)."));
    ASSERT_TRUE(platform::registry_write_string("Software\\Classes\\.gone", "", "gonefile"));
    ASSERT_TRUE(platform::registry_write_string("Software\\Classes\\gonefile\\Shell\\Open\\Command", "",
                                                "/nonexistent/prog %1"));
    // Here extension, type and command are all found and only the program is absent, a failure
    // with its own message.
    EXPECT_FALSE(GetExecutableAndArgumentsByExtention(".gone", program, nullptr));
    EXPECT_TRUE(logged("failed to locate the executable, /nonexistent/prog, to handle files with extension '*.gone'."));
}

}  // namespace
