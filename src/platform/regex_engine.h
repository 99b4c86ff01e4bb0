// The one regular-expression engine (PCRE2, 8-bit) under every
// regular-expression interface of the layers above, which keep only their
// own option spellings and result shapes.
//
// Invariants: a RegexEngine owns at most one compiled pattern, freed with
// it and on recompilation; a copy holds its own clone and shares nothing.
// Matching never changes the engine, so one compiled pattern may be matched
// from several threads at once, each with its own RegexMatchData.  Every
// match runs under PCRE2's default match and depth limits, or under tighter
// ones its caller names, so a pattern with runaway backtracking ends in
// FAILED, never in a hang.  Subjects and
// patterns are byte ranges: a NUL inside one is an ordinary byte.
#ifndef PLATFORM_REGEX_ENGINE_H
#define PLATFORM_REGEX_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Option bits.  The values are the engine's own numbers (checked where the
// engine is compiled), so they pass through unchanged.
enum RegexOption : uint32_t {
    // Compile options.
    kRegexCaseless = 0x00000008u,
    kRegexDollarEndOnly = 0x00000010u,
    kRegexDotAll = 0x00000020u,
    kRegexExtended = 0x00000080u,
    kRegexMultiline = 0x00000400u,
    kRegexUngreedy = 0x00040000u,
    kRegexUtf = 0x00080000u,
    // Compile or match option.
    kRegexAnchored = 0x80000000u,
    // Match options.
    kRegexNotBol = 0x00000001u,
    kRegexNotEol = 0x00000002u,
    kRegexNotEmpty = 0x00000004u,
};

class RegexEngine;

// Bounds on the work of one match; 0 leaves the engine's default.  match
// counts the matcher's steps, depth the nesting of its backtracking points
// (and so the memory a match may take).
struct RegexLimits {
    uint32_t match = 0;
    uint32_t depth = 0;
};

// The offsets of one match's groups, reusable from match to match (its room
// grows when a pattern with more groups needs it).
class RegexMatchData {
public:
    RegexMatchData() = default;
    ~RegexMatchData();
    RegexMatchData(const RegexMatchData&) = delete;
    RegexMatchData& operator=(const RegexMatchData&) = delete;

    // After a match: one more than the highest group that took part (group
    // 0 is the whole match); 0 after anything but a match.
    int groups() const { return groups_; }
    // Byte offsets of group i in the subject; false when i is not below
    // groups() or the group took no part in the match.
    bool group(int i, size_t* start, size_t* end) const;

private:
    friend class RegexEngine;
    void* data_ = nullptr;  // pcre2_match_data_8
    int groups_ = 0;
};

class RegexEngine {
public:
    enum Outcome { kMatched, kNoMatch, kFailed, kNoMemory };

    RegexEngine() = default;
    ~RegexEngine();
    // A copy of an uncompiled engine, or one for which there was no memory,
    // is uncompiled.
    RegexEngine(const RegexEngine& other);
    RegexEngine& operator=(const RegexEngine& other);

    // Compiles `length` bytes of pattern with compile options, dropping any
    // earlier pattern first.  On failure the engine is uncompiled and the
    // error text and the byte offset where compilation stopped are stored
    // where asked.
    bool compile(const char* pattern, size_t length, uint32_t options, std::string* error = nullptr,
                 size_t* error_offset = nullptr);
    bool compiled() const { return code_ != nullptr; }
    void clear();

    // Matches `length` bytes of subject from its start with match options.
    // kFailed covers an uncompiled engine, an exhausted match limit and a
    // bad option; kNoMemory a match data that could not be made.
    Outcome match(const char* subject, size_t length, uint32_t options, RegexMatchData& data) const;
    // The same under the given limits; running past one is kFailed.
    Outcome match(const char* subject, size_t length, uint32_t options, RegexMatchData& data,
                  const RegexLimits& limits) const;

    // Bytes of the compiled pattern; 0 when none.
    size_t size() const;

private:
    void* code_ = nullptr;  // pcre2_code_8
};

}  // namespace platform

#endif
