// Command sockets and the own contact address over real loopback sockets:
// one port for IPv4 and IPv6 (and the retry when the IPv6 port is taken),
// well-known ports, UDP ports nobody can share, the forwarding host, a
// daemon with only IPv6, the superuser port, the shared-port hand-over
// through a fake endpoint, and connections handed to accept with their
// first bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "peers/fixed_port.h"
#include "varkel_daemon_core.v6/command_sockets.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

// A raw socket of the family and type bound to the port on the wildcard
// address (IPv6 ones IPv6-only); -1 when the bind fails.
int bind_raw(int family, int type, int port, bool reuse) {
    int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    int on = 1;
    // With reuse set, the bind gets through wherever the system allows sharing, so a failure then
    // shows that the other socket refused to share.
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    // A stream socket also listens, so it occupies the port as a real server would. The descriptor
    // belongs to the caller.
    if (type == SOCK_STREAM) ::listen(fd, 1);
    return fd;
}

// Gives each test default framework services and an IPv6 loopback address, so that both protocols
// are on unless a test unsets one. The helpers look at the core made last by make_core(), so that
// has to be called before them.
class CommandSocketsTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        param_table_set("IPV6_ADDRESS", "::1");
        // The call hands back the services that were in place, and TearDown puts them back so that
        // a test's fake endpoint does not reach the next one.
        saved_services_ = set_framework_services(FrameworkServices{});
    }
    void TearDown() override {
        set_framework_services(saved_services_);
        // The hook is global to the process and would otherwise run in later tests' socket
        // creation.
        set_command_socket_attempt_hook(nullptr);
        for (int fd : held) ::close(fd);
        FrameworkTest::TearDown();
    }
    const char* extra_flags() const override { return "D_DAEMONCORE D_COMMAND D_FULLDEBUG D_NETWORK"; }
    // Tests that build a second core go through here again, which moves core_ on so that the
    // helpers do not look at the earlier one.
    DaemonCore& make_core() {
        core_ = new DaemonCore();
        return *core_;
    }
    int initial_command_sockets() {
        int n = 0;
        for (int i = 0; i < core_->socketSlotsInUse(); ++i) {
            // A slot may be empty or have no stream, so both are checked before the flag is read.
            SocketEntry* e = core_->socketEntry(i);
            if (e && e->stream && e->initial_command_socket) ++n;
        }
        return n;
    }
    // Parses the public contact string back into addresses, in the order in which they are
    // advertised. The list from copyAddrs() is owned by the unique_ptr, and the caller gets a
    // copy.
    std::vector<varkel_sockaddr> advertised() {
        Sinful s(core_->publicCommandSinful());
        std::unique_ptr<std::vector<varkel_sockaddr>> addrs(s.copyAddrs());
        return *addrs;
    }
    DaemonCore* core_ = nullptr;
    FrameworkServices saved_services_;
    // Static so that the attempt hook, a lambda without captures, can reach it. Descriptors kept
    // here hold their ports until TearDown.
    static std::vector<int> held;
};
std::vector<int> CommandSocketsTest::held;

