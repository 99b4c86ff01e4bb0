// Flattening (partial evaluation) of operations: constants fold, unknown
// names stay as residual trees, and the associative operators gather their
// constants across nested nodes of the same kind.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lodax/attribute_reference.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/operation.h"
#include "lodax/parser.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "tree_shape.h"

namespace lodax {
namespace {

using lodax_test::Shape;

// Flattens text in a record where b = 4 and every other name is unknown;
// the residual's shape, or "= <value>" when it folded to a value.
std::string Flatten(const std::string& text, bool* ok = nullptr) {
    LodaxParser parser;
    // The scope is owned here and has to outlive the FlattenExpr call below, because b is looked
    // up in it.
    std::unique_ptr<Lodax> scope(parser.ParseRecordText("[ b = 4 ]"));
    std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(text, true));
    // This text matches no expected string, so a case that does not parse fails its comparison. It
    // also returns before ok is written, so a caller's flag keeps its initial value.
    if (!scope || !tree) return "parse failure";
    Value v;
    ExprTree* residual = nullptr;
    bool answer = scope->FlattenExpr(tree.get(), v, residual);
    // Stored before any of the returns below, so the caller learns whether flattening succeeded
    // whichever form the answer takes.
    if (ok) *ok = answer;
    std::unique_ptr<ExprTree> owner(residual);
    // A residual tree takes precedence: v is read only when no tree came back. The shape is built
    // as a string before owner frees the tree.
    if (residual) return Shape(residual);
    long long i;
    bool flag;
    if (v.IsIntegerValue(i)) return "= " + std::to_string(i);
    if (v.IsBooleanValue(flag)) return flag ? "= true" : "= false";
    if (v.IsErrorValue()) return "= error";
    if (v.IsUndefinedValue()) return "= undefined";
    // A real, a string or a list would end up here, so a case expecting one needs its own branch
    // above to be told apart.
    return "= other";
}

// "a + 1 + 2" parses as (a + 1) + 2; the constants 1 and 2 gather to 3, which is placed left of a.
// In the last case each side sits in a Parentheses node, which stops the outer Add from gathering
// across it.
TEST(OperationFlatten, ExamplesFoldAsDocumented) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a + 1 + 2", "(Add 3 a)"},
        {"x || true", "= true"},
        {"x && false", "= false"},
        {"true ?: x", "= true"},
        {"1 + 2", "= 3"},
        {"3 + a + 2 * x", "(Add 3 (Add a (Multiply 2 x)))"},
        {"(3 + a) + (2 * x)", "(Add (Parentheses (Add 3 a)) (Parentheses (Multiply 2 x)))"},
    };
    for (const auto& c : cases) {
        // Starts false so that a parse failure, which never sets it, fails the check below as
        // well.
        bool ok = false;
        EXPECT_EQ(Flatten(c.text, &ok), c.expected) << c.text;
        EXPECT_TRUE(ok) << c.text;
    }
}

TEST(OperationFlatten, ExamplesPrintAsDocumented) {
    const struct {
        const char* text;
        const char* printed;
    } cases[] = {
        {"a + 1 + 2", "3 + a"},
        {"3 + a + 2 * x", "3 + a + 2 * x"},  // 3 + (a + (2 * x)), printed without parentheses
        {"(3 + a) + (2 * x)", "(3 + a) + (2 * x)"},
    };
    LodaxParser parser;
    // An empty record is enough as scope, since none of these texts names b.
    Lodax scope;
    for (const auto& c : cases) {
        std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(c.text, true));
        Value v;
        ExprTree* residual = nullptr;
        ASSERT_TRUE(scope.FlattenExpr(tree.get(), v, residual)) << c.text;
        // Ownership is taken before the next ASSERT, which returns from the test when it fails.
        std::unique_ptr<ExprTree> owner(residual);
        ASSERT_TRUE(residual) << c.text;
        std::string printed;
        LodaxUnParser().Print(printed, residual);
        EXPECT_EQ(printed, c.printed) << c.text;
    }
}

// Gathering needs nested nodes of one associative kind: 1 + a + 2 + c yields 3 with a and c left
// over, while in a * 2 + 1 the inner node is a Multiply, so the 1 stays on the right. Subtraction
// is not regrouped, so a - 1 - 2 keeps both constants. In a shape, _ marks the missing then-branch
// of ?:.
TEST(OperationFlatten, ResidualShapes) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        // Known attributes fold into the constants.
        {"a + b", "(Add 4 a)"},
        {"b * 2 + 1", "= 9"},
        {"1 + a + 2 + c", "(Add 3 (Add a c))"},
        {"a + 1 + (c + 2)", "(Add 1 (Add a (Parentheses (Add 2 c))))"},
        {"(1 + a) + (2 + c)", "(Add (Parentheses (Add 1 a)) (Parentheses (Add 2 c)))"},
        {"1 + a + (2 + c)", "(Add 1 (Add a (Parentheses (Add 2 c))))"},
        // Two partial sides of the same kind merge trees and constants.
        {"(a + 1) * 1 + (c + 2) * 1",
         "(Add (Multiply 1 (Parentheses (Add 1 a))) "
         "(Multiply 1 (Parentheses (Add 2 c))))"},
        {"a * 2 + 1", "(Add (Multiply 2 a) 1)"},
        {"2 * a * 3 * c", "(Multiply 6 (Multiply a c))"},
        // Non-associative kinds keep their operand order.
        {"a - 1 - 2", "(Subtract (Subtract a 1) 2)"},
        {"10 - b", "= 6"},
        {"a < b", "(LessThan a 4)"},
        {"a[1]", "(Subscript a 1)"},
        {"-a", "(UnaryMinus a)"},
        {"-(2)", "= -2"},
        {"(b)", "= 4"},
        {"x && true", "(LogicalAnd true x)"},
        {"false || x", "(LogicalOr false x)"},
        {"x || y || true", "= true"},
        {"1 | a | 2", "(BitwiseOr 3 a)"},
        {"x ? 1 + 2 : a", "(Ternary x 3 a)"},
        {"undefined ? a : 2", "(Ternary undefined a 2)"},
        {"x ?: b", "(Ternary x _ 4)"},
        {"true ? a + 0 : c", "(Add 0 a)"},
        {"false ? a : b", "= 4"},
        {"\"s\" ? a : b", "= error"},
        {"0 ?: x", "= 0"},
        {"1 / 0 + a", "(Add error a)"},
    };
    for (const auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(Flatten(c.text, &ok), c.expected) << c.text;
        EXPECT_TRUE(ok) << c.text;
    }
}

