// MyString: growth and capacity rules, null versus empty, comparisons,
// editing, formatting and line reading.
#include "varkel_utils/strings/mystring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "varkel_utils/strings/mystring_source.h"

namespace {

// These tests check a string's text and its buffer as two separate things: it can be empty with or
// without a buffer, and capacity counts characters without the closing zero. Appending grows the
// buffer by doubling unless more is needed, while assignment, reserve and replacement fit it
// exactly. Null text is mostly treated as empty, but a null search text or FILE is fatal and is
// tested in a child process. The line-reading tests at the end use files and in-memory sources,
// where the result and the text left behind depend on whether the call replaces or appends.
TEST(MyStringTest, DefaultHasNoBufferAndActsEmpty) {
    MyString s;
    EXPECT_FALSE(s.hasBuffer());
    EXPECT_STREQ("", s.c_str());
    // Reading index 0 works without a buffer and gives the closing zero.
    EXPECT_EQ('\0', s[0]);
    EXPECT_TRUE(s == "");
    EXPECT_TRUE(s == static_cast<const char*>(nullptr));
    EXPECT_TRUE(static_cast<const char*>(nullptr) == s);
    MyString from_empty("");
    EXPECT_FALSE(from_empty.hasBuffer());
    EXPECT_TRUE(s == from_empty);
    const char* empty_format = "";
    EXPECT_TRUE(s.format(empty_format, 0));
    EXPECT_FALSE(s.hasBuffer());  // an empty format does nothing at all
    EXPECT_TRUE(s.format("%s", ""));
    EXPECT_TRUE(s.hasBuffer());  // an empty result still makes room for it
    EXPECT_TRUE(s.empty());
}

TEST(MyStringTest, OrderingPutsNoBufferBeforeAllocatedEmpty) {
    MyString none;
    MyString allocated;
    // Reserving makes a buffer without adding text, which gives the second kind of empty string.
    ASSERT_TRUE(allocated.reserve(4));
    ASSERT_TRUE(allocated.hasBuffer());
    EXPECT_TRUE(none == allocated);
    // Equality compares the text alone, but ordering also looks at the buffer. These two are
    // therefore equal and ordered at once, so neither operator can be written in terms of the
    // other.
    EXPECT_TRUE(none < allocated);
    EXPECT_FALSE(allocated < none);
    EXPECT_FALSE(none < MyString());
    EXPECT_TRUE(MyString("a") < MyString("b"));
    // As signed characters 0x80 would be -128 and sort before 0x7f.
    EXPECT_TRUE(MyString("\x7f") < MyString("\x80"));  // unsigned bytes
    EXPECT_TRUE(MyString("ab") <= MyString("ab"));
    EXPECT_TRUE(MyString("b") > MyString("ab"));
    EXPECT_TRUE(MyString("b") >= MyString("b"));
    EXPECT_TRUE(MyString("ab") != MyString("abc"));
    EXPECT_TRUE(MyString("x") != static_cast<const char*>(nullptr));
}

TEST(MyStringTest, AppendingOneCharacterDoublesCapacity) {
    MyString s;
    std::vector<int> seen;
    for (char c : std::string("abcdefghijklmnop")) {
        s += c;
        // Records a capacity just when it changes, so the list shows the growth steps and not one
        // entry per character.
        if (seen.empty() || seen.back() != s.capacity()) seen.push_back(s.capacity());
    }
    EXPECT_EQ((std::vector<int>{1, 2, 4, 8, 16}), seen);
    EXPECT_STREQ("abcdefghijklmnop", s.c_str());
}

TEST(MyStringTest, AssignmentAndReserveAreExact) {
    MyString s;
    s = "abc";
    EXPECT_EQ(3, s.capacity());
    // The longer buffer is kept and reused; assignment does not shrink it.
    s = "a";  // fits: no reallocation
    EXPECT_EQ(3, s.capacity());
    s = "abcdefgh";  // exact, not doubled
    EXPECT_EQ(8, s.capacity());
    ASSERT_TRUE(s.reserve(20));
    EXPECT_EQ(20, s.capacity());
    ASSERT_TRUE(s.reserve(10));  // above length, below capacity: shrinks
    EXPECT_EQ(10, s.capacity());
    ASSERT_TRUE(s.reserve(3));  // below length: no change
    EXPECT_EQ(10, s.capacity());
    EXPECT_FALSE(s.reserve(-1));
    EXPECT_STREQ("abcdefgh", s.c_str());
    // A large append jumps to the exact size; a small one doubles.
    MyString t("ab");
    // 12 characters are needed, more than twice the old capacity of 2, so the exact size is used.
    t += std::string(10, 'x');
    EXPECT_EQ(12, t.capacity());
    t += "y";
    // 13 are needed, less than twice 12, so the capacity doubles to 24.
    EXPECT_EQ(24, t.capacity());
}

TEST(MyStringTest, SelfAppendAndSelfAssign) {
    MyString s("abc");
    // Source and target share one buffer. Growing may move it and appending changes the length, so
    // the source has to stay readable, with its old length, until the copy is done.
    s += s;
    EXPECT_STREQ("abcabc", s.c_str());
    s += s;
    EXPECT_STREQ("abcabcabcabc", s.c_str());
    const MyString& same = s;
    s = same;
    EXPECT_STREQ("abcabcabcabc", s.c_str());
    MyString t("hello");
    // The source is a part of the string's own buffer, which has to grow from 5 to at least 8
    // characters during the call.
    t.appendChars(t.c_str() + 1, 3);
    EXPECT_STREQ("helloell", t.c_str());
    // An argument pointing into the string while formatting grows it.
    MyString u("xy");
    ASSERT_TRUE(u.appendFormat("%s%s%s", u.c_str(), u.c_str(), u.c_str()));
    EXPECT_STREQ("xyxyxyxy", u.c_str());
}

TEST(MyStringTest, AppendHelpers) {
    MyString s;
    s.appendNumber(-5);
    s.appendNumber(4294967295u);
    // The smallest 64-bit value is written as a subtraction because its digits alone do not fit in
    // a signed literal.
    s.appendNumber(-9223372036854775807LL - 1);
    s.appendNumber(18446744073709551615ULL);
    // The two calls add "1" and "0", the last two digits of the expected text.
    s.appendBoolDigit(true);
    s.appendBoolDigit(false);
    EXPECT_STREQ("-54294967295-92233720368547758081844674407370955161510", s.c_str());
    MyString list;
    list.appendToList("a", ", ");
    // Empty and null items add neither text nor delimiter, so no double comma appears between "a"
    // and "b".
    list.appendToList("", ", ");
    list.appendToList(static_cast<const char*>(nullptr), ", ");
    list.appendToList("b", ", ");
    EXPECT_STREQ("a, b", list.c_str());
    EXPECT_STREQ("ab", (MyString("a") + MyString("b")).c_str());
}

TEST(MyStringTest, FormatsLongText) {
    std::string big(3000, 'q');
    MyString s("keep:");
    ASSERT_TRUE(s.appendFormat("%s|%d", big.c_str(), 42));
    EXPECT_EQ(std::string("keep:") + big + "|42", s.toStdString());
    // 5 for the text kept in front, 3000 for the long argument and 3 for "|42".
    EXPECT_EQ(5 + 3000 + 3, s.length());
    // format replaces the old text, where appendFormat kept "keep:" in front.
    ASSERT_TRUE(s.format("%s", big.c_str()));
    EXPECT_EQ(big, s.toStdString());
    MyString fresh;
    ASSERT_TRUE(fresh.format("%s", big.c_str()));
    EXPECT_EQ(3000, fresh.capacity());  // measured, then sized exactly
}

TEST(MyStringTest, FindAndReplaceAll) {
    MyString s("abcabc");
    EXPECT_EQ(1, s.findChar('b'));
    EXPECT_EQ(4, s.findChar('b', 2));
    // A start at or past the end finds nothing, as does a negative one; neither is clipped into
    // range.
    EXPECT_EQ(-1, s.findChar('b', 6));
    EXPECT_EQ(-1, s.findChar('b', -1));
    EXPECT_EQ(3, s.find("abc", 1));
    // An empty search text matches at the start position.
    EXPECT_EQ(0, s.find(""));
    EXPECT_EQ(-1, s.find("x"));
    EXPECT_EQ(-1, MyString().find("a"));

    struct Case {
        const char* in;
        const char* from;
        const char* to;
        int start;
        bool changed;
        const char* out;
    };
    // Matches are taken from left to right without overlap: in "aaa" the first two letters become
    // "b" and the last stays. An empty search text changes nothing, which also keeps the loop from
    // matching forever. A start of 2 passes over the dot at index 1.
    const Case cases[] = {
        {"aaa", "aa", "b", 0, true, "ba"},   {"", "a", "b", 0, false, ""},
        {"abc", "", "x", 0, false, "abc"},   {"a.b.c", ".", "::", 0, true, "a::b::c"},
        {"a.b.c", ".", "", 2, true, "a.bc"}, {"a.b.c", ".", "x", 9, false, "a.b.c"},
        {"aa", "aa", "", 0, true, ""},
    };
    for (const Case& c : cases) {
        MyString t(c.in);
        EXPECT_EQ(c.changed, t.replaceAll(c.from, c.to, c.start)) << c.in;
        EXPECT_STREQ(c.out, t.c_str()) << c.in;
        if (c.changed) {
            // A replacement builds a buffer of exactly the new length, such as 7 for "a::b::c".
            EXPECT_EQ(t.length(), t.capacity()) << c.in;
        }
    }
}

TEST(MyStringDeathTest, FindWithNullTextIsFatal) {
    MyString s("abc");
    // The pattern checks the full message form, with the failed condition inside quotes and the
    // line number left open.
    EXPECT_EXIT(s.find(nullptr), ::testing::ExitedWithCode(4),
                "ERROR \"Assertion ERROR on \\(pszToFind != 0\\)\" at line [0-9]+ in file");
}

TEST(MyStringTest, Editing) {
    MyString s("hello");
    // A negative start is moved to 0 without shortening the length, so two characters still come
    // back.
    EXPECT_STREQ("he", s.substr(-3, 2).c_str());
    EXPECT_STREQ("", s.substr(9, 2).c_str());
    EXPECT_STREQ("llo", s.substr(2, 99).c_str());
    EXPECT_STREQ("", s.substr(1, 0).c_str());

    // With nothing but blanks, trimming from both ends must stop when they meet.
    MyString blanks("   ");
    blanks.trim();
    EXPECT_STREQ("", blanks.c_str());
    MyString padded(" a ");
    padded.trim();
    EXPECT_STREQ("a", padded.c_str());

    struct NL {
        const char* in;
        bool removed;
        const char* out;
    };
    // A carriage return goes just together with a newline after it; alone, as in "x\r", it stays
    // and the result is false.
    for (const NL& c : {NL{"x\r\n", true, "x"}, NL{"x\r", false, "x\r"}, NL{"\n", true, ""}, NL{"", false, ""}}) {
        MyString t(c.in);
        EXPECT_EQ(c.removed, t.removeTrailingNewline()) << c.in;
        EXPECT_STREQ(c.out, t.c_str());
    }

    MyString t("abcdef");
    t.setChar(1, 'X');
    // A position past the end is ignored and the string does not grow to reach it.
    t.setChar(10, 'Y');
    EXPECT_STREQ("aXcdef", t.c_str());
    // Writing a zero ends the string there, so its length becomes 3 and the characters behind it
    // are gone.
    t.setChar(3, '\0');
    EXPECT_EQ(3, t.length());
    // Truncating to more than the length does nothing; in particular it does not bring back the
    // cut characters.
    t.truncate(5);
    EXPECT_STREQ("aXc", t.c_str());
    t.truncate(1);
    EXPECT_STREQ("a", t.c_str());

    MyString ws(" a b\tc\n");
    ws.removeWhitespace();
    EXPECT_STREQ("abc", ws.c_str());
    // The byte 0xC4 is outside ASCII and must come through both case changes as it is.
    MyString mixed("MiXed\xC4");
    mixed.toLower();
    EXPECT_STREQ("mixed\xC4", mixed.c_str());
    mixed.toUpper();
    EXPECT_STREQ("MIXED\xC4", mixed.c_str());

    MyString p("prefix-rest");
    // An empty prefix removes nothing and so reports false; "rest" does occur in the text, but not
    // at its start.
    EXPECT_FALSE(p.removePrefix(""));
    EXPECT_FALSE(p.removePrefix("rest"));
    EXPECT_TRUE(p.removePrefix("prefix-"));
    EXPECT_STREQ("rest", p.c_str());

    MyString q("'quoted'");
    // Null selects the default set of quotes, which does not include the single quote, so nothing
    // is removed until the next call names it.
    EXPECT_EQ('\0', q.removeSurroundingQuotes(nullptr));
    EXPECT_EQ('\'', q.removeSurroundingQuotes("\"'"));
    EXPECT_STREQ("quoted", q.c_str());
    MyString one("\"");
    // One character cannot be both the opening and the closing quote.
    EXPECT_EQ('\0', one.removeSurroundingQuotes(nullptr));

    MyString esc("a$b\"c");
    // Characters found in the first argument get the escape character in front; the others are
    // copied as they are.
    EXPECT_STREQ("a\\$b\\\"c", esc.withEscapedChars(MyString("$\""), '\\').c_str());
}

TEST(MyStringTest, ReplaceNonIdentifierChars) {
    struct Case {
        const char* in;
        char with;
        bool compact;
        const char* out;
    };
    // A replacement of zero drops the characters. Compacting halves pairs in a single pass, so
    // four dashes give two underscores. Outer blanks are trimmed before replacing, and a two-byte
    // character counts as two characters to replace.
    const Case cases[] = {
        {"my-attr.name", '\0', false, "myattrname"},
        {"a--b", '_', true, "a_b"},
        {"a----b", '_', true, "a__b"},  // one pass, without overlap
        {"a--b", '_', false, "a__b"},
        {" x y ", '.', false, "x.y"},
        {"\xC3\xA9t\xC3\xA9", '_', false, "__t__"},
    };
    for (const Case& c : cases) {
        MyString s(c.in);
        int n = s.ReplaceNonIdentifierChars(c.with, c.compact);
        EXPECT_STREQ(c.out, s.c_str()) << c.in;
        // The result is the new length, not the number of characters replaced.
        EXPECT_EQ(s.length(), n);
    }
}

TEST(MyStringTest, RandomlyGenerate) {
    MyString s;
    s.randomlyGenerateHex(32);
    EXPECT_EQ(32, s.length());
    EXPECT_EQ(32, s.capacity());
    for (int i = 0; i < 32; ++i) EXPECT_NE(nullptr, strchr("0123456789abcdef", s[i]));
    // Without a set of characters to draw from, the string is emptied whatever length is asked
    // for.
    s.randomlyGenerate(nullptr, 5);
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(s.hasBuffer());  // an existing buffer is kept
    s.randomlyGenerateMixed(8);
    EXPECT_EQ(8, s.length());
}

// A temporary file holding the given bytes, read through a FILE.
class TempFile {
public:
    // The size is passed explicitly, so zero bytes in the content are written too. The rewind is
    // needed before a stream just written can be read from its start.
    explicit TempFile(const std::string& content) : file_(tmpfile()) {
        fwrite(content.data(), 1, content.size(), file_);
        rewind(file_);
    }
    // Closing a file made by tmpfile also deletes it.
    ~TempFile() { fclose(file_); }
    FILE* get() { return file_; }

private:
    FILE* file_;
};

TEST(MyStringTest, ReadLineFromFile) {
    std::string long_line(2500, 'L');
    // The last line has no newline, so the tests can tell the end of a line from the end of the
    // file.
    TempFile f("one\n" + long_line + "\nlast");
    MyString s;
    ASSERT_TRUE(s.readLine(f.get()));
    EXPECT_STREQ("one\n", s.c_str());
    ASSERT_TRUE(s.readLine(f.get()));  // longer than one 1023-character piece
    EXPECT_EQ(long_line + "\n", s.toStdString());
    EXPECT_TRUE(s.readLine(f.get()));  // replace mode: true at the last line
    EXPECT_STREQ("last", s.c_str());
    // Nothing was left to read, which is the one case where replace mode returns false on this
    // file.
    EXPECT_FALSE(s.readLine(f.get()));
    EXPECT_STREQ("last", s.c_str());  // untouched at the end

    TempFile g("a\nb");
    MyString t("x:");
    // With true as the second argument the line is added behind the existing text.
    EXPECT_TRUE(t.readLine(g.get(), true));
    EXPECT_STREQ("x:a\n", t.c_str());
    EXPECT_FALSE(t.readLine(g.get(), true));  // appended, yet false
    // The last line arrived although the call returned false, so a caller in append mode has to
    // look at the text as well as the result.
    EXPECT_STREQ("x:a\nb", t.c_str());
}

TEST(MyStringDeathTest, ReadLineFromNullFileIsFatal) {
    MyString s;
    // The cast picks the FILE overload, since readLine also accepts a string source.
    EXPECT_EXIT(s.readLine(static_cast<FILE*>(nullptr)), ::testing::ExitedWithCode(4), "Assertion ERROR on \\(fp\\)");
}

TEST(MyStringSourceTest, CharSource) {
    // The true hands the copied text to the source to free, so it must come from malloc, as
    // strdup's does.
    MyStringCharSource src(strdup("l1\nl2\n\nl4"), true);
    MyString out("old");
    std::vector<std::string> lines;
    while (out.readLine(src)) lines.push_back(out.toStdString());
    // Newlines stay in the lines, which keeps the blank line apart from the end; the last line is
    // returned without one.
    EXPECT_EQ((std::vector<std::string>{"l1\n", "l2\n", "\n", "l4"}), lines);
    EXPECT_TRUE(out.empty());  // replace mode empties at the end
    EXPECT_TRUE(src.atEnd());

    // A local array must not be freed, so the source is told that it does not own it.
    char text[] = "a\nb";
    MyStringCharSource borrowed(text, false);
    MyString acc("x");
    EXPECT_TRUE(borrowed.readLine(acc, true));
    // Reading "b" without a newline returns true here even in append mode, unlike reading from a
    // FILE.
    EXPECT_TRUE(borrowed.readLine(acc, true));
    EXPECT_FALSE(borrowed.readLine(acc, true));
    EXPECT_STREQ("xa\nb", acc.c_str());  // append mode leaves it at the end

    MyStringCharSource none(nullptr, false);
    // Null text is a source already at its end, and reading from it fails without a crash.
    EXPECT_TRUE(none.atEnd());
    EXPECT_FALSE(none.readLine(acc));
}

TEST(MyStringSourceTest, FileSource) {
    FILE* f = tmpfile();
    fputs("p\nq", f);
    rewind(f);
    // The true passes the file to the source, so this test does not close it.
    MyStringFpSource src(f, true);
    MyString out;
    EXPECT_TRUE(src.readLine(out));
    EXPECT_TRUE(src.readLine(out));
    EXPECT_STREQ("q", out.c_str());
    // Reading "q" ran into the end of the file, so this is known without another read.
    EXPECT_TRUE(src.atEnd());
}

}  // namespace
