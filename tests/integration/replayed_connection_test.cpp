// Connections recorded on the path and sent again, and a first record
// rewritten on the path: the real client reaches the test daemon through a
// recording loopback proxy, and the test sends what the client sent from
// sockets of its own.  A resumed connection sent again runs nothing, a new
// session's command rewritten on the way runs nothing, and the client's own
// session goes on serving it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "integration/recording_proxy.h"
#include "integration/payload_command.h"
#include "integration/test_daemon_process.h"
#include "peers/test_daemon.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/log/error_stack.h"

namespace {

const char kPayloadHandler[] = "Calling HandleReq <payload_plus_one>";

class ReplayedConnectionTest : public TestDaemonTest {
protected:
    void TearDown() override {
        unsetenv("VARKEL_PLATFORM_DIR");
        TestDaemonTest::TearDown();
    }
    static int port_of(const TestDaemon& daemon) { return Sinful(daemon.contact().c_str()).portNumber(); }
};

// Claiming a name with integrity and encryption optional, and with the
// pool password with both required: the recorded resumed connection, sent
// twice from new sockets, is refused each time (its proof fails the new
// connection's digest) and its command does not run again.
TEST_F(ReplayedConnectionTest, ResumedConnectionSentAgainRunsNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> daemon_settings;
        std::function<void()> client;
    };
    const std::string platform = path("platform");
    mkdir(platform.c_str(), 0700);
    const Case cases[] = {
        {"claim to be, optional", {"TEST_DAEMON_PROFILE=claimtobe"}, [] { use_claimtobe_client(); }},
        {"pool password, required",
         {"TEST_DAEMON_PROFILE=password", "TEST_DAEMON_POOL_PASSWORD=pool-secret-x", "SEC_DEFAULT_ENCRYPTION=REQUIRED",
          "SEC_DEFAULT_INTEGRITY=REQUIRED"},
         [&] {
             setenv("VARKEL_PLATFORM_DIR", platform.c_str(), 1);
             param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "PASSWORD");
             param_table_set("SEC_DEFAULT_ENCRYPTION", "REQUIRED");
             param_table_set("SEC_DEFAULT_INTEGRITY", "REQUIRED");
         }},
    };
    int folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.client();
        std::vector<std::string> settings = c.daemon_settings;
        settings.push_back("UID_DOMAIN=uid.example");
        auto daemon = start_daemon_in(path("d" + std::to_string(folder++)), settings);
        RecordingProxy proxy(port_of(*daemon));
        ASSERT_EQ(payload_plus_one(proxy.contact(), 1), 2) << daemon->log();
        ASSERT_EQ(payload_plus_one(proxy.contact(), 2), 3) << daemon->log();
        EXPECT_TRUE(daemon->logs("DC_AUTHENTICATE: resuming session id ")) << daemon->log();
        std::string resumed;
        ASSERT_TRUE(proxy.sent_by(1, resumed));
        ASSERT_FALSE(resumed.empty());

        for (int i = 0; i < 2; ++i) RecordingProxy::replay(port_of(*daemon), resumed);
        // Each replay has ended: the daemon closed it, after any handler.
        EXPECT_EQ(daemon->occurrences(kPayloadHandler), 2) << daemon->log();
        // The recorded proof was made under the keys of its own connection:
        // under this connection's it fails its digest.
        EXPECT_TRUE(
            daemon->logs("failed its digest (from another connection, out of order, repeated or cut short?)", 2))
            << daemon->log();
        EXPECT_TRUE(daemon->logs("it did not show the session's key", 2)) << daemon->log();
        // The client's session is untouched.
        EXPECT_EQ(payload_plus_one(proxy.contact(), 3), 4) << daemon->log();
    }
}

// The command number of a new session's first record is in the clear: a
// party on the path that rewrites it (TEST_PAYLOAD_WAIT, READ, into
// TEST_MAPPED_USER, WRITE) gets nothing run, since the client confirms the
// command it meant under the new session's key.
TEST_F(ReplayedConnectionTest, NewSessionCommandRewrittenOnThePathRunsNothing) {
    use_claimtobe_client();
    auto daemon = start_daemon({"TEST_DAEMON_PROFILE=claimtobe"});
    RecordingProxy proxy(port_of(*daemon));
    proxy.rewrite_first_packet(std::to_string(TEST_PAYLOAD_WAIT), std::to_string(TEST_MAPPED_USER));
    std::string errors;
    EXPECT_EQ(payload_plus_one(proxy.contact(), 1, &errors), -1);
    EXPECT_TRUE(
        daemon->logs("DC_AUTHENTICATE: refusing command " + std::to_string(TEST_MAPPED_USER) + " of new session "))
        << daemon->log();
    EXPECT_TRUE(daemon->logs("the command it confirmed under the key is not the one its request named"))
        << daemon->log();
    EXPECT_EQ(daemon->occurrences("Calling HandleReq <answer_user>"), 0) << daemon->log();
    EXPECT_EQ(daemon->occurrences(kPayloadHandler), 0) << daemon->log();
    // Without the party on the path, the same client is served.
    EXPECT_EQ(payload_plus_one(daemon->contact(), 5), 6) << errors << daemon->log();
}

}  // namespace