TEST(OperationFlatten, ResidualEvaluatesLikeTheOriginal) {
    // Flatten in a scope where a and c are unknown, then evaluate the residual
    // and the original where they are known: the results must agree.
    const char* texts[] = {"a + 1 + 2",
                           "3 + a + 2 * c",
                           "1 + a + 2 + c",
                           "a * 2 + 1",
                           "2 * a * 3 * c",
                           "a - 1 - 2",
                           "(a + 1) * 1 + (c + 2) * 1"};
    LodaxParser parser;
    std::unique_ptr<Lodax> unknown(parser.ParseRecordText("[ ]"));
    // With these values 1 + a + 2 + c is 15 both ways: the residual computes 3 + (5 + 7).
    std::unique_ptr<Lodax> known(parser.ParseRecordText("[ a = 5; c = 7 ]"));
    for (const char* text : texts) {
        std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(text, true));
        Value v, expected, got;
        ExprTree* residual = nullptr;
        ASSERT_TRUE(unknown->FlattenExpr(tree.get(), v, residual)) << text;
        std::unique_ptr<ExprTree> owner(residual);
        // Every text must name a or c, since one that folds completely leaves no residual and ends
        // the test here.
        ASSERT_TRUE(residual) << text;
        // The original tree is evaluated after it was flattened, so this also relies on
        // FlattenExpr leaving its input usable.
        ASSERT_TRUE(known->EvalExpression(tree.get(), expected));
        ASSERT_TRUE(known->EvalExpression(residual, got));
        // Different starting values keep two failed extractions from comparing as equal.
        long long e = 0, g = 1;
        EXPECT_TRUE(expected.IsIntegerValue(e) && got.IsIntegerValue(g)) << text;
        EXPECT_EQ(e, g) << text;
    }
}

TEST(OperationFlatten, NestedNodesOfTheSameKindMergeOnBothSides) {
    // (a + 1) + (c + 2) built without parentheses nodes, as a program would.
    auto ref = [](const char* name) { return AttributeReference::Create(nullptr, name, false); };
    auto num = [](long long i) {
        Value v;
        v.SetInt(i);
        return Literal::CreateFromValue(v, 0);
    };
    // Parsed from text, the two sides would be wrapped in Parentheses nodes and stay apart, as in
    // the (1 + a) + (2 + c) case above. Built directly, both inner Adds are visible to the outer
    // one, and 1 and 2 become 3.
    std::unique_ptr<ExprTree> tree(Operation::Create(Operation::Add,
                                                     Operation::Create(Operation::Add, ref("a"), num(1)),
                                                     Operation::Create(Operation::Add, ref("c"), num(2))));
    Lodax scope;
    Value v;
    ExprTree* residual = nullptr;
    ASSERT_TRUE(scope.FlattenExpr(tree.get(), v, residual));
    std::unique_ptr<ExprTree> owner(residual);
    EXPECT_EQ(Shape(residual), "(Add 3 (Add a c))");

    // Asked for the pending kind, the node hands back the partial 3 + (a + c).
    int pending = 0;
    // DoFlatten is called on the node itself here, so the test has to supply the context and its
    // scope.
    EvalContext context;
    context.SetScopes(&scope);
    ExprTree* partial = nullptr;
    // With a pending argument the answer comes in three parts: the constant 3 in v, the tree a + c
    // in partial, and in pending the operator that joins them. Without it, as above, they arrive
    // as one tree.
    ASSERT_TRUE(tree->DoFlatten(context, v, partial, &pending));
    std::unique_ptr<ExprTree> partial_owner(partial);
    EXPECT_EQ(pending, Operation::Add);
    EXPECT_EQ(Shape(partial), "(Add a c)");
    long long i = 0;
    EXPECT_TRUE(v.IsIntegerValue(i));
    EXPECT_EQ(i, 3);
}

// The attribute refers to itself, so resolving loop never reaches a value. Unlike an unknown name,
// which succeeds with a residual, this makes the whole call return false.
TEST(OperationFlatten, ExhaustedBudgetFailsTheFlattening) {
    LodaxParser parser;
    std::unique_ptr<Lodax> scope(parser.ParseRecordText("[ loop = loop + 1 ]"));
    std::unique_ptr<ExprTree> tree(parser.ParseExpressionText("1 + loop", true));
    Value v;
    ExprTree* residual = nullptr;
    EXPECT_FALSE(scope->FlattenExpr(tree.get(), v, residual));
    // A failed flattening hands back no tree, which is why no owner is set up in this test.
    EXPECT_EQ(residual, nullptr);
}

}  // namespace
}  // namespace lodax
