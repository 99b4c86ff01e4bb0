// The character-buffer and FILE line sources; see mystring_source.h.
#include "varkel_utils/strings/mystring_source.h"

#include <cstdlib>

#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"

// Hands out text one line at a time, either from a character buffer, where a position moves past
// each line read, or from a FILE, where MyString::readLine does the work. The buffer and the file
// are released on destruction only when owned.
MyStringCharSource::~MyStringCharSource() {
    if (owns_buffer_) free(buffer_);
    buffer_ = nullptr;
}

bool MyStringCharSource::readLine(MyString& out, bool append) {
    const char* ptr = buffer_;
    const int ix = position_;
    VARKEL_ASSERT(ptr || !ix);
    int count = 0;
    if (ptr) {
        while (ptr[ix + count] && ptr[ix + count] != '\n') ++count;
        // The line feed counts as part of the line: "a\nb" gives "a\n" and then "b".
        if (ptr[ix + count] == '\n') ++count;
    }
    if (count > 0) {
        if (append) {
            out.appendChars(ptr + ix, count);
        } else {
            out.assignChars(ptr + ix, count);
        }
        position_ += count;
        return true;
    }
    if (!append) out.assignChars("", 0);
    return false;
}

bool MyStringCharSource::atEnd() const { return !buffer_ || buffer_[position_] == '\0'; }

MyStringFpSource::~MyStringFpSource() {
    if (owns_file_ && file_) fclose(file_);
    file_ = nullptr;
}

bool MyStringFpSource::readLine(MyString& out, bool append) { return out.readLine(file_, append); }

bool MyStringFpSource::atEnd() const { return !file_ || feof(file_); }
