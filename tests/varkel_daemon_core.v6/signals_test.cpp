// Signals and process control against real processes: a framework signal
// raised in the own process, unsafe pids refused, stop and continue seen
// in /proc, the soft and hard kill of a child without a command port, the
// parent left alone, thread control refused, and the names in log lines.
#include <chrono>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "peers/pid_namespace.h"

namespace {

int g_sigterm_runs = 0;
int count_sigterm(Service*, int) {
    ++g_sigterm_runs;
    return 1;
}

// A child that waits for signals; with `ignore_term` it survives SIGTERM.
// It is returned once its SIGTERM setting is in place (it says so through a
// pipe).
pid_t start_child(bool ignore_term) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (ignore_term) signal(SIGTERM, SIG_IGN);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        close(ready[1]);
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    const bool started = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (pid > 0 && !started) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// The state letter of /proc/<pid>/stat.
char proc_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Waits (real time, a minute at most) until the state is or is not `letter`.
bool wait_state(pid_t pid, char letter, bool want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if ((proc_state(pid) == letter) == want) return true;
        usleep(5000);
    }
    return false;
}

class SignalsTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        dc_ = new DaemonCore();
        ASSERT_TRUE(dc_->InitAsyncPipe());
        g_sigterm_runs = 0;
        // No message service: any attempt to use the network shows.
        saved_services_ = set_framework_services(FrameworkServices());
    }
    void TearDown() override {
        set_framework_services(saved_services_);
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        FrameworkTest::TearDown();
    }
    DaemonCore* dc_ = nullptr;
    FrameworkServices saved_services_;
    pid_t child_ = -1;
};

TEST_F(SignalsTest, SigtermToTheOwnProcessIsRaisedHereWithoutTheNetwork) {
    dc_->Register_Signal(15, "SIGTERM", count_sigterm, "count_sigterm");
    EXPECT_TRUE(dc_->Send_Signal(getpid(), 15));
    EXPECT_TRUE(dc_->signalWakeupPending());
    run_one_cycle(*dc_);
    EXPECT_EQ(g_sigterm_runs, 1);
    EXPECT_FALSE(logged("no message service"));
}

TEST_F(SignalsTest, PidsBelowThreeAreRefusedWithoutEndingTheDaemon) {
    for (int pid : {2, 1, 0, -1, -5, -9}) {
        for (int sig : {15, 9, 19, 10}) {
            EXPECT_FALSE(dc_->Send_Signal(pid, sig)) << pid << " " << sig;
        }
        EXPECT_TRUE(logged("Send_Signal: sent unsafe pid (" + std::to_string(pid) + ")")) << pid;
    }
}

int g_runs_by_signal[16] = {};
int count_by_signal(Service*, int sig) {
    if (sig >= 0 && sig < 16) ++g_runs_by_signal[sig];
    return 1;
}

// A framework made in this process obeys SIGTERM, SIGQUIT and SIGHUP sent
// to its own pid, and still refuses the other pids below 3.  0 when it
// does; else the step that failed.
int own_signals_are_obeyed() {
    delete daemon_core_instance;
    auto* own = new DaemonCore();
    if (!own->InitAsyncPipe()) return 20;
    const int other = getpid() == 1 ? 2 : 1;
    for (int sig : {15, 3, 1}) {
        own->Register_Signal(sig, "own", count_by_signal, "count_by_signal");
        if (!own->Send_Signal(getpid(), sig)) return 21;
        run_one_cycle(*own);
        if (g_runs_by_signal[sig] != 1) return 22;
        if (own->Send_Signal(other, sig)) return 23;
    }
    delete own;
    return 0;
}

// As pid 1 (a container's main process) or pid 2, the daemon still hears
// its own signals: the own pid is no unsafe pid.
TEST_F(SignalsTest, ADaemonOnPidOneOrTwoObeysItsOwnSignals) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    for (int on_pid : {1, 2}) {
        const int code = pidns::run_in_namespace([on_pid] {
            if (on_pid == 1) return own_signals_are_obeyed();
            pid_t second = fork();
            if (second == 0) _exit(own_signals_are_obeyed());
            int status = 0;
            if (second != 2 || waitpid(second, &status, 0) != second || !WIFEXITED(status)) return 30;
            return WEXITSTATUS(status);
        });
        if (pidns::namespace_missing(code)) GTEST_SKIP() << "no pid namespace here";
        EXPECT_EQ(code, 0) << "on pid " << on_pid;
    }
}

