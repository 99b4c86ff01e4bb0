// A cursor reader over serialized text.  Every read consumes from the cursor
// and answers a success flag; a failed read leaves the cursor where it was.
// The text is not owned.
#ifndef VARKEL_UTILS_STRINGS_STRING_DESERIALIZER_H
#define VARKEL_UTILS_STRINGS_STRING_DESERIALIZER_H

#include <cstddef>

class MyString;

class StringDeserializer {
public:
    explicit StringDeserializer(const char* text = nullptr) : text_(text) {}

    // Decimal numbers: leading blanks and a sign accepted, at least one
    // character consumed.  The 32-bit forms test their range.
    bool readInt(int& value);
    bool readInt(long& value);
    bool readUInt(unsigned& value);
    bool readUInt(unsigned long& value);
    bool readInt64(long long& value);
    bool readUInt64(unsigned long long& value);
    // Exactly one character, '0' or '1'.
    bool readBool(bool& value);
    bool skipLiteral(const char* literal);
    // The text up to the next separator; the cursor stays on the separator.
    bool findSeparator(const char*& start, size_t& length, const char* separator);
    bool readUntil(MyString& out, const char* separator);

    // The unread text; null when there is no text.
    const char* remaining() const { return cursor_ ? cursor_ : text_; }

private:
    const char* start() const { return remaining(); }

    const char* text_;
    const char* cursor_ = nullptr;
};

#endif
