// Case-insensitive comparisons of the "C" locale; see ascii_text.h.
#include "platform/ascii_text.h"

int ascii_stricmp(const char* a, const char* b) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    for (;; ++p, ++q) {
        // Names are mostly compared with the same spelling: equal bytes
        // need no folding.
        if (*p == *q) {
            if (*p == 0) return 0;
            continue;
        }
        int d = ascii_tolower(*p) - ascii_tolower(*q);
        if (d != 0) return d;
    }
}

int ascii_strnicmp(const char* a, const char* b, size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    for (; n > 0; --n, ++p, ++q) {
        int d = ascii_tolower(*p) - ascii_tolower(*q);
        if (d != 0 || *p == 0) return d;
    }
    return 0;
}
