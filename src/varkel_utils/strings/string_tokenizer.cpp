// StringTokenizer and the process-wide tokenizer; see string_tokenizer.h.
#include "varkel_utils/strings/string_tokenizer.h"

#include <cstdlib>
#include <cstring>

// Cuts a private copy of a text into tokens, writing a zero over each delimiter it meets. setText
// must come first; nextToken then advances next_ until it is null. The global functions share one
// such object, so setting a new text ends any walk in progress.
void StringTokenizer::setText(const char* text) {
    release();
    if (!text) return;
    buffer_ = strdup(text);
    if (buffer_ && *buffer_) next_ = buffer_;
}

const char* StringTokenizer::nextToken(const char* delimiters, bool skip_empty) {
    if (!delimiters || !*delimiters) return nullptr;
    while (next_) {
        char* token = next_;
        char* p = token;
        while (*p && !strchr(delimiters, *p)) ++p;
        // With skip_empty false, "a,,b," gives "a", "", "b" and a last "", since next_ then points
        // at the terminator.
        if (*p) {
            *p = '\0';
            next_ = p + 1;
        } else {
            next_ = nullptr;
        }
        if (!skip_empty || *token) return token;
    }
    return nullptr;
}

void StringTokenizer::release() {
    free(buffer_);
    buffer_ = nullptr;
    next_ = nullptr;
}

namespace {
StringTokenizer& global_tokenizer() {
    static StringTokenizer tokenizer;
    return tokenizer;
}
}  // namespace

void global_tokenizer_set(const char* text) { global_tokenizer().setText(text); }
void global_tokenizer_set(const MyString& text) { global_tokenizer().setText(text.c_str()); }
void global_tokenizer_set(const std::string& text) { global_tokenizer().setText(text.c_str()); }

const char* global_tokenizer_next(const char* delimiters, bool skip_empty) {
    return global_tokenizer().nextToken(delimiters, skip_empty);
}
