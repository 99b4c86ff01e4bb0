// Operator evaluation over parsed expressions: the result tables (a truth
// table of operator x left x right -> result), short-circuits and the
// conditional's choice of branch, the old-semantics readings, and the
// significant subexpression.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/internal/operate.h"
#include "lodax/internal/operation_settle.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "old_semantics.h"
#include "tree_shape.h"
#include "value_text.h"

namespace lodax {
namespace {

using lodax_test::Shape;

std::string Describe(const Value& v) { return lodax_test::DescribeValue(v); }

// The whole path of most table rows: parse, evaluate against an empty record, and return the
// result as text, so nothing owned by the local tree or scope leaves the function. The empty scope
// is why a bare name such as x answers UNDEFINED. A text that does not parse returns "parse
// failure" and leaves *ok as the caller set it.
std::string EvalText(const std::string& text, bool* ok = nullptr) {
    LodaxParser parser;
    std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(text, true));
    if (!tree) return "parse failure";
    Lodax scope;
    Value v;
    // The returned flag is separate from the value. An evaluation can succeed with the value
    // ERROR, as 5 / 0 does, and only a failed evaluation returns false.
    bool answer = scope.EvalExpression(tree.get(), v);
    if (ok) *ok = answer;
    return Describe(v);
}

struct EvalCase {
    const char* text;
    const char* expected;
};

// Checks both the value and the success flag of each row, so a row that expects ERROR still
// requires the evaluation itself to succeed. Messages carry the expression text, since the rows
// share one source line.
void ExpectAll(const EvalCase* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // Set to false again for each row, because EvalText does not touch it when the parse
        // fails; a flag left over from the row before would hide that.
        bool ok = false;
        EXPECT_EQ(EvalText(cases[i].text, &ok), cases[i].expected) << cases[i].text;
        EXPECT_TRUE(ok) << cases[i].text;
    }
}
// Counts the rows with sizeof, so the argument must be the array itself. A pointer would compile
// and give a wrong count.
#define EXPECT_CASES(cases) ExpectAll(cases, sizeof(cases) / sizeof(cases[0]))

// 2020-01-15T10:30:00Z
const char kNoon[] = "absTime(\"2020-01-15T10:30:00Z\")";
// Puts the absTime call in place of each capital A, so "A - A" would become a difference of two
// calls. The search starts from the front again after each replacement and ends only because the
// inserted text holds no capital A. For the same reason a format may use that letter for nothing
// else.
std::string WithTime(const char* format) {
    std::string out = format;
    for (size_t p; (p = out.find('A')) != std::string::npos;) out.replace(p, 1, kNoon);
    return out;
}

// Strict operators give ERROR if either side is error, whichever side it stands on, and otherwise
// UNDEFINED if either side is undefined. The meta comparisons are the exception: they compare the
// two exceptional values like any others and answer true or false.
TEST(OperatorTable, ErrorWinsOverUndefinedInStrictOperators) {
    const EvalCase cases[] = {
        {"undefined == 1", "UNDEFINED"},
        {"error == undefined", "ERROR"},
        {"undefined == error", "ERROR"},
        {"undefined + error", "ERROR"},
        {"1 - undefined", "UNDEFINED"},
        {"undefined * 2", "UNDEFINED"},
        {"-undefined", "UNDEFINED"},
        {"-error", "ERROR"},
        {"+undefined", "UNDEFINED"},
        {"!undefined", "UNDEFINED"},
        {"~error", "ERROR"},
        {"undefined << error", "ERROR"},
        {"undefined =?= undefined", "true"},
        {"error =?= error", "true"},
        {"error =!= 5", "true"},
        {"undefined =!= undefined", "false"},
        {"undefined =?= error", "false"},
        {"undefined is undefined", "true"},
    };
    EXPECT_CASES(cases);
}

// The ordering rows are chosen so that raw byte order would fail them. 'Z' is 0x5a and 'a' is
// 0x61, so "Z" > "a" holds only after folding case. Text against a number or boolean is ERROR with
// ==, but simply false with =?=.
TEST(OperatorTable, StringsCompareIgnoringCaseExceptForMetaEquality) {
    const EvalCase cases[] = {
        {"\"abc\" == \"ABC\"", "true"},    {"\"abc\" =?= \"ABC\"", "false"}, {"\"abc\" =!= \"ABC\"", "true"},
        {"\"abc\" isnt \"abc\"", "false"}, {"\"a\" < \"B\"", "true"},        {"\"B\" <= \"a\"", "false"},
        {"\"b\" >= \"A\"", "true"},        {"\"abc\" != \"ABD\"", "true"},   {"\"Z\" > \"a\"", "true"},
        {"\"a\" == 1", "ERROR"},           {"\"1\" != 1", "ERROR"},          {"\"a\" =?= 1", "false"},
        {"\"a\" + \"b\"", "ERROR"},        {"\"a\" == true", "ERROR"},
    };
    EXPECT_CASES(cases);
}

// The shapes of requirements (texts compared, booleans tested with is)
// answer as the general operator rules do.
TEST(OperatorTable, TextOrderAndBooleanIdentity) {
    // The rows with "[" fix the direction of folding. '[' is 0x5b, between the capitals and the
    // small letters, so it sorts before "A" only if 'A' (0x41) is folded up to 'a' (0x61); folding
    // to capitals would turn the answer round.
    const EvalCase cases[] = {
        {"\"abc\" < \"ABCD\"", "true"}, {"\"ABCD\" > \"abc\"", "true"},        {"\"\" == \"\"", "true"},
        {"\"\" < \"a\"", "true"},       {"\"a_b\" == \"A_B\"", "true"},        {"\"[\" < \"a\"", "true"},
        {"\"[\" < \"A\"", "true"},      {"\"x86_64\" != \"X86_64\"", "false"}, {"true is true", "true"},
        {"true isnt false", "true"},    {"false =?= true", "false"},           {"true =!= true", "false"},
        {"true is 1", "false"},         {"\"abc\" is \"abc\"", "true"},
    };
    EXPECT_CASES(cases);
}

