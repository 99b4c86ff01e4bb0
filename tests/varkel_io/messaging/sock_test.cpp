// The socket base over real loopback sockets and a fake clock: refused
// connects, retries until the deadline against a listener whose backlog is
// full, non-blocking connects, port ranges, address choice, time-outs,
// keys, the serialized form and handing a socket to another process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../varkel_utils/log/debug_log_fixture.h"
#include "peers/fixed_port.h"
#include "platform/socket_handover.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/messaging/accept_queue.h"
#include "varkel_io/messaging/test_sock.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// Counts the calls of advancing_sleep. SetUp clears it, so a test can tell a connect that waited
// between tries from one that gave up at once.
int g_sleeps = 0;
// Stands in for the real sleep: it returns at once and moves the fake clock by whole seconds. The
// division drops the rest, so 1000 ms adds 1 while 999 ms adds nothing; a retry loop sleeping less
// than a second at a time would never reach its deadline here.
void advancing_sleep(int ms) {
    ++g_sleeps;
    testclock::now() += ms / 1000;
}

// A TCP socket bound to a free loopback port, listening when a backlog is
// given; without one, connects to it are refused.
struct LoopbackPort {
    int fd = -1;
    int port = 0;
    // The address keeps port 0, so the kernel picks a free port and getsockname reads it back. The
    // default of -1 means no listen call at all; 0 is a real backlog, the smallest one. A failed
    // step is recorded as a test failure but does not stop the construction.
    explicit LoopbackPort(int backlog = -1) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
        if (backlog >= 0) {
            EXPECT_EQ(listen(fd, backlog), 0);
        }
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
    }
    // The object owns the descriptor. Keeping it bound until here stops the kernel from giving the
    // port to somebody else while a test still counts on it refusing or queueing connects.
    ~LoopbackPort() { ::close(fd); }
};
using Listener = LoopbackPort;
using RefusingPort = LoopbackPort;

class SockTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        // Starts from the services in force and replaces just the sleep entry, so the other
        // entries stay as the base fixture left them. The base SetUp therefore has to run first.
        ClockSeam clock = clock_services();
        clock.sleep_ms = advancing_sleep;
        set_clock_services(clock);
        g_sleeps = 0;
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        install_buffer(0);
    }
    void TearDown() override {
        // The scale is static and shared by all streams, so a test that sets it, as the multiplier
        // test does with 3, would otherwise stretch the time-outs of the tests after it.
        Stream::set_timeout_scale(0);
        DebugLogTest::TearDown();
    }
    bool logged(const std::string& text) { return buffer_text().find(text) != std::string::npos; }
    // Counts overlapping matches too, because each search resumes one character after the last
    // hit: "aa" is found twice in "aaa".
    static int count(const std::string& haystack, const std::string& needle) {
        int n = 0;
        for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
        return n;
    }
};

// Fills a listener's accept queue (backlog 0): the kernel finishes
// handshakes into the queue until it is full and drops SYNs afterwards.
std::vector<int> fill_backlog(const Listener& l) {
    // The caller receives the filler descriptors and has to close them when its checks are done.
    // The queue is checked before returning, since the tests mean nothing if a connect could still
    // get through.
    std::vector<int> fillers = fill_accept_queue(l.fd);
    EXPECT_TRUE(accept_queue_full(l.fd));
    return fillers;
}

TEST_F(SockTest, RefusedPortFailsAtOnceWithoutRetry) {
    RefusingPort refusing;
    // Runs once with a blocking descriptor (0) and once with a non-blocking one (5). A refusal is
    // reported differently by the system in the two modes, but has to end in the same result.
    for (int t : {0, 5}) {
        TestSock s;
        s.timeout(t);
        EXPECT_EQ(s.connect("127.0.0.1", refusing.port, false), 0);
        // 111 is the Linux value of ECONNREFUSED, so the expected text is tied to that platform.
        EXPECT_EQ(s.connect_failure_reason(), "connect errno = 111 connection refused");
        // The counter is not cleared between the two passes, so the second check covers both.
        EXPECT_EQ(g_sleeps, 0);
        EXPECT_EQ(s.state(), Sock::sock_bound);  // a fresh descriptor for the next try
        EXPECT_TRUE(logged("failed: connect errno = 111 connection refused."));
    }
}

