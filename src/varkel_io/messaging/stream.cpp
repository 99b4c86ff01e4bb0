// The value encoding of Stream: int forms, doubles as mantissa and exponent,
// strings with the null marker and the length prefix that encryption needs,
// and the one-string encryption of secrets.
//
// Invariants: every get leaves the target in a defined state on failure; a
// string read never runs past the bytes received; nothing is allocated on
// the strength of a peer's length before it passed the bound.
#include "varkel_io/messaging/stream.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/clock_seam.h"
#include "varkel_utils/jobs/job_id.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// Shared by all streams of the process. set_deadline_in multiplies only when it is above 0, so 0
// means no scaling.
int g_timeout_scale = 0;

// 2^31 - 1, not 2^31: the old wire form scales by this and peers decode
// with the same factor, so it must stay even though it loses a last bit.
constexpr double kMantissaScale = 2147483647.0;

}  // namespace

// The two reports a wrong direction gives, with the overload's signature.
#define STREAM_DISPATCH(signature, put_call, get_call) \
    switch (_coding) {                                 \
        case stream_encode: return put_call;           \
        case stream_decode: return get_call;           \
        default: bad_direction(signature);             \
    }

Stream::Stream() = default;

Stream::~Stream() {
    // The buffer and the description come from malloc and strdup, the version from new, so each is
    // released in its own way.
    free(decrypt_buf_);
    free(peer_description_);
    delete peer_version_;
}

// Must not return: STREAM_DISPATCH has no return statement after this call, so coming back would
// run off the end of an int function. That rests on report_fatal_error ending the process.
void Stream::bad_direction(const char* signature) const {
    if (_coding == stream_unknown) {
        report_fatal_error("ERROR: Stream::%s has unknown direction!", signature);
    }
    report_fatal_error("ERROR: Stream::%s's _coding is illegal!", signature);
}

// Answers the old scale so that a caller can put it back later.
int Stream::set_timeout_scale(int scale) {
    int old = g_timeout_scale;
    g_timeout_scale = scale;
    return old;
}

int Stream::timeout_scale() { return g_timeout_scale; }

// ---- coding dispatch -------------------------------------------------------

int Stream::code(char& c) { STREAM_DISPATCH("code(char &c)", put(c), get(c)) }
int Stream::code(unsigned char& c) { STREAM_DISPATCH("code(unsigned char &c)", put(c), get(c)) }
int Stream::code(int& i) { STREAM_DISPATCH("code(int &i)", put(i), get(i)) }
int Stream::code(unsigned int& i) { STREAM_DISPATCH("code(unsigned int &i)", put(i), get(i)) }
// A separate name, because where int64_t is long an overload for long would clash with the one for
// int64_t. The wire range differs too: a long must fit 32 bits, an int64_t uses all 64.
int Stream::code_long(long& l) { STREAM_DISPATCH("code(long &l)", put_long(l), get_long(l)) }
int Stream::code_ulong(unsigned long& l) { STREAM_DISPATCH("code(unsigned long &l)", put_ulong(l), get_ulong(l)) }
int Stream::code(int64_t& l) { STREAM_DISPATCH("code(int64_t &l)", put(l), get(l)) }
int Stream::code(uint64_t& l) { STREAM_DISPATCH("code(uint64_t &l)", put(l), get(l)) }
int Stream::code(short& s) { STREAM_DISPATCH("code(short &s)", put(s), get(s)) }
int Stream::code(unsigned short& s) { STREAM_DISPATCH("code(unsigned short &s)", put(s), get(s)) }
int Stream::code(float& f) { STREAM_DISPATCH("code(float &f)", put(f), get(f)) }
int Stream::code(double& d) { STREAM_DISPATCH("code(double &d)", put(d), get(d)) }
int Stream::code(char*& s) { STREAM_DISPATCH("code(char *&s)", put(s), get(s)) }
int Stream::code(MyString& s) { STREAM_DISPATCH("code(MyString &s)", put(s), get(s)) }
int Stream::code(std::string& s) { STREAM_DISPATCH("code(std::string &s)", put(s), get(s)) }
// Unlike the other code methods, this one passes on the result of the byte call, a count of bytes,
// not 1 or 0.
int Stream::code_bytes(void* p, int l) { STREAM_DISPATCH("code(void *p, int l)", write_bytes(p, l), get_bytes(p, l)) }
// Keeps null apart from the empty string in both directions, while code(char*&) sends a null as
// "". When decoding, s must be null on entry.
int Stream::code_nullstr(char*& s) { STREAM_DISPATCH("code_nullstr(char *&s)", put_null_text(s), get_nullstr(s)) }

