// Packet buffers, the buffer chain and the keyed digest.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "varkel_io/messaging/internal/buffers.h"
#include "varkel_io/messaging/internal/digest_mac.h"
#include "varkel_io/messaging/loopback_pair.h"

namespace {

// Lower-case hex of a raw digest, two digits per byte. The digest carries no terminator, so the
// loop runs on kDigestSize and `bytes` must hold at least that many; `two` has room for the two
// digits and the NUL that snprintf adds.
std::string hex(const unsigned char* bytes) {
    std::string out;
    char two[3];
    for (int k = 0; k < DigestMac::kDigestSize; ++k) {
        snprintf(two, sizeof two, "%02x", bytes[k]);
        out += two;
    }
    return out;
}

// Takes ownership of a digest that came from malloc and frees it, so a call to computeMD() or
// computeOnce() can be nested in an expectation without a leak. A null digest fails the test and
// gives "" instead of being read.
std::string digest_hex(unsigned char* owned) {
    EXPECT_NE(owned, nullptr);
    std::string h = owned ? hex(owned) : "";
    free(owned);
    return h;
}

const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Makes a heap buffer that holds `bytes` with the read position still at the start. Text longer
// than `capacity` would be cut by put_max and fail the expectation here. The tests pass the
// pointer to BufferChain::append and never delete it themselves.
Buf* filled(const std::string& bytes, int capacity = 16) {
    Buf* b = new Buf(capacity);
    EXPECT_EQ(b->put_max(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    return b;
}

TEST(Buf, SeekClampsAndRaisesLength) {
    struct Case {
        int to;
        int position;
        int length;
    };
    // In a buffer of 10, a seek past the end stops at 9, the last index, and a negative one stops
    // at 0. The length starts at 0 and is raised to the new position, so seek(5) also leaves a
    // length of 5.
    const Case cases[] = {{5, 5, 5}, {20, 9, 9}, {-3, 0, 0}, {9, 9, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        Buf b(10);
        b.seek(c.to);
        EXPECT_EQ(b.position(), c.position);
        EXPECT_EQ(b.length(), c.length);
    }
}

TEST(Buf, PutGetFindGrow) {
    Buf b(4);
    // put_max stores what fits and returns that count: 4 of the 6 bytes, then 0 once the buffer is
    // full.
    EXPECT_EQ(b.put_max("abcdef", 6), 4);
    EXPECT_EQ(b.put_max("x", 1), 0);
    EXPECT_EQ(b.find('c'), 2);
    EXPECT_EQ(b.find('z'), -1);
    // put_force enlarges the buffer where put_max would stop: 4 bytes held and 2 more make a
    // capacity of 6.
    EXPECT_EQ(b.put_force("ef", 2), 2);
    EXPECT_EQ(b.capacity(), 6);
    char out[8] = {};
    EXPECT_EQ(b.get_max(out, 3), 3);
    EXPECT_STREQ(out, "abc");
    // find() counts from the read position, not from the start of the data: 'e' is at index 4 and
    // three bytes were read, hence 1.
    EXPECT_EQ(b.find('e'), 1);
    char c = 0;
    EXPECT_TRUE(b.peek(c));
    EXPECT_EQ(c, 'd');
    // Asking for more than is left is no error; the three bytes "def" come back, and peek then has
    // nothing to show.
    EXPECT_EQ(b.get_max(out, 8), 3);
    EXPECT_FALSE(b.peek(c));
    // grow() never shrinks: a request below the present capacity of 6 leaves it as it is.
    b.grow(3);
    EXPECT_EQ(b.capacity(), 6);
    // After release() and reset() the buffer can be filled again, and the new byte lands at the
    // start of its data.
    b.release();
    b.reset();
    EXPECT_EQ(b.put_max("q", 1), 1);
    EXPECT_EQ(std::string(b.data(), 1), "q");
}

TEST(BufferChain, GetAcrossThreeBuffers) {
    BufferChain chain;
    chain.append(filled("abc"));
    chain.append(filled("defg"));
    chain.append(filled("hi"));
    char out[16] = {};
    // The first read ends inside the first buffer. The second must go on from there and cross two
    // boundaries: "c", "defg" and "hi" make 1 + 4 + 2 = 7 bytes.
    EXPECT_EQ(chain.get(out, 2), 2);
    EXPECT_EQ(chain.get(out + 2, 7), 7);
    EXPECT_STREQ(out, "abcdefghi");
    // A drained chain returns 0 from get() and false from peek().
    EXPECT_EQ(chain.get(out, 4), 0);
    char c;
    EXPECT_FALSE(chain.peek(c));
}

TEST(BufferChain, DelimitedRunSpanningBuffers) {
    BufferChain chain;
    chain.append(filled("xab"));
    // The explicit length of 3 keeps the NUL in the string; built from the bare literal, it would
    // end before the delimiter this test looks for.
    chain.append(filled(std::string("cd\0", 3)));
    chain.append(filled(std::string("ef\0", 3)));
    char* p = nullptr;
    char skip;
    ASSERT_EQ(chain.get(&skip, 1), 1);
    // The NUL is the last byte of the second buffer.
    ASSERT_EQ(chain.get_delimited(p, '\0'), 5);
    // The count of 5 includes the delimiter: "ab" left after the skipped 'x', then "cd" and the
    // NUL. The run lies in two buffers, yet p has to show it as one continuous string.
    EXPECT_STREQ(p, "abcd");
    char c = 0;
    // The second buffer is now used up, so peek has to move on to the first byte of the third.
    ASSERT_TRUE(chain.peek(c));
    EXPECT_EQ(c, 'e');
    // Inside one buffer: a pointer into it, no copy.
    ASSERT_EQ(chain.get_delimited(p, '\0'), 3);
    EXPECT_STREQ(p, "ef");
    EXPECT_EQ(chain.get_delimited(p, '\0'), -1);
}

TEST(BufferChain, MissingDelimiterConsumesNothing) {
    BufferChain chain;
    char* p = nullptr;
    EXPECT_EQ(chain.get_delimited(p, '\0'), -1);
    chain.append(filled("ab"));
    chain.append(filled("cd"));
    // The search runs through both buffers before it fails, and a failed search must leave the
    // read position alone: the get() below still finds all four bytes.
    EXPECT_EQ(chain.get_delimited(p, '\0'), -1);
    char out[5] = {};
    EXPECT_EQ(chain.get(out, 4), 4);
    EXPECT_STREQ(out, "abcd");
    chain.reset();
    EXPECT_TRUE(chain.empty());
}

TEST(DigestMac, Rfc1321VectorsWithoutKey) {
    struct Vector {
        const char* text;
        const char* md5;
    };
    const Vector vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // One object serves the whole table, so each computeMD() must also leave it ready for the next
    // text.
    DigestMac mac;
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.text);
        // The halves are uneven for odd lengths ("abc" goes in as 1 and 2 bytes), and the empty
        // text makes two feeds of 0 bytes, which still have to give the digest of nothing.
        int n = static_cast<int>(strlen(v.text));
        // Fed in two pieces: the state carries across calls.
        mac.addMD(u(v.text), n / 2);
        mac.addMD(u(v.text) + n / 2, n - n / 2);
        EXPECT_EQ(digest_hex(mac.computeMD()), v.md5);
        EXPECT_EQ(digest_hex(DigestMac::computeOnce(u(v.text), n)), v.md5);
    }
}

TEST(DigestMac, KeyedDigestIsRepeatableAndKeyed) {
    const unsigned char key_bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    CipherKey key(key_bytes, sizeof key_bytes, CIPHER_BLOWFISH, 3600);
    // Same bytes but one fewer, so a digest that ignored the key's length would not tell the two
    // keys apart.
    const CipherKey other(key_bytes, 7, CIPHER_BLOWFISH, 3600);
    DigestMac mac(&key);
    mac.addMD(u("packet"), 6);
    std::string first = digest_hex(mac.computeMD());
    // Taking a result ended the first unit. This feed starts another one, which must take in the
    // key again to match.
    mac.addMD(u("packet"), 6);
    std::string second = digest_hex(mac.computeMD());
    EXPECT_EQ(first, second);
    EXPECT_NE(first, digest_hex(DigestMac::computeOnce(u("packet"), 6)));
    EXPECT_NE(first, digest_hex(DigestMac::computeOnce(u("packet"), 6, &other)));

    // Pins how the key enters the digest: it is plain MD5 over the key bytes followed by the text,
    // here 8 + 6 = 14 bytes. Both ends of a connection depend on this order.
    std::string keyed_text = std::string(reinterpret_cast<const char*>(key_bytes), sizeof key_bytes) + "packet";
    EXPECT_EQ(first, digest_hex(DigestMac::computeOnce(u(keyed_text.c_str()), static_cast<int>(keyed_text.size()))));

    // Verifying does not take over the expected digest; it is used three times and freed here at
    // the end.
    unsigned char* expected = DigestMac::computeOnce(u("packet"), 6, &key);
    EXPECT_TRUE(DigestMac::verifyOnce(expected, u("packet"), 6, &key));
    EXPECT_FALSE(DigestMac::verifyOnce(expected, u("packes"), 6, &key));
    mac.addMD(u("packet"), 6);
    EXPECT_TRUE(mac.verifyMD(expected));
    free(expected);
}

// A unit starts at its first use: whatever was done before (nothing, a
// result, a restart), each result covers the key and the bytes fed since
// the last result or restart, as a digest computed in one piece.
TEST(DigestMac, EachUnitCoversTheKeyAndItsOwnBytes) {
    const unsigned char key_bytes[] = {9, 8, 7, 6, 5};
    const CipherKey key(key_bytes, sizeof key_bytes, CIPHER_BLOWFISH, 3600);
    const std::string key_text(reinterpret_cast<const char*>(key_bytes), sizeof key_bytes);
    struct Step {
        char op;  // 'a' feed the text, 'i' restart, 'c' take a result
        const char* text;
    };
    struct Case {
        const char* name;
        bool keyed;
        std::vector<Step> steps;
        std::vector<std::string> covered;  // the bytes each result covers, key excluded
    };
    const std::vector<Case> cases = {
        {"a result before any bytes", true, {{'c', ""}}, {""}},
        {"a result before any bytes, no key", false, {{'c', ""}}, {""}},
        {"two results in a row", true, {{'c', ""}, {'c', ""}}, {"", ""}},
        {"bytes, result, result", true, {{'a', "one"}, {'c', ""}, {'c', ""}}, {"one", ""}},
        {"restart drops fed bytes", true, {{'a', "lost"}, {'i', ""}, {'a', "kept"}, {'c', ""}}, {"kept"}},
        {"restart first", true, {{'i', ""}, {'a', "x"}, {'c', ""}}, {"x"}},
        {"units in a row", true, {{'a', "p1"}, {'c', ""}, {'a', "p"}, {'a', "2"}, {'c', ""}}, {"p1", "p2"}},
        {"empty feeds are nothing", true, {{'a', ""}, {'c', ""}}, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, so no state from an earlier sequence can hide a missing
        // start of a unit.
        DigestMac mac(c.keyed ? &key : nullptr);
        std::vector<std::string> results;
        for (const Step& step : c.steps) {
            if (step.op == 'a') mac.addMD(u(step.text), static_cast<int>(strlen(step.text)));
            if (step.op == 'i') {
                EXPECT_TRUE(mac.init());
            }
            if (step.op == 'c') results.push_back(digest_hex(mac.computeMD()));
        }
        // Must stop the test on a mismatch, since the loop below indexes `covered` by the position
        // of each result.
        ASSERT_EQ(results.size(), c.covered.size());
        for (size_t k = 0; k < results.size(); ++k) {
            // The reference is a keyless digest over the key's bytes and the covered text. For
            // "units in a row" these are the key with "p1", then the key with "p2", though the
            // second text was fed as "p" and "2".
            const std::string whole = (c.keyed ? key_text : "") + c.covered[k];
            const int size = static_cast<int>(whole.size());
            EXPECT_EQ(results[k], digest_hex(DigestMac::computeOnce(u(whole.c_str()), size)));
        }
    }
    // Verifying with nothing fed checks the key's digest.
    unsigned char* expected = DigestMac::computeOnce(u(key_text.c_str()), static_cast<int>(key_text.size()));
    DigestMac checker(&key);
    EXPECT_TRUE(checker.verifyMD(expected));
    // A null expected digest counts as a mismatch.
    EXPECT_FALSE(checker.verifyMD(nullptr));
    free(expected);
}

TEST(DigestMac, FileDigest) {
    // mkstemp writes the chosen name over the X's, so the path has to be a writable array.
    char path[] = "/tmp/varkel_digest_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // One and a half MiB plus 4 bytes, 1572868 in all, so a reader that takes 1 MiB at a time
    // needs a second, shorter read to reach "tail".
    std::string content(3 * 1048576 / 2, 'q');
    content += "tail";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    DigestMac mac;
    EXPECT_TRUE(mac.addMDFile(path));
    EXPECT_EQ(digest_hex(mac.computeMD()),
              digest_hex(DigestMac::computeOnce(u(content.data()), static_cast<int>(content.size()))));
    // With the file gone, addMDFile has to report failure.
    unlink(path);
    EXPECT_FALSE(mac.addMDFile(path));
}

TEST(Buf, PacketOverLoopbackWithDigest) {
    TcpPair pair;
    const int out_fd = pair.a;
    const int in_fd = pair.b;

    const unsigned char key_bytes[] = {9, 9, 9};
    CipherKey key(key_bytes, 3, CIPHER_3DES, 0);
    DigestMac send_mac(&key);
    DigestMac recv_mac(&key);

    Buf out(4096);
    // Leaves room for the 21 header bytes that flush() fills in later; the payload goes in from
    // index 21.
    out.seek(21);
    ASSERT_EQ(out.put_max("payload bytes", 13), 13);
    unsigned char digest[DigestMac::kDigestSize];
    // The digest leaves out the reserved header room: the receiver checks it below against a
    // buffer that holds only the 13 payload bytes.
    ASSERT_TRUE(out.compute_digest(digest, send_mac));
    char header[21];
    memset(header, 'H', sizeof header);
    // The 34 bytes sent are the 21 of the header and the 13 of the payload; a full flush leaves
    // the buffer empty for reuse.
    EXPECT_EQ(out.flush("receiver", out_fd, header, 21, 5), 34);
    EXPECT_EQ(out.length(), 0);

    // A read larger than the buffer is refused before anything is taken from the socket: after
    // grow() the same 21 header bytes are still there to read.
    Buf in(8);
    EXPECT_EQ(in.read("sender", in_fd, 21, 5), -1);  // does not fit
    in.grow(34);
    ASSERT_EQ(in.read("sender", in_fd, 21, 5), 21);
    EXPECT_EQ(std::string(in.data(), 21), std::string(21, 'H'));
    Buf payload(4096);
    ASSERT_EQ(payload.read("sender", in_fd, 13, 5), 13);
    EXPECT_TRUE(payload.verify_digest(digest, recv_mac));
    // One flipped bit is enough for the check to fail.
    digest[0] ^= 1;
    EXPECT_FALSE(payload.verify_digest(digest, recv_mac));

    // A closed peer gives -2, apart from the -1 of a read that does not fit. Setting pair.a to -1
    // keeps the pair from holding a descriptor that is already closed.
    close(pair.a);
    pair.a = -1;
    EXPECT_EQ(payload.read("sender", in_fd, 1, 5), -2);
}

}  // namespace
