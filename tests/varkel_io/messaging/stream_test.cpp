// The value encoding, checked byte for byte against the wire forms, read
// back, and driven with random values through an in-memory stream.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "varkel_io/messaging/memory_stream.h"
#include "varkel_utils/jobs/job_id.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

using Bytes = std::vector<unsigned char>;
// The in-memory stream's test cipher combines each byte with this value by XOR, so applying it a
// second time restores the plaintext.
constexpr unsigned char kKey = 0x5A;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds the 8-byte wire form of an int: four pad bytes that repeat the sign, then the value with
// its high byte first. For example, 12 gives seven zero bytes and 0x0C, and -2 gives seven 0xFF
// bytes and 0xFE.
Bytes int_form(int32_t v) {
    // The value is shifted as unsigned so that a negative number brings no sign bits into the
    // separate bytes.
    uint32_t u = static_cast<uint32_t>(v);
    unsigned char pad = v < 0 ? 0xFF : 0x00;
    return {pad,
            pad,
            pad,
            pad,
            static_cast<unsigned char>(u >> 24),
            static_cast<unsigned char>(u >> 16),
            static_cast<unsigned char>(u >> 8),
            static_cast<unsigned char>(u)};
}

// The bytes as the cipher saw them before enciphering.
Bytes plain(const MemoryStream& s, bool enciphered) {
    Bytes b = s.bytes();
    // The whole buffer is converted at once, so the result is right only if everything in the
    // stream was sent with the same encryption state.
    if (enciphered) {
        for (unsigned char& c : b) c ^= kKey;
    }
    return b;
}

// One value in both directions: send must return 1 and produce exactly wire, and receive must
// decode those bytes to the value. For enciphered cases wire is still given in plaintext,
// including the length in front of a text.
struct GoldenCase {
    const char* name;
    bool encrypt;
    std::function<int(Stream&)> send;      // codes the value (encode)
    Bytes wire;                            // plaintext bytes expected
    std::function<bool(Stream&)> receive;  // decodes and checks the value
};

