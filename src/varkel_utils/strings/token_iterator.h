// TokenIterator: walks a text (not owned) token by token.  Runs of
// delimiters count as one separator and leading or trailing delimiters give
// no empty tokens.
#ifndef VARKEL_UTILS_STRINGS_TOKEN_ITERATOR_H
#define VARKEL_UTILS_STRINGS_TOKEN_ITERATOR_H

#include <cstdint>
#include <string>

class MyString;

class TokenIterator {
public:
    TokenIterator(const char* text, const char* delimiters) : text_(text), delimiters_(delimiters ? delimiters : "") {
        current_.reserve(40);
    }

    // Start index of the next token and its length; -1 when none is left.
    int nextTokenSpan(int& length);
    // The next token, valid until the next call; null when none is left.
    const std::string* nextToken();
    bool nextToken(MyString& out);

private:
    const char* text_;
    const char* delimiters_;
    int32_t position_ = 0;
    std::string current_;
};

#endif
