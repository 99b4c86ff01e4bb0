// Identity map files: the field reader (quotes, slash patterns, comments,
// line ends), expression and literal-key entries and their order, group
// substitution, methods ignoring case, the user-map table, the logged
// messages, real files, and expressions stopped by the match limits.
#include "varkel_utils/lodax_ext/map_file.h"

#include <gtest/gtest.h>

#include <string>

#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/strings/mystring_source.h"

namespace {

class MapFileTest : public LoggedTest {
protected:
    // Parses text as canonicalization lines into map_.
    void load(const std::string& text, bool assume_hash) {
        MyStringCharSource source(const_cast<char*>(text.c_str()), false);
        ASSERT_EQ(map_.parseCanonicalization(source, "test.map", assume_hash), 0);
    }
    int load_usermap(const std::string& text, bool assume_hash) {
        MyStringCharSource source(const_cast<char*>(text.c_str()), false);
        return map_.parseUsermap(source, "users.map", assume_hash);
    }
    std::string canonical(const char* method, const char* principal) const {
        std::string out;
        return map_.canonicalize(method, principal, out) == 0 ? out : "(none)";
    }
    std::string user(const char* name) const {
        std::string out;
        return map_.mapToUser(name, out) == 0 ? out : "(none)";
    }

    MapFile map_;
};

struct MapCase {
    const char* lines;
    bool assume_hash;
    const char* method;
    const char* principal;
    const char* want;  // "(none)" for no mapping
};

TEST_F(MapFileTest, Canonicalization) {
    const MapCase cases[] = {
        // Groups substituted; methods ignore case; the search is unanchored.
        {"SSL ^/O=Lab/CN=([^/]+)$ \\1.lab", false, "SSL", "/O=Lab/CN=u1", "u1.lab"},
        {"SSL ^/O=Lab/CN=([^/]+)$ \\1.lab", false, "ssl", "/O=Lab/CN=u1", "u1.lab"},
        {"SSL ^/O=Lab/CN=([^/]+)$ \\1.lab", false, "KERBEROS", "/O=Lab/CN=u1", "(none)"},
        {"SSL ^/O=Lab/CN=([^/]+)$ \\1.lab", false, "SSL", "/O=Lab/CN=u1/x", "(none)"},
        {"SSL CN=u \\0", false, "SSL", "/O=Lab/CN=u1", "CN=u"},
        // Without hash-key mode slashes are ordinary and expressions keep case.
        {"SSL /u1/ found", false, "SSL", "a/u1/b", "found"},
        {"SSL /u1/ found", false, "SSL", "u1", "(none)"},
        {"SSL ^u1$ found", false, "SSL", "U1", "(none)"},
        // Hash-key mode: literal keys keep case, /pattern/ and its flags.
        {"SSL U1.LAB user1", true, "SSL", "U1.LAB", "user1"},
        {"SSL U1.LAB user1", true, "SSL", "u1.lab", "(none)"},
        {"SSL U1.LAB user1", true, "SSL", "xU1.LAB", "(none)"},
        {"SSL /^u1\\.lab$/i user1", true, "SSL", "U1.LAB", "user1"},
        {"SSL /^u1\\.lab$/i user1", true, "SSL", "u1.lab", "user1"},
        {"SSL /^u1\\.lab$/ user1", true, "SSL", "U1.LAB", "(none)"},
        {"SSL /^(.+)@/ \\1", true, "SSL", "a@b@c", "a@b"},
        {"SSL /^(.+)@/U \\1", true, "SSL", "a@b@c", "a"},
        {"SSL /^(.+)@/Ui \\1", true, "SSL", "a@b@c", "a"},
        {"SSL /^\\/O=Lab\\/CN=(.*)$/ \\1", true, "SSL", "/O=Lab/CN=u2", "u2"},
        {"SSL /O=Lab/ dn", true, "SSL", "/O=Lab/CN=u1", "dn"},
        // A field that only starts with a slash, or is quoted, is a literal.
        {"SSL /O=Lab/CN=u1 dn", true, "SSL", "/O=Lab/CN=u1", "dn"},
        {"SSL /O=Lab/CN=u1 dn", true, "SSL", "/O=Lab/CN=u1x", "(none)"},
        {"SSL \"/O=Lab/\" dn", true, "SSL", "/O=Lab/", "dn"},
        {"SSL \"/O=Lab/\" dn", true, "SSL", "/O=Lab/CN=u1", "(none)"},
        {"SSL /O=Lab/x dn", true, "SSL", "/O=Lab/x", "dn"},
        // A literal key's group 0 is the key; no other group exists.
        {"SSL u1 \\0-\\1", true, "SSL", "u1", "u1-\\1"},
        // Backslashes: a digit above the highest group, another character,
        // and one at the very end stay as written.
        {"SSL ^(u)1$ \\2", false, "SSL", "u1", "\\2"},
        {"SSL ^(u)1$ a\\xb\\\\1", false, "SSL", "u1", "a\\xb\\\\1"},
        {"SSL ^(u)1$ \\1\\", false, "SSL", "u1", "u\\"},
        // A group that took no part gives "", unless it is past the last set.
        {"SSL ^(a)?(b)$ [\\1|\\2]", false, "SSL", "b", "[|b]"},
        {"SSL ^(b)(a)?$ [\\1|\\2]", false, "SSL", "b", "[b|\\2]"},
        // Room for the whole match and 11 groups.
        {"SSL (a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k) \\9\\0", false, "SSL", "abcdefghijk", "iabcdefghijk"},
        {"SSL (a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l) \\0", false, "SSL", "abcdefghijkl", "(none)"},
        {"SSL (a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)? \\0", false, "SSL", "abcdefghijk", "abcdefghijk"},
        // Quoted fields keep blanks; \" is a quote, other pairs stay.
        {"SSL \"^John Smith$\" \"john smith\"", false, "SSL", "John Smith", "john smith"},
        {"SSL u \"a\\\"b\\\\c\\d\"", true, "SSL", "u", "a\"b\\\\c\\d"},
        {"\"S S\" u v", true, "s s", "u", "v"},
        {"SSL u \"tail\\", true, "SSL", "u", "tail\\"},
        {"SSL u \"open quote", true, "SSL", "u", "open quote"},
        {"SSL u v extra fields", true, "SSL", "u", "v"},
        // Line ends, blank lines and comments.
        {"\r\n\n  \t\n# SSL u c\nSSL u v\r\n", true, "SSL", "u", "v"},
        {"#SSL u c\n\"\" u c\n", true, "SSL", "u", "(none)"},
        {"", true, "SSL", "u", "(none)"},
    };
    for (const MapCase& c : cases) {
        MapFile map;
        MyStringCharSource source(const_cast<char*>(c.lines), false);
        ASSERT_EQ(map.parseCanonicalization(source, "test.map", c.assume_hash), 0) << c.lines;
        std::string out;
        const int rc = map.canonicalize(c.method, c.principal, out);
        EXPECT_EQ(rc == 0 ? out : "(none)", c.want) << c.lines << " | " << c.method << " " << c.principal;
        EXPECT_EQ(rc, std::string(c.want) == "(none)" ? -1 : 0) << c.lines;
    }
}

TEST_F(MapFileTest, EntriesAreSearchedInFileOrder) {
    load(
        "M lit1 one\n"
        "M lit1 ignored\n"
        "M /^lit/ two\n"
        "M lit2 three\n"
        "M lit3 four\n"
        "m other five\n"
        "N /./ six\n",
        true);
    const struct {
        const char* method;
        const char* principal;
        const char* want;
    } cases[] = {
        {"M", "lit1", "one"},                                // the first canonical text of a key stays
        {"M", "lit2", "two"},                                // the expression stands before the second table
        {"M", "lit3", "two"},       {"M", "other", "five"},  // a method's lines join whatever their case
        {"m", "nothing", "(none)"}, {"N", "x", "six"},      {"N", "", "(none)"}, {"O", "x", "(none)"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical(c.method, c.principal), c.want) << c.method << " " << c.principal;
    EXPECT_EQ(user("lit1"), "(none)");
}

TEST_F(MapFileTest, BadLinesAreLoggedAndSkipped) {
    load(
        "SSL ^a$ first\n"
        "SSL onlytwo\n"
        "SSL ( broken\n"
        "\n"
        "KERBEROS \"\" x\n"
        "SSL ^b$ second\n",
        false);
    EXPECT_EQ(canonical("SSL", "a"), "first");
    EXPECT_EQ(canonical("SSL", "b"), "second");
    EXPECT_EQ(canonical("SSL", "("), "(none)");
    EXPECT_EQ(canonical("KERBEROS", "x"), "(none)");
    const char* lines[] = {
        "ERROR: Error parsing line 2 of test.map.  (Method=SSL) (Principal=onlytwo) (Canon=) Skipping to next "
        "line.\n",
        "ERROR: Error compiling expression '(' -- missing closing parenthesis.  this entry will be ignored.\n",
        "ERROR: Error parsing line 5 of test.map.  (Method=KERBEROS) (Principal=) (Canon=x) Skipping to next "
        "line.\n",
        "MapFile: Canonicalization File: method='SSL' principal='^a$' canonicalization='first'\n",
        "MapFile: Canonicalization File: method='SSL' principal='(' canonicalization='broken'\n",
    };
    for (const char* line : lines) EXPECT_TRUE(logged(line)) << line << "\nin:\n" << log_text();
}

TEST_F(MapFileTest, UserMapTable) {
    EXPECT_EQ(load_usermap("# canonical user\n"
                           "alice@lab   alice\n"
                           "/^(.*)@LAB$/i lab_\\1\n"
                           "\n"
                           "bob@lab bob\n",
                           true),
              0);
    EXPECT_EQ(user("alice@lab"), "alice");
    EXPECT_EQ(user("carol@Lab"), "lab_carol");
    EXPECT_EQ(user("bob@lab"), "lab_bob");  // the expression stands first
    EXPECT_EQ(user("dave"), "(none)");
    // The user-map table is under no method.
    EXPECT_EQ(canonical("*", "alice@lab"), "(none)");
    EXPECT_EQ(canonical("", "alice@lab"), "(none)");
    EXPECT_TRUE(logged("MapFile: Usermap File: canonicalization='alice@lab' user='alice'\n"));

    // A line without a user ends the parse; what came before stays.
    EXPECT_EQ(load_usermap("erin erin1\n# note\nfrank\ngrace grace1\n", false), 3);
    EXPECT_TRUE(logged("ERROR: Error parsing line 3 of users.map.\n"));
    EXPECT_EQ(user("erin"), "erin1");
    EXPECT_EQ(user("grace"), "(none)");
    EXPECT_EQ(user("alice@lab"), "alice");
}

TEST_F(MapFileTest, FilesAndOpenFailures) {
    write_file(path("canon.map"), "SSL ^(.*)$ c_\\1\n");
    write_file(path("users.map"), "c_u1 user1\n");
    EXPECT_EQ(map_.parseCanonicalizationFile(path("canon.map").c_str(), false), 0);
    EXPECT_EQ(map_.parseUsermapFile(path("users.map").c_str(), true), 0);
    std::string canon = "canon:";
    ASSERT_EQ(map_.canonicalize("SSL", "u1", canon), 0);
    EXPECT_EQ(canon, "canon:c_u1");  // both append to the result
    std::string out = "user:";
    ASSERT_EQ(map_.mapToUser("c_u1", out), 0);
    EXPECT_EQ(out, "user:user1");

    EXPECT_EQ(map_.parseCanonicalizationFile(path("none.map").c_str(), false), -1);
    EXPECT_EQ(map_.parseUsermapFile(path("none.map").c_str(), false), -1);
    EXPECT_EQ(map_.parseUsermapFile(nullptr, false), -1);
    EXPECT_TRUE(
        logged("ERROR: Could not open canonicalization file '" + path("none.map") + "' (No such file or directory)\n"));
    EXPECT_TRUE(logged("ERROR: Could not open usermap file '" + path("none.map") + "' (No such file or directory)\n"));
    EXPECT_EQ(canonical("SSL", "u2"), "c_u2");

    write_file(path("bad_users.map"), "a b\nc\n");
    EXPECT_EQ(map_.parseUsermapFile(path("bad_users.map").c_str(), false), 2);
    EXPECT_TRUE(logged("ERROR: Error parsing line 2 of " + path("bad_users.map") + ".\n"));
}

TEST_F(MapFileTest, ParsesAddAndClearEmpties) {
    EXPECT_TRUE(map_.empty());
    load("A x 1\n", true);
    load("A y 2\nB x 3\n", true);
    EXPECT_FALSE(map_.empty());
    EXPECT_EQ(canonical("A", "x"), "1");
    EXPECT_EQ(canonical("A", "y"), "2");
    EXPECT_EQ(canonical("B", "x"), "3");
    map_.clear();
    EXPECT_TRUE(map_.empty());
    EXPECT_EQ(canonical("A", "x"), "(none)");
    load("A x 4\n", true);
    EXPECT_EQ(canonical("A", "x"), "4");
    EXPECT_EQ(canonical(nullptr, "x"), "(none)");
    EXPECT_EQ(canonical("A", nullptr), "(none)");
}

TEST_F(MapFileTest, RecordLayerNames) {
    MapFile map;
    EXPECT_EQ(map.loadText("knob", "* /^(.*)@lab$/ lab_\\1\n* ok \"\"\n", true), 0);
    std::string out = "old";
    EXPECT_EQ(map.mapPrincipal("*", "ann@lab", out), 0);
    EXPECT_EQ(out, "lab_ann");
    EXPECT_EQ(map.mapPrincipal("*", "ok", out), -1);
    EXPECT_EQ(out, "lab_ann");
    EXPECT_EQ(map.loadText("knob", nullptr, true), 0);
    write_file(path("groups.map"), "* bob b\n");
    EXPECT_EQ(map.loadFile(path("groups.map").c_str(), true), 0);
    EXPECT_EQ(map.mapPrincipal("*", "bob", out), 0);
    EXPECT_EQ(out, "b");
    EXPECT_EQ(map.loadFile(path("none.map").c_str(), true), -1);
}

TEST_F(MapFileTest, RunawayExpressionCountsAsNoMatch) {
    load(
        "SSL (a+)+$ first\n"
        "SSL ^a fallback\n",
        false);
    const std::string principal = std::string(64, 'a') + "!";
    EXPECT_EQ(canonical("SSL", principal.c_str()), "fallback");
    EXPECT_TRUE(logged("MapFile: expression '(a+)+$' gave up on '" + principal + "' (match limits); no match\n"));
    EXPECT_EQ(canonical("SSL", "aa"), "first");

    // Deep nesting is bounded too, where the engine alone would go on.
    MapFile deep;
    MyStringCharSource source(const_cast<char*>("SSL ^(a|b)*$ deep\n"), false);
    ASSERT_EQ(deep.parseCanonicalization(source, "deep.map", false), 0);
    std::string out;
    EXPECT_EQ(deep.canonicalize("SSL", std::string(20000, 'a').c_str(), out), -1);
    EXPECT_EQ(deep.canonicalize("SSL", "abab", out), 0);
    EXPECT_EQ(out, "deep");
}

}  // namespace
