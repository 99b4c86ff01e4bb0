// String and regular-expression functions: concatenation and joining, case
// mapping, substrings, comparisons, string-list intersection, and the
// regular-expression family with option letters, captures, substitution
// and patterns that do not compile.
#include <gtest/gtest.h>

#include "builtin_eval.h"

namespace lodax {
namespace {

using lodax_test::Case;
using lodax_test::Eval;
using lodax_test::EvalIn;
using lodax_test::ExpectCasesUnderBothSemantics;

// strcat and strcmp work on the text of their arguments: strcmp(10, 9) compares "10" with "9" and
// gives -1 because '1' sorts before '9'. stricmp compares in lower case: '_' has code 95, below
// 'a' at 97, hence -1, whereas upper case would set it against 'A' at 65 and give 1.
TEST(BuiltinStrings, Corpus) {
    // In substr a negative offset counts from the end, so -2 starts at "ef", and one reaching past
    // the front, such as -20, starts at the first character. A negative length drops that many
    // characters from the end: (1, -1) leaves "bcde" and (1, -9) leaves nothing.
    // stringListsIntersect splits on commas and blanks unless a third argument names the
    // separators, respects case and ignores empty items, so ",," and "," share nothing.
    const Case cases[] = {
        {"strcat()", "S:"},
        {"strcat(\"a\", \"b\", \"c\")", "S:abc"},
        {"strcat(1, 2, true)", "S:12true"},
        {"strcat(\"a\", undefined)", "UNDEFINED"},
        {"strcat(\"a\", error)", "ERROR"},
        {"STRCAT(\"x\", 1)", "S:x1"},
        {"join(\", \", {1, 2, 3})", "S:1, 2, 3"},
        {"join({\"a\", \"b\"})", "S:ab"},
        {"join(\"-\", \"a\", \"b\", \"c\")", "S:a-b-c"},
        {"join(\"-\", \"a\")", "S:a"},
        {"join(\"-\")", "S:"},
        {"join()", "S:"},
        {"join(\"-\", {})", "S:"},
        {"join(undefined, {1})", "UNDEFINED"},
        {"join(\"-\", {1, undefined})", "UNDEFINED"},
        {"join(\"-\", 1, error)", "ERROR"},
        {"toupper(\"aBc1\")", "S:ABC1"},
        {"tolower(\"aBc1\")", "S:abc1"},
        {"toupper(12)", "S:12"},
        {"toupper(undefined)", "UNDEFINED"},
        {"tolower(error)", "ERROR"},
        {"toupper()", "ERROR"},
        {"substr(\"abcdef\", 1)", "S:bcdef"},
        {"substr(\"abcdef\", -2)", "S:ef"},
        {"substr(\"abcdef\", 10)", "S:"},
        {"substr(\"abcdef\", 6)", "S:"},
        {"substr(\"abcdef\", 1, 2)", "S:bc"},
        {"substr(\"abcdef\", 1, -1)", "S:bcde"},
        {"substr(\"abcdef\", 1, -9)", "S:"},
        {"substr(\"abcdef\", 1, 0)", "S:"},
        {"substr(\"abcdef\", 4, 10)", "S:ef"},
        {"substr(\"abcdef\", -20)", "S:abcdef"},
        {"substr(\"abcdef\", 1.0)", "ERROR"},
        {"substr(5, 1)", "ERROR"},
        {"substr(undefined, 1)", "UNDEFINED"},
        {"substr(\"abc\", 1, undefined)", "UNDEFINED"},
        {"substr(\"abc\")", "ERROR"},
        {"strcmp(\"a\", \"B\")", "I:1"},
        {"stricmp(\"a\", \"B\")", "I:-1"},
        {"stricmp(\"ABC\", \"abc\")", "I:0"},
        {"stricmp(\"_\", \"A\")", "I:-1"},
        {"strcmp(10, 9)", "I:-1"},
        {"strcmp(\"b\", \"a\")", "I:1"},
        {"strcmp(undefined, 1)", "UNDEFINED"},
        {"strcmp(error, 1)", "ERROR"},
        {"strcmp(\"a\")", "ERROR"},
        {"stringListsIntersect(\"a,b\", \"b c\")", "B:true"},
        {"stringListsIntersect(\"a,b\", \"B\")", "B:false"},
        {"stringListsIntersect(\"a;b\", \"x;b\", \";\")", "B:true"},
        {"stringListsIntersect(\"a b\", \"b\", \"\")", "B:true"},
        {"stringListsIntersect(\",,\", \",\")", "B:false"},
        {"stringListsIntersect(\"a\", undefined)", "UNDEFINED"},
        {"stringListsIntersect(\"a\", \"a\", undefined)", "UNDEFINED"},
        {"stringListsIntersect(\"a\", error)", "ERROR"},
        {"stringListsIntersect(\"a\", \"a\", 1)", "ERROR"},
        {"stringListsIntersect(1, \"a\")", "ERROR"},
        {"stringListsIntersect(\"a\")", "ERROR"},
    };
    ExpectCasesUnderBothSemantics(cases);
}

// Backslashes pass through two layers of quoting, the C++ literal and the string inside the
// expression, so four of them in the source reach the function as one. Option letters are
// case-sensitive and unknown ones are skipped: "zqi" still ignores case, while "I" has no effect.
// When one argument is UNDEFINED and another ERROR, ERROR wins.
TEST(BuiltinRegex, Corpus) {
    // regexps returns only the filled-in template, not the text around the match: for "(a)(b)" on
    // "xaby", group 0 is "ab" and the surrounding x and y are gone. No match gives an empty
    // string, a group that took no part is empty, and a group number the pattern lacks is an
    // ERROR. regexpmember lets a match outweigh an UNDEFINED element, which shows only when
    // nothing matches. Over an empty list even a broken pattern answers false.
    const Case cases[] = {
        {"regexp(\"a.c\", \"xabcx\")", "B:true"},
        {"regexp(\"^a.c$\", \"xabcx\")", "B:false"},
        {"regexp(\"ABC\", \"abc\")", "B:false"},
        {"regexp(\"ABC\", \"abc\", \"i\")", "B:true"},
        {"regexp(\"ABC\", \"abc\", \"I\")", "B:false"},
        {"regexp(\"ABC\", \"abc\", \"zqi\")", "B:true"},
        {"regexp(\"^b$\", \"a\\nb\")", "B:false"},
        {"regexp(\"^b$\", \"a\\nb\", \"m\")", "B:true"},
        {"regexp(\"a.b\", \"a\\nb\")", "B:false"},
        {"regexp(\"a.b\", \"a\\nb\", \"s\")", "B:true"},
        {"regexp(\"a b c\", \"abc\")", "B:false"},
        {"regexp(\"a b c\", \"abc\", \"x\")", "B:true"},
        {"regexp(\"a(\", \"a\")", "ERROR"},
        {"regexp(\"[\", \"a\")", "ERROR"},
        {"regexp(undefined, \"a\")", "UNDEFINED"},
        {"regexp(\"a\", undefined)", "UNDEFINED"},
        {"regexp(undefined, error)", "ERROR"},
        {"regexp(\"a\", \"a\", error)", "ERROR"},
        {"regexp(\"a\", \"a\", undefined)", "UNDEFINED"},
        {"regexp(\"a\", \"a\", 1)", "ERROR"},
        {"regexp(1, \"1\")", "ERROR"},
        {"regexp(\"a\")", "ERROR"},
        {"regexps(\"(a)(b)\", \"xaby\", \"\\\\2\\\\1\")", "S:ba"},
        {"regexps(\"(a)(b)\", \"xaby\", \"[\\\\0]\")", "S:[ab]"},
        {"regexps(\"(a)(b)\", \"xaby\", \"\\\\3\")", "ERROR"},
        {"regexps(\"(a)(b)\", \"xyz\", \"\\\\1\")", "S:"},
        {"regexps(\"(a)\", \"a\", \"\\\\x\\\\\")", "S:\\x\\"},
        {"regexps(\"(A)\", \"a\", \"<\\\\1>\", \"i\")", "S:<a>"},
        {"regexps(\"(a)|(b)\", \"b\", \"[\\\\1]\")", "S:[]"},
        {"regexps(\"(\", \"a\", \"x\")", "ERROR"},
        {"regexps(\"a\", undefined, \"x\")", "UNDEFINED"},
        {"regexps(\"a\", \"a\", 1)", "ERROR"},
        {"regexps(\"a\", \"a\")", "ERROR"},
        {"regexpmember(\"^b\", {\"a\", \"bc\"})", "B:true"},
        {"regexpmember(\"^z\", {\"a\", \"bc\"})", "B:false"},
        {"regexpmember(\"^z\", {undefined, \"a\"})", "UNDEFINED"},
        {"regexpmember(\"^a\", {undefined, \"a\"})", "B:true"},
        {"regexpmember(\"^z\", {\"a\", 1})", "ERROR"},
        {"regexpmember(\"^A\", {\"a\"}, \"i\")", "B:true"},
        {"regexpmember(\"(\", {\"a\"})", "ERROR"},
        {"regexpmember(\"(\", {})", "B:false"},
        {"regexpmember(\"a\", \"a\")", "ERROR"},
        {"regexpmember(\"a\", undefined)", "UNDEFINED"},
    };
    ExpectCasesUnderBothSemantics(cases);
}

TEST(BuiltinRegex, PatternAndTargetsFromAttributes) {
    // The list element is itself a reference to t, so regexpmember has to resolve it in the record
    // before matching. Joining the calls with && makes one comparison cover both, since "B:true"
    // needs both to be true.
    EXPECT_EQ(EvalIn("[p = \"o+\"; t = \"foo\"; l = {t}]", "regexp(p, t) && regexpmember(p, l)"), "B:true");
}

}  // namespace
}  // namespace lodax
