// The security query (SecurityQueryClient) against the test daemon run as
// a child process over loopback: the daemon's answer and the session the
// handshake leaves in the cache, a daemon that refuses the client, one
// nobody listens for and one that never answers.
#include "varkel_daemon_client/security_query_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "integration/counted_steps.h"
#include "integration/silent_listener.h"
#include "integration/test_daemon_process.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

class SecurityQueryClientTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        use_claimtobe_client();
    }
};

TEST_F(SecurityQueryClientTest, TheAnswerComesWithTheSessionItLeft) {
    auto peer = start_daemon({"TEST_DAEMON_PROFILE=claimtobe", "ALLOW_ADMINISTRATOR=*"});
    for (int command : {DC_NOP, DC_NOP_READ, DC_OFF_GRACEFUL}) {
        compat_lodax::Lodax reply;
        std::string connected;
        CountedSteps steps;
        const SecurityQueryResult result = SecurityQueryClient(peer->contact()).query(command, reply, connected, steps);
        ASSERT_TRUE(result.ok()) << command << ": " << result.text;
        bool authorized = false;
        EXPECT_TRUE(reply.LookupBoolValue("AuthorizationSucceeded", authorized)) << command;
        EXPECT_TRUE(authorized) << command;
        // The address the connection chose among the contact's: the session
        // is cached under it.
        EXPECT_FALSE(connected.empty()) << command;
        std::string session;
        EXPECT_TRUE(SecMan::mappedSession(SecMan::commandKeyOfTag(SecMan::currentTag(), connected, command), session))
            << command;
        EXPECT_FALSE(session.empty()) << command;
        // Locating and the deadline, then the whole exchange.
        EXPECT_EQ(steps.quick_, 2) << command;
        EXPECT_EQ(steps.waiting_, 1) << command;
    }
}

TEST_F(SecurityQueryClientTest, ADaemonThatRefusesTheClientFailsTheQuery) {
    auto peer = start_daemon({"TEST_DAEMON_PROFILE=claimtobe", "ALLOW_ADMINISTRATOR=192.168.250.250"});
    compat_lodax::Lodax reply;
    std::string connected;
    ClientSteps steps;
    const SecurityQueryResult result =
        SecurityQueryClient(peer->contact()).query(DC_OFF_GRACEFUL, reply, connected, steps);
    EXPECT_EQ(result.kind, SecurityQueryResult::kFailed);
    EXPECT_EQ(result.text, "Unable to send security query to daemon.");
    EXPECT_EQ(reply.size(), 0u);
    EXPECT_TRUE(connected.empty());
}

// A refused connection ends the query long before its deadline: the text is
// the query's own.  A peer that never answers fails it at the deadline,
// which the text then names.
TEST_F(SecurityQueryClientTest, AnUnreachableOrSilentDaemonFailsTheQuery) {
    param_table_set("DAEMON_COMMAND_TIMEOUT", "600");
    compat_lodax::Lodax reply;
    std::string connected;
    ClientSteps steps;
    SecurityQueryResult result = SecurityQueryClient("<127.0.0.1:1>").query(DC_NOP, reply, connected, steps);
    EXPECT_EQ(result.kind, SecurityQueryResult::kFailed);
    EXPECT_EQ(result.text, "Unable to connect to daemon.");

    param_table_set("DAEMON_COMMAND_TIMEOUT", "2");
    SilentListener silent;
    result = SecurityQueryClient(silent.contact()).query(DC_NOP, reply, connected, steps);
    EXPECT_EQ(result.kind, SecurityQueryResult::kFailed);
    EXPECT_EQ(result.text, "Unable to send security query to daemon. No answer from daemon at " + silent.contact() +
                               " to the security query within 2 s (DAEMON_COMMAND_TIMEOUT).");
}

}  // namespace
