// PCRE2 behind RegexEngine (see regex_engine.h); the only file that sees
// the library's own header.
#include "platform/regex_engine.h"

// Compiles patterns and runs matches through PCRE2's 8-bit functions, so lengths and offsets count
// bytes. compile leaves the compiled code in the engine, match writes its result into the caller's
// RegexMatchData, and group reads offsets from there. The engine and the match data each own their
// PCRE2 object and free it. The width must be defined before pcre2.h is included, as the header
// picks its function names by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace platform {

// Option bits are handed to PCRE2 untranslated, so a differing value must stop the build.
static_assert(kRegexCaseless == PCRE2_CASELESS && kRegexDollarEndOnly == PCRE2_DOLLAR_ENDONLY &&
                  kRegexDotAll == PCRE2_DOTALL && kRegexExtended == PCRE2_EXTENDED &&
                  kRegexMultiline == PCRE2_MULTILINE && kRegexUngreedy == PCRE2_UNGREEDY && kRegexUtf == PCRE2_UTF &&
                  kRegexAnchored == PCRE2_ANCHORED && kRegexNotBol == PCRE2_NOTBOL && kRegexNotEol == PCRE2_NOTEOL &&
                  kRegexNotEmpty == PCRE2_NOTEMPTY,
              "the option numbers are PCRE2's");

namespace {

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }
pcre2_match_data* data_of(void* p) { return static_cast<pcre2_match_data*>(p); }

}  // namespace

RegexMatchData::~RegexMatchData() { pcre2_match_data_free(data_of(data_)); }

// Group i has its offsets at 2i and 2i + 1. Matching "(a)|(b)" against "b" leaves group 1 unset
// and puts group 2 at 0 to 1; against "a", groups_ is 2 and group 2 fails the range test.
bool RegexMatchData::group(int i, size_t* start, size_t* end) const {
    if (i < 0 || i >= groups_) return false;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_of(data_));
    if (ovector[2 * i] == PCRE2_UNSET) return false;
    *start = ovector[2 * i];
    *end = ovector[2 * i + 1];
    return true;
}

RegexEngine::~RegexEngine() { clear(); }

RegexEngine::RegexEngine(const RegexEngine& other)
    : code_(other.code_ ? pcre2_code_copy(code_of(other.code_)) : nullptr) {}

RegexEngine& RegexEngine::operator=(const RegexEngine& other) {
    if (this != &other) {
        // Copied before clear, so the old code is released only once the copy has been tried.
        pcre2_code* copy = other.code_ ? pcre2_code_copy(code_of(other.code_)) : nullptr;
        clear();
        code_ = copy;
    }
    return *this;
}

void RegexEngine::clear() {
    pcre2_code_free(code_of(code_));
    code_ = nullptr;
}

bool RegexEngine::compile(const char* pattern, size_t length, uint32_t options, std::string* error,
                          size_t* error_offset) {
    // The old pattern goes first, so a failed compile leaves an engine whose match answers
    // kFailed.
    clear();
    int error_code = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), length, options, &error_code, &offset, nullptr);
    if (code_) return true;
    if (error) {
        // A message cut short by the buffer is still terminated.
        PCRE2_UCHAR text[256] = {0};
        pcre2_get_error_message(error_code, text, sizeof text);
        *error = reinterpret_cast<const char*>(text);
    }
    if (error_offset) *error_offset = offset;
    return false;
}

RegexEngine::Outcome RegexEngine::match(const char* subject, size_t length, uint32_t options,
                                        RegexMatchData& data) const {
    return match(subject, length, options, data, RegexLimits{});
}

RegexEngine::Outcome RegexEngine::match(const char* subject, size_t length, uint32_t options, RegexMatchData& data,
                                        const RegexLimits& limits) const {
    // Reset first, so a failed match exposes no groups of an earlier one.
    data.groups_ = 0;
    if (!code_) return kFailed;
    // Room for every group of this pattern; a data made for a pattern with
    // fewer groups is made again.
    uint32_t captures = 0;
    pcre2_pattern_info(code_of(code_), PCRE2_INFO_CAPTURECOUNT, &captures);
    // The extra pair is for group 0, the whole match.
    if (!data.data_ || pcre2_get_ovector_count(data_of(data.data_)) < captures + 1) {
        pcre2_match_data_free(data_of(data.data_));
        data.data_ = pcre2_match_data_create_from_pattern(code_of(code_), nullptr);
        if (!data.data_) return kNoMemory;
    }
    pcre2_match_context* context = nullptr;
    // A limit of 0 keeps the library's default; with both 0 the context stays null, which
    // pcre2_match accepts.
    if (limits.match != 0 || limits.depth != 0) {
        context = pcre2_match_context_create(nullptr);
        if (!context) return kNoMemory;
        if (limits.match != 0) pcre2_set_match_limit(context, limits.match);
        if (limits.depth != 0) pcre2_set_depth_limit(context, limits.depth);
    }
    int rc = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(subject), length, 0, options, data_of(data.data_),
                         context);
    pcre2_match_context_free(context);
    if (rc > 0) {
        // rc is the highest group that took part, plus one.
        data.groups_ = rc;
        return kMatched;
    }
    // Reaching a limit counts as kFailed, not as kNoMatch.
    return rc == PCRE2_ERROR_NOMATCH ? kNoMatch : kFailed;
}

// Bytes taken by the compiled pattern; 0 when there is none or the query fails.
size_t RegexEngine::size() const {
    size_t size = 0;
    if (code_ && pcre2_pattern_info(code_of(code_), PCRE2_INFO_SIZE, &size) != 0) size = 0;
    return size;
}

}  // namespace platform
