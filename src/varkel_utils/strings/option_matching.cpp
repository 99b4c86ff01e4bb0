// See option_matching.h.
#include "varkel_utils/strings/option_matching.h"

#include <cstring>

namespace {

// Matches arg[0, len) against the name.
bool prefix_matches(const char* arg, size_t len, const char* name, int min_chars) {
    // An empty argument is refused even when min_chars is 0; otherwise it would pass as a prefix
    // of every name.
    if (!arg || !name || len == 0) return false;
    size_t name_len = strlen(name);
    if (len > name_len || strncmp(arg, name, len) != 0) return false;
    // With the name "verbose" and a minimum of 4, "verb" passes and "ver" does not; with -1 only
    // all seven letters pass.
    if (min_chars < 0) return len == name_len;
    return len >= static_cast<size_t>(min_chars);
}

// Skips the dashes; the minimum becomes "whole name" after "--".  Null when
// the argument does not begin with "-".
const char* skip_dashes(const char* arg, int* min_chars) {
    if (!arg || arg[0] != '-') return nullptr;
    if (arg[1] == '-') {
        *min_chars = -1;
        return arg + 2;
    }
    return arg + 1;
}

}  // namespace

bool option_matches(const char* arg, const char* name, int min_chars) {
    return arg && prefix_matches(arg, strlen(arg), name, min_chars);
}

bool option_matches_with_value(const char* arg, const char* name, const char** value, int min_chars) {
    if (value) *value = nullptr;
    if (!arg) return false;
    const char* colon = strchr(arg, ':');
    // Only the text before the first colon is compared: "debug:a:b" gives len 5, and the value may
    // hold further colons.
    size_t len = colon ? static_cast<size_t>(colon - arg) : strlen(arg);
    if (!prefix_matches(arg, len, name, min_chars)) return false;
    if (value) *value = colon;
    return true;
}

bool dash_option_matches(const char* arg, const char* name, int min_chars) {
    // Has to run before the match because it may rewrite min_chars: "-ver" keeps the caller's
    // minimum, "--ver" needs the whole name.
    const char* rest = skip_dashes(arg, &min_chars);
    return rest && option_matches(rest, name, min_chars);
}

bool dash_option_matches_with_value(const char* arg, const char* name, const char** value, int min_chars) {
    if (value) *value = nullptr;
    const char* rest = skip_dashes(arg, &min_chars);
    return rest && option_matches_with_value(rest, name, value, min_chars);
}

bool either_is_prefix(const char* a, const char* b) {
    if (!a || !b) return false;
    // The shorter length decides, so an empty text agrees with every other text.
    size_t n = strlen(a) < strlen(b) ? strlen(a) : strlen(b);
    return strncmp(a, b, n) == 0;
}
