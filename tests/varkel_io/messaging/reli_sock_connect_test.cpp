// ReliSock listening, accepting and connecting over real loopback sockets:
// the listen and accept rules, the shared-port and broker routes through
// test doubles of their clients (the shared-port double passes the socket
// over a real local socket), local pairs in both families, the advertised
// contact and the hand-off to authentication.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../../varkel_utils/log/debug_log_fixture.h"
#include "platform/socket_handover.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/stream_auth.h"
#include "varkel_io/messaging/stream_routes.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/net/resolver.h"

namespace {

// A failed getsockopt is recorded as a test failure but does not end the calling test. The caller
// then gets the starting -1, which differs from every option value the tests expect.
int socket_option(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0);
    return value;
}

// Sends one int as a message from `from` and reads it on `to`.
void expect_message_passes(ReliSock& from, ReliSock& to, int value) {
    // Both ends run on one thread, so the send must be finished with end_of_message() before the
    // read starts; one int fits in the socket buffers. An ASSERT that fails here returns from this
    // helper only, and the calling test goes on with its next line.
    from.encode();
    ASSERT_TRUE(from.code(value));
    ASSERT_TRUE(from.end_of_message());
    int got = 0;
    to.decode();
    ASSERT_TRUE(to.code(got));
    ASSERT_TRUE(to.end_of_message());
    EXPECT_EQ(got, value);
}

// The shared-port client's double: passes the socket to the "daemon" over
// a real local socket, as the server's pipe would, and records the target
// ids named on streams.
struct SharedPortDouble : SharedPortRoute {
    // pass_socket() sends on channel[0] and received() takes from channel[1]. Both ends belong to
    // the double and are closed with it.
    int channel[2] = {-1, -1};
    std::vector<std::string> passed_ids;
    std::vector<std::string> named_ids;
    // Set to false, it makes pass_socket() fail without putting a descriptor on the channel.
    bool accept_pass = true;
    SharedPortDouble() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0); }
    ~SharedPortDouble() override {
        ::close(channel[0]);
        ::close(channel[1]);
    }
    // The id is recorded before the outcome is known, so passed_ids holds attempts, refused ones
    // included. The && keeps a refused pass from leaving a socket behind that a later received()
    // would take by mistake.
    bool pass_socket(Sock& sock, const char* id, const char*) override {
        passed_ids.push_back(id);
        return accept_pass && platform::send_socket(channel[0], sock.get_file_desc());
    }
    // The id goes out as one complete message of its own, so the accepting side can read it with
    // code() and end_of_message() before any other traffic. The stream is left in encode mode.
    bool send_target_id(ReliSock& stream, const char* id) override {
        named_ids.push_back(id);
        stream.encode();
        std::string text = id;
        return stream.code(text) && stream.end_of_message();
    }
    // The daemon's end of the passed connection.
    std::unique_ptr<ReliSock> received() {
        // Call this only after a connect that really passed its socket: the channel is a blocking
        // one, and nothing else writes to it. The new ReliSock is handed the descriptor, and the
        // caller owns the ReliSock.
        int fd = platform::receive_socket(channel[1]);
        EXPECT_GE(fd, 0);
        auto sock = std::make_unique<ReliSock>();
        EXPECT_TRUE(sock->assign_received(fd));
        return sock;
    }
};

// The broker client's double: a blocking request makes the peer "connect
// back" over a real local pair.
struct BrokerDouble : BrokerRoute {
    // The target is held by reference and must outlive the double. The abort count lives outside,
    // in the test, so that it can still be read when the double itself is gone.
    ReliSock& target;
    bool succeed;
    int* aborts;
    std::unique_ptr<ReliSock> peer_end;
    BrokerDouble(ReliSock& t, bool ok, int* a) : target(t), succeed(ok), aborts(a) {}
    // A refusal returns before the target's state is touched. Otherwise the target becomes pending
    // first in both modes: a non-blocking request stops there, while a blocking one builds a local
    // pair and ends the pending state with one half of it. The other half stays in peer_end,
    // because destroying it would close the connection the target has just been given.
    bool reverse_connect(bool non_blocking) override {
        if (!succeed) return false;
        target.enter_reverse_connect_pending();
        if (non_blocking) return true;
        ReliSock back;
        peer_end = std::make_unique<ReliSock>();
        if (!back.make_connected_socket_pair(*peer_end)) return false;
        target.exit_reverse_connect_pending(&back);
        return true;
    }
    void abort_request() override { ++*aborts; }
};

