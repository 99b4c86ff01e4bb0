// Standard-string utilities: formatting around the stack-buffer boundary,
// StringRef comparisons, editing, list tests, tokens, name sets and the
// printf format scanner.
#include "varkel_utils/strings/stl_string_utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/printf_format_scan.h"
#include "varkel_utils/strings/token_iterator.h"

namespace {

TEST(StringPrintfTest, AroundTheStackBufferBoundary) {
    // The lengths cross the boundary one character at a time, and 1500 lies far beyond it. The
    // second format below adds one character, so it crosses one step earlier.
    for (int len : {0, 1, 498, 499, 500, 501, 1500}) {
        std::string fill(static_cast<size_t>(len), 'x');
        std::string out = "old content";
        // The result is the length without the terminator, and the old content is replaced even
        // when the new text is empty.
        EXPECT_EQ(len, string_printf(out, "%s", fill.c_str())) << len;
        EXPECT_EQ(fill, out) << len;
        // Two arguments consumed twice on the long path: the argument list
        // must be copied for the second print.
        std::string two;
        int n = string_printf(two, "%s%d", fill.c_str(), 7);
        EXPECT_EQ(len + 1, n);
        EXPECT_EQ(fill + "7", two);
    }
}

TEST(StringPrintfTest, IntoMyStringAndAppending) {
    MyString ms("prev");
    EXPECT_EQ(0, string_printf(ms, "%s", ""));
    EXPECT_TRUE(ms.empty());
    EXPECT_EQ(3, string_printf(ms, "%03d", 7));
    EXPECT_STREQ("007", ms.c_str());
    // Appending returns only the number of characters added, 2, and not the new total of 5.
    EXPECT_EQ(2, string_append_printf(ms, "%c%c", 'a', 'b'));
    EXPECT_STREQ("007ab", ms.c_str());
    std::string s = "x=";
    EXPECT_EQ(600, string_append_printf(s, "%600d", 1));
    // The two characters already there stay in front: 2 + 600 = 602.
    EXPECT_EQ(602u, s.size());
    EXPECT_EQ('1', s.back());
}

TEST(StlStringUtilsTest, DecimalText) {
    // The smallest signed values have no positive counterpart in their type, so negating them
    // before conversion would overflow.
    EXPECT_EQ("-2147483648", to_decimal_string(INT_MIN));
    EXPECT_EQ("-9223372036854775808", to_decimal_string(LLONG_MIN));
    EXPECT_EQ("4294967295", to_decimal_string(UINT_MAX));
    EXPECT_EQ("18446744073709551615", to_decimal_string(ULLONG_MAX));
    EXPECT_EQ("0", to_decimal_string(0ul));
}

TEST(StlStringUtilsTest, StringRefComparisons) {
    std::string empty;
    StringRef null_ref;
    // A default StringRef compares as empty text against a std::string, on either side of the
    // operator.
    EXPECT_TRUE(empty == null_ref);  // unlike ref-to-ref comparison
    EXPECT_TRUE(null_ref == empty);
    EXPECT_TRUE(std::string("a") != null_ref);
    EXPECT_TRUE(std::string("ab") < StringRef("b"));
    EXPECT_TRUE(std::string("ab") > StringRef("a"));  // longer after equal bytes
    EXPECT_TRUE(std::string("ab") >= StringRef("ab"));
    EXPECT_TRUE(std::string("ab") <= StringRef("ab"));
    EXPECT_TRUE(StringRef("a") < std::string("ab"));
    EXPECT_TRUE(StringRef("b") > std::string("ab"));
    EXPECT_TRUE(StringRef("b") >= std::string("b"));
    EXPECT_TRUE(StringRef("a") <= std::string("b"));
    EXPECT_FALSE(StringRef("a") != std::string("a"));
}

TEST(StlStringUtilsTest, Editing) {
    struct Case {
        const char* in;
        const char* trimmed;
        const char* title;
    };
    // Title case changes letters only and leaves the blanks that trimming removes. The bytes of a
    // multibyte character do not end a word, so the Y after \xC3\xA9 becomes a small y.
    const Case cases[] = {
        {"   ", "", "   "},
        {"a", "a", "A"},
        {" hELLO wORLD\t", "hELLO wORLD", " Hello World\t"},
        {"x\xC3\xA9Y", "x\xC3\xA9Y", "X\xC3\xA9y"},
    };
    for (const Case& c : cases) {
        std::string t = c.in;
        trim(t);
        EXPECT_EQ(c.trimmed, t) << c.in;
        std::string u = c.in;
        title_case(u);
        EXPECT_EQ(c.title, u) << c.in;
    }
    std::string mixed = "MiX\xC4";
    lower_case(mixed);
    // Only ASCII letters change case; 0xC4 passes through in both directions.
    EXPECT_EQ("mix\xC4", mixed);
    upper_case(mixed);
    EXPECT_EQ("MIX\xC4", mixed);
    std::string nl = "x\r\n";
    // One call takes off the whole "\r\n" pair, so the second call finds nothing to remove and
    // returns false.
    EXPECT_TRUE(remove_trailing_newline(nl));
    EXPECT_EQ("x", nl);
    EXPECT_FALSE(remove_trailing_newline(nl));
    // Empty text counts as blank.
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\n"));
    EXPECT_FALSE(is_blank(" a"));
}

TEST(StlStringUtilsTest, PrefixesAndBaseNames) {
    // An empty prefix matches nothing, not even empty text, unlike the usual prefix rule. A caller
    // with an unset prefix therefore gets false.
    EXPECT_FALSE(starts_with("", ""));
    EXPECT_FALSE(starts_with("abc", ""));
    EXPECT_TRUE(starts_with("abc", "ab"));
    EXPECT_FALSE(starts_with("ab", "abc"));
    EXPECT_TRUE(starts_with_nocase("ABC", "ab"));
    EXPECT_FALSE(starts_with_nocase("@", "`"));  // differ in 0x20, not letters
    EXPECT_FALSE(starts_with_nocase("abc", ""));
    // Both slash kinds separate on any platform. The last one is at index 7, so the name begins at
    // 8.
    EXPECT_EQ(8u, base_name_offset("dir/sub\\file"));
    EXPECT_EQ(0u, base_name_offset("file"));
    const char* path = "a/b\\c";
    // The result points into the argument and is no copy, so it lives only as long as the path
    // does.
    EXPECT_EQ(path + 4, base_name_of(path));
    EXPECT_STREQ("x", base_name_of("x"));
}

TEST(StlStringUtilsTest, WordInList) {
    const char* list = "x, ABC,y";
    // A hit returns the position just after the word, not its start: "ABC" fills indexes 3 to 5,
    // so the pointer is at 6.
    EXPECT_EQ(list + 6, word_in_list_nocase("abc", list));
    // The whole word must match: "ab" is not found in "ABC", nor is the longer "abcd" below.
    EXPECT_EQ(nullptr, word_in_list_nocase("ab", list));
    EXPECT_EQ(list + 1, word_in_list_nocase("X", list));
    EXPECT_EQ(list + 8, word_in_list_nocase("y", list));  // at the end
    EXPECT_EQ(nullptr, word_in_list_nocase("abc", ""));
    EXPECT_EQ(nullptr, word_in_list_nocase("abcd", list));
    const char* high = "one\xA0two";  // bytes 0x80 and above separate
    EXPECT_EQ(high + 7, word_in_list_nocase("TWO", high));
    // Only letters fold: bytes that differ by 0x20 elsewhere are different.
    EXPECT_EQ(nullptr, word_in_list_nocase("a@", "a`"));
    EXPECT_EQ(nullptr, word_in_list_nocase("[x]", "{X}"));
}

TEST(StlStringUtilsTest, ReadLine) {
    FILE* f = tmpfile();
    std::string long_line(1500, 'k');
    fputs(("first\n" + long_line + "\nend").c_str(), f);
    rewind(f);
    std::string line = "junk";
    // The old "junk" is replaced, and the newline stays in the line.
    ASSERT_TRUE(read_line(line, f));
    EXPECT_EQ("first\n", line);
    ASSERT_TRUE(read_line(line, f));
    // A line of 1501 bytes comes back whole from one call.
    EXPECT_EQ(long_line + "\n", line);
    // The last line has no newline, so the call returns false although it read "end". A loop that
    // stops at false must still look at the text it was given.
    EXPECT_FALSE(read_line(line, f, true));  // appended, yet false
    EXPECT_EQ(long_line + "\nend", line);
    EXPECT_FALSE(read_line(line, f));
    fclose(f);
}

TEST(TokenIteratorTest, Tokens) {
    TokenIterator blanks("  a b ", " ");
    std::vector<std::string> got;
    while (const std::string* t = blanks.nextToken()) got.push_back(*t);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), got);
    // A finished iterator goes on returning null when asked again.
    EXPECT_EQ(nullptr, blanks.nextToken());

    TokenIterator commas(",a,,b,", ",");
    int len = 0;
    // Spans give the offset of the token and put its length in len. Empty fields are skipped, so
    // in ",a,,b," the tokens are at 1 and 4.
    EXPECT_EQ(1, commas.nextTokenSpan(len));
    EXPECT_EQ(1, len);
    EXPECT_EQ(4, commas.nextTokenSpan(len));
    EXPECT_EQ(-1, commas.nextTokenSpan(len));
    // The end is reported as -1 and also resets the length, so no stale 1 remains.
    EXPECT_EQ(0, len);

    // Null text behaves like text without tokens.
    TokenIterator none(nullptr, ",");
    EXPECT_EQ(-1, none.nextTokenSpan(len));
    MyString out("keep?");
    TokenIterator one("w", ",");
    EXPECT_TRUE(one.nextToken(out));
    EXPECT_STREQ("w", out.c_str());
    EXPECT_FALSE(one.nextToken(out));
    // A failed call clears the output instead of leaving the earlier "w" in it.
    EXPECT_TRUE(out.empty());
}