// Texts of seven to seventeen characters, the same but for case or for the
// last character or two, and characters one 0x20 bit apart that are no
// letters: equal only where every character is the same ignoring case.
TEST(OperatorTable, TextsAroundEightCharactersCompareWhole) {
    // '@' and '`' are 0x40 and 0x60, '[' and '{' are 0x5b and 0x7b. A comparison that sets bit
    // 0x20 on whole blocks of bytes without checking for letters would call these pairs equal.
    // Differences are placed in the eighth character and just after it, where a block of eight
    // ends and a remainder begins.
    const EvalCase cases[] = {
        {"\"abcdefg\" == \"ABCDEFG\"", "true"},
        {"\"abcdefgh\" == \"ABCDEFGH\"", "true"},
        {"\"abcdefgh\" == \"abcdefgi\"", "false"},
        {"\"abcdefgh\" < \"abcdefgi\"", "true"},
        {"\"abcdefgh\" == \"abcdefghi\"", "false"},
        {"\"abcdefgh\" < \"ABCDEFGHI\"", "true"},
        {"\"abcdefghi\" > \"ABCDEFGH\"", "true"},
        {"\"abcdefgh@\" == \"abcdefgh`\"", "false"},
        {"\"abcdefgh@\" < \"abcdefgh`\"", "true"},
        {"\"abcdefg[\" != \"ABCDEFG{\"", "true"},
        {"\"abcdefg[\" < \"ABCDEFG{\"", "true"},
        {"\"pool.example.org\" == \"POOL.EXAMPLE.ORG\"", "true"},
        {"\"pool.example.org\" == \"pool.example.orh\"", "false"},
        {"\"pool.example.org\" >= \"pool.example.orh\"", "false"},
        {"\"pool.example.org\" == \"pool.example.org.\"", "false"},
        {"\"pool.example.org.\" > \"POOL.EXAMPLE.ORG\"", "true"},
        {"\"pool.example.or\" <= \"POOL.EXAMPLE.ORG\"", "true"},
        {"\"cluster-b.example.org\" == \"pool.example.org\"", "false"},
        {"\"aarch64\" == \"x86_64\"", "false"},
        {"\"aarch64\" < \"X86_64\"", "true"},
        {"\"\" == \"abcdefgh\"", "false"},
        {"\"abcdefgh\" > \"\"", "true"},
    };
    EXPECT_CASES(cases);
}