TEST_F(CommandSocketsTest, AnyPortGivesIPv4AndIPv6ListenersOnOnePort) {
    DaemonCore& dc = make_core();
    // A port of -1 asks for any free port. The first pair settles the number and the other
    // protocol has to get the same one, which the loop below checks for TCP and UDP alike.
    dc.SetupCommandSockets(-1);
    auto& pairs = dc.commandSockPairs();
    ASSERT_EQ(pairs.size(), 2u);
    const int port = pairs[0].rsock()->local_port();
    for (auto& pair : pairs) {
        ASSERT_TRUE(pair.has_relisock());
        ASSERT_TRUE(pair.has_safesock());
        EXPECT_EQ(pair.rsock()->local_port(), port);
        EXPECT_EQ(pair.ssock()->local_port(), port);
    }
    EXPECT_TRUE(pairs[0].rsock()->local_address().is_ipv4());
    EXPECT_TRUE(pairs[1].rsock()->local_address().is_ipv6());
    // Two protocols, each with a TCP and a UDP socket.
    EXPECT_EQ(initial_command_sockets(), 4);
    // Both listen: a TCP connect on either protocol's loopback goes through.
    for (const char* host : {"127.0.0.1", "::1"}) {
        ReliSock client;
        EXPECT_TRUE(client.connect(host, port, false)) << host;
    }
    std::vector<varkel_sockaddr> addrs = advertised();
    ASSERT_EQ(addrs.size(), 2u);
    EXPECT_TRUE(addrs[0].is_ipv4()) << "IPv4 is advertised first by default";
    EXPECT_TRUE(addrs[1].is_ipv6());
    EXPECT_EQ(dc.commandSinfulList().size(), 4u);
    EXPECT_TRUE(logged("Daemoncore: Listening at"));
    EXPECT_TRUE(logged("on TCP (ReliSock) and UDP (SafeSock)."));
    // Setting up the command sockets also registers the handler through which signals arrive as
    // commands; it is looked up by number in the command table.
    const CommandEntry* raise = nullptr;
    for (int i = 0; i < dc.commandSlotsInUse(); ++i) {
        if (dc.commandEntry(i)->command == DC_RAISESIGNAL) raise = dc.commandEntry(i);
    }
    ASSERT_NE(raise, nullptr);
    EXPECT_STREQ(raise->handler_descrip, "HandleSigCommand()");
    EXPECT_EQ(raise->perm, DAEMON);
}

// Whoever holds the IPv6 port the first IPv4 pair got makes the creation
// start over; the second attempt gets a port free on both.
TEST_F(CommandSocketsTest, TakenIPv6PortStartsTheCreationOver) {
    set_command_socket_attempt_hook([](int attempt, int port) {
        // Just the first attempt is disturbed, so the second can succeed and the retry message
        // appears once. The intruding socket is IPv6-only, since one that also covered IPv4 would
        // clash with the IPv4 pair already on this port and fail to bind.
        if (attempt == 1) held.push_back(bind_raw(AF_INET6, SOCK_STREAM, port, false));
    });
    std::vector<DaemonCore::SockPair> pairs;
    ASSERT_TRUE(InitCommandSocketPairs(-1, -1, pairs, true, true));
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].rsock()->local_port(), pairs[1].rsock()->local_port());
    EXPECT_EQ(count_logged("Unable to acquire matching IPv6 port. Trying again up to 1000 times."), 1);
    EXPECT_TRUE(logged("Successfully created IPv4 and IPv6 command sockets on the same port after"));
}

TEST_F(CommandSocketsTest, WellKnownPortsAndSharing) {
    DaemonCore::SockPair refused;
    // A fixed TCP port together with UDP port 1 is refused, as 1 does not count as a well-known
    // port.
    EXPECT_FALSE(InitCommandSocket(CP_IPV4, 9618, 1, refused, true, false));
    EXPECT_TRUE(logged("If TCP port is well-known, then UDP port must also be well-known."));

    // Without an IPv6 address a single pair is made, which keeps this test to one protocol.
    param_table_set("IPV6_ADDRESS", nullptr);
    // Free for TCP and UDP, and below the range that other processes' binds
    // to port 0 draw from.
    const int port = fixed_port::pick();
    ASSERT_GT(port, 0);
    DaemonCore& dc = make_core();
    dc.SetupCommandSockets(port);
    ASSERT_EQ(dc.commandSockPairs().size(), 1u);
    EXPECT_EQ(dc.commandSockPairs()[0].rsock()->local_port(), port);
    EXPECT_EQ(dc.commandSockPairs()[0].ssock()->local_port(), port);
    // A second listener on the port is refused, and nobody shares the UDP
    // port, not even a socket that asks for address reuse.
    std::vector<DaemonCore::SockPair> second;
    EXPECT_FALSE(InitCommandSocketPairs(port, port, second, true, false));
    // Linux lets UDP sockets share a port when all of them ask for address reuse. This one asks,
    // so its failure shows that the daemon's socket did not.
    const int udp = bind_raw(AF_INET, SOCK_DGRAM, port, true);
    EXPECT_EQ(udp, -1);
    if (udp >= 0) ::close(udp);
}

