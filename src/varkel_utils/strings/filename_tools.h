// Path and name tools used by the string utilities: the executable-name
// variant of a path and a case-insensitive substring search.
#ifndef VARKEL_UTILS_STRINGS_FILENAME_TOOLS_H
#define VARKEL_UTILS_STRINGS_FILENAME_TOOLS_H

// A heap copy (free it with free) of the path with every separator turned
// into a backslash and ".exe" added when its last component has no '.';
// null for a null or empty path and when the copy equals the path.
char* exe_variant_of_path(const char* path);

// First position where the needle matches ignoring ASCII case; an empty
// needle matches at the start of a non-empty haystack; an empty or null
// haystack gives null.
const char* find_substring_nocase(const char* haystack, const char* needle);

#endif
