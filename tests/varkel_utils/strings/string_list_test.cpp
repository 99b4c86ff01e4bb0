// StringList: both split modes, membership, the wildcard table, editing
// during a walk, joining, sorting and shuffling.
#include "varkel_utils/strings/string_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

// Collects the items in list order. The walk uses the cursor inside the list, so it must rewind
// first, takes a non-const list and leaves the cursor at the end. The items are copied, so later
// edits of the list do not change the result.
std::vector<std::string> items(StringList& list) {
    std::vector<std::string> out;
    list.rewind();
    while (char* item = list.next()) out.push_back(item);
    return out;
}

using Items = std::vector<std::string>;

TEST(StringListTest, SplitSkippingEmptyFields) {
    struct Case {
        const char* text;
        const char* delims;
        Items want;
    };
    // Fields are trimmed before the test for emptiness, so the blank field in "a, ,b" disappears.
    // Null or empty delimiters leave the text as one item, still trimmed at both ends.
    const std::vector<Case> cases = {
        {"a, ,b", ",", {"a", "b"}},
        {"a b,c", " ,", {"a", "b", "c"}},
        {"  x y ,z  ", ",", {"x y", "z"}},  // inner blanks kept
        {",,,", ",", {}},
        {"", ",", {}},
        {"one", nullptr, {"one"}},
        {"\ta\n", "", {"a"}},
    };
    for (const Case& c : cases) {
        StringList list(c.text, c.delims);
        EXPECT_EQ(c.want, items(list)) << c.text;
    }
}

TEST(StringListTest, SplitKeepingEmptyFields) {
    struct Case {
        const char* text;
        char delim;
        Items want;
    };
    // Empty fields survive at the front and in the middle, but a final delimiter adds none: ",a"
    // gives two items and "a," one. Blank text gives one empty item, while empty text gives no
    // item at all.
    const std::vector<Case> cases = {
        {"a,,b", ',', {"a", "", "b"}},
        {",a", ',', {"", "a"}},
        {"a,", ',', {"a"}},
        {"   ", ',', {""}},
        {"", ',', {}},
        {" a , b ", ',', {"a", "b"}},
        {"a  b", ' ', {"a", "b"}},  // blank delimiters do not make empty items
        {"a", '\0', {"a"}},
    };
    for (const Case& c : cases) {
        StringList list(c.text, c.delim, true);
        EXPECT_EQ(c.want, items(list)) << c.text;
    }
    StringList skipping("a,,b", ',', false);
    EXPECT_EQ((Items{"a", "b"}), items(skipping));
}

TEST(StringListDeathTest, NullTextIsFatal) {
    StringList list;
    // The exit ends only the child process that the death test starts, so the remaining tests
    // still run.
    EXPECT_EXIT(list.initializeFromString(nullptr), ::testing::ExitedWithCode(4),
                "StringList::initializeFromString passed a null pointer");
}

struct WildCase {
    const char* pattern;
    const char* text;
    bool exact;
    bool nocase;
};

TEST(StringListTest, WildcardTable) {
    // Only one '*' is a wildcard, unless the pattern both starts and ends with one, which makes it
    // a substring search. In "a*b*c" the text must start with "a" and end with the literal "b*c".
    // For "ab*bc" the two ends are compared separately, so "abc" satisfies both with one shared b.
    const WildCase cases[] = {
        {"foo*", "foobar", true, true},
        {"foo*", "foo", true, true},
        {"foo*", "Foobar", false, true},
        {"*.txt", "notes.txt", true, true},
        {"*.txt", ".txt", true, true},
        {"*.txt", "notes.TXT", false, true},
        {"*.txt", "txt", false, false},
        {"*mid*", "amidst", true, true},
        {"*mid*", "aMIDst", false, true},
        {"*mid*", "mi", false, false},
        {"**", "", true, true},
        {"**", "anything", true, true},
        {"*", "", true, true},
        {"a*b*c", "aXb*c", true, true},  // second '*' is literal
        {"a*b*c", "abXc", false, false},
        {"ab*bc", "abc", true, true},  // prefix and suffix overlap
        {"ab*bc", "abXbc", true, true},
        {"exact", "exact", true, true},
        {"exact", "EXACT", false, true},
        {"exact", "exactly", false, false},
        {"x*", "", false, false},
    };
    for (const WildCase& c : cases) {
        // No pattern contains '|', so each one becomes a single item.
        StringList list(c.pattern, "|");
        EXPECT_EQ(c.exact, list.matchesWildcard(c.text)) << c.pattern << " ~ " << c.text;
        EXPECT_EQ(c.nocase, list.matchesWildcardNoCase(c.text)) << c.pattern << " ~ " << c.text;
    }
    StringList list("x*|*.c|a.c", "|");
    EXPECT_EQ(nullptr, list.matchWildcard(nullptr, false, nullptr));
    const char* first = list.matchWildcard("a.c", false, nullptr);
    ASSERT_NE(nullptr, first);
    // The first match in list order wins: "x*" fails and "*.c" is taken, although the exact "a.c"
    // comes later.
    EXPECT_STREQ("*.c", first);
    // On char pointers EXPECT_EQ compares addresses, not text.
    EXPECT_EQ(list.find("*.c"), first);  // the stored item itself
}