TEST_F(CommandSocketsTest, ForwardingHostAndIPv6OnlyAddresses) {
    param_table_set("IPV6_ADDRESS", nullptr);
    param_table_set("TCP_FORWARDING_HOST", "10.1.2.3");
    DaemonCore& dc = make_core();
    dc.SetupCommandSockets(-1);
    const int port = dc.commandSockPairs()[0].rsock()->local_port();
    // The forwarding host takes the place of the daemon's own address but the port stays that of
    // the real socket. The contact is also marked as having no UDP.
    Sinful s(dc.publicCommandSinful());
    ASSERT_TRUE(s.valid());
    EXPECT_TRUE(s.udpDisabled());
    EXPECT_STREQ(s.hostText(), "10.1.2.3");
    EXPECT_EQ(s.portNumber(), port);
    // The second half needs a fresh framework. Settings outlive the reset, so the forwarding host
    // is unset by hand below.
    FrameworkTest::reset_framework();

    param_table_set("TCP_FORWARDING_HOST", nullptr);
    param_table_set("ENABLE_IPV4", "false");
    param_table_set("IPV6_ADDRESS", "::1");
    DaemonCore& v6 = make_core();
    v6.SetupCommandSockets(-1);
    ASSERT_EQ(v6.commandSockPairs().size(), 1u);
    std::vector<varkel_sockaddr> addrs = advertised();
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_TRUE(addrs[0].is_ipv6()) << v6.publicCommandSinful();
    // The missing UDP was due to the forwarding host: a daemon with IPv6 alone still offers it.
    EXPECT_FALSE(Sinful(v6.publicCommandSinful()).udpDisabled());
}

TEST_F(CommandSocketsTest, SuperuserPortStandsApart) {
    param_table_set("IPV6_ADDRESS", nullptr);
    std::string key = std::string(get_mySubSystem()->getName()) + "_SUPER_ADDRESS_FILE";
    // Having this setting at all is what brings the superuser sockets; the test needs no file at
    // that path.
    param_table_set(key.c_str(), "/nonexistent/super_address");
    DaemonCore& dc = make_core();
    dc.SetupCommandSockets(-1);
    const char* super = dc.superuserCommandSinful();
    ASSERT_NE(super, nullptr);
    Sinful s(super);
    const int command_port = dc.commandSockPairs()[0].rsock()->local_port();
    ASSERT_NE(s.portNumber(), command_port);
    // 2 command sockets and the 2 superuser ones.
    EXPECT_EQ(initial_command_sockets(), 4);

    // Only a connection that arrived on the superuser port counts as one.
    ReliSock client;
    ASSERT_TRUE(client.connect("127.0.0.1", s.portNumber(), false));
    ReliSock* listener = nullptr;
    // The superuser listener is found by its port among the registered sockets. The cast yields
    // null for UDP sockets, so the SafeSock on the same port is passed over.
    for (int i = 0; i < dc.socketSlotsInUse(); ++i) {
        auto* r = dynamic_cast<ReliSock*>(dc.socketEntry(i)->stream);
        if (r && r->local_port() == s.portNumber()) listener = r;
    }
    ASSERT_NE(listener, nullptr);
    std::unique_ptr<ReliSock> accepted(listener->accept());
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(dc.onSuperuserPort(accepted.get()));

    ReliSock other;
    ASSERT_TRUE(other.connect("127.0.0.1", command_port, false));
    // This client sends nothing, so the hand-over may take a little longer; see
    // ConnectionIsAcceptedWithItsFirstBytes.
    std::unique_ptr<ReliSock> plain(dc.commandSockPairs()[0].rsock()->accept());
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(dc.onSuperuserPort(plain.get()));
}

// Stands in for a shared-port endpoint without opening any socket. The daemon owns the instances,
// so what happens to them is recorded in static counters: live tells whether one still exists, the
// other two how often it was told to forget or reread the address.
class FakeEndpoint : public SharedPortEndpointHandle {
public:
    static int live;
    FakeEndpoint() { ++live; }
    ~FakeEndpoint() override { --live; }
    void reconfig() override {}
    bool startListener() override { return true; }
    void stopListener() override {}
    int listenerDescriptor() const override { return -1; }
    std::string serialize() const override { return "fake"; }
    // A fixed contact address, which the tests expect to see unchanged as the daemon's public one.
    std::string remoteAddress() const override { return "<10.9.8.7:9618?addrs=10.9.8.7-9618&sock=fake_1>"; }
    std::string localAddress() const override { return ""; }
    std::vector<std::string> addresses() const override { return {remoteAddress()}; }
    void clearRemoteAddress() override { ++clears; }
    void reloadRemoteAddress() override { ++reloads; }
    static int clears;
    static int reloads;
};
int FakeEndpoint::live = 0;
int FakeEndpoint::clears = 0;
int FakeEndpoint::reloads = 0;
// The answer given by the tests' shared_port_wanted service. Tests flip it to move a daemon
// between its own sockets and the endpoint, and it must be true again for whichever test comes
// next.
bool shared_port_on = true;

