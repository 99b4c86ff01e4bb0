// Conversion, rounding, power and quantisation, random numbers, the lazy
// conditional, eval, unparse and debug; plus the ownership of records and
// lists that evaluation builds (split times, evaluated texts), which must
// outlive the call that made them and be freed with the last value.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "builtin_eval.h"
#include "lodax/expr_tree.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/value.h"

namespace lodax {
namespace {

using lodax_test::Case;
using lodax_test::Eval;
using lodax_test::EvalIn;
using lodax_test::ExpectCasesUnderBothSemantics;

// Each row is evaluated in an empty record, so the expression alone decides the result. Numbers in
// text may carry a binary suffix: "2G" is 2 * 1024^3 = 2147483648 and "1.5K" is 1.5 * 1024 = 1536.
// round sends ties to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. floor(1e300) and pow(10,
// 30) stop at the largest 64-bit integer instead of wrapping.
TEST(BuiltinMisc, Corpus) {
    // quantize rounds up to a multiple of its second argument: 7 by 5 gives 10, and 10 stays 10.
    // Given a list, it picks the entry that is large enough, 8 for 7; past the last entry it
    // continues in multiples of that entry, so 20 over {4, 8, 16} gives 2 * 16 = 32. A zero step
    // or an empty list returns the value unchanged.
    const Case cases[] = {
        {"int(3.9)", "I:3"},
        {"int(-3.9)", "I:-3"},
        {"int(true)", "I:1"},
        {"int(undefined)", "UNDEFINED"},
        {"int({1})", "ERROR"},
        {"int(\"abc\")", "ERROR"},
        {"int(\"2G\")", "I:2147483648"},
        {"int()", "ERROR"},
        {"real(\"1.5K\")", "R:1536"},
        {"real(\"1e3\")", "R:1000"},
        {"real(relTime(2.7))", "R:2"},
        {"real([a=1])", "ERROR"},
        {"string(5)", "S:5"},
        {"string(true)", "S:true"},
        {"string(undefined)", "UNDEFINED"},
        {"bool(\"TRUE\")", "B:true"},
        {"bool(\"False\")", "B:false"},
        {"bool(\"yes\")", "UNDEFINED"},
        {"bool(0.0)", "B:false"},
        {"bool(2)", "B:true"},
        {"bool(relTime(0.5))", "B:false"},
        {"bool(absTime(0))", "ERROR"},
        {"bool(undefined)", "UNDEFINED"},
        {"bool({})", "ERROR"},
        {"round(2.5)", "I:2"},
        {"round(3.5)", "I:4"},
        {"round(-2.5)", "I:-2"},
        {"floor(-1.5)", "I:-2"},
        {"ceiling(1.2)", "I:2"},
        {"ceil(1.2)", "I:2"},
        {"floor(7)", "I:7"},
        {"floor(undefined)", "ERROR"},
        {"floor(\"2.7\")", "I:2"},
        {"floor(1e300)", "I:9223372036854775807"},
        {"floor(-1e300)", "I:-9223372036854775808"},
        {"pow(2, 10)", "I:1024"},
        {"pow(-2, 3)", "I:-8"},
        {"pow(2, -1)", "R:0.5"},
        {"pow(2.0, 2)", "R:4"},
        {"pow(10, 30)", "I:9223372036854775807"},
        {"pow(\"a\", 2)", "ERROR"},
        {"pow(2)", "ERROR"},
        {"quantize(7, 5)", "I:10"},
        {"quantize(10, 5)", "I:10"},
        {"quantize(7, 0)", "I:7"},
        {"quantize(7.2, 0.5)", "R:7.5"},
        {"quantize(7, {4, 8, 16})", "I:8"},
        {"quantize(20, {4, 8, 16})", "I:32"},
        {"quantize(7, {})", "I:7"},
        {"quantize(7, 2.0)", "R:8"},
        {"quantize(7.5, 2)", "R:8"},
        {"quantize(7, 0.000000001)", "I:7"},
        {"quantize(9223372036854775807, 2)", "I:-9223372036854775808"},
        {"quantize(5, -1)", "I:3"},
        {"quantize(undefined, 5)", "ERROR"},
        {"quantize(7, {4, \"x\"})", "ERROR"},
        {"random(0)", "ERROR"},
        {"random(\"a\")", "ERROR"},
        {"random(1, 2)", "ERROR"},
        {"random(1)", "I:0"},
        {"random(-1)", "I:0"},
        {"ifThenElse(undefined, 1, 2)", "UNDEFINED"},
        {"ifThenElse(0, 1, 2)", "I:2"},
        {"ifThenElse(0.5, 1, 2)", "I:1"},
        {"ifThenElse(\"x\", 1, 2)", "ERROR"},
        {"ifThenElse(true, 1, 2)", "I:1"},
        {"ifThenElse(true, 1)", "ERROR"},
        {"eval(\"1 + 2\")", "I:3"},
        {"eval(\"1 +\")", "ERROR"},
        {"eval(5)", "I:5"},
        {"eval(undefined)", "ERROR"},
        {"eval(\"[x = 1; y = x + 1]\").y", "I:2"},
        {"size(eval(\"{1, 2, 3}\"))", "I:3"},
        {"sum(eval(\"[l = {1, 2}]\").l)", "I:3"},
        {"size({splittime(relTime(1)), splittime(relTime(2))}.Type)", "I:2"},
        {"unparse(5)", "ERROR"},
        {"debug(1 + 2)", "I:3"},
    };
    ExpectCasesUnderBothSemantics(cases);
}

TEST(BuiltinMisc, RandomStaysInRange) {
    // Repetition only samples the range. The two calls in an expression draw separately, so each
    // bound is checked against its own number.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(Eval("random(10) >= 0 && random(10) < 10"), "B:true");
        // A negative integer bound gives the same range as its absolute value, 0 to 9 here.
        EXPECT_EQ(Eval("random(-10) >= 0 && random(-10) < 10"), "B:true");
        EXPECT_EQ(Eval("random() >= 0.0 && random() <= 1.0"), "B:true");
        EXPECT_EQ(Eval("random(2.0) >= 0.0 && random(2.0) <= 2.0"), "B:true");
        // The type of the argument decides the type of the number drawn.
        EXPECT_EQ(Eval("isinteger(random(3)) && isreal(random(3.0))"), "B:true");
    }
}

TEST(BuiltinMisc, EvalAndUnparseInARecord) {
    const char* record = "[a = b + 1; b = 2; s = \"b * 3\"]";
    EXPECT_EQ(EvalIn(record, "eval(\"a\")"), "I:3");
    // Two evaluations happen here: s yields the text "b * 3", and that text is then evaluated in
    // the same record, 2 * 3 = 6.
    EXPECT_EQ(EvalIn(record, "eval(s)"), "I:6");
    // unparse shows the expression bound to the attribute, not its value, which would be 3.
    EXPECT_EQ(EvalIn(record, "unparse(a)"), "S:b + 1");
    EXPECT_EQ(EvalIn(record, "unparse(B)"), "S:2");
    EXPECT_EQ(EvalIn(record, "unparse(missing)"), "S:");
    // A text that evaluates itself runs out of budget instead of the stack.
    std::string self = EvalIn("[e = eval(\"e\")]", "e");
    // Either outcome will do; what matters is that the evaluation comes back at all.
    EXPECT_TRUE(self == "ERROR" || self == "FAILED") << self;
}

// The debug handler receives nothing but the text, so the test's vector has to be reached through
// a global. While it is null, traces are dropped.
std::vector<std::string>* trace_sink = nullptr;
void CollectTrace(const char* text) {
    if (trace_sink) trace_sink->push_back(text);
}

TEST(BuiltinMisc, DebugTracesAndIfThenElseEvaluatesOneBranch) {
    std::vector<std::string> lines;
    trace_sink = &lines;
    ExprTree::SetDebugOutputHandler(CollectTrace);
    EXPECT_EQ(Eval("ifThenElse(true, 1, debug(2))"), "I:1");
    // The value 1 alone would not show laziness; the empty trace proves that debug(2) in the
    // branch not taken was never evaluated.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(Eval("ifThenElse(false, 1, debug(2))"), "I:2");
    // This confirms that the handler is really reached; otherwise the emptiness check above could
    // pass for the wrong reason.
    EXPECT_FALSE(lines.empty());
    // Both must be reset before lines goes out of scope, or a later trace would write into a dead
    // vector. EXPECT does not return on failure, so a failed check still gets here.
    ExprTree::SetDebugOutputHandler(nullptr);
    trace_sink = nullptr;
}

// The value of a text evaluated alone, the tree freed right afterwards.
Value EvaluateText(const std::string& text) {
    LodaxParser parser;
    std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(text, true));
    Value v;
    // A text that does not parse leaves v as constructed, which the callers' checks then report.
    if (tree) tree->Evaluate(v);
    return v;
}