TEST(StringListTest, CollectWildcardMatches) {
    StringList list("A*,*c,zz", ",");
    StringList matches(nullptr, ",");
    EXPECT_TRUE(list.collectWildcardMatchesNoCase("abc", matches));
    // Collecting goes on after the first hit, and it is the patterns that are gathered, not the
    // text.
    EXPECT_EQ((Items{"A*", "*c"}), items(matches));
    StringList prefilled("old", ",");
    // No pattern matches here, yet the call returns true with a list that already held "old", so
    // true alone does not prove a new match.
    EXPECT_TRUE(list.collectWildcardMatchesNoCase("nothing", prefilled));
    EXPECT_EQ((Items{"old"}), items(prefilled));
    StringList fresh(nullptr, ",");
    EXPECT_EQ(nullptr, list.matchWildcard("nothing", true, &fresh));
    const char* got = list.matchWildcard("zz", true, &fresh);
    ASSERT_NE(nullptr, got);
    EXPECT_STREQ("zz", got);
    EXPECT_EQ((Items{"A*", "*c", "zz"}), items(list));  // unchanged
}

TEST(StringListTest, Membership) {
    StringList list("alpha, Beta ,gamma,", ",");
    EXPECT_TRUE(list.contains("Beta"));
    EXPECT_FALSE(list.contains("beta"));
    EXPECT_TRUE(list.containsNoCase("BETA"));
    EXPECT_FALSE(list.containsNoCase("delta"));
    StringList sub("gamma,ALPHA", ",");
    EXPECT_FALSE(list.containsAll(sub, false));
    EXPECT_TRUE(list.containsAll(sub, true));
    StringList empty;
    // An empty list is contained in any list.
    EXPECT_TRUE(list.containsAll(empty, false));
    EXPECT_TRUE(empty.identical(StringList(), false));
    // The order of the items does not matter, but the number does, as the two-item list below
    // shows.
    EXPECT_TRUE(list.identical(StringList("gamma,alpha,Beta", ","), false));
    EXPECT_FALSE(list.identical(StringList("gamma,alpha,BETA", ","), false));
    EXPECT_TRUE(list.identical(StringList("gamma,alpha,BETA", ","), true));
    EXPECT_FALSE(list.identical(StringList("gamma,alpha", ","), false));
    EXPECT_EQ(nullptr, list.find("x"));
    EXPECT_STREQ("Beta", list.find("beta", true));

    StringList prefixes("/usr/,/opt/", ",");
    // The items are the prefixes and the argument is the longer text, not the other way round.
    EXPECT_TRUE(prefixes.prefixMatch("/usr/bin"));
    EXPECT_FALSE(prefixes.prefixMatch("/USR/bin"));
    EXPECT_TRUE(prefixes.prefixMatchNoCase("/USR/bin"));
    StringList with_empty("a,,b", ',', true);
    EXPECT_TRUE(with_empty.prefixMatch("zzz"));  // the empty item matches any text

    EXPECT_TRUE(list.isDelimiterChar(','));
    EXPECT_FALSE(list.isDelimiterChar(' '));
    // The terminator needs its own answer, since a plain strchr on the delimiters would find it.
    EXPECT_FALSE(list.isDelimiterChar('\0'));
}

