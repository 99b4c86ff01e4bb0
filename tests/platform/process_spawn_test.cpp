// The process spawner and the handle waiter with real children: what a
// child inherits, the start gate, exit statuses through the pidfd, the
// wake-up event and worker-thread completion.
#include "platform/process_spawn.h"

#include <chrono>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <string>
#include <thread>

#include "platform/crash_handler.h"
#include "platform/handle_waiter.h"
#include "test_dir.h"

namespace {

std::string read_descriptor(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

uint32_t wait_status(int pidfd) {
    EXPECT_EQ(platform::wait_for_handles(&pidfd, 1, -1, -1), 0);
    uint32_t status = 0xFFFFFFFF;
    EXPECT_TRUE(platform::pidfd_exit_status(pidfd, &status));
    close(pidfd);
    return status;
}

std::string exe_of(pid_t pid) {
    char target[PATH_MAX] = {};
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

TEST(ProcessSpawnTest, ChildInheritsOnlyTheListedDescriptors) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    int listed = dup2(out[1], 40);
    int unlisted = dup2(out[1], 41);  // no close-on-exec: still not inherited
    ASSERT_EQ(listed, 40);
    ASSERT_EQ(unlisted, 41);
    const char* argv[] = {"ls", "/proc/self/fd", nullptr};
    const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
    platform::SpawnRequest request;
    request.path = "/bin/ls";
    request.argv = argv;
    request.envp = envp;
    request.std_fds[1] = out[1];
    request.inherit_fds = {listed};
    platform::SpawnedProcess child;
    ASSERT_TRUE(platform::spawn_process(request, &child));
    close(out[1]);
    close(listed);
    close(unlisted);
    std::string listing = read_descriptor(out[0]);
    close(out[0]);
    EXPECT_EQ(wait_status(child.pidfd), 0u);
    EXPECT_NE(listing.find("\n40\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("\n41\n"), std::string::npos) << listing;
}

// /bin/true held at its start gate.
platform::SpawnRequest held_true() {
    static const char* const argv[] = {"true", nullptr};
    platform::SpawnRequest request;
    request.path = "/bin/true";
    request.argv = argv;
    request.hold_at_gate = true;
    return request;
}

TEST(ProcessSpawnTest, HeldChildRunsOnlyAfterTheGateOpens) {
    platform::SpawnRequest request = held_true();
    request.new_process_group = true;
    platform::SpawnedProcess child;
    ASSERT_TRUE(platform::spawn_process(request, &child));
    EXPECT_EQ(exe_of(child.pid), exe_of(getpid()));
    EXPECT_EQ(getpgid(child.pid), child.pid);
    ASSERT_TRUE(platform::release_start_gate(&child));
    EXPECT_EQ(wait_status(child.pidfd), 0u);
}

TEST(ProcessSpawnTest, AbandonedHeldChildNeverRuns) {
    platform::SpawnedProcess child;
    ASSERT_TRUE(platform::spawn_process(held_true(), &child));
    // A pidfd of the test's own names the child even once its pid is reaped
    // and handed to another process.
    const int watch = dup(child.pidfd);
    ASSERT_GE(watch, 0);
    platform::abandon_child(&child);
    siginfo_t info{};
    EXPECT_EQ(waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(watch), &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the abandoned child is reaped";
    close(watch);
    EXPECT_EQ(child.pidfd, -1);
}

// Whether the child has ended (not reaped), waiting up to a minute.
bool ended_within_bound(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

int g_handled_signal = 0;
void record_signal(int signo) { g_handled_signal = signo; }

// A signal sent to a held child acts on it as it would after exec, whatever
// handler we have installed; opening the gate of a child that has ended is
// no SIGPIPE for us, only ESRCH, and its end is still read through the
// pidfd.
TEST(ProcessSpawnTest, ASignalEndsAHeldChildAndItsGateReportsItGone) {
    struct sigaction ours {
    }, previous{};
    ours.sa_handler = record_signal;
    sigemptyset(&ours.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &ours, &previous), 0);
    for (int signo : {SIGKILL, SIGTERM}) {
        platform::SpawnedProcess child;
        ASSERT_TRUE(platform::spawn_process(held_true(), &child));
        kill(child.pid, signo);
        ASSERT_TRUE(ended_within_bound(child.pid)) << signo;
        errno = 0;
        EXPECT_FALSE(platform::release_start_gate(&child));
        EXPECT_EQ(errno, ESRCH);
        EXPECT_EQ(child.gate_fd, -1);
        EXPECT_EQ(wait_status(child.pidfd), crash_exception_code(signo, 0)) << signo;
    }
    sigaction(SIGTERM, &previous, nullptr);
    EXPECT_EQ(g_handled_signal, 0);
}

// Whether the child is stopped (the stop not taken), waiting up to a minute.
bool stopped_within_bound(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// A held child stopped before its gate opens (a SIGSTOP, a family suspend)
// runs nothing until it is continued; opening its gate must not wait for
// that: a stopped child is a started child.  The gate is opened on another
// thread, so a call that waits shows as one still waiting after a minute
// (then the child is continued to let it go) and never hangs the test.
TEST(ProcessSpawnTest, OpeningTheGateOfAStoppedChildDoesNotWaitForIt) {
    platform::SpawnedProcess child;
    ASSERT_TRUE(platform::spawn_process(held_true(), &child));
    ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
    ASSERT_TRUE(stopped_within_bound(child.pid));
    std::atomic<bool> returned{false};
    bool released = false;
    std::thread opener([&] {
        released = platform::release_start_gate(&child);
        returned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!returned && std::chrono::steady_clock::now() < deadline) usleep(1000);
    const bool answered_while_stopped = returned;
    kill(child.pid, SIGCONT);
    opener.join();
    EXPECT_TRUE(answered_while_stopped);
    EXPECT_TRUE(released);
    EXPECT_EQ(child.gate_fd, -1);
    EXPECT_EQ(child.error_fd, -1);
    EXPECT_EQ(wait_status(child.pidfd), 0u) << "the program runs once continued";
}

// In a process started with its standard descriptors closed: a program
// that cannot be run is still reported as such (the spawner's own pipes
// stay clear of 0-2, where the child's standard streams go), and one that
// runs gets the streams it was given.  0, or the step that failed.
int spawns_with_standard_descriptors_closed() {
    close(0);
    close(1);
    close(2);
    const char* argv[] = {"null", nullptr};
    for (bool held : {false, true}) {
        platform::SpawnRequest request;
        request.path = "/dev/null";  // not a program: exec fails with EACCES
        request.argv = argv;
        request.hold_at_gate = held;
        platform::SpawnedProcess child;
        errno = 0;
        bool started = platform::spawn_process(request, &child);
        if (started && held) started = platform::release_start_gate(&child);
        if (started) return held ? 11 : 10;
        if (errno != EACCES) return held ? 13 : 12;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return 14;
    const char* echo[] = {"echo", "spoken", nullptr};
    platform::SpawnRequest request;
    request.path = "/bin/echo";
    request.argv = echo;
    request.std_fds[1] = out[1];
    platform::SpawnedProcess child;
    if (!platform::spawn_process(request, &child)) return 15;
    close(out[1]);
    const std::string said = read_descriptor(out[0]);
    close(out[0]);
    if (said != "spoken\n") return 16;
    return 0;
}

TEST(ProcessSpawnTest, StandardDescriptorsClosedAtStartBreakNothing) {
    pid_t pid = fork();
    if (pid == 0) _exit(spawns_with_standard_descriptors_closed());
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessSpawnTest, ExitStatusesAndFailedStarts) {
    struct Case {
        const char* path;
        const char* arg;
        int signal;
        uint32_t expected;
    } cases[] = {
        {"/bin/true", nullptr, 0, 0},
        {"/bin/false", nullptr, 0, 1},
        {"/bin/sleep", "100", SIGKILL, crash_exception_code(SIGKILL, 0)},
        {"/bin/sleep", "100", SIGSEGV, 0xC0000005},
    };
    for (const Case& c : cases) {
        const char* argv[] = {c.path, c.arg, nullptr};
        platform::SpawnRequest request;
        request.path = c.path;
        request.argv = argv;
        platform::SpawnedProcess child;
        ASSERT_TRUE(platform::spawn_process(request, &child)) << c.path;
        if (c.signal) kill(child.pid, c.signal);
        EXPECT_EQ(wait_status(child.pidfd), c.expected) << c.path << " " << c.signal;
    }
    const char* argv[] = {"missing", nullptr};
    platform::SpawnRequest request;
    request.path = "/nonexistent/missing";
    request.argv = argv;
    platform::SpawnedProcess child;
    EXPECT_FALSE(platform::spawn_process(request, &child));
    EXPECT_EQ(errno, ENOENT);
}

TEST(ProcessSpawnTest, StartablePrograms) {
    TestDir dir;
    auto write_file = [&](const char* name, const std::string& text, mode_t mode) {
        std::string path = dir.path() + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    };
    struct Case {
        std::string path;
        bool startable;
    } cases[] = {
        {"/bin/true", true},
        {write_file("tool", "#!/bin/true\n", 0755), true},
        {write_file("tool.exe", "MZ not an image\n", 0755), false},
        {write_file("plain", "#!/bin/true\n", 0644), false},
        {dir.path(), false},
        {dir.path() + "/absent", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(platform::is_startable_program(c.path.c_str(), &why), c.startable) << c.path;
        EXPECT_EQ(why.empty(), c.startable) << c.path;
    }
}

TEST(ProcessSpawnTest, AffinityMaskFromList) {
    const int three[] = {3, 0, 2};
    const int none[] = {1};
    const int wraps[] = {2, 65};
    EXPECT_EQ(platform::affinity_mask_from_list(three), 0b101u);
    EXPECT_EQ(platform::affinity_mask_from_list(none), 0u);
    EXPECT_EQ(platform::affinity_mask_from_list(wraps), 0b10u);
    EXPECT_FALSE(platform::set_process_affinity(getpid(), 0));
}

TEST(HandleWaiterTest, WakeEventAndTimeOut) {
    int wake = platform::event_create();
    ASSERT_GE(wake, 0);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(platform::wait_for_handles(&fds[0], 1, wake, 0), -2);
    ASSERT_TRUE(platform::event_signal(wake));
    EXPECT_EQ(platform::wait_for_handles(&fds[0], 1, wake, -1), 1);
    EXPECT_EQ(platform::wait_for_handles(&fds[0], 1, wake, 0), -2);  // the wake-up was taken off
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(platform::wait_for_handles(&fds[0], 1, wake, -1), 0);
    for (int fd : {wake, fds[0], fds[1]}) close(fd);
}

int return_seven(void* arg) {
    *static_cast<int*>(arg) += 1;
    return 7;
}

TEST(HandleWaiterTest, WorkerThreadReportsItsResult) {
    int calls = 0;
    pid_t tid = 0;
    platform::WorkerThread* thread = platform::start_worker_thread(return_seven, &calls, &tid);
    ASSERT_NE(thread, nullptr);
    EXPECT_GT(tid, 0);
    EXPECT_NE(tid, getpid());
    int handle = platform::worker_thread_handle(thread);
    EXPECT_EQ(platform::wait_for_handles(&handle, 1, -1, -1), 0);
    uint32_t code = 0;
    ASSERT_TRUE(platform::worker_thread_exit_code(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(calls, 1);
    platform::release_worker_thread(thread);
}

}  // namespace
