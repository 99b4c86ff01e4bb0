// The child side of the keep-alive for real: the test daemon started by a
// framework in this process sends its keep-alives to the framework's
// command port in its own session, and a child whose first keep-alive
// cannot reach a live parent stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/read_text.h"
#include "peers/fixed_port.h"
#include "peers/own_children.h"
#include "peers/test_daemon.h"
#include "varkel_daemon_client/dc_message.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/daemon_keep_alive.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/jobs/environment.h"
#include "varkel_utils/log/dprintf_setup.h"

namespace {

int ignore_exit(Service*, int, int) { return 0; }

class KeepAliveChildTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        unsetenv("VARKEL_PARENT_ID");
        unsetenv("VARKEL_INHERIT");
        SecMan::resetProcessStateForTests();
        DaemonKeepAlive::resetProcessState();
    }
    void TearDown() override {
        // The framework may have reaped a child already: its pid is no
        // longer ours to signal.
        end_own_children(started_);
        unsetenv("VARKEL_INHERIT");
        SecMan::resetProcessStateForTests();
        DaemonKeepAlive::resetProcessState();
        FrameworkTest::TearDown();
    }
    std::vector<int> started_;
};

TEST_F(KeepAliveChildTest, ARealChildDaemonIsWatchedThroughItsKeepAlives) {
    DaemonCore* dc = make_child_watching_framework();
    ASSERT_NE(dc, nullptr);
    install_framework_message_service();
    dc->keepAlive().registerCommandHandler(*dc);
    auto* command_port = new ReliSockListener();
    ASSERT_GE(dc->RegisterCommandSocket(&command_port->sock, "command socket"), 0);
    const std::string own = "<127.0.0.1:" + std::to_string(command_port->port) + ">";
    dc->setOwnCommandSinful(own.c_str());
    const int reaper = dc->Register_Reaper("test reaper", ignore_exit, "ignore_exit");

    const std::string address = path("child.address");
    const std::string child_log = path("child.log");
    ArgumentList args;
    args.add(VARKEL_TEST_DAEMON_PROGRAM);
    for (const std::string& arg :
         {address, "TEST_DAEMON_LOG=" + child_log, std::string("TOOL_DEBUG=D_COMMAND D_SECURITY D_FULLDEBUG"),
          std::string("IPV4_ADDRESS=127.0.0.1"), std::string("NOT_RESPONDING_TIMEOUT=90")}) {
        args.add(arg.c_str());
    }
    Env env;
    int pid = 0;
    // This process binds the child's ports: one taken meanwhile fails the
    // start, and the next try has another.
    fixed_port::use([&](int port) {
        pid = dc->Create_Process(VARKEL_TEST_DAEMON_PROGRAM, args, 1, reaper, port, port, &env);
        return pid > 0;
    });
    ASSERT_GT(pid, 0);
    started_.push_back(pid);
    DaemonCore::PidEntry* child = dc->childEntry(pid);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(child->child_security_session, nullptr);

    // The child's first keep-alive waits for this loop to take it.
    run_cycles_until(*dc, [&] { return child->alive_count >= 1; });
    ASSERT_GE(child->alive_count, 1) << read_text(child_log);
    const int64_t now = testclock::now();
    EXPECT_GE(child->hang_deadline, now + 86);
    EXPECT_LE(child->hang_deadline, now + 95);
    EXPECT_FALSE(logged("which is not that child"));
    // The child writes its line once it has heard the delivery, which may
    // be a moment after this loop took the keep-alive.
    const bool delivered = run_cycles_until(*dc, [&] {
        return read_text(child_log).find("DaemonKeepAlive: Leaving SendAliveToParent() - success") != std::string::npos;
    });
    EXPECT_TRUE(delivered) << "the first keep-alive waits for its delivery";
    dc->Cancel_Socket(&command_port->sock);
    delete command_port;
}

TEST_F(KeepAliveChildTest, AFirstKeepAliveThatALiveParentRefusesStopsTheChild) {
    // Held bound and never listening, so no other process takes it: a
    // connect to it is refused.
    ReliSock gone;
    ASSERT_TRUE(gone.bind(CP_IPV4, false, 0, true));
    const int closed_port = gone.local_port();
    // The test's own parent is alive; its command port takes nothing.
    const std::string inherit = std::to_string(getppid()) + " <127.0.0.1:" + std::to_string(closed_port) + ">";
    setenv("VARKEL_INHERIT", inherit.c_str(), 1);
    auto* dc = new DaemonCore();
    dc->Inherit();
    install_framework_message_service();
    param_table_set("NOT_RESPONDING_TIMEOUT", "90");
    dc->keepAlive().applyConfig();
    // Inherit watches the parent from a thread of its own: a forked child
    // could inherit a lock that thread held and hang on its way out, so the
    // child is a fresh process running this test up to here (with a closed
    // port of its own).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            reset_debug_log();  // the fatal report goes to standard error
            dc->keepAlive().SendAliveToParent();
        },
        "FAILED TO SEND INITIAL KEEP ALIVE TO OUR PARENT <127\\.0\\.0\\.1:[0-9]+>");
}

}  // namespace
