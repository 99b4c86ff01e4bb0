// Character classes and case-insensitive comparisons of the "C" locale,
// written out so that no result ever depends on the process locale (the
// Python host may switch it).  Bytes 0x80 and above are never letters,
// digits or white space.  This is the one copy of these classes and
// compares: every layer above uses these rather than a private version.
#ifndef PLATFORM_ASCII_TEXT_H
#define PLATFORM_ASCII_TEXT_H

#include <cstddef>
#include <string>

inline bool ascii_isspace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool ascii_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool ascii_isupper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool ascii_islower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool ascii_isalpha(unsigned char c) { return ascii_isupper(c) || ascii_islower(c); }
inline bool ascii_isalnum(unsigned char c) { return ascii_isalpha(c) || ascii_isdigit(c); }
inline bool ascii_isxdigit(unsigned char c) {
    return ascii_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline unsigned char ascii_tolower(unsigned char c) {
    return ascii_isupper(c) ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
inline unsigned char ascii_toupper(unsigned char c) {
    return ascii_islower(c) ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// Compares after folding ASCII capitals to small letters, bytes as unsigned;
// the sign of the result orders the texts.
int ascii_stricmp(const char* a, const char* b);
// The same over at most n characters.
int ascii_strnicmp(const char* a, const char* b, size_t n);

// The strict weak order of ascii_stricmp, for ordered containers and sorts
// of names that differ only in case.
struct AsciiNoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return ascii_stricmp(a.c_str(), b.c_str()) < 0;
    }
};

#endif
