// Matching of command-line options that may be abbreviated.
//
// An argument matches an option name when it is a non-empty prefix of the
// name at least `min_chars` long; a negative `min_chars` requires the whole
// name.  The "_with_value" forms let the argument go on with ":" and a value.
// The dash forms require a leading "-" (skipped, the minimum applies) or
// "--" (both skipped, the whole name required).
#ifndef VARKEL_UTILS_STRINGS_OPTION_MATCHING_H
#define VARKEL_UTILS_STRINGS_OPTION_MATCHING_H

bool option_matches(const char* arg, const char* name, int min_chars);
// `value` (when given) receives the position of the ":" or null.
bool option_matches_with_value(const char* arg, const char* name, const char** value, int min_chars);
bool dash_option_matches(const char* arg, const char* name, int min_chars);
bool dash_option_matches_with_value(const char* arg, const char* name, const char** value, int min_chars);

// True when the texts agree over the shorter one's length.
bool either_is_prefix(const char* a, const char* b);

#endif
