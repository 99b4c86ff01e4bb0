// See filename_tools.h.
#include "varkel_utils/strings/filename_tools.h"

#include <cstdlib>
#include <cstring>

#include "platform/ascii_text.h"

// Derives an alternative executable name for a path and searches text without regard to ASCII
// case.
char* exe_variant_of_path(const char* path) {
    if (!path || !*path) return nullptr;
    size_t n = strlen(path);
    char* copy = static_cast<char*>(malloc(n + 20 + 1));
    if (!copy) return nullptr;
    memcpy(copy, path, n + 1);
    char* last_component = copy;
    for (char* p = copy; *p; ++p) {
        if (*p == '/' || *p == '\\') {
            *p = '\\';
            last_component = p + 1;
        }
    }
    // Only the last component is searched, so a dot in a directory name does not count: "a.b/tool"
    // becomes "a.b\tool.exe". The 20 spare bytes allocated above hold the suffix.
    if (!strchr(last_component, '.')) strcat(copy, ".exe");
    if (strcmp(copy, path) == 0) {
        free(copy);
        return nullptr;
    }
    return copy;
}

const char* find_substring_nocase(const char* haystack, const char* needle) {
    if (!haystack || !*haystack || !needle) return nullptr;
    size_t n = strlen(needle);
    for (const char* p = haystack; *p; ++p) {
        if (ascii_strnicmp(p, needle, n) == 0) return p;
    }
    return nullptr;
}
