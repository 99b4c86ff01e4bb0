// Path patterns: a glob with the semantics the rest of the library was
// written against (wildcards only in the last component, names matched
// without regard to case, results sorted without regard to case), and the
// expansion of a list of patterns into the names they match, with the
// warnings and errors job submission relies on.
//
// The glob lives in its own namespace and must not share a translation unit
// with <glob.h>, whose macros carry the same names.
#ifndef VARKEL_UTILS_FILES_PATH_PATTERNS_H
#define VARKEL_UTILS_FILES_PATH_PATTERNS_H

#include <cstddef>

#ifdef _GLOB_H
#error "path_patterns.h cannot be used together with <glob.h>"
#endif

class MyString;
class StringList;

namespace win_glob {

struct glob_t {
    size_t gl_pathc = 0;
    char** gl_pathv = nullptr;
    size_t gl_offs = 0;
};

enum : int {
    GLOB_ERR = 0x1,
    GLOB_MARK = 0x2,
    GLOB_NOSORT = 0x4,  // accepted; results are always sorted
    GLOB_DOOFFS = 0x8,
    GLOB_APPEND = 0x20,
    GLOB_ONLYDIR = 0x2000,
};

enum : int {
    GLOB_NOSPACE = 1,
    GLOB_ABORTED = 2,
    GLOB_NOMATCH = 3,
    GLOB_NOSYS = -4,
};

// 0, or one of the results above.  The error callback is not used.
int glob(const char* pattern, int flags, int (*errfunc)(const char*, int), glob_t* result);
void globfree(glob_t* result);

}  // namespace win_glob

enum : int {
    EXPAND_GLOBS_WARN_NOMATCH = 0x1,
    EXPAND_GLOBS_FAIL_NOMATCH = 0x2,
    EXPAND_GLOBS_ALLOW_DUPS = 0x4,
    EXPAND_GLOBS_WARN_DUPS = 0x8,
    EXPAND_GLOBS_TO_DIRS = 0x10,
    EXPAND_GLOBS_TO_FILES = 0x20,
};

// Replaces the list's patterns by the names they match; the count placed,
// or a negative error with its text in error (the list then stays empty).
int expand_path_patterns(StringList& list, int options, MyString& error);
// The name other parts of the library use for it.
inline int expand_file_globs(StringList& list, int options, MyString& error) {
    return expand_path_patterns(list, options, error);
}

#endif
