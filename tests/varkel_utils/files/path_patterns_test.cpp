// The glob's rules and the expansion of pattern lists: every option with
// its exact warning and error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varkel_utils/files/temp_tree.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/files/path_patterns.h"
#include "varkel_utils/strings/string_list.h"

namespace {

// Runs the glob and the pattern-list expansion against real files in a fresh temporary tree. The
// fixture fills the tree, prefixes each pattern with the tree's root, expands the list in place,
// and hands back the names without the root, together with the result, the error text and the
// captured standard error. One test calls the glob directly and reuses a single result structure;
// the other walks a table of option combinations and compares all four outputs.
std::vector<std::string> items(StringList& list) {
    std::vector<std::string> out;
    list.rewind();
    while (const char* s = list.next()) out.push_back(s);
    return out;
}

class PatternTest : public ::testing::Test {
protected:
    // Two names differ in the case of their extension and one directory is named like a file, so
    // "*.txt" finds three entries. That lets one pattern exercise case-blind matching, sorting and
    // the file and directory filters.
    void SetUp() override {
        t_.file("a.txt");
        t_.file("B.TXT");
        t_.file("c.log");
        t_.dir("sub.txt");
        r_ = t_.root() + "/";
    }
    // Expands the patterns (relative to the tree) and captures standard error.
    int expand(const std::vector<std::string>& patterns, int options, std::vector<std::string>* out, MyString* error,
               std::string* err_text) {
        StringList list(nullptr, "");
        for (const std::string& p : patterns) list.append((r_ + p).c_str());
        testing::internal::CaptureStderr();
        int n = expand_path_patterns(list, options, *error);
        *err_text = testing::internal::GetCapturedStderr();
        *out = items(list);
        // Only a leading root is cut, so expected names stay short: root + "/a.txt" becomes
        // "a.txt". Warnings and error texts keep the full path.
        for (std::string& s : *out)
            if (s.rfind(r_, 0) == 0) s = s.substr(r_.size());
        return n;
    }
    TempTree t_;
    std::string r_;
};

TEST_F(PatternTest, GlobMatchesWithoutCaseSortsAndMarksDirectories) {
    win_glob::glob_t g;
    ASSERT_EQ(win_glob::glob((r_ + "*.TXT").c_str(), win_glob::GLOB_MARK, nullptr, &g), 0);
    ASSERT_EQ(g.gl_pathc, 3u);
    // The order ignores case too: by byte value "B.TXT" would sort before "a.txt".
    EXPECT_EQ(std::string(g.gl_pathv[0]), r_ + "a.txt");
    EXPECT_EQ(std::string(g.gl_pathv[1]), r_ + "B.TXT");
    EXPECT_EQ(std::string(g.gl_pathv[2]), r_ + "sub.txt/");
    // Appending keeps the three earlier matches and adds c.log, hence 4.
    ASSERT_EQ(win_glob::glob((r_ + "?.log").c_str(), win_glob::GLOB_APPEND, nullptr, &g), 0);
    EXPECT_EQ(g.gl_pathc, 4u);
    win_glob::globfree(&g);
    EXPECT_EQ(g.gl_pathc, 0u);

    // The structure is reset inside the argument, before the call, to reserve two leading slots.
    // Those stay null and are not counted, so the single match sits at index 2; without GLOB_MARK
    // it has no trailing slash.
    ASSERT_EQ(win_glob::glob((r_ + "*").c_str(), win_glob::GLOB_ONLYDIR | win_glob::GLOB_DOOFFS, nullptr,
                             &(g = win_glob::glob_t{0, nullptr, 2})),
              0);
    ASSERT_EQ(g.gl_pathc, 1u);
    EXPECT_EQ(g.gl_pathv[0], nullptr);
    EXPECT_EQ(g.gl_pathv[1], nullptr);
    EXPECT_EQ(std::string(g.gl_pathv[2]), r_ + "sub.txt");
    win_glob::globfree(&g);

    EXPECT_EQ(win_glob::glob((r_ + "*.zip").c_str(), 0, nullptr, &g), win_glob::GLOB_NOMATCH);
    // The directory sub.txt fits "s*", yet the wildcard before the slash is refused instead of
    // reported as no match.
    EXPECT_EQ(win_glob::glob((r_ + "s*/x").c_str(), 0, nullptr, &g), win_glob::GLOB_NOSYS);
}

TEST_F(PatternTest, OptionMatrix) {
    struct Case {
        std::vector<std::string> patterns;
        int options;
        // The number of names left in the list, or a negative code. The code is not a count: -3 is
        // expected for one failing pattern as well as for two.
        int result;
        std::vector<std::string> names;
        std::string error;
        std::string stderr_text;  // "@" stands for the tree's path
    };
    const Case cases[] = {
        // Case-blind patterns overlap: duplicates are kept once, quietly or
        // with the warning naming the earlier pattern's position.
        {{"*.txt", "*.TXT"}, 0, 3, {"a.txt", "B.TXT", "sub.txt/"}, "", ""},
        {{"*.txt", "b.*"},
         EXPAND_GLOBS_WARN_DUPS,
         3,
         {"a.txt", "B.TXT", "sub.txt/"},
         "",
         "\nWARNING: '@B.TXT' matching pattern '@b.*' is a duplicate of item 1, skipping"},
        {{"*.txt", "b.*"},
         EXPAND_GLOBS_ALLOW_DUPS | EXPAND_GLOBS_WARN_DUPS,
         4,
         {"a.txt", "B.TXT", "sub.txt/", "B.TXT"},
         "",
         ""},
        // No matches: silently, warned, or a failure naming each pattern.
        {{"none*", "c.log"}, 0, 1, {"c.log"}, "", ""},
        {{"none*", "c.log", "zz"},
         EXPAND_GLOBS_WARN_NOMATCH,
         1,
         {"c.log"},
         "",
         "\nWARNING: '@none*' does not match any files\nWARNING: '@zz' does not match any files"},
        {{"a", "c.log", "b"}, EXPAND_GLOBS_FAIL_NOMATCH, -3, {}, "no matches for pattern(s): '@a' '@b' ", ""},
        // Filters: directories only, files only (a directory-only match then
        // counts as no match), both bits as none.
        {{"*.txt"}, EXPAND_GLOBS_TO_DIRS, 1, {"sub.txt/"}, "", ""},
        {{"*.txt"}, EXPAND_GLOBS_TO_FILES, 2, {"a.txt", "B.TXT"}, "", ""},
        {{"sub*"},
         EXPAND_GLOBS_TO_FILES | EXPAND_GLOBS_FAIL_NOMATCH,
         -3,
         {},
         "no matches for pattern(s): '@sub*' ",
         ""},
        {{"*.txt"}, EXPAND_GLOBS_TO_FILES | EXPAND_GLOBS_TO_DIRS, 3, {"a.txt", "B.TXT", "sub.txt/"}, "", ""},
        // A wildcard in a directory part is not supported.
        {{"c.log", "s*/x"}, 0, -4, {}, "feature not implemented", ""},
    };
    auto fill = [&](std::string s) {
        // The search restarts at the front after each replacement, so it ends only because the
        // tree's path contains no '@'.
        for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, r_);
        return s;
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        MyString error;
        std::string err_text;
        int n = expand(c.patterns, c.options, &names, &error, &err_text);
        std::string label = c.patterns[0] + " options=" + std::to_string(c.options);
        EXPECT_EQ(n, c.result) << label;
        // On failure the list must come back empty, even where c.log did match.
        EXPECT_EQ(names, c.names) << label;
        EXPECT_EQ(std::string(error.c_str()), fill(c.error)) << label;
        EXPECT_EQ(err_text, fill(c.stderr_text)) << label;
    }
}

}  // namespace
