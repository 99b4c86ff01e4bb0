// MyString: the library's owning, growable C text.
//
// Invariants: the buffer, when there is one, holds capacity() + 1 bytes and a
// NUL after length() characters.  A string may have no buffer at all (fresh,
// cleared, or built from ""); with or without a buffer an empty string equals
// "" and a null C string, and c_str() never returns null.  Appends grow the
// buffer by doubling; assignment and reserve() allocate exactly.  A failed
// growth leaves the content as it was.
#ifndef VARKEL_UTILS_STRINGS_MYSTRING_H
#define VARKEL_UTILS_STRINGS_MYSTRING_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class StringRef;
class MyStringSource;

class MyString {
public:
    MyString() = default;
    MyString(const char* text);
    MyString(const MyString& other);
    MyString(const std::string& other);
    ~MyString();

    MyString& operator=(const MyString& other);
    MyString& operator=(const std::string& other);
    MyString& operator=(const char* text);
    // Replaces the content by the first n characters of source (an earlier
    // NUL ends the copy, as strncpy does); n < 1 empties the string.
    bool assignChars(const char* source, int n);

    const char* c_str() const;
    char operator[](int index) const;
    std::string toStdString() const;
    // Hands the buffer (its `length()` characters and a terminating NUL) to
    // the caller, leaving this string empty; null when it has none.
    std::unique_ptr<char[]> detachBuffer();
    int length() const { return length_; }
    int capacity() const { return capacity_; }
    bool empty() const { return length_ == 0; }
    bool hasBuffer() const { return data_ != nullptr; }

    // Exact buffer of n + 1 bytes unless n <= length() with a buffer present.
    bool reserve(int n);
    // Room for n characters, doubling when that is enough.
    bool ensureCapacity(int n);

    MyString& operator+=(const MyString& other);
    MyString& operator+=(const std::string& other);
    MyString& operator+=(const char* text);
    MyString& operator+=(char c);
    // Appends count characters of source; source may lie in this string.
    bool appendChars(const char* source, int count);
    bool appendNumber(int value);
    bool appendNumber(unsigned value);
    bool appendNumber(long value);
    bool appendNumber(unsigned long value);
    bool appendNumber(long long value);
    bool appendNumber(unsigned long long value);
    bool appendBoolDigit(bool value);
    bool appendToList(const char* item, const char* separator);
    bool appendToList(const StringRef& item, const char* separator);

    // printf-style; a null or empty format appends nothing and succeeds.
    // The text is measured first and printed once into this string's own
    // buffer, so an argument must not point into this string unless the
    // buffer has to grow (format() empties the string before printing).
    bool appendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool appendVFormat(const char* format, va_list args);
    bool format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool vformat(const char* format, va_list args);

    int findChar(int c, int start = 0) const;
    // NOLINTNEXTLINE(readability-identifier-naming): the assertion's message names it
    int find(const char* pszToFind, int start = 0) const;
    bool replaceAll(const char* text, const char* replacement, int start = 0);
    MyString withEscapedChars(const MyString& set, char escape) const;
    void setChar(int position, char c);
    MyString substr(int position, int count) const;
    void trim();
    void truncate(int count);
    bool removeTrailingNewline();
    void toLower();
    void toUpper();
    void removeWhitespace();
    bool removePrefix(const char* prefix);
    char removeSurroundingQuotes(const char* quote_chars = nullptr);
    int ReplaceNonIdentifierChars(char replacement, bool compact);
    // Pseudo-random text from the C generator: never a secret.
    void randomlyGenerate(const char* alphabet, int count);
    void randomlyGenerateHex(int count);
    void randomlyGenerateMixed(int count);

    // Reads one line including its line feed; see mystring.cpp for the
    // results at a final line without line feed.
    bool readLine(FILE* fp, bool append = false);
    bool readLine(MyStringSource& source, bool append = false);

    friend bool operator==(const MyString& a, const MyString& b);
    friend bool operator==(const MyString& a, const char* b);
    friend bool operator<(const MyString& a, const MyString& b);

private:
    void releaseBuffer();
    void setEmpty();

    char* data_ = nullptr;
    int32_t length_ = 0;
    int32_t capacity_ = 0;
};

MyString operator+(const MyString& a, const MyString& b);

bool operator==(const MyString& a, const MyString& b);
bool operator==(const MyString& a, const char* b);
bool operator==(const char* a, const MyString& b);
bool operator!=(const MyString& a, const MyString& b);
bool operator!=(const MyString& a, const char* b);
bool operator!=(const char* a, const MyString& b);
bool operator<(const MyString& a, const MyString& b);
bool operator<=(const MyString& a, const MyString& b);
bool operator>(const MyString& a, const MyString& b);
bool operator>=(const MyString& a, const MyString& b);

#endif
