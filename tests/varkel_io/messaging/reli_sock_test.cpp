// ReliSock over real loopback TCP: the packet bytes on the wire, header
// checks, the MAC, partly read messages, non-blocking sends with a backlog,
// raw transfer between messages, limits on incoming messages, held
// messages, the serialized form, runs of messages already waiting (read
// with one call a packet after one look at the socket), and streams that
// read ahead of their messages.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../varkel_utils/log/debug_log_fixture.h"
#include "sock_test_data.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/selector.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Everything the sender wrote: its side is shut for writing first, so the
// reader stops at the end of its bytes instead of waiting for more.
Bytes drain(int sender_fd, int fd) {
    ::shutdown(sender_fd, SHUT_WR);
    Bytes out;
    unsigned char chunk[65536];
    ssize_t got;
    while ((got = recv(fd, chunk, sizeof chunk, 0)) > 0) out.insert(out.end(), chunk, chunk + got);
    return out;
}

void send_raw(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

struct Packet {
    int end_flag;
    Bytes payload;
};

// Cuts wire bytes into packets (digest off); fails the test on a bad cut.
std::vector<Packet> packets_of(const Bytes& wire, int header = 5) {
    std::vector<Packet> out;
    size_t at = 0;
    while (at < wire.size()) {
        EXPECT_GE(wire.size() - at, static_cast<size_t>(header));
        if (wire.size() - at < static_cast<size_t>(header)) break;
        uint32_t n = (uint32_t{wire[at + 1]} << 24) | (uint32_t{wire[at + 2]} << 16) | (uint32_t{wire[at + 3]} << 8) |
                     wire[at + 4];
        EXPECT_LE(at + header + n, wire.size());
        out.push_back({wire[at], Bytes(wire.begin() + at + header, wire.begin() + at + header + n)});
        at += header + n;
    }
    return out;
}

// What a stream logs when a packet fails its digest.
const char kDigestRefused[] = "failed its digest (from another connection, out of order, repeated or cut short?)";

Bytes header_bytes(unsigned char end_flag, uint32_t length) {
    return {end_flag, static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

using sock_test_data::pattern;

class ReliSockTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
    }
    bool logged(const std::string& text) { return buffer_text().find(text) != std::string::npos; }

public:
    // A stream on one end of a loopback pair; the pair keeps the other end.
    static std::unique_ptr<ReliSock> stream_on(int& fd) {
        auto s = std::make_unique<ReliSock>();
        EXPECT_TRUE(s->assign_descriptor(fd));
        s->timeout(20);
        fd = -1;  // the stream owns it now
        return s;
    }
    // Receives one whole message of n bytes.
    static Bytes receive(ReliSock& in, size_t n) {
        Bytes got(n);
        in.decode();
        EXPECT_EQ(in.get_bytes(got.data(), static_cast<int>(n)), static_cast<int>(n));
        EXPECT_TRUE(in.end_of_message());
        return got;
    }
    static void raw_transfer_between_messages(bool read_ahead);
    void refusal_case(const CipherKey& key, const std::vector<Bytes>& messages, const std::vector<Bytes>& packets,
                      size_t expected_whole, bool read_ahead);
};

TEST_F(ReliSockTest, OneIntegerIsThirteenBytesOnTheWire) {
    TcpPair pair;
    auto out = stream_on(pair.a);
    out->encode();
    int value = 5;
    ASSERT_TRUE(out->code(value));
    ASSERT_TRUE(out->end_of_message());
    EXPECT_EQ(drain(out->get_file_desc(), pair.b), (Bytes{1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 5}));
}

TEST_F(ReliSockTest, PayloadIsCutIntoPacketsOfTheBufferSize) {
    // Written in one call (the batched path) or in small pieces (one packet
    // at a time), the packets on the wire are the same.
    struct Case {
        size_t size;
        std::vector<size_t> packet_sizes;
    };
    const Case cases[] = {
        {5000, {4091, 909}},
        {4091, {4091}},
        {4092, {4091, 1}},
        {3 * 4091, {4091, 4091, 4091}},
    };
    for (const Case& c : cases) {
        for (size_t piece : {c.size, size_t{1000}}) {
            TcpPair pair;
            auto out = stream_on(pair.a);
            const Bytes data = pattern(c.size);
            out->encode();
            for (size_t at = 0; at < c.size; at += piece) {
                int n = static_cast<int>(std::min(piece, c.size - at));
                ASSERT_EQ(out->write_bytes(data.data() + at, n), n);
            }
            ASSERT_TRUE(out->end_of_message());
            std::vector<Packet> packets = packets_of(drain(out->get_file_desc(), pair.b));
            ASSERT_EQ(packets.size(), c.packet_sizes.size()) << c.size << " in pieces of " << piece;
            Bytes joined;
            for (size_t i = 0; i < packets.size(); ++i) {
                EXPECT_EQ(packets[i].payload.size(), c.packet_sizes[i]);
                EXPECT_EQ(packets[i].end_flag, i + 1 == packets.size() ? 1 : 0);
                joined.insert(joined.end(), packets[i].payload.begin(), packets[i].payload.end());
            }
            EXPECT_EQ(joined, data);
        }
    }
}

TEST_F(ReliSockTest, LargeMessagesRoundTripWithAndWithoutDigest) {
    for (int digest : {0, 1}) {
        TcpPair pair;
        auto out = stream_on(pair.a);
        auto in = stream_on(pair.b);
        if (digest) {
            CipherKey key(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16, CIPHER_NONE, 0);
            out->set_client_side(true);
            ASSERT_TRUE(out->set_digest_mode(1, &key, nullptr));
            ASSERT_TRUE(in->set_digest_mode(1, &key, nullptr));
        }
        const Bytes data = pattern(3 * 1024 * 1024 + 17);
        std::thread sender([&] {
            out->encode();
            EXPECT_EQ(out->write_bytes(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
            EXPECT_TRUE(out->end_of_message());
        });
        EXPECT_EQ(receive(*in, data.size()), data) << "digest " << digest;
        sender.join();
    }
}

TEST_F(ReliSockTest, EmptyMessageNeverReachesTheWire) {
    TcpPair pair;
    auto out = stream_on(pair.a);
    out->encode();
    EXPECT_FALSE(out->end_of_message());
    out->permit_one_empty_message();
    EXPECT_TRUE(out->end_of_message());
    EXPECT_FALSE(out->end_of_message());  // the permission was for one message
    EXPECT_TRUE(drain(out->get_file_desc(), pair.b).empty());
}

TEST_F(ReliSockTest, HeaderIsCheckedBeforeThePayloadIsRead) {
    struct Case {
        Bytes header;
        bool accepted;
        const char* message;
    };
    const Case cases[] = {
        {header_bytes(11, 4), false, "IO: Incoming packet header unrecognized : 0b 00 00 00 04"},
        {header_bytes(255, 4), false, "IO: Incoming packet header unrecognized"},
        {header_bytes(1, 0), false, "IO: Incoming packet improperly sized (len=0,end=1)"},
        {header_bytes(1, 0x80000000u), false, "IO: Incoming packet improperly sized"},
        {header_bytes(1, 1048577), false, "IO: Incoming packet is larger than 1MB limit (requested size 1048577)"},
        {header_bytes(1, 1048576), true, nullptr},
        {header_bytes(10, 4), true, nullptr},
    };
    for (const Case& c : cases) {
        TcpPair pair;
        auto in = stream_on(pair.b);
        uint32_t length = (uint32_t{c.header[3]} << 8) | c.header[4] | (uint32_t{c.header[2]} << 16);
        Bytes wire = c.header;
        if (c.accepted) wire.resize(wire.size() + length, 0x42);
        std::thread writer([&] { send_raw(pair.a, wire); });
        Bytes got(length);
        in->decode();
        int n = in->get_bytes(got.data(), static_cast<int>(length));
        writer.join();
        if (c.accepted) {
            EXPECT_EQ(n, static_cast<int>(length));
            EXPECT_TRUE(in->end_of_message());
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_TRUE(logged(c.message)) << c.message;
        }
    }
}

// Forwards the sender's bytes to the receiver, flipping one of them when
// asked (flip_at >= 0).
void flipping_proxy(int sender, int from, int to, long flip_at) {
    Bytes wire = drain(sender, from);
    if (flip_at >= 0) {
        ASSERT_GT(wire.size(), static_cast<size_t>(flip_at));
        wire[static_cast<size_t>(flip_at)] ^= 0x01;
    }
    send_raw(to, wire);
}

// A sender and a receiver with the digest on, joined through a proxy.
struct DigestLink {
    TcpPair sender_side, receiver_side;
    std::unique_ptr<ReliSock> out, in;
    DigestLink() {
        out = ReliSockTest::stream_on(sender_side.a);
        in = ReliSockTest::stream_on(receiver_side.b);
        CipherKey key(reinterpret_cast<const unsigned char*>("secret-digest-key"), 17, CIPHER_NONE, 0);
        // The two ends' directions, as a connect and an accept leave them.
        out->set_client_side(true);
        EXPECT_TRUE(out->set_digest_mode(1, &key, nullptr));
        EXPECT_TRUE(in->set_digest_mode(1, &key, nullptr));
    }
    void forward(long flip_at) { flipping_proxy(out->get_file_desc(), sender_side.b, receiver_side.a, flip_at); }
};

TEST_F(ReliSockTest, DigestCatchesAFlippedPayloadByte) {
    for (bool flip : {false, true}) {
        DigestLink link;
        link.out->encode();
        int value = 1234;
        ASSERT_TRUE(link.out->code(value));
        ASSERT_TRUE(link.out->end_of_message());
        // The 21-byte header, then the 8 payload bytes: flip the value's last.
        link.forward(flip ? 21 + 7 : -1);
        link.in->decode();
        int got = 0;
        EXPECT_EQ(link.in->code(got), flip ? 0 : 1);
        EXPECT_EQ(got, flip ? 0 : 1234);
        EXPECT_EQ(logged(kDigestRefused), flip);
    }
}

TEST_F(ReliSockTest, LaterPacketsOfALongMessageAreCheckedToo) {
    // Packets after the first are taken in bulk when they have arrived:
    // a bad header or a changed byte there must fail the read all the same.
    struct Case {
        Bytes second_header;
        const char* message;
    };
    const Case cases[] = {
        {header_bytes(11, 10), "IO: Incoming packet header unrecognized"},
        {header_bytes(1, 0), "IO: Incoming packet improperly sized"},
        {header_bytes(0, 2000000), "IO: Incoming packet is larger than 1MB limit"},
    };
    for (const Case& c : cases) {
        TcpPair pair;
        auto in = stream_on(pair.b);
        Bytes wire = header_bytes(0, 3000);
        wire.resize(wire.size() + 3000, 0x33);
        wire.insert(wire.end(), c.second_header.begin(), c.second_header.end());
        wire.resize(wire.size() + 10, 0x44);
        send_raw(pair.a, wire);
        ::shutdown(pair.a, SHUT_WR);
        in->decode();
        char byte;
        EXPECT_EQ(in->get_bytes(&byte, 1), 0) << c.message;
        EXPECT_TRUE(logged(c.message)) << c.message;
    }

    DigestLink link;
    const Bytes data = pattern(20000);
    link.out->encode();
    ASSERT_EQ(link.out->write_bytes(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    ASSERT_TRUE(link.out->end_of_message());
    // A payload byte of the third packet.
    link.forward(2 * 4096 + 21 + 100);
    auto& in = link.in;
    Bytes got(data.size());
    in->decode();
    EXPECT_EQ(in->get_bytes(got.data(), static_cast<int>(got.size())), 0);
    EXPECT_TRUE(logged(kDigestRefused));
}

TEST_F(ReliSockTest, PartlyReadMessageLeavesTheNextIntact) {
    TcpPair pair;
    auto out = stream_on(pair.a);
    auto in = stream_on(pair.b);
    out->encode();
    for (int v : {1, 2, 3}) ASSERT_TRUE(out->code(v));
    ASSERT_TRUE(out->end_of_message());
    int next = 99;
    ASSERT_TRUE(out->code(next));
    ASSERT_TRUE(out->end_of_message());

    in->decode();
    int got = 0;
    ASSERT_TRUE(in->code(got));
    EXPECT_EQ(got, 1);
    EXPECT_FALSE(in->at_end_of_message());
    EXPECT_FALSE(in->end_of_message());
    EXPECT_TRUE(logged("16 untouched bytes"));
    ASSERT_TRUE(in->code(got));
    EXPECT_EQ(got, 99);
    EXPECT_TRUE(in->at_end_of_message());
    EXPECT_TRUE(in->end_of_message());
}

TEST_F(ReliSockTest, NonBlockingSendBuildsABacklogThatFinishCompletes) {
    // More than one packet may carry, so the backlog must go out as several
    // packets or the receiver would refuse it.
    for (size_t size : {size_t{300000}, size_t{3 * 1024 * 1024}}) {
        TcpPair pair;
        int small = 65536;
        setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(pair.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        auto out = stream_on(pair.a);
        auto in = stream_on(pair.b);
        const Bytes data = pattern(size);
        out->set_non_blocking(true);
        out->encode();
        ASSERT_EQ(out->write_bytes(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
        EXPECT_TRUE(out->end_of_message_nonblocking());
        EXPECT_TRUE(out->has_backlog());
        EXPECT_TRUE(out->is_non_blocking());

        Bytes got;
        std::thread receiver([&] {
            got = receive(*in, data.size());
            // Everything sent has arrived (or the read failed): either way
            // the sender's loop must end.
            ::shutdown(in->get_file_desc(), SHUT_RDWR);
        });
        int result = ReliSock::kPacketStashed;
        for (int round = 0; round < 100000 && result != ReliSock::kPacketDone; ++round) {
            out->clear_backlog_flag();
            result = out->finish_end_of_message();
            ASSERT_NE(result, ReliSock::kPacketFailed);
            if (result != ReliSock::kPacketDone) {
                pollfd p{out->get_file_desc(), POLLOUT, 0};
                poll(&p, 1, 1000);
            }
        }
        receiver.join();
        EXPECT_EQ(result, ReliSock::kPacketDone);
        EXPECT_EQ(got, data) << size;
    }
}

TEST_F(ReliSockTest, RawTransferTravelsBetweenFramedMessages) {
    for (bool read_ahead : {false, true}) {
        SCOPED_TRACE(read_ahead ? "reading ahead" : "plain");
        raw_transfer_between_messages(read_ahead);
    }
}

// 7, the raw bytes, then 8 in a message of its own.
void send_raw_between(ReliSock& out, const Bytes& raw) {
    out.encode();
    int before = 7;
    EXPECT_TRUE(out.code(before));
    EXPECT_EQ(out.put_bytes_nobuffer(reinterpret_cast<const char*>(raw.data()), static_cast<int>(raw.size())),
              static_cast<int>(raw.size()));
    EXPECT_TRUE(out.end_of_message());  // nothing left to send
    int after = 8;
    EXPECT_TRUE(out.code(after));
    EXPECT_TRUE(out.end_of_message());
}

// The message's next integer; -1 when none could be read.
int next_number(ReliSock& in) {
    int value = -1;
    return in.code(value) ? value : -1;
}

// What send_raw_between sent arrives as it was sent.
void receive_raw_between(ReliSock& in, const Bytes& raw) {
    in.decode();
    EXPECT_EQ(next_number(in), 7);
    Bytes got(raw.size());
    EXPECT_EQ(in.get_bytes_nobuffer(reinterpret_cast<char*>(got.data()), static_cast<int>(got.size())),
              static_cast<int>(got.size()));
    EXPECT_EQ(got, raw);
    EXPECT_TRUE(in.end_of_message());
    EXPECT_EQ(next_number(in), 8);
    EXPECT_TRUE(in.end_of_message());
}

void ReliSockTest::raw_transfer_between_messages(bool read_ahead) {
    TcpPair pair;
    auto out = stream_on(pair.a);
    auto in = stream_on(pair.b);
    in->set_read_ahead(read_ahead);
    const Bytes raw = pattern(200000);
    std::thread sender([&] { send_raw_between(*out, raw); });
    receive_raw_between(*in, raw);
    sender.join();
}

TEST_F(ReliSockTest, IncomingMessageLimitsFailTheReadCleanly) {
    struct Case {
        const char* key;
        const char* value;
        int packets;
        uint32_t length;
    };
    // One message that crosses the limit: five packets against three, and
    // three packets of 400000 bytes against 1 MiB.
    const Case cases[] = {
        {"TCP_MESSAGE_MAX_PACKETS", "3", 5, 1000},
        {"TCP_MESSAGE_MAX_BYTES", "1048576", 3, 400000},
    };
    for (const Case& c : cases) {
        param_table_clear();
        param_table_set(c.key, c.value);
        TcpPair pair;
        auto in = stream_on(pair.b);
        Bytes wire;
        const uint32_t length = c.length;
        for (int i = 0; i < c.packets; ++i) {
            Bytes h = header_bytes(i + 1 == c.packets ? 1 : 0, length);
            wire.insert(wire.end(), h.begin(), h.end());
            wire.resize(wire.size() + length, 0x11);
        }
        std::thread writer([&] { send_raw(pair.a, wire); });
        in->decode();
        char byte;
        EXPECT_EQ(in->get_bytes(&byte, 1), 0) << c.key;
        EXPECT_TRUE(logged("is larger than the limits")) << c.key;
        ::shutdown(in->get_file_desc(), SHUT_RDWR);
        writer.join();
    }
}

TEST_F(ReliSockTest, PeerClosingBetweenMessagesIsNoticed) {
    TcpPair pair;
    auto in = stream_on(pair.b);
    ::close(pair.a);
    pair.a = -1;
    in->decode();
    int value = 0;
    EXPECT_FALSE(in->code(value));
    EXPECT_TRUE(in->peer_closed_connection());
}

TEST_F(ReliSockTest, MsgReadyDoesNotWaitForAMissingMessage) {
    TcpPair pair;
    auto out = stream_on(pair.a);
    auto in = stream_on(pair.b);
    EXPECT_FALSE(in->msgReady());
    EXPECT_TRUE(in->read_would_block());
    EXPECT_FALSE(in->is_non_blocking());
    out->encode();
    int value = 3;
    ASSERT_TRUE(out->code(value));
    ASSERT_TRUE(out->end_of_message());
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
        pollfd p{in->get_file_desc(), POLLIN, 0};
        poll(&p, 1, 1000);
        ready = in->msgReady();
    }
    EXPECT_TRUE(ready);
}

TEST_F(ReliSockTest, DigestChangeWaitsForAnEmptyBuffer) {
    CipherKey key(reinterpret_cast<const unsigned char*>("k"), 1, CIPHER_NONE, 0);
    ReliSock s;
    EXPECT_FALSE(s.setup_digest(1, nullptr));  // a digest needs a key
    s.encode();
    EXPECT_TRUE(s.setup_digest(1, &key));
    TcpPair pair;
    auto out = stream_on(pair.a);
    out->encode();
    int value = 1;
    ASSERT_TRUE(out->code(value));
    EXPECT_FALSE(out->setup_digest(0, nullptr));
    ASSERT_TRUE(out->end_of_message());
    EXPECT_TRUE(out->setup_digest(0, nullptr));
}

TEST_F(ReliSockTest, SerializedFormRestoresAndRefusesAUserField) {
    TcpPair pair;
    auto s = stream_on(pair.a);
    CipherKey key(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16, CIPHER_NONE, 0);
    ASSERT_TRUE(s->set_digest_mode(1, &key, nullptr));
    std::unique_ptr<char, decltype(&free)> text(s->serialize(), &free);
    ASSERT_TRUE(text);
    std::string serialized = text.get();
    const std::string peer = s->peer_contact_text();
    EXPECT_NE(serialized.find("*0*" + peer + "*0*"), std::string::npos) << serialized;

    ReliSock restored;
    const char* rest = restored.restore_from_text(serialized.c_str());
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(*rest, '\0');
    EXPECT_EQ(restored.digest_mode(), 1);
    EXPECT_STREQ(restored.peer_contact_text(), peer.c_str());
    restored.forget_descriptor();  // the original owns it

    ReliSock impostor;
    EXPECT_EQ(impostor.restore_from_text((serialized + "5*alice").c_str()), nullptr);
    EXPECT_FALSE(impostor.hasAuthenticated());
    impostor.forget_descriptor();

    std::unique_ptr<Stream> copy(s->clone());
    EXPECT_NE(static_cast<ReliSock*>(copy.get())->get_file_desc(), s->get_file_desc());
    EXPECT_EQ(static_cast<ReliSock*>(copy.get())->digest_mode(), 1);
}

// True once fd has bytes to read (real time, at most `seconds`).
bool readable_within(int fd, int seconds) {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, seconds * 1000) > 0;
}

TEST_F(ReliSockTest, HeldMessagesReachTheWireUnchangedAndTogether) {
    struct Case {
        const char* what;
        int messages;
        int size;
        int digest;
        // Whether bytes go out before the release: past the held limit,
        // and for a long message written in one piece, which goes out
        // directly after what is held.
        bool written_before_release;
    };
    const Case cases[] = {
        {"small messages", 100, 40, 0, false},
        {"small messages with a digest", 100, 40, 1, false},
        {"messages of several packets", 3, 10000, 0, true},
        {"past the held limit", 1200, 60, 0, true},
    };
    for (const Case& c : cases) {
        Bytes wire[2];
        for (bool hold : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (hold ? ", held" : ", written at once"));
            TcpPair pair;
            auto out = stream_on(pair.a);
            if (c.digest) {
                CipherKey key(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16, CIPHER_NONE, 0);
                ASSERT_TRUE(out->set_digest_mode(1, &key, nullptr));
            }
            std::atomic<bool> ended{false}, go{false}, released{false};
            std::thread sender([&] {
                if (hold) out->hold_messages();
                out->encode();
                for (int m = 0; m < c.messages; ++m) {
                    const Bytes data = pattern(static_cast<size_t>(c.size + m % 3));
                    EXPECT_EQ(out->write_bytes(data.data(), static_cast<int>(data.size())),
                              static_cast<int>(data.size()));
                    EXPECT_TRUE(out->end_of_message());
                }
                ended = true;
                while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                released = true;
                EXPECT_TRUE(out->release_messages());
                ::shutdown(out->get_file_desc(), SHUT_WR);
            });
            if (hold && c.written_before_release) {
                EXPECT_TRUE(readable_within(pair.b, 20));
                EXPECT_FALSE(released);
            } else if (hold) {
                for (int i = 0; i < 20000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ASSERT_TRUE(ended);
                EXPECT_FALSE(readable_within(pair.b, 0));
            }
            go = true;
            unsigned char chunk[65536];
            ssize_t got;
            Bytes& bytes = wire[hold ? 1 : 0];
            while ((got = recv(pair.b, chunk, sizeof chunk, 0)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
            sender.join();
        }
        EXPECT_FALSE(wire[0].empty());
        EXPECT_TRUE(wire[0] == wire[1]) << c.what << ": " << wire[0].size() << " and " << wire[1].size() << " bytes";
    }
}

TEST_F(ReliSockTest, AReadOrACloseWritesWhatIsHeld) {
    TcpPair pair;
    auto out = stream_on(pair.a);
    auto in = stream_on(pair.b);
    std::thread peer([&] {
        in->decode();
        int request = 0;
        EXPECT_TRUE(in->code(request));
        EXPECT_TRUE(in->end_of_message());
        in->encode();
        int reply = request + 1;
        EXPECT_TRUE(in->code(reply));
        EXPECT_TRUE(in->end_of_message());
    });
    out->hold_messages();
    out->encode();
    int request = 41;
    ASSERT_TRUE(out->code(request));
    ASSERT_TRUE(out->end_of_message());
    out->decode();
    int reply = 0;
    EXPECT_TRUE(out->code(reply));  // waits for the peer, which waits for the request
    EXPECT_EQ(reply, 42);
    EXPECT_TRUE(out->end_of_message());
    peer.join();

    out->encode();
    int last = 7;
    ASSERT_TRUE(out->code(last));
    ASSERT_TRUE(out->end_of_message());
    EXPECT_FALSE(readable_within(in->get_file_desc(), 0));
    out->close();
    in->decode();
    int got = 0;
    EXPECT_TRUE(in->code(got));
    EXPECT_EQ(got, 7);
}

TEST_F(ReliSockTest, AFailedWriteOfHeldMessagesIsReported) {
    TcpPair pair;
    auto out = stream_on(pair.a);
    ::shutdown(out->get_file_desc(), SHUT_WR);
    out->hold_messages();
    out->encode();
    const Bytes data = pattern(1000);
    // Held until the limit: the write that fails is the one past it.
    bool ended = true;
    int sent = 0;
    for (; sent < 200 && ended; ++sent) {
        ended = out->write_bytes(data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size()) &&
                out->end_of_message();
    }
    EXPECT_FALSE(ended);
    EXPECT_GT(sent, 10);
    ASSERT_TRUE(out->code(sent));
    ASSERT_TRUE(out->end_of_message());
    EXPECT_FALSE(out->release_messages());
}

// Messages of the given sizes, each of its own bytes.
std::vector<Bytes> messages_of(const std::vector<size_t>& sizes) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < sizes.size(); ++i) {
        Bytes m = pattern(sizes[i] + i);
        m.resize(sizes[i]);
        if (!m.empty()) m[0] = static_cast<unsigned char>(i);
        out.push_back(m);
    }
    return out;
}

// What a stream puts on the wire for the messages (with the MAC when a
// key is given, in the client's direction unless told otherwise).
Bytes wire_of(const std::vector<Bytes>& messages, const CipherKey* key = nullptr, bool client_side = true) {
    TcpPair pair;
    auto out = ReliSockTest::stream_on(pair.a);
    if (key) {
        out->set_client_side(client_side);
        EXPECT_TRUE(out->set_digest_mode(1, key, nullptr));
    }
    std::thread writer([&] {
        out->encode();
        for (const Bytes& m : messages) {
            EXPECT_EQ(out->write_bytes(m.data(), static_cast<int>(m.size())), static_cast<int>(m.size()));
            EXPECT_TRUE(out->end_of_message());
        }
        ::shutdown(out->get_file_desc(), SHUT_WR);
    });
    Bytes wire;
    unsigned char chunk[65536];
    ssize_t got;
    while ((got = recv(pair.b, chunk, sizeof chunk, 0)) > 0) wire.insert(wire.end(), chunk, chunk + got);
    writer.join();
    return wire;
}

// The messages' wire form sent in pieces of `piece` bytes (0: whole), then
// the end of the connection: each message is read back whole, and then the
// end.
void read_back_in_pieces(const std::vector<Bytes>& messages, size_t piece, CipherKey* key, bool read_ahead) {
    const Bytes wire = wire_of(messages, key);
    TcpPair pair;
    auto in = ReliSockTest::stream_on(pair.b);
    in->set_read_ahead(read_ahead);
    if (key) {
        ASSERT_TRUE(in->set_digest_mode(1, key, nullptr));
    }
    std::thread writer([&] {
        const size_t step = piece ? piece : wire.size();
        for (size_t at = 0; at < wire.size(); at += step) {
            send_raw(pair.a, Bytes(wire.begin() + at, wire.begin() + std::min(wire.size(), at + step)));
        }
        ::shutdown(pair.a, SHUT_WR);
    });
    for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(ReliSockTest::receive(*in, messages[i].size()), messages[i])
            << "piece " << piece << ", message " << i;
    }
    in->decode();
    int more = 0;
    EXPECT_FALSE(in->code(more)) << "piece " << piece;
    EXPECT_TRUE(in->peer_closed_connection()) << "piece " << piece;
    writer.join();
}

TEST_F(ReliSockTest, ARunOfMessagesArrivesWholeHoweverItsBytesAreCut) {
    // One packet, several packets, exactly one full packet and one byte
    // more, between tiny ones: cut into pieces of every kind, also inside
    // headers, and followed by the end of the connection.
    std::vector<size_t> sizes;
    for (int i = 0; i < 5; ++i) {
        for (size_t n : {1, 13, 300, 4096, 4097, 9000, 1211}) sizes.push_back(n);
    }
    const std::vector<Bytes> messages = messages_of(sizes);
    CipherKey key(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16, CIPHER_NONE, 0);
    struct Case {
        size_t piece;
        bool digest;
    };
    const Case cases[] = {{1, false},    {3, false},     {7, true},  {1211, false},
                          {4101, false}, {65536, false}, {0, false}, {0, true}};
    for (const Case& c : cases) {
        for (bool read_ahead : {false, true}) {
            SCOPED_TRACE(read_ahead ? "reading ahead" : "plain");
            read_back_in_pieces(messages, c.piece, c.digest ? &key : nullptr, read_ahead);
        }
    }
}

TEST_F(ReliSockTest, MessagesAlreadyWaitingStayVisibleToEveryWaiter) {
    // The stream has looked at all of them after the first few; each one
    // still waits in the socket until it is read, so poll, the Selector
    // and msgReady() see it, and nothing is seen once all are read.
    const std::vector<Bytes> messages = messages_of(std::vector<size_t>(14, 100));
    const Bytes wire = wire_of(messages);
    const size_t each = wire.size() / messages.size();
    TcpPair pair;
    auto in = stream_on(pair.b);
    // All but the second half of the last message.
    send_raw(pair.a, Bytes(wire.begin(), wire.end() - static_cast<long>(each / 2)));
    for (size_t i = 0; i < 11; ++i) ASSERT_EQ(receive(*in, 100), messages[i]) << i;
    const int fd = in->get_file_desc();
    EXPECT_TRUE(readable_within(fd, 0));
    Selector selector;
    selector.add_fd(fd, Selector::IO_READ);
    selector.set_wait(0);
    selector.execute();
    EXPECT_TRUE(selector.fd_ready(fd, Selector::IO_READ));
    // The twelfth through the non-blocking path, the thirteenth blocking.
    EXPECT_TRUE(in->msgReady());
    EXPECT_EQ(receive(*in, 100), messages[11]);
    EXPECT_EQ(receive(*in, 100), messages[12]);
    // Half a message waits: readable, but not a message yet.
    EXPECT_TRUE(readable_within(fd, 0));
    EXPECT_FALSE(in->msgReady());
    send_raw(pair.a, Bytes(wire.end() - static_cast<long>(each / 2), wire.end()));
    EXPECT_EQ(receive(*in, 100), messages[13]);
    EXPECT_FALSE(readable_within(fd, 0));
    EXPECT_FALSE(in->msgReady());
    EXPECT_TRUE(in->read_would_block());
}

TEST_F(ReliSockTest, BytesTakenByAnotherReaderFailTheReadInsteadOfMisframingIt) {
    // Only what the read itself takes is ever delivered: when something
    // else took bytes the stream had looked at, the read fails and says so.
    std::vector<size_t> sizes;
    for (size_t i = 0; i < 14; ++i) sizes.push_back(100 + 10 * i);
    const std::vector<Bytes> messages = messages_of(sizes);
    TcpPair pair;
    auto in = stream_on(pair.b);
    send_raw(pair.a, wire_of(messages));
    for (size_t i = 0; i < 10; ++i) ASSERT_EQ(receive(*in, sizes[i]), messages[i]) << i;
    Bytes taken(5 + sizes[10]);
    ASSERT_EQ(recv(in->get_file_desc(), taken.data(), taken.size(), MSG_WAITALL), static_cast<ssize_t>(taken.size()));
    Bytes got(sizes[11]);
    in->decode();
    EXPECT_EQ(in->get_bytes(got.data(), static_cast<int>(got.size())), 0);
    EXPECT_TRUE(logged("changed between look and read"));
}

// Whether the thread waits in a call that waits for a socket (the read of a
// stream with a time limit waits in select or poll, without one in recv).
bool waiting_for_socket(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(file >> number)) return false;  // "running"
    for (long waiting : {long{SYS_select}, long{SYS_poll}, long{SYS_pselect6}, long{SYS_ppoll}, long{SYS_recvfrom}}) {
        if (number == waiting) return true;
    }
    return false;
}

TEST_F(ReliSockTest, AMessageCutAfterALookIsReadWholeOnceTheRestArrives) {
    // The reader catches up with the writer: after a run of messages read
    // through a look, the next one has arrived only in part.  Cut inside
    // its header, right after it, inside the payload and one byte short of
    // the first packet, for a one-packet and a three-packet message: the
    // read waits for the rest and every message comes whole, the ones after
    // it too.  With the connection ended at the cut instead, the read fails
    // and the next one finds the connection closed.
    struct Case {
        size_t size;
        size_t cut;
        bool rest_follows;
    };
    const Case cases[] = {{1211, 2, true},    {1211, 5, true},    {1211, 6, true}, {1211, 600, true},
                          {1211, 1215, true}, {9000, 4100, true}, {9000, 9, true}, {1211, 5, false},
                          {1211, 600, false}, {9000, 4100, false}};
    for (const Case& c : cases) {
        std::vector<size_t> sizes(10, 100);
        sizes.push_back(c.size);
        sizes.push_back(100);
        sizes.push_back(300);
        const std::vector<Bytes> messages = messages_of(sizes);
        const Bytes wire = wire_of(messages);
        const long cut = static_cast<long>(10 * (5 + 100) + c.cut);
        TcpPair pair;
        auto in = stream_on(pair.b);
        send_raw(pair.a, Bytes(wire.begin(), wire.begin() + cut));
        std::atomic<pid_t> reader_tid{0};
        std::vector<Bytes> got;
        bool failed_at_cut = false;
        bool then_closed = false;
        std::thread reader([&] {
            for (size_t i = 0; i < 10; ++i) got.push_back(receive(*in, 100));
            reader_tid = gettid();
            if (!c.rest_follows) {
                Bytes cut_message(c.size);
                in->decode();
                failed_at_cut = in->get_bytes(cut_message.data(), static_cast<int>(c.size)) == 0;
                int more = 0;
                then_closed = !in->code(more) && in->peer_closed_connection();
                return;
            }
            for (size_t i = 10; i < messages.size(); ++i) got.push_back(receive(*in, sizes[i]));
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while ((reader_tid == 0 || !waiting_for_socket(reader_tid)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        if (c.rest_follows) {
            send_raw(pair.a, Bytes(wire.begin() + cut, wire.end()));
        } else {
            ::shutdown(pair.a, SHUT_WR);
        }
        reader.join();
        const std::string where = std::to_string(c.size) + " cut at " + std::to_string(c.cut);
        if (c.rest_follows) {
            EXPECT_EQ(got, messages) << where;
        } else {
            EXPECT_TRUE(failed_at_cut) << where;
            EXPECT_TRUE(then_closed) << where;
        }
    }
}

TEST_F(ReliSockTest, MessagesOfVeryDifferentSizesComeWholeOneAfterAnother) {
    // A message read through a look reuses the last one's buffer, and the
    // later packets of a long one are taken with a peek sized to what the
    // message has brought so far: tiny, full-packet, long and very long
    // messages in every order, sent whole, in small pieces (each message
    // split across many reads) and in pieces a packet and a bit long.
    const std::vector<size_t> sizes = {4000, 10,   4091,        1,   3000, 70000, 5,    4092,  300000,
                                       2,    1211, 1048576 + 7, 100, 9000, 1,     4091, 65536, 3};
    const std::vector<Bytes> messages = messages_of(sizes);
    CipherKey key(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16, CIPHER_NONE, 0);
    struct Case {
        size_t piece;
        bool digest;
    };
    const Case cases[] = {{0, false}, {0, true}, {13, false}, {4101, false}, {4101, true}};
    for (const Case& c : cases) {
        for (bool read_ahead : {false, true}) {
            SCOPED_TRACE(read_ahead ? "reading ahead" : "plain");
            read_back_in_pieces(messages, c.piece, c.digest ? &key : nullptr, read_ahead);
        }
    }
}

TEST_F(ReliSockTest, TextsAreReadInPlaceWhereverTheyLie) {
    // Texts read in place: the null string, the empty one, short ones, one
    // that crosses from one packet into the next and one longer than a
    // packet, in one message and each in a message of its own, after
    // messages of other sizes were read through the same buffers.
    const std::string crossing(4080, 'c');
    const std::string longer(9000, 'l');
    const std::vector<const char*> texts = {"first",        nullptr, "", "MyType = \"Job\"", crossing.c_str(), nullptr,
                                            longer.c_str(), "x",     ""};
    for (bool one_message : {true, false}) {
        TcpPair pair;
        auto out = stream_on(pair.a);
        auto in = stream_on(pair.b);
        std::thread writer([&] {
            out->encode();
            for (int n : {7, 3000, 1}) {
                const Bytes filler = pattern(static_cast<size_t>(n));
                EXPECT_EQ(out->write_bytes(filler.data(), n), n);
                EXPECT_TRUE(out->end_of_message());
            }
            for (const char* text : texts) {
                EXPECT_TRUE(out->put_null_text(text));
                EXPECT_TRUE(one_message || out->end_of_message());
            }
            EXPECT_TRUE(!one_message || out->end_of_message());
        });
        for (size_t n : {7, 3000, 1}) ASSERT_EQ(receive(*in, n), pattern(n));
        in->decode();
        for (size_t i = 0; i < texts.size(); ++i) {
            const char* got = "(not read)";
            int count = -1;
            ASSERT_TRUE(in->read_text_in_place(got, count)) << i;
            if (!texts[i]) {
                EXPECT_EQ(got, nullptr) << i;
                EXPECT_EQ(count, 0) << i;
            } else {
                ASSERT_NE(got, nullptr) << i;
                EXPECT_EQ(std::string(got), texts[i]) << i;
                EXPECT_EQ(count, static_cast<int>(strlen(texts[i])) + 1) << i;
            }
            EXPECT_TRUE(one_message || in->end_of_message()) << i;
        }
        EXPECT_TRUE(!one_message || in->end_of_message());
        writer.join();
    }
}

}  // namespace

namespace {

// The packets of wire bytes with the digest on, each whole (header, code
// and payload).
std::vector<Bytes> digest_packets(const Bytes& wire) {
    std::vector<Bytes> out;
    for (size_t at = 0; at + ReliSock::kDigestHeaderSize <= wire.size();) {
        const size_t n =
            (size_t{wire[at + 1]} << 24) | (size_t{wire[at + 2]} << 16) | (size_t{wire[at + 3]} << 8) | wire[at + 4];
        const size_t end = std::min(wire.size(), at + ReliSock::kDigestHeaderSize + n);
        out.emplace_back(wire.begin() + at, wire.begin() + end);
        at = end;
    }
    return out;
}

// Each packet's code covers its connection's key, its direction, its place
// in the stream and its end flag: two messages (three packets and one)
// arrive whole only as they were sent.  Otherwise the reader refuses the
// first packet out of place, reads nothing after it, logs it, and shuts
// the connection, so the sender sees its end.
TEST_F(ReliSockTest, DigestRefusesPacketsOutOfPlace) {
    const CipherKey key(reinterpret_cast<const unsigned char*>("connection-one-key"), 18, CIPHER_NONE, 0);
    const CipherKey other(reinterpret_cast<const unsigned char*>("connection-two-key"), 18, CIPHER_NONE, 0);
    const std::vector<Bytes> messages = {pattern(9000), pattern(100)};
    const std::vector<Bytes> sent = digest_packets(wire_of(messages, &key));
    const std::vector<Bytes> elsewhere = digest_packets(wire_of(messages, &other));
    const std::vector<Bytes> reflected = digest_packets(wire_of(messages, &key, false));
    ASSERT_EQ(sent.size(), 4u);
    Bytes end_flag_set = sent[0];
    end_flag_set[0] = 1;
    struct Case {
        const char* what;
        std::vector<Bytes> packets;
        size_t whole;  // messages read whole before the refusal
    };
    const Case cases[] = {
        {"as sent", sent, 2},
        {"two packets swapped", {sent[1], sent[0], sent[2], sent[3]}, 0},
        {"a packet repeated", {sent[0], sent[0], sent[1], sent[2], sent[3]}, 0},
        {"a message's last packet left out", {sent[0], sent[1], sent[3]}, 0},
        {"an end flag set on the way", {end_flag_set, sent[1], sent[2], sent[3]}, 0},
        {"a message of another connection", {sent[0], sent[1], sent[2], elsewhere[3]}, 1},
        {"the other direction's packets", reflected, 0},
    };
    for (const Case& c : cases) {
        for (bool read_ahead : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (read_ahead ? ", reading ahead" : ""));
            refusal_case(key, messages, c.packets, c.whole, read_ahead);
        }
    }
}

// The packets sent, then the end of the sender's side: `expected_whole`
// messages arrive, and a refusal is logged and shuts the connection.
void ReliSockTest::refusal_case(const CipherKey& key, const std::vector<Bytes>& messages,
                                const std::vector<Bytes>& packets, size_t expected_whole, bool read_ahead) {
    {
        install_buffer(0);
        TcpPair pair;
        auto in = stream_on(pair.b);
        in->set_read_ahead(read_ahead);
        ASSERT_TRUE(in->set_digest_mode(1, &key, nullptr));
        Bytes wire;
        for (const Bytes& packet : packets) wire.insert(wire.end(), packet.begin(), packet.end());
        send_raw(pair.a, wire);
        ::shutdown(pair.a, SHUT_WR);
        in->decode();
        size_t whole = 0;
        for (const Bytes& m : messages) {
            Bytes got(m.size());
            if (in->get_bytes(got.data(), static_cast<int>(got.size())) != static_cast<int>(got.size()) ||
                !in->end_of_message() || got != m)
                break;
            ++whole;
        }
        EXPECT_EQ(whole, expected_whole);
        const bool refused = expected_whole < messages.size();
        EXPECT_EQ(logged(kDigestRefused), refused);
        // The reader's end: shut at the refusal, open otherwise.
        struct pollfd p = {pair.a, POLLIN, 0};
        unsigned char byte;
        EXPECT_EQ(::poll(&p, 1, 0) == 1 && recv(pair.a, &byte, 1, MSG_DONTWAIT) == 0, refused);
    }
}

// A copy of a stream under the digest (a handler's thread, a child) goes on
// where the original stopped, in the same directions: the next message
// each way verifies on the copy, whose reply verifies at the original's peer.
TEST_F(ReliSockTest, ACopyUnderTheDigestGoesOnWhereTheOriginalStopped) {
    const CipherKey key(reinterpret_cast<const unsigned char*>("connection-one-key"), 18, CIPHER_NONE, 0);
    TcpPair pair;
    auto client = stream_on(pair.a);
    auto server = stream_on(pair.b);
    client->set_client_side(true);
    ASSERT_TRUE(client->set_digest_mode(1, &key, nullptr));
    ASSERT_TRUE(server->set_digest_mode(1, &key, nullptr));
    int value = 1;
    for (int i = 0; i < 3; ++i) {
        client->encode();
        ASSERT_TRUE(client->code(value) && client->end_of_message());
        server->decode();
        ASSERT_TRUE(server->code(value) && server->end_of_message());
        server->encode();
        ASSERT_TRUE(server->code(value) && server->end_of_message());
        client->decode();
        ASSERT_TRUE(client->code(value) && client->end_of_message());
    }
    std::unique_ptr<Stream> copy(server->clone());
    int next = 41, got = 0;
    client->encode();
    ASSERT_TRUE(client->code(next) && client->end_of_message());
    copy->decode();
    EXPECT_TRUE(copy->code(got) && copy->end_of_message());
    EXPECT_EQ(got, 41);
    copy->encode();
    ++got;
    ASSERT_TRUE(copy->code(got) && copy->end_of_message());
    client->decode();
    EXPECT_TRUE(client->code(next) && client->end_of_message());
    EXPECT_EQ(next, 42);
    EXPECT_FALSE(logged(kDigestRefused));
}

// A peer writes a run of messages and then stays silent with the
// connection open.  A stream reading ahead takes them all with its first
// read: the socket is empty after the first message, yet every message
// comes (a read that waited on the socket for bytes already taken would
// wait out the stream's 20 seconds and fail), and every waiter is told of
// the bytes held.  Once all are read nothing is left to report.
TEST_F(ReliSockTest, ARunReadAheadIsServedWithoutWaitingOnTheSocket) {
    const std::vector<Bytes> messages = messages_of(std::vector<size_t>(40, 300));
    TcpPair pair;
    auto in = stream_on(pair.b);
    in->set_read_ahead(true);
    send_raw(pair.a, wire_of(messages));
    ASSERT_EQ(receive(*in, 300), messages[0]);
    const int fd = in->get_file_desc();
    EXPECT_FALSE(readable_within(fd, 0));
    for (size_t i = 1; i < messages.size(); ++i) {
        ASSERT_TRUE(in->input_buffered()) << i;
        EXPECT_TRUE(in->peer_closed_or_ready()) << i;
        EXPECT_TRUE(in->msgReady()) << i;
        ASSERT_EQ(receive(*in, 300), messages[i]) << i;
    }
    EXPECT_FALSE(in->input_buffered());
    EXPECT_FALSE(in->peer_closed_or_ready());
    EXPECT_FALSE(in->msgReady());
    EXPECT_TRUE(in->read_would_block());
}

// A descriptor whose reader holds bytes already read is ready for a
// Selector told so, though poll sees nothing on it; the others it watches
// are reported as poll finds them, and one taken out is not reported.
TEST_F(ReliSockTest, ASelectorReportsADescriptorWithBytesHeldReady) {
    TcpPair held, quiet, busy;
    ASSERT_EQ(send(busy.a, "x", 1, MSG_NOSIGNAL), 1);
    Selector selector;
    selector.add_ready_fd(held.b, Selector::IO_READ);
    selector.add_fd(quiet.b, Selector::IO_READ);
    selector.add_fd(busy.b, Selector::IO_READ);
    selector.set_wait(20);
    selector.execute();
    ASSERT_TRUE(selector.any_ready());
    EXPECT_TRUE(selector.fd_ready(held.b, Selector::IO_READ));
    EXPECT_FALSE(selector.fd_ready(quiet.b, Selector::IO_READ));
    EXPECT_TRUE(selector.fd_ready(busy.b, Selector::IO_READ));
    EXPECT_EQ(selector.last_result(), 2);
    selector.delete_fd(held.b, Selector::IO_READ);
    selector.execute();
    EXPECT_FALSE(selector.fd_ready(held.b, Selector::IO_READ));
    EXPECT_TRUE(selector.fd_ready(busy.b, Selector::IO_READ));
}

// A copy (a handler's thread, a child) reads on from the socket: while the
// stream holds bytes read ahead it is not handed on; once they are read it
// is, and the copy reads what comes next.
TEST_F(ReliSockTest, AStreamHoldingBytesReadAheadIsNotHandedOn) {
    TcpPair pair;
    auto out = stream_on(pair.a);
    auto in = stream_on(pair.b);
    in->set_read_ahead(true);
    out->encode();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(out->code(i) && out->end_of_message());
    int value = -1;
    in->decode();
    ASSERT_TRUE(in->code(value) && in->end_of_message());
    ASSERT_TRUE(in->input_buffered());
    char* refused = in->serialize();
    EXPECT_EQ(refused, nullptr);
    free(refused);
    EXPECT_TRUE(logged("bytes read ahead"));
    ASSERT_TRUE(in->code(value) && in->end_of_message());
    EXPECT_EQ(value, 1);
    std::unique_ptr<Stream> copy(in->clone());
    int next = 2;
    ASSERT_TRUE(out->code(next) && out->end_of_message());
    copy->decode();
    EXPECT_TRUE(copy->code(value) && copy->end_of_message());
    EXPECT_EQ(value, 2);
}

// Switched off while it holds part of a long message (cut inside a packet's
// header), a stream serves what it holds first and reads the rest off the
// socket; the next message is read the ordinary way.
TEST_F(ReliSockTest, ReadAheadSwitchedOffServesWhatItHoldsFirst) {
    const std::vector<Bytes> messages = messages_of({100, 9000, 300});
    const Bytes wire = wire_of(messages);
    // The first message, and the second's first two packets and two bytes.
    const long held = 105 + 2 * 4096 + 2;
    TcpPair pair;
    auto in = stream_on(pair.b);
    in->set_read_ahead(true);
    send_raw(pair.a, Bytes(wire.begin(), wire.begin() + held));
    ASSERT_EQ(receive(*in, 100), messages[0]);
    ASSERT_TRUE(in->input_buffered());
    in->set_read_ahead(false);
    send_raw(pair.a, Bytes(wire.begin() + held, wire.end()));
    EXPECT_EQ(receive(*in, 9000), messages[1]);
    EXPECT_FALSE(in->input_buffered());
    EXPECT_EQ(receive(*in, 300), messages[2]);
}

}  // namespace
