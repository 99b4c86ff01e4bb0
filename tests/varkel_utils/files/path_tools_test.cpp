// Path pieces, transfer URLs, submit-value checks, option matching, account
// names and word wrapping: tables of inputs with the expected answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/identity.h"
#include "platform/win_error.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/option_matching.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/jobs/submit_value_checks.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/tables/windows_error_text.h"
#include "varkel_utils/strings/wrapped_words.h"

namespace {

// Checks small string helpers by feeding each a table of inputs and comparing every output, with
// separate lines for null arguments and overloads. Functions that return heap strings go through
// one helper that copies the text, frees the original and turns null into "<null>", so a missing
// piece differs from an empty one. The tests are independent of each other; the one that changes
// the simulated process identity restores it at its end.
std::string take(char* p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

// Both separators count, even mixed in one path. The extension runs from the last dot of the whole
// path, so "dir.d/file" gives ".d/file", while the leading dot of ".profile" starts none.
TEST(PathNames, BaseExtensionDirectory) {
    struct {
        const char* path;
        const char* base;
        const char* ext;
        const char* dir;
    } cases[] = {
        {"C:\\dir/file.txt", "file.txt", ".txt", "C:\\dir"},
        {".profile", ".profile", "", "."},
        {"dir.d/file", "file", ".d/file", "dir.d"},
        {"/x", "x", "", "/"},
        {"a/b/c", "c", "", "a/b"},
        {"file", "file", "", "."},
        {"dir\\", "", "", "dir"},
        {"", "", "", "."},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(path_basename(c.path), c.base) << c.path;
        EXPECT_STREQ(path_extension_ptr(c.path), c.ext) << c.path;
        EXPECT_EQ(take(path_dirname_dup(c.path)), c.dir) << c.path;
    }
    // Null gets three different answers: an empty base, a null extension and "." as directory.
    EXPECT_STREQ(path_basename(nullptr), "");
    EXPECT_EQ(path_extension_ptr(nullptr), nullptr);
    EXPECT_EQ(take(path_dirname_dup(nullptr)), ".");
}

// A drive letter alone is not enough: "C:file" and "C:" are relative, and a slash or backslash
// must follow the colon.
TEST(PathNames, AbsoluteAndDriveLetters) {
    struct {
        const char* path;
        bool absolute;
    } cases[] = {
        {"C:file", false}, {"\\\\server\\share", true},
        {"/etc", true},    {"C:\\x", true},
        {"z:/x", true},    {"rel/x", false},
        {"", false},       {"C:", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_is_absolute(c.path), c.absolute) << c.path;
    EXPECT_FALSE(path_is_absolute(nullptr));
}

TEST(PathNames, SplitAtLastBackslash) {
    char dir[16], file[16];
    EXPECT_TRUE(split_path_at_backslash("a\\b\\c.txt", dir, sizeof dir, file, sizeof file));
    EXPECT_STREQ(dir, "a\\b");
    EXPECT_STREQ(file, "c.txt");
    // A forward slash does not split here: the whole text becomes the file, the directory becomes
    // "." and the result is false.
    EXPECT_FALSE(split_path_at_backslash("a/b", dir, sizeof dir, file, sizeof file));
    EXPECT_STREQ(dir, ".");
    EXPECT_STREQ(file, "a/b");
    // A part that does not fit is never cut into a different path.
    EXPECT_FALSE(split_path_at_backslash("a\\a-very-long-file-name", dir, sizeof dir, file, sizeof file));
    EXPECT_STREQ(file, "");
    // The directory "a" would fit in its 16 bytes, but it is cleared too, so no half of the pair
    // is left to be used alone.
    EXPECT_STREQ(dir, "");

    std::string sdir = "pre:", sfile = "old";
    EXPECT_TRUE(split_path_at_backslash("x\\y", sdir, sfile));
    // This overload appends to the directory but replaces the file name.
    EXPECT_EQ(sdir, "pre:x");
    EXPECT_EQ(sfile, "y");
    MyString mdir("old"), mfile;
    EXPECT_FALSE(split_path_at_backslash("y", mdir, mfile));
    EXPECT_EQ(mdir, ".");
    EXPECT_EQ(mfile, "y");

    MyString m("a/b\\c/d");
    to_backslashes(m);
    EXPECT_EQ(m, "a\\b\\c\\d");
}

TEST(TransferUrl, PiecesAndSchemes) {
    struct {
        const char* text;
        const char* method;
        const char* server;
        int port;
        const char* path;
    } cases[] = {
        {"xfer://h:80/a/b", "xfer", "h", 80, "/a/b"},        {"C:\\x", "C", "<null>", -1, "\\x"},
        {"http://host", "http", "host", -1, "<null>"},       {"plain", "<null>", "<null>", -1, "plain"},
        {"f://h:99999999999/p", "f", "h", 2147483647, "/p"}, {"file:///tmp/x", "file", "", -1, "/tmp/x"},
    };
    for (const auto& c : cases) {
        char *method, *server, *path;
        int port = 0;
        parse_transfer_url(c.text, &method, &server, &port, &path);
        EXPECT_EQ(take(method), c.method) << c.text;
        EXPECT_EQ(take(server), c.server) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        EXPECT_EQ(take(path), c.path) << c.text;
    }
    MyString m, s, p;
    int port;
    parse_transfer_url("plain", &m, &s, &port, &p);
    // The MyString overload reports a missing method as empty text, not as null.
    EXPECT_EQ(m, "");
    EXPECT_EQ(p, "plain");

    const char* with = "abc+1://x";
    // The end pointer is at the colon: "abc+1" is five characters long.
    EXPECT_EQ(url_scheme_end(with), with + 5);
    EXPECT_EQ(url_scheme(with), "abc+1");
    // Stricter than the parser above, which accepts "C" as a method: a scheme starts with a
    // letter, has no underscore, and needs "://" with something after it.
    for (const char* none : {"C:\\x", "abc://", "1ab://x", "a_b://x", "", "ab:/x"}) {
        EXPECT_EQ(url_scheme_end(none), nullptr) << none;
        EXPECT_EQ(url_scheme(none), "") << none;
    }
}

// A name has at most one dot, and each part starts with a letter or underscore. A weight that is
// zero, negative or not a number becomes 1.0 without making the limit invalid.
TEST(SubmitValues, ConcurrencyLimitsAndWhiteSpace) {
    struct {
        const char* text;
        bool valid;
        double weight;
        const char* left;
    } cases[] = {
        {"a.b:2.5", true, 2.5, "a.b"}, {"a:0", true, 1.0, "a"},        {"1a", false, 1.0, "1a"},
        {"_x9", true, 1.0, "_x9"},     {"a.1b", false, 1.0, "a.1b"},   {"a.b.c", false, 1.0, "a.b.c"},
        {"lic:-3", true, 1.0, "lic"},  {"lic:junk", true, 1.0, "lic"}, {"", false, 1.0, ""},
        {"x: 4e0", true, 4.0, "x"},
    };
    for (const auto& c : cases) {
        char buf[32];
        // The parser cuts the text at the colon in place, so it needs a writable copy: "a.b:2.5"
        // leaves "a.b".
        strcpy(buf, c.text);
        // Starts at a value no case expects, which shows that the weight is set for invalid limits
        // too.
        double w = -1;
        EXPECT_EQ(parse_concurrency_limit(buf, &w), c.valid) << c.text;
        EXPECT_DOUBLE_EQ(w, c.weight) << c.text;
        EXPECT_STREQ(buf, c.left) << c.text;
    }
    EXPECT_TRUE(has_no_white_space("a,b"));
    EXPECT_FALSE(has_no_white_space("a\vb"));
    EXPECT_FALSE(has_no_white_space("a b"));
}

// With a minimum of 3, "ver" matches and "ve" does not; -1 demands the whole name. One dash allows
// an abbreviation, two dashes require the full word, and an empty argument fails even with a
// minimum of 0.
TEST(OptionMatching, PrefixesDashesAndValues) {
    struct {
        const char* arg;
        const char* name;
        int min;
        bool plain;
        bool dash;
    } cases[] = {
        {"-ver", "verbose", 3, false, true},      {"--ver", "verbose", 3, false, false},
        {"--verbose", "verbose", 3, false, true}, {"ver", "verbose", 3, true, false},
        {"ve", "verbose", 3, false, false},       {"verbose", "verbose", -1, true, false},
        {"verb", "verbose", -1, false, false},    {"verbosee", "verbose", 1, false, false},
        {"", "verbose", 0, false, false},         {"-", "verbose", 0, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(option_matches(c.arg, c.name, c.min), c.plain) << c.arg;
        EXPECT_EQ(dash_option_matches(c.arg, c.name, c.min), c.dash) << c.arg;
    }
    const char* arg = "-verb:2";
    const char* value = nullptr;
    EXPECT_TRUE(dash_option_matches_with_value(arg, "verbose", &value, 3));
    // The value pointer is at the colon itself, after the five characters of "-verb".
    EXPECT_EQ(value, arg + 5);
    EXPECT_TRUE(option_matches_with_value("verb", "verbose", &value, 1));
    // Without a colon the pointer from the previous call is overwritten with null.
    EXPECT_EQ(value, nullptr);
    EXPECT_FALSE(dash_option_matches_with_value("--verb:2", "verbose", &value, 1));
    EXPECT_TRUE(either_is_prefix("abc", "ab"));
    EXPECT_FALSE(either_is_prefix("abc", "abd"));
}

TEST(DomainTools, SplitJoinMatch) {
    char text[] = "CORP\\sub\\alice";
    char *domain, *name;
    EXPECT_STREQ(split_domain_name(text, &domain, &name), "alice");
    // The last backslash separates the name, so earlier ones stay in the domain.
    EXPECT_STREQ(domain, "CORP\\sub");
    char bare[] = "bob";
    EXPECT_STREQ(split_domain_name(bare, &domain, &name), "bob");
    EXPECT_EQ(domain, nullptr);
    MyString out;
    join_domain_name("D", "u", out);
    EXPECT_EQ(out, "D\\u");
    join_domain_name(nullptr, "u", out);
    EXPECT_EQ(out, "u");
    // The failed assertion ends the process with code 4, so gtest runs this statement in a child
    // process and the test goes on.
    EXPECT_EXIT(join_domain_name("D", nullptr, out), testing::ExitedWithCode(4), "Assertion ERROR on \\(name\\)");

    EXPECT_TRUE(domain_name_match("Alice", "alice", "corp", "CORP"));
    // An empty and a null domain are equal, but neither stands in for a real one, as the next line
    // shows.
    EXPECT_TRUE(domain_name_match("Alice", "alice", "", nullptr));
    EXPECT_FALSE(domain_name_match("Alice", "alice", "corp", nullptr));
    EXPECT_FALSE(domain_name_match("Alice", "bob", nullptr, nullptr));
}

TEST(DomainTools, CurrentUserFollowsImpersonation) {
    platform::set_process_identity({"SYSTEM", "NT AUTHORITY", platform::kLocalSystemSid});
    EXPECT_EQ(take(my_username()), "SYSTEM");
    EXPECT_EQ(take(current_user_domain()), "NT AUTHORITY");
    platform::TokenHandle t = platform::open_token({"alice", "CORP", "S-1-5-21-7"});
    ASSERT_TRUE(platform::impersonate(t));
    EXPECT_EQ(take(my_username()), "alice");
    EXPECT_EQ(take(current_user_domain()), "CORP");
    // Impersonation ends before its token is closed, and the process identity is reset last so
    // that later tests do not inherit SYSTEM.
    platform::revert_to_self();
    platform::close_token(t);
    platform::reset_process_identity();
}

TEST(WindowsErrorText, KnownAndUnknown) {
    EXPECT_STREQ(windows_error_text(5), "Access is denied.");
    EXPECT_STREQ(windows_error_text(31337), "Unknown error");
    platform::set_last_error(1326);
    // Code 0 means the last error set, here 1326.
    EXPECT_STREQ(windows_error_text(0), "The user name or password is incorrect.");
}

TEST(WrappedWords, BreaksBeforeTheWidth) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // "aaa bb " fills 7 columns and "c" would reach 8, so the line breaks first. A word longer
    // than the width is printed whole on its own line, without a trailing blank.
    print_wrapped_words("aaa bb\tc dddddddddd e", f, 8);
    // Closing the stream is what makes buf and len valid; the buffer then belongs to the caller.
    fclose(f);
    EXPECT_EQ(std::string(buf, len), "aaa bb \nc \ndddddddddd\ne \n");
    free(buf);
}

}  // namespace
