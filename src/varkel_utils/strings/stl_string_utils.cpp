// See stl_string_utils.h.
#include "varkel_utils/strings/stl_string_utils.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/ascii_text.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/token_iterator.h"

// Provides text helpers for std::string and MyString callers, from formatting and comparison to
// trimming, word lists, line reading and hex. The printf-style functions all pass through
// string_vprintf, which prints into a stack buffer and goes to the heap only when the result does
// not fit. Character tests and case changes use the ascii_ functions, with bytes cast to unsigned
// char first so that values from 0x80 up do not turn negative.
int string_vprintf(std::string& out, const char* format, va_list args) {
    // Most texts fit a stack buffer: one print, one copy.
    char small[500];
    va_list second;
    // The first vsnprintf uses up args, so a second print needs its own copy, which must be ended
    // on each path that returns.
    va_copy(second, args);
    int n = vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(second);
        return n;
    }
    // The count leaves out the terminator: 499 characters still fit the 500 bytes, while 500 go to
    // the heap with a size of 501.
    if (n < static_cast<int>(sizeof small)) {
        out.assign(small, static_cast<size_t>(n));
        va_end(second);
        return n;
    }
    int size = n + 1;
    std::unique_ptr<char[]> heap(new (std::nothrow) char[static_cast<size_t>(size)]);
    if (!heap) VARKEL_FATAL("Failed to allocate char buffer of %d chars", size);
    int again = vsnprintf(heap.get(), static_cast<size_t>(size), format, second);
    va_end(second);
    if (again < 0 || again >= size) {
        VARKEL_FATAL("Insufficient buffer size (%d) for printing %d chars", size, again);
    }
    out.assign(heap.get(), static_cast<size_t>(again));
    return again;
}

int string_printf(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = string_vprintf(out, format, args);
    va_end(args);
    return n;
}

int string_printf(MyString& out, const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    int n = string_vprintf(text, format, args);
    va_end(args);
    // When the print fails, text is still empty and so out is emptied; the std::string form leaves
    // out as it was.
    out = text;
    return n;
}

int string_append_printf(std::string& out, const char* format, ...) {
    // Printing into a separate string first lets an argument point into out itself, and leaves out
    // unchanged when the print fails.
    std::string text;
    va_list args;
    va_start(args, format);
    int n = string_vprintf(text, format, args);
    va_end(args);
    out += text;
    return n;
}

int string_append_printf(MyString& out, const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    int n = string_vprintf(text, format, args);
    va_end(args);
    out += text.c_str();
    return n;
}

namespace {
// Only the number picked by is_signed is printed, so the format must agree with it: "%lld" with
// true, "%llu" with false. A 64-bit value takes at most 20 characters, sign included.
std::string decimal(const char* format, long long s, unsigned long long u, bool is_signed) {
    char buffer[64];
    if (is_signed)
        snprintf(buffer, sizeof buffer, format, s);
    else
        snprintf(buffer, sizeof buffer, format, u);
    return buffer;
}
}  // namespace

std::string to_decimal_string(int value) { return decimal("%lld", value, 0, true); }
std::string to_decimal_string(long value) { return decimal("%lld", value, 0, true); }
std::string to_decimal_string(long long value) { return decimal("%lld", value, 0, true); }
std::string to_decimal_string(unsigned value) { return decimal("%llu", 0, value, false); }
std::string to_decimal_string(unsigned long value) { return decimal("%llu", 0, value, false); }
std::string to_decimal_string(unsigned long long value) { return decimal("%llu", 0, value, false); }

namespace {
// A null StringRef text counts as empty, so it equals an empty std::string.
int compare(const std::string& a, const StringRef& b) { return a.compare(b.c_str() ? b.c_str() : ""); }
}  // namespace

bool operator==(const std::string& a, const StringRef& b) { return compare(a, b) == 0; }
bool operator==(const StringRef& a, const std::string& b) { return compare(b, a) == 0; }
bool operator!=(const std::string& a, const StringRef& b) { return compare(a, b) != 0; }
bool operator!=(const StringRef& a, const std::string& b) { return compare(b, a) != 0; }
bool operator<(const std::string& a, const StringRef& b) { return compare(a, b) < 0; }
bool operator<=(const std::string& a, const StringRef& b) { return compare(a, b) <= 0; }
bool operator>(const std::string& a, const StringRef& b) { return compare(a, b) > 0; }
bool operator>=(const std::string& a, const StringRef& b) { return compare(a, b) >= 0; }
// compare takes the std::string first, so with the StringRef on the left the test is turned round:
// "a" < "b" asks whether compare("b", "a") is above 0.
bool operator<(const StringRef& a, const std::string& b) { return compare(b, a) > 0; }
bool operator<=(const StringRef& a, const std::string& b) { return compare(b, a) >= 0; }
bool operator>(const StringRef& a, const std::string& b) { return compare(b, a) < 0; }
bool operator>=(const StringRef& a, const std::string& b) { return compare(b, a) <= 0; }

