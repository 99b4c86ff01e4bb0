// The broker between processes: a broker and a target run as test daemons,
// and a client that cannot be told the target's own address reaches it
// through the broker with DC_NOP: this process in blocking mode, another
// test daemon in non-blocking mode, and the broker itself over its local
// socket pair.  Also: a target whose broker sends replies and requests
// with attributes missing keeps running and reconnecting, and the
// heartbeat is switched off by an interval of 0.
#include <gtest/gtest.h>

#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "brx/brx_client.h"
#include "integration/test_daemon_process.h"
#include "peers/test_daemon.h"
#include "peers/test_daemon_brx.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/messaging/stream_routes.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/error_stack.h"

namespace {

class BrokerEndToEndTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        param_table_set("SEC_CLAIMTOBE_USER", "alice");
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
        param_table_set("USE_SHARED_PORT", "false");
        install_broker_client_route();
    }
    void TearDown() override {
        reset_stream_route_services();
        TestDaemonTest::TearDown();
    }
    std::unique_ptr<TestDaemon> start(const std::string& name, std::vector<std::string> settings) {
        const std::string dir = path(name);
        mkdir(dir.c_str(), 0700);
        settings.insert(settings.begin(),
                        {"TEST_DAEMON_PROFILE=open", "UID_DOMAIN=uid.example", "ALLOW_READ=*", "ALLOW_DAEMON=*",
                         "SPOOL=" + dir, "TEST_DAEMON_DEBUG=D_SECURITY D_COMMAND D_FULLDEBUG D_NETWORK"});
        auto daemon = std::make_unique<TestDaemon>(dir, settings);
        EXPECT_FALSE(daemon->contact().empty()) << name << " wrote no address file";
        return daemon;
    }
    // The target's contact with the broker contact it registered under.
    static std::string brokered_contact(const TestDaemon& target) {
        EXPECT_TRUE(target.logs("BRXListener: registered with BRX server"));
        std::smatch m;
        const std::string log = target.log();
        if (!std::regex_search(log, m, std::regex("registered with BRX server \\S+ as brxid (\\S+)"))) return "";
        Sinful sinful(target.contact().c_str());
        sinful.setBrokerContact(m[1].str().c_str());
        return sinful.asText();
    }
    // DC_NOP from this process: the connect follows the broker contact.
    static bool nop_blocking(const std::string& contact, std::string& errors) {
        ReliSock sock;
        sock.timeout(20);
        if (sock.connect(contact.c_str(), 0, false) != 1) {
            errors = "connect failed";
            return false;
        }
        ErrorStack stack;
        SecMan secman;
        const bool started = secman.startCommand(DC_NOP, &sock, false, &stack, 0) == StartCommandDone;
        errors = stack.joinedText();
        sock.encode();
        return started && sock.end_of_message();
    }
    // Asks the daemon to send DC_NOP to the contact through its loop.
    static int relay(const TestDaemon& via, const std::string& contact) {
        ReliSock sock;
        sock.timeout(60);
        EXPECT_EQ(sock.connect(via.contact().c_str(), 0, false), 1);
        ErrorStack stack;
        SecMan secman;
        EXPECT_EQ(secman.startCommand(TEST_BRX_RELAY, &sock, false, &stack, 0), StartCommandDone) << stack.joinedText();
        std::string text = contact;
        sock.encode();
        EXPECT_TRUE(sock.code(text) && sock.end_of_message());
        sock.decode();
        int delivered = -1;
        return sock.code(delivered) && sock.end_of_message() ? delivered : -1;
    }
};

TEST_F(BrokerEndToEndTest, DcNopReachesTheTargetThroughTheBrokerInEveryMode) {
    auto broker = start("broker", {"TEST_DAEMON_BROKER=true"});
    auto target = start("target", {"BRX_ADDRESS=" + broker->contact()});
    const std::string contact = brokered_contact(*target);
    ASSERT_NE(Sinful(contact.c_str()).getBRXContact(), nullptr) << contact;

    // A tool: blocking, listening on a socket of its own.
    std::string errors;
    EXPECT_TRUE(nop_blocking(contact, errors)) << errors;
    EXPECT_TRUE(target->logs("BRXListener: created reversed connection for request id 1"));
    EXPECT_TRUE(broker->logs("BRX: received 'success' from target daemon"));

    // A daemon: non-blocking, the connection arriving at its command socket.
    auto client = start("client", {});
    EXPECT_EQ(relay(*client, contact), 1);
    EXPECT_TRUE(client->logs("BRXClient: received reversed (non-blocking) connection"));

    // The broker itself as the client: the request over a local pair.
    EXPECT_EQ(relay(*broker, contact), 1);
    EXPECT_TRUE(broker->logs("BRXClient: sending request to self."));
    EXPECT_TRUE(target->logs("BRXListener: created reversed connection for request id 3"));
    // Each of the three reached the target's handler.  The relay answers
    // once the request is sent, which may be before the target logs it.
    const std::string handled = "for command 60011 (DC_NOP) from";
    EXPECT_TRUE(target->logs(handled, 3)) << target->log();
    EXPECT_EQ(target->occurrences(handled), 3) << target->log();
}

TEST_F(BrokerEndToEndTest, UnknownBrokerIdFailsTheConnect) {
    auto broker = start("broker", {"TEST_DAEMON_BROKER=true"});
    Sinful nowhere(broker->contact().c_str());
    Sinful broker_sinful(broker->contact().c_str());
    nowhere.setBrokerContact((broker_sinful.brokerAddressText() + "#77").c_str());
    std::string errors;
    EXPECT_FALSE(nop_blocking(nowhere.asText(), errors));
    EXPECT_TRUE(logged("because no daemon is currently registered with that id"));
    EXPECT_EQ(relay(*broker, nowhere.asText()), 0);
}

TEST_F(BrokerEndToEndTest, HostileBrokerLeavesTheTargetRunningAndReconnecting) {
    auto hostile = start("hostile", {"TEST_DAEMON_BROKER=hostile"});
    auto target = start("target", {"BRX_ADDRESS=" + hostile->contact(), "BRX_RECONNECT_TIME=1"});
    EXPECT_TRUE(target->logs("BRXListener: no brxid in registration reply"));
    EXPECT_TRUE(target->logs("will try to reconnect in 1 seconds"));
    EXPECT_TRUE(target->logs("BRXListener: invalid BRX request from"));
    EXPECT_TRUE(hostile->logs("hostile broker: request without its attributes"));
    EXPECT_EQ(waitpid(target->pid(), nullptr, WNOHANG), 0) << "the target ended";
    // And it still serves its own commands.
    std::string errors;
    ReliSock sock;
    sock.timeout(20);
    ASSERT_EQ(sock.connect(target->contact().c_str(), 0, false), 1);
    SecMan secman;
    ErrorStack stack;
    EXPECT_EQ(secman.startCommand(DC_NOP, &sock, false, &stack, 0), StartCommandDone) << stack.joinedText();
}

TEST_F(BrokerEndToEndTest, HeartbeatIntervalZeroDisablesHeartbeats) {
    auto broker = start("broker", {"TEST_DAEMON_BROKER=true"});
    auto target = start("target", {"BRX_ADDRESS=" + broker->contact(), "BRX_HEARTBEAT_INTERVAL=0"});
    EXPECT_TRUE(target->logs("BRXListener: heartbeat disabled because interval is configured to be 0"));
}

}  // namespace
