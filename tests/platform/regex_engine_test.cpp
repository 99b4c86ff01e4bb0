// The regular-expression engine: compile errors with their text and offset,
// group offsets (an unset group included), options, copies that stand
// alone, reuse of one match data across patterns, runaway backtracking, and
// the limits a caller sets on one match.
#include "platform/regex_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using platform::RegexEngine;
using platform::RegexMatchData;

// The text of group i of the last match on subject, "<unset>" when the group
// took no part.
std::string group(const RegexMatchData& data, const std::string& subject, int i) {
    // Offsets count bytes into subject, so subject must be the string the last match ran on. End
    // is exclusive: "job-42" in "at job-42 rest" lies at 3 to 9, which gives substr(3, 6).
    size_t start = 0, end = 0;
    if (!data.group(i, &start, &end)) return "<unset>";
    return subject.substr(start, end - start);
}

TEST(RegexEngine, CompileErrorsGiveTextAndOffset) {
    // The offset is where the compiler gave up, not where the faulty construct starts: "ab(c"
    // reports 4, the end of the pattern, where the closing parenthesis is found missing, while
    // "x[b-a]" reports 4 for the "a" that ends the range.
    struct Case {
        const char* pattern;
        const char* text_part;
        size_t offset;
    } cases[] = {
        {"ab(c", "missing closing parenthesis", 4},
        {"a)b", "unmatched closing parenthesis", 1},
        {"x[b-a]", "range out of order", 4},
        {"a{2,1}", "out of order", 5},
    };
    for (const Case& c : cases) {
        RegexEngine engine;
        std::string error;
        // 999 lies past the end of these patterns, so a compile that left the offset unwritten
        // would fail the comparison below.
        size_t offset = 999;
        EXPECT_FALSE(engine.compile(c.pattern, std::strlen(c.pattern), 0, &error, &offset)) << c.pattern;
        EXPECT_NE(error.find(c.text_part), std::string::npos) << c.pattern << ": " << error;
        EXPECT_EQ(offset, c.offset) << c.pattern;
        EXPECT_FALSE(engine.compiled());
        EXPECT_EQ(engine.size(), 0u);
    }
    // A failed compilation drops the pattern compiled before it.
    RegexEngine engine;
    ASSERT_TRUE(engine.compile("a", 1, 0));
    EXPECT_FALSE(engine.compile("(", 1, 0));
    RegexMatchData data;
    // The earlier pattern would match this subject, so kFailed shows that it is gone. An engine
    // holding no pattern answers kFailed, not kNoMatch.
    EXPECT_EQ(engine.match("a", 1, 0, data), RegexEngine::kFailed);
}

TEST(RegexEngine, GroupsOfAMatch) {
    RegexEngine engine;
    // Groups 2 and 4 are both optional and both stay unset here, one between set groups and one at
    // the end, because the two cases affect the group count differently.
    const std::string pattern = "([a-z]+)-(x)?([0-9]+)(y)?";
    ASSERT_TRUE(engine.compile(pattern.data(), pattern.size(), 0));
    RegexMatchData data;
    const std::string subject = "at job-42 rest";
    ASSERT_EQ(engine.match(subject.data(), subject.size(), 0, data), RegexEngine::kMatched);
    // Group 4 is the last and unset, so the count stops before it.
    ASSERT_EQ(data.groups(), 4);
    EXPECT_EQ(group(data, subject, 0), "job-42");
    EXPECT_EQ(group(data, subject, 1), "job");
    // An unset group below the highest set one is still counted: groups 0 to 3 make 4, although
    // group 2 has no text.
    EXPECT_EQ(group(data, subject, 2), "<unset>");
    EXPECT_EQ(group(data, subject, 3), "42");
    // Index 4 equals the count and -1 lies below the range; both must be refused rather than read.
    EXPECT_EQ(group(data, subject, 4), "<unset>");
    EXPECT_EQ(group(data, subject, -1), "<unset>");

    // The same match data is used again on purpose: a match that finds nothing must clear the
    // offsets left by the successful one.
    const std::string none = "no digits";
    EXPECT_EQ(engine.match(none.data(), none.size(), 0, data), RegexEngine::kNoMatch);
    EXPECT_EQ(data.groups(), 0);
    EXPECT_EQ(group(data, none, 0), "<unset>");
}

TEST(RegexEngine, OptionsAndSubjectBytes) {
    // Rows differ from the default behaviour by one option or one byte. With kRegexNotBol the
    // start of the subject no longer satisfies "^", with kRegexAnchored "b" may not be found at
    // offset 1 of "ab", and "x*" can match "ab" only with empty text, which kRegexNotEmpty rules
    // out.
    struct Case {
        const char* pattern;
        uint32_t compile_options;
        std::string subject;
        uint32_t match_options;
        RegexEngine::Outcome want;
    } cases[] = {
        {"^abc$", 0, "ABC", 0, RegexEngine::kNoMatch},
        {"^abc$", platform::kRegexCaseless, "ABC", 0, RegexEngine::kMatched},
        {"^abc$", platform::kRegexCaseless, "ABC", platform::kRegexNotBol, RegexEngine::kNoMatch},
        {"abc$", 0, "abc", platform::kRegexNotEol, RegexEngine::kNoMatch},
        {"a.c", 0, "a\nc", 0, RegexEngine::kNoMatch},
        {"a.c", platform::kRegexDotAll, "a\nc", 0, RegexEngine::kMatched},
        {"^b", platform::kRegexMultiline, "a\nb", 0, RegexEngine::kMatched},
        {"a b", platform::kRegexExtended, "ab", 0, RegexEngine::kMatched},
        {"b", 0, "ab", platform::kRegexAnchored, RegexEngine::kNoMatch},
        {"x*", 0, "ab", platform::kRegexNotEmpty, RegexEngine::kNoMatch},
        // The subject is a byte range: a NUL inside it is matched like any byte.
        {"a\\x00b", 0, std::string("a\0b", 3), 0, RegexEngine::kMatched},
    };
    for (const Case& c : cases) {
        RegexEngine engine;
        // strlen is enough for the pattern, since its NUL is spelled as the escape \x00. The
        // subject holds a real NUL and must be passed with its own size.
        ASSERT_TRUE(engine.compile(c.pattern, std::strlen(c.pattern), c.compile_options)) << c.pattern;
        RegexMatchData data;
        EXPECT_EQ(engine.match(c.subject.data(), c.subject.size(), c.match_options, data), c.want)
            << c.pattern << " on " << c.subject;
    }
}

