// See token_iterator.h.
#include "varkel_utils/strings/token_iterator.h"

#include <cstring>

#include "varkel_utils/strings/mystring.h"

namespace {
// strchr also finds the terminator of the set, so '\0' is ruled out first; without that the
// skipping loop in nextTokenSpan would run past the end of the text.
bool is_delimiter(const char* set, char c) { return c != '\0' && strchr(set, c) != nullptr; }
}  // namespace

int TokenIterator::nextTokenSpan(int& length) {
    length = 0;
    if (!text_) return -1;
    int p = position_;
    while (is_delimiter(delimiters_, text_[p])) ++p;
    int start = p;
    while (text_[p] && !is_delimiter(delimiters_, text_[p])) ++p;
    if (p == start) {
        // Reached only at the end of the text. The position stays on the terminator, so further
        // calls return -1 again.
        position_ = start;
        return -1;
    }
    length = p - start;
    position_ = p;
    return start;
}

const std::string* TokenIterator::nextToken() {
    int length = 0;
    int start = nextTokenSpan(length);
    if (start < 0) return nullptr;
    current_.assign(text_ + start, static_cast<size_t>(length));
    return &current_;
}

bool TokenIterator::nextToken(MyString& out) {
    const std::string* token = nextToken();
    if (!token) {
        out = "";
        return false;
    }
    out = *token;
    return true;
}
