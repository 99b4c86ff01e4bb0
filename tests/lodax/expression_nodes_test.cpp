// Operation and function-call nodes as the parser builds them (classes,
// parts, copies, structural equality, scoping), and list nodes: the element
// iterator, element evaluation and positional editing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/internal/list_element_iterator.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/operation.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "parse_text.h"
#include "tree_shape.h"

namespace lodax {
namespace {

using lodax_test::ParseExpr;
using lodax_test::Shape;

TEST(Operation, CreateChoosesTheNodeClassByKind) {
    struct {
        Operation::OpKind kind;
        int operands;
    } cases[] = {{Operation::Parentheses, 1}, {Operation::UnaryMinus, 1}, {Operation::LogicalNot, 1},
                 {Operation::Add, 2},         {Operation::Subscript, 2},  {Operation::Ternary, 3}};
    for (const auto& c : cases) {
        // Operands the kind does not use are passed as null. The raw pointers are kept only for
        // the comparisons below and are not deleted here, as they are handed over to the
        // operation.
        ExprTree* a = Literal::MakeBool(true);
        ExprTree* b = c.operands > 1 ? Literal::MakeBool(false) : nullptr;
        ExprTree* d = c.operands > 2 ? Literal::MakeBool(true) : nullptr;
        std::unique_ptr<Operation> op(Operation::Create(c.kind, a, b, d));
        ASSERT_TRUE(op);
        EXPECT_EQ(op->NodeKind(), ExprTree::OP_NODE);
        EXPECT_EQ(op->OperatorKind(), c.kind);
        Operation::OpKind kind;
        ExprTree *e1, *e2, *e3;
        op->GetParts(kind, e1, e2, e3);
        EXPECT_EQ(kind, c.kind);
        // Compares addresses, so Create must keep the very nodes it was given and not copies. For
        // a unary kind such as UnaryMinus, e2 and e3 come back null.
        EXPECT_EQ(e1, a);
        EXPECT_EQ(e2, b);
        EXPECT_EQ(e3, d);
    }
}

TEST(Operation, KindTables) {
    EXPECT_STREQ(Operation::OpKindName(Operation::UnsignedRightShift), "UnsignedRightShift");
    // The kinds run from 0 to 28, so 29 is the first number outside; it gives an empty name and
    // not a null pointer.
    EXPECT_STREQ(Operation::OpKindName(29), "");
    // Indexed by the number of the kind, with 29 entries for 0 to 28. A kind added in the middle
    // of the enum shifts all entries after it, and the numbers in the strictness check below too.
    int levels[29] = {-1, 7, 7, 6, 6, 7, 7, 6, 6, 11, 11, 9, 9, 10, 10, 10, 11, 1, 2, 11, 3, 4, 5, 8, 8, 8, -1, 12, 0};
    for (int kind = 0; kind <= 28; ++kind) {
        EXPECT_EQ(Operation::PrecedenceLevel(kind), levels[kind]) << kind;
        bool strict = !(kind == 7 || kind == 8 || kind == 17 || kind == 18 || kind == 28);
        EXPECT_EQ(Operation::IsStrictOperator(kind), strict) << kind;
    }
}

TEST(Operation, CopyEqualityAndScope) {
    const char* texts[] = {"a + f(b.c, -d) * (e ? g : h)", "x ?: y", "l[1]", "!~z"};
    for (const char* text : texts) {
        std::unique_ptr<ExprTree> tree = ParseExpr(text);
        std::unique_ptr<ExprTree> copy(tree->Copy());
        ASSERT_TRUE(copy) << text;
        // The copy must be a different object with the same shape, and equality must hold both
        // between the two and for a tree compared with itself.
        EXPECT_NE(copy.get(), tree.get());
        EXPECT_EQ(Shape(copy.get()), Shape(tree.get()));
        EXPECT_TRUE(copy->StructurallyEqual(tree.get())) << text;
        EXPECT_TRUE(tree->StructurallyEqual(tree.get()));
    }
    // Each pair differs in one respect. The short form x ?: y is not treated as its long form,
    // parentheses count as a node, and function names compare by exact spelling although a call
    // finds its function in any case.
    const char* pairs[][2] = {{"a + b", "a - b"}, {"a + b", "a + c"}, {"x ?: y", "x ? x : y"},
                              {"(a)", "a"},       {"f(1)", "F(1)"},   {"f(1)", "f(1, 2)"},
                              {"-a", "+a"}};
    for (const auto& p : pairs) {
        // Both parsed trees are temporaries that live to the end of the whole expression, so the
        // pointer from get() stays valid during the comparison.
        EXPECT_FALSE(ParseExpr(p[0])->StructurallyEqual(ParseExpr(p[1]).get())) << p[0] << " vs " << p[1];
    }

    // Attaching a tree to a record reaches every node below it, and copies
    // keep the scope.
    Lodax record;
    std::unique_ptr<ExprTree> tree = ParseExpr("a + f(b.c, -d)");
    tree->AttachToScope(&record);
    Operation::OpKind kind;
    ExprTree *left, *right, *unused;
    // The casts are unchecked and rely on the text: its top node is the addition, with a on the
    // left and the call of f on the right. A change to the text must keep that form.
    static_cast<Operation*>(tree.get())->GetParts(kind, left, right, unused);
    std::string name;
    ArgumentList arguments;
    static_cast<FunctionCall*>(right)->GetParts(name, arguments);
    EXPECT_EQ(tree->ScopeRecord(), &record);
    EXPECT_EQ(left->ScopeRecord(), &record);
    EXPECT_EQ(right->ScopeRecord(), &record);
    ASSERT_EQ(arguments.size(), 2u);
    // The arguments b.c and -d lie two levels below the node that was attached, so these checks
    // show that the scope is passed down through the call.
    EXPECT_EQ(arguments[0]->ScopeRecord(), &record);
    EXPECT_EQ(arguments[1]->ScopeRecord(), &record);
    std::unique_ptr<ExprTree> copy(tree->Copy());
    EXPECT_EQ(copy->ScopeRecord(), &record);
}

TEST(FunctionCall, UnknownFunctionIsErrorNotFailure) {
    std::unique_ptr<ExprTree> call = ParseExpr("nosuchfunction(1)");
    EXPECT_TRUE(call->IsUndefinedFunctionCall());
    Value v;
    // True means the evaluation ran; the unknown function shows only in the value. Simplify
    // agrees, and its null residual says the call was reduced to a value with no tree left over.
    EXPECT_TRUE(call->Evaluate(v));
    EXPECT_TRUE(v.IsErrorValue());
    ExprTree* residual = nullptr;
    EXPECT_TRUE(call->Simplify(v, residual));
    EXPECT_EQ(residual, nullptr);
    EXPECT_TRUE(v.IsErrorValue());
}

TEST(ExprList, IteratorPositions) {
    std::unique_ptr<ExprTree> tree = ParseExpr("{x, y}");
    ListElementIterator it(static_cast<ExprList*>(tree.get()));
    EXPECT_TRUE(it.IsAtFirst());
    EXPECT_EQ(Shape(it.CurrentExpr()), "x");
    EXPECT_EQ(Shape(it.NextExpr()), "y");
    // The step past y lands on a single position after the end, where further steps stay. Two null
    // answers are therefore followed by just one step back to y.
    EXPECT_EQ(it.NextExpr(), nullptr);
    EXPECT_TRUE(it.IsAfterLast());
    EXPECT_EQ(it.NextExpr(), nullptr);
    EXPECT_EQ(Shape(it.PreviousExpr()), "y");
    EXPECT_EQ(Shape(it.PreviousExpr()), "x");
    EXPECT_EQ(it.PreviousExpr(), nullptr);
    // Valid positions in this list are 0 and 1. A refused jump leaves the iterator where it was,
    // which is why it is still at the first element afterwards.
    EXPECT_FALSE(it.ToNth(2));
    EXPECT_FALSE(it.ToNth(-1));
    EXPECT_TRUE(it.IsAtFirst());
    EXPECT_TRUE(it.ToNth(1));
    EXPECT_EQ(Shape(it.CurrentExpr()), "y");
    it.ToAfterLast();
    EXPECT_TRUE(it.IsAfterLast());
    it.ToFirst();
    EXPECT_TRUE(it.IsAtFirst());

    // Without a list the iterator is at neither end, and even position 0 is refused.
    ListElementIterator unbound;
    EXPECT_FALSE(unbound.IsAtFirst());
    EXPECT_FALSE(unbound.IsAfterLast());
    EXPECT_EQ(unbound.CurrentExpr(), nullptr);
    EXPECT_FALSE(unbound.ToNth(0));
}

TEST(ExprList, ElementsEvaluateInTheirRecord) {
    LodaxParser parser;
    std::unique_ptr<Lodax> record(parser.ParseRecordText("[a = 5; l = {a, 7, l[9]}]", true));
    ASSERT_TRUE(record);
    const ExprList* list = static_cast<const ExprList*>(record->Lookup("l"));
    ListElementIterator it(list);
    Value v;
    long long i = 0;
    // The element a is looked up in the record that holds the list, which gives 5.
    ASSERT_TRUE(it.CurrentValue(v));
    EXPECT_TRUE(v.IsIntegerValue(i) && i == 5);
    ExprTree* significant = nullptr;
    ASSERT_TRUE(it.NextValue(v, significant));
    // The significant tree is handed to the caller, who has to delete it.
    std::unique_ptr<ExprTree> owned(significant);
    EXPECT_TRUE(v.IsIntegerValue(i) && i == 7);
    EXPECT_EQ(Shape(significant), "7");
    ASSERT_TRUE(it.NextValue(v));  // whatever the element gives, the step succeeds
    // A marker value: if the failed step below wrote to v, the 1 would be gone.
    v.SetInt(1);
    EXPECT_FALSE(it.NextValue(v));  // past the last: value untouched
    EXPECT_TRUE(v.IsIntegerValue(i) && i == 1);

    EvalContext exhausted;
    // With no budget the element cannot be evaluated: the answer is false, the value is ERROR, and
    // the budget stays at 0 instead of going below.
    exhausted.budget = 0;
    it.ToFirst();
    EXPECT_FALSE(it.CurrentValue(v, &exhausted));
    EXPECT_TRUE(v.IsErrorValue());
    EXPECT_EQ(exhausted.budget, 0);
}

TEST(ExprList, EqualityAndPositionalEditing) {
    EXPECT_TRUE(ParseExpr("{}")->StructurallyEqual(ParseExpr("{}").get()));
    // A list with one undefined element is not an empty list: the lengths 1 and 0 already differ.
    EXPECT_FALSE(ParseExpr("{}")->StructurallyEqual(ParseExpr("{undefined}").get()));

    std::unique_ptr<ExprTree> tree = ParseExpr("{1, 2, 3, 4}");
    ExprList* list = static_cast<ExprList*>(tree.get());
    list->InsertBefore(0, Literal::MakeBool(true));
    // A position beyond the end appends, so false becomes the last element.
    list->InsertBefore(99, Literal::MakeBool(false));
    EXPECT_EQ(Shape(list), "{true 1 2 3 4 false}");
    list->RemoveAt(1);
    EXPECT_EQ(Shape(list), "{true 2 3 4 false}");
    // The end of the range is exclusive: positions 1 and 2, the elements 2 and 3, go, while 4 at
    // position 3 stays.
    list->RemoveRange(1, 3);
    EXPECT_EQ(Shape(list), "{true 4 false}");
    // The end is cut to the length of the list, so only false at position 2 goes. RemoveAt(7) then
    // finds nothing at that position and changes nothing.
    list->RemoveRange(2, 99);
    list->RemoveAt(7);
    EXPECT_EQ(Shape(list), "{true 4}");
}

}  // namespace
}  // namespace lodax