TEST_F(SignalsTest, StopAndContinueShowInProc) {
    child_ = start_child(false);
    ASSERT_GT(child_, 0);
    ASSERT_TRUE(wait_state(child_, 'T', false));
    EXPECT_TRUE(dc_->Send_Signal(child_, 19));
    EXPECT_TRUE(wait_state(child_, 'T', true));
    EXPECT_FALSE(dc_->Suspend_Process(child_)) << "a second stop is refused";
    EXPECT_TRUE(dc_->Send_Signal(child_, 18));
    EXPECT_TRUE(wait_state(child_, 'T', false));
    EXPECT_FALSE(dc_->Continue_Process(child_)) << "nothing left to continue";
}

TEST_F(SignalsTest, SoftAndHardKillOfAChildWithoutACommandPort) {
    struct Case {
        int sig;
        bool ignore_term;
        int killed_by;
    };
    const Case cases[] = {{15, false, SIGTERM}, {9, true, SIGKILL}, {9, false, SIGTERM}};
    for (const Case& c : cases) {
        child_ = start_child(c.ignore_term);
        ASSERT_GT(child_, 0);
        EXPECT_TRUE(dc_->Send_Signal(child_, c.sig)) << c.sig;
        int status = 0;
        ASSERT_EQ(waitpid(child_, &status, 0), child_);
        child_ = -1;
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.killed_by) << c.sig << " ignore_term=" << c.ignore_term;
    }
    EXPECT_TRUE(logged("Send_Signal SIGTERM to pid"));
}

TEST_F(SignalsTest, FrameworkSignalToAProcessWithoutACommandPortIsNotDelivered) {
    child_ = start_child(false);
    ASSERT_GT(child_, 0);
    EXPECT_FALSE(dc_->Send_Signal(child_, 10));
    EXPECT_TRUE(logged("but pid " + std::to_string(child_) + " has no command socket"));
    EXPECT_TRUE(dc_->IsPidAlive(child_));
    EXPECT_TRUE(dc_->processIsAlive(child_));
}

TEST_F(SignalsTest, TheParentIsNeitherStoppedNorEnded) {
    child_ = start_child(false);
    ASSERT_GT(child_, 0);
    dc_->setParentPid(child_);
    EXPECT_FALSE(dc_->Shutdown_Graceful(child_));
    EXPECT_FALSE(dc_->Shutdown_Fast(child_));
    EXPECT_FALSE(dc_->Suspend_Process(child_));
    EXPECT_TRUE(dc_->IsPidAlive(child_));
    EXPECT_NE(proc_state(child_), 'T');
}

TEST_F(SignalsTest, ThreadControlIsRefusedAndLogged) {
    EXPECT_FALSE(dc_->Kill_Thread(5));
    EXPECT_TRUE(logged("called DaemonCore::Kill_Thread(5)"));
    EXPECT_FALSE(dc_->Suspend_Thread(5));
    EXPECT_FALSE(dc_->Continue_Thread(5));
    EXPECT_TRUE(logged("DaemonCore:Suspend_Thread tid 5 failed!"));
}

TEST_F(SignalsTest, LivenessAndSignalNames) {
    EXPECT_TRUE(dc_->IsPidAlive(getpid()));
    child_ = start_child(false);
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    EXPECT_FALSE(dc_->IsPidAlive(child_));
    child_ = -1;
    struct Case {
        int sig;
        const char* name;
    };
    const Case cases[] = {
        {3, "SIGQUIT"}, {9, "SIGKILL"}, {15, "SIGTERM"}, {19, "SIGSTOP"}, {60009, "DC_SERVICEWAITPIDS"}, {123456, ""}};
    for (const Case& c : cases) EXPECT_STREQ(framework_signal_name(c.sig), c.name) << c.sig;
}

}  // namespace
