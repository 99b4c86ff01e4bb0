// Scans over a NUL-ended text that both readers of Lodax texts use in
// place: the tokenizer's text fast path and the JSON reader's records read
// straight from a text (names only the tokenizer).  They must find the same
// ends, or the two readers would take the same bytes apart differently, and
// give the numbers the C library's readers give, to the bit.  Block scans
// read whole aligned 16-byte blocks, which may run past the NUL within its
// block but never onto another page.
#ifndef LODAX_TEXT_SCAN_H
#define LODAX_TEXT_SCAN_H

#include <cfloat>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lodax {
namespace text_scan {

inline bool DigitByte(const char* p) { return static_cast<unsigned>(*p - '0') <= 9; }

// Where the body of a double-quoted string that starts at `p` in a
// NUL-ended text stops: at its first '"', '\\' or NUL.  Nearly every
// body is a few words long, which a call to strcspn cost more than.
#if defined(__SSE2__)
// The bits of the bytes of a block that stop a body.
inline unsigned StopBytes(__m128i bytes) {
    const __m128i found = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
    return static_cast<unsigned>(_mm_movemask_epi8(found));
}

// Sixteen bytes at a time, in whole aligned blocks: a block never crosses
// a page, so the bytes after the ending NUL that its block holds are safe
// to read, but they are outside the text, hence no address checking.
__attribute__((no_sanitize_address)) inline const char* StringBodyEnd(const char* p) {
    const uintptr_t skip = reinterpret_cast<uintptr_t>(p) & 15;
    const char* block = p - skip;
    unsigned mask = StopBytes(_mm_load_si128(reinterpret_cast<const __m128i*>(block)));
    // The bytes of the first block before `p` are not looked at.
    mask = mask >> skip << skip;
    while (mask == 0) {
        block += 16;
        mask = StopBytes(_mm_load_si128(reinterpret_cast<const __m128i*>(block)));
    }
    return block + __builtin_ctz(mask);
}
#else
inline const char* StringBodyEnd(const char* p) {
    const char stops[] = {'"', '\\', '\0'};
    return p + std::strcspn(p, stops);
}
#endif

// Where a name that starts at `p` in a NUL-ended text ends: at the first
// byte that is no letter, digit or '_' (the "C" locale's), at the latest at
// the NUL.  letters_only goes false when a digit or '_' comes before the
// end.  Names are a dozen bytes or so, which a byte at a time costs a
// few instructions each.
#if defined(__SSE2__)
// The bits of the bytes of a block that may stand in a name, and in
// `others` those of them that are digits or '_'.  A signed compare after
// moving the range's first byte to -128 tests an unsigned range.
inline unsigned NameBytes(__m128i bytes, unsigned& others) {
    const __m128i folded = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(folded, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                                          _mm_set1_epi8(static_cast<char>(-128 + 26)));
    const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                                         _mm_set1_epi8(static_cast<char>(-128 + 10)));
    const __m128i other = _mm_or_si128(digit, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('_')));
    others = static_cast<unsigned>(_mm_movemask_epi8(other));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, other)));
}

// In whole aligned blocks, as StringBodyEnd reads them.
__attribute__((no_sanitize_address)) inline const char* NameEnd(const char* p, bool& letters_only) {
    const uintptr_t skip = reinterpret_cast<uintptr_t>(p) & 15;
    const char* block = p - skip;
    unsigned others = 0;
    unsigned stops = ~NameBytes(_mm_load_si128(reinterpret_cast<const __m128i*>(block)), others) & 0xffffu;
    // The bytes of the first block before `p` are not looked at.
    stops = stops >> skip << skip;
    others = others >> skip << skip;
    while (stops == 0) {
        if (others != 0) letters_only = false;
        block += 16;
        stops = ~NameBytes(_mm_load_si128(reinterpret_cast<const __m128i*>(block)), others) & 0xffffu;
    }
    const unsigned end = static_cast<unsigned>(__builtin_ctz(stops));
    if ((others & ((1u << end) - 1)) != 0) letters_only = false;
    return block + end;
}
#else
inline const char* NameEnd(const char* p, bool& letters_only) {
    const auto letter = [](unsigned char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26; };
    const auto other = [](unsigned char c) { return static_cast<unsigned>(c - '0') < 10 || c == '_'; };
    for (;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (letter(c)) continue;
        if (!other(c)) return p;
        letters_only = false;
    }
}
#endif

