// MyString: growth, assignment, appending, formatting, editing, comparison
// and line reading.  See mystring.h for the invariants.
#include "varkel_utils/strings/mystring.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "platform/ascii_text.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring_source.h"
#include "varkel_utils/strings/random_numbers.h"
#include "varkel_utils/strings/internal/string_ref.h"

namespace {
// Keeps a text in one heap buffer described by a pointer, a length and a capacity, where the
// pointer may be null for an empty string. Counted assignments go through assignChars, raw appends
// through appendChars and printed ones through appendVFormat; each obtains a larger buffer before
// giving up the old one, so a refused allocation leaves the fields alone. Edits that only shorten
// the text work in place and write the terminator again at the new length, while replaceAll builds
// a second buffer and swaps it in. Line reading is layered on assignment and appending, and the
// comparisons treat a missing buffer as a case of its own.
const char kEmpty[] = "";

// The size comes in as 64 bits so that callers can pass sums and doublings unclipped. INT32_MAX
// itself is refused, which keeps each accepted size storable in the 32-bit length and capacity.
// The extra byte is for the terminator, and failure is reported as null, not by an exception.
char* allocate_chars(int64_t n) {
    if (n < 0 || n >= INT32_MAX) return nullptr;
    return new (std::nothrow) char[static_cast<size_t>(n) + 1];
}

// True when p points into [begin, begin + size].
bool points_into(const char* p, const char* begin, int size) {
    if (!p || !begin) return false;
    // The built-in <= gives no dependable answer for pointers into different arrays;
    // std::less_equal is guaranteed a total order over them.
    std::less_equal<const char*> le;
    return le(begin, p) && le(p, begin + size);
}
}  // namespace

// Null and "" allocate nothing, so the string starts without a buffer.
MyString::MyString(const char* text) {
    if (text && *text) assignChars(text, static_cast<int>(strlen(text)));
}

// The new buffer is sized by the other string's length, not its capacity, so spare room is not
// copied.
MyString::MyString(const MyString& other) { assignChars(other.data_, other.length_); }

MyString::MyString(const std::string& other) { assignChars(other.data(), static_cast<int>(other.size())); }

MyString::~MyString() { releaseBuffer(); }