// The initial command socket is the first of the daemon's own command
// sockets; the superuser sockets never are, and behind a shared port there
// is none.
TEST_F(CommandSocketsTest, InitialCommandPortIsTheOwnCommandSocketsPort) {
    param_table_set("IPV6_ADDRESS", nullptr);
    const std::string key = std::string(get_mySubSystem()->getName()) + "_SUPER_ADDRESS_FILE";
    param_table_set(key.c_str(), "/nonexistent/super_address");
    FrameworkServices services;
    services.shared_port_wanted = [](std::string& reason) {
        // The reason is filled in when sharing is declined, and the daemon quotes it in its log
        // when it turns the endpoint off.
        if (!shared_port_on) reason = "USE_SHARED_PORT is false";
        return shared_port_on;
    };
    services.make_shared_port_endpoint = [](const char*) -> std::unique_ptr<SharedPortEndpointHandle> {
        return std::unique_ptr<SharedPortEndpointHandle>(new FakeEndpoint);
    };
    set_framework_services(services);
    struct Case {
        const char* name;
        int command_port;
        bool shared;
    };
    for (const Case& c : {Case{"no command port", 0, false}, Case{"own sockets", -1, false},
                          Case{"behind the shared port", -1, true}}) {
        SCOPED_TRACE(c.name);
        shared_port_on = c.shared;
        // Each case starts with a new core, while the settings and services made above the loop
        // stay in force.
        FrameworkTest::reset_framework();
        DaemonCore& dc = make_core();
        // Before any setup there is no initial command socket, and -1 says so.
        EXPECT_EQ(dc.InitialCommandPort(), -1);
        dc.SetupCommandSockets(c.command_port);
        if (c.command_port == 0 || c.shared) {
            EXPECT_EQ(dc.InitialCommandPort(), -1);
            // The superuser setting is on in all three cases, yet without own command sockets no
            // socket is marked as initial.
            EXPECT_EQ(initial_command_sockets(), 0);
        } else {
            ASSERT_FALSE(dc.commandSockPairs().empty());
            EXPECT_EQ(dc.InitialCommandPort(), dc.commandSockPairs()[0].rsock()->local_port());
            // The superuser sockets exist here as well, on another port, so this tells the two
            // apart.
            EXPECT_NE(dc.InitialCommandPort(), Sinful(dc.superuserCommandSinful()).portNumber());
        }
        if (c.shared) {
            ASSERT_NE(dc.superuserCommandSinful(), nullptr);
            EXPECT_STREQ(dc.publicCommandSinful(), "<10.9.8.7:9618?addrs=10.9.8.7-9618&sock=fake_1>");
        }
    }
    shared_port_on = true;
}

