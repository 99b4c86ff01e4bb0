// The text readers and C-text helpers beside MyString: string references,
// the deserializer, the tokenizers, bounded copies and realloc formatting.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "varkel_utils/strings/c_string_utils.h"
#include "varkel_utils/strings/filename_tools.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/string_deserializer.h"
#include "varkel_utils/strings/internal/string_ref.h"
#include "varkel_utils/strings/string_tokenizer.h"

namespace {

// Checks text helpers against fixed inputs, mostly at their edges: null, empty, exact fit and out
// of range. The readers and tokenizers keep a position: a successful call moves it past what was
// taken, and the failed ones checked here leave it alone. Assertions within those tests therefore
// build on the ones before them and cannot be reordered. The buffer helpers are checked for their
// result and for the bytes they leave behind. Heap memory is released the way each helper
// allocated it.
TEST(StringRefTest, NullsAndCase) {
    const char* text = "abc";
    EXPECT_TRUE(StringRef() == StringRef());
    EXPECT_FALSE(StringRef() == StringRef(""));
    EXPECT_TRUE(StringRef(text) == "abc");
    // A null reference is distinct from an empty one and sorts before it; two nulls are equal, so
    // neither is less than the other.
    EXPECT_TRUE(StringRef() < StringRef(""));
    EXPECT_FALSE(StringRef() < StringRef());
    EXPECT_FALSE(StringRef("") < StringRef());
    EXPECT_TRUE(StringRef("abc") < "abd");
    EXPECT_TRUE(StringRefNoCase("ABC") == "abc");
    EXPECT_FALSE(StringRefNoCase("ABC") == StringRefNoCase());
    EXPECT_TRUE(StringRefNoCase("ABC") < "abd");
    EXPECT_FALSE(StringRefNoCase("abd") < "ABC");
}

TEST(StringDeserializerTest, Numbers) {
    struct Case {
        const char* text;
        bool ok;
        long value;
        const char* rest;
    };
    // A failed read must leave the whole text in place, so rest repeats text in those rows, even
    // for a lone "-". Leading blanks are consumed by a successful read, while trailing ones stay:
    // "  +7 " leaves " ".
    const Case cases[] = {
        {"2147483647,", true, 2147483647, ","},
        {"-2147483648", true, -2147483647L - 1, ""},
        {"2147483648", false, 0, "2147483648"},
        {"-12x", true, -12, "x"},
        {"  +7 ", true, 7, " "},
        {"x1", false, 0, "x1"},
        {"-", false, 0, "-"},
        {"99999999999999999999999", false, 0, "99999999999999999999999"},
    };
    for (const Case& c : cases) {
        StringDeserializer d(c.text);
        int v = 0;
        EXPECT_EQ(c.ok, d.readInt(v)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.value, v) << c.text;
        }
        EXPECT_STREQ(c.rest, d.remaining()) << c.text;
    }
    StringDeserializer u("4294967295 4294967296 -1");
    unsigned uv = 0;
    EXPECT_TRUE(u.readUInt(uv));
    EXPECT_EQ(4294967295u, uv);
    EXPECT_FALSE(u.readUInt(uv));
    // The failed read left the blank before the number too, so the literal has to start with it.
    // What remains is " -1".
    EXPECT_TRUE(u.skipLiteral(" 4294967296"));
    EXPECT_FALSE(u.readUInt(uv));  // wraps to a huge value
    unsigned long long big = 0;
    EXPECT_TRUE(u.readUInt64(big));
    EXPECT_EQ(ULLONG_MAX, big);
    StringDeserializer s("-9223372036854775809");
    long long sv = 0;
    EXPECT_TRUE(s.readInt64(sv));
    EXPECT_EQ(LLONG_MIN, sv);
    StringDeserializer none(nullptr);
    int iv = 0;
    EXPECT_FALSE(none.readInt(iv));
}

