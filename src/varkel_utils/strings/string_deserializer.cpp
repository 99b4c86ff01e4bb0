// Number and text readers of StringDeserializer.  The number conversions
// are written out (base 10, "C" locale) so that no locale changes them:
// signed text saturates at the 64-bit limits, unsigned text negates in
// unsigned arithmetic, as the C run time's 64-bit converters do.
#include "varkel_utils/strings/string_deserializer.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/ascii_text.h"
#include "varkel_utils/strings/mystring.h"

namespace {
// Reads numbers, flags, literals and separated text at the cursor of StringDeserializer. The
// numeric readers share one path: parse_decimal scans the text into a Parsed, as_signed or
// as_unsigned turns that into a 64-bit value, and cursor_ moves past the digits only once the
// value is accepted. The text readers examine start() directly and also move cursor_ last, so a
// caller can try another read at the same place after a failure.
struct Parsed {
    bool ok = false;
    bool negative = false;
    bool overflow = false;  // above the unsigned 64-bit range
    unsigned long long magnitude = 0;
    const char* end = nullptr;
};

Parsed parse_decimal(const char* p) {
    Parsed r;
    if (!p) return r;
    while (ascii_isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') r.negative = (*p++ == '-');
    if (!ascii_isdigit(static_cast<unsigned char>(*p))) return r;
    for (; ascii_isdigit(static_cast<unsigned char>(*p)); ++p) {
        unsigned d = static_cast<unsigned>(*p - '0');
        // Tested before multiplying, since the product could wrap: 1844674407370955161 followed by
        // 5 still fits, followed by 6 it sets overflow. The loop goes on after that so that end
        // lies past the whole number.
        if (r.magnitude > (ULLONG_MAX - d) / 10)
            r.overflow = true;
        else
            r.magnitude = r.magnitude * 10 + d;
    }
    r.ok = true;
    r.end = p;
    return r;
}

long long as_signed(const Parsed& r) {
    if (r.negative) {
        // The negative side reaches one further than the positive: a magnitude of
        // 9223372036854775808 is exactly LLONG_MIN, and larger ones stay there.
        if (r.overflow || r.magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1) return LLONG_MIN;
        return static_cast<long long>(0 - r.magnitude);
    }
    if (r.overflow || r.magnitude > static_cast<unsigned long long>(LLONG_MAX)) return LLONG_MAX;
    return static_cast<long long>(r.magnitude);
}

unsigned long long as_unsigned(const Parsed& r) {
    if (r.overflow) return ULLONG_MAX;
    return r.negative ? 0 - r.magnitude : r.magnitude;
}
}  // namespace

bool StringDeserializer::readInt64(long long& value) {
    Parsed r = parse_decimal(start());
    if (!r.ok) return false;
    value = as_signed(r);
    cursor_ = r.end;
    return true;
}

bool StringDeserializer::readUInt64(unsigned long long& value) {
    Parsed r = parse_decimal(start());
    if (!r.ok) return false;
    value = as_unsigned(r);
    cursor_ = r.end;
    return true;
}

bool StringDeserializer::readInt(int& value) {
    long v = 0;
    // The long form has already held the value to 32 bits, so the cast below loses nothing.
    if (!readInt(v)) return false;
    value = static_cast<int>(v);
    return true;
}

bool StringDeserializer::readInt(long& value) {
    Parsed r = parse_decimal(start());
    if (!r.ok) return false;
    long long v = as_signed(r);
    if (v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<long>(v);
    cursor_ = r.end;
    return true;
}

bool StringDeserializer::readUInt(unsigned& value) {
    unsigned long v = 0;
    if (!readUInt(v)) return false;
    value = static_cast<unsigned>(v);
    return true;
}

bool StringDeserializer::readUInt(unsigned long& value) {
    Parsed r = parse_decimal(start());
    if (!r.ok) return false;
    unsigned long long v = as_unsigned(r);
    // A minus sign arrives here wrapped to 64 bits: -5 is 18446744073709551611 and is refused,
    // while -0 reads as 0.
    if (v > UINT32_MAX) return false;
    value = static_cast<unsigned long>(v);
    cursor_ = r.end;
    return true;
}

bool StringDeserializer::readBool(bool& value) {
    const char* p = start();
    if (!p || (*p != '0' && *p != '1')) return false;
    value = (*p == '1');
    cursor_ = p + 1;
    return true;
}

bool StringDeserializer::skipLiteral(const char* literal) {
    const char* p = start();
    if (!p || !literal) return false;
    size_t n = strlen(literal);
    // The comparison ends at the text's terminator, so a literal longer than the rest fails; an
    // empty literal succeeds and consumes nothing.
    if (strncmp(p, literal, n) != 0) return false;
    cursor_ = p + n;
    return true;
}

bool StringDeserializer::findSeparator(const char*& begin, size_t& length, const char* separator) {
    const char* p = start();
    if (!p || !separator) return false;
    const char* hit = strstr(p, separator);
    if (!hit) return false;
    begin = p;
    length = static_cast<size_t>(hit - p);
    // The caller passes the separator with skipLiteral; searching again without that finds the
    // same one at length 0.
    cursor_ = hit;
    return true;
}

bool StringDeserializer::readUntil(MyString& out, const char* separator) {
    const char* begin = nullptr;
    size_t length = 0;
    if (!findSeparator(begin, length, separator)) return false;
    out.assignChars(begin, static_cast<int>(length));
    return true;
}
