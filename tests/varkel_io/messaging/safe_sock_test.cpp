// SafeSock over real loopback UDP: fragment sizes from the peer and the
// configuration, the datagrams on the wire, reassembly of shuffled
// fragments, stale messages on a fake clock, datagrams a hostile sender
// crafts, digests, encryption and the serialized form.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../varkel_utils/log/debug_log_fixture.h"
#include "sock_test_data.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/internal/digest_mac.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/net/host_identity.h"

namespace {

using Bytes = std::vector<unsigned char>;

using sock_test_data::pattern;

// A plain UDP socket on a loopback port, to see what a SafeSock sends and
// to send it what a peer could.
struct UdpPort {
    int fd = -1;
    int port = 0;
    UdpPort() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        // Port 0 in the zeroed address lets the system pick a free port, and getsockname reads
        // back which one it was. Tests running side by side therefore never compete for a fixed
        // number.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
        // A datagram that never comes fails the test instead of hanging it.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Asks for 4 MiB because a sender may put a whole message on the wire before the test
        // reads its first datagram. In the shuffle test that is 206 datagrams in a row.
        int size = 4 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~UdpPort() { close(fd); }
    Bytes receive() const {
        // 65536 is more than a UDP payload can be, so recv never cuts a datagram short and the
        // resized vector has its true length. A failed recv is recorded as a test failure and
        // yields an empty vector.
        Bytes b(65536);
        ssize_t n = recv(fd, b.data(), b.size(), 0);
        EXPECT_GE(n, 0);
        b.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return b;
    }
    // Every datagram waiting, without blocking.
    std::vector<Bytes> receive_all() const {
        std::vector<Bytes> out;
        Bytes b(65536);
        // The loop ends when recv returns -1, which with MSG_DONTWAIT is how an empty queue shows.
        // A datagram of zero bytes returns 0 and is kept as an empty entry.
        ssize_t n;
        while ((n = recv(fd, b.data(), b.size(), MSG_DONTWAIT)) >= 0) out.emplace_back(b.begin(), b.begin() + n);
        return out;
    }
    // The ASSERT inside returns from this helper alone. A test that calls it carries on after a
    // failed send, though it is marked as failed.
    void send_to(int to_port, const Bytes& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to_port));
        ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(d.size()));
    }
};

// Reads n bytes from offset at, highest byte first, shifting the sum up by 8 bits each time: the
// bytes 3 and 207 give 3 * 256 + 207 = 975. The caller keeps n at 4 or less, which is what fits
// the result, and at + n within d.
uint32_t be(const Bytes& d, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | d[at + static_cast<size_t>(i)];
    return v;
}

// The counterpart of be: appends the low n bytes of v, highest first, and drops what lies above
// them. put_be(d, 100, 2) appends 0 and 100.
void put_be(Bytes& d, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) d.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The header of a fragment as it stands on the wire, 25 bytes with no padding: the tag (8), the
// last flag (1), sequence number (2), payload length (2), then the id in parts of 4, 2, 4 and 2
// bytes. The payload follows.
struct Fragment {
    bool last;
    int seq;
    uint32_t length;
    uint32_t id[4];
    Bytes body;
};

// Takes the header apart at fixed offsets, so d must hold at least the 25 header bytes. The body
// is whatever follows them and is not compared with the length field; tests check the two
// separately.
Fragment parse_fragment(const Bytes& d) {
    Fragment f{};
    EXPECT_GE(d.size(), 25u);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 8), "MaGic6.0");
    f.last = d[8] != 0;
    f.seq = static_cast<int>(be(d, 9, 2));
    f.length = be(d, 11, 2);
    f.id[0] = be(d, 13, 4);
    f.id[1] = be(d, 17, 2);
    f.id[2] = be(d, 19, 4);
    f.id[3] = be(d, 23, 2);
    f.body.assign(d.begin() + 25, d.end());
    return f;
}