TEST(StringListTest, RemovalDuringAndOutsideWalks) {
    StringList list("x,a,x,b,X,x", ",");
    list.remove("x");
    // One call removes every equal item, wherever it stands, and the capital X stays until the
    // call that ignores case.
    EXPECT_EQ((Items{"a", "b", "X"}), items(list));
    list.removeNoCase("x");
    EXPECT_EQ((Items{"a", "b"}), items(list));

    StringList walk("1,2,3,4", ",");
    Items seen;
    walk.rewind();
    while (char* item = walk.next()) {
        seen.push_back(item);
        // Removing the current item must leave the cursor so that next() gives the item after it.
        // Dropping two neighbours in a row checks this: after "2" goes, "3" must not be skipped.
        if (std::string(item) == "2" || std::string(item) == "3") walk.removeCurrent();
    }
    EXPECT_EQ((Items{"1", "2", "3", "4"}), seen);
    EXPECT_EQ((Items{"1", "4"}), items(walk));
    walk.removeAll();
    EXPECT_TRUE(walk.isEmpty());
    // An empty list prints as null, not as an empty string, so callers must check before using the
    // result.
    EXPECT_EQ(nullptr, walk.print_to_string(","));
}

TEST(StringListTest, AddMissingAndNameSets) {
    StringList list("a,B", ",");
    StringList other("b,c,a", ",");
    // The result tells whether anything was added. Without case "b" is already there as "B", so
    // only "c" is new and a second call returns false.
    EXPECT_TRUE(list.addMissingFrom(other, true));
    EXPECT_EQ((Items{"a", "B", "c"}), items(list));
    EXPECT_FALSE(list.addMissingFrom(other, true));
    // With case respected, "b" differs from "B" and is added at the end.
    EXPECT_TRUE(list.addMissingFrom(other, false));
    EXPECT_EQ((Items{"a", "B", "c", "b"}), items(list));

    AttrNameSet names;
    list.insertIntoNameSet(names);
    EXPECT_EQ(3u, names.size());  // "B" and "b" are one name
    StringList filled("old", ",");
    // The first false replaces "old". The set kept "B", the spelling inserted first.
    EXPECT_TRUE(filled.fillFromNameSet(false, names, false));
    EXPECT_EQ((Items{"a", "B", "c"}), items(filled));
    AttrNameSet more{"C", "d"};
    // The first true keeps the present items, and the last one ignores case, so "C" counts as
    // present and only "d" is added.
    EXPECT_TRUE(filled.fillFromNameSet(true, more, true));
    EXPECT_EQ((Items{"a", "B", "c", "d"}), items(filled));
    EXPECT_FALSE(filled.fillFromNameSet(true, AttrNameSet{"A"}, true));
}

TEST(StringListTest, JoiningAndCopying) {
    StringList list("a b", " ,");
    // A null separator means the delimiters of the list itself.
    char* joined = list.print_to_string(nullptr);
    EXPECT_STREQ("a ,b", joined);  // the whole delimiter text between items
    // The joined text is a separate allocation that the caller must release with free.
    free(joined);
    joined = list.print_to_comma_string();
    EXPECT_STREQ("a,b", joined);
    free(joined);
    StringList single("only", ",");
    joined = single.print_to_string("--");
    EXPECT_STREQ("only", joined);
    free(joined);
    StringList copy(list);
    list.removeAll();
    // The copy owns its items and delimiters, so emptying the source leaves it whole.
    EXPECT_EQ((Items{"a", "b"}), items(copy));
    EXPECT_STREQ(" ,", copy.getDelimiters());
}

TEST(StringListTest, SortAndShuffle) {
    StringList list("b,\xC3\xA9,A,a,B", ",");
    list.sort();
    // Compared as signed characters, 0xC3 would be negative and sort before "A".
    EXPECT_EQ((Items{"A", "B", "a", "b", "\xC3\xA9"}), items(list));  // unsigned bytes
    StringList many("", ",");
    std::multiset<std::string> before;
    for (int i = 0; i < 50; ++i) {
        std::string s = std::to_string(i);
        many.append(s.c_str());
        before.insert(s);
    }
    many.shuffle();
    Items after = items(many);
    // A shuffle may give any order, even the old one, so only the contents are compared. The
    // multiset would also show a lost or doubled item.
    EXPECT_EQ(before, std::multiset<std::string>(after.begin(), after.end()));
    StringList one("x", ",");
    one.shuffle();
    EXPECT_EQ((Items{"x"}), items(one));
}

TEST(StringListTest, PrintItems) {
    StringList list("p,q", ",");
    // Capturing must start before the print, and fetching the text ends it.
    testing::internal::CaptureStdout();
    list.printItems();
    EXPECT_EQ("[p]\n[q]\n", testing::internal::GetCapturedStdout());
}

}  // namespace
