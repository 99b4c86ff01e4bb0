// The socket-call wrappers on real sockets, including IPv6 link-local
// addresses with and without a known interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "varkel_io/messaging/accept_queue.h"
#include "varkel_io/messaging/socket_calls.h"
#include "varkel_utils/net/sockaddr.h"

namespace {

TEST(SocketCalls, InetPtonChoosesFamilyByColon) {
    struct Case {
        const char* text;
        int result;
        bool ipv6;
    };
    const Case cases[] = {
        {"::1", 1, true},    {"127.0.0.1", 1, false}, {"fe80::1", 1, true},
        {"node7", 0, false}, {"1:2", 0, true},        {"300.1.1.1", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        varkel_sockaddr out;
        EXPECT_EQ(varkel_inet_pton(c.text, out), c.result);
        // The address is examined only after a successful parse, so the ipv6 column of the three
        // rows with result 0 is never compared.
        if (c.result == 1) {
            EXPECT_EQ(out.is_ipv6(), c.ipv6);
            EXPECT_EQ(out.ip_text(), c.text);
        }
    }
}

TEST(SocketCalls, DatagramOverLoopback) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    varkel_sockaddr any;
    ASSERT_EQ(varkel_inet_pton("0.0.0.0", any), 1);
    // No port is assigned before the bind; the port in use is read back from the socket below and
    // then given to the sender.
    ASSERT_EQ(varkel_bind(rx, any), 0);
    varkel_sockaddr local;
    ASSERT_EQ(varkel_getsockname_ex(rx, local), 0);
    EXPECT_FALSE(local.is_wildcard());
    EXPECT_GT(local.port(), 0);

    varkel_sockaddr to;
    ASSERT_EQ(varkel_inet_pton("127.0.0.1", to), 1);
    to.assign_port(local.port());
    ASSERT_EQ(varkel_sendto(tx, "ping", 4, 0, to), 4);
    char buf[8];
    varkel_sockaddr from;
    ASSERT_EQ(varkel_recvfrom(rx, buf, sizeof buf, 0, from), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(from.ip_text(), "127.0.0.1");
    close(rx);
    close(tx);
}

TEST(SocketCalls, StreamAcceptConnect) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    varkel_sockaddr lo;
    ASSERT_EQ(varkel_inet_pton("127.0.0.1", lo), 1);
    ASSERT_EQ(varkel_bind(listener, lo), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    varkel_sockaddr where;
    ASSERT_EQ(varkel_getsockname_ex(listener, where), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake from the listen queue, so this blocking connect returns
    // before anything accepts. That is why a single thread can play both ends, as long as listen
    // comes first.
    ASSERT_EQ(varkel_connect(client, where), 0);
    varkel_sockaddr peer;
    int served = varkel_accept(listener, peer);
    ASSERT_GE(served, 0);
    EXPECT_EQ(peer.ip_text(), "127.0.0.1");
    close(served);
    close(client);
    close(listener);
}

// What a connect's wait and error check report without waiting: writable
// with no exception and no socket error is connected.
bool connected_by_wait_and_error(int fd) {
    pollfd p{fd, POLLOUT | POLLPRI, 0};
    // The zero timeout makes poll return at once, so a handshake still in progress gives 0 and
    // counts as not connected. POLLHUP and POLLERR arrive even though they are not requested; they
    // pass here so that SO_ERROR below decides about a refused or reset socket.
    if (poll(&p, 1, 0) != 1 || !(p.revents & (POLLOUT | POLLHUP | POLLERR)) || (p.revents & POLLPRI)) return false;
    int error = -1;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears the pending error, so a second reading of the same failed
    // socket could find 0.
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Waits (generously) until the descriptor reports one of the events.
bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    // A poll result of 1 also covers POLLERR and POLLHUP alone, which lets a wait for POLLOUT end
    // on a refused connection. A timeout after 30 seconds or a failed poll gives false.
    return poll(&p, 1, 30000) == 1;
}

TEST(SocketCalls, ConnectStateAgreesWithTheWaitAndTheErrorCheck) {
    enum class Peer { kListening, kAccepted, kClosedAfterAccept, kResetAfterAccept, kRefusing, kBacklogFull };
    struct Case {
        const char* name;
        Peer peer;
        bool connected;
    };
    // An orderly close by the peer leaves the client writable and without an error, so it still
    // counts as connected. A reset leaves a socket error and does not.
    const Case cases[] = {
        {"established, not yet accepted", Peer::kListening, true},
        {"established and accepted", Peer::kAccepted, true},
        {"peer closed after the handshake", Peer::kClosedAfterAccept, true},
        {"peer reset after the handshake", Peer::kResetAfterAccept, false},
        {"nobody listening", Peer::kRefusing, false},
        {"handshake not answered", Peer::kBacklogFull, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        varkel_sockaddr lo;
        ASSERT_EQ(varkel_inet_pton("127.0.0.1", lo), 1);
        ASSERT_EQ(varkel_bind(listener, lo), 0);
        // For kRefusing the socket is bound but never listens: the port stays reserved for it, and
        // a connect to that port is refused.
        if (c.peer != Peer::kRefusing) {
            ASSERT_EQ(listen(listener, 0), 0);
        }
        varkel_sockaddr where;
        ASSERT_EQ(varkel_getsockname_ex(listener, where), 0);
        std::vector<int> fillers;
        if (c.peer == Peer::kBacklogFull) {
            // A backlog of 0 lets the queue take one connection; SYNs are
            // dropped after that.
            fillers = fill_accept_queue(listener);
            ASSERT_TRUE(accept_queue_full(listener));
        }
        // Without SOCK_NONBLOCK the connect of the kBacklogFull case would block on a handshake
        // that nobody answers.
        int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int rc = varkel_connect(client, where);
        // A refusal may be reported by the connect itself or only later through the socket, so
        // both ways are accepted here.
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED) << strerror(errno);
        if (c.peer == Peer::kAccepted || c.peer == Peer::kClosedAfterAccept || c.peer == Peer::kResetAfterAccept) {
            ASSERT_TRUE(wait_for(listener, POLLIN));
            varkel_sockaddr peer;
            int served = varkel_accept(listener, peer);
            ASSERT_GE(served, 0);
            if (c.peer == Peer::kResetAfterAccept) {
                // Lingering switched on with a time of 0 makes close send a reset instead of an
                // orderly end of stream.
                linger abort{1, 0};
                setsockopt(served, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            if (c.peer != Peer::kAccepted) {
                close(served);
                // The client has seen the end of file or the reset.
                ASSERT_TRUE(wait_for(client, POLLIN));
            } else {
                // The accepted socket has to stay open during both checks, so it is closed
                // together with the fillers at the end of the round.
                fillers.push_back(served);
            }
        } else if (c.peer == Peer::kRefusing) {
            ASSERT_TRUE(wait_for(client, POLLOUT));
        } else if (c.peer == Peer::kListening) {
            ASSERT_TRUE(wait_for(client, POLLOUT));
        }
        // This runs before connected_by_wait_and_error, whose SO_ERROR read clears a pending
        // error. The kBacklogFull case reaches this point without a wait, because its handshake
        // must still be unanswered.
        const bool at_once = varkel_connect_established(client);
        EXPECT_EQ(at_once, c.connected);
        EXPECT_EQ(connected_by_wait_and_error(client), c.connected);
        close(client);
        for (int fd : fillers) close(fd);
        close(listener);
    }
}

// A link-local address of this host, or empty.
std::string own_link_local() {
    struct ifaddrs* list = nullptr;
    std::string found;
    if (getifaddrs(&list) != 0) return found;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is checked before
        // the family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
        const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        if (!IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        // A later match overwrites an earlier one, so the last link-local address in the list is
        // returned.
        found = text;
    }
    freeifaddrs(list);
    return found;
}

// What is expected depends on the host. With a scope id of 0 no interface is known and link-local
// calls must fail; otherwise the wrappers have to supply the interface themselves.
TEST(SocketCalls, LinkLocalNeedsAKnownInterface) {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 sockets here";
    varkel_sockaddr target;
    ASSERT_EQ(varkel_inet_pton("fe80::1", target), 1);
    target.assign_port(9);
    errno = 0;
    int result = varkel_connect(fd, target);
    if (ipv6_get_scope_id() == 0) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(varkel_sendto(fd, "x", 1, 0, target), -1);
        EXPECT_EQ(varkel_bind(fd, target), -1);
    } else {
        // The interface is filled in; a datagram socket connects to any
        // address it can route to.
        EXPECT_EQ(result, 0) << strerror(errno);
        std::string own = own_link_local();
        ASSERT_FALSE(own.empty());
        int bound = socket(AF_INET6, SOCK_DGRAM, 0);
        varkel_sockaddr mine;
        // inet_ntop writes no interface suffix, so this address carries no scope, and the bind
        // below depends on the wrapper filling it in.
        ASSERT_EQ(varkel_inet_pton(own.c_str(), mine), 1);
        EXPECT_EQ(varkel_bind(bound, mine), 0) << strerror(errno);
        close(bound);
    }
    // An interface that does not exist is an ordinary error.
    target.set_scope_id(0x7ffffff0);
    EXPECT_EQ(varkel_connect(fd, target), -1);
    close(fd);
}

TEST(SocketCalls, NameLookupOfLoopback) {
    varkel_sockaddr lo;
    ASSERT_EQ(varkel_inet_pton("127.0.0.1", lo), 1);
    char host[NI_MAXHOST];
    // NI_NUMERICHOST asks for the address as digits, so the result does not depend on the host's
    // name service. The null service buffer leaves the port out.
    ASSERT_EQ(varkel_getnameinfo(lo, host, sizeof host, nullptr, 0, NI_NUMERICHOST), 0);
    EXPECT_STREQ(host, "127.0.0.1");
}

}  // namespace