TEST(StringDeserializerTest, TextAndBool) {
    StringDeserializer d("1name|rest");
    bool b = false;
    EXPECT_TRUE(d.readBool(b));
    EXPECT_TRUE(b);
    // After "1" was taken the position is at "name|rest", which is no bool. The next read needs
    // that text untouched.
    EXPECT_FALSE(d.readBool(b));
    MyString name;
    EXPECT_TRUE(d.readUntil(name, "|"));
    EXPECT_STREQ("name", name.c_str());
    EXPECT_STREQ("|rest", d.remaining());
    EXPECT_FALSE(d.skipLiteral("x"));
    // readUntil stops in front of the delimiter, so the caller has to step over it before reading
    // the next field.
    EXPECT_TRUE(d.skipLiteral("|"));
    // Without a delimiter ahead the read fails instead of taking the rest as a last field.
    EXPECT_FALSE(d.readUntil(name, "|"));
    EXPECT_STREQ("rest", d.remaining());
}

TEST(StringTokenizerTest, EmptyFieldsAndSkipping) {
    StringTokenizer t;
    t.setText("a,,b,");
    std::vector<std::string> got;
    while (const char* tok = t.nextToken(",", false)) got.push_back(tok);
    // The trailing comma opens one more, empty field, so three commas give four tokens.
    EXPECT_EQ((std::vector<std::string>{"a", "", "b", ""}), got);
    t.setText("a,,b,");
    got.clear();
    while (const char* tok = t.nextToken(",", true)) got.push_back(tok);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), got);
    t.setText("x y");
    EXPECT_EQ(nullptr, t.nextToken("", false));
    EXPECT_EQ(nullptr, t.nextToken(nullptr, false));
    EXPECT_STREQ("x", t.nextToken(" ", false));  // the failed calls moved nothing
    // Empty text gives no token at all, not a single empty field.
    t.setText("");
    EXPECT_EQ(nullptr, t.nextToken(",", false));
    StringTokenizer never;
    EXPECT_EQ(nullptr, never.nextToken(",", false));

    global_tokenizer_set(MyString());
    EXPECT_EQ(nullptr, global_tokenizer_next(",", false));
    // Setting new text restarts the shared tokenizer, whose position carries over from one call to
    // the next.
    global_tokenizer_set(std::string("p;q"));
    EXPECT_STREQ("p", global_tokenizer_next(";", false));
    EXPECT_STREQ("q", global_tokenizer_next(";", false));
    EXPECT_EQ(nullptr, global_tokenizer_next(";", false));

    MyStringWithTokenizer m("k=v");
    m.tokenizer().setText(m.c_str());
    EXPECT_STREQ("k", m.tokenizer().nextToken("=", false));
}

TEST(CStringUtilsTest, BoundedCopy) {
    char buf[8];
    // With no zero byte left in the buffer, the string comparisons below hold only if the copy
    // wrote its own terminator.
    memset(buf, 'z', sizeof buf);
    // A cut copy returns the bound: "abcdef" into 4 bytes keeps "abc" plus the terminator and
    // gives 4. Text that fits gives its length, as 2 for "ab".
    EXPECT_EQ(4, copy_string_bounded(buf, "abcdef", 4));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(2, copy_string_bounded(buf, "ab", 4));
    EXPECT_STREQ("ab", buf);
    EXPECT_EQ(0, copy_string_bounded(buf, "ab", 0));
    EXPECT_EQ(3, copy_string_bounded(buf, "abc", 4));  // terminator fits exactly
}