// A real's digits read as one integer `mantissa` (false when they do not
// fit in 53 bits) and the power of ten it is scaled by.  Where both the
// integer and the power (up to 22) are exact doubles, one multiplication
// or division rounds once, to the double nearest the number, which is what
// strtod gives; other reals take the full conversion.
inline bool ExactReal(uint64_t mantissa, int exponent, double& value) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
    if (mantissa > (uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
    const double exact = static_cast<double>(mantissa);
    value = exponent < 0 ? exact / kPowers[-exponent] : exact * kPowers[exponent];
    return true;
#else
    // Wider intermediate results would round twice.
    (void)mantissa, (void)exponent, (void)value, (void)kPowers;
    return false;
#endif
}

// The digits from `p` on, appended to `mantissa`; `wide` is set once it may
// have overflowed 64 bits.  Where they end.
inline const char* TakeDigits(const char* p, uint64_t& mantissa, bool& wide) {
    for (; DigitByte(p); ++p) {
        // Conservative: a mantissa this large is past 53 bits anyway.
        if (mantissa >= UINT64_MAX / 10) wide = true;
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
    return p;
}

// An exponent's digits from `p` on (the sign already read), kept from
// growing past any exponent ExactReal takes; where they end.
inline const char* TakeExponent(const char* p, int& exponent) {
    for (; DigitByte(p); ++p) {
        if (exponent < 10000) exponent = exponent * 10 + (*p - '0');
    }
    return p;
}

// A decimal number in a NUL-ended text from `at`, which is a digit: an
// integer of at most 18 digits without a leading 0 (into `integer`), or a
// real of digits, an optional fraction and an optional exponent, of at
// most 63 characters (into `value`, `real` set).  The character after it
// goes to end.  False for every other number (octal, hexadecimal, longer
// integers, malformed or overflowing reals), which the general readers
// take with the C library's.  Reals are converted exactly, as strtod does
// in the "C" locale.
inline bool ScanPlainNumber(const char* at, bool& real, int64_t& integer, double& value, const char*& end) {
    // The digits are taken as they are found; past nineteen of them the
    // number (which wraps) is no longer used.
    const char* p = at;
    uint64_t mantissa = 0;
    for (; DigitByte(p); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    const size_t count = static_cast<size_t>(p - at);
    const bool leading_zero = *at == '0';
    if (*p != '.' && *p != 'e' && *p != 'E') {
        if (count > 18 || (leading_zero && (count > 1 || *p == 'x' || *p == 'X'))) return false;
        integer = static_cast<int64_t>(mantissa);
        real = false;
        end = p;
        return true;
    }
    if (leading_zero && count > 1) return false;
    bool wide = count > 19;
    int scale = 0;
    if (*p == '.') {
        ++p;
        if (!DigitByte(p)) return false;
        const char* fraction = p;
        p = TakeDigits(p, mantissa, wide);
        scale = -static_cast<int>(p - fraction);
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        const bool negative = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        if (!DigitByte(p)) return false;
        int exponent = 0;
        p = TakeExponent(p, exponent);
        scale += negative ? -exponent : exponent;
    }
    if (p - at > 63) return false;
    if (wide || !ExactReal(mantissa, scale, value)) {
        const std::from_chars_result read = std::from_chars(at, p, value);
        if (read.ec != std::errc() || read.ptr != p) return false;
    }
    real = true;
    end = p;
    return true;
}

}  // namespace text_scan
}  // namespace lodax

#endif  // LODAX_TEXT_SCAN_H
