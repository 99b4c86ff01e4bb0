// Scans over a NUL-ended text that both readers of Lodax texts use in
// place: the tokenizer's text fast path and the JSON reader's records read
// straight from a text.  They must find the same ends, or the two readers
// would take the same bytes apart differently.
#ifndef LODAX_TEXT_SCAN_H
#define LODAX_TEXT_SCAN_H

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

// A decimal number in a NUL-ended text from `at`, which is a digit: an
// integer of at most 18 digits without a leading 0 (into `integer`), or a
// real of digits, an optional fraction and an optional exponent, of at
// most 63 characters (into `value`, `real` set).  The character after it
// goes to end.  False for every other number (octal, hexadecimal, longer
// integers, malformed or overflowing reals), which the general readers
// take with the C library's.  Reals are converted exactly, as strtod does
// in the "C" locale.
inline bool ScanPlainNumber(const char* at, bool& real, int64_t& integer, double& value, const char*& end) {
    const char* p = at;
    while (DigitByte(p)) ++p;
    const size_t count = static_cast<size_t>(p - at);
    const bool leading_zero = *at == '0';
    if (*p != '.' && *p != 'e' && *p != 'E') {
        if (count > 18 || (leading_zero && (count > 1 || *p == 'x' || *p == 'X'))) return false;
        int64_t magnitude = 0;
        for (const char* d = at; d < p; ++d) magnitude = magnitude * 10 + (*d - '0');
        integer = magnitude;
        real = false;
        end = p;
        return true;
    }
    if (leading_zero && count > 1) return false;
    if (*p == '.') {
        ++p;
        if (!DigitByte(p)) return false;
        while (DigitByte(p)) ++p;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        if (!DigitByte(p)) return false;
        while (DigitByte(p)) ++p;
    }
    if (p - at > 63) return false;
    const std::from_chars_result read = std::from_chars(at, p, value);
    if (read.ec != std::errc() || read.ptr != p) return false;
    real = true;
    end = p;
    return true;
}

}  // namespace text_scan
}  // namespace lodax

#endif  // LODAX_TEXT_SCAN_H
