// The framework's own shared-port endpoint end to end: a daemon set up with
// its command port behind the shared port is reached by a client through a
// test shared-port server, and the command it registered answers.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "../peers/shared_port_server.h"
#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/command_protocol.h"
#include "varkel_daemon_core.v6/command_sockets.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/messaging/stream_routes.h"

namespace {

constexpr int kDoubleCommand = 611;

// Reads the command number and hands the request to dispatch.
class CommandNumberProtocol : public CommandProtocol {
public:
    explicit CommandNumberProtocol(Stream* stream) : stream_(stream) {}
    int doProtocol() override {
        int command = 0;
        stream_->decode();
        int result = 0;
        if (stream_->code(command) && stream_->end_of_message()) {
            result = daemon_core_instance->DispatchCommand(command, stream_, false, true, 0.25f, 0);
        }
        return result == STREAM_KEPT ? STREAM_KEPT : 1;
    }

private:
    Stream* stream_;
};

CommandProtocol* make_number_protocol(Stream* stream, bool, bool) { return new CommandNumberProtocol(stream); }

int g_answered = 0;

// Answers the int that follows the command, doubled.
int answer_doubled_command(Service*, int, Stream* stream) {
    int value = 0;
    stream->decode();
    if (!stream->code(value) || !stream->end_of_message()) return 0;
    value *= 2;
    stream->encode();
    if (stream->code(value) && stream->end_of_message()) ++g_answered;
    return 0;
}

class SharedPortServiceTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        set_clock_services(system_clock_services());
        param_table_set("DAEMON_SOCKET_DIR", path("sock").c_str());
        reset_stream_route_services();
        previous_maker_ = set_daemon_command_protocol_maker(make_number_protocol);
        g_answered = 0;
    }
    void TearDown() override {
        set_daemon_command_protocol_maker(previous_maker_);
        reset_stream_route_services();
        FrameworkTest::TearDown();
    }
    DaemonCommandProtocolMaker previous_maker_ = nullptr;
};

TEST_F(SharedPortServiceTest, AClientReachesARegisteredCommandThroughTheSharedPortServer) {
    TestSharedPortServer server;
    // The server's record names its address; the daemon's contact follows.
    const std::string ad = path("shared_port_ad");
    std::ofstream(ad) << "MyAddress = \"<127.0.0.1:" << server.port() << "?addrs=127.0.0.1-" << server.port() << ">\"\n"
                      << "SharedPortCommandSinfuls = \"<127.0.0.1:" << server.port() << ">\"\n";
    param_table_set("SHARED_PORT_DAEMON_AD_FILE", ad.c_str());

    DaemonCore* dc = new DaemonCore();
    ASSERT_TRUE(dc->InitAsyncPipe());
    dc->commandSocketState().daemon_sock_name = "joined_daemon";
    dc->SetupCommandSockets(-1);
    EXPECT_TRUE(dc->commandSockPairs().empty());
    ASSERT_NE(dc->publicCommandSinful(), nullptr);
    Sinful own(dc->publicCommandSinful());
    EXPECT_STREQ(own.getSharedPortID(), "joined_daemon");
    EXPECT_EQ(own.portNumber(), server.port());
    ASSERT_EQ(dc->commandSinfulList().size(), 1u);

    dc->Register_CommandHandler(kDoubleCommand, "DOUBLE", answer_doubled_command, "answer_doubled_command");
    // A tick bounds each wait of the loop, should a hand-over never come.
    dc->Register_Timer(1, 1, idle_tick, "tick");

    ReliSock client;
    ASSERT_EQ(client.connect(dc->publicCommandSinful(), 0, false), 1);
    client.timeout(20);
    client.encode();
    int command = kDoubleCommand;
    int value = 21;
    ASSERT_TRUE(client.code(command) && client.end_of_message());
    ASSERT_TRUE(client.code(value) && client.end_of_message());
    dc->RunCycles(
        60, [](void*) { return g_answered > 0; }, nullptr);
    ASSERT_EQ(g_answered, 1);
    client.decode();
    int answer = 0;
    ASSERT_TRUE(client.code(answer));
    EXPECT_EQ(answer, 42);

    const std::vector<SharedPortRequest>& seen = server.stop();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, "joined_daemon");
    EXPECT_TRUE(seen[0].handed_over);
}

TEST_F(SharedPortServiceTest, AServerRecordWithoutAddressesLeavesTheDaemonRunning) {
    const std::string ad = path("shared_port_ad");
    std::ofstream(ad) << "MyAddress = \"<127.0.0.1:9618>\"\n";
    param_table_set("SHARED_PORT_DAEMON_AD_FILE", ad.c_str());
    DaemonCore* dc = new DaemonCore();
    dc->commandSocketState().daemon_sock_name = "no_addrs";
    dc->SetupCommandSockets(-1);
    EXPECT_EQ(dc->publicCommandSinful(), nullptr);
    EXPECT_TRUE(logged("names no addresses; not using it"));
    // This host's clients still reach the daemon through its local address.
    ASSERT_NE(dc->privateCommandSinful(), nullptr);
    EXPECT_STREQ(Sinful(dc->privateCommandSinful()).getSharedPortID(), "no_addrs");
}

// The daemon's address behind the shared port is read once and then kept;
// the framework can make the endpoint read the server's record again, or
// forget the address.
TEST_F(SharedPortServiceTest, TheServersAddressIsReloadedOrClearedOnRequest) {
    const std::string ad = path("shared_port_ad");
    auto write_server_record = [&ad](int port) {
        std::ofstream(ad) << "MyAddress = \"<127.0.0.1:" << port << "?addrs=127.0.0.1-" << port << ">\"\n"
                          << "SharedPortCommandSinfuls = \"<127.0.0.1:" << port << ">\"\n";
    };
    write_server_record(9618);
    param_table_set("SHARED_PORT_DAEMON_AD_FILE", ad.c_str());
    DaemonCore* dc = new DaemonCore();
    dc->commandSocketState().daemon_sock_name = "reloading";
    dc->SetupCommandSockets(-1);
    ASSERT_NE(dc->publicCommandSinful(), nullptr);
    EXPECT_EQ(Sinful(dc->publicCommandSinful()).portNumber(), 9618);

    write_server_record(9619);
    EXPECT_EQ(Sinful(dc->publicCommandSinful()).portNumber(), 9618) << "the address read before is kept";
    dc->ReloadSharedPortServerAddr();
    ASSERT_NE(dc->publicCommandSinful(), nullptr);
    EXPECT_EQ(Sinful(dc->publicCommandSinful()).portNumber(), 9619);
    ASSERT_EQ(dc->commandSinfulList().size(), 1u);
    EXPECT_EQ(dc->commandSinfulList()[0].portNumber(), 9619);

    // Forgotten, the address is read again only when the refresh is due.
    dc->ClearSharedPortServerAddr();
    EXPECT_EQ(dc->publicCommandSinful(), nullptr);
}

TEST_F(SharedPortServiceTest, SharedPortSwitchedOffGivesTheDaemonItsOwnSockets) {
    param_table_set("USE_SHARED_PORT", "false");
    DaemonCore* dc = new DaemonCore();
    dc->SetupCommandSockets(-1);
    EXPECT_FALSE(dc->commandSockPairs().empty());
    EXPECT_TRUE(logged("Not using shared port because USE_SHARED_PORT=false"));
}

}  // namespace