void MyString::releaseBuffer() {
    delete[] data_;
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

// The fields are cleared once the pointer has been handed over, so the destructor does not free a
// buffer that now belongs to the caller. The array form of unique_ptr matches the new[] in
// allocate_chars.
std::unique_ptr<char[]> MyString::detachBuffer() {
    std::unique_ptr<char[]> buffer(data_);
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
    return buffer;
}

// Keeps the buffer and its capacity, so the next assignment or format can reuse them.
void MyString::setEmpty() {
    length_ = 0;
    if (data_) data_[0] = '\0';
}

MyString& MyString::operator=(const MyString& other) {
    assignChars(other.data_, other.length_);
    return *this;
}

MyString& MyString::operator=(const std::string& other) {
    assignChars(other.data(), static_cast<int>(other.size()));
    return *this;
}

// A null text is passed on with length 0, which empties the string. The text may be a tail of this
// string: it fits the present capacity, so assignChars moves it within the buffer without freeing
// it.
MyString& MyString::operator=(const char* text) {
    assignChars(text, text ? static_cast<int>(strlen(text)) : 0);
    return *this;
}

bool MyString::assignChars(const char* source, int n) {
    if (n < 1 || !source) {
        setEmpty();
        return true;
    }
    // A buffer that is large enough is kept: with capacity 8, assigning 5 characters allocates
    // nothing and the capacity stays 8.
    if (capacity_ < n || !data_) {
        char* fresh = allocate_chars(n);
        if (!fresh) return false;
        // The old buffer goes only after the new one exists; releasing it first would lose the
        // content when allocation fails.
        releaseBuffer();
        data_ = fresh;
        capacity_ = n;
    }
    // strncpy semantics (stop at a NUL, zero the rest), safe when the source
    // overlaps the buffer, as in self-assignment.
    size_t k = strnlen(source, static_cast<size_t>(n));
    memmove(data_, source, k);
    memset(data_ + k, 0, static_cast<size_t>(n) - k);
    data_[n] = '\0';
    length_ = n;
    return true;
}

// The pointer refers to the string's own buffer when there is one, so it goes stale once a growing
// append, replaceAll or a similar call replaces that buffer.
const char* MyString::c_str() const { return data_ ? data_ : kEmpty; }

// An index outside the text, including length() itself, yields NUL, so a scan may look one
// character ahead without a check.
char MyString::operator[](int index) const {
    if (!data_ || index < 0 || index >= length_) return '\0';
    return data_[index];
}

std::string MyString::toStdString() const {
    return data_ ? std::string(data_, static_cast<size_t>(length_)) : std::string();
}

bool MyString::reserve(int n) {
    if (n < 0) return false;
    // Only requests within the current length stop here. A request above the length but below the
    // capacity reallocates and thereby shrinks the buffer: length 3, capacity 20 and n = 5 end
    // with capacity 5.
    if (n <= length_ && data_) return true;
    char* fresh = allocate_chars(n);
    if (!fresh) return false;
    if (data_) memcpy(fresh, data_, static_cast<size_t>(length_));
    fresh[length_] = '\0';
    delete[] data_;
    data_ = fresh;
    capacity_ = n;
    return true;
}

bool MyString::ensureCapacity(int n) {
    // Capacity 0 has to go on to reserve, since it can mean that there is no buffer to write even
    // a terminator into.
    if (n <= capacity_ && capacity_ > 0) return true;
    int64_t doubled = 2 * static_cast<int64_t>(capacity_);
    // With capacity 10, a need of 11 gives 20, while a need of 25 gives exactly 25. If the doubled
    // size cannot be allocated, the exact size is still tried.
    if (doubled > n && doubled < INT32_MAX && reserve(static_cast<int>(doubled))) return true;
    return reserve(n);
}

MyString& MyString::operator+=(const MyString& other) {
    appendChars(other.data_, other.length_);
    return *this;
}

MyString& MyString::operator+=(const std::string& other) {
    appendChars(other.data(), static_cast<int>(other.size()));
    return *this;
}

MyString& MyString::operator+=(const char* text) {
    if (text && *text) appendChars(text, static_cast<int>(strlen(text)));
    return *this;
}

MyString& MyString::operator+=(char c) {
    if (length_ >= capacity_ || !data_) {
        // The length is tested against INT32_MAX before 1 is added, because the addition would
        // overflow. If no room can be made, the character is dropped and the string stays as it
        // was.
        if (length_ == INT32_MAX || !ensureCapacity(length_ + 1)) return *this;
    }
    data_[length_++] = c;
    data_[length_] = '\0';
    return *this;
}

bool MyString::appendChars(const char* source, int count) {
    if (!source || count <= 0) return true;
    // The sum is formed in 64 bits, so the int additions further down cannot overflow.
    if (static_cast<int64_t>(length_) + count >= INT32_MAX) return false;
    // A source inside our own buffer would move when the buffer grows.
    std::vector<char> aside;
    // For s += s with "abc", the three characters are set aside, the capacity grows from 3 to 6
    // and the old buffer is freed; the copy then still supplies the second "abc".
    if (points_into(source, data_, capacity_)) {
        aside.assign(source, source + count);
        source = aside.data();
    }
    if (capacity_ < length_ + count || !data_) {
        if (!ensureCapacity(length_ + count)) return false;
    }
    memcpy(data_ + length_, source, static_cast<size_t>(count));
    length_ += count;
    data_[length_] = '\0';
    return true;
}

bool MyString::appendNumber(int value) { return appendNumber(static_cast<long long>(value)); }
bool MyString::appendNumber(long value) { return appendNumber(static_cast<long long>(value)); }
bool MyString::appendNumber(unsigned value) { return appendNumber(static_cast<unsigned long long>(value)); }
bool MyString::appendNumber(unsigned long value) { return appendNumber(static_cast<unsigned long long>(value)); }
// The signed overloads widen to this one and the unsigned ones to its counterpart, so values above
// the signed range keep their sign-free form.
bool MyString::appendNumber(long long value) {
    appendFormat("%lld", value);
    return true;
}
bool MyString::appendNumber(unsigned long long value) {
    appendFormat("%llu", value);
    return true;
}

bool MyString::appendBoolDigit(bool value) {
    *this += value ? '1' : '0';
    return true;
}

// The separator is written only between entries: adding "a" and then "b" with "," to an empty
// string gives "a,b". A null or empty item adds neither text nor separator and counts as success.
bool MyString::appendToList(const char* item, const char* separator) {
    if (!item || !*item) return true;
    if (!empty() && separator && *separator && !appendChars(separator, static_cast<int>(strlen(separator))))
        return false;
    return appendChars(item, static_cast<int>(strlen(item)));
}

bool MyString::appendToList(const StringRef& item, const char* separator) {
    return appendToList(item.c_str(), separator);
}

bool MyString::appendFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = appendVFormat(format, args);
    va_end(args);
    return ok;
}