class ReliSockConnectTest : public DebugLogTest {
protected:
    // The base fixture is set up first, since the settings and the log buffer build on it. The
    // address setting keeps the tests on loopback, and the authenticator factory is saved before a
    // test can replace it.
    void SetUp() override {
        DebugLogTest::SetUp();
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        install_buffer(0);
        set_clock_services(system_clock_services());
        previous_factory_ = stream_authenticator_maker();
    }
    // Route callbacks may capture a test's local variables by reference, as the broker test does.
    // Those variables are gone when this runs, so the routes are dropped before anything else. The
    // base fixture is taken down last.
    void TearDown() override {
        reset_stream_route_services();
        // The program's start-up installed the factory once: put it back.
        set_stream_authenticator_maker(previous_factory_);
        DebugLogTest::TearDown();
    }
    StreamAuthenticatorFactory previous_factory_;
    bool logged(const std::string& text) { return buffer_text().find(text) != std::string::npos; }

    // A listener on a free loopback port.
    static std::unique_ptr<ReliSock> loopback_listener() {
        auto listener = std::make_unique<ReliSock>();
        // Port 0 lets the kernel choose a free port, so tests running side by side do not collide.
        // contact_of() reads the chosen number back through local_port().
        EXPECT_TRUE(listener->bind(CP_IPV4, false, 0, true));
        EXPECT_TRUE(listener->listen());
        return listener;
    }
    static std::string contact_of(ReliSock& listener, const std::string& params = "") {
        return "<127.0.0.1:" + std::to_string(listener.local_port()) + params + ">";
    }
};