TEST_F(CommandSocketsTest, SharedPortReplacesAndReturnsTheOwnSockets) {
    param_table_set("IPV6_ADDRESS", nullptr);
    FrameworkServices services;
    services.shared_port_wanted = [](std::string& reason) {
        if (!shared_port_on) reason = "USE_SHARED_PORT is false";
        return shared_port_on;
    };
    services.make_shared_port_endpoint = [](const char*) -> std::unique_ptr<SharedPortEndpointHandle> {
        return std::unique_ptr<SharedPortEndpointHandle>(new FakeEndpoint);
    };
    set_framework_services(services);
    shared_port_on = true;
    DaemonCore& dc = make_core();
    dc.SetupCommandSockets(-1);
    // One endpoint was made and is still held by the daemon, in place of own command sockets.
    EXPECT_EQ(FakeEndpoint::live, 1);
    EXPECT_TRUE(dc.commandSockPairs().empty());
    EXPECT_STREQ(dc.publicCommandSinful(), "<10.9.8.7:9618?addrs=10.9.8.7-9618&sock=fake_1>");
    ASSERT_EQ(dc.commandSinfulList().size(), 1u);

    // The endpoint is asked to forget or reread the server's address.
    FakeEndpoint::clears = FakeEndpoint::reloads = 0;
    dc.ClearSharedPortServerAddr();
    dc.ReloadSharedPortServerAddr();
    dc.ReloadSharedPortServerAddr();
    EXPECT_EQ(FakeEndpoint::clears, 1);
    EXPECT_EQ(FakeEndpoint::reloads, 2);

    shared_port_on = false;
    // Applying the configuration asks again whether a shared port is wanted. The answer is now no,
    // so the endpoint is destroyed and the daemon opens sockets of its own.
    dc.applyConfig();
    EXPECT_EQ(FakeEndpoint::live, 0);
    // Without an endpoint there is nothing to forget or reread.
    dc.ClearSharedPortServerAddr();
    dc.ReloadSharedPortServerAddr();
    EXPECT_EQ(FakeEndpoint::clears, 1);
    EXPECT_EQ(FakeEndpoint::reloads, 2);
    EXPECT_TRUE(logged("Turning off shared port endpoint because USE_SHARED_PORT is false"));
    ASSERT_EQ(dc.commandSockPairs().size(), 1u);
    Sinful own(dc.publicCommandSinful());
    // The public address has to follow the change, or clients would still be sent to the endpoint.
    EXPECT_EQ(own.portNumber(), dc.commandSockPairs()[0].rsock()->local_port());
}

// Whether the listener has a connection to hand over within the time.
bool connection_waiting(int listener_fd, int milliseconds) {
    // A listening socket polls as readable when accept would return a connection at once. A
    // timeout and a failed poll both count as no connection.
    pollfd p{listener_fd, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 1 && (p.revents & POLLIN);
}

// A TCP command socket hands a connection to accept once the client's first
// bytes have come, on a dynamic and on a well-known port; one whose client
// stays silent is still handed over, a little later, so its deadline can
// close it.
TEST_F(CommandSocketsTest, ConnectionIsAcceptedWithItsFirstBytes) {
    param_table_set("IPV6_ADDRESS", nullptr);
    for (bool well_known : {false, true}) {
        SCOPED_TRACE(well_known ? "well-known port" : "dynamic port");
        std::vector<DaemonCore::SockPair> pairs;
        // The list is emptied first because the port helper may call this again with another port
        // after a failed try.
        auto init = [&](int port) {
            pairs.clear();
            return InitCommandSocketPairs(port, port, pairs, true, false);
        };
        // The well-known case takes its number from the helper, which gives a positive port on
        // success; the dynamic case passes -1 straight to the creation.
        ASSERT_TRUE(well_known ? fixed_port::use(init) > 0 : init(-1));
        ASSERT_FALSE(pairs.empty());
        ReliSock* listener = pairs[0].rsock().get();
        const int listener_fd = listener->get_file_desc();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(listener->local_port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (bool silent : {false, true}) {
            SCOPED_TRACE(silent ? "silent client" : "client that writes");
            int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The client's connect succeeds although the listener is not yet told of the
            // connection, since the handshake is the kernel's work.
            ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            if (!silent) {
                // After 200 ms without data nothing may be waiting. The byte sent next is what
                // releases the connection.
                EXPECT_FALSE(connection_waiting(listener_fd, 200));
                ASSERT_EQ(::send(client, "\1", 1, MSG_NOSIGNAL), 1);
            }
            // The limit is generous because the silent client's connection comes only after the
            // kernel gives up waiting for data.
            ASSERT_TRUE(connection_waiting(listener_fd, 30000));
            ReliSock accepted;
            ASSERT_TRUE(listener->accept(accepted));
            if (!silent) {
                char byte = 0;
                // The read does not wait, so it succeeds just when the byte was already there at
                // accept.
                EXPECT_EQ(::recv(accepted.get_file_desc(), &byte, 1, MSG_DONTWAIT), 1);
                EXPECT_EQ(byte, '\1');
            }
            ::close(client);
        }
    }
}

}  // namespace
