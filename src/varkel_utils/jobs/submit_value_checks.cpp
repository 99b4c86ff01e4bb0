// See submit_value_checks.h.  Numbers are read with std::from_chars so the
// process locale never changes what a weight means.
#include "varkel_utils/jobs/submit_value_checks.h"

#include <charconv>
#include <cstring>

#include "platform/ascii_text.h"

namespace {

// The attribute-name rule: a letter or "_", then letters, digits or "_".
bool valid_attribute_name(const char* begin, const char* end) {
    if (begin == end) return false;
    unsigned char first = static_cast<unsigned char>(*begin);
    if (!ascii_isalpha(first) && first != '_') return false;
    for (const char* p = begin + 1; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!ascii_isalnum(c) && c != '_') return false;
    }
    return true;
}

// strtod's reading (leading blanks, an optional sign, the longest number),
// 0 when nothing parses.
double read_weight(const char* s) {
    while (ascii_isspace(static_cast<unsigned char>(*s))) ++s;
    if (*s == '+') ++s;
    double value = 0.0;
    std::from_chars(s, s + strlen(s), value);
    return value;
}

}  // namespace

bool has_no_white_space(const char* text) {
    if (!text) return true;
    for (const char* p = text; *p; ++p) {
        if (ascii_isspace(static_cast<unsigned char>(*p))) return false;
    }
    return true;
}

bool parse_concurrency_limit(char* limit, double* weight) {
    double w = 1.0;
    if (!limit) {
        if (weight) *weight = w;
        return false;
    }
    if (char* colon = strchr(limit, ':')) {
        *colon = '\0';
        w = read_weight(colon + 1);
        if (!(w > 0.0)) w = 1.0;
    }
    if (weight) *weight = w;
    const char* end = limit + strlen(limit);
    if (const char* dot = strchr(limit, '.')) {
        return valid_attribute_name(limit, dot) && valid_attribute_name(dot + 1, end);
    }
    return valid_attribute_name(limit, end);
}
