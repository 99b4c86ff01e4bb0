// Regex over PCRE2: compilation errors, captures, options and copies.
#include "varkel_utils/strings/regex.h"

#include <gtest/gtest.h>

#include "varkel_utils/strings/ext_array.h"
#include "varkel_utils/strings/mystring.h"

namespace {

TEST(Regex, CapturesWholeMatchAndGroups) {
    Regex re;
    EXPECT_FALSE(re.isCompiled());
    // An uncompiled object answers false, and a null group array is accepted when only the yes or
    // no matters.
    EXPECT_FALSE(re.matchCapture("abc", nullptr));
    const char* err = nullptr;
    int off = -1;
    ASSERT_TRUE(re.compilePattern("([a-z]+)-(x)?([0-9]+)", &err, &off));
    EXPECT_GT(re.patternSize(), 0u);
    ExtArray<MyString> groups(4);
    ASSERT_TRUE(re.matchCapture("job-42 rest", &groups));
    EXPECT_EQ(groups[0], "job-42");
    EXPECT_EQ(groups[1], "job");
    // The optional (x)? takes no part in this match, yet its slot is filled with an empty string,
    // so the digits stay at index 3.
    EXPECT_EQ(groups[2], "");
    EXPECT_EQ(groups[3], "42");
    EXPECT_FALSE(re.matchCapture("no digits", &groups));
}

TEST(Regex, CompileErrorsGiveTextAndOffset) {
    Regex re;
    const char* err = nullptr;
    int off = -1;
    EXPECT_FALSE(re.compilePattern("ab(c", &err, &off));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("missing closing parenthesis"), std::string::npos);
    // The offset is the end of the four-character pattern, where the parenthesis was still open.
    EXPECT_EQ(off, 4);
    EXPECT_FALSE(re.isCompiled());
    EXPECT_FALSE(re.compilePattern("a", &err, &off, 0x40000000));
    EXPECT_STREQ(err, "unsupported compile option");
}

TEST(Regex, OptionsAndCopies) {
    Regex re;
    const char* err;
    int off;
    ASSERT_TRUE(re.compilePattern("^abc$", &err, &off, Regex::kCaseless));
    EXPECT_TRUE(re.matchCapture("ABC", nullptr));
    re.setMatchOptions(Regex::kNotBol);
    // kNotBol says that the text does not begin a line, so ^ fails on a text that matched just
    // before.
    EXPECT_FALSE(re.matchCapture("ABC", nullptr));
    Regex copy(re);
    EXPECT_EQ(copy.matchOptions(), Regex::kNotBol);
    EXPECT_EQ(copy.patternSize(), re.patternSize());
    re.compilePattern("zzz", &err, &off);  // the copy keeps its own pattern
    // The copy took over kNotBol, which would still make ^ fail. Caseless is a compile option and
    // travels with the pattern, so it needs no resetting.
    copy.setMatchOptions(0);
    EXPECT_TRUE(copy.matchCapture("abc", nullptr));
    Regex assigned;
    assigned = copy;
    EXPECT_TRUE(assigned.matchCapture("aBc", nullptr));
    EXPECT_EQ(Regex::clonePattern(nullptr), nullptr);
}

TEST(Regex, RunawayBacktrackingFailsTheMatch) {
    Regex re;
    const char* err;
    int off;
    ASSERT_TRUE(re.compilePattern("(a+)+$", &err, &off));
    // The nested repeats can split 40 letters in a huge number of ways before the '!' defeats $.
    // Giving up on such a search must look like an ordinary failed match.
    EXPECT_FALSE(re.matchCapture(MyString(std::string(40, 'a') + "!"), nullptr));
}

}  // namespace