// The order of two texts read as C texts, a byte (unsigned) at a time with
// ASCII capitals folded to small letters, up to the first NUL: -1, 0 or 1.
int FoldedByteOrder(const std::string& a, const std::string& b) {
    // The loop needs no length. If one text ends first, its 0 differs from the other's byte and is
    // the smaller, so a prefix sorts before the longer text; if both end together the result is 0.
    // Neither pointer passes its terminator.
    for (const char *p = a.c_str(), *q = b.c_str();; ++p, ++q) {
        // Read as unsigned so that 0x80 counts as 128 and sorts after the ASCII characters; as a
        // signed char it would be negative and sort before them.
        int x = static_cast<unsigned char>(*p), y = static_cast<unsigned char>(*q);
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

// Every comparison of the two texts, by the operator routine and by the
// settled shapes the compiled forms use, against FoldedByteOrder.
void ExpectComparisonsFollowTheFoldedBytes(const std::string& a, const std::string& b) {
    // Each row gives one operator's answer for the three possible orders. With "a" and "B" the
    // order is -1, so index 0 is read: true for LessThan, false for Equal and GreaterThan.
    const struct {
        Operation::OpKind kind;
        bool answers[3];  // for the order -1, 0, 1
    } comparisons[] = {
        {Operation::LessThan, {true, false, false}},      {Operation::LessOrEqual, {true, true, false}},
        {Operation::NotEqual, {true, false, true}},       {Operation::Equal, {false, true, false}},
        {Operation::GreaterOrEqual, {false, true, true}}, {Operation::GreaterThan, {false, false, true}},
    };
    const int order = FoldedByteOrder(a, b);
    for (const auto& comparison : comparisons) {
        const bool expected = comparison.answers[order + 1];
        Value left, right, routine, settled;
        left.SetText(a);
        right.SetText(b);
        Operate(comparison.kind, left, right, routine);
        // Starts as the wrong answer, so a call that reports a boolean but never writes it cannot
        // pass by a leftover value. It is turned back before the second check for the same reason.
        bool answer = !expected;
        EXPECT_TRUE(routine.IsBooleanValue(answer) && answer == expected)
            << Operation::OpKindName(comparison.kind) << " of \"" << a << "\" and \"" << b << '"';
        answer = !expected;
        // SettleCommonShape must return true here, which means it has to settle two texts itself.
        // Declining the pair would fail the test even though the routine above got the right
        // answer.
        EXPECT_TRUE(SettleCommonShape(comparison.kind, left, right, settled) && settled.IsBooleanValue(answer) &&
                    answer == expected)
            << Operation::OpKindName(comparison.kind) << " of \"" << a << "\" and \"" << b << '"';
    }
}

// Texts of the lengths around eight and sixteen bytes, common prefixes,
// characters one 0x20 bit apart that are no letters, bytes above 0x7f
// (never letters) and NULs inside a text, which end it for a comparison.
TEST(OperatorTable, TextComparisonsFoldCaseAByteAtATime) {
    // Texts with a NUL inside are built with an explicit length, as the plain constructor would
    // stop at the NUL. "a\xc1" and "b" are separate literals because b is a hex digit and would
    // otherwise be read as part of the escape. "ab\0cd" and "AB\0xy" must compare equal, since
    // only the two characters before the NUL count.
    const std::string texts[] = {
        "",
        "a",
        "A",
        "@",
        "`",
        "[",
        "{",
        "x86_64",
        "X86_64",
        "x86_65",
        "aarch64",
        "Physics",
        "physicS",
        "physics@",
        "physics`",
        "PHYSICS[",
        "physics{",
        "abcdefgh",
        "ABCDEFGh",
        "abcdefgi",
        "abcdefghi",
        "ABCDEFGHI",
        "abcdefgh@",
        "abcdefgh`",
        "pool.example.or",
        "pool.example.org",
        "POOL.EXAMPLE.ORG",
        "pool.example.orh",
        "pool.example.org.",
        "pool.example.Org",
        "cluster-b.example.org",
        "\x80",
        "\xc1",
        "\xe1",
        "a\xc1"
        "b",
        "a\xe1"
        "b",
        "abcdefg\xc9",
        "abcdefg\xe9",
        std::string("ab\0cd", 5),
        std::string("AB\0xy", 5),
        std::string("abcdefghij\0k", 12),
        std::string("ABCDEFGHIJ\0z", 12),
        std::string("abcdefgh\0", 9),
        std::string("\0a", 2),
    };
    // Runs over ordered pairs, so each text meets the others from both sides and also meets
    // itself.
    for (const std::string& a : texts) {
        for (const std::string& b : texts) ExpectComparisonsFollowTheFoldedBytes(a, b);
    }
}

// Pairs drawn from those bytes that share long prefixes: the same text
// with one byte changed, its letters' case changed, cut or lengthened.
TEST(OperatorTable, DrawnTextComparisonsFoldCaseAByteAtATime) {
    const char alphabet[] = "aAzZ@`[{_0.\x7f\x80\xc1\xe1";
    // Leaves out the literal's terminating NUL, so a NUL gets into a text only through the
    // separate draw below.
    const size_t letters = sizeof(alphabet) - 1;
    // A fixed seed repeats the same pairs on each run, so a failure can be reproduced.
    std::mt19937 random(93);
    for (int round = 0; round < 3000; ++round) {
        std::string a;
        const size_t length = random() % 40;
        for (size_t i = 0; i < length; ++i) a += alphabet[random() % letters];
        // About one text in sixteen gets a NUL in place of one byte. This happens before b is
        // copied from a, so both start with it and a later change may fall behind the NUL, where
        // it must not affect the comparison.
        if (random() % 16 == 0 && !a.empty()) a[random() % a.size()] = '\0';
        std::string b = a;
        // The change need not make the texts differ: the drawn byte may equal the old one, and an
        // empty text stays as it is in the first case. That is harmless, because the expected
        // answer is computed from the final texts.
        switch (random() % 4) {
            case 0:
                if (!b.empty()) b[random() % b.size()] = alphabet[random() % letters];
                break;
            case 1:
                for (char& c : b) {
                    // Flips bit 0x20 only where the byte with that bit set lies from 'a' to 'z'.
                    // 'A' (0x41) gives 0x61 and becomes 'a', while '@' (0x40) gives 0x60, just
                    // below the range, and stays. Bytes above 0x7f fall outside whether char is
                    // signed or not.
                    if (random() % 2) c = static_cast<char>(c ^ ((c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? 0x20 : 0));
                }
                break;
            // The new length runs from 0 to the present size, so the text is cut or left whole,
            // never lengthened. The + 1 also keeps the modulus from being zero for an empty text.
            case 2: b.resize(random() % (b.size() + 1)); break;
            default: b += alphabet[random() % letters];
        }
        ExpectComparisonsFollowTheFoldedBytes(a, b);
        ExpectComparisonsFollowTheFoldedBytes(b, a);
    }
}

// Booleans count as 0 and 1 in arithmetic and ==, but =?= also requires the same type, so true =?=
// 1 and 1 =?= 1.0 are false. Integer division truncates toward zero and the remainder takes the
// sign of the left operand: -7 / 2 is -3 and -7 % 2 is -1, and -3 * 2 - 1 gives back -7. Modulus
// refuses reals altogether.
TEST(OperatorTable, MixedIntegerRealAndBoolean) {
    const EvalCase cases[] = {
        {"true == 1", "true"},      {"true == 1.0", "true"}, {"true =?= 1", "false"},    {"1 =?= 1.0", "false"},
        {"1 == 1.0", "true"},       {"1 < 1.5", "true"},     {"true + true", "int 2"},   {"1 + 2.5", "real 3.5"},
        {"true * 2.5", "real 2.5"}, {"7 / 2", "int 3"},      {"-7 / 2", "int -3"},       {"-7 % 2", "int -1"},
        {"7 % -2", "int 1"},        {"7.0 / 2", "real 3.5"}, {"5 / 0", "ERROR"},         {"5 % 0", "ERROR"},
        {"5.0 % 2.0", "ERROR"},     {"5 % 2.0", "ERROR"},    {"false / false", "ERROR"}, {"2 - 3", "int -1"},
        {"3 * -4", "int -12"},
    };
    EXPECT_CASES(cases);
}

// A binary operation whose result is positive infinity answers ERROR, while negative infinity and
// NaN pass through. The rows therefore build their infinities from -1.0 / 0. NaN follows the usual
// floating-point rule, unequal even to itself, and =?= makes no exception for it.
TEST(OperatorTable, NanAndInfinities) {
    const EvalCase cases[] = {
        {"1.0 / 0", "ERROR"},
        {"-1.0 / 0", "real -inf"},
        {"0.0 / 0", "real nan"},
        {"(0.0 / 0) == (0.0 / 0)", "false"},
        {"(0.0 / 0) != (0.0 / 0)", "true"},
        {"(0.0 / 0) < 1", "false"},
        {"(0.0 / 0) >= 1", "false"},
        {"(0.0 / 0) =?= (0.0 / 0)", "false"},
        {"(0.0 / 0) =!= (0.0 / 0)", "true"},
        {"(0.0 / 0) + 1", "real nan"},
        {"(-1.0 / 0) < -1e308", "true"},
        {"(-1.0 / 0) + (-1.0 / 0)", "real -inf"},
        {"(-1.0 / 0) - (-1.0 / 0)", "real nan"},
        {"(-1.0 / 0) * -1", "ERROR"},  // positive infinity
        {"-(-1.0 / 0)", "real inf"},   // only binary arithmetic refuses it
        {"1e308 * 10", "ERROR"},
        {"-1e308 * 10", "real -inf"},
    };
    EXPECT_CASES(cases);
}

// Results wrap modulo 2^64, so the largest integer plus 1 is the smallest. The smallest is written
// as -9223372036854775807 - 1 because its magnitude does not fit a signed 64-bit integer. Dividing
// it by -1 has no representable quotient and is undefined behaviour in plain C++, so the operator
// has to settle that divisor apart; the wrapped answer is the smallest integer again.
TEST(OperatorTable, IntegerArithmeticWraps) {
    const EvalCase cases[] = {
        {"9223372036854775807 + 1", "int -9223372036854775808"},
        {"-9223372036854775807 - 2", "int 9223372036854775807"},
        {"9223372036854775807 * 2", "int -2"},
        {"-(-9223372036854775807 - 1)", "int -9223372036854775808"},
        {"(-9223372036854775807 - 1) / -1", "int -9223372036854775808"},
        {"(-9223372036854775807 - 1) % -1", "int 0"},
        {"7 % -1", "int 0"},
        {"(-9223372036854775807 - 1) / 1", "int -9223372036854775808"},
        {"(-9223372036854775807 - 1) * -1", "int -9223372036854775808"},
    };
    EXPECT_CASES(cases);
}

// Unary plus checks its operand's type just as minus does: numbers and relative times pass, while
// booleans, texts, lists, records and absolute times are ERROR. Complement takes integers only,
// and ~5 is -6 because ~n equals -n - 1.
TEST(OperatorTable, UnaryOperators) {
    const EvalCase cases[] = {
        {"-true", "ERROR"},
        {"+true", "ERROR"},
        {"- \"x\"", "ERROR"},
        {"+\"x\"", "ERROR"},
        {"!5", "ERROR"},
        {"!true", "false"},
        {"+5", "int 5"},
        {"+2.5", "real 2.5"},
        {"-2.5", "real -2.5"},
        {"~5", "int -6"},
        {"~true", "ERROR"},
        {"~1.0", "ERROR"},
        {"+{1}", "ERROR"},
        {"+[a=1]", "ERROR"},
        {"-relTime(\"1m\")", "rel -60"},
        {"+relTime(\"1m\")", "rel 60"},
    };
    EXPECT_CASES(cases);
    // These two stand outside the table because WithTime returns a temporary string, while a row
    // holds only a pointer to its text.
    EXPECT_EQ(EvalText(WithTime("+A")), "ERROR");
    EXPECT_EQ(EvalText(WithTime("-A")), "ERROR");
}

// Left shifts use the low six bits of the count: 64 counts as 0, and -1 as 63. The same reading
// gives 16 >> 65 and 16 >> -63 the answer 8, a shift by 1. A negative left operand has answers of
// its own at the edges: -8 >> -5 stays -8, and >>> by 0 or 64 gives 0. A change to the shifts must
// keep these rows apart from the positive ones.
TEST(OperatorTable, BitwiseAndShifts) {
    const EvalCase cases[] = {
        {"true | false", "ERROR"},
        {"6 | 3", "int 7"},
        {"6 ^ 3", "int 5"},
        {"6 & 3", "int 2"},
        {"6 & 3.0", "ERROR"},
        {"1 << 64", "int 1"},
        {"1 << 63", "int -9223372036854775808"},
        {"1 << -1", "int -9223372036854775808"},
        {"1 << 9223372036854775807", "int -9223372036854775808"},
        {"1.0 << 1", "ERROR"},
        {"-8 >> 1", "int -4"},
        {"-1 >> 1000", "int -1"},
        {"-8 >> 0", "int -8"},
        {"-8 >> -5", "int -8"},
        {"-8 >> 63", "int -1"},
        {"16 >> 65", "int 8"},
        {"16 >> -63", "int 8"},
        {"-8 >>> 0", "int 0"},
        {"-1 >>> 1", "int 9223372036854775807"},
        {"-1 >>> 64", "int 0"},
        {"-1 >>> 65", "int 9223372036854775807"},
        {"-1 >>> (-9223372036854775807 - 1)", "int 0"},
        {"16 >>> 2", "int 4"},
        {"16 >>> 66", "int 4"},
    };
    EXPECT_CASES(cases);
}

// The operands are not interchangeable. A deciding left operand hides whatever is on the right, so
// true || error is true, but error || true is ERROR. An undefined left side still lets the right
// one decide: undefined && false is false, while undefined && true stays UNDEFINED. A number or
// text that gets looked at is ERROR.
TEST(OperatorTable, Logical) {
    const EvalCase cases[] = {
        {"true || error", "true"},
        {"false && error", "false"},
        {"undefined || true", "true"},
        {"undefined && true", "UNDEFINED"},
        {"false || undefined", "UNDEFINED"},
        {"5 || true", "ERROR"},
        {"undefined || false", "UNDEFINED"},
        {"undefined && false", "false"},
        {"true && undefined", "UNDEFINED"},
        {"error || true", "ERROR"},
        {"false || 5", "ERROR"},
        {"true && 5", "ERROR"},
        {"undefined || undefined", "UNDEFINED"},
        {"undefined && error", "ERROR"},
        {"false || false", "false"},
        {"true && true", "true"},
        {"\"x\" && false", "ERROR"},
        {"undefined || 5", "ERROR"},
    };
    EXPECT_CASES(cases);
}

// Equality of absolute times compares the instant, and =?= also the zone offset, so 10:30Z and
// 11:30+01:00 are == but not =?=. Results read as seconds, followed by the offset after @. In the
// last row 10:30+01:00 is 1579080600; adding 3600 gives 1579084200, and the offset 3600 is kept.
TEST(OperatorTable, TimesCompareAndCombine) {
    const EvalCase cases[] = {
        {"absTime(\"2020-01-15T10:30:00Z\") == absTime(\"2020-01-15T11:30:00+01:00\")", "true"},
        {"absTime(\"2020-01-15T10:30:00Z\") =?= absTime(\"2020-01-15T11:30:00+01:00\")", "false"},
        {"absTime(\"2020-01-15T10:30:00Z\") < absTime(\"2020-01-15T11:30:00Z\")", "true"},
        {"relTime(\"1h\") == 3600", "ERROR"},
        {"relTime(\"1h\") == true", "ERROR"},
        {"relTime(\"1h\") > relTime(\"30m\")", "true"},
        {"relTime(\"1h\") =?= relTime(\"60m\")", "true"},
        {"relTime(\"1h\") + relTime(\"1m\")", "rel 3660"},
        {"relTime(\"1h\") - relTime(\"1m\")", "rel 3540"},
        {"relTime(\"1h\") * 2", "rel 7200"},
        {"2.5 * relTime(\"1h\")", "rel 9000"},
        {"relTime(\"1h\") / 2", "rel 1800"},
        {"relTime(\"1h\") / 0", "rel inf"},
        {"relTime(\"1h\") * true", "ERROR"},
        {"relTime(\"1h\") % 2", "ERROR"},
        {"2 / relTime(\"1h\")", "ERROR"},
        {"relTime(\"1h\") + 1", "ERROR"},
        {"relTime(\"1h\") + absTime(\"2020-01-15T10:30:00+01:00\")", "abs 1579084200@3600"},
    };
    EXPECT_CASES(cases);
    // What saturates is the interval, not the sum. One hour times 1000000 is 3600000000 seconds,
    // which is limited to 2147483647; added to 1579084200 that gives 3726567847, and subtracted it
    // gives -568399447. A NaN interval counts as zero seconds.
    const EvalCase with_time[] = {
        {"A == A", "true"},
        {"A + relTime(\"1h\")", "abs 1579087800@0"},
        {"A + relTime(\"1.9\")", "abs 1579084201@0"},  // whole seconds, toward zero
        {"A - relTime(\"1h\")", "abs 1579080600@0"},
        {"A - absTime(\"2020-01-15T09:30:00Z\")", "rel 3600"},
        {"A + true", "ERROR"},
        {"A + 1", "ERROR"},
        {"A + A", "ERROR"},
        {"relTime(\"1h\") - A", "ERROR"},
        {"A * 2", "ERROR"},
        {"A == 1579084200", "ERROR"},
        // Past the 32-bit range of seconds: saturated, never a trap.
        {"A + relTime(\"1h\") * 1000000", "abs 3726567847@0"},
        {"A - relTime(\"1h\") * 1000000", "abs -568399447@0"},
        {"A + relTime(\"1h\") * (0.0 / 0)", "abs 1579084200@0"},
    };
    // Not run through EXPECT_CASES, since each text has to pass through WithTime first.
    for (const EvalCase& c : with_time) {
        EXPECT_EQ(EvalText(WithTime(c.text)), c.expected) << c.text;
    }
}

// Lists and records are ERROR even for =?=, which accepts undefined and error. Subscripts of a
// list are integers counted from 0, and one outside the list is ERROR, not UNDEFINED; only an
// undefined subscript gives UNDEFINED. A record takes a text, matched ignoring case, and a name it
// lacks is ERROR too.
TEST(OperatorTable, RecordsAndListsOnlySubscript) {
    const EvalCase cases[] = {
        {"{1} =?= {1}", "ERROR"},
        {"{1} == {1}", "ERROR"},
        {"{1} == 1", "ERROR"},
        {"[a=1] == [a=1]", "ERROR"},
        {"[a=1] =?= [a=1]", "ERROR"},
        {"{1} + 1", "ERROR"},
        {"[a = 3][\"A\"]", "int 3"},
        {"[a = 3][\"b\"]", "ERROR"},
        {"{10, 20}[1]", "int 20"},
        {"{10, 20}[0]", "int 10"},
        {"{10, 20}[2]", "ERROR"},
        {"{10, 20}[-1]", "ERROR"},
        {"{10, 20}[undefined]", "UNDEFINED"},
        {"{10, 20}[\"a\"]", "ERROR"},
        {"{10, 20}[1.0]", "ERROR"},
        {"5[0]", "ERROR"},
        {"[a = 3][1]", "ERROR"},
        {"[a = 1; b = a + 1][\"b\"]", "int 2"},
        {"{10, 1 + 1}[1] * 2", "int 4"},
    };
    EXPECT_CASES(cases);
}

TEST(OperatorEvaluation, ElementOfASelectedListOutlivesTheSubscript) {
    // The selected list is owned only by the subscript's operand value; the
    // record picked out of it must stay valid while evaluation goes on.
    const EvalCase cases[] = {
        {"{[b = [c = 1]], [b = [c = 2]]}.b[1].c", "int 2"},
        {"{[b = {5, 6}]}.b[0][1] + 1", "int 7"},
        {"{[b = [c = 1]]}.b[0].c + {[b = [c = 2]]}.b[0].c", "int 3"},
    };
    EXPECT_CASES(cases);
}

// The full form needs a boolean condition; undefined stays UNDEFINED, and a number or text is
// ERROR. The short form ?: tests only for undefined and otherwise returns the condition itself,
// whatever its type, so 0 ?: 7 is 0 and error ?: 7 is ERROR.
TEST(OperatorTable, Conditional) {
    const EvalCase cases[] = {
        {"undefined ? 1 : 2", "UNDEFINED"},
        {"\"x\" ? 1 : 2", "ERROR"},
        {"undefined ?: 7", "int 7"},
        {"0 ?: 7", "int 0"},
        {"error ?: 7", "ERROR"},
        {"true ? 1 : 2", "int 1"},
        {"false ? 1 : 2", "int 2"},
        {"error ? 1 : 2", "ERROR"},
        {"true ?: 7", "true"},
        {"1 ? 2 : 3", "ERROR"},
        {"false ? 1 : 2 + 3", "int 5"},
        {"true ? false ? 1 : 2 : 3", "int 2"},
    };
    EXPECT_CASES(cases);
}

// The rows with the two extreme integers rule out comparing by the sign of a difference: the
// smallest minus the largest wraps to 1, which would make the smallest look greater.
TEST(OperatorTable, IntegerComparisonsAndBooleanConnectives) {
    const EvalCase cases[] = {
        {"3 < 4", "true"},
        {"4 < 3", "false"},
        {"3 <= 3", "true"},
        {"4 <= 3", "false"},
        {"3 == 3", "true"},
        {"3 == 4", "false"},
        {"3 != 4", "true"},
        {"3 != 3", "false"},
        {"4 >= 4", "true"},
        {"3 >= 4", "false"},
        {"4 > 3", "true"},
        {"3 > 3", "false"},
        {"-1 < 0", "true"},
        {"9223372036854775807 > -9223372036854775807 - 1", "true"},
        {"(-9223372036854775807 - 1) < 9223372036854775807", "true"},
        {"3 =?= 3", "true"},
        {"3 < 3.5", "true"},
        {"3 == \"3\"", "ERROR"},
        {"true && true", "true"},
        {"true && false", "false"},
        {"false && true", "false"},
        {"true || false", "true"},
        {"false || true", "true"},
        {"false || false", "false"},
        {"(1 < 2) && (2 < 3) && (3 < 4)", "true"},
        {"(1 < 2) && (3 < 2) || (4 > 3)", "true"},
    };
    EXPECT_CASES(cases);
}

// A binary node settles the common shapes (two integers, two texts, two
// booleans) and the short-circuits itself: over operands of every type, in
// both semantics, its value is the one the operator routine gives for the
// same two operand values (unless a deciding left operand short-circuits).
TEST(OperatorEvaluation, BinaryNodesAgreeWithTheOperatorRoutine) {
    const struct {
        Operation::OpKind kind;
        const char* text;
    } operators[] = {
        {Operation::LessThan, "<"},    {Operation::LessOrEqual, "<="},    {Operation::NotEqual, "!="},
        {Operation::Equal, "=="},      {Operation::GreaterOrEqual, ">="}, {Operation::GreaterThan, ">"},
        {Operation::MetaEqual, "=?="}, {Operation::MetaNotEqual, "=!="},  {Operation::Add, "+"},
        {Operation::Subtract, "-"},    {Operation::Multiply, "*"},        {Operation::Divide, "/"},
        {Operation::Modulus, "%"},     {Operation::LogicalOr, "||"},      {Operation::LogicalAnd, "&&"},
        {Operation::BitwiseOr, "|"},   {Operation::BitwiseXor, "^"},      {Operation::BitwiseAnd, "&"},
        {Operation::LeftShift, "<<"},  {Operation::RightShift, ">>"},     {Operation::UnsignedRightShift, ">>>"},
    };
    const char* const operands[] = {
        "3",    "-7",   "0",     "9223372036854775807", "3.5",   "\"abc\"", "\"ABC\"", "\"abd\"",
        "\"\"", "true", "false", "undefined",           "error", "{1, 2}",  "[a = 1]",
    };
    LodaxParser parser;
    for (bool old_semantics : {false, true}) {
        // Lives for one pass of the loop, so the switch is restored before the next pass sets it.
        // It must be set before the evaluations below, which read it.
        lodax_test::OldSemantics semantics(old_semantics);
        for (const auto& op : operators) {
            for (const char* left_text : operands) {
                for (const char* right_text : operands) {
                    // The parentheses keep an operand such as -7 or error whole beside any
                    // operator, so the node has exactly the two operands that are evaluated
                    // separately below.
                    const std::string text = std::string("(") + left_text + ") " + op.text + " (" + right_text + ")";
                    std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(text, true));
                    std::unique_ptr<ExprTree> left_tree(parser.ParseExpressionText(left_text, true));
                    std::unique_ptr<ExprTree> right_tree(parser.ParseExpressionText(right_text, true));
                    ASSERT_TRUE(tree && left_tree && right_tree) << text;
                    Lodax scope;
                    Value node_value, left, right, routine_value;
                    EXPECT_TRUE(scope.EvalExpression(tree.get(), node_value)) << text;
                    ASSERT_TRUE(scope.EvalExpression(left_tree.get(), left));
                    ASSERT_TRUE(scope.EvalExpression(right_tree.get(), right));
                    // The node never looks at the right operand after a deciding
                    // left one (true ||, false &&); the routine always does.
                    bool truth = false;
                    // Repeats the node's short-circuit rule: true decides ||, false decides &&.
                    // IsBooleanEquivalent is asked because the loop also runs with numbers read as
                    // booleans, where 0 && error is false by its left side alone. Without this
                    // branch true || 3 would be expected to be ERROR, as the routine checks both
                    // operands.
                    const bool decided = (op.kind == Operation::LogicalOr || op.kind == Operation::LogicalAnd) &&
                                         left.IsBooleanEquivalent(truth) && truth == (op.kind == Operation::LogicalOr);
                    if (decided) {
                        routine_value.SetBool(truth);
                    } else {
                        Operate(op.kind, left, right, routine_value);
                    }
                    EXPECT_EQ(Describe(node_value), Describe(routine_value))
                        << text << (old_semantics ? " (old semantics)" : "");
                }
            }
        }
    }
}

// A binary node built with an operand missing (a host may build one) is
// evaluated as the operator routine settles the operands that are there.
TEST(OperatorEvaluation, BinaryNodesWithAMissingOperandAgreeWithTheRoutine) {
    const Operation::OpKind kinds[] = {Operation::Add,       Operation::LessThan,  Operation::Equal,
                                       Operation::MetaEqual, Operation::LogicalOr, Operation::LogicalAnd};
    const char* const operands[] = {"3", "\"abc\"", "true", "false", "undefined", "error"};
    LodaxParser parser;
    for (Operation::OpKind kind : kinds) {
        for (const char* text : operands) {
            for (bool left_present : {true, false}) {
                // Held as a bare pointer because the node built from it takes it over. It is still
                // evaluated by itself further down, which is valid only while the node lives.
                ExprTree* operand = parser.ParseExpressionText(text, true);
                ASSERT_NE(operand, nullptr) << text;
                std::unique_ptr<ExprTree> node(left_present ? Operation::Create(kind, operand, nullptr)
                                                            : Operation::Create(kind, nullptr, operand));
                ASSERT_NE(node, nullptr);
                Lodax scope;
                Value node_value, present, absent, third, routine_value;
                const bool node_ok = scope.EvalExpression(node.get(), node_value);
                ASSERT_TRUE(scope.EvalExpression(operand, present));
                Value& left = left_present ? present : absent;
                Value& right = left_present ? absent : present;
                bool truth = false;
                // left_present is tested first, since a missing left operand can decide nothing
                // and its Value was never set.
                if (left_present && left.IsBooleanEquivalent(truth) &&
                    ((kind == Operation::LogicalOr && truth) || (kind == Operation::LogicalAnd && !truth))) {
                    routine_value.SetBool(truth);
                } else {
                    // The presence flags tell the routine which operands exist. The absent and
                    // third values are placeholders and carry no meaning of their own.
                    Operate(kind, left, right, third, left_present, !left_present, false, routine_value, nullptr);
                }
                EXPECT_TRUE(node_ok) << text;
                EXPECT_EQ(Describe(node_value), Describe(routine_value))
                    << Operation::OpKindName(kind) << " " << text << (left_present ? " left" : " right");
            }
        }
    }
}

// Any nonzero number counts as true here, and so does NaN, which picks the first branch of the
// conditional. Numbers also short-circuit: 0 && error never gets to the error.
TEST(OperatorTable, OldSemanticsReadNumbersAsBooleans) {
    {
        lodax_test::OldSemantics old(true);
        const EvalCase cases[] = {
            {"!5", "false"},     {"!0.0", "true"},        {"1 ? 2 : 3", "int 2"},         {"0 || true", "true"},
            {"5 && 0", "false"}, {"0 && error", "false"}, {"(0.0 / 0) ? 1 : 2", "int 1"}, {"1 == true", "true"},
        };
        EXPECT_CASES(cases);
    }
    // Sets the current semantics explicitly, so the last check does not depend on what the switch
    // held before the test.
    lodax_test::OldSemantics current(false);
    EXPECT_EQ(EvalText("!5"), "ERROR");
}

// Checks which operand the routine reports as having settled the result. Error outranks undefined
// on either side, so error + undefined reports the left and undefined + error the right. The same
// Value objects are set anew between calls, so the order of the statements matters.
TEST(OperatorTable, OperateOnValuesReportsTheDecidingOperands) {
    Value l, r, t, result;
    l.SetError();
    r.SetUndefined();
    EXPECT_EQ(Operate(Operation::Add, l, r, result), SIG_LEFT);
    l.SetUndefined();
    r.SetError();
    EXPECT_EQ(Operate(Operation::Add, l, r, result), SIG_RIGHT);
    EXPECT_TRUE(result.IsErrorValue());
    l.SetInt(1);
    r.SetInt(1);
    t.SetError();
    // The three-operand form treats every operand as present.
    EXPECT_EQ(Operate(Operation::Subtract, l, r, t, result), SIG_THIRD);
    l.SetBool(true);
    r.SetInt(5);
    // Called directly, the routine checks both operands, so the 5 makes this ERROR. An expression
    // node would stop at true and never see the right side.
    EXPECT_EQ(Operate(Operation::LogicalOr, l, r, result), SIG_RIGHT);  // true || 5
    EXPECT_TRUE(result.IsErrorValue());
    l.SetUndefined();
    t.SetInt(9);
    Value then_value;
    // The flags mark the middle operand as absent, which is the ?: form. Its condition is
    // undefined, so the third operand, 9, is both the result and the one reported.
    EXPECT_EQ(Operate(Operation::Ternary, l, then_value, t, true, false, true, result, nullptr), SIG_THIRD);
    EXPECT_EQ(Describe(result), "int 9");
}

// The parsed tree is handed over as a bare pointer and belongs to the new operation on success. A
// null tree gives a null result and no operation, which also covers a parse that failed.
TEST(OperatorTable, OperationsWithALiteralOperand) {
    Value three;
    three.SetInt(3);
    LodaxParser parser;
    std::unique_ptr<ExprTree> left(
        MakeOperationWithLiteralLeft(Operation::Add, three, parser.ParseExpressionText("a")));
    EXPECT_EQ(Shape(left.get()), "(Add 3 a)");
    std::unique_ptr<ExprTree> right(
        MakeOperationWithLiteralRight(Operation::LessThan, parser.ParseExpressionText("a"), three));
    EXPECT_EQ(Shape(right.get()), "(LessThan a 3)");
    EXPECT_EQ(MakeOperationWithLiteralLeft(Operation::Add, three, nullptr), nullptr);
    // A record is no literal: refused, and the tree stays the caller's.
    Lodax record;
    Value record_value;
    record_value.SetRecord(&record);
    std::unique_ptr<ExprTree> tree(parser.ParseExpressionText("a"));
    // Passes get() and not release(), because a refused call leaves the tree with its caller; the
    // unique_ptr then frees it once. The error code is read straight after the call that set it.
    EXPECT_EQ(MakeOperationWithLiteralRight(Operation::Add, tree.get(), record_value), nullptr);
    EXPECT_EQ(LastErrorCode(), ERR_NOT_A_LITERAL);
}

// ------------------------------------------------------------ short-circuit

int tally_calls = 0;

// Returns the running count as its value, so a row can tell from the result which call it came
// from. Returning true means the call succeeded.
bool Tally(const char*, const ArgumentList&, EvalContext&, Value& result) {
    ++tally_calls;
    result.SetInt(tally_calls);
    return true;
}

// Only a boolean-equivalent first operand short-circuits; every other
// operand is evaluated even where its value cannot change the result.
TEST(OperatorEvaluation, OnlyABooleanFirstOperandShortCircuits) {
    FunctionCall::RegisterFunction("tally", Tally);
    // When the condition of ?: is not a boolean, both branches are evaluated though neither can be
    // chosen, so undefined and 5 each cost 2 calls. The == 1 on some right operands turns the
    // first call's count into a boolean, which || and && need.
    const struct {
        const char* text;
        int calls;
        const char* expected;
    } cases[] = {
        {"true || tally()", 0, "true"},
        {"false || tally() == 1", 1, "true"},
        {"false && tally()", 0, "false"},
        {"true && tally() == 1", 1, "true"},
        {"error || tally()", 1, "ERROR"},
        {"\"s\" && tally()", 1, "ERROR"},
        {"undefined || tally() == 1", 1, "true"},
        {"true ? tally() : tally()", 1, "int 1"},
        {"false ? tally() : tally() + 10", 1, "int 11"},
        {"undefined ? tally() : tally()", 2, "UNDEFINED"},
        {"5 ? tally() : tally()", 2, "ERROR"},
        {"true ?: tally()", 1, "true"},
        {"undefined ?: tally()", 1, "int 1"},
        {"tally() + tally()", 2, "int 3"},
    };
    for (const auto& c : cases) {
        // The values depend on the count as well: tally() + tally() is 1 + 2 only if it starts
        // from zero.
        tally_calls = 0;
        EXPECT_EQ(EvalText(c.text), c.expected) << c.text;
        EXPECT_EQ(tally_calls, c.calls) << c.text;
    }
}

// The attribute loop refers to itself, so its evaluation returns false besides giving ERROR; an
// ordinary ERROR value comes with true. Any operation that evaluates loop fails with it, as bad
// does. ok and pick succeed only because the short-circuit and the untaken branch never touch it.
TEST(OperatorEvaluation, FailedOperandFailsTheOperation) {
    Lodax scope;
    LodaxParser parser;
    ASSERT_TRUE(
        parser.ParseRecordText("[ loop = loop + 1; ok = true || loop; "
                               "bad = false || loop; pick = true ? 1 : loop ]",
                               scope));
    Value v;
    EXPECT_FALSE(scope.EvalAttribute("loop", v));
    EXPECT_TRUE(v.IsErrorValue());
    EXPECT_FALSE(scope.EvalAttribute("bad", v));
    EXPECT_TRUE(v.IsErrorValue());
    ASSERT_TRUE(scope.EvalAttribute("ok", v));
    EXPECT_EQ(Describe(v), "true");
    ASSERT_TRUE(scope.EvalAttribute("pick", v));
    EXPECT_EQ(Describe(v), "int 1");
}

// A shallow record whose every level names the next one twice asks for
// 2^levels lookups; the evaluation's step limit ends it with ERROR instead.
TEST(OperatorEvaluation, SelfMultiplyingRecordsRunOutOfSteps) {
    // For 2 levels this writes a0 = a1 + a1, a1 = a2 + a2 and a2 = 1. Each level doubles the value
    // and the work, so a0 is 2 to the power of levels: 1024 for 10.
    auto doubling_record = [](int levels) {
        std::string text = "[ ";
        for (int i = 0; i < levels; ++i) {
            text += "a" + std::to_string(i) + " = a" + std::to_string(i + 1) + " + a" + std::to_string(i + 1) + "; ";
        }
        return text + "a" + std::to_string(levels) + " = 1 ]";
    };
    // The limit outlasts this test's evaluations, so the old value is kept here and put back at
    // the end.
    const long long saved = EvaluationStepLimit();
    // Enough for the 10-level record with its 1024 final lookups, and far too little for the
    // 60-level one. The refusal therefore comes quickly.
    SetEvaluationStepLimit(100000);
    LodaxParser parser;
    Lodax small, huge;
    ASSERT_TRUE(parser.ParseRecordText(doubling_record(10), small));
    ASSERT_TRUE(parser.ParseRecordText(doubling_record(60), huge));
    Value v;
    ASSERT_TRUE(small.EvalAttribute("a0", v));
    EXPECT_EQ(Describe(v), "int 1024");
    EXPECT_FALSE(huge.EvalAttribute("a0", v));
    EXPECT_TRUE(v.IsErrorValue());
    // Every top-level evaluation starts with the whole allowance again.
    ASSERT_TRUE(small.EvalAttribute("a0", v));
    EXPECT_EQ(Describe(v), "int 1024");
    SetEvaluationStepLimit(saved);
}

// Each attribute is as deep as the parser allows and names the next one, so
// following the names stacks thousands of levels; evaluation and flattening
// stop with ERROR instead of running out of stack.  A short chain of the
// same attributes still evaluates.
TEST(OperatorEvaluation, ReferencesStackingDeepExpressionsRunOutOfDepth) {
    // Each attribute wraps the next name in 900 parentheses, so 3 attributes stack about 2700
    // levels and 200 about 180000. The last one is other.z, which has no value here, so a chain
    // that reaches its end answers UNDEFINED and not ERROR.
    auto deep_chain = [](int attributes) {
        const std::string open(900, '('), close(900, ')');
        std::string text = "[ ";
        for (int i = 0; i < attributes; ++i) {
            text += "a" + std::to_string(i) + " = " + open + "a" + std::to_string(i + 1) + close + "; ";
        }
        return text + "a" + std::to_string(attributes) + " = other.z ]";
    };
    LodaxParser parser;
    Lodax shallow, deep;
    ASSERT_TRUE(parser.ParseRecordText(deep_chain(3), shallow));
    ASSERT_TRUE(parser.ParseRecordText(deep_chain(200), deep));
    Value v;
    ASSERT_TRUE(shallow.EvalAttribute("a0", v));
    EXPECT_EQ(Describe(v), "UNDEFINED");
    EXPECT_FALSE(deep.EvalAttribute("a0", v));
    EXPECT_TRUE(v.IsErrorValue());

    // The highest tree the parser accepts still evaluates through a name.
    std::string highest = "[ a = 1";
    // Each +1 puts one more addition on top of the tree. One plus 4997 further ones makes 4998,
    // and reading it through b adds the step of following a name.
    for (int i = 0; i < 4997; ++i) highest += "+1";
    Lodax high;
    ASSERT_TRUE(parser.ParseRecordText(highest + "; b = a ]", high));
    ASSERT_TRUE(high.EvalAttribute("b", v));
    EXPECT_EQ(Describe(v), "int 4998");

    // Starts as null so that the delete after the failed call is valid whether or not a tree was
    // handed back.
    ExprTree* residual = nullptr;
    EXPECT_FALSE(deep.FlattenAndInline(deep.Lookup("a0"), v, residual));
    delete residual;
    // Cleared because the delete leaves the pointer dangling, and the next call receives the same
    // variable.
    residual = nullptr;
    ASSERT_TRUE(shallow.FlattenAndInline(shallow.Lookup("a0"), v, residual));
    std::unique_ptr<ExprTree> own(residual);
    ASSERT_TRUE(residual);
    // other.z cannot be resolved, so flattening leaves an expression to be evaluated later and not
    // a finished value.
    EXPECT_EQ(residual->NodeKind(), ExprTree::OP_NODE);
}

// A record subscripted from inside itself evaluates its attribute again in
// its own scope; that nested evaluation spends the enclosing one's budget,
// so a record that reaches itself this way ends in ERROR.
TEST(OperatorEvaluation, RecordsSubscriptingThemselvesEnd) {
    // The last row shows that subscripting the own record is allowed: self["b"] is 2, so a is 3.
    // The others come back to the attribute being evaluated. EXPECT_CASES also requires success,
    // so the nested failure must surface as an ERROR value and not as a failed evaluation.
    const EvalCase cases[] = {
        {"[ a = self[\"a\"] ].a", "ERROR"},
        {"[ a = self[\"b\"]; b = self[\"a\"] ].a", "ERROR"},
        {"[ r = [ a = r[\"a\"] ]; a = r[\"a\"] ].a", "ERROR"},
        {"[ a = self[\"b\"] + 1; b = 2 ].a", "int 3"},
    };
    EXPECT_CASES(cases);
}

// The significant part is the operand that settled the result, or the whole operation if no single
// one did. In x + 1 the undefined x settles it, while 1 + 2 needs both sides. A settling operand
// is reported without its parentheses, so -(x) gives x, but an operation reported whole keeps
// them. For a name missing from a record, the subscript is reported.
TEST(OperatorEvaluation, SignificantSubexpression) {
    const struct {
        const char* text;
        const char* value;
        const char* significant;
    } cases[] = {
        {"true || x", "true", "true"},
        {"false || x", "UNDEFINED", "(LogicalOr false x)"},
        {"x + 1", "UNDEFINED", "x"},
        {"1 + error", "ERROR", "error"},
        {"1 + 2", "int 3", "(Add 1 2)"},
        {"x =?= 1", "false", "(MetaEqual x 1)"},
        {"(1)", "int 1", "(Parentheses 1)"},
        {"-(x)", "UNDEFINED", "x"},
        {"-(1)", "int -1", "(UnaryMinus (Parentheses 1))"},
        {"undefined ?: 7", "int 7", "7"},
        {"true ? 1 : x", "int 1", "1"},
        {"x ? 1 : 2", "UNDEFINED", "x"},
        {"[a = 1][\"b\"]", "ERROR", "\"b\""},
    };
    for (const auto& c : cases) {
        LodaxParser parser;
        std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(c.text, true));
        ASSERT_TRUE(tree) << c.text;
        Lodax scope;
        Value v;
        ExprTree* significant = nullptr;
        ASSERT_TRUE(scope.EvalExpressionSignificant(tree.get(), v, significant)) << c.text;
        // The caller owns the returned tree. It must be separate from the parsed one, even for a
        // row like (1) that reports the whole expression, since both owners free theirs at the end
        // of the pass.
        std::unique_ptr<ExprTree> owner(significant);
        EXPECT_EQ(Describe(v), c.value) << c.text;
        EXPECT_EQ(Shape(significant), c.significant) << c.text;
    }
}

#undef EXPECT_CASES

}  // namespace
}  // namespace lodax