// Stops at the first failure, so cluster may already have been sent or read when proc fails.
int Stream::code_job_id(JobIdPair& id) { return code(id.cluster) && code(id.proc); }

int Stream::code_file_mode(unsigned short& mode) {
    // File modes do not travel between platforms: 0 is sent and kept.
    unsigned int wire = 0;
    // When decoding, this still reads the peer's value to stay in step with the stream; the value
    // is then dropped.
    int ok = code(wire);
    mode = 0;
    return ok;
}

// ---- integers --------------------------------------------------------------

int Stream::put_int_form(uint32_t bits, bool negative) {
    // Four pad bytes repeat the sign in front of the big-endian value. -2 travels as seven bytes
    // FF and one FE, 5 as seven bytes 00 and one 05, the same eight bytes the 64-bit form gives.
    const unsigned char pad = negative ? 0xFF : 0x00;
    for (int k = 0; k < 4; ++k) {
        if (write_bytes(&pad, 1) != 1) return 0;
    }
    unsigned char value[4] = {static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
                              static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    return write_bytes(value, 4) == 4 ? 1 : 0;
}

int Stream::get_int_form(uint32_t& bits, bool is_signed) {
    const char* name = is_signed ? "int" : "uint";
    unsigned char pad[4];
    unsigned char value[4];
    if (get_bytes(pad, 4) != 4) {
        dprintf(D_NETWORK, "Stream::get(%s) failed to read padding\n", name);
        return 0;
    }
    if (get_bytes(value, 4) != 4) {
        dprintf(D_NETWORK, "Stream::get(%s) failed to read int\n", name);
        return 0;
    }
    bits = (uint32_t(value[0]) << 24) | (uint32_t(value[1]) << 16) | (uint32_t(value[2]) << 8) | uint32_t(value[3]);
    // The pad can be judged only once the value is known, since its top bit decides the sign. A
    // 64-bit value such as 2^32 + 5 arrives with pad 00 00 00 01 and is refused, not cut down to
    // 5.
    const unsigned char want = (is_signed && (bits & 0x80000000u)) ? 0xFF : 0x00;
    for (unsigned char p : pad) {
        if (p != want) {
            dprintf(D_NETWORK, "Stream::get(%s) incorrect pad received: %x\n", name, p);
            return 0;
        }
    }
    return 1;
}

int Stream::put(int i) { return put_int_form(static_cast<uint32_t>(i), i < 0); }
// The pad stays 00 even when the top bit is set, which is why the reader must know whether it
// expects a signed value.
int Stream::put(unsigned int i) { return put_int_form(i, false); }

int Stream::put_long(long l) {
    // A long is 32 bits on the wire; a wider value cannot travel intact.
    if (l < std::numeric_limits<int32_t>::min() || l > std::numeric_limits<int32_t>::max()) {
        dprintf(D_NETWORK, "Stream::put(long) value %ld does not fit 32 bits\n", l);
        return 0;
    }
    return put(static_cast<int>(l));
}

int Stream::put_ulong(unsigned long l) {
    // The same limit as in put_long: a value that does not fit fails before a byte is written.
    if (l > std::numeric_limits<uint32_t>::max()) {
        dprintf(D_NETWORK, "Stream::put(unsigned long) value %lu does not fit 32 bits\n", l);
        return 0;
    }
    return put(static_cast<unsigned int>(l));
}

// The cast keeps the two's complement bits, so -1 travels as eight bytes FF.
int Stream::put(int64_t l) { return put(static_cast<uint64_t>(l)); }

int Stream::put(uint64_t l) {
    unsigned char bytes[8];
    // Filled from the last byte backwards, which puts the highest byte first: 258 ends in 01 02.
    for (int k = 7; k >= 0; --k) {
        bytes[k] = static_cast<unsigned char>(l);
        l >>= 8;
    }
    return write_bytes(bytes, 8) == 8 ? 1 : 0;
}

// Shorts use the eight-byte int form, so both ends must code them as shorts or ints, not as raw
// bytes.
int Stream::put(short s) { return put(static_cast<int>(s)); }
int Stream::put(unsigned short s) { return put(static_cast<unsigned int>(s)); }

int Stream::get(int& i) {
    uint32_t bits = 0;
    int ok = get_int_form(bits, true);
    // Stored even on failure: 0 after a short read, the received bits after a wrong pad. The
    // result tells whether to use it.
    i = static_cast<int32_t>(bits);
    return ok;
}

int Stream::get(unsigned int& i) {
    uint32_t bits = 0;
    int ok = get_int_form(bits, false);
    i = bits;
    return ok;
}

int Stream::get_long(long& l) {
    int i = 0;
    int ok = get(i);
    l = i;
    return ok;
}

int Stream::get_ulong(unsigned long& l) {
    unsigned int i = 0;
    int ok = get(i);
    l = i;
    return ok;
}

int Stream::get(uint64_t& l) {
    unsigned char bytes[8];
    // On failure l keeps the caller's value, unlike the 32-bit reads, which store 0 after a short
    // read.
    if (get_bytes(bytes, 8) != 8) return 0;
    uint64_t v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    l = v;
    return 1;
}

int Stream::get(int64_t& l) {
    uint64_t v = 0;
    int ok = get(v);
    if (ok) l = static_cast<int64_t>(v);
    return ok;
}

int Stream::get(short& s) {
    int i = 0;
    int ok = get(i);
    s = static_cast<short>(i);
    return ok;
}

int Stream::get(unsigned short& s) {
    unsigned int i = 0;
    int ok = get(i);
    s = static_cast<unsigned short>(i);
    return ok;
}

// A single byte travels bare, without the padding of the int form.
int Stream::put(char c) { return write_bytes(&c, 1) == 1 ? 1 : 0; }
int Stream::put(unsigned char c) { return write_bytes(&c, 1) == 1 ? 1 : 0; }

int Stream::get(char& c) {
    if (get_bytes(&c, 1) != 1) {
        dprintf(D_NETWORK, "Stream::get(char) failed\n");
        return 0;
    }
    return 1;
}

int Stream::get(unsigned char& c) {
    if (get_bytes(&c, 1) != 1) {
        dprintf(D_NETWORK, "Stream::get(uchar) failed\n");
        return 0;
    }
    return 1;
}

// ---- reals -----------------------------------------------------------------

int Stream::put(double d) {
    int exponent = 0;
    double mantissa = 0.0;
    if (std::isfinite(d)) {
        // frexp gives a mantissa of magnitude 0.5 up to but not including 1, or 0 for zero. 10.0
        // becomes 0.625 and exponent 4.
        mantissa = std::frexp(d, &exponent);
    } else {
        // No wire form exists for these: send the largest finite magnitude
        // of the right sign (NaN as 0) so the reader gets a number.
        if (std::isinf(d)) mantissa = std::frexp(std::copysign(std::numeric_limits<double>::max(), d), &exponent);
    }
    // The magnitude is below 1, so the product fits an int; the cast cuts toward zero. 0.625
    // becomes 1342177279, and the reader gets back a value just under 10.
    int wire_mantissa = static_cast<int>(mantissa * kMantissaScale);
    return put(wire_mantissa) && put(exponent);
}

int Stream::put(float f) { return put(static_cast<double>(f)); }

int Stream::get(double& d) {
    int mantissa = 0;
    int exponent = 0;
    if (!get(mantissa) || !get(exponent)) return 0;
    // Divides by the same factor put(double) multiplied with; changing one side alone would shift
    // every real value.
    d = std::ldexp(mantissa / kMantissaScale, exponent);
    return 1;
}

int Stream::get(float& f) {
    double d = 0.0;
    int ok = get(d);
    if (ok) f = static_cast<float>(d);
    return ok;
}

// ---- strings ---------------------------------------------------------------

int Stream::put_text(const char* s, int n) {
    // A leading marker byte would be read back as the null string and the
    // rest of the text as the next values: refuse it rather than desync.
    if (n > 0 && static_cast<unsigned char>(s[0]) == kNullMarker) {
        dprintf(D_NETWORK, "Stream::put(string) refuses a text beginning with byte 0xAD\n");
        return 0;
    }
    // An encrypted text is preceded by its length, which counts the terminator; a plain one is
    // ended by the terminator alone. "abc" goes out as the int 4 and four bytes when encrypted,
    // and as just the four bytes otherwise. Both ends must therefore agree on the encryption
    // state.
    if (encrypt_ && !put(n)) return 0;
    return write_bytes(s, n) == n ? 1 : 0;
}

int Stream::put(const char* s) {
    // A null goes out as the empty string, and the reader cannot tell the two apart; put_null_text
    // keeps the difference.
    if (!s) s = "";
    size_t len = strlen(s);
    // The terminator is added to the length below, and the sum must still fit an int.
    if (len >= static_cast<size_t>(std::numeric_limits<int>::max())) return 0;
    return put_text(s, static_cast<int>(len) + 1);
}

// n has to count a closing NUL, because read_text_in_place refuses an encrypted text that does not
// end in one. A null s is sent as the empty string, whatever n says.
int Stream::put(const char* s, int n) {
    if (!s) return put_text("", 1);
    if (n < 0) return 0;
    return put_text(s, n);
}

int Stream::put(const MyString& s) { return put(s.c_str()); }

int Stream::put(const std::string& s) {
    if (s.size() >= static_cast<size_t>(std::numeric_limits<int>::max())) return 0;
    return put(s.c_str(), static_cast<int>(s.size()) + 1);
}

int Stream::put_null_text(const char* s) {
    if (s) return put(s);
    // The null string is the marker byte alone, without a terminator; under encryption the length
    // 1 goes before it.
    unsigned char marker = kNullMarker;
    if (encrypt_ && !put(1)) return 0;
    return write_bytes(&marker, 1) == 1 ? 1 : 0;
}

int Stream::put_int_with_eom(int value, bool end_message) {
    // The stream stays in the encode direction after this call.
    encode();
    if (!code(value)) return 0;
    if (end_message && !end_of_message()) return 0;
    return 1;
}

int Stream::read_text_in_place(const char*& s) {
    int count = 0;
    return read_text_in_place(s, count);
}

// A result of 1 with s still null means the null string was received; 0 means failure. s points
// into memory the stream owns, so a caller must copy the text before the next read, as the get
// methods do.
int Stream::read_text_in_place(const char*& s, int& count) {
    s = nullptr;
    count = 0;
    if (encrypt_) {
        int len = 0;
        if (!get(len)) return 0;
        // Checked before the allocation. The smallest length is 1: either the marker or a lone
        // terminator.
        if (len < 1 || len > kMaxWireString) {
            dprintf(D_NETWORK, "Stream::get(string) refuses a length of %d\n", len);
            return 0;
        }
        // The buffer only grows and is used again by later encrypted reads, which overwrite the
        // text handed out before.
        if (!decrypt_buf_ || decrypt_buf_size_ < len) {
            free(decrypt_buf_);
            decrypt_buf_ = static_cast<unsigned char*>(malloc(static_cast<size_t>(len)));
            VARKEL_ASSERT_AS(decrypt_buf_ != nullptr, "decrypt_buf");
            decrypt_buf_size_ = len;
        }
        if (get_bytes(decrypt_buf_, len) != len) return 0;
        // Tested before the terminator, because a null string is the one byte 0xAD and would fail
        // that test.
        if (decrypt_buf_[0] == kNullMarker) return 1;
        // The text must end inside what was received, or readers would
        // run past it.
        if (decrypt_buf_[len - 1] != '\0') {
            dprintf(D_NETWORK, "Stream::get(string) received text is not terminated\n");
            return 0;
        }
        s = reinterpret_cast<const char*>(decrypt_buf_);
        count = len;
        return 1;
    }
    char* p = nullptr;
    const int got = read_plain_text(p);
    // Below 0 is a failure, 0 the null string, and above 0 the length of the text.
    if (got < 0) return 0;
    if (got > 0) {
        s = p;
        count = got;
    }
    return 1;
}

int Stream::read_plain_text(char*& pointer) {
    char next = 0;
    if (!peek_byte(next)) return -1;
    // The peek leaves the byte in the stream, so an ordinary text is still read from its first
    // character. Only the marker is consumed here.
    if (static_cast<unsigned char>(next) == kNullMarker) return get_bytes(&next, 1) == 1 ? 0 : -1;
    const int got = read_in_place(pointer, '\0');
    // A count of 0 becomes -1, because the caller would take 0 for the null string.
    return got > 0 ? got : -1;
}

int Stream::get(char*& s) {
    // s must be null on entry, since a string it held would be lost. After success the caller owns
    // a strdup copy; a received null arrives as "".
    VARKEL_ASSERT_AS(s == nullptr, "s == 0");
    const char* text = nullptr;
    if (!read_text_in_place(text)) return 0;
    s = strdup(text ? text : "");
    return 1;
}

int Stream::get_nullstr(char*& s) {
    VARKEL_ASSERT_AS(s == nullptr, "s == 0");
    const char* text = nullptr;
    if (!read_text_in_place(text)) return 0;
    // For a null string s stays null while the result is 1, so callers must test s as well as the
    // result.
    if (text) s = strdup(text);
    return 1;
}

int Stream::get(char* s, int size) {
    VARKEL_ASSERT_AS(s != nullptr && size > 0, "s != 0 && l > 0");
    const char* text = nullptr;
    int count = 0;
    // Emptied first, so that a failed read and a received null both leave "".
    s[0] = '\0';
    if (!read_text_in_place(text, count)) return 0;
    if (!text) return 1;
    size_t len = strlen(text);
    // A text that is too long is cut and reported as a failure, though it has been read from the
    // stream in full. With size 4, "abcdef" leaves "abc" and answers 0.
    if (len + 1 > static_cast<size_t>(size)) {
        memcpy(s, text, static_cast<size_t>(size) - 1);
        s[size - 1] = '\0';
        return 0;
    }
    memcpy(s, text, len + 1);
    return 1;
}

int Stream::get(MyString& s) {
    const char* text = nullptr;
    if (!read_text_in_place(text)) {
        s = "";
        return 0;
    }
    s = text ? text : "";
    return 1;
}

int Stream::get(std::string& s) {
    const char* text = nullptr;
    if (!read_text_in_place(text)) {
        s.clear();
        return 0;
    }
    s = text ? text : "";
    return 1;
}

// ---- secrets and encryption ------------------------------------------------

bool Stream::switch_crypto(bool on) {
    // Only switching on needs a key; switching off succeeds without one.
    if (on && !has_crypto_key()) {
        dprintf(D_ALWAYS, "NOT enabling crypto - there was no key exchanged.\n");
        return false;
    }
    encrypt_ = on;
    return true;
}

bool Stream::secret_needs_no_crypto_switch() const {
    // Peers older than 7.1.3 expect secrets in the stream's current state.
    if (peer_version_ && !peer_version_->builtSinceVersion(7, 1, 3)) return true;
    // Nothing to switch when encryption is already on, or when there is no key to switch it on
    // with.
    return encrypt_ || !has_crypto_key();
}

// True when the stream is encrypted already or SecretScope will switch it on. With an older peer
// and encryption off it is false, even if a key exists.
bool Stream::secret_is_protected() const { return encrypt_ || (has_crypto_key() && !secret_needs_no_crypto_switch()); }

namespace {

// Switches encryption on for one secret and back off afterwards.
class SecretScope {
public:
    SecretScope(Stream& stream, bool& saved, bool needs_switch) : stream_(stream), saved_(saved) {
        // true tells the destructor to leave encryption alone; it becomes false only when the
        // switch found encryption off.
        saved_ = true;
        if (needs_switch) {
            dprintf(D_NETWORK, "encrypting secret\n");
            saved_ = stream_.crypto_on();
            stream_.switch_crypto(true);
        }
    }
    ~SecretScope() {
        // Runs on every way out of the secret methods, after a failed read or write too.
        if (!saved_) stream_.switch_crypto(false);
    }
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

private:
    Stream& stream_;
    // Refers to the stream's own saved_encrypt_, so two scopes on one stream must not overlap: the
    // inner one would set it to true and the outer one would then leave encryption on.
    bool& saved_;
};

}  // namespace

int Stream::put_protected(const char* s) {
    SecretScope scope(*this, saved_encrypt_, !secret_needs_no_crypto_switch());
    // The result is worked out before scope is destroyed, so the whole text, its length included,
    // goes out in the switched state.
    return put(s);
}

int Stream::get_secret(char*& s) {
    SecretScope scope(*this, saved_encrypt_, !secret_needs_no_crypto_switch());
    return get(s);
}

int Stream::get_secret(const char*& s, int& count) {
    SecretScope scope(*this, saved_encrypt_, !secret_needs_no_crypto_switch());
    // s stays readable after the scope has switched encryption off, since the text already lies
    // decrypted in the stream's buffer. It holds until the next read.
    return read_text_in_place(s, count);
}

// ---- deadline and peer -----------------------------------------------------

void Stream::set_deadline_in(int seconds) {
    if (seconds < 0) {
        deadline_ = 0;
        return;
    }
    // Widened before the scaling, so that the product cannot overflow an int. At time 1000, 20
    // seconds with scale 3 give the deadline 1060.
    int64_t span = seconds;
    if (g_timeout_scale > 0) span *= g_timeout_scale;
    deadline_ = static_cast<time_t>(clock_services().now() + span);
}

// 0 means no deadline. The comparison is strict, so a deadline of 1060 counts as past from 1061
// on.
bool Stream::past_deadline() const { return deadline_ != 0 && deadline_ < clock_services().now(); }

void Stream::set_peer_text(const char* text) {
    // text must not point into the old description, which is freed before the new text is copied.
    free(peer_description_);
    peer_description_ = text ? strdup(text) : nullptr;
}

const char* Stream::peer_text() {
    // A text that was set wins over the stream's default. It stays valid only until the next
    // set_peer_text.
    if (peer_description_) return peer_description_;
    const char* fallback = peer_text_default();
    return fallback ? fallback : "(unknown peer)";
}

void Stream::remember_peer_version(const VersionStamp* version) {
    // The stream keeps its own copy, so the caller's stamp may go away afterwards. It must not be
    // the stored stamp itself, which is deleted first; null forgets the version.
    delete peer_version_;
    peer_version_ = version ? new VersionStamp(*version) : nullptr;
}