// Whether a value is a record whose attribute evaluates to the integer.
::testing::AssertionResult RecordHasInt(const Value& v, const char* name, long long want) {
    // The pointer is borrowed from v and must not be freed here.
    Lodax* record = nullptr;
    if (!v.IsRecordValue(record) || !record) {
        return ::testing::AssertionFailure() << "not a record: " << lodax_test::Typed(v);
    }
    long long got = 0;
    if (!record->EvalAttributeInt(name, got)) {
        return ::testing::AssertionFailure() << name << " is not an integer";
    }
    if (got != want) return ::testing::AssertionFailure() << name << " is " << got;
    return ::testing::AssertionSuccess();
}

TEST(BuiltinMisc, BuiltRecordsAndListsOutliveTheirCall) {
    // Each value refers to a record or list that only evaluation made; the
    // tree and the other copies are gone before it is read.
    Value split = EvaluateText("splittime(relTime(90061))");
    Value copy = split;
    // Dropping the original leaves the copy as the remaining holder. 90061 is 86400 + 3600 + 60 +
    // 1, hence one day.
    split.SetUndefined();
    EXPECT_TRUE(RecordHasInt(copy, "Days", 1));

    Value evaluated = EvaluateText("eval(\"[x = 7]\")");
    EXPECT_TRUE(RecordHasInt(evaluated, "x", 7));

    Value list = EvaluateText("eval(\"{1, 2}\")");
    EXPECT_EQ(lodax_test::Typed(list), "LIST:{ 1,2 }");

    // The record is an element of a list that no value here holds any more.
    Value picked = EvaluateText("eval(\"{[y = 4]}\")[0]");
    EXPECT_TRUE(RecordHasInt(picked, "y", 4));

    Value inner = EvaluateText("eval(\"[r = [y = 3]]\").r");
    EXPECT_TRUE(RecordHasInt(inner, "y", 3));
}

}  // namespace
}  // namespace lodax
