// A framework in this process and the test daemon as its child with a
// command port: the child runs on its preset security session, framework
// signals reach its handlers over UDP and over TCP, and the hard kill of a
// child with a command port is the soft kill, a pause, then SIGKILL.
#include <chrono>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "integration/read_text.h"
#include "peers/fixed_port.h"
#include "peers/own_children.h"
#include "peers/test_daemon.h"
#include "platform/clock_seam.h"
#include "varkel_daemon_client/dc_message.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/jobs/environment.h"

namespace {

std::vector<std::pair<int, int>> g_reaped;
std::vector<int> g_sleeps;

int record_reaper(Service*, int pid, int status) {
    g_reaped.emplace_back(pid, status);
    return 0;
}

// The real pause, noted so a test sees how long the framework waited.
void noted_sleep(int milliseconds) {
    g_sleeps.push_back(milliseconds);
    system_clock_services().sleep_ms(milliseconds);
}

class ChildDaemonSignalTest : public FrameworkTest {
protected:
    const char* extra_flags() const override { return "D_DAEMONCORE D_COMMAND D_FULLDEBUG D_PROCFAMILY"; }
    void SetUp() override {
        FrameworkTest::SetUp();
        g_reaped.clear();
        g_sleeps.clear();
        ClockSeam seam = system_clock_services();
        seam.sleep_ms = noted_sleep;
        set_clock_services(seam);
        unsetenv("VARKEL_PARENT_ID");
        SecMan::resetProcessStateForTests();
        dc_ = make_child_watching_framework();
        ASSERT_NE(dc_, nullptr);
        install_framework_message_service();
        // The child's copy of its session names the parent's address.
        dc_->setOwnCommandSinful("<127.0.0.1:9618>");
        reaper_ = dc_->Register_Reaper("test reaper", record_reaper, "record_reaper");
    }
    void TearDown() override {
        // The framework may have reaped a child already: its pid is no
        // longer ours to signal.
        end_own_children(started_);
        SecMan::resetProcessStateForTests();
        FrameworkTest::TearDown();
    }

    // Starts the test daemon on a free fixed port (its UDP socket too
    // unless NO_UDP) and waits, in real time, for its address file.
    int start_daemon(const std::string& name, int options, const std::vector<std::string>& settings) {
        const std::string address = path(name + ".address");
        ArgumentList args;
        args.add(VARKEL_TEST_DAEMON_PROGRAM);
        for (const std::string& arg :
             {address, "TEST_DAEMON_LOG=" + path(name + ".log"),
              std::string("TOOL_DEBUG=D_COMMAND D_SECURITY D_FULLDEBUG"), std::string("IPV4_ADDRESS=127.0.0.1"),
              "TEST_DAEMON_SIGNAL_FILE=" + path(name + ".signals"),
              // The parent's command address is made up: nobody would take
              // the keep-alives.
              std::string("TEST_DAEMON_KEEP_ALIVE=false")}) {
            args.add(arg.c_str());
        }
        for (const std::string& arg : settings) args.add(arg.c_str());
        Env env;
        int pid = 0;
        // The parent binds the child's ports: a port taken meanwhile fails
        // the call, and the next try has another.
        fixed_port::use([&](int port) {
            pid = dc_->Create_Process(VARKEL_TEST_DAEMON_PROGRAM, args, 1, reaper_, port, port, &env, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, 0, options);
            return pid > 0;
        });
        EXPECT_GT(pid, 0);
        if (pid <= 0) return pid;
        started_.push_back(pid);
        for (int i = 0; i < 6000 && read_text(address).find('\n') == std::string::npos; ++i) usleep(10000);
        EXPECT_NE(read_text(address).find('\n'), std::string::npos) << read_text(path(name + ".log"));
        return pid;
    }
    // Waits (real time, at most a minute) for the text to reach the file.
    bool shows(const std::string& file, const std::string& text) const {
        for (int i = 0; i < 6000; ++i) {
            if (read_text(file).find(text) != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    }
    void run_until_reaped(size_t count) {
        // Real time, a minute at most: a cycle ends on any event.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_reaped.size() < count && std::chrono::steady_clock::now() < deadline) dc_->RunCycles(1);
        ASSERT_EQ(g_reaped.size(), count);
    }
    void forget(int pid) { started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end()); }

    DaemonCore* dc_ = nullptr;
    int reaper_ = 0;
    std::vector<int> started_;
};

TEST_F(ChildDaemonSignalTest, FrameworkSignalReachesTheChildsHandlerInItsSession) {
    struct Case {
        const char* name;
        int options;
        const char* via;
    };
    for (const Case& c : {Case{"udp", 0, "via UDP"}, Case{"tcp", NO_UDP, "via TCP"}}) {
        SCOPED_TRACE(c.name);
        const int pid = start_daemon(c.name, c.options, {});
        ASSERT_GT(pid, 0);
        DaemonCore::PidEntry* entry = dc_->childEntry(pid);
        ASSERT_NE(entry, nullptr);
        ASSERT_NE(entry->child_security_session, nullptr);
        EXPECT_TRUE(dc_->Send_Signal(pid, TEST_SIGNAL));
        EXPECT_TRUE(
            logged("Send_Signal " + std::to_string(TEST_SIGNAL) + " to pid " + std::to_string(pid) + " " + c.via));
        const std::string signals = path(std::string(c.name) + ".signals");
        const std::string child_log = path(std::string(c.name) + ".log");
        EXPECT_TRUE(shows(signals, "signal " + std::to_string(TEST_SIGNAL) + "\n")) << read_text(child_log);
        // The command came in on the session the child inherited.
        EXPECT_TRUE(shows(child_log, entry->child_security_session));
    }
}

TEST_F(ChildDaemonSignalTest, HardKillOfAChildWithACommandPortIsTermThenPauseThenKill) {
    const int pid = start_daemon("stubborn", 0, {"TEST_DAEMON_IGNORE_SIGTERM=true"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(dc_->Send_Signal(pid, SIGKILL));
    run_until_reaped(1);
    forget(pid);
    EXPECT_EQ(g_reaped[0].first, pid);
    ASSERT_TRUE(WIFSIGNALED(g_reaped[0].second));
    EXPECT_EQ(WTERMSIG(g_reaped[0].second), SIGKILL);
    EXPECT_EQ(g_sleeps, std::vector<int>{250});
    const std::string log = log_text();
    const size_t term = log.find("Shutdown_Graceful: Sending pid " + std::to_string(pid) + " SIGTERM");
    const size_t killed = log.find("Shutdown_Fast:Successfully terminated pid " + std::to_string(pid));
    ASSERT_NE(term, std::string::npos);
    ASSERT_NE(killed, std::string::npos);
    EXPECT_LT(term, killed);
    // The child got the soft kill and chose to stay.
    EXPECT_TRUE(shows(path("stubborn.log"), "ignoring the graceful shutdown"));
}

}  // namespace