// A fragment as a peer would send it.
Bytes fragment(uint32_t number, int seq, bool last, const Bytes& body, int length = -1, uint32_t address = 0) {
    Bytes d(std::begin("MaGic6.0"), std::begin("MaGic6.0") + 8);
    d.push_back(last ? 1 : 0);
    put_be(d, static_cast<uint32_t>(seq), 2);
    // A negative length means the real size of the body. Any other value is written as given, so a
    // test can claim 100 bytes for a body of 10 and see how the receiver takes the contradiction.
    put_be(d, static_cast<uint32_t>(length < 0 ? static_cast<int>(body.size()) : length), 2);
    // The four id parts, in the order parse_fragment reads them. Two fragments belong to one
    // message when number and address agree, since the two parts between are zero here.
    put_be(d, address, 4);
    put_be(d, 0, 2);
    put_be(d, 0, 4);
    put_be(d, number, 2);
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A security header: flags, the two lengths as written, then the rest.
Bytes security_header(int flags, int md_length, int enc_length, const Bytes& rest) {
    // The fixed part is 10 bytes: the tag and three 2-byte fields. In flags, 1 announces a digest
    // and 2 an encryption key id. With a digest, rest must hold the key id and then 16 digest
    // bytes before payload begins; the lengths are not checked against rest, so malformed headers
    // can be built too.
    Bytes d = text("CRAP");
    put_be(d, static_cast<uint32_t>(flags), 2);
    put_be(d, static_cast<uint32_t>(md_length), 2);
    put_be(d, static_cast<uint32_t>(enc_length), 2);
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
}

using sock_test_data::digest_key;

// Fixture for tests over loopback. receiver and sender_to make the two ends, send and receive move
// one whole message each, and logged looks through the captured log. Either end can be replaced by
// a UdpPort when a test has to see or forge the raw datagrams.
class SafeSockTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        install_buffer(0);
    }
    bool logged(const std::string& t) { return buffer_text().find(t) != std::string::npos; }

    // A socket that receives on a loopback port.
    static std::unique_ptr<SafeSock> receiver() {
        // Binding to port 0 leaves the choice to the system, so tests ask local_port() where to
        // send.
        auto s = std::make_unique<SafeSock>();
        EXPECT_TRUE(s->bind(CP_IPV4, false, 0, true));
        // Room for a whole burst of fragments: loopback drops what does not
        // fit.
        s->set_kernel_buffers(4 * 1024 * 1024, false);
        // Bounds the wait for a datagram, so a lost one ends in a failed read instead of a hang.
        s->timeout(20);
        s->decode();
        return s;
    }
    static std::unique_ptr<SafeSock> sender_to(int port) {
        auto s = std::make_unique<SafeSock>();
        EXPECT_EQ(s->connect("127.0.0.1", port), 1);
        s->encode();
        return s;
    }
    static void send(SafeSock& out, const Bytes& data) {
        // Sets the direction again for each message. The bytes may sit in the stream until
        // end_of_message, which closes the message and sends what is left.
        out.encode();
        ASSERT_EQ(out.write_bytes(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
        ASSERT_TRUE(out.end_of_message());
    }
    // n has to be the exact length of the message. Asking for more makes get_bytes fail with -1,
    // while end_of_message is expected to confirm that the message was read to its end. No call to
    // handle_incomming_packet is needed first, as get_bytes fetches the datagrams itself.
    static Bytes receive(SafeSock& in, size_t n) {
        Bytes got(n);
        in.decode();
        EXPECT_EQ(in.get_bytes(got.data(), static_cast<int>(n)), static_cast<int>(n));
        EXPECT_TRUE(in.end_of_message());
        return got;
    }
};

TEST_F(SafeSockTest, ConnectTakesTheFragmentSizeOfThePeersNetwork) {
    const struct {
        const char* host;
        const char* loopback_knob;
        const char* network_knob;
        int size;
    } cases[] = {
        {"127.0.0.1", nullptr, nullptr, 59974}, {"127.0.0.1", "5000", nullptr, 5000},
        {"10.1.2.3", nullptr, nullptr, 1000},   {"10.1.2.3", nullptr, "1400", 1400},
        {"10.1.2.3", nullptr, "0", 1000},
    };
    for (const auto& c : cases) {
        // Clears the knobs of the previous case, which would otherwise carry over. The host
        // address goes with them and must be set again, as it was by SetUp.
        param_table_clear();
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        if (c.loopback_knob) param_table_set("UDP_LOOPBACK_FRAGMENT_SIZE", c.loopback_knob);
        if (c.network_knob) param_table_set("UDP_NETWORK_FRAGMENT_SIZE", c.network_knob);
        SafeSock s;
        // Nobody has to listen at these addresses: connecting a UDP socket fixes the peer without
        // exchanging a packet.
        ASSERT_EQ(s.connect(c.host, 9618), 1) << c.host;
        EXPECT_EQ(s.state(), Sock::sock_connect);
        EXPECT_EQ(s.outgoing_fragment_size(), c.size) << c.host;
    }
    // A null host and a negative port are both refused with 0, where success is 1.
    SafeSock unnamed;
    EXPECT_EQ(unnamed.connect(nullptr, 9618), 0);
    EXPECT_EQ(unnamed.connect("127.0.0.1", -1), 0);
}

TEST_F(SafeSockTest, ShortMessagesGoWholeAndLongOnesInFragments) {
    param_table_set("UDP_LOOPBACK_FRAGMENT_SIZE", "1000");
    UdpPort peer;
    auto out = sender_to(peer.port);
    // A fragment of 1000 bytes less the 25 of its header leaves 975 for payload. A message of 975
    // bytes still goes out as one bare datagram with no header at all; one byte more turns it into
    // two fragments, with 975 bytes and 1 byte.
    send(*out, pattern(975));
    EXPECT_EQ(peer.receive(), pattern(975));

    send(*out, pattern(976));
    Fragment first = parse_fragment(peer.receive());
    Fragment second = parse_fragment(peer.receive());
    EXPECT_EQ(first.body.size() + 25, 1000u);
    EXPECT_EQ(second.body.size() + 25, 26u);
    EXPECT_EQ(first.length, 975u);
    EXPECT_EQ(second.length, 1u);
    EXPECT_EQ(first.seq, 0);
    EXPECT_EQ(second.seq, 1);
    EXPECT_FALSE(first.last);
    EXPECT_TRUE(second.last);
    // The four id parts are equal in both fragments; they are what lets a receiver put the two
    // together.
    EXPECT_TRUE(std::equal(first.id, first.id + 4, second.id));
    Bytes joined = first.body;
    joined.insert(joined.end(), second.body.begin(), second.body.end());
    EXPECT_EQ(joined, pattern(976));

    // The next message has the next number, the rest of its id unchanged.
    send(*out, pattern(2000));
    Fragment next = parse_fragment(peer.receive());
    // The number takes two bytes on the wire, so the expected value wraps as well: after 65535
    // comes 0.
    EXPECT_EQ(next.id[3], (first.id[3] + 1) & 0xffff);
    EXPECT_TRUE(std::equal(first.id, first.id + 3, next.id));
    // 2000 bytes make three fragments of 975, 975 and 50. The first was examined above and the
    // other two are drained here.
    peer.receive_all();
}

TEST_F(SafeSockTest, TheFirstFragmentCarriesTheDigestOfTheWholeMessage) {
    param_table_set("UDP_LOOPBACK_FRAGMENT_SIZE", "1000");
    UdpPort peer;
    auto out = sender_to(peer.port);
    // Nothing has come in to check yet: setting the digest up succeeds.
    ASSERT_TRUE(out->set_digest_mode(1, &digest_key(), "kid05"));
    const Bytes data = pattern(2000);
    send(*out, data);
    // A braced list is evaluated from left to right, so datagrams[0] is the one that arrived
    // first. There are three because the first has room for 944 bytes of data, the second for 975,
    // and 81 remain.
    std::vector<Bytes> datagrams{peer.receive(), peer.receive(), peer.receive()};
    Fragment first = parse_fragment(datagrams[0]);
    // The security header opens the payload of fragment 0: 10 fixed bytes, the 5 of the key id,
    // then 16 of digest. Data starts at offset 31, which leaves 1000 - 25 - 31 = 944 bytes for it.
    const Bytes& sec = first.body;
    EXPECT_EQ(std::string(sec.begin(), sec.begin() + 4), "CRAP");
    EXPECT_EQ(be(sec, 4, 2), 1u);
    EXPECT_EQ(be(sec, 6, 2), 5u);
    EXPECT_EQ(be(sec, 8, 2), 0u);
    EXPECT_EQ(std::string(sec.begin() + 10, sec.begin() + 15), "kid05");
    // The expected digest covers the 2000 bytes of data across the fragments and none of the
    // headers. computeOnce returns memory that has to be released with free, hence the deleter.
    std::unique_ptr<unsigned char, decltype(&free)> mac(
        DigestMac::computeOnce(data.data(), static_cast<int>(data.size()), &digest_key()), &free);
    EXPECT_TRUE(std::equal(sec.begin() + 15, sec.begin() + 31, mac.get()));
    EXPECT_EQ(sec.size() - 31, 944u);

    // Delivered to a receiver that checks with the same key.
    auto in = receiver();
    // The last fragment arrives first and the middle one completes the message, so the digest must
    // be checked over the data in sequence order and not in order of arrival.
    for (int i : {2, 0, 1}) peer.send_to(in->local_port(), datagrams[static_cast<size_t>(i)]);
    char byte;
    // Peeking brings the message in without consuming it. That has to come first: the key id is
    // known once the message is there, and set_digest_mode then checks the message that is
    // waiting.
    ASSERT_TRUE(in->peek_byte(byte));
    ASSERT_STREQ(in->inbound_digest_key_id(), "kid05");
    EXPECT_TRUE(in->set_digest_mode(1, &digest_key(), "kid05"));
    EXPECT_EQ(receive(*in, data.size()), data);
}

TEST_F(SafeSockTest, MessagesWithoutAValidDigestFailTheCheckLongOrShort) {
    auto in = receiver();
    UdpPort peer;
    const Bytes payload = text("unsigned payload");
    // In the third case the header is well formed: "kid" is the key id, the next 16 characters
    // stand where the digest belongs, and "signed?" is left as data. The check thus fails on the
    // digest's value, not on its layout.
    const struct {
        const char* name;
        std::vector<Bytes> datagrams;
    } cases[] = {
        {"short", {payload}},
        {"long", {fragment(41, 0, false, payload), fragment(41, 1, true, payload)}},
        {"long, wrong digest",
         {fragment(42, 0, false, security_header(1, 3, 0, text("kid0123456789abcdefsigned?"))),
          fragment(42, 1, true, payload)}},
    };
    for (const auto& c : cases) {
        for (const Bytes& d : c.datagrams) peer.send_to(in->local_port(), d);
        char byte;
        ASSERT_TRUE(in->peek_byte(byte)) << c.name;
        EXPECT_FALSE(in->set_digest_mode(1, &digest_key(), "kid")) << c.name;
        // Closes the rejected message so that the next case starts with a new one. The result is
        // ignored, since none of the payload was read.
        in->decode();
        in->end_of_message();
    }
}

TEST_F(SafeSockTest, ShuffledFragmentsOfALargeMessageAreReassembled) {
    param_table_set("UDP_LOOPBACK_FRAGMENT_SIZE", "1000");
    UdpPort capture;
    auto out = sender_to(capture.port);
    const Bytes data = pattern(200 * 1000);
    send(*out, data);
    // 200000 bytes at 975 per fragment give 205 full fragments and a rest of 125 bytes, so 206
    // datagrams. The division in the loop rounds up to that number.
    std::vector<Bytes> datagrams;
    while (datagrams.size() < (data.size() + 974) / 975) datagrams.push_back(capture.receive());
    // Shuffled, with some fragments sent twice.
    std::mt19937 shuffle_seed(29);
    // The fixed seed gives the same order on each run, so a failure can be repeated.
    std::shuffle(datagrams.begin(), datagrams.end(), shuffle_seed);
    // Both copies go in behind their originals, at 50 and 90 against 3 and 7, and so reach the
    // receiver as repeats. The final datagram is never a copy, which means the message completes
    // exactly there.
    datagrams.insert(datagrams.begin() + 50, datagrams[3]);
    datagrams.insert(datagrams.begin() + 90, datagrams[7]);

    auto in = receiver();
    UdpPort peer;
    int ready = 0;
    for (const Bytes& d : datagrams) {
        peer.send_to(in->local_port(), d);
        // Stops handling once a message is ready, because another datagram taken in at that point
        // would close the waiting message. ready counts completions, and the repeats must not add
        // a second one.
        if (!in->msgReady()) ready += in->handle_incomming_packet();
    }
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(receive(*in, data.size()), data);
    // Once read and closed, the message has left the reassembly table, so nothing of it is held
    // any longer.
    EXPECT_EQ(in->long_messages().messages(), 0);
}

TEST_F(SafeSockTest, MessagesRoundTripBetweenTwoStreams) {
    auto in = receiver();
    auto out = sender_to(in->local_port());
    // One pair of streams carries these in turn, so state left from one message would show in the
    // next. A single byte goes as a short message; 200000 bytes need four fragments at the default
    // loopback size.
    for (size_t size : {size_t{1}, size_t{59974}, size_t{59975}, size_t{200 * 1000}}) {
        send(*out, pattern(size));
        EXPECT_EQ(receive(*in, size), pattern(size)) << size;
    }
    // Typed values and texts, as the record layer sends them.
    out->encode();
    int number = 29;
    std::string words = "a text";
    // code works in both directions: after encode it writes its argument, after decode the same
    // call on the other side fills it. The order of types has to match on both ends.
    ASSERT_TRUE(out->code(number) && out->code(words) && out->end_of_message());
    in->decode();
    int got_number = 0;
    std::string got_words;
    ASSERT_TRUE(in->code(got_number) && in->code(got_words));
    EXPECT_TRUE(in->at_end_of_message());
    EXPECT_TRUE(in->end_of_message());
    EXPECT_EQ(got_number, 29);
    EXPECT_EQ(got_words, "a text");
}

// Only fragment 0 carries a security header: a later fragment whose
// payload happens to begin with its tag is payload like any other.
TEST_F(SafeSockTest, ALaterFragmentThatBeginsWithTheSecurityTagArrivesWhole) {
    param_table_set("UDP_LOOPBACK_FRAGMENT_SIZE", "1000");
    auto in = receiver();
    {
        // From a real stream: the second fragment's payload starts at byte 975.
        auto out = sender_to(in->local_port());
        // Exactly fills fragment 0, so that the tail begins fragment 1 and its tag stands where a
        // header would be looked for.
        Bytes data = pattern(975);
        const Bytes tail = security_header(1, 3, 0, text("kid0123456789abcdef-and-more-bytes"));
        data.insert(data.end(), tail.begin(), tail.end());
        send(*out, data);
        EXPECT_EQ(receive(*in, data.size()), data);
    }
    UdpPort peer;
    const Bytes head = text("head:");
    const struct {
        const char* name;
        Bytes later;       // the payload of fragment 1, the last
        bool later_first;  // fragment 1 arrives before fragment 0
    } cases[] = {
        {"tag and empty flags", security_header(0, 0, 0, text("payload")), false},
        {"tag with a digest key id", security_header(1, 3, 0, text("kid0123456789abcdef!")), false},
        {"tag with an encryption key id, arriving first", security_header(2, 0, 3, text("key-rest")), true},
        {"tag cut short", text("CRAP"), false},
    };
    // Each case gets its own message number, so a fragment left over from one case could not join
    // the next.
    uint32_t number = 60;
    for (const auto& c : cases) {
        const Bytes first = fragment(number, 0, false, head);
        const Bytes later = fragment(number, 1, true, c.later);
        ++number;
        for (const Bytes* d :
             c.later_first ? std::vector<const Bytes*>{&later, &first} : std::vector<const Bytes*>{&first, &later}) {
            peer.send_to(in->local_port(), *d);
        }
        Bytes whole = head;
        whole.insert(whole.end(), c.later.begin(), c.later.end());
        char byte;
        // The key ids are those of the waiting message, so it is peeked at before they are asked
        // for. Both must be null although fragment 1 looks like it names a key.
        ASSERT_TRUE(in->peek_byte(byte)) << c.name;
        EXPECT_EQ(in->inbound_digest_key_id(), nullptr) << c.name;
        EXPECT_EQ(in->inbound_cipher_key_id(), nullptr) << c.name;
        EXPECT_EQ(receive(*in, whole.size()), whole) << c.name;
    }
}

TEST_F(SafeSockTest, EncryptedMessagesNameTheirKeyAndRoundTrip) {
    const CipherKey key(reinterpret_cast<const unsigned char*>("0123456789abcdefghijklmn"), 24, CIPHER_3DES, 0);
    auto in = receiver();
    auto out = sender_to(in->local_port());
    ASSERT_TRUE(out->install_crypto_key(true, &key, "session-7"));
    const Bytes data = pattern(300);
    send(*out, data);
    // The receiver has no key yet when it peeks. It learns the key's name from the message, then
    // installs the key, and still reads the data from the first byte because the peek took nothing
    // away.
    char byte;
    ASSERT_TRUE(in->peek_byte(byte));
    EXPECT_STREQ(in->inbound_cipher_key_id(), "session-7");
    EXPECT_EQ(in->inbound_digest_key_id(), nullptr);
    ASSERT_TRUE(in->install_crypto_key(true, &key, nullptr));
    EXPECT_EQ(receive(*in, data.size()), data);
}

TEST_F(SafeSockTest, StaleMessageIsDroppedWhenItsBucketIsNextWalked) {
    auto in = receiver();
    UdpPort peer;
    const int port = in->local_port();
    // Numbers 1 and 8 share a bucket.
    peer.send_to(port, fragment(1, 0, false, text("stale ")));
    EXPECT_EQ(in->handle_incomming_packet(), 0);
    // A message is stale when it is more than 10 seconds old. At exactly 10 it survives the
    // arrival of number 8; one second later the next fragment for the same bucket removes it.
    testclock::now() += 10;
    peer.send_to(port, fragment(8, 0, false, text("fresh ")));
    EXPECT_EQ(in->handle_incomming_packet(), 0);
    EXPECT_EQ(in->long_messages().messages(), 2);  // 10 seconds is not yet stale
    testclock::now() += 1;
    peer.send_to(port, fragment(8, 1, true, text("end")));
    EXPECT_EQ(in->handle_incomming_packet(), 1);
    // The one left is number 8 itself: a completed long message stays in the table until it is
    // read.
    EXPECT_EQ(in->long_messages().messages(), 1);  // the stale one went
    EXPECT_TRUE(logged("Deleting timeouted message:"));
    EXPECT_EQ(receive(*in, 9), text("fresh end"));

    // The stale message's last fragment now starts a message of its own.
    peer.send_to(port, fragment(1, 1, true, text("late")));
    // Fragment 0 was thrown away with the stale message, so this last fragment waits alone and
    // completes nothing.
    EXPECT_EQ(in->handle_incomming_packet(), 0);
}

TEST_F(SafeSockTest, MalformedDatagramsAreDroppedAndTheSocketStaysUsable) {
    // With a limit of 16 the sequence numbers run from 0 to 15, so the case that sends 16 is the
    // first one past it.
    param_table_set("UDP_REASSEMBLY_MAX_FRAGMENTS", "16");
    auto in = receiver();
    UdpPort peer;
    const Bytes some = text("0123456789");
    // Each case breaks one rule of the layout. For the key id without its digest, 3 of the 7 bytes
    // are the id and 4 remain where 16 are needed. Fragments use number 3 throughout, so one
    // wrongly accepted would stay visible in the table.
    const struct {
        const char* name;
        Bytes datagram;
    } cases[] = {
        {"zero bytes", {}},
        {"larger than a datagram may be", pattern(60001)},
        {"magic without a header", text("MaGic6.0abc")},
        {"length beyond the bytes", fragment(3, 0, false, some, 100)},
        {"length short of the bytes", fragment(3, 0, false, some, 4)},
        {"length field at its maximum", fragment(3, 0, false, some, 65535)},
        {"security header cut short", Bytes{'C', 'R', 'A', 'P', 0, 1}},
        {"digest key id beyond the bytes", security_header(1, 200, 0, text("kid"))},
        {"key id room without the digest", security_header(1, 3, 0, text("kid0123"))},
        {"encryption key id beyond the bytes", security_header(2, 0, 32767, text("k"))},
        {"fragment whose security header runs past it", fragment(3, 0, false, security_header(3, 2, 9, text("ab")))},
        {"fragment past the limit per message", fragment(3, 16, true, some)},
        {"only a security header", security_header(2, 0, 3, text("key"))},
    };
    for (const auto& c : cases) {
        peer.send_to(in->local_port(), c.datagram);
        EXPECT_EQ(in->handle_incomming_packet(), 0) << c.name;
        EXPECT_FALSE(in->msgReady()) << c.name;
    }
    // A rejected datagram must not open a message either, or bad input could fill the table with
    // entries that never complete.
    EXPECT_EQ(in->long_messages().messages(), 0);
    EXPECT_TRUE(logged("IO: Incoming datagram improperly sized"));

    // Fragments that disagree about which one is last never complete, and
    // an id whose parts sum to the most negative value still has a bucket.
    peer.send_to(in->local_port(), fragment(5, 0, false, text("a")));
    // Sequence 7 lies beyond the fragment flagged last, 2. Three fragments have come and 2 + 1 are
    // due, but number 1 is not among them, so a plain count would be wrong.
    peer.send_to(in->local_port(), fragment(5, 7, false, text("h")));
    peer.send_to(in->local_port(), fragment(5, 2, true, text("c")));
    peer.send_to(in->local_port(), fragment(0, 0, false, text("x"), -1, 0x80000000u));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(in->handle_incomming_packet(), 0);
    // The two still waiting are number 5 and the one with the extreme address. Neither keeps the
    // short message below from being received.
    EXPECT_EQ(in->long_messages().messages(), 2);

    peer.send_to(in->local_port(), text("still here"));
    EXPECT_EQ(receive(*in, 10), text("still here"));
}

TEST_F(SafeSockTest, ReadingPastTheEndOfAMessageFails) {
    auto in = receiver();
    UdpPort peer;
    peer.send_to(in->local_port(), text("four"));
    char buffer[8];
    // The request is for 8 bytes and the message has 4: get_bytes fails as a whole and hands out
    // no partial result. Asking for 0 bytes is a failure as well.
    EXPECT_EQ(in->get_bytes(buffer, 8), -1);
    EXPECT_TRUE(logged("SafeSock::get_bytes - failed because bytes read is different from bytes requested"));
    EXPECT_EQ(in->get_bytes(buffer, 0), -1);
    EXPECT_FALSE(in->at_end_of_message());
    EXPECT_FALSE(in->end_of_message());  // nothing was read of it
    // A failed end_of_message does not leave the stream stuck: the following message is read from
    // its own first byte.
    peer.send_to(in->local_port(), text("next"));
    EXPECT_EQ(receive(*in, 4), text("next"));
}

TEST_F(SafeSockTest, ADatagramArrivingWhileAMessageWaitsClosesIt) {
    auto in = receiver();
    UdpPort peer;
    peer.send_to(in->local_port(), text("first"));
    ASSERT_EQ(in->handle_incomming_packet(), 1);
    peer.send_to(in->local_port(), text("second"));
    // Handled without reading the first message in between. The newcomer takes its place, so
    // "first" is lost and the log records that 0 bytes of it had been consumed.
    ASSERT_EQ(in->handle_incomming_packet(), 1);
    EXPECT_TRUE(
        logged("ERROR: receiving new UDP message but found a short message still waiting to be closed "
               "(consumed=0). Closing it now."));
    EXPECT_EQ(receive(*in, 6), text("second"));
}

TEST_F(SafeSockTest, ReadingASocketWithoutADescriptorFailsAtOnce) {
    SafeSock unbound;
    char byte;
    // Returns 0 here, unlike the -1 for a message that is too short. This socket has no timeout
    // set, so it must not begin to wait.
    EXPECT_EQ(unbound.get_bytes(&byte, 1), 0);
    EXPECT_FALSE(unbound.peek_byte(byte));
}

TEST_F(SafeSockTest, SerializedFormCarriesTheSocketAndItsPeer) {
    SafeSock s;
    ASSERT_EQ(s.connect("127.0.0.1", 9618), 1);
    MallocText text_form(s.serialize());
    ASSERT_TRUE(text_form);
    std::string t = text_form.get();
    EXPECT_NE(t.find("*0*<127.0.0.1:9618>*"), std::string::npos) << t;

    SafeSock restored;
    ASSERT_NE(restored.restore_from_text(text_form.get()), nullptr);
    EXPECT_EQ(restored.state(), Sock::sock_connect);
    EXPECT_EQ(restored.peer_port(), 9618);
    // The text carries the descriptor's number, so both objects now refer to one descriptor.
    // Without this call each would close it on destruction.
    restored.forget_descriptor();  // the original's

    std::unique_ptr<Stream> copy(s.clone());
    auto* clone = dynamic_cast<SafeSock*>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->peer_port(), 9618);
    // A clone, in contrast, has a descriptor of its own and may be destroyed independently of s.
    EXPECT_NE(clone->get_file_desc(), s.get_file_desc());

    // Keeps the valid front part of the text, so that two of the bad forms fail in the part that
    // follows it: one has a letter where the 0 stood, the other an address that cannot be parsed.
    const std::string sock_part = t.substr(0, t.find("*0*<127"));
    for (const std::string& bad : {std::string("junk"), sock_part + "*x*", sock_part + "*0*<not an address>*"}) {
        SafeSock target;
        EXPECT_EQ(target.restore_from_text(bad.c_str()), nullptr) << bad;
        // The front part may have been taken over before the restore failed, and it names the
        // descriptor s still uses.
        target.forget_descriptor();
    }
}