TEST(NameSetTest, SplitJoinAndCaseFolding) {
    AttrNameSet set;
    // Text that holds no token, empty or null, gives false.
    EXPECT_FALSE(add_tokens_to_name_set(set, "", nullptr));
    EXPECT_FALSE(add_tokens_to_name_set(set, nullptr, nullptr));
    // With null delimiters, commas, blanks, tabs and line ends all separate. Four words are found,
    // but NAME equals Name without case, so the set holds three.
    EXPECT_TRUE(add_tokens_to_name_set(set, "Name, NAME\tb\r\na", nullptr));
    EXPECT_EQ(3u, set.size());
    EXPECT_EQ(1u, set.count("nAmE"));
    std::string out = "junk";
    // The first spelling, Name, is the one kept, and the order ignores case, which puts it after
    // b. The false argument replaces "junk".
    EXPECT_STREQ("a,b,Name", join_name_set(false, set, ",", out));
    out = "pre:";
    // With true the names are appended, and no separator goes between "pre:" and the first name.
    join_name_set(true, set, ", ", out);
    EXPECT_EQ("pre:a, b, Name", out);
    join_name_set(false, AttrNameSet{}, ",", out);
    EXPECT_EQ("", out);
    std::string joined = "x";
    join_strings({"p", "q"}, "+", joined);
    // Here existing output counts as an earlier item, so a separator follows "x".
    EXPECT_EQ("x+p+q", joined);
    std::string fresh;
    join_strings({"", "q"}, "+", fresh);
    EXPECT_EQ("q", fresh);  // no separator while the output is still empty
    EXPECT_TRUE(NoCaseLess()("a", "B"));
    EXPECT_FALSE(NoCaseLess()("B", "a"));
    EXPECT_TRUE(not_less_nocase("b", "A"));
}

