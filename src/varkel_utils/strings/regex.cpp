// See regex.h: the classic option numbering over the platform's regular-
// expression engine.  The engine's match limits bound the work of one
// match, so a hostile pattern or text fails the match instead of hanging
// the caller.
#include "varkel_utils/strings/regex.h"

#include <cstdio>
#include <string>

#include "varkel_utils/strings/ext_array.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// Compiles and matches patterns through platform::RegexEngine, translating option bits from one
// numbering to the other on the way. compilePattern takes its options as an argument, while
// matchCapture uses those stored in the object and needs a pattern that compiled before. A bit
// missing from the table in use makes either call return false. Lack of memory is handled
// differently: while copying a pattern or matching, it is fatal.
struct OptionBit {
    int32_t ours;
    uint32_t engine;
};

constexpr OptionBit kCompileBits[] = {
    {Regex::kCaseless, platform::kRegexCaseless}, {Regex::kMultiline, platform::kRegexMultiline},
    {Regex::kDotAll, platform::kRegexDotAll},     {Regex::kExtended, platform::kRegexExtended},
    {Regex::kAnchored, platform::kRegexAnchored}, {Regex::kDollarEndOnly, platform::kRegexDollarEndOnly},
    {Regex::kUngreedy, platform::kRegexUngreedy}, {Regex::kUtf8, platform::kRegexUtf},
};

// kAnchored is in both tables, so it can be fixed when compiling or asked for when matching.
constexpr OptionBit kMatchBits[] = {
    {Regex::kAnchored, platform::kRegexAnchored},
    {Regex::kNotBol, platform::kRegexNotBol},
    {Regex::kNotEol, platform::kRegexNotEol},
    {Regex::kNotEmpty, platform::kRegexNotEmpty},
};

// Translates option bits; false when a bit has no translation.
template <size_t N>
bool translate(int32_t options, const OptionBit (&table)[N], uint32_t* out) {
    uint32_t result = 0;
    int32_t known = 0;
    for (const auto& bit : table) {
        known |= bit.ours;
        if (options & bit.ours) result |= bit.engine;
    }
    *out = result;
    // Options 0x81 against kCompileBits: 0x1 is known and 0x80 is not, so 0x80 is left over and
    // the result is false.
    return (options & ~known) == 0;
}

// A copy of a compiled pattern; a copy that came out uncompiled had no memory.
void check_copy(const platform::RegexEngine& original, const platform::RegexEngine& copy) {
    if (original.compiled() && !copy.compiled()) VARKEL_FATAL("No memory to allocate re clone");
}

}  // namespace

Regex::Regex() = default;

Regex::~Regex() = default;

// The error text is not copied; a pointer given out through errptr refers to the object whose
// compile failed.
Regex::Regex(const Regex& other) : engine_(other.engine_), match_options_(other.match_options_) {
    check_copy(other.engine_, engine_);
}

Regex& Regex::operator=(const Regex& other) {
    if (this != &other) {
        engine_ = other.engine_;
        check_copy(other.engine_, engine_);
        match_options_ = other.match_options_;
    }
    return *this;
}

bool Regex::compilePattern(const MyString& pattern, const char** errptr, int* erroffset, int options) {
    // Comes before the option check, so a refused option does not leave the earlier pattern in
    // use.
    engine_.clear();
    uint32_t flags = 0;
    if (!translate(options, kCompileBits, &flags)) {
        snprintf(error_, sizeof error_, "unsupported compile option");
        if (errptr) *errptr = error_;
        if (erroffset) *erroffset = 0;
        return false;
    }
    std::string message;
    size_t offset = 0;
    if (!engine_.compile(pattern.c_str(), static_cast<size_t>(pattern.length()), flags, &message, &offset)) {
        // The local message dies on return, so it is copied into the object for errptr to point
        // at; text beyond 159 characters is cut off.
        snprintf(error_, sizeof error_, "%s", message.c_str());
        if (errptr) *errptr = error_;
        if (erroffset) *erroffset = static_cast<int>(offset);
        return false;
    }
    return true;
}

bool Regex::matchCapture(const MyString& text, ExtArray<MyString>* groups) const {
    uint32_t flags = 0;
    if (!engine_.compiled() || !translate(match_options_, kMatchBits, &flags)) return false;
    platform::RegexMatchData data;
    platform::RegexEngine::Outcome outcome =
        engine_.match(text.c_str(), static_cast<size_t>(text.length()), flags, data);
    if (outcome == platform::RegexEngine::kNoMemory) VARKEL_FATAL("No memory to allocate data for re match");
    if (outcome != platform::RegexEngine::kMatched) return false;
    if (groups) {
        // Group 0 is the whole match. Each index up to data.groups() is written, with "" where a
        // group took no part, so a reused array keeps no old text there.
        for (int i = 0; i < data.groups(); ++i) {
            size_t start = 0, end = 0;
            if (data.group(i, &start, &end)) {
                (*groups)[i] = text.substr(static_cast<int>(start), static_cast<int>(end - start));
            } else {
                (*groups)[i] = "";
            }
        }
    }
    return true;
}

void* Regex::clonePattern(const void* pattern) {
    if (!pattern) return nullptr;
    const auto* original = static_cast<const platform::RegexEngine*>(pattern);
    // Made with new as a RegexEngine, so it has to go back through freePattern, which casts to the
    // same type before deleting.
    auto* copy = new platform::RegexEngine(*original);
    check_copy(*original, *copy);
    return copy;
}

void Regex::freePattern(void* pattern) { delete static_cast<platform::RegexEngine*>(pattern); }

size_t Regex::patternSize() const { return engine_.size(); }