TEST_F(SockTest, BlockingConnectToFullBacklogRetriesUntilDeadline) {
    Listener full(0);
    std::vector<int> fillers = fill_backlog(full);
    struct Case {
        bool exact;
        int seconds_retried;
    };
    // The retry deadline is at least 10 seconds unless the time-out is taken
    // exactly.  Each try waits the one real second of the time-out at most.
    for (Case c : {Case{true, 1}, Case{false, 10}}) {
        // With an exact time-out of 1 the deadline is one second away, and one sleep reaches it.
        // Otherwise the larger of 1 and 10 counts, so ten sleeps of one second follow. Real
        // waiting inside a try does not move the fake clock, which is why the elapsed time equals
        // the number of sleeps.
        TestSock s;
        s.set_exact_connect_timeout(c.exact);
        s.timeout(1);
        // The fake clock is not reset between the cases, so each one measures from its own start.
        const int64_t start = testclock::now();
        g_sleeps = 0;
        EXPECT_EQ(s.connect("127.0.0.1", full.port, false), 0);
        EXPECT_EQ(testclock::now() - start, c.seconds_retried);
        EXPECT_EQ(g_sleeps, c.seconds_retried);
        // The socket reports the retry time it really used, 10 in the second case, and not the 1
        // that was asked for.
        EXPECT_EQ(s.connect_timeout(), c.seconds_retried);
        EXPECT_TRUE(logged("failed: timed out after " + std::to_string(c.seconds_retried) + " seconds."));
    }
    for (int fd : fillers) ::close(fd);
}