// The receivers of single numbers start from a value other than the expected one, such as 7 where
// 0 is expected, so a decoder that reports success without storing anything is caught.
std::vector<GoldenCase> golden_cases() {
    return {
        {"char",
         false,
         [](Stream& s) {
             char c = 'A';
             return s.code(c);
         },
         {0x41},
         [](Stream& s) {
             char c = 0;
             return s.code(c) && c == 'A';
         }},
        {"uchar 255",
         false,
         [](Stream& s) {
             unsigned char c = 255;
             return s.code(c);
         },
         {0xFF},
         [](Stream& s) {
             unsigned char c = 0;
             return s.code(c) && c == 255;
         }},
        {"int 0", false,
         [](Stream& s) {
             int i = 0;
             return s.code(i);
         },
         int_form(0),
         [](Stream& s) {
             int i = 7;
             return s.code(i) && i == 0;
         }},
        {"int 1",
         false,
         [](Stream& s) {
             int i = 1;
             return s.code(i);
         },
         {0, 0, 0, 0, 0, 0, 0, 1},
         [](Stream& s) {
             int i = 0;
             return s.code(i) && i == 1;
         }},
        {"int -1", false,
         [](Stream& s) {
             int i = -1;
             return s.code(i);
         },
         Bytes(8, 0xFF),
         [](Stream& s) {
             int i = 0;
             return s.code(i) && i == -1;
         }},
        {"int max",
         false,
         [](Stream& s) {
             int i = INT_MAX;
             return s.code(i);
         },
         {0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF},
         [](Stream& s) {
             int i = 0;
             return s.code(i) && i == INT_MAX;
         }},
        {"int min",
         false,
         [](Stream& s) {
             // The pad repeats the sign, so INT_MIN is four 0xFF bytes followed by 0x80000000.
             int i = INT_MIN;
             return s.code(i);
         },
         {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0},
         [](Stream& s) {
             int i = 0;
             return s.code(i) && i == INT_MIN;
         }},
        {"uint max",
         false,
         [](Stream& s) {
             // The pad stays zero for an unsigned value with its top bit set. That is the
             // difference on the wire from int -1, which is eight 0xFF bytes.
             unsigned i = UINT_MAX;
             return s.code(i);
         },
         {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         [](Stream& s) {
             unsigned i = 0;
             return s.code(i) && i == UINT_MAX;
         }},
        {"short -2", false,
         [](Stream& s) {
             // A short travels in the same 8-byte form as an int, not in a narrower one of its
             // own.
             short v = -2;
             return s.code(v);
         },
         int_form(-2),
         [](Stream& s) {
             short v = 0;
             return s.code(v) && v == -2;
         }},
        {"ushort max",
         false,
         [](Stream& s) {
             unsigned short v = 65535;
             return s.code(v);
         },
         {0, 0, 0, 0, 0, 0, 0xFF, 0xFF},
         [](Stream& s) {
             unsigned short v = 0;
             return s.code(v) && v == 65535;
         }},
        {"long max32", false,
         [](Stream& s) {
             // code_long uses the 8-byte int form and carries only 32-bit values, even where long
             // is wider. These cases stand at the limits; the refusals further down go one past
             // them.
             long l = INT32_MAX;
             return s.code_long(l);
         },
         int_form(INT32_MAX),
         [](Stream& s) {
             long l = 0;
             return s.code_long(l) && l == INT32_MAX;
         }},
        {"long min32", false,
         [](Stream& s) {
             long l = INT32_MIN;
             return s.code_long(l);
         },
         int_form(INT32_MIN),
         [](Stream& s) {
             long l = 0;
             return s.code_long(l) && l == INT32_MIN;
         }},
        {"ulong max32",
         false,
         [](Stream& s) {
             unsigned long l = UINT32_MAX;
             return s.code_ulong(l);
         },
         {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         [](Stream& s) {
             unsigned long l = 0;
             return s.code_ulong(l) && l == UINT32_MAX;
         }},
        {"int64 1",
         false,
         [](Stream& s) {
             int64_t v = 1;
             return s.code(v);
         },
         {0, 0, 0, 0, 0, 0, 0, 1},
         [](Stream& s) {
             int64_t v = 0;
             return s.code(v) && v == 1;
         }},
        {"int64 -1", false,
         [](Stream& s) {
             int64_t v = -1;
             return s.code(v);
         },
         Bytes(8, 0xFF),
         [](Stream& s) {
             int64_t v = 0;
             return s.code(v) && v == -1;
         }},
        {"int64 min",
         false,
         [](Stream& s) {
             // A 64-bit value fills all eight bytes itself and has no pad, so the sign bit is in
             // the first byte.
             int64_t v = INT64_MIN;
             return s.code(v);
         },
         {0x80, 0, 0, 0, 0, 0, 0, 0},
         [](Stream& s) {
             int64_t v = 0;
             return s.code(v) && v == INT64_MIN;
         }},
        {"uint64 bytes",
         false,
         [](Stream& s) {
             uint64_t v = 0x0102030405060708ull;
             return s.code(v);
         },
         {1, 2, 3, 4, 5, 6, 7, 8},
         [](Stream& s) {
             uint64_t v = 0;
             return s.code(v) && v == 0x0102030405060708ull;
         }},
        {"double 1.0 is lossy", false,
         [](Stream& s) {
             // A double is sent as two ints, a fraction scaled by INT_MAX and a power of two. 1.0
             // is 0.5 * 2^1; 0.5 * 2147483647 is 1073741823.5, cut to 1073741823. Reading back
             // gives 1073741823 / 2147483647 * 2 = 0.9999999995343387, so 1.0 does not survive the
             // trip.
             double d = 1.0;
             return s.code(d);
         },
         cat({int_form(1073741823), int_form(1)}),
         [](Stream& s) {
             double d = 0;
             return s.code(d) && d == 0.9999999995343387 && d != 1.0;
         }},
        {"double 0.0", false,
         [](Stream& s) {
             double d = 0.0;
             return s.code(d);
         },
         Bytes(16, 0),
         [](Stream& s) {
             double d = 1;
             return s.code(d) && d == 0.0;
         }},
        {"double -0.5", false,
         [](Stream& s) {
             // The scaled fraction -1073741823.5 is cut toward zero, not rounded down, which gives
             // -1073741823 with exponent 0. The loss is about 2.3e-10, within the tolerance used
             // below.
             double d = -0.5;
             return s.code(d);
         },
         cat({int_form(-1073741823), int_form(0)}),
         [](Stream& s) {
             double d = 0;
             return s.code(d) && std::fabs(d + 0.5) < 1e-9;
         }},
        {"float 8", false,
         [](Stream& s) {
             // 8 is 0.5 * 2^4. The loss is the same in proportion as for the double 1.0, but it is
             // far smaller than the spacing of floats near 8, so the value rounds back to exactly
             // 8.
             float f = 8.0f;
             return s.code(f);
         },
         cat({int_form(1073741823), int_form(4)}),
         [](Stream& s) {
             float f = 0;
             return s.code(f) && f == 8.0f;
         }},
        {"string abc",
         false,
         [](Stream& s) {
             std::string t = "abc";
             return s.code(t);
         },
         {'a', 'b', 'c', 0},
         [](Stream& s) {
             std::string t;
             return s.code(t) && t == "abc";
         }},
        {"string abc enciphered", true,
         [](Stream& s) {
             // When enciphered, a text is preceded by its length in the int form. The length
             // includes the NUL, so "abc" counts 4.
             std::string t = "abc";
             return s.code(t);
         },
         cat({int_form(4), {'a', 'b', 'c', 0}}),
         [](Stream& s) {
             std::string t;
             return s.code(t) && t == "abc";
         }},
        {"empty string",
         false,
         [](Stream& s) { return s.put(""); },
         {0},
         [](Stream& s) {
             // Reading into a null char* makes the stream allocate the text, and the caller has to
             // free it. An empty string comes back as an allocated "", not as null.
             char* t = nullptr;
             bool ok = s.code(t) && t && !*t;
             free(t);
             return ok;
         }},
        {"empty string enciphered", true, [](Stream& s) { return s.put(""); }, cat({int_form(1), {0}}),
         [](Stream& s) {
             char* t = nullptr;
             bool ok = s.code(t) && t && !*t;
             free(t);
             return ok;
         }},
        {"null pointer put as empty",
         false,
         [](Stream& s) { return s.put(static_cast<const char*>(nullptr)); },
         {0},
         [](Stream& s) {
             // Sending null through put writes the same single NUL as an empty string, so the
             // receiver cannot tell the two apart. code_nullstr is the call that keeps the
             // difference.
             MyString t;
             return s.code(t) && t.empty();
         }},
        {"null marker",
         false,
         [](Stream& s) {
             // A null string is sent as the single byte 0xAD without a terminator. Under
             // encryption it gets a length of 1 in front, as the next case shows.
             char* t = nullptr;
             return s.code_nullstr(t);
         },
         {0xAD},
         [](Stream& s) {
             char* t = nullptr;
             return s.code_nullstr(t) && t == nullptr;
         }},
        {"null marker enciphered", true,
         [](Stream& s) {
             char* t = nullptr;
             return s.code_nullstr(t);
         },
         cat({int_form(1), {0xAD}}),
         [](Stream& s) {
             char* t = nullptr;
             return s.code_nullstr(t) && t == nullptr;
         }},
        {"null marker into char* is empty",
         false,
         [](Stream& s) { return s.put_null_text(nullptr); },
         {0xAD},
         [](Stream& s) {
             // The marker read through the ordinary char* call becomes an allocated empty string.
             // Only a reader using code_nullstr gets null back.
             char* t = nullptr;
             bool ok = s.code(t) && t && !*t;
             free(t);
             return ok;
         }},
        {"MyString",
         false,
         [](Stream& s) {
             MyString t("x y");
             return s.code(t);
         },
         {'x', ' ', 'y', 0},
         [](Stream& s) {
             MyString t;
             return s.code(t) && t == "x y";
         }},
        {"std::string keeps bytes past a NUL on the wire",
         false,
         [](Stream& s) {
             // All three bytes and a terminator are sent, but a plain reader stops at the first
             // NUL. One sent value therefore arrives as two, "a" and then "b", and a receiver
             // expecting one value would be out of step.
             std::string t("a\0b", 3);
             return s.code(t);
         },
         {'a', 0, 'b', 0},
         [](Stream& s) {
             std::string t;
             std::string rest;
             return s.code(t) && t == "a" && s.code(rest) && rest == "b";
         }},
        {"counted text", true, [](Stream& s) { return s.put("hello", 3); }, cat({int_form(3), {'h', 'e', 'l'}}),
         [](Stream& s) {
             // The counted put sends exactly the 3 bytes asked for and adds no NUL. The reader
             // insists on a NUL at the end of a text, so reading "hel" back has to fail.
             const char* p = nullptr;
             int n = 0;
             return !s.read_text_in_place(p, n);
         }},
        {"job id", false,
         [](Stream& s) {
             JobIdPair id{12, 3};
             return s.code_job_id(id);
         },
         cat({int_form(12), int_form(3)}),
         [](Stream& s) {
             JobIdPair id;
             return s.code_job_id(id) && id.cluster == 12 && id.proc == 3;
         }},
        {"file mode always 0", false,
         [](Stream& s) {
             // The mode is never passed on: 0755 goes out as 0. The receiver's 9 is likewise
             // overwritten with 0, yet the value still takes its 8 bytes on the wire.
             unsigned short m = 0755;
             return s.code_file_mode(m);
         },
         int_form(0),
         [](Stream& s) {
             unsigned short m = 9;
             return s.code_file_mode(m) && m == 0;
         }},
    };
}

TEST(StreamEncoding, GoldenBytesBothDirections) {
    for (const GoldenCase& c : golden_cases()) {
        SCOPED_TRACE(c.name);
        MemoryStream out;
        // The key has to be set before encryption is switched on, because the switch is refused
        // without one.
        out.set_test_key(kKey);
        ASSERT_TRUE(out.switch_crypto(c.encrypt));
        out.encode();
        EXPECT_EQ(c.send(out), 1);
        EXPECT_EQ(plain(out, c.encrypt), c.wire);

        // The reader gets the raw bytes, still enciphered where the case says so, and needs the
        // same key and switch. Nothing on the wire tells it whether encryption was on.
        MemoryStream in(out.bytes());
        in.set_test_key(kKey);
        in.switch_crypto(c.encrypt);
        in.decode();
        EXPECT_TRUE(c.receive(in));
    }
}

// Text whose first byte is 0xAD would reach the receiver as the null marker, so the sender has to
// refuse it. Numbers that do not fit 32 bits and negative counts are refused as well; a refusal
// returns 0.
TEST(StreamEncoding, SenderRefusals) {
    struct Refusal {
        const char* name;
        std::function<int(Stream&)> send;
    };
    const Refusal cases[] = {
        {"text beginning with 0xAD",
         [](Stream& s) {
             // The literal is split because a hex escape takes all the hex digits that follow: a,
             // b and c would otherwise become part of the number.
             return s.put(
                 "\xAD"
                 "abc");
         }},
        {"std::string beginning with 0xAD",
         [](Stream& s) {
             std::string t("\xAD");
             return s.code(t);
         }},
        {"counted text beginning with 0xAD",
         [](Stream& s) {
             return s.put(
                 "\xAD"
                 "x",
                 3);
         }},
        {"protected 0xAD text", [](Stream& s) { return s.put_protected("\xAD"); }},
        {"long above 32 bits",
         [](Stream& s) {
             // 2147483648 is one above the largest 32-bit int, and the case below uses
             // -2147483649, one under the smallest. Both need a long of 64 bits.
             long l = 1L << 31;
             return s.code_long(l);
         }},
        {"long below 32 bits",
         [](Stream& s) {
             long l = -(1L << 31) - 1;
             return s.code_long(l);
         }},
        {"ulong above 32 bits",
         [](Stream& s) {
             // 4294967296 is the first value that no longer fits 32 unsigned bits.
             unsigned long l = 1UL << 32;
             return s.code_ulong(l);
         }},
        {"negative count", [](Stream& s) { return s.put("abc", -1); }},
    };
    // With encryption on, a length goes out ahead of the text, so the check must come before that
    // length is written, or the stream would not stay empty.
    for (bool encrypt : {false, true}) {
        for (const Refusal& c : cases) {
            SCOPED_TRACE(c.name);
            MemoryStream out;
            out.set_test_key(kKey);
            out.switch_crypto(encrypt);
            out.encode();
            EXPECT_EQ(c.send(out), 0);
            EXPECT_TRUE(out.bytes().empty()) << "a refused value must leave the stream as it was";
        }
    }
}

// Each decoder call has to return 0 for damaged or impossible input. The wire bytes are listed in
// plaintext and are enciphered in the loop where a case asks for it.
TEST(StreamEncoding, DecoderRejectsBadInput) {
    struct BadInput {
        const char* name;
        bool encrypt;
        Bytes wire;
        std::function<int(Stream&)> receive;
    };
    const BadInput cases[] = {
        {"unsigned read of a negative int", false, Bytes(8, 0xFF),
         [](Stream& s) {
             // Eight 0xFF bytes are the wire form of -1. Its pad marks a negative number, which an
             // unsigned reader must not turn into 4294967295.
             unsigned v;
             return s.code(v);
         }},
        {"signed read of uint max",
         false,
         {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         [](Stream& s) {
             // The zero pad says the number is positive, so the value is 4294967295 and does not
             // fit an int. It must not come back as -1.
             int v;
             return s.code(v);
         }},
        {"mixed pad",
         false,
         {0, 0xFF, 0, 0, 0, 0, 0, 1},
         [](Stream& s) {
             // A valid pad is four equal bytes, all 0x00 or all 0xFF; one differing byte is enough
             // to reject the number.
             int v;
             return s.code(v);
         }},
        {"short padding",
         false,
         {0, 0, 0},
         [](Stream& s) {
             int v;
             return s.code(v);
         }},
        {"short value",
         false,
         {0, 0, 0, 0, 1},
         [](Stream& s) {
             int v;
             return s.code(v);
         }},
        {"short int64",
         false,
         {1, 2, 3},
         [](Stream& s) {
             int64_t v;
             return s.code(v);
         }},
        {"half a double", false, int_form(5),
         [](Stream& s) {
             // The fraction is there but the exponent is missing, so the failure comes from the
             // second of the two ints.
             double d;
             return s.code(d);
         }},
        {"no char",
         false,
         {},
         [](Stream& s) {
             char c;
             return s.code(c);
         }},
        {"unterminated text",
         false,
         {'a', 'b'},
         [](Stream& s) {
             std::string t;
             return s.code(t);
         }},
        {"empty input for text",
         false,
         {},
         [](Stream& s) {
             MyString t;
             return s.code(t);
         }},
        {"enciphered length 0", true, int_form(0),
         [](Stream& s) {
             // A length of 0 cannot come from a proper sender: an empty string counts its NUL and
             // the null marker counts itself, so both have length 1.
             std::string t;
             return s.code(t);
         }},
        {"enciphered negative length", true, int_form(-5),
         [](Stream& s) {
             std::string t;
             return s.code(t);
         }},
        {"enciphered huge length is not allocated", true, int_form(INT_MAX),
         [](Stream& s) {
             // The length claims 2147483647 bytes and none follow. It has to be judged against
             // what is there before it is used as a size.
             std::string t;
             return s.code(t);
         }},
        {"enciphered text shorter than its length", true, cat({int_form(10), {'a', 0}}),
         [](Stream& s) {
             std::string t;
             return s.code(t);
         }},
        {"enciphered text without NUL", true, cat({int_form(3), {'a', 'b', 'c'}}),
         [](Stream& s) {
             // The length matches the bytes that follow, but the last one is not a NUL, so a
             // correct count alone does not make a valid text.
             std::string t;
             return s.code(t);
         }},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wire = c.wire;
        if (c.encrypt) {
            for (unsigned char& b : wire) b ^= kKey;
        }
        MemoryStream in(wire);
        in.set_test_key(kKey);
        in.switch_crypto(c.encrypt);
        in.decode();
        EXPECT_EQ(c.receive(in), 0);
    }
}

TEST(StreamEncoding, MarkerFirstByteIsTheNullStringOnTheWire) {
    // What a peer that does not refuse such text would cause: plain, only the
    // marker is consumed; enciphered, the whole counted text is.
    MemoryStream plain_in(Bytes{0xAD, 'b', 'c', 0});
    plain_in.decode();
    char* first = nullptr;
    ASSERT_TRUE(plain_in.code_nullstr(first));
    EXPECT_EQ(first, nullptr);
    std::string rest;
    // After the marker the reader stands at 'b', so the rest of the text is taken for the next
    // value of the message.
    ASSERT_TRUE(plain_in.code(rest));
    EXPECT_EQ(rest, "bc");

    Bytes wire = cat({int_form(4), {0xAD, 'b', 'c', 0}});
    for (unsigned char& b : wire) b ^= kKey;
    MemoryStream ciphered(wire);
    ciphered.set_test_key(kKey);
    ciphered.switch_crypto(true);
    ciphered.decode();
    // The starting values differ from the expected ones, so the null pointer and the zero length
    // must have been written by the call.
    const char* p = reinterpret_cast<const char*>(1);
    int n = -1;
    ASSERT_TRUE(ciphered.read_text_in_place(p, n));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0);
    // All four counted bytes are used up, although the marker was only the first of them, so here
    // the reader stays in step with the sender.
    EXPECT_TRUE(ciphered.at_end_of_message());
}

TEST(StreamEncoding, ReadIntoCallerBuffer) {
    MemoryStream in(Bytes{'a', 'b', 'c', 'd', 'e', 'f', 0, 'x', 'y', 0, 0xAD});
    in.decode();
    char buf[4];
    // The text has six characters and the buffer holds three and a NUL. The call stores "abc",
    // reports 0 for the cut and still consumes the whole text, so the next call starts at "xy".
    EXPECT_EQ(in.get(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(in.get(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "xy");
    EXPECT_EQ(in.get(buf, sizeof buf), 1);
    // The marker at the end fills the buffer with an empty string and counts as success, since a
    // caller's buffer cannot express null.
    EXPECT_STREQ(buf, "");
}

TEST(StreamEncoding, RandomValuesRoundTrip) {
    std::mt19937_64 rng(20261213);
    for (int round = 0; round < 200; ++round) {
        MemoryStream out;
        // The key runs from 1 to 255. Zero is left out because XOR with zero changes nothing, and
        // enciphered values would look like plain ones.
        out.set_test_key(static_cast<unsigned char>(1 + rng() % 255));
        out.encode();
        // For each value sent, one closure that reads it back and compares, with the encryption
        // state at the same index in crypto. Both lists must be replayed in sending order, because
        // the wire carries neither types nor states.
        std::vector<std::function<bool(Stream&)>> checks;
        std::vector<bool> crypto;
        for (int k = 0; k < 20; ++k) {
            bool enc = rng() & 1;
            out.switch_crypto(enc);
            crypto.push_back(enc);
            uint64_t r = rng();
            // The remainder runs from 0 to 6; cases 0 to 5 are listed and the default takes 6, the
            // short.
            switch (rng() % 7) {
                case 0: {
                    int v = static_cast<int>(r);
                    ASSERT_TRUE(out.code(v));
                    checks.push_back([v](Stream& s) {
                        int w = 0;
                        return s.code(w) && w == v;
                    });
                    break;
                }
                case 1: {
                    unsigned v = static_cast<unsigned>(r);
                    ASSERT_TRUE(out.code(v));
                    checks.push_back([v](Stream& s) {
                        unsigned w = 0;
                        return s.code(w) && w == v;
                    });
                    break;
                }
                case 2: {
                    int64_t v = static_cast<int64_t>(r);
                    ASSERT_TRUE(out.code(v));
                    checks.push_back([v](Stream& s) {
                        int64_t w = 0;
                        return s.code(w) && w == v;
                    });
                    break;
                }
                case 3: {
                    double v =
                        std::ldexp(static_cast<double>(static_cast<int64_t>(r)), static_cast<int>(rng() % 200) - 100);
                    ASSERT_TRUE(out.code(v));
                    checks.push_back([v](Stream& s) {
                        double w = 0;
                        // The comparison is relative because the scaled fraction is cut to a whole
                        // number of at least about 2^30. That loses less than one part in 2^30,
                        // roughly 9.3e-10, just under the tolerance.
                        return s.code(w) && std::fabs(w - v) <= std::fabs(v) * 1e-9;
                    });
                    break;
                }
                case 4: {
                    std::string v;
                    size_t len = rng() % 40;
                    // Bytes run from 1 to 255: a NUL inside the text would end it early for the
                    // reader, and the comparison would fail.
                    for (size_t i = 0; i < len; ++i) v.push_back(static_cast<char>(1 + rng() % 255));
                    // A text starting with the marker byte would be refused by the sender, so its
                    // first byte is replaced. Later bytes may be 0xAD, as only the first one has
                    // that meaning.
                    if (!v.empty() && static_cast<unsigned char>(v[0]) == 0xAD) v[0] = 'a';
                    ASSERT_TRUE(out.code(v));
                    checks.push_back([v](Stream& s) {
                        std::string w;
                        return s.code(w) && w == v;
                    });
                    break;
                }
                case 5: {
                    char* v = nullptr;
                    ASSERT_TRUE(out.code_nullstr(v));
                    checks.push_back([](Stream& s) {
                        char* w = nullptr;
                        return s.code_nullstr(w) && w == nullptr;
                    });
                    break;
                }
                default: {
                    short v = static_cast<short>(r);
                    ASSERT_TRUE(out.code(v));
                    checks.push_back([v](Stream& s) {
                        short w = 0;
                        return s.code(w) && w == v;
                    });
                    break;
                }
            }
        }
        // The clone carries the sender's key.
        MemoryStream* peer = static_cast<MemoryStream*>(out.clone());
        // The sent bytes are handed over explicitly, and the reader is then turned to decoding
        // before the first value is read.
        peer->set_bytes(out.bytes());
        peer->decode();
        for (size_t k = 0; k < checks.size(); ++k) {
            // The reader has to switch before each value just as the sender did: an enciphered
            // text has a length in front that a plain one lacks, so one wrong state would put all
            // later reads out of step.
            peer->switch_crypto(crypto[k]);
            ASSERT_TRUE(checks[k](*peer)) << "round " << round << " value " << k;
        }
        // Reaching the end shows that the readers together consumed exactly what was sent, with no
        // bytes left over.
        EXPECT_TRUE(peer->at_end_of_message());
        delete peer;
    }
}

// Whether a secret is enciphered depends on the peer's version, the key and
// the encryption state; the stream's state is the same afterwards.
TEST(StreamEncoding, SecretSwitching) {
    // A null peer means its version is unknown. enciphered is what the wire must show for the
    // secret, whatever the stream's own state was before.
    struct SecretCase {
        const char* name;
        const VersionStamp* peer;
        bool key;
        bool encrypt_before;
        bool enciphered;
    };
    VersionStamp old_peer(7, 1, 2);
    // 7.1.3 is the first version for which a secret is enciphered on a stream that is otherwise
    // plain. 7.1.2 gets it in the clear unless encryption was already on, and an unknown peer is
    // treated like a new one.
    VersionStamp first_new(7, 1, 3);
    VersionStamp newer(8, 8, 9);
    const SecretCase cases[] = {
        {"unknown peer, key, plain", nullptr, true, false, true},
        {"unknown peer, no key", nullptr, false, false, false},
        {"unknown peer, already on", nullptr, true, true, true},
        {"peer 7.1.2, key, plain", &old_peer, true, false, false},
        {"peer 7.1.2, already on", &old_peer, true, true, true},
        {"peer 7.1.3, key, plain", &first_new, true, false, true},
        {"peer 8.8.9, key, plain", &newer, true, false, true},
        {"peer 8.8.9, no key", &newer, false, false, false},
    };
    for (const SecretCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream out;
        if (c.key) out.set_test_key(kKey);
        out.remember_peer_version(c.peer);
        out.switch_crypto(c.encrypt_before);
        out.encode();
        ASSERT_EQ(out.put_protected("pw"), 1);
        // put_protected may switch encryption on for the secret alone, so it has to put the
        // earlier state back for the values that follow.
        EXPECT_EQ(out.crypto_on(), c.encrypt_before);
        // Enciphered, "pw" has the length 3 in front, for two letters and the NUL. This makes the
        // two forms differ in layout and not just in content.
        Bytes expect = c.enciphered ? cat({int_form(3), {'p', 'w', 0}}) : Bytes{'p', 'w', 0};
        EXPECT_EQ(plain(out, c.enciphered), expect);

        MemoryStream in(out.bytes());
        if (c.key) in.set_test_key(kKey);
        // The receiver decides from its own key, peer version and encryption state whether the
        // secret is enciphered. Both ends must reach the same answer, or the length in front would
        // be misread.
        in.remember_peer_version(c.peer);
        in.switch_crypto(c.encrypt_before);
        in.decode();
        char* secret = nullptr;
        ASSERT_EQ(in.get_secret(secret), 1);
        EXPECT_STREQ(secret, "pw");
        free(secret);
        EXPECT_EQ(in.crypto_on(), c.encrypt_before);
    }
}

TEST(StreamEncoding, SwitchingOnWithoutKeyIsRefused) {
    MemoryStream s;
    // Without a key the switch returns false and leaves encryption off, so a caller that ignores
    // the result goes on sending in plaintext.
    EXPECT_FALSE(s.switch_crypto(true));
    EXPECT_FALSE(s.crypto_on());
    s.set_test_key(1);
    EXPECT_TRUE(s.switch_crypto(true));
    EXPECT_TRUE(s.crypto_on());
}

TEST(StreamEncoding, DeadlineAndTimeoutScale) {
    MemoryStream s;
    EXPECT_FALSE(s.past_deadline());
    // The deadline is an absolute time, so 1 is one second after the epoch and long past. A new
    // stream has no deadline and is never past it.
    s.set_deadline_at(1);
    EXPECT_TRUE(s.past_deadline());
    // The scale is static and applies to all streams. The setter returns the previous value, which
    // is kept here and put back in the last line.
    int old = Stream::set_timeout_scale(3);
    s.set_deadline_in(100);
    time_t scaled = s.deadline_at();
    Stream::set_timeout_scale(0);
    s.set_deadline_in(100);
    // With scale 3 the 100 seconds become 300, and with scale 0 they stay 100, which leaves the
    // difference of 200. A scale of 0 thus means no scaling, not a deadline of now.
    EXPECT_EQ(scaled - s.deadline_at(), 200);
    EXPECT_FALSE(s.past_deadline());
    // A negative time removes the deadline, which is stored as 0.
    s.set_deadline_in(-1);
    EXPECT_EQ(s.deadline_at(), 0);
    EXPECT_EQ(Stream::set_timeout_scale(old), 0);
}

TEST(StreamEncoding, PeerText) {
    MemoryStream s;
    EXPECT_STREQ(s.peer_text(), "(unknown peer)");
    s.set_peer_text("tovrin on node7");
    EXPECT_STREQ(s.peer_text(), "tovrin on node7");
    // Null takes the description away again and brings back the placeholder, so peer_text can be
    // printed without a null check.
    s.set_peer_text(nullptr);
    EXPECT_STREQ(s.peer_text(), "(unknown peer)");
}

TEST(StreamEncodingDeathTest, UnknownDirectionIsFatal) {
    // The derived type reaches the protected _coding to set states that encode() and decode() do
    // not leave behind: the unknown direction, and 9, which is no direction at all. The two have
    // different messages, and both end the process.
    struct Unknown : MemoryStream {
        void set_unknown() { _coding = stream_unknown; }
        void set_illegal() { _coding = 9; }
    };
    EXPECT_DEATH(({
                     Unknown s;
                     s.set_unknown();
                     int i = 0;
                     s.code(i);
                 }),
                 "Stream::code\\(int &i\\) has unknown direction!");
    EXPECT_DEATH(({
                     Unknown s;
                     s.set_illegal();
                     char* p = nullptr;
                     s.code_nullstr(p);
                 }),
                 "Stream::code_nullstr\\(char \\*&s\\)'s _coding is illegal!");
}

}  // namespace