TEST(CStringUtilsTest, TrimBuffer) {
    struct Case {
        const char* text;
        int length;  // given to trim_buffer; -1: the whole text
        const char* kept;
    } cases[] = {
        {"  both ends \r\n", -1, "both ends"},
        {"\t\vinner  space\f", -1, "inner  space"},
        {"none", -1, "none"},
        {"   ", -1, ""},
        {"", -1, ""},
        // Only the given length counts: the blanks after it stay outside.
        {" cut here   ", 5, "cut"},
        // Bytes above 0x7f are no white space.
        {"\xa0x\xa0", -1, "\xa0x\xa0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[32];
        memset(buffer, 'z', sizeof buffer);
        // The text goes in without its terminator and is followed by 'z', so trim_buffer has only
        // the given length to tell where it ends.
        memcpy(buffer, c.text, strlen(c.text));
        size_t kept = trim_buffer(buffer, c.length < 0 ? strlen(c.text) : static_cast<size_t>(c.length));
        // The kept text has to start at buffer[0], so leading blanks are removed by moving the
        // text forward. In the row of length 5, " cut " becomes "cut" and 3 is returned.
        EXPECT_EQ(std::string(buffer, kept), c.kept);
    }
}

TEST(CStringUtilsTest, SprintfRealloc) {
    char* buf = nullptr;
    int pos = 0;
    int size = 0;
    EXPECT_EQ(5, sprintf_realloc(&buf, &pos, &size, "%s", "hello"));
    // Five characters plus the terminator; pos counts only the characters, so the next call writes
    // over that terminator.
    EXPECT_EQ(6, size);
    EXPECT_EQ(3, sprintf_realloc(&buf, &pos, &size, "%d", 123));
    EXPECT_STREQ("hello123", buf);
    EXPECT_EQ(8, pos);
    std::string big(2000, 'b');
    EXPECT_EQ(2000, sprintf_realloc(&buf, &pos, &size, "%s", big.c_str()));
    // The buffer grows to just what is needed: 8 characters already there, 2000 new ones and 1
    // terminator.
    EXPECT_EQ(2009, size);
    EXPECT_EQ("hello123" + big, std::string(buf));
    errno = 0;
    EXPECT_EQ(-1, sprintf_realloc(nullptr, &pos, &size, "x"));
    EXPECT_EQ(EINVAL, errno);
    free(buf);
}

TEST(CStringUtilsTest, SmallHelpers) {
    char* copy = new_string_copy("abc");
    EXPECT_STREQ("abc", copy);
    // This copy comes from new[], unlike the strdup text below, which needs free.
    delete[] copy;
    EXPECT_EQ(nullptr, new_string_copy(nullptr));

    char* heap = strdup("x");
    free_and_clear(heap);
    EXPECT_EQ(nullptr, heap);
    // The first call set the pointer to null, so a repeated call has nothing to release twice.
    free_and_clear(heap);

    char text[] = "a=b";
    char* eq = strchr_mutable(text, '=');
    *eq = ':';
    EXPECT_STREQ("a:b", text);

    MyString err;
    append_error_line("first", &err);
    append_error_line("second", &err);
    append_error_line("ignored", nullptr);
    // The line feed goes between entries only, with none before the first or after the last. A
    // null destination drops the message.
    EXPECT_STREQ("first\nsecond", err.c_str());
}

TEST(FilenameToolsTest, ExeVariantAndSubstring) {
    char* v = exe_variant_of_path("C:/bin/tool");
    EXPECT_STREQ("C:\\bin\\tool.exe", v);
    // The result is a new malloc block owned by the caller. Null means there is no variant to try,
    // as for a path already ending in ".exe".
    free(v);
    EXPECT_EQ(nullptr, exe_variant_of_path("C:\\bin\\tool.exe"));
    EXPECT_EQ(nullptr, exe_variant_of_path(""));
    const char* hay = "Hello World";
    EXPECT_EQ(hay + 6, find_substring_nocase(hay, "wORLD"));
    // An empty needle matches at the start of the text, but not when the text is empty too.
    EXPECT_EQ(hay, find_substring_nocase(hay, ""));
    EXPECT_EQ(nullptr, find_substring_nocase("", ""));
    EXPECT_EQ(nullptr, find_substring_nocase(hay, "worlds"));
}

TEST(CStringUtilsTest, AccessFallsBackToExeName) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/vk_access_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    char previous[4096];
    // The working directory belongs to the whole process, so it is saved here and restored for the
    // tests that run later.
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    // The variant of a relative bare name is the name plus ".exe".
    ASSERT_EQ(0, chdir(dir));
    FILE* f = fopen("prog.exe", "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    // Only "prog.exe" exists, so success with the read bit 4 can come only from the fallback.
    EXPECT_EQ(0, access_with_exe_fallback("prog", 4));
    EXPECT_NE(0, access_with_exe_fallback("prog", 0));  // no fallback without read bit
    EXPECT_NE(0, access_with_exe_fallback("other", 4));
    // The relative name resolves only while the directory is still current, and rmdir needs the
    // directory empty.
    unlink("prog.exe");
    ASSERT_EQ(0, chdir(previous));
    rmdir(dir);
}

}  // namespace