TEST_F(ReliSockConnectTest, ListenNeedsABoundSocketAndHonoursTheBacklog) {
    ReliSock unbound;
    EXPECT_FALSE(unbound.listen());
    EXPECT_TRUE(logged("Failed to listen on TCP socket, because it is not bound to a port.\n"));

    // The setting has to be in place before listen(), which is where the backlog is handed to the
    // kernel. The value 5 comes back in the TCP_INFO check below.
    param_table_set("SOCKET_LISTEN_BACKLOG", "5");
    ReliSock listener;
    // This form binds and listens in one call, so it succeeds on a fresh socket where the plain
    // listen() above was refused.
    ASSERT_TRUE(listener.listen(CP_IPV4, 0));
    EXPECT_TRUE(listener.is_listening());
    EXPECT_EQ(listener.state(), Sock::kSockSpecial);
    EXPECT_EQ(listener.special_state_value(), ReliSock::kRelisockListen);
    // For a listening socket the kernel reports its backlog here.
    tcp_info info{};
    socklen_t length = sizeof info;
    ASSERT_EQ(getsockopt(listener.get_file_desc(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    EXPECT_EQ(info.tcpi_sacked, 5u);
    // No client has connected, so there is nothing to report as ready, and the packet handler
    // returns at once instead of waiting.
    EXPECT_TRUE(listener.msgReady() == false);
    EXPECT_EQ(listener.handle_incomming_packet(), ReliSock::kPacketDone);
}

// A listener that hands its options down gives every accepted socket the
// keep-alive and no-delay options a listener that does not gets by setting
// them on each, for every keep-alive interval and after the interval
// changes between two accepts (both ways, through the settings that leave
// the system's values).
TEST_F(ReliSockConnectTest, HandedDownAcceptOptionsEqualTheOnesSetPerSocket) {
    struct Options {
        int keepalive, idle, probe, nodelay;
        bool operator==(const Options& o) const {
            return keepalive == o.keepalive && idle == o.idle && probe == o.probe && nodelay == o.nodelay;
        }
    };
    auto read_options = [](ReliSock& accepted) {
        const int fd = accepted.get_file_desc();
        return Options{socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                       socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), socket_option(fd, IPPROTO_TCP, TCP_NODELAY)};
    };
    // Makes one connection under the current settings and reads the options of its accepted end;
    // both ends are closed on return. If the accept fails, the four -1 values stand in for the
    // options so that the null pointer is not followed.
    auto accepted_options = [&](ReliSock& listener) {
        ReliSock client;
        EXPECT_EQ(client.connect(contact_of(listener).c_str(), 0, false), 1);
        std::unique_ptr<ReliSock> accepted(listener.accept());
        EXPECT_NE(accepted, nullptr);
        return accepted ? read_options(*accepted) : Options{-1, -1, -1, -1};
    };
    // `general` sets the options on each accepted socket and serves as the reference. `handing` is
    // the one switched to handing them down, and the two are compared under the same settings.
    auto general = loopback_listener();
    auto handing = loopback_listener();
    // Connections queued before the listener hands its options down, and
    // across a change of the interval, get the options of their accept.
    auto queued_then_accepted = [&](ReliSock& listener, const char* interval_after) {
        // The clients are kept in this vector so that their connections stay open while they wait
        // in the listener's queue. The kernel completes a connect before accept() is called, which
        // lets one thread do both.
        std::vector<std::unique_ptr<ReliSock>> clients;
        for (int i = 0; i < 2; ++i) {
            clients.push_back(std::make_unique<ReliSock>());
            EXPECT_EQ(clients.back()->connect(contact_of(listener).c_str(), 0, false), 1);
        }
        // Only the pass without an interval switches the hand-down on, and it does so after the
        // clients have connected: those two connections were made while the listener had nothing
        // to hand down. In the later passes the listener is already handing down.
        if (&listener == handing.get() && !interval_after) {
            EXPECT_TRUE(handing->hand_down_accept_options());
        }
        // The interval changes while the connections are already queued. A queued socket took over
        // what the listener had when it connected, for example 360, yet must come out of accept()
        // with the options for the new interval, for example 44. A null value takes the setting
        // back to its default.
        param_table_set("TCP_KEEPALIVE_INTERVAL", interval_after);
        std::vector<Options> got;
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<ReliSock> accepted(listener.accept());
            EXPECT_NE(accepted, nullptr);
            if (accepted) got.push_back(read_options(*accepted));
        }
        return got;
    };
    // The cast is needed because the elements of a braced list in a range-for must all have one
    // type; a bare nullptr next to string literals would not compile.
    for (const char* interval_after : {static_cast<const char*>(nullptr), "-1", "44"}) {
        SCOPED_TRACE(interval_after ? interval_after : "before the hand-down");
        param_table_set("TCP_KEEPALIVE_INTERVAL", "360");
        const std::vector<Options> expected = queued_then_accepted(*general, interval_after);
        // The first call left the interval at its changed value. It is put back so that the
        // clients of `handing` connect under the same starting value as those of `general`.
        param_table_set("TCP_KEEPALIVE_INTERVAL", "360");
        const std::vector<Options> got = queued_then_accepted(*handing, interval_after);
        // An ASSERT, because the loop below indexes both vectors with the size of one.
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "connection " << i;
    }
    // A socket that does not listen has no options to hand down and is refused. Asking again on a
    // listener that already does so, as in the next line, succeeds.
    EXPECT_FALSE(ReliSock().hand_down_accept_options());
    EXPECT_TRUE(handing->hand_down_accept_options());
    // A sequence of settings, each accepted under by both listeners.
    const char* intervals[] = {nullptr, "360", "17", "0", "-1", "17", "-1", "0", "360"};
    for (const char* interval : intervals) {
        SCOPED_TRACE(interval ? interval : "(default)");
        if (interval) {
            param_table_set("TCP_KEEPALIVE_INTERVAL", interval);
        } else {
            param_table_set("TCP_KEEPALIVE_INTERVAL", nullptr);
        }
        const Options expected = accepted_options(*general);
        const Options got = accepted_options(*handing);
        EXPECT_TRUE(got == expected) << "keep-alive " << got.keepalive << "/" << expected.keepalive << ", idle "
                                     << got.idle << "/" << expected.idle << ", probe " << got.probe << "/"
                                     << expected.probe << ", no-delay " << got.nodelay << "/" << expected.nodelay;
        // These two checks do not depend on the comparison, so they also catch both listeners
        // being wrong in the same way.
        EXPECT_EQ(got.nodelay, 1);
        // Only a negative interval turns keep-alive off: "-1" expects 0, while "0", "17" and the
        // default expect 1. The test for null comes first because interval[0] could not be read
        // otherwise.
        EXPECT_EQ(got.keepalive, interval && interval[0] == '-' ? 0 : 1);
    }
    param_table_set("TCP_KEEPALIVE_INTERVAL", nullptr);
    // A closed listener made again sets the options per socket until asked.
    handing->close();
    ASSERT_TRUE(handing->bind(CP_IPV4, false, 0, true));
    ASSERT_TRUE(handing->listen());
    param_table_set("TCP_KEEPALIVE_INTERVAL", "23");
    // The interval is expected as the idle time of the accepted socket, so 23 must come back here
    // although the hand-down was not asked for again after close().
    EXPECT_EQ(accepted_options(*handing).idle, 23);
    param_table_set("TCP_KEEPALIVE_INTERVAL", nullptr);
}

TEST_F(ReliSockConnectTest, AcceptRefusesQuietlyAndSetsUpTheAcceptedSocket) {
    ReliSock not_listening, into;
    EXPECT_FALSE(not_listening.accept(into));
    EXPECT_FALSE(not_listening.accept(static_cast<ReliSock*>(nullptr)));

    auto listener = loopback_listener();
    ReliSock client;
    ASSERT_EQ(client.connect(contact_of(*listener).c_str(), 0, false), 1);
    // This socket already has a descriptor of its own, so it cannot take in a connection. The
    // refused accept must leave the waiting client in the queue, since the accept further down
    // still has to find it.
    ReliSock busy;
    ASSERT_TRUE(busy.assign(CP_IPV4));
    // A fresh buffer that takes only D_ALWAYS messages; "quietly" means that its text does not
    // change across the refused call.
    install_buffer(0, 1u << D_ALWAYS, 0);
    const std::string before = buffer_text();
    EXPECT_FALSE(listener->accept(busy));
    EXPECT_EQ(buffer_text(), before);

    std::unique_ptr<ReliSock> accepted(listener->accept());
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->state(), Sock::sock_connect);
    // An accepted socket starts out ready to read. The shared-port test below relies on this when
    // it reads the target id without calling decode() first.
    EXPECT_TRUE(accepted->is_decode());
    EXPECT_EQ(socket_option(accepted->get_file_desc(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(socket_option(accepted->get_file_desc(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(accepted->peer_port(), client.local_port());
    EXPECT_TRUE(client.is_client());
    EXPECT_STREQ(client.connect_host(), contact_of(*listener).c_str());
    expect_message_passes(client, *accepted, 17);
    expect_message_passes(*accepted, client, 18);
}

TEST_F(ReliSockConnectTest, AcceptWithATimeoutGivesUpQuietly) {
    auto listener = loopback_listener();
    // Nobody connects, so the accept can only end through the timeout. The target must still be
    // untouched afterwards, which leaves it usable for another accept.
    listener->timeout(1);
    install_buffer(0, 1u << D_ALWAYS, 0);
    const std::string before = buffer_text();
    ReliSock into;
    EXPECT_FALSE(listener->accept(into));
    EXPECT_EQ(buffer_text(), before);
    EXPECT_EQ(into.state(), Sock::sock_virgin);
}

TEST_F(ReliSockConnectTest, SpecialConnectLeavesOrdinaryContactsToTheDirectPath) {
    auto routes = std::make_shared<SharedPortDouble>();
    // The services are, in order, the shared-port route, the maker of broker routes and the
    // function that gives this process's own contact. Here only the first is present.
    set_stream_route_services({routes, nullptr, nullptr});
    struct Case {
        const char* text;
        int result;
        // The value shared_port_target() must give after the call. Null means that no target was
        // found, and EXPECT_STREQ takes two null pointers as equal.
        const char* target;
    };
    const Case cases[] = {
        {"127.0.0.1", Sock::kConnectOrdinary, nullptr},
        {"<not a contact", Sock::kConnectOrdinary, nullptr},
        {"<127.0.0.1:9618>", Sock::kConnectOrdinary, nullptr},
        {"<127.0.0.1:9618?sock=abc>", Sock::kConnectOrdinary, "abc"},
    };
    // A contact with a sock parameter still takes the ordinary path if its address is neither
    // unset nor this process's own. The target "abc" is only remembered, to be named to the server
    // once the connection stands, so no socket may have been passed.
    for (const Case& c : cases) {
        ReliSock s;
        EXPECT_EQ(s.special_connect(c.text, 0, false), c.result) << c.text;
        EXPECT_STREQ(s.shared_port_target(), c.target) << c.text;
    }
    EXPECT_TRUE(routes->passed_ids.empty());
}

TEST_F(ReliSockConnectTest, ConnectNamesTheSharedPortTargetToTheServer) {
    auto routes = std::make_shared<SharedPortDouble>();
    set_stream_route_services({routes, nullptr, nullptr});
    auto server = loopback_listener();
    ReliSock client;
    // The blocking connect also sends the target id, so the id is already on its way when the
    // server accepts. One thread can therefore play both sides.
    ASSERT_EQ(client.connect(contact_of(*server, "?sock=collector_1").c_str(), 0, false), 1);
    std::unique_ptr<ReliSock> accepted(server->accept());
    ASSERT_NE(accepted, nullptr);
    std::string named;
    ASSERT_TRUE(accepted->code(named));
    ASSERT_TRUE(accepted->end_of_message());
    EXPECT_EQ(named, "collector_1");
    EXPECT_EQ(routes->named_ids, std::vector<std::string>{"collector_1"});
}

TEST_F(ReliSockConnectTest, SharedPortOnThisHostIsReachedByPassingTheSocket) {
    auto routes = std::make_shared<SharedPortDouble>();
    set_stream_route_services({routes, nullptr, nullptr});
    const std::string host = local_ipv4_text();
    ASSERT_FALSE(host.empty());
    // Port 0 on this host's own address stands for a shared port server whose address is not known
    // yet. Nothing listens there, so the connect can succeed only by passing the socket.
    const std::string contact = "<" + host + ":0?sock=abc>";
    ReliSock client;
    ASSERT_EQ(client.connect(contact.c_str(), 0, false), 1);
    EXPECT_TRUE(logged("Bypassing connection to shared port server, because its address is not yet established"));
    EXPECT_EQ(routes->passed_ids, std::vector<std::string>{"abc"});
    EXPECT_EQ(client.state(), Sock::sock_connect);
    EXPECT_STREQ(client.connect_host(), contact.c_str());
    // The client keeps the contact it was asked for, not the address of the local connection that
    // really carries the data.
    EXPECT_STREQ(client.connect_address(), contact.c_str());
    std::unique_ptr<ReliSock> daemon = routes->received();
    expect_message_passes(client, *daemon, 99);
}

TEST_F(ReliSockConnectTest, SharedPortBypassForThisProcessAndItsFailures) {
    auto routes = std::make_shared<SharedPortDouble>();
    auto listener = loopback_listener();
    const std::string me = contact_of(*listener, "?sock=me");
    // The third service returns this process's own contact, so a connect to exactly that text
    // counts as a connect to itself. The string is captured by value and does not depend on the
    // test's variable.
    set_stream_route_services({routes, nullptr, [me] { return me; }});
    {
        ReliSock client;
        ASSERT_EQ(client.connect(me.c_str(), 0, false), 1);
        EXPECT_TRUE(logged("Bypassing connection to shared port server " + me + ", because that is me.\n"));
        EXPECT_EQ(routes->passed_ids, std::vector<std::string>{"me"});
        std::unique_ptr<ReliSock> daemon = routes->received();
        expect_message_passes(client, *daemon, 5);
    }
    {
        // Same address, another daemon: through the server's port.
        ReliSock client;
        ASSERT_EQ(client.connect(contact_of(*listener, "?sock=other").c_str(), 0, false), 1);
        // Still the one pass from the first block: this connect went to the listener and named its
        // target there instead.
        EXPECT_EQ(routes->passed_ids.size(), 1u);
        EXPECT_EQ(routes->named_ids, std::vector<std::string>{"other"});
    }
    {
        routes->accept_pass = false;
        ReliSock client;
        EXPECT_EQ(client.connect(me.c_str(), 0, false), 0);
        ReliSock nonblocking;
        routes->accept_pass = true;
        // Even though the pass succeeds at once, a non-blocking caller is told that the connect is
        // in progress and the socket stays pending.
        EXPECT_EQ(nonblocking.connect(me.c_str(), 0, true), Sock::kConnectInProgress);
        EXPECT_EQ(nonblocking.state(), Sock::sock_connect_pending);
    }
}

TEST_F(ReliSockConnectTest, ReverseConnectThroughTheBroker) {
    int aborts = 0;
    bool succeed = true;
    StreamRoutes routes;
    // Each request makes a new double, which copies `succeed` at that moment. Changing the flag
    // later in the test therefore affects only requests started afterwards.
    routes.broker = [&](const char* contacts, ReliSock& target) {
        EXPECT_STREQ(contacts, "broker#17");
        return std::make_shared<BrokerDouble>(target, succeed, &aborts);
    };
    set_stream_route_services(routes);
    // The escape %23 is '#', so "broker%2317" must reach the factory as "broker#17". The host is
    // in a range reserved for documentation, so a direct connect could not be what makes this
    // succeed.
    const std::string contact = "<192.0.2.1:9618?BRXID=broker%2317>";

    ReliSock client;
    ASSERT_EQ(client.connect(contact.c_str(), 0, false), 1) << buffer_text();
    EXPECT_EQ(client.state(), Sock::sock_connect);
    EXPECT_TRUE(client.is_client());
    EXPECT_TRUE(logged("REVERSE CONNECT"));

    ReliSock pending;
    EXPECT_EQ(pending.connect(contact.c_str(), 0, true), Sock::kConnectInProgress);
    EXPECT_EQ(pending.state(), Sock::sock_reverse_connect_pending);
    EXPECT_TRUE(pending.close() == false);  // nothing open yet, but the request is cancelled
    EXPECT_EQ(aborts, 1);

    succeed = false;
    ReliSock refused;
    EXPECT_EQ(refused.connect(contact.c_str(), 0, false), 0);
    EXPECT_TRUE(logged("Failed to reverse connect to"));
    // The failed request is gone: a second attempt may start one.
    EXPECT_EQ(refused.connect(contact.c_str(), 0, false), 0);
}

TEST_F(ReliSockConnectTest, SocketPairsInBothFamilies) {
    struct Case {
        const char* enable_ipv4;
        int family;
    };
    const Case cases[] = {{nullptr, AF_INET}, {"false", AF_INET6}};
    for (const Case& c : cases) {
        // Clearing removes what the previous case set, but also the fixture's loopback address,
        // which is why the addresses are set again. With IPv4 enabled the pair uses it; with
        // "false" it has to use IPv6.
        param_table_clear();
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        param_table_set("IPV6_ADDRESS", "::1");
        if (c.enable_ipv4) param_table_set("ENABLE_IPV4", c.enable_ipv4);
        ReliSock here, there;
        ASSERT_TRUE(here.make_connected_socket_pair(there)) << buffer_text();
        EXPECT_EQ(here.local_address().family(), c.family);
        EXPECT_EQ(there.peer_port(), here.local_port());
        expect_message_passes(here, there, 1);
        expect_message_passes(there, here, 2);
    }
    ReliSock here, there;
    EXPECT_FALSE(here.connect_socketpair(there, "not-an-address"));
    EXPECT_TRUE(logged("connect_socketpair(): 'not-an-address' not a valid IP string.\n"));
}

TEST_F(ReliSockConnectTest, PublicContactText) {
    ReliSock listener;
    ASSERT_TRUE(listener.listen(CP_IPV4, 0));
    const std::string port = std::to_string(listener.local_port());
    EXPECT_STREQ(listener.public_contact_text(), listener.contact_text());

    // The forwarding host replaces only the address; the port stays the listener's own. The
    // changed text also shows that a new setting takes effect on a socket that is already
    // listening.
    param_table_set("TCP_FORWARDING_HOST", "192.0.2.7");
    EXPECT_EQ(std::string(listener.public_contact_text()), "<192.0.2.7:" + port + ">");
    param_table_set("HOST_ALIAS", "gateway.example");
    EXPECT_EQ(std::string(listener.public_contact_text()), "<192.0.2.7:" + port + "?alias=gateway.example>");

    NetSeam seam = net_services();
    // Only the lookup is replaced in a copy of the current services, so the name fails to resolve
    // without a query to the network. No ASSERT stands between here and the restore, so an early
    // return cannot leave the failing lookup installed.
    seam.getaddrinfo = [](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; };
    NetSeam saved = set_net_services(seam);
    param_table_set("TCP_FORWARDING_HOST", "nowhere.invalid");
    EXPECT_EQ(listener.public_contact_text(), nullptr);
    set_net_services(saved);
    EXPECT_TRUE(logged("failed to resolve address of TCP_FORWARDING_HOST=nowhere.invalid\n"));
}

// The security library's double: answers a scripted sequence.
struct AuthDouble : StreamAuthenticator {
    std::vector<int> answers;
    int* created;
    AuthDouble(std::vector<int> a, int* c) : answers(std::move(a)), created(c) { ++*created; }
    // Takes the answers from the front, one for each call. The list must not be empty, so a script
    // needs at least as many answers as the handshake has steps.
    int next() {
        int a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
    // The first call and the continuations draw on the same script: {2, 2, 1} answers 2 here, then
    // 2 and 1 to two continuations.
    int authenticate(const char*, const char*, ErrorStack*, int, bool, CipherKey**) override { return next(); }
    int continue_authentication(ErrorStack*, bool) override { return next(); }
    const char* fully_qualified_user() const override { return "alice@example.org"; }
    const char* method_used() const override { return "FS"; }
    const char* authenticated_name() const override { return "alice"; }
};

TEST_F(ReliSockConnectTest, AuthenticationRunsOnceAndKeepsItsAnswer) {
    int created = 0;
    std::vector<int> script;
    // The script is read when a double is made and copied into it, so a test sets it before a
    // socket's first perform_authenticate().
    set_stream_authenticator_maker(
        [&](ReliSock&) { return std::unique_ptr<StreamAuthenticator>(new AuthDouble(script, &created)); });
    struct Case {
        std::vector<int> script;
        int first;
    };
    // A refused handshake keeps answering 0, not success.
    const Case cases[] = {{{1}, 1}, {{0}, 0}};
    for (const Case& c : cases) {
        script = c.script;
        created = 0;
        ReliSock s;
        s.encode();
        char* method = nullptr;
        EXPECT_EQ(s.perform_authenticate("FS", nullptr, 10, false, &method), c.first);
        EXPECT_STREQ(method, "FS");
        // The method name comes back as an allocated string that belongs to the caller.
        free(method);
        EXPECT_TRUE(s.is_encode());
        EXPECT_STREQ(s.authMethodsUsed(), "FS");
        EXPECT_EQ(s.perform_authenticate("FS", nullptr, 10, false, &method), c.first);
        // The pointer still held the freed address before the second call, so the call itself must
        // have set it to null. With `created` still 1, this shows that the kept answer was
        // returned without a new handshake.
        EXPECT_EQ(method, nullptr);
        EXPECT_EQ(created, 1);
    }

    script = {2, 2, 1};
    ReliSock later;
    EXPECT_EQ(later.perform_authenticate("FS", nullptr, 10, true, nullptr), 2);
    EXPECT_TRUE(later.authentication_in_progress());
    EXPECT_EQ(later.authenticate_continue(nullptr, true, nullptr), 2);
    EXPECT_EQ(later.authenticate_continue(nullptr, true, nullptr), 1);
    EXPECT_FALSE(later.authentication_in_progress());
    EXPECT_STREQ(later.qualifiedUser(), "alice@example.org");
    EXPECT_STREQ(later.authName(), "alice");
    // A new handshake would start the script again and answer 2, so 1 can only be the kept result.
    EXPECT_EQ(later.perform_authenticate("FS", nullptr, 10, true, nullptr), 1);

    // Without a factory there is nobody to authenticate with, and both attempts answer 0.
    set_stream_authenticator_maker(nullptr);
    ReliSock alone;
    EXPECT_EQ(alone.perform_authenticate("FS", nullptr, 10, false, nullptr), 0);
    EXPECT_EQ(alone.perform_authenticate("FS", nullptr, 10, false, nullptr), 0);
}

}  // namespace
