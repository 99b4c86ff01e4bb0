// Chains of binary operators at one level («a || b || c ...», «1 + 1 - 1
// ...», requirements that list every allowed machine) of any length: read,
// written and read back, copied, compared, evaluated, flattened, matched
// and deleted without exhausting the stack.  Each case runs in a process of
// its own under ctest, so a stack overflow fails it rather than passing
// unseen.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lodax/attr_name_set.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/match_lodax.h"
#include "lodax/operation.h"
#include "lodax/parser.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "parse_text.h"
#include "value_text.h"

namespace lodax {
namespace {

// A chain of `terms` terms over names scoped by `scope` ("" or "TARGET."),
// and what it gives in a record of x = 2 and Machine = "m<terms - 1>".
struct ChainShape {
    const char* label;
    std::string (*text)(int terms, const std::string& scope);
    std::string (*expected)(int terms);
};

std::string SumText(int terms, const std::string& scope) {
    std::string text = scope + "x";
    for (int i = 1; i < terms; ++i) text += " + 1";
    return text;
}

std::string MixedSumText(int terms, const std::string& scope) {
    std::string text = scope + "x";
    for (int i = 1; i < terms; ++i) text += (i % 2 ? " - 3" : " + 2") + std::string(i % 5 ? "" : " * 2");
    return text;
}

// A requirements list of every allowed machine; only the last matches.
std::string MachineListText(int terms, const std::string& scope) {
    std::string text;
    for (int i = 0; i < terms; ++i) {
        if (i) text += " || ";
        text += scope + "Machine == \"m" + std::to_string(i) + "\"";
    }
    return text;
}

// Undefined and false terms that decide nothing, then a true one.
std::string OrText(int terms, const std::string& scope) {
    std::string text = "undefined";
    for (int i = 1; i + 1 < terms; ++i) text += i % 2 ? " || false" : " || undefined";
    return text + " || " + scope + "x == 2";
}

std::string AndText(int terms, const std::string& scope) {
    std::string text = scope + "x >= 2";
    for (int i = 1; i < terms; ++i) text += " && " + scope + "x =?= 2";
    return text;
}

std::string MixedSumValue(int terms) {
    long long sum = 2;
    for (int i = 1; i < terms; ++i) sum += (i % 2 ? -3 : 2) * (i % 5 ? 1 : 2);
    return "int " + std::to_string(sum);
}

const ChainShape kChainShapes[] = {
    {"sum", SumText, [](int terms) { return "int " + std::to_string(terms + 1); }},
    {"mixed sum", MixedSumText, MixedSumValue},
    {"machine list", MachineListText, [](int) { return std::string("true"); }},
    {"or", OrText, [](int) { return std::string("true"); }},
    {"and", AndText, [](int) { return std::string("true"); }},
};

const int kChainLengths[] = {10, 5001, 100000};

std::string MachineText(int terms) {
    return "[x = 2; Machine = \"m" + std::to_string(terms - 1) + "\"; Requirements = true]";
}

// Parsed without the text in a failure's message: the texts here run to
// megabytes.
std::unique_ptr<ExprTree> ParseChain(const std::string& text) {
    LodaxParser parser;
    std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(text, true));
    EXPECT_TRUE(tree) << LastErrorMessage();
    return tree;
}

std::string Printed(const ExprTree* tree) {
    std::string text;
    LodaxUnParser().Print(text, tree);
    return text;
}

void ExpectReadsBackAndCopies(const ExprTree* tree, const std::string& where) {
    EXPECT_TRUE(FitsTextBounds(tree)) << where;
    std::unique_ptr<ExprTree> again = ParseChain(Printed(tree));
    ASSERT_TRUE(again) << where;
    EXPECT_TRUE(again->StructurallyEqual(tree)) << where;
    std::unique_ptr<ExprTree> copy(tree->Copy());
    ASSERT_TRUE(copy) << where;
    EXPECT_TRUE(copy->StructurallyEqual(tree) && tree->StructurallyEqual(copy.get())) << where;
}

void ExpectEvaluatesAndFlattens(const ChainShape& shape, int terms, const ExprTree* tree, const std::string& where) {
    std::unique_ptr<Lodax> record = lodax_test::ParseRecord(MachineText(terms));
    Value value;
    EXPECT_TRUE(record->EvalExpression(tree, value)) << where;
    EXPECT_EQ(lodax_test::DescribeValue(value), shape.expected(terms)) << where;
    ExprTree* significant = nullptr;
    EXPECT_TRUE(record->EvalExpressionSignificant(tree, value, significant)) << where;
    delete significant;
    ExprTree* residual = nullptr;
    Value flat;
    ASSERT_TRUE(record->FlattenExpr(tree, flat, residual)) << where;
    std::unique_ptr<ExprTree> residual_owner(residual);
    EXPECT_FALSE(residual) << where;
    EXPECT_EQ(lodax_test::DescribeValue(flat), shape.expected(terms)) << where;
    // Where nothing is known the chain stays a tree, which evaluates as the
    // chain does once it is.
    Lodax empty;
    ASSERT_TRUE(empty.FlattenExpr(tree, flat, residual)) << where;
    residual_owner.reset(residual);
    if (residual) {
        ExpectReadsBackAndCopies(residual, where + ", residual");
        EXPECT_TRUE(record->EvalExpression(residual, value)) << where;
        EXPECT_EQ(lodax_test::DescribeValue(value), shape.expected(terms)) << where;
    }
    AttrNameSet names;
    EXPECT_TRUE(empty.CollectExternalRefs(tree, names, false)) << where;
}

void ExpectMatches(const ChainShape& shape, int terms, const std::string& where) {
    std::unique_ptr<Lodax> job = lodax_test::ParseRecord("[Requirements = true]");
    ASSERT_TRUE(job->InsertExprText("Requirements", shape.text(terms, "TARGET.")));
    std::unique_ptr<Lodax> machine = lodax_test::ParseRecord(MachineText(terms));
    MatchLodax match;
    match.SetLeftRecord(job.get());
    match.SetRightRecord(machine.get());
    // Asked twice: the second question runs what the first one left.
    const bool wanted = shape.expected(terms) == "true";
    EXPECT_EQ(match.RightMatchesLeft(), wanted) << where;
    EXPECT_EQ(match.BothAccept(), wanted) << where;
    match.DetachLeftRecord();
    match.DetachRightRecord();
}

TEST(LongChainTest, EveryOperationTakesChainsOfAnyLength) {
    for (const ChainShape& shape : kChainShapes) {
        for (int terms : kChainLengths) {
            const std::string where = std::string(shape.label) + ", " + std::to_string(terms) + " terms";
            std::unique_ptr<ExprTree> tree = ParseChain(shape.text(terms, ""));
            ASSERT_TRUE(tree) << where;
            ExpectReadsBackAndCopies(tree.get(), where);
            ExpectEvaluatesAndFlattens(shape, terms, tree.get(), where);
            if (shape.expected(terms) == "true") ExpectMatches(shape, terms, where);
        }
    }
}

TEST(LongChainTest, RecordsHoldingChainsReadWriteAndCopy) {
    const std::string chain = MachineListText(100000, "");
    LodaxParser parser;
    std::unique_ptr<Lodax> record(parser.ParseRecordText("[Machine = \"m99999\"; Requirements = " + chain + "]", true));
    ASSERT_TRUE(record);
    std::string text;
    LodaxUnParser().Print(text, record.get());
    std::unique_ptr<Lodax> again(parser.ParseRecordText(text, true));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->StructurallyEqual(record.get()));
    std::unique_ptr<ExprTree> copy(record->Copy());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->StructurallyEqual(record.get()));
    bool accepted = false;
    EXPECT_TRUE(record->EvalAttributeBool("Requirements", accepted));
    EXPECT_TRUE(accepted);
}