bool MyString::appendVFormat(const char* format, va_list args) {
    if (!format || !*format) return true;
    va_list measure_args;
    // Measuring uses up a va_list, so it works on a copy and leaves args for the one real print.
    va_copy(measure_args, args);
    int m = vsnprintf(nullptr, 0, format, measure_args);
    va_end(measure_args);
    if (m < 0) return false;
    int64_t needed = static_cast<int64_t>(length_) + m;
    if (needed >= INT32_MAX) return false;
    if (capacity_ < needed || !data_) {
        // Grow as ensureCapacity would, but keep the old buffer alive until
        // the text is printed: an argument may point into it.
        int64_t doubled = 2 * static_cast<int64_t>(capacity_);
        // With length 8 and capacity 10, printing 5 characters needs 13 and gets 20; printing 20
        // needs 28 and gets exactly 28.
        int64_t new_capacity = (capacity_ > 0 && doubled > needed) ? doubled : needed;
        char* fresh = allocate_chars(new_capacity);
        if (!fresh && new_capacity != needed) {
            new_capacity = needed;
            fresh = allocate_chars(new_capacity);
        }
        if (!fresh) return false;
        if (data_) memcpy(fresh, data_, static_cast<size_t>(length_));
        fresh[length_] = '\0';
        // The measured m leaves out the terminator, hence the size m + 1; with m alone the last
        // character would be cut off.
        vsnprintf(fresh + length_, static_cast<size_t>(m) + 1, format, args);
        delete[] data_;
        data_ = fresh;
        capacity_ = static_cast<int32_t>(new_capacity);
    } else {
        vsnprintf(data_ + length_, static_cast<size_t>(m) + 1, format, args);
    }
    length_ += m;
    data_[length_] = '\0';
    return true;
}

bool MyString::format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = vformat(format, args);
    va_end(args);
    return ok;
}

// The text is emptied before printing starts, so a failure leaves an empty string, not the former
// content. The buffer is kept, and repeated formatting can reuse it.
bool MyString::vformat(const char* format, va_list args) {
    setEmpty();
    return appendVFormat(format, args);
}

// Searches by length, so the terminator is outside the range and looking for NUL does not find it.
int MyString::findChar(int c, int start) const {
    if (!data_ || start < 0 || start >= length_) return -1;
    const void* hit = memchr(data_ + start, c, static_cast<size_t>(length_ - start));
    return hit ? static_cast<int>(static_cast<const char*>(hit) - data_) : -1;
}

// NOLINTNEXTLINE(readability-identifier-naming): the assertion's message names it
int MyString::find(const char* pszToFind, int start) const {
    VARKEL_ASSERT(pszToFind != 0);
    // An empty search text is found at 0, even in a string without a buffer. replaceAll rejects
    // empty texts beforehand, as its position would otherwise never advance.
    if (pszToFind[0] == '\0') return 0;
    if (!data_ || start < 0 || start >= length_) return -1;
    const char* hit = strstr(data_ + start, pszToFind);
    return hit ? static_cast<int>(hit - data_) : -1;
}

// Works in two passes: first it collects the hits, then it builds the result in a single
// allocation of the exact size. The old buffer is only read until the swap, so text and
// replacement may lie inside it. False means that nothing was changed.
bool MyString::replaceAll(const char* text, const char* replacement, int start) {
    if (!text || !*text) return false;
    if (!replacement) replacement = "";
    const int64_t text_len = static_cast<int64_t>(strlen(text));
    const int64_t repl_len = static_cast<int64_t>(strlen(replacement));
    std::vector<int> hits;
    for (int pos = start; pos <= length_;) {
        int hit = find(text, pos);
        if (hit < 0) break;
        hits.push_back(hit);
        // The search resumes behind the hit, so hits do not overlap and inserted text is not
        // searched again: replacing "aa" by "b" in "aaa" finds only position 0 and gives "ba".
        pos = static_cast<int>(hit + text_len);
    }
    if (hits.empty()) return false;
    // For "a-b-c" with "-" replaced by "--", this is 5 + 2 * (2 - 1) = 7.
    int64_t new_len = length_ + static_cast<int64_t>(hits.size()) * (repl_len - text_len);
    char* fresh = allocate_chars(new_len);
    if (!fresh) return false;
    char* out = fresh;
    int from = 0;
    for (int hit : hits) {
        memcpy(out, data_ + from, static_cast<size_t>(hit - from));
        out += hit - from;
        memcpy(out, replacement, static_cast<size_t>(repl_len));
        out += repl_len;
        from = static_cast<int>(hit + text_len);
    }
    memcpy(out, data_ + from, static_cast<size_t>(length_ - from));
    fresh[new_len] = '\0';
    delete[] data_;
    data_ = fresh;
    length_ = capacity_ = static_cast<int32_t>(new_len);
    return true;
}

