// The piped program start's child from fork to exec: a signal sent to it
// then acts on the child, never through a handler of ours; and a process
// started with its standard descriptors closed still gets the program's
// output and its failures.
#include "platform/popen_spawn.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "peers/pid_namespace.h"

namespace {

std::string read_popen_output(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Our handler's relay, as a daemon's: the handler writes a byte into it.
int g_popen_relay[2] = {-1, -1};
void relay_to_pipe(int) {
    const char byte = 1;
    ssize_t ignored = write(g_popen_relay[1], &byte, 1);
    (void)ignored;
}

// Starts /bin/true on `pid` while another thread sends SIGHUP to that pid
// from before the fork until the signal lands.  False when the child did
// not get that pid.
bool start_under_signal(pid_t on_pid) {
    std::atomic<bool> started{false};
    std::thread sender([&] {
        while (!started && kill(on_pid, SIGHUP) != 0) {
        }
    });
    pidns::set_next_pid(on_pid);
    const char* argv[] = {"/bin/true", nullptr};
    platform::PopenSpawn request;
    request.argv = argv;
    pid_t pid = -1;
    int ours = -1;
    const bool spawned = platform::spawn_popen_child(request, &pid, &ours);
    started = true;
    sender.join();
    if (!spawned) return false;
    close(ours);
    waitpid(pid, nullptr, 0);
    return pid == on_pid;
}

// In a pid namespace: twenty popen children each signalled as soon as they
// exist.  0 when our handler never ran in one of them; else the step that
// failed.
int popen_children_never_run_our_handlers() {
    if (pipe2(g_popen_relay, O_CLOEXEC | O_NONBLOCK) != 0) return 20;
    struct sigaction relay {};
    relay.sa_handler = relay_to_pipe;
    sigemptyset(&relay.sa_mask);
    if (sigaction(SIGHUP, &relay, nullptr) != 0) return 21;
    for (int round = 0; round < 20; ++round) {
        if (!start_under_signal(1000 + 10 * round)) return 22;  // clear of the sender threads
    }
    char byte = 0;
    return read(g_popen_relay[0], &byte, 1) == 1 ? 23 : 0;
}

TEST(PopenSpawnTest, ASignalForANewChildNeverRunsOurHandler) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    const int code = pidns::run_in_namespace(popen_children_never_run_our_handlers);
    if (pidns::namespace_missing(code)) GTEST_SKIP() << "no pid namespace here";
    EXPECT_EQ(code, 0);
}

// With 0-2 closed: the program's output comes through the pipe in either
// direction's set-up, and a missing program is reported.  0, or the step
// that failed.
int popen_with_standard_descriptors_closed() {
    close(0);
    close(1);
    close(2);
    const char* echo[] = {"/bin/echo", "spoken", nullptr};
    platform::PopenSpawn request;
    request.argv = echo;
    pid_t pid = -1;
    int ours = -1;
    if (!platform::spawn_popen_child(request, &pid, &ours)) return 10;
    const std::string said = read_popen_output(ours);
    close(ours);
    if (said != "spoken\n") return 11;
    const char* missing[] = {"/nonexistent/program", nullptr};
    request.argv = missing;
    errno = 0;
    if (platform::spawn_popen_child(request, &pid, &ours)) return 12;
    if (errno != ENOENT) return 13;
    return 0;
}

TEST(PopenSpawnTest, StandardDescriptorsClosedAtStartBreakNothing) {
    pid_t pid = fork();
    if (pid == 0) _exit(popen_with_standard_descriptors_closed());
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
