// The glob and the pattern-list expansion; see path_patterns.h.
#include "varkel_utils/files/path_patterns.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/ascii_text.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/strings/string_list.h"

namespace win_glob {
namespace {

// "*" any run, "?" one character, everything else itself, without regard to
// (ASCII) case.  Iterative with one back-track point: linear in practice.
bool wildcard_match(const char* pattern, const char* name) {
    // star is the last "*" seen and resume the name position where its run currently ends. For
    // "a*bc" against "abbc", the first "b" matches but the second fails against "c"; resume moves
    // on one character and "bc" then matches the rest.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || (*pattern && ascii_tolower(*pattern) == ascii_tolower(*name))) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            // Lets the last "*" swallow one more character and retries what follows it. Earlier
            // stars need no second look, because the last one can absorb whatever they could.
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

}  // namespace

int glob(const char* pattern, int flags, int (*)(const char*, int), glob_t* result) {
    if (pattern == nullptr || result == nullptr) return GLOB_NOMATCH;
    const char* last_sep = nullptr;
    for (const char* p = pattern; *p; ++p)
        if (is_path_separator(*p)) last_sep = p;
    if (last_sep != nullptr) {
        // Wildcards are supported only in the last component; one in a directory part is refused
        // rather than taken literally.
        for (const char* p = pattern; p < last_sep; ++p)
            if (*p == '*' || *p == '?') return GLOB_NOSYS;
    }
    std::string dir_part = last_sep ? std::string(pattern, static_cast<size_t>(last_sep - pattern + 1)) : "";
    const char* name_pattern = last_sep ? last_sep + 1 : pattern;
    std::string dir_to_open = dir_part.empty() ? "." : dir_part;

    std::vector<std::string> found;
    // A pattern that ends in a separator has no name to match and finds nothing.
    if (*name_pattern != '\0') {
        DIR* dir = ::opendir(dir_to_open.c_str());
        // Other failures to open the directory, and EACCES without GLOB_ERR, count as no match.
        if (dir == nullptr && errno == EACCES && (flags & GLOB_ERR)) return GLOB_ABORTED;
        if (dir != nullptr) {
            while (struct dirent* e = ::readdir(dir)) {
                // Only these two entries are skipped; unlike POSIX glob, "*" does match other
                // names that begin with a dot.
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                if (!wildcard_match(name_pattern, e->d_name)) continue;
                std::string path = dir_part + e->d_name;
                struct stat sb;
                // stat follows links, so a link to a directory counts as a directory. An entry
                // whose stat fails is kept as a non-directory, unless GLOB_ONLYDIR is set.
                bool is_dir = ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
                if ((flags & GLOB_ONLYDIR) && !is_dir) continue;
                if (is_dir && (flags & GLOB_MARK)) path += '/';
                found.push_back(path);
            }
            ::closedir(dir);
        }
    }
    // readdir gives no useful order. Only this call's matches are sorted, so appended results stay
    // grouped by pattern.
    std::sort(found.begin(), found.end(), AsciiNoCaseLess());

    // Without GLOB_APPEND the old contents of result are ignored, not freed. Resetting before the
    // no-match return leaves an empty result that globfree accepts.
    if (!(flags & GLOB_APPEND)) {
        result->gl_pathc = 0;
        result->gl_pathv = nullptr;
        if (!(flags & GLOB_DOOFFS)) result->gl_offs = 0;
    }
    if (found.empty()) return GLOB_NOMATCH;

    const size_t offs = (flags & GLOB_DOOFFS) ? result->gl_offs : 0;
    const size_t total = offs + result->gl_pathc + found.size();
    // The extra slot holds the closing null: with no offset, 2 old matches and 3 new ones, 6
    // pointers are allocated. If realloc fails, the old array is still valid and still owned by
    // result.
    char** grown = static_cast<char**>(std::realloc(result->gl_pathv, (total + 1) * sizeof(char*)));
    if (grown == nullptr) return GLOB_NOSPACE;
    result->gl_pathv = grown;
    if (result->gl_pathc == 0)
        for (size_t i = 0; i < offs; ++i) grown[i] = nullptr;
    size_t at = offs + result->gl_pathc;
    for (const std::string& f : found) {
        char* copy = ::strdup(f.c_str());
        if (copy == nullptr) {
            // Undoes only this call's copies and puts the closing null back. gl_pathc has not been
            // raised yet, so earlier matches remain intact for globfree.
            for (size_t i = offs + result->gl_pathc; i < at; ++i) std::free(grown[i]);
            grown[offs + result->gl_pathc] = nullptr;
            return GLOB_NOSPACE;
        }
        grown[at++] = copy;
    }
    grown[at] = nullptr;
    result->gl_pathc += found.size();
    return 0;
}

void globfree(glob_t* result) {
    if (result == nullptr || result->gl_pathv == nullptr) return;
    const size_t offs = result->gl_offs;
    // The reserved slots before gl_offs hold nulls, not matches, and are skipped.
    for (size_t i = 0; i < result->gl_pathc; ++i) std::free(result->gl_pathv[offs + i]);
    std::free(result->gl_pathv);
    result->gl_pathv = nullptr;
    result->gl_pathc = 0;
}

}  // namespace win_glob

namespace {

// One entry per input pattern. All matches share one array, where a pattern's range runs from the
// previous entry's end to its own: counts of 2, 0 and 3 give ends 2, 2 and 5.
struct PatternMatches {
    std::string pattern;
    size_t end = 0;     // one past the pattern's last match in the result
    size_t usable = 0;  // matches that count for the no-match test
};

bool ends_in_separator(const char* s) {
    size_t n = std::strlen(s);
    return n > 0 && (s[n - 1] == '/' || s[n - 1] == '\\');
}

}  // namespace

// Works in two passes: the first globs every pattern into g, the second copies the wanted matches
// into list. Returns the number appended, or a negative code with error set.
int expand_path_patterns(StringList& list, int options, MyString& error) {
    std::vector<PatternMatches> patterns;
    list.rewind();
    while (const char* item = list.next()) patterns.push_back(PatternMatches{item, 0, 0});
    // The patterns are held as std::string copies by now. The list is refilled only at the end, so
    // an error return leaves it empty.
    list.removeAll();

    // Setting both options, or neither, accepts files and directories alike.
    const bool dirs_only = (options & EXPAND_GLOBS_TO_DIRS) && !(options & EXPAND_GLOBS_TO_FILES);
    const bool files_only = (options & EXPAND_GLOBS_TO_FILES) && !(options & EXPAND_GLOBS_TO_DIRS);

    win_glob::glob_t g;
    size_t start = 0;
    for (size_t i = 0; i < patterns.size(); ++i) {
        // The trailing "/" that GLOB_MARK adds is how ends_in_separator later tells directories
        // from files; it also stays on directories put in the list.
        int flags = win_glob::GLOB_MARK;
        if (dirs_only) flags |= win_glob::GLOB_ONLYDIR;
        // The first call must not append, since it is the one that sets up g.
        if (i > 0) flags |= win_glob::GLOB_APPEND;
        int rc = win_glob::glob(patterns[i].pattern.c_str(), flags, nullptr, &g);
        if (rc != 0 && rc != win_glob::GLOB_NOMATCH) {
            int code;
            switch (rc) {
                case win_glob::GLOB_NOSPACE:
                    error = "out of memory";
                    code = -1;
                    break;
                case win_glob::GLOB_ABORTED:
                    error = "read error";
                    code = -2;
                    break;
                case 4:
                case win_glob::GLOB_NOSYS:
                    error = "feature not implemented";
                    code = -4;
                    break;
                default:
                    error = "unknown error";
                    // Keeps the code negative so that it cannot be mistaken for a count.
                    code = rc < 0 ? rc : -rc;
                    break;
            }
            win_glob::globfree(&g);
            return code;
        }
        patterns[i].end = g.gl_pathc;
        // Under files_only a pattern that matches just directories has no usable match, and so
        // counts as unmatched below.
        for (size_t k = start; k < g.gl_pathc; ++k)
            if (!files_only || !ends_in_separator(g.gl_pathv[k])) ++patterns[i].usable;
        start = g.gl_pathc;
    }

    bool any_unmatched = false;
    for (const PatternMatches& p : patterns)
        if (p.usable == 0) any_unmatched = true;
    // Checked after all patterns have run, so that error can name every unmatched one.
    if ((options & EXPAND_GLOBS_FAIL_NOMATCH) && any_unmatched) {
        error = "no matches for pattern(s): ";
        for (const PatternMatches& p : patterns) {
            if (p.usable != 0) continue;
            error += "'";
            error += p.pattern.c_str();
            error += "' ";
        }
        win_glob::globfree(&g);
        return -3;
    }
    if (options & EXPAND_GLOBS_WARN_NOMATCH) {
        for (const PatternMatches& p : patterns)
            if (p.usable == 0) std::fprintf(stderr, "\nWARNING: '%s' does not match any files", p.pattern.c_str());
    }

    int count = 0;
    start = 0;
    for (size_t i = 0; i < patterns.size(); ++i) {
        for (size_t k = start; k < patterns[i].end; ++k) {
            const char* match = g.gl_pathv[k];
            if (files_only && ends_in_separator(match)) continue;
            bool duplicate = false;
            // Compares with earlier patterns only, because a single directory listing does not
            // repeat a name. The first pattern to match a path therefore keeps it, and the
            // comparison is case-sensitive.
            if (!(options & EXPAND_GLOBS_ALLOW_DUPS)) {
                size_t prev_start = 0;
                for (size_t j = 0; j < i && !duplicate; ++j) {
                    for (size_t m = prev_start; m < patterns[j].end; ++m) {
                        if (std::strcmp(g.gl_pathv[m], match) == 0) {
                            duplicate = true;
                            if (options & EXPAND_GLOBS_WARN_DUPS) {
                                // The item number counts from 0 within the earlier pattern's own
                                // matches: with ends 2 and 5, index 3 is item 1 of the second
                                // pattern.
                                std::fprintf(
                                    stderr, "\nWARNING: '%s' matching pattern '%s' is a duplicate of item %d, skipping",
                                    match, patterns[i].pattern.c_str(), static_cast<int>(m - prev_start));
                            }
                            break;
                        }
                    }
                    prev_start = patterns[j].end;
                }
            }
            if (duplicate) continue;
            list.append(match);
            ++count;
        }
        start = patterns[i].end;
    }
    win_glob::globfree(&g);
    return count;
}