// Puts the escape character before each character found in set: with a set of '"' and the escape
// '\', a"b becomes a\"b. The escape character itself is escaped only if set contains it.
MyString MyString::withEscapedChars(const MyString& set, char escape) const {
    MyString result;
    for (int i = 0; i < length_; ++i) {
        if (set.findChar(static_cast<unsigned char>(data_[i])) >= 0) result += escape;
        result += data_[i];
    }
    return result;
}

void MyString::setChar(int position, char c) {
    if (position < 0 || position >= length_) return;
    data_[position] = c;
    // Writing NUL shortens the string, so the length keeps agreeing with where C functions see the
    // end.
    if (c == '\0') length_ = position;
}

MyString MyString::substr(int position, int count) const {
    MyString result;
    // A negative position becomes 0 without reducing count, so substr(-2, 3) of "abcdef" is "abc".
    if (position < 0) position = 0;
    if (position >= length_ || count < 1) return result;
    // Comparing with the remaining length avoids position + count, which could overflow for a huge
    // count. For "abcdef", substr(4, 10) is cut to 2 characters, "ef".
    if (count > length_ - position) count = length_ - position;
    result.assignChars(data_ + position, count);
    return result;
}

void MyString::trim() {
    if (length_ == 0) return;
    int begin = 0;
    while (begin < length_ && ascii_isspace(static_cast<unsigned char>(data_[begin]))) ++begin;
    // The backward scan stops at begin, so a text of nothing but blanks ends up empty and not with
    // a negative length.
    int end = length_;
    while (end > begin && ascii_isspace(static_cast<unsigned char>(data_[end - 1]))) --end;
    if (begin == 0 && end == length_) return;
    memmove(data_, data_ + begin, static_cast<size_t>(end - begin));
    length_ = end - begin;
    data_[length_] = '\0';
}

void MyString::truncate(int count) {
    if (count < 0 || count >= length_) return;
    length_ = count;
    data_[length_] = '\0';
}

// Drops "\n" or "\r\n" and no more than one of them; "a\r\n" goes from length 3 to 1. A carriage
// return without a line feed stays.
bool MyString::removeTrailingNewline() {
    if (length_ == 0 || data_[length_ - 1] != '\n') return false;
    --length_;
    if (length_ > 0 && data_[length_ - 1] == '\r') --length_;
    data_[length_] = '\0';
    return true;
}

void MyString::toLower() {
    for (int i = 0; i < length_; ++i) data_[i] = static_cast<char>(ascii_tolower(static_cast<unsigned char>(data_[i])));
}

void MyString::toUpper() {
    for (int i = 0; i < length_; ++i) data_[i] = static_cast<char>(ascii_toupper(static_cast<unsigned char>(data_[i])));
}

void MyString::removeWhitespace() {
    int out = 0;
    for (int i = 0; i < length_; ++i) {
        // The write position never passes the read position, so compacting in place overwrites
        // only characters already examined.
        if (!ascii_isspace(static_cast<unsigned char>(data_[i]))) data_[out++] = data_[i];
    }
    if (data_) {
        length_ = out;
        data_[length_] = '\0';
    }
}

bool MyString::removePrefix(const char* prefix) {
    if (!prefix || !*prefix) return false;
    size_t n = strlen(prefix);
    // The length test comes first because data_ may be null when the string is empty; any nonempty
    // prefix is then already too long.
    if (n > static_cast<size_t>(length_) || strncmp(data_, prefix, n) != 0) return false;
    // The extra 1 moves the terminator along with the rest.
    memmove(data_, data_ + n, static_cast<size_t>(length_) - n + 1);
    length_ -= static_cast<int32_t>(n);
    return true;
}

// Returns the quote character that was removed, or NUL if nothing changed. Both ends must carry
// the same character, and the minimum length of 2 stops a lone quote from serving as its own
// partner.
char MyString::removeSurroundingQuotes(const char* quote_chars) {
    if (!quote_chars) quote_chars = "\"";
    if (length_ < 2) return '\0';
    char first = data_[0];
    if (!strchr(quote_chars, first) || data_[length_ - 1] != first) return '\0';
    memmove(data_, data_ + 1, static_cast<size_t>(length_) - 2);
    length_ -= 2;
    data_[length_] = '\0';
    return first;
}