TEST_F(SafeSockTest, ContactRoutesFallBackToSendingDirectly) {
    UdpPort peer;
    const std::string port = std::to_string(peer.port);
    const struct {
        const char* params;
        const char* warning;
    } cases[] = {
        {"sock=collector",
         "WARNING: UDP does not support connecting to a shared port! (requested address is <127.0.0.1:"},
        {"BRXID=broker%231",
         "BRXClient: WARNING: UDP not supported by BRX.  Will therefore try to send packet directly"},
    };
    for (const auto& c : cases) {
        SafeSock s;
        // The port argument is 0 because the address in angle brackets brings its own port. The
        // payload is the case's own parameter text, so the datagram received can be matched to the
        // case that sent it.
        EXPECT_EQ(s.connect(("<127.0.0.1:" + port + "?" + c.params + ">").c_str(), 0), 1) << c.params;
        EXPECT_TRUE(logged(c.warning)) << c.params;
        send(s, text(c.params));
        EXPECT_EQ(peer.receive(), text(c.params));
    }
    // A daemon behind this host's shared port whose server has no address
    // yet is reached only by handing it a stream: no datagram route.
    const std::string own = std::string("<") + local_ipv4_text() + ":0?sock=collector>";
    SafeSock s;
    EXPECT_EQ(s.connect(own.c_str(), 0), 0);
    EXPECT_TRUE(logged("SharedPortClient: WARNING: UDP not supported.  Failing to connect to " + own + "."));
    // The loop above already logged this kind of warning for the peer's port. Searching with the
    // full own address, whose port is 0, keeps that earlier line from matching.
    EXPECT_FALSE(logged("(requested address is " + own));
}

TEST_F(SafeSockTest, LocalAddressIsTheOneThatReachesThePeer) {
    SafeSock s;
    // Without a peer there is no route to choose an address by, so the call yields null and logs
    // an error.
    EXPECT_EQ(s.my_ip_str(), nullptr);
    EXPECT_TRUE(logged("ERROR: SafeSock::my_ip_str() called on socket that is not in connected state"));
    ASSERT_EQ(s.connect("127.0.0.1", 9618), 1);
    ASSERT_NE(s.my_ip_str(), nullptr);
    EXPECT_STREQ(s.my_ip_str(), "127.0.0.1");
}

}  // namespace