TEST_F(SockTest, NonBlockingConnectAnswersInProgressUntilDone) {
    Listener open(16);
    TestSock s;
    s.timeout(7);
    ASSERT_EQ(s.connect("127.0.0.1", open.port, true), Sock::kConnectInProgress);
    int result = Sock::kConnectInProgress;
    // Gives up after 100 polls of 100 ms, about ten real seconds, so a connect that never finishes
    // fails the test and does not hang it. The descriptor is asked for anew on each pass because a
    // failed try can leave the socket with a fresh one.
    for (int i = 0; i < 100 && result == Sock::kConnectInProgress; ++i) {
        pollfd p{s.get_file_desc(), POLLOUT, 0};
        poll(&p, 1, 100);
        result = s.continue_connect();
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(s.state(), Sock::sock_connect);
    EXPECT_EQ(s.timeout_value(), 7);  // the one-second attempt time-out is undone
    EXPECT_EQ(s.peer_port(), open.port);

    // Against a full backlog it stays in progress until the retry deadline.
    Listener full(0);
    std::vector<int> fillers = fill_backlog(full);
    TestSock pending;
    pending.timeout(3);
    // The time-out of 3 is raised to the minimum of 10 seconds for the retry deadline. With the
    // clock standing still the next call is still in progress; after the jump of 10 the deadline
    // is reached and the connect fails with 0.
    EXPECT_EQ(pending.connect("127.0.0.1", full.port, true), Sock::kConnectInProgress);
    EXPECT_EQ(pending.continue_connect(), Sock::kConnectInProgress);
    EXPECT_EQ(pending.state(), Sock::sock_connect_pending);
    testclock::now() += 10;
    EXPECT_EQ(pending.continue_connect(), 0);
    // A non-blocking connect must leave the waiting to its caller, so not even the retries may
    // sleep.
    EXPECT_EQ(g_sleeps, 0);
    for (int fd : fillers) ::close(fd);
}

TEST_F(SockTest, OutboundPortRangeOfOneOccupiedPortFailsAfterOneTry) {
    Listener occupied(4);
    // The listener holds the loopback address; a wildcard bind of the same
    // port conflicts with it.
    std::string port = std::to_string(occupied.port);
    // Both limits belong to the range, so equal values leave exactly one port to try.
    param_table_set("OUT_LOWPORT", port.c_str());
    param_table_set("OUT_HIGHPORT", port.c_str());
    TestSock s;
    EXPECT_FALSE(s.bind(CP_IPV4, true, 0, false));
    // The log is copied here, before the second bind below can add to it. It must hold one line
    // for the single failed port and one for the whole range.
    std::string log = buffer_text();
    EXPECT_EQ(count(log, "Sock::bindWithin - failed to bind to port " + port), 1);
    EXPECT_EQ(count(log, "failed to bind any port within (" + port + " ~ " + port + ")"), 1);

    // A free port of the range is the one taken.
    std::unique_ptr<TestSock> other;
    // The lambda tells fixed_port::use whether the offered port could be bound. It makes a new
    // TestSock on each call, so a try never starts from a socket left over from a failed one, and
    // the last socket outlives the lambda for the checks below.
    const int free_port = fixed_port::use([&](int port) {
        param_table_set("OUT_LOWPORT", std::to_string(port).c_str());
        param_table_set("OUT_HIGHPORT", std::to_string(port).c_str());
        other = std::make_unique<TestSock>();
        return other->bind(CP_IPV4, true, 0, false);
    });
    ASSERT_GT(free_port, 0);
    EXPECT_EQ(other->local_port(), free_port);
    EXPECT_EQ(other->state(), Sock::sock_bound);
}

TEST_F(SockTest, AddressChoice) {
    // Inside addrs the entries are joined by "+" and a "-" takes the place of each ":", so
    // [fe80--1]-9618 means port 9618 at fe80::1.
    const char* mixed = "<10.0.0.5:9618?addrs=10.0.0.5-9618+[fe80--1]-9618>";
    // The list runs from the least wanted address to the most wanted, so simply taking its first
    // usable entry would give fe80::1 and fail the test.
    const char* ranked = "<192.0.2.7:9618?addrs=[fe80--1]-9618+169.254.1.1-9618+10.0.0.5-9618+192.0.2.7-9618>";
    struct Case {
        const char* contact;
        const char* enable_ipv4;
        const char* enable_ipv6;
        const char* ignore_preference;
        const char* chosen_ip;  // null: nothing chosen
    };
    const Case cases[] = {
        {mixed, "true", "false", "true", "10.0.0.5"},
        {mixed, "false", "true", "true", "fe80::1"},
        {"<[fe80::1]:9618?addrs=[fe80--1]-9618>", "true", "false", "true", nullptr},
        // Public before private before link-local.
        {ranked, "true", "true", "false", "192.0.2.7"},
        {ranked, "true", "true", "true", "192.0.2.7"},
        {"<10.0.0.5:9618?addrs=[fe80--1]-9618+169.254.1.1-9618+10.0.0.5-9618>", "true", "true", "false", "10.0.0.5"},
        {"<10.0.0.5:9618?addrs=[fe80--1]-9618+169.254.1.1-9618>", "true", "true", "true", "169.254.1.1"},
        {"<10.0.0.5:9618>", "true", "true", "true", nullptr},
        {"not a contact", "true", "true", "true", nullptr},
        // Asked again, the same contact under the same settings gets the
        // same choice, and other settings another one.
        {mixed, "true", "false", "true", "10.0.0.5"},
        {mixed, "true", "false", "true", "10.0.0.5"},
        {mixed, "false", "true", "true", "fe80::1"},
        {ranked, "true", "true", "true", "192.0.2.7"},
        {mixed, "true", "false", "true", "10.0.0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contact + std::string(" v4=") + c.enable_ipv4 + " v6=" + c.enable_ipv6);
        // Enabling IPv6 is not enough: the protocol also needs an address of our own before it
        // counts as usable. It is set in every row, so the ENABLE settings alone decide.
        param_table_set("IPV6_ADDRESS", "fe80::2");
        param_table_set("ENABLE_IPV4", c.enable_ipv4);
        param_table_set("ENABLE_IPV6", c.enable_ipv6);
        param_table_set("IGNORE_TARGET_PROTOCOL_PREFERENCE", c.ignore_preference);
        TestSock s;
        std::string chosen;
        bool picked = s.pick_contact_address(c.contact, chosen);
        EXPECT_EQ(picked, c.chosen_ip != nullptr);
        // Without a choice there is no peer to compare, so the remaining checks would be
        // meaningless.
        if (!picked) continue;
        EXPECT_STREQ(s.peer_ip_text(), c.chosen_ip);
        EXPECT_EQ(s.peer_port(), 9618);
        EXPECT_STREQ(s.connect_address(), chosen.c_str());
        // For the IPv6 rows this also proves that the chosen contact spells the address with
        // colons, since the mixed contact itself holds only the form fe80--1.
        EXPECT_NE(chosen.find(c.chosen_ip), std::string::npos) << chosen;
    }
    EXPECT_TRUE(
        logged("unable to locate address of a compatible protocol in Sinful string "
               "'<[fe80::1]:9618?addrs=[fe80--1]-9618>'"));
}

TEST_F(SockTest, NoUsableProtocolStopsThroughTheConfigurationHook) {
    struct Stop {
        std::string message;
    };
    // Throwing from the hook leaves pick_contact_address at the point of the fatal error, so the
    // test goes on and gets the message. The local type Stop keeps this exception apart from
    // others.
    ConfigFatalHook old = set_config_fatal_hook([](const char* m) { throw Stop{m}; });
    param_table_set("ENABLE_IPV4", "false");
    param_table_set("ENABLE_IPV6", "true");  // but no IPV6_ADDRESS
    TestSock s;
    std::string chosen;
    try {
        s.pick_contact_address("<10.0.0.5:9618?addrs=10.0.0.5-9618>", chosen);
        ADD_FAILURE() << "no stop";
    } catch (const Stop& stop) {
        EXPECT_NE(stop.message.find("Unwilling or unable to try IPv4 or IPv6.  Check the settings ENABLE_IPV4, "
                                    "ENABLE_IPV6, and NETWORK_INTERFACE."),
                  std::string::npos);
    }
    // Reached both after the catch and after a missing stop. Leaving the hook in place would make
    // later tests throw a type they cannot catch.
    set_config_fatal_hook(old);
}

TEST_F(SockTest, TimeoutsFollowTheMultiplierAndTheBlockingMode) {
    TestSock s;
    ASSERT_TRUE(s.assign(CP_IPV4));
    // The scaled value is stored, but timeout() takes and returns unscaled seconds. 20 is kept as
    // 60, and the next call gives back 60 / 3 = 20; 1 is kept as 3 and comes back as 1. Zero stays
    // zero and makes the descriptor blocking.
    Stream::set_timeout_scale(3);
    EXPECT_EQ(s.timeout(20), 0);
    EXPECT_EQ(s.timeout_value(), 60);
    EXPECT_NE(fcntl(s.get_file_desc(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(s.timeout(1), 20);
    EXPECT_EQ(s.timeout(0), 1);
    EXPECT_EQ(fcntl(s.get_file_desc(), F_GETFL) & O_NONBLOCK, 0);
    // From here on the scale of 3 no longer applies to this socket, so 4 is stored as 4.
    s.set_ignore_timeout_multiplier(true);
    EXPECT_EQ(s.timeout(4), 0);
    EXPECT_EQ(s.timeout_value(), 4);

    // A datagram socket is never made non-blocking.
    TestSock udp(Stream::safe_sock);
    ASSERT_TRUE(udp.assign(CP_IPV4));
    udp.timeout(5);
    EXPECT_EQ(fcntl(udp.get_file_desc(), F_GETFL) & O_NONBLOCK, 0);
}

// The blocking mode follows the last time-out set, whichever socket set it
// and wherever the descriptor came from: one this socket made or accepted
// (whose mode it remembers), one given to it, one it shares with a copy or
// through its serialized text (whose mode the other side may change).
TEST_F(SockTest, BlockingModeFollowsTheLastTimeoutOnEveryDescriptor) {
    enum class Origin { kMade, kMadeWithTimeout, kGivenNonBlocking, kAccepted, kCopied, kRestored };
    struct Step {
        int who;  // 0 the socket, 1 the one sharing its descriptor
        int seconds;
    };
    struct Case {
        const char* name;
        Origin origin;
        std::vector<Step> steps;
    };
    // Repeating 5 and 0 checks that setting a mode already in force changes nothing, and the later
    // steps check that it can still be switched both ways.
    const std::vector<Step> alone = {{0, 5}, {0, 5}, {0, 0}, {0, 0}, {0, 7}, {0, 0}};
    // The second socket changes the mode behind the first one's back. After {0, 5}, {1, 0} the
    // descriptor is blocking, so the next {0, 5} must set the flag again although the first
    // socket's own time-out has not changed; relying on a remembered mode would fail at that step.
    const std::vector<Step> shared = {{0, 5}, {1, 0}, {0, 5}, {1, 3}, {0, 0}, {1, 0}, {0, 9}, {1, 0}, {0, 0}};
    const std::vector<Case> cases = {
        {"made here", Origin::kMade, alone},
        {"made here with a time-out", Origin::kMadeWithTimeout, alone},
        {"given, non-blocking", Origin::kGivenNonBlocking, alone},
        {"accepted", Origin::kAccepted, alone},
        {"shared with a copy", Origin::kCopied, shared},
        {"shared through the serialized text", Origin::kRestored, shared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Sock> sock;
        std::unique_ptr<Sock> other;
        ReliSock listener;
        int client = -1;
        switch (c.origin) {
            case Origin::kMade:
            case Origin::kCopied:
            case Origin::kRestored:
                sock = std::make_unique<TestSock>();
                ASSERT_TRUE(sock->assign(CP_IPV4));
                break;
            case Origin::kMadeWithTimeout:
                sock = std::make_unique<TestSock>();
                // The time-out is set before there is a descriptor. The first step asks for a
                // non-blocking mode again, so a socket that wrongly believed it had already set it
                // would be caught.
                sock->timeout(4);
                ASSERT_TRUE(sock->assign(CP_IPV4));
                break;
            case Origin::kGivenNonBlocking: {
                sock = std::make_unique<TestSock>();
                // The descriptor is non-blocking while the new socket has no time-out, so its mode
                // and the socket's time-out disagree until the first step.
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                ASSERT_TRUE(sock->assign_descriptor(fd));
                break;
            }
            case Origin::kAccepted: {
                ASSERT_TRUE(listener.listen(CP_IPV4, 0));
                // A non-blocking listener: its mode is not handed to the
                // connections it accepts.
                listener.timeout(2);
                client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(listener.local_port()));
                // The kernel completes this handshake into the listener's queue without waiting
                // for accept, so one thread can play both sides.
                ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                auto accepted = std::make_unique<ReliSock>();
                ASSERT_TRUE(listener.accept(*accepted));
                sock = std::move(accepted);
                break;
            }
        }
        if (c.origin == Origin::kCopied) other.reset(static_cast<Sock*>(sock->clone()));
        if (c.origin == Origin::kRestored) {
            // Another socket takes the same descriptor from the text, as a
            // process inheriting it would.
            std::unique_ptr<char, decltype(&free)> text(sock->serialize(), &free);
            ASSERT_NE(text, nullptr);
            other = std::make_unique<TestSock>();
            ASSERT_NE(other->restore_from_text(text.get()), nullptr);
        }
        const int fd = sock->get_file_desc();
        for (const Step& step : c.steps) {
            Sock& target = step.who == 0 ? *sock : *other;
            target.timeout(step.seconds);
            SCOPED_TRACE("socket " + std::to_string(step.who) + " set " + std::to_string(step.seconds));
            // The flag is read from the kernel and not from either object. It belongs to the open
            // file description, so duplicates of a descriptor share it as well.
            EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, step.seconds != 0);
        }
        // The restored socket holds the very descriptor: only one closes it.
        if (c.origin == Origin::kRestored) other->forget_descriptor();
        if (client >= 0) ::close(client);
    }
}

TEST_F(SockTest, KeepaliveAndKernelBuffers) {
    struct Case {
        const char* interval;
        int keepalive;
        int idle;  // -1: not looked at
    };
    // An interval of 30 turns keep-alive on with 30 idle seconds before the first probe, 0 turns
    // it on without a check of the idle time, and -1 leaves it off.
    const Case cases[] = {{"30", 1, 30}, {"0", 1, -1}, {"-1", 0, -1}};
    for (const Case& c : cases) {
        param_table_set("TCP_KEEPALIVE_INTERVAL", c.interval);
        TestSock s;
        ASSERT_TRUE(s.bind(CP_IPV4, true, 0, false));  // outbound TCP: keep-alive is set up
        // The starting value matches no expected result, so a getsockopt call that fails cannot
        // pass for a correct setting.
        int value = -1;
        socklen_t length = sizeof value;
        getsockopt(s.get_file_desc(), SOL_SOCKET, SO_KEEPALIVE, &value, &length);
        EXPECT_EQ(value, c.keepalive) << c.interval;
        if (c.idle >= 0) {
            getsockopt(s.get_file_desc(), IPPROTO_TCP, TCP_KEEPIDLE, &value, &length);
            EXPECT_EQ(value, c.idle);
        }
        // The kernel reports twice what was asked; it never ends below it.
        EXPECT_GE(s.set_kernel_buffers(64 * 1024, true), 64 * 1024);
        EXPECT_GE(s.set_kernel_buffers(20000, false), 20000);
    }
    TestSock udp(Stream::safe_sock);
    // Keep-alive does not apply to datagrams: the call succeeds without doing anything, and must
    // not create a descriptor on the way.
    EXPECT_TRUE(udp.set_keepalive());
    EXPECT_EQ(udp.state(), Sock::sock_virgin);
}

TEST_F(SockTest, DescriptorsAreNotInheritedUnlessAsked) {
    TestSock s;
    ASSERT_TRUE(s.assign(CP_IPV6));
    EXPECT_NE(fcntl(s.get_file_desc(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(s.set_inheritable(1));
    EXPECT_EQ(fcntl(s.get_file_desc(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(s.set_inheritable(0));
    EXPECT_NE(fcntl(s.get_file_desc(), F_GETFD) & FD_CLOEXEC, 0);
    // Only 0 and 1 are accepted; another value is refused.
    EXPECT_FALSE(s.set_inheritable(2));
    EXPECT_FALSE(s.assign(CP_IPV4));  // only a virgin socket is assigned
    EXPECT_TRUE(s.close());
    // The first close puts the socket back into the virgin state, so a second one has nothing to
    // close and says so.
    EXPECT_FALSE(s.close());
    EXPECT_EQ(s.state(), Sock::sock_virgin);
}

TEST_F(SockTest, KeysAndIdentity) {
    TestSock s;
    const unsigned char bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CipherKey key(bytes, 16, CIPHER_BLOWFISH, 0);
    ASSERT_TRUE(s.install_crypto_key(true, &key, nullptr));
    EXPECT_TRUE(s.crypto_on());
    EXPECT_STREQ(s.cryptoMethodUsed(), "BLOWFISH");
    unsigned char* wire = nullptr;
    int n = 0;
    ASSERT_TRUE(s.encipher_bytes(reinterpret_cast<const unsigned char*>("hello"), 5, wire, n));
    // Puts the cipher back to its starting state so that the same object can take the peer's part
    // and decipher its own output.
    s.reset_crypto_state();
    unsigned char* back = nullptr;
    ASSERT_TRUE(s.decipher_bytes(wire, n, back, n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 5), "hello");
    free(wire);
    free(back);

    // A key without bytes (a peer announcing length 0) or of an unknown
    // protocol installs nothing and leaves encryption off.
    for (const CipherKey& bad : {CipherKey(nullptr, 0, CIPHER_3DES, 0), CipherKey(bytes, 16, CIPHER_NONE, 0)}) {
        // The Blowfish key from above is still installed on the first pass. A rejected key must
        // therefore also remove the one before it, or the socket would go on with a key the peer
        // does not expect.
        EXPECT_FALSE(s.install_crypto_key(true, &bad, nullptr));
        EXPECT_FALSE(s.has_crypto_key());
        EXPECT_FALSE(s.crypto_on());
        EXPECT_FALSE(s.encipher_bytes(bytes, 3, wire, n));
    }
    CipherKey empty_digest(nullptr, 0, CIPHER_NONE, 0);
    EXPECT_FALSE(s.set_digest_mode(1, &empty_digest, nullptr));
    EXPECT_EQ(s.digest_mode(), 0);

    EXPECT_STREQ(s.qualifiedUser(), "unauthenticated@unmapped");
    EXPECT_FALSE(s.hasAuthenticated());
    // Setting a name with a domain splits it at the "@" and is also what makes the socket count as
    // authenticated.
    s.setQualifiedUser("alice@pool");
    EXPECT_STREQ(s.ownerName(), "alice");
    EXPECT_STREQ(s.domainName(), "pool");
    EXPECT_TRUE(s.hasAuthenticated());
    EXPECT_TRUE(s.qualifiedUserIsMapped());
    // A name without "@" takes its domain from this setting.
    param_table_set("UID_DOMAIN", "example.org");
    s.setQualifiedUser("bob");
    EXPECT_STREQ(s.domainName(), "example.org");
    s.setQualifiedUser("");
    EXPECT_STREQ(s.ownerName(), "unauthenticated");
    EXPECT_STREQ(s.domainName(), "unmapped");
}

TEST_F(SockTest, SerializedTextIsGoldenAndRestores) {
    Listener open(4);
    TestSock s;
    s.timeout(20);
    ASSERT_EQ(s.connect("127.0.0.1", open.port, false), 1);
    s.setTriedAuthentication(true);
    s.setQualifiedUser("alice@pool");
    VersionStamp peer("$VarkelVersion: 8.9.3 2026-01-01 $");
    s.remember_peer_version(&peer);
    const unsigned char bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    CipherKey key(bytes, 16, CIPHER_BLOWFISH, 0);
    ASSERT_TRUE(s.install_crypto_key(true, &key, nullptr));
    // Takes only the first four of the sixteen bytes, which gives the digest text 00112233 and its
    // length of 8 digits.
    CipherKey digest(bytes, 4, CIPHER_NONE, 0);
    ASSERT_TRUE(s.set_digest_mode(1, &digest, nullptr));

    const int fd = s.get_file_desc();
    // The text is allocated with malloc and belongs to the caller, hence the deleter free.
    std::unique_ptr<char, decltype(&free)> text(s.serialize(), &free);
    // Spaces become underscores in the serialized version, which keeps its length at 34. For
    // descriptor 7 the whole text is 7*3*20*1*10*34*alice@pool* followed by this version and a
    // "*": descriptor, state, time-out, tried authentication, the two lengths, then the two
    // strings.
    const std::string version = "$VarkelVersion:_8.9.3_2026-01-01_$";
    EXPECT_EQ(std::string(text.get()),
              std::to_string(fd) + "*3*20*1*10*" + std::to_string(version.size()) + "*alice@pool*" + version + "*");
    std::unique_ptr<char, decltype(&free)> crypto(s.serialize_crypto_state(), &free);
    // The leading 32 counts hex digits, two for each of the 16 key bytes.
    EXPECT_STREQ(crypto.get(), "32*1*1*00112233445566778899AABBCCDDEEFF");
    std::unique_ptr<char, decltype(&free)> md(s.serialize_digest_state(), &free);
    EXPECT_STREQ(md.get(), "8*00112233");

    // The socket text ends with its own "*" while the key and digest texts do not, so the
    // separators are added here. Each restore call returns a pointer just past its part, so the
    // calls must follow the order of writing; "tail" shows that nothing beyond was consumed.
    std::string whole = std::string(text.get()) + crypto.get() + "*" + md.get() + "*tail";
    TestSock restored;
    const char* p = restored.restore_from_text(whole.c_str());
    ASSERT_NE(p, nullptr);
    p = restored.restore_crypto_state(p);
    ASSERT_NE(p, nullptr);
    p = restored.restore_digest_state(p);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "tail");
    EXPECT_EQ(restored.get_file_desc(), fd);
    EXPECT_EQ(restored.state(), Sock::sock_connect);
    EXPECT_EQ(restored.timeout_value(), 20);
    EXPECT_TRUE(restored.triedAuthentication());
    EXPECT_STREQ(restored.qualifiedUser(), "alice@pool");
    ASSERT_NE(restored.peer_version(), nullptr);
    EXPECT_EQ(restored.peer_version()->compare(peer), 0);
    EXPECT_TRUE(restored.crypto_on());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(restored.crypto_key_info().keyData()), 16),
              std::string(reinterpret_cast<const char*>(bytes), 16));
    EXPECT_EQ(restored.digest_mode(), 1);
    EXPECT_EQ(restored.digest_key_info().keyLength(), 4);
    // Restoring the digest must also set it up, once and with mode 1, and not merely store the
    // key.
    EXPECT_EQ(restored.digest_setups, std::vector<int>{1});
    // Both sockets hold the same descriptor number. Without this, both destructors would close it,
    // and the second close could hit an unrelated descriptor.
    restored.forget_descriptor();

    TestSock plain;
    std::unique_ptr<char, decltype(&free)> none(plain.serialize_crypto_state(), &free);
    // A single 0 stands for no key, and restoring it consumes just the 0 and its separator.
    EXPECT_STREQ(none.get(), "0");
    EXPECT_STREQ(plain.restore_crypto_state("0*rest"), "rest");
    EXPECT_FALSE(plain.has_crypto_key());
}

TEST_F(SockTest, MalformedSerializedTextFailsTheRestore) {
    // Text from a parent process is checked; none of these ends the process,
    // and none leaves a key installed.
    const char* sockets[] = {"",
                             "abc",
                             "5*3*",
                             "5*3*20*1*10*6*alice",
                             "5*3*20*1*10*6*alice*ver",
                             "5*99*20*1*0*0***",
                             "5*3*-4*1*0*0***",
                             "99999999999*3*1*1*0*0***"};
    // The faulty texts stop early, promise 10 characters of user name but bring 5, name a state of
    // 99, carry a negative time-out, or give a descriptor number too large for an int.
    for (const char* text : sockets) {
        TestSock s;
        EXPECT_EQ(s.restore_from_text(text), nullptr) << text;
        // A rejected text must not leave its number behind, or the destructor would close a
        // descriptor this socket never owned.
        EXPECT_EQ(s.get_file_desc(), -1) << text;
    }
    const char* crypto[] = {"",  "x*", "32*1*1*ZZ*", "32*1*1*0011*", "4*7*1*ABCD*", "4*1*1*ABCD", "99999999*1*1*AB*",
                            "-*"};
    // These have digits that are not hex, fewer digits than announced (4 of 32), an unaccepted 7
    // in the second field, no closing "*", or a length far beyond the text.
    for (const char* text : crypto) {
        TestSock s;
        EXPECT_EQ(s.restore_crypto_state(text), nullptr) << text;
        EXPECT_FALSE(s.has_crypto_key()) << text;
    }
    const char* digests[] = {"", "4*ZZZZ*", "4*AB*", "4*ABCD"};
    for (const char* text : digests) {
        TestSock s;
        EXPECT_EQ(s.restore_digest_state(text), nullptr) << text;
        EXPECT_EQ(s.digest_mode(), 0) << text;
    }
    // A descriptor that is not a socket of this stream's kind is refused.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    TestSock s;
    // The text itself is well formed, so only the look at the descriptor can refuse it. The pipe
    // stays the test's own and is closed by the test.
    EXPECT_EQ(s.restore_from_text((std::to_string(pipe_ends[0]) + "*3*20*0*0*0***").c_str()), nullptr);
    EXPECT_EQ(s.get_file_desc(), -1);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    EXPECT_FALSE(Sock::close_serialized_socket("junk"));
    // ZZ occurs in both a key text and a digest text above, so it would show up if either were
    // written to the log.
    EXPECT_FALSE(logged("ZZ"));  // the texts themselves are never logged
}

TEST_F(SockTest, SocketsHandedToAnotherProcessKeepTheirType) {
    int channel[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    Listener open(4);
    TestSock sender;
    ASSERT_EQ(sender.connect("127.0.0.1", open.port, false), 1);
    TestSock udp(Stream::safe_sock);
    ASSERT_TRUE(udp.bind(CP_IPV4, false, 0, true));

    // Both ends of the channel are in this process, which plays sender and receiver. The socket
    // pair holds the two messages until they are read, and they arrive in the order sent, so the
    // TCP socket comes out first.
    ASSERT_TRUE(platform::send_socket(channel[0], sender.get_file_desc()));
    ASSERT_TRUE(platform::send_socket(channel[0], udp.get_file_desc()));
    int tcp_copy = platform::receive_socket(channel[1]);
    int udp_copy = platform::receive_socket(channel[1]);
    ASSERT_GE(tcp_copy, 0);
    ASSERT_GE(udp_copy, 0);
    // Close-on-exec belongs to the descriptor and not to the socket behind it, so the receiving
    // side has to set it anew.
    EXPECT_NE(fcntl(tcp_copy, F_GETFD) & FD_CLOEXEC, 0);

    TestSock received;
    // The new object is given only the descriptor; the peer address checked below has to come from
    // the socket itself.
    ASSERT_TRUE(received.assign_received(tcp_copy));
    EXPECT_EQ(received.peer_port(), open.port);
    EXPECT_STREQ(received.peer_ip_text(), "127.0.0.1");
    TestSock wrong;
    // A stream socket refuses a datagram descriptor. The refusal leaves it with the caller, who
    // closes it.
    EXPECT_FALSE(wrong.assign_received(udp_copy));
    ::close(udp_copy);

    ::close(channel[0]);
    // With the sending end closed, the receiver must report -1 and not wait for a socket that will
    // never come.
    EXPECT_EQ(platform::receive_socket(channel[1]), -1);
    ::close(channel[1]);
}

}  // namespace