// A tree a program builds leaning right nests as deep as it is high: its
// text would need a parenthesis a level, and is refused past the
// parser's bound; a chain leaning left is no nesting.
TEST(LongChainTest, TextBoundsTellNestingFromChains) {
    const struct {
        Operation::OpKind kind;
        int height;
        bool fits;
    } cases[] = {
        // 999 parentheses inside the outermost expression: the parser's
        // bound exactly.
        {Operation::Subtract, 1000, true},
        {Operation::Subtract, 1001, false},
        {Operation::Add, 6000, false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ExprTree> tree = lodax_test::ParseExpr("x");
        Value one;
        one.SetInt(1);
        for (int i = 0; i < c.height; ++i) {
            tree.reset(MakeOperationWithLiteralLeft(c.kind, one, tree.release()));
            ASSERT_TRUE(tree);
        }
        EXPECT_EQ(FitsTextBounds(tree.get()), c.fits) << c.height;
        if (c.fits) {
            // Read back with the parentheses the text needs, and written again
            // the same.
            std::unique_ptr<ExprTree> again = ParseChain(Printed(tree.get()));
            ASSERT_TRUE(again);
            EXPECT_EQ(Printed(again.get()), Printed(tree.get()));
        }
    }
}

}  // namespace
}  // namespace lodax
