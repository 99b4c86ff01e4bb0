// The least daemon handle: locating a daemon by contact string or by the
// address file of a local daemon, and starting a command on it against the
// scripted daemon.
#include <gtest/gtest.h>

#include "peers/scripted_daemon.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

class DaemonHandleTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        use_loopback_for_connects();
        SecMan::resetProcessStateForTests();
        param_table_set("SEC_CLAIMTOBE_USER", "alice");
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
    }
    void TearDown() override {
        param_table_set("TOVRIN_ADDRESS_FILE", nullptr);
        SecMan::resetProcessStateForTests();
        LoggedTest::TearDown();
    }
};

TEST_F(DaemonHandleTest, AddressFileGivesAddressVersionAndPlatform) {
    const struct {
        const char* content;  // null: no file at all
        const char* addr;     // null: not located
        const char* version;
        const char* platform;
        bool udp;
    } cases[] = {
        {"<10.0.0.1:9618>\n$VarkelVersion: 8.8.9 x $\n$VarkelPlatform: X86_64-Linux $\n", "<10.0.0.1:9618>",
         "$VarkelVersion: 8.8.9 x $", "$VarkelPlatform: X86_64-Linux $", true},
        {"<10.0.0.1:9618?noUDP>\r\nv\r\np\r\n", "<10.0.0.1:9618?noUDP>", "v", "p", false},
        {"<10.0.0.1:9618>", "<10.0.0.1:9618>", "", "", true},
        {"not a contact\nv\np\n", nullptr, "v", "p", false},
        {"", nullptr, "", "", false},
        {nullptr, nullptr, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "<no file>");
        std::string file = path("tovrin_address");
        unlink(file.c_str());
        if (c.content) write_file(file, c.content);
        param_table_set("TOVRIN_ADDRESS_FILE", file.c_str());
        Daemon daemon(DAEMON_TOVRIN);
        EXPECT_STREQ(daemon.addr(), c.addr);
        EXPECT_EQ(daemon.version(), c.version);
        EXPECT_EQ(daemon.platform(), c.platform);
        EXPECT_EQ(daemon.acceptsUdpCommands(), c.udp);
        EXPECT_EQ(daemon.error().empty(), c.addr != nullptr) << daemon.error();
    }
    // Locating fails: the reason reaches the caller's stack.
    param_table_set("TOVRIN_ADDRESS_FILE", path("absent").c_str());
    Daemon absent(DAEMON_TOVRIN);
    ErrorStack errors;
    EXPECT_EQ(absent.makeConnectedSocket(Daemon::kTcp, 5, 0, &errors, false), nullptr);
    EXPECT_EQ(errors.joinedText(), "DAEMON:8:Failed to open address file " + path("absent") +
                                       ": No such file or directory");
}

TEST_F(DaemonHandleTest, VersionAndPlatformAreTheBuildMarkers) {
    EXPECT_EQ(std::string(VarkelVersion()).rfind("$VarkelVersion: ", 0), 0u);
    EXPECT_EQ(std::string(VarkelPlatform()).rfind("$VarkelPlatform: ", 0), 0u);
}

TEST_F(DaemonHandleTest, StartCommandReturnsANegotiatedStream) {
    ScriptedDaemon peer(DaemonScript{});
    Daemon daemon(DAEMON_TOVRIN, peer.contact().c_str());
    ErrorStack errors;
    std::unique_ptr<Sock> sock(daemon.startCommand(1001, Daemon::kTcp, 20, &errors));
    ASSERT_NE(sock, nullptr) << errors.joinedText();
    int payload = 9;
    EXPECT_TRUE(sock->code(payload));
    EXPECT_TRUE(sock->end_of_message());
    std::vector<DaemonSaw> saw = peer.finish();
    ASSERT_EQ(saw.size(), 1u);
    EXPECT_EQ(saw[0].first, DC_AUTHENTICATE);
    EXPECT_EQ(saw[0].payload, 9);
}

TEST_F(DaemonHandleTest, BadContactStringFailsCleanly) {
    Daemon daemon(DAEMON_TOVRIN, "nonsense");
    EXPECT_EQ(daemon.addr(), nullptr);
    ErrorStack errors;
    EXPECT_EQ(daemon.startCommand(1001, Daemon::kTcp, 5, &errors), nullptr);
    EXPECT_NE(errors.joinedText().find("Invalid contact string: nonsense"), std::string::npos);
}

}  // namespace