TEST(RegexEngine, CopiesStandAlone) {
    RegexEngine original;
    ASSERT_TRUE(original.compile("a(b)", 4, 0));
    RegexEngine copy(original);
    ASSERT_TRUE(copy.compiled());
    EXPECT_EQ(copy.size(), original.size());
    // Equal sizes alone would also hold for two empty engines, whose size is 0.
    EXPECT_GT(copy.size(), 0u);

    // Recompiling or destroying the original leaves the copy's pattern whole.
    ASSERT_TRUE(original.compile("zzz", 3, 0));
    RegexMatchData data;
    // "xab" contains "ab" but not "zzz", so the two outcomes tell which pattern each engine holds.
    EXPECT_EQ(copy.match("xab", 3, 0, data), RegexEngine::kMatched);
    EXPECT_EQ(original.match("xab", 3, 0, data), RegexEngine::kNoMatch);
    {
        // The same independence is checked for assignment: scoped is cleared before assigned is
        // used, and both are destroyed before copy is matched again.
        RegexEngine scoped(copy);
        RegexEngine assigned;
        assigned = scoped;
        scoped.clear();
        EXPECT_EQ(assigned.match("ab", 2, 0, data), RegexEngine::kMatched);
    }
    EXPECT_EQ(copy.match("ab", 2, 0, data), RegexEngine::kMatched);

    RegexEngine empty;
    RegexEngine empty_copy(empty);
    EXPECT_FALSE(empty_copy.compiled());
    // Assigning an empty engine drops the pattern the target held, so the next match fails as on
    // an engine that was never compiled.
    copy = empty;
    EXPECT_FALSE(copy.compiled());
    EXPECT_EQ(copy.match("ab", 2, 0, data), RegexEngine::kFailed);
}

TEST(RegexEngine, OneMatchDataServesPatternsWithMoreGroups) {
    RegexEngine few, many;
    ASSERT_TRUE(few.compile("a", 1, 0));
    const std::string pattern = "(a)(b)(c)(d)(e)";
    ASSERT_TRUE(many.compile(pattern.data(), pattern.size(), 0));
    RegexMatchData data;
    // The smaller pattern has to run first: the data then goes from one offset pair to the six
    // that five groups and the whole match need.
    ASSERT_EQ(few.match("a", 1, 0, data), RegexEngine::kMatched);
    EXPECT_EQ(data.groups(), 1);
    const std::string subject = "abcde";
    ASSERT_EQ(many.match(subject.data(), subject.size(), 0, data), RegexEngine::kMatched);
    ASSERT_EQ(data.groups(), 6);
    EXPECT_EQ(group(data, subject, 5), "e");
}

TEST(RegexEngine, RunawayBacktrackingFailsRatherThanHangs) {
    RegexEngine engine;
    ASSERT_TRUE(engine.compile("(a+)+$", 6, 0));
    // A run of n letters splits into groups in 2^(n-1) ways, so 40 of them give 2^39 attempts from
    // the first position alone, all spoiled by the "!". The engine's default limits must end this,
    // and kFailed keeps it apart from a completed search without a match.
    const std::string subject = std::string(40, 'a') + "!";
    RegexMatchData data;
    EXPECT_EQ(engine.match(subject.data(), subject.size(), 0, data), RegexEngine::kFailed);
    EXPECT_EQ(data.groups(), 0);
}

TEST(RegexEngine, CallerLimitsBoundOneMatch) {
    // Limits are given as match, then depth, and a zero leaves that one at its default. A depth of
    // 100 stops 2000 repetitions but not the two in "abc". Twelve letters split in 2^11 = 2048
    // ways, few enough to finish by default and too many for a match limit of 100.
    struct Case {
        const char* pattern;
        std::string subject;
        platform::RegexLimits limits;
        RegexEngine::Outcome want;
    } cases[] = {
        // Each nested repetition of the group is one level of depth.
        {"(a|b)*c", std::string(2000, 'a') + "c", {}, RegexEngine::kMatched},
        {"(a|b)*c", std::string(2000, 'a') + "c", {0, 100}, RegexEngine::kFailed},
        {"(a|b)*c", "abc", {0, 100}, RegexEngine::kMatched},
        // Backtracking that ends in no match under the defaults.
        {"(a+)+$", std::string(12, 'a') + "!", {}, RegexEngine::kNoMatch},
        {"(a+)+$", std::string(12, 'a') + "!", {100, 0}, RegexEngine::kFailed},
        {"(a+)+$", "aaa", {100, 0}, RegexEngine::kMatched},
    };
    for (const Case& c : cases) {
        RegexEngine engine;
        ASSERT_TRUE(engine.compile(c.pattern, std::strlen(c.pattern), 0)) << c.pattern;
        RegexMatchData data;
        EXPECT_EQ(engine.match(c.subject.data(), c.subject.size(), 0, data, c.limits), c.want)
            << c.pattern << " limits " << c.limits.match << "/" << c.limits.depth;
    }
}

}  // namespace
