// A destructive tokenizer over its own heap copy of a text, the MyString
// that carries one, and the one process-wide tokenizer.  Tokens point into
// the copy and stay valid until the next setText or release.  The
// process-wide tokenizer is used only by the thread that runs the library.
#ifndef VARKEL_UTILS_STRINGS_STRING_TOKENIZER_H
#define VARKEL_UTILS_STRINGS_STRING_TOKENIZER_H

#include <string>

#include "varkel_utils/strings/mystring.h"

class StringTokenizer {
public:
    StringTokenizer() = default;
    ~StringTokenizer() { release(); }
    StringTokenizer(const StringTokenizer&) = delete;
    StringTokenizer& operator=(const StringTokenizer&) = delete;

    // Keeps a copy of the text; null or "" leaves nothing to read.
    void setText(const char* text);
    // The next token at any of the delimiters; null when none is left or the
    // delimiter set is null or empty.  With skip_empty, empty tokens are
    // passed over.
    const char* nextToken(const char* delimiters, bool skip_empty);
    void release();

private:
    char* buffer_ = nullptr;
    char* next_ = nullptr;
};

class MyStringWithTokenizer : public MyString {
public:
    MyStringWithTokenizer() = default;
    MyStringWithTokenizer(const MyString& text) : MyString(text) {}
    MyStringWithTokenizer(const char* text) : MyString(text) {}

    StringTokenizer& tokenizer() { return tokenizer_; }

private:
    StringTokenizer tokenizer_;
};

void global_tokenizer_set(const char* text);
void global_tokenizer_set(const MyString& text);
void global_tokenizer_set(const std::string& text);
const char* global_tokenizer_next(const char* delimiters, bool skip_empty);

#endif