int MyString::ReplaceNonIdentifierChars(char replacement, bool compact) {
    trim();
    char with = replacement ? replacement : ' ';
    for (int i = 0; i < length_; ++i) {
        unsigned char c = static_cast<unsigned char>(data_[i]);
        if (!ascii_isalnum(c) && c != '_') data_[i] = with;
    }
    // A NUL replacement means removal: the unwanted characters became blanks above and all blanks
    // now go, so "a-b c" ends as "abc".
    if (!replacement || compact) {
        if (with == ' ') {
            replaceAll(" ", "");
        } else {
            char doubled[3] = {with, with, '\0'};
            char single[2] = {with, '\0'};
            replaceAll(doubled, single);
        }
    }
    // A blank replacement can leave new blanks at the ends: "-a b-" turns into " a b " and is
    // trimmed to "a b".
    trim();
    return length_;
}

void MyString::randomlyGenerate(const char* alphabet, int count) {
    if (!alphabet || !*alphabet || count <= 0) {
        setEmpty();
        return;
    }
    char* fresh = allocate_chars(count);
    if (!fresh) return;
    releaseBuffer();
    data_ = fresh;
    size_t n = strlen(alphabet);
    // The remainder picks the index: with the 16 hexadecimal digits, a random value of 35 gives 35
    // % 16 = 3, the character '3'.
    for (int i = 0; i < count; ++i) data_[i] = alphabet[static_cast<size_t>(random_integer()) % n];
    data_[count] = '\0';
    length_ = capacity_ = count;
}

void MyString::randomlyGenerateHex(int count) { randomlyGenerate("0123456789abcdef", count); }

void MyString::randomlyGenerateMixed(int count) {
    randomlyGenerate("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+,<.>/?", count);
}

// Reads pieces of at most 1023 characters until a line feed ends the text.
// At a last line without line feed the result is true when replacing, but
// false when appending although the pieces were appended.
bool MyString::readLine(FILE* fp, bool append) {
    VARKEL_ASSERT(fp);
    char piece[1024];
    bool first = true;
    while (fgets(piece, sizeof piece, fp)) {
        // Only the first piece may replace the old content; later pieces belong to the same line.
        // A line of 2000 characters plus line feed arrives as 1023 and then 978 characters.
        if (first && !append) {
            *this = piece;
        } else {
            *this += piece;
        }
        first = false;
        if (length_ > 0 && data_[length_ - 1] == '\n') return true;
    }
    // No piece was read, so the old content is still there, even when replacing.
    if (first) return false;
    return !append;
}

bool MyString::readLine(MyStringSource& source, bool append) { return source.readLine(*this, append); }

MyString operator+(const MyString& a, const MyString& b) {
    MyString result(a);
    result += b;
    return result;
}

bool operator==(const MyString& a, const MyString& b) {
    // Empty strings are equal whether or not they have a buffer. After this test, a missing buffer
    // means that the other side has text.
    if (a.empty() && b.empty()) return true;
    if (!a.data_ || !b.data_ || a.length_ != b.length_) return false;
    return memcmp(a.data_, b.data_, static_cast<size_t>(a.length_)) == 0;
}

bool operator==(const MyString& a, const char* b) {
    if (a.empty() && (!b || !*b)) return true;
    if (!a.data_ || !b) return false;
    return strcmp(a.data_, b) == 0;
}

bool operator==(const char* a, const MyString& b) { return b == a; }
bool operator!=(const MyString& a, const MyString& b) { return !(a == b); }
bool operator!=(const MyString& a, const char* b) { return !(a == b); }
bool operator!=(const char* a, const MyString& b) { return !(b == a); }

bool operator<(const MyString& a, const MyString& b) {
    if (!a.data_) return b.data_ != nullptr;
    if (!b.data_) return false;
    // strcmp orders by unsigned byte value, so "Z" (90) comes before "a" (97).
    return strcmp(a.data_, b.data_) < 0;
}

// The remaining orderings are derived from < and ==, so a change to either one carries over to
// them.
bool operator<=(const MyString& a, const MyString& b) { return a < b || a == b; }
bool operator>(const MyString& a, const MyString& b) { return !(a <= b); }
bool operator>=(const MyString& a, const MyString& b) { return !(a < b); }
