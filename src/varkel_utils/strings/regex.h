// Regex: one compiled regular expression (the platform's engine) and its
// match options.
//
// Invariants: the object owns its compiled pattern (none at first) and
// releases it on destruction and on recompilation; copies clone the pattern
// and share nothing.  Compile options are not stored: matching uses the
// object's match options (0 at construction).  Option bits keep the classic
// numbering so texts that carry them keep their meaning; bits this class
// does not know make compilation fail.
#ifndef VARKEL_UTILS_STRINGS_REGEX_H
#define VARKEL_UTILS_STRINGS_REGEX_H

#include <cstddef>
#include <cstdint>

#include "platform/regex_engine.h"

class MyString;
template <typename T>
class ExtArray;

class Regex {
public:
    enum : int32_t {
        kCaseless = 0x1,
        kMultiline = 0x2,
        kDotAll = 0x4,
        kExtended = 0x8,
        kAnchored = 0x10,
        kDollarEndOnly = 0x20,
        kNotBol = 0x80,   // match option
        kNotEol = 0x100,  // match option
        kUngreedy = 0x200,
        kNotEmpty = 0x400,  // match option
        kUtf8 = 0x800,
    };

    Regex();
    ~Regex();
    Regex(const Regex& other);
    Regex& operator=(const Regex& other);

    // True when compiled; otherwise *errptr (valid while this object lives
    // and is not recompiled) and *erroffset tell what and where.
    bool compilePattern(const MyString& pattern, const char** errptr, int* erroffset, int options = 0);
    bool isCompiled() const { return engine_.compiled(); }

    // Matches from the start of the text.  With a groups array, element 0
    // receives the whole match and element i group i ("" for a group that
    // took no part).  False without a pattern or without a match.
    bool matchCapture(const MyString& text, ExtArray<MyString>* groups) const;

    int32_t matchOptions() const { return match_options_; }
    void setMatchOptions(int32_t options) { match_options_ = options; }

    // A separate copy of a compiled pattern (a platform::RegexEngine; null
    // for null); the caller owns it and gives it back to freePattern.
    static void* clonePattern(const void* pattern);
    static void freePattern(void* pattern);
    // Bytes of the compiled pattern; 0 when none.
    size_t patternSize() const;

private:
    platform::RegexEngine engine_;
    int32_t match_options_ = 0;
    char error_[160] = {};
};

#endif
