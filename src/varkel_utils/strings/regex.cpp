// See regex.h.  PCRE2's default match limits bound the work of one match, so
// a hostile pattern or text fails the match instead of hanging the caller.
#include "varkel_utils/strings/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstring>

#include "varkel_utils/strings/ext_array.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"

namespace {

struct OptionBit {
    int32_t ours;
    uint32_t pcre2;
};

constexpr OptionBit kCompileBits[] = {
    {Regex::caseless, PCRE2_CASELESS},   {Regex::multiline, PCRE2_MULTILINE},
    {Regex::dotall, PCRE2_DOTALL},       {Regex::extended, PCRE2_EXTENDED},
    {Regex::anchored, PCRE2_ANCHORED},   {Regex::dollar_endonly, PCRE2_DOLLAR_ENDONLY},
    {Regex::ungreedy, PCRE2_UNGREEDY},   {Regex::utf8, PCRE2_UTF},
};

constexpr OptionBit kMatchBits[] = {
    {Regex::anchored, PCRE2_ANCHORED},
    {Regex::notbol, PCRE2_NOTBOL},
    {Regex::noteol, PCRE2_NOTEOL},
    {Regex::notempty, PCRE2_NOTEMPTY},
};

// Translates option bits; false when a bit has no translation.
template <size_t N>
bool translate(int32_t options, const OptionBit (&table)[N], uint32_t* out) {
    uint32_t result = 0;
    int32_t known = 0;
    for (const auto& bit : table) {
        known |= bit.ours;
        if (options & bit.ours) result |= bit.pcre2;
    }
    *out = result;
    return (options & ~known) == 0;
}

pcre2_code* code(void* p) { return static_cast<pcre2_code*>(p); }

}  // namespace

Regex::Regex() = default;

Regex::~Regex() { freePattern(re_); }

Regex::Regex(const Regex& other) : re_(clonePattern(other.re_)), match_options_(other.match_options_) {}

Regex& Regex::operator=(const Regex& other) {
    if (this != &other) {
        void* copy = clonePattern(other.re_);
        freePattern(re_);
        re_ = copy;
        match_options_ = other.match_options_;
    }
    return *this;
}

bool Regex::compilePattern(const MyString& pattern, const char** errptr, int* erroffset, int options) {
    freePattern(re_);
    re_ = nullptr;
    uint32_t flags = 0;
    if (!translate(options, kCompileBits, &flags)) {
        snprintf(error_, sizeof error_, "unsupported compile option");
        if (errptr) *errptr = error_;
        if (erroffset) *erroffset = 0;
        return false;
    }
    int errorcode = 0;
    PCRE2_SIZE offset = 0;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), static_cast<PCRE2_SIZE>(pattern.length()),
                        flags, &errorcode, &offset, nullptr);
    if (!re_) {
        pcre2_get_error_message(errorcode, reinterpret_cast<PCRE2_UCHAR*>(error_), sizeof error_);
        if (errptr) *errptr = error_;
        if (erroffset) *erroffset = static_cast<int>(offset);
        return false;
    }
    return true;
}

bool Regex::matchCapture(const MyString& text, ExtArray<MyString>* groups) const {
    if (!re_) return false;
    uint32_t flags = 0;
    if (!translate(match_options_, kMatchBits, &flags)) return false;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code(re_), nullptr);
    if (!md) VARKEL_FATAL("No memory to allocate data for re match");
    int rc = pcre2_match(code(re_), reinterpret_cast<PCRE2_SPTR>(text.c_str()), static_cast<PCRE2_SIZE>(text.length()),
                         0, flags, md, nullptr);
    if (rc > 0 && groups) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        for (int i = 0; i < rc; ++i) {
            if (ov[2 * i] == PCRE2_UNSET) {
                (*groups)[i] = "";
            } else {
                (*groups)[i] = text.substr(static_cast<int>(ov[2 * i]), static_cast<int>(ov[2 * i + 1] - ov[2 * i]));
            }
        }
    }
    pcre2_match_data_free(md);
    return rc > 0;
}

void* Regex::clonePattern(const void* pattern) {
    if (!pattern) return nullptr;
    pcre2_code* copy = pcre2_code_copy(static_cast<const pcre2_code*>(pattern));
    if (!copy) VARKEL_FATAL("No memory to allocate re clone");
    return copy;
}

void Regex::freePattern(void* pattern) {
    if (pattern) pcre2_code_free(code(pattern));
}

size_t Regex::patternSize() const {
    if (!re_) return 0;
    size_t size = 0;
    pcre2_pattern_info(code(re_), PCRE2_INFO_SIZE, &size);
    return size;
}
