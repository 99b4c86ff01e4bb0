// An accepted ReliSock over real loopback TCP: its local address read only
// when asked for, its blocking mode kept without asking the system again
// (and asked again once another holder may have changed it), and a first
// message taken from bytes already peeked against the ordinary reads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/net/sockaddr.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The status flags belong to the open file description, which duplicated descriptors share, so
// this also sees a change made through another holder.
bool non_blocking_now(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// The local address as the system reports it.
varkel_sockaddr system_local_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    return varkel_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
}

// A plain client connected to the port on loopback.
int connected_client(int port) {
    // The caller owns the returned descriptor and has to close it. On loopback the kernel
    // completes the connection from the listener's backlog, so one thread can connect here first
    // and accept afterwards.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return client;
}

TEST(ReliSockAccepted, LocalAddressIsTheSystemsWhenAskedFor) {
    struct Case {
        const char* what;
        bool any_address;  // the listener bound to every address
    };
    const Case cases[] = {{"listener on loopback", false}, {"listener on any address", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReliSock listener;
        // Port 0 leaves the choice to the system, so the client has to ask local_port() for the
        // number. The last argument selects loopback only, hence the negation.
        ASSERT_TRUE(listener.bind(CP_IPV4, false, 0, !c.any_address));
        ASSERT_TRUE(listener.listen());
        const int client = connected_client(listener.local_port());
        ReliSock accepted;
        ASSERT_TRUE(listener.accept(accepted));
        const int fd = accepted.get_file_desc();
        const varkel_sockaddr local = system_local_address(fd);
        EXPECT_EQ(accepted.local_port(), local.port());
        EXPECT_EQ(accepted.local_port(), listener.local_port());
        EXPECT_STREQ(accepted.my_ip_str(), local.ip_text(false).c_str());
        // This holds for the listener on any address too: a connected socket's local address is
        // the one the client dialled, not the wildcard its listener was bound to.
        EXPECT_STREQ(accepted.my_ip_str(), "127.0.0.1");
        EXPECT_EQ(accepted.local_address().protocol_kind(), CP_IPV4);
        // The peer is the one accept reported: the client's own address.
        EXPECT_EQ(accepted.peer_port(), system_local_address(client).port());
        close(client);
    }
}

// After every time-out the descriptor is non-blocking exactly when the
// time-out is not zero, also when a copy of the socket, or a holder the
// socket was handed to, changed the mode in between.
TEST(ReliSockAccepted, BlockingModeFollowsTheTimeoutThroughOtherHolders) {
    // A copy changes the mode through its own timeout(). The next two kinds first call the method
    // that hands the socket on, then change the flag with a bare fcntl, which the ReliSock cannot
    // notice by itself.
    enum Meddler { kNone, kCopy, kInheritable, kSerialized };
    struct Step {
        int timeout;
        bool others_make_it_blocking;  // another holder sets blocking first
    };
    struct Case {
        const char* what;
        Meddler meddler;
        std::vector<Step> steps;
    };
    // The telling steps repeat a time-out after a change. In "a copy", timeout(20) makes the
    // descriptor non-blocking, the copy makes it blocking, and the second timeout(20) must set the
    // flag again although the value is the same as before.
    const Case cases[] = {
        {"only this socket", kNone, {{0, false}, {20, false}, {20, false}, {0, false}, {5, false}, {0, false}}},
        {"a copy", kCopy, {{20, false}, {20, true}, {7, true}, {0, false}, {20, true}}},
        {"made inheritable", kInheritable, {{20, false}, {20, true}}},
        {"serialized", kSerialized, {{20, false}, {20, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReliSockListener listener;
        const int client = connected_client(listener.port);
        ReliSock accepted;
        ASSERT_TRUE(listener.sock.accept(accepted));
        const int fd = accepted.get_file_desc();
        EXPECT_FALSE(non_blocking_now(fd));
        std::unique_ptr<ReliSock> other;
        for (const Step& step : c.steps) {
            if (step.others_make_it_blocking) {
                switch (c.meddler) {
                    case kCopy:
                        // One copy, made at the first change, changes the mode each time.
                        if (!other) other = std::make_unique<ReliSock>(accepted);
                        other->timeout(0);
                        break;
                    case kInheritable:
                        ASSERT_TRUE(accepted.set_inheritable(1));
                        ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
                        break;
                    case kSerialized:
                        // Only the act of serializing matters here, so the returned text is freed
                        // unread.
                        free(accepted.serialize());
                        ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
                        break;
                    case kNone: break;
                }
                // Without this check a change that had no effect would let the expectation below
                // pass for a non-zero time-out without testing anything.
                ASSERT_FALSE(non_blocking_now(fd));
            }
            accepted.timeout(step.timeout);
            EXPECT_EQ(non_blocking_now(fd), step.timeout != 0) << "time-out " << step.timeout;
        }
        close(client);
    }
}

// Builds one packet on the wire: an end flag, the payload length in four bytes with the highest
// first, then a payload cycling through seven values from fill. packet(1, 8, 0x10) gives 01 00 00
// 00 08, then 10 to 16 and 10 again, 13 bytes in all. Flag 1 ends a message; flag 0 says that
// another packet follows.
Bytes packet(int end_flag, size_t length, unsigned char fill) {
    Bytes out = {static_cast<unsigned char>(end_flag), static_cast<unsigned char>(length >> 24),
                 static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 8),
                 static_cast<unsigned char>(length)};
    for (size_t i = 0; i < length; ++i) out.push_back(static_cast<unsigned char>(fill + i % 7));
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sends the half-open range [from, to), looping because send may take only part of it; an empty
// range sends nothing. MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a
// SIGPIPE. That assertion leaves only this helper, and the caller carries on.
void send_all(int fd, const Bytes& bytes, size_t from, size_t to) {
    while (from < to) {
        ssize_t n = send(fd, bytes.data() + from, to - from, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        from += static_cast<size_t>(n);
    }
}

// What a reader got: the first message's bytes (and whether it ended
// cleanly), then the 4 bytes of the next.
struct Reading {
    bool first_ok = false;
    Bytes first;
    bool next_ok = false;
    Bytes next;
    bool operator==(const Reading& o) const {
        return first_ok == o.first_ok && first == o.first && next_ok == o.next_ok && next == o.next;
    }
};

TEST(ReliSockAccepted, PeekedPacketsReadAsTheOrdinaryWay) {
    struct Case {
        const char* what;
        Bytes wire;
        size_t first_length;   // payload bytes of the first message
        size_t written_first;  // bytes on the socket at the peek (0: all)
        size_t peek_limit;
        int taken;  // what take_peeked_packets answers
    };
    const Bytes next = packet(1, 4, 0x60);
    const Bytes three = joined({packet(0, 4096, 1), packet(0, 4096, 2), packet(1, 100, 3), next});
    // Each header takes 5 bytes, so a 4096-byte payload makes a packet of 4101. A peek of 4096
    // therefore misses the end of the first packet and is stashed, while 6000 holds it whole plus
    // 1899 bytes of the second and counts as done. Likewise 55 bytes written are a header and half
    // of a 100-byte payload.
    const Case cases[] = {
        {"one packet", joined({packet(1, 8, 0x10), next}), 8, 0, 4096, ReliSock::kPacketDone},
        {"one packet, the peek ending with it", joined({packet(1, 8, 0x10), next}), 8, 0, 13, ReliSock::kPacketDone},
        {"three packets", three, 8292, 0, 16384, ReliSock::kPacketDone},
        {"peek cut inside the second packet", three, 8292, 0, 6000, ReliSock::kPacketDone},
        {"first packet larger than the peek", three, 8292, 0, 4096, ReliSock::kPacketStashed},
        {"half a packet at the peek", joined({packet(1, 100, 0x20), next}), 100, 55, 4096, ReliSock::kPacketStashed},
        {"header only at the peek", joined({packet(1, 100, 0x20), next}), 100, 5, 4096, ReliSock::kPacketStashed},
        {"unknown end flag", joined({packet(11, 4, 0x30), next}), 4, 0, 4096, ReliSock::kPacketStashed},
        {"empty packet", joined({packet(1, 0, 0x30), next}), 4, 0, 4096, ReliSock::kPacketStashed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reading readings[2];
        for (bool peeked : {false, true}) {
            TcpPair pair;
            ReliSock in;
            // TcpPair closes b itself, so the ReliSock gets its own duplicate. Both refer to one
            // connection, which is why a peek at pair.b shows the bytes that in is about to read.
            ASSERT_TRUE(in.assign_descriptor(dup(pair.b)));
            in.timeout(5);
            const size_t at_peek = c.written_first ? c.written_first : c.wire.size();
            send_all(pair.a, c.wire, 0, at_peek);
            if (peeked) {
                Bytes buffer(c.peek_limit);
                ssize_t got = recv(pair.b, buffer.data(), buffer.size(), MSG_PEEK);
                ASSERT_GT(got, 0);
                EXPECT_EQ(in.take_peeked_packets(buffer.data(), static_cast<size_t>(got)), c.taken);
            }
            // The remainder goes out only after the peek, so that the peek really ends where the
            // case says. The ordinary run splits its writes at the same point.
            send_all(pair.a, c.wire, at_peek, c.wire.size());
            Reading& r = readings[peeked ? 1 : 0];
            in.decode();
            r.first.resize(c.first_length);
            const int want = static_cast<int>(c.first_length);
            r.first_ok = in.get_bytes(r.first.data(), want) == want && in.end_of_message();
            r.next.resize(4);
            r.next_ok = in.get_bytes(r.next.data(), 4) == 4 && in.end_of_message();
        }
        EXPECT_TRUE(readings[0] == readings[1]);
        // The two low length bytes are enough to tell an empty first packet, as no case has a
        // length above 65535. Both are needed: 4096 is 0x1000, whose lowest byte is zero.
        const bool sound = c.wire[0] <= ReliSock::kMaxEndFlag && (c.wire[4] | c.wire[3]) != 0;
        EXPECT_EQ(readings[0].first_ok, sound);
        // After a malformed first packet only the agreement of both ways is required, not what the
        // next read gives.
        if (sound) {
            EXPECT_TRUE(readings[1].next_ok);
            EXPECT_EQ(readings[1].next, Bytes(next.begin() + 5, next.end()));
        }
    }
}

// Nothing is taken into a message already complete, or after half a
// packet was read.
TEST(ReliSockAccepted, PeekedPacketsAreRefusedBehindAReadInProgress) {
    for (bool half_read : {false, true}) {
        SCOPED_TRACE(half_read ? "half a packet read" : "a message complete");
        TcpPair pair;
        ReliSock in;
        ASSERT_TRUE(in.assign_descriptor(dup(pair.b)));
        in.timeout(5);
        const Bytes first = packet(1, 100, 0x40), second = packet(1, 4, 0x50);
        // 60 of the 105 bytes are the header and 55 payload bytes, so the packet has begun but
        // cannot be completed yet.
        send_all(pair.a, first, 0, half_read ? 60 : first.size());
        in.decode();
        unsigned char byte = 0;
        if (half_read) {
            // Non-blocking mode lets the read return 0 on the incomplete packet instead of waiting
            // for the bytes that are sent only afterwards.
            in.set_non_blocking(true);
            EXPECT_EQ(in.get_bytes(&byte, 1), 0);
            in.set_non_blocking(false);
            send_all(pair.a, first, 60, first.size());
        } else {
            EXPECT_EQ(in.get_bytes(&byte, 1), 1);
        }
        send_all(pair.a, second, 0, second.size());
        Bytes buffer(4096);
        ssize_t got = recv(pair.b, buffer.data(), buffer.size(), MSG_PEEK);
        ASSERT_GT(got, 0);
        EXPECT_EQ(in.take_peeked_packets(buffer.data(), static_cast<size_t>(got)), ReliSock::kPacketStashed);
        // The half-read case delivered no payload, so all 100 bytes are still due; the other case
        // already handed out one.
        Bytes rest(half_read ? 100 : 99);
        EXPECT_EQ(in.get_bytes(rest.data(), static_cast<int>(rest.size())), static_cast<int>(rest.size()));
        EXPECT_TRUE(in.end_of_message());
        Bytes four(4);
        EXPECT_EQ(in.get_bytes(four.data(), 4), 4);
        // The second message still arrives whole and separate, so the refused peek neither lost
        // its bytes nor joined them to the first message.
        EXPECT_EQ(four, Bytes(second.begin() + 5, second.end()));
        EXPECT_TRUE(in.end_of_message());
    }
}

}  // namespace