// One row of the scanner table. In the rows, kind is 1 for integers, 2 for floating point, 3 for
// %C, 4 for strings, 5 for pointers, 6 to 9 for V, r, T and Y, and 0 when no conversion was found.
struct ScanCase {
    const char* format;
    int result;
    char conversion;
    int kind;
    int width;
    int precision;
    const char* markers;  // l=long q=long long h=short L=long double, flags -0+ #'
    const char* rest;     // text left at the cursor
};

// Turns the flag fields into text in a fixed order, so the markers in the table must be written in
// that order: "%-08.3lf" gives "l-0", not "-0l".
std::string markers_of(const PrintfFormatSpec& s) {
    std::string m;
    if (s.is_long) m += 'l';
    if (s.is_long_long) m += 'q';
    if (s.is_short) m += 'h';
    if (s.is_long_double) m += 'L';
    if (s.is_left) m += '-';
    if (s.is_zero_padded) m += '0';
    if (s.is_signed) m += '+';
    if (s.is_blank) m += ' ';
    if (s.is_alternate) m += '#';
    if (s.is_grouped) m += '\'';
    return m;
}

TEST(PrintfFormatScanTest, Table) {
    // A precision of -1 means none was given, also for a bare dot. It is 0 where the text ends
    // earlier, as in "%5". A '*' ends the scan with 0 and leaves the rest unread. "%lld" sets both
    // long markers, "%qu" only one, and z is accepted without a marker.
    const ScanCase cases[] = {
        {"%-08.3lf", 1, 'f', 2, 8, 3, "l-0", ""},
        {"%%d", 0, '%', 0, 0, -1, "", ""},
        {"%5.*d", 0, '*', 0, 5, -1, "", "d"},
        {"%.s", 1, 's', 4, 0, -1, "", ""},
        {"x=%lld!", 1, 'd', 1, 0, -1, "lq", "!"},
        {"%qu", 1, 'u', 1, 0, -1, "q", ""},
        {"%hX", 1, 'X', 1, 0, -1, "h", ""},
        {"%Lg", 1, 'g', 2, 0, -1, "L", ""},
        {"%+ #'12e", 1, 'e', 2, 12, -1, "+ #'", ""},
        {"%zu%jd", 1, 'u', 1, 0, -1, "", "%jd"},
        {"%C", 1, 'C', 3, 0, -1, "l", ""},
        {"%S", 1, 'S', 4, 0, -1, "l", ""},
        {"%p", 1, 'p', 5, 0, -1, "", ""},
        {"%V", 1, 'V', 6, 0, -1, "", ""},
        {"%r", 1, 'r', 7, 0, -1, "", ""},
        {"%T", 1, 'T', 8, 0, -1, "", ""},
        {"%Y", 1, 'Y', 9, 0, -1, "", ""},
        {"%k", 0, 'k', 0, 0, -1, "", ""},
        {"%", 0, 0, 0, 0, 0, "", "%"},
        {"%5", 0, 0, 0, 5, 0, "", ""},
        {"%5.", 0, 0, 0, 5, -1, "", ""},
        {"%l", 0, 0, 0, 0, -1, "l", ""},
        {"plain", 0, 0, 0, 0, 0, "", ""},
        {"%%%d", 1, 'd', 1, 0, -1, "", ""},
    };
    for (const ScanCase& c : cases) {
        const char* cursor = c.format;
        // The spec is zeroed for each row, so rows that end early, such as "plain", cannot show
        // values from the row before.
        PrintfFormatSpec conv{};
        EXPECT_EQ(c.result, scan_printf_format(cursor, &conv)) << c.format;
        EXPECT_EQ(c.conversion, conv.conversion) << c.format;
        EXPECT_EQ(c.kind, conv.kind) << c.format;
        EXPECT_EQ(c.width, conv.width) << c.format;
        EXPECT_EQ(c.precision, conv.precision) << c.format;
        EXPECT_EQ(c.markers, markers_of(conv)) << c.format;
        EXPECT_STREQ(c.rest, cursor) << c.format;
    }
    const char* cursor = "%d";
    EXPECT_EQ(0, scan_printf_format(cursor, nullptr));
    // Successive conversions of one format.
    const char* fmt = "%s has %d items (%.2f%%)";
    int kinds[3];
    PrintfFormatSpec conv;
    for (int& k : kinds) {
        // Each scan moves fmt past the conversion it found, so repeating the same call walks
        // through the format.
        ASSERT_EQ(1, scan_printf_format(fmt, &conv));
        k = conv.kind;
    }
    EXPECT_EQ(4, kinds[0]);
    EXPECT_EQ(1, kinds[1]);
    EXPECT_EQ(2, kinds[2]);
    // What is left is "%%)", a literal percent sign, which is no conversion.
    EXPECT_EQ(0, scan_printf_format(fmt, &conv));
    const char* huge = "%99999999999d";
    ASSERT_EQ(1, scan_printf_format(huge, &conv));
    // A width too large for the field is held at the maximum instead of wrapping round.
    EXPECT_EQ(INT32_MAX, conv.width);
}

}  // namespace

TEST(StlStringUtils, HexText) {
    const unsigned char bytes[] = {0x00, 0x9f, 0xA0, 0xff};
    // Each byte gives exactly two digits, so 0x00 keeps both of its zeros.
    EXPECT_EQ(hex_text(bytes, 4, false), "009fa0ff");
    EXPECT_EQ(hex_text(bytes, 4, true), "009FA0FF");
    EXPECT_EQ(hex_text(bytes, 0, true), "");
    const struct {
        char c;
        int value;
    } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'*', -1}, {'\0', -1}};
    // Anything but a hex digit gives -1, the terminator included, so a decoding loop can stop at
    // the end of a string.
    for (const auto& d : digits) EXPECT_EQ(hex_digit_value(d.c), d.value) << d.c;
}