std::string_view trimmed(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size() && ascii_isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    size_t end = text.size();
    while (end > begin && ascii_isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    // The result points into the caller's characters and must not outlive them. Text that is all
    // whitespace gives an empty view, as end stops at begin.
    return text.substr(begin, end - begin);
}

void trim(std::string& text) {
    const std::string_view kept = trimmed(text);
    if (kept.size() == text.size()) return;
    // kept looks into text, so it is copied to a string of its own before text is overwritten.
    text = std::string(kept);
}

void lower_case(std::string& text) {
    for (char& c : text) c = static_cast<char>(ascii_tolower(static_cast<unsigned char>(c)));
}

void upper_case(std::string& text) {
    for (char& c : text) c = static_cast<char>(ascii_toupper(static_cast<unsigned char>(c)));
}

void title_case(std::string& text) {
    bool word_start = true;
    for (char& c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (word_start)
            c = static_cast<char>(ascii_toupper(u));
        else
            c = static_cast<char>(ascii_tolower(u));
        // Only whitespace starts a new word: "foo-bar baz" becomes "Foo-bar Baz".
        word_start = ascii_isspace(u);
    }
}

bool remove_trailing_newline(std::string& text) {
    if (text.empty() || text.back() != '\n') return false;
    text.pop_back();
    // A carriage return goes only together with a line feed: "a\r\n" becomes "a", while "a\r" is
    // left alone with a false result.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return true;
}

bool is_blank(const char* text) {
    for (; *text; ++text) {
        if (!ascii_isspace(static_cast<unsigned char>(*text))) return false;
    }
    return true;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // An empty prefix gives false, even for an empty text.
    if (prefix.empty() || prefix.size() > text.size()) return false;
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool starts_with_nocase(const std::string& text, const std::string& prefix) {
    if (prefix.empty() || prefix.size() > text.size()) return false;
    return ascii_strnicmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

const char* base_name_of(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        // Both kinds of slash count on every platform. A path that ends in one gives an empty
        // name, not the last directory.
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

size_t base_name_offset(const std::string& path) {
    size_t offset = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/' || path[i] == '\\') offset = i + 1;
    }
    return offset;
}

namespace {
// ',' and every byte before it, bytes 0x80 and above included.
bool is_list_separator(char c) { return static_cast<signed char>(c) <= ','; }
}  // namespace

// Returns the position just after the matched word, not its start. For "bc" in "ab, bc", the item
// "ab" fails, the comma and space are skipped, and the result points at the list's end.
const char* word_in_list_nocase(const char* word, const char* list) {
    if (!word || !list || !*list) return nullptr;
    const size_t n = strlen(word);
    const char* item = list;
    for (;;) {
        // A match of all n bytes means the item has n bytes before its end.
        if (ascii_strnicmp(word, item, n) == 0 && (!item[n] || is_list_separator(item[n]))) return item + n;
        while (*item && !is_list_separator(*item)) ++item;
        while (*item && is_list_separator(*item)) ++item;
        if (!*item) return nullptr;
    }
}

bool read_line(std::string& out, FILE* fp, bool append) {
    VARKEL_ASSERT(fp);
    char piece[1024];
    bool first = true;
    while (fgets(piece, sizeof piece, fp)) {
        // A line longer than 1023 bytes arrives in several pieces, and only the first may replace
        // the old text.
        if (first && !append)
            out = piece;
        else
            out += piece;
        first = false;
        if (!out.empty() && out.back() == '\n') return true;
    }
    // Nothing was read, so out keeps its old text even when not appending.
    if (first) return false;
    return !append;
}

void join_strings(const std::vector<std::string>& items, const char* separator, std::string& out) {
    for (const std::string& item : items) {
        // Text already in out counts as an earlier item: "x" joined with "a" and "b" by "," gives
        // "x,a,b".
        if (!out.empty() && separator) out += separator;
        out += item;
    }
}

bool add_tokens_to_name_set(AttrNameSet& set, const char* text, const char* delimiters) {
    if (!text || !*text) return false;
    TokenIterator tokens(text, delimiters ? delimiters : ", \t\r\n");
    while (const std::string* token = tokens.nextToken()) set.insert(*token);
    // True says only that there was text to split, not that the set grew.
    return true;
}

const char* join_name_set(bool append, const AttrNameSet& set, const char* separator, std::string& out) {
    if (!append) out.clear();
    const size_t start = out.size();
    size_t per_name = 24 + (separator ? strlen(separator) + 1 : 0);
    out.reserve(start + set.size() * per_name);
    for (const std::string& name : set) {
        // Measured from start, so text that was there before gets no separator: appending the name
        // "a" to "x" gives "xa", unlike join_strings.
        if (separator && out.size() > start) out += separator;
        out += name;
    }
    return out.c_str();
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex_text(const unsigned char* bytes, size_t count, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        // The high half goes first: byte 0x3A gives "3a", or "3A" with upper.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}
