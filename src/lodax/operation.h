// lodax::Operation, the node family of every operator: comparisons,
// arithmetic, logical and bitwise operators, shifts, parentheses, the
// subscript and the conditional.
//
// Invariants: a node owns its operands and deletes them with itself; the
// parent scope is never owned.  A chain of binary operators at one level
// («a || b || c ...», «a + b - c ...») is a tree that leans left, as high
// as the chain is long: every walk over a tree (deleting, copying,
// comparing, scoping, evaluating, flattening, printing) takes the left
// operands of such a chain in a loop (ChainLink below), so a chain of any
// length needs no more stack than one link.  Operation1 holds only unary kinds,
// OperationParens only Parentheses, Operation3 only Ternary (whose
// then-branch may be absent), Operation2 every binary kind.  Comparison,
// copying and scoping are written once, against OperatorKind and GetParts.
#ifndef LODAX_OPERATION_H
#define LODAX_OPERATION_H

#include <atomic>
#include <cstdint>
#include <typeinfo>
#include <vector>

#include "lodax/compiled_expr.h"
#include "lodax/expr_tree.h"

namespace lodax {

class Operation2;

class Operation : public ExprTree {
public:
    enum OpKind : int32_t {
        NoOp = 0,
        LessThan = 1,
        LessOrEqual = 2,
        NotEqual = 3,
        Equal = 4,
        GreaterOrEqual = 5,
        GreaterThan = 6,
        MetaEqual = 7,
        MetaNotEqual = 8,
        UnaryPlus = 9,
        UnaryMinus = 10,
        Add = 11,
        Subtract = 12,
        Multiply = 13,
        Divide = 14,
        Modulus = 15,
        LogicalNot = 16,
        LogicalOr = 17,
        LogicalAnd = 18,
        BitwiseNot = 19,
        BitwiseOr = 20,
        BitwiseXor = 21,
        BitwiseAnd = 22,
        LeftShift = 23,
        RightShift = 24,
        UnsignedRightShift = 25,
        Parentheses = 26,
        Subscript = 27,
        Ternary = 28,
    };
    static const int32_t kLastOpKind = Ternary;

    // Builds the node class that fits the kind and takes ownership of the
    // operands (not checked for null).  Null with library error 1 when memory
    // runs out; the operands are then still the caller's.
    static Operation* Create(OpKind kind, ExprTree* e1, ExprTree* e2 = nullptr, ExprTree* e3 = nullptr);

    // The enumeration name of a kind ("Add", "Ternary"); "" outside the table.
    static const char* OpKindName(int32_t kind);
    // Binding strength for the printer: 0 for the conditional up to 12 for the
    // subscript; -1 for NoOp and Parentheses.
    static int PrecedenceLevel(int32_t kind);
    // False only for the kinds that look at exceptional operands themselves:
    // MetaEqual, MetaNotEqual, LogicalOr, LogicalAnd and Ternary.
    static bool IsStrictOperator(int32_t kind);

    ~Operation() override;

    virtual OpKind OperatorKind() const { return NoOp; }
    // Whether evaluation has made a compiled form of the tree below this node.
    bool HasCompiledForm() const { return CompiledHandle() > kNotCompilable; }
    // The handle of that form (compiled_expr.h), or one of the two marks: a
    // compiled form that finds this tree through a reference runs its form
    // without the walk's calls.
    uint32_t CompiledHandle() const { return compiled_.load(std::memory_order_acquire); }
    // The kind and the operand pointers (absent ones null), still owned here.
    virtual void GetParts(OpKind& kind, ExprTree*& e1, ExprTree*& e2, ExprTree*& e3) const;

    Lodax* ScopeRecord() const override { return parent_scope_; }
    NodeKindCode KindOfNode() const override { return OP_NODE; }
    bool StructurallyEqual(const ExprTree* other) const override;
    void DoSetParentScope(Lodax* scope) override;
    bool DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const override;
    bool DoEvaluate(EvalContext& context, Value& value) const override;
    bool DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int* op_kind) const override;

protected:
    explicit Operation(OpKind kind) : kind_(kind) {}
    // Deep copies of the present operands into a new node of the same kind,
    // with the same parent scope; null (library error 1) on failure.
    ExprTree* CopyOperation() const;
    // A copy of a link over copies of its operands, the left one given
    // (taken over, deleted on failure); null (library error 1) on failure.
    static ExprTree* CopyLinkOver(const Operation2* link, ExprTree* left_copy);
    // Whether the chain that starts at the link `a` equals the tree `b`.
    static bool ChainsEqual(const ExprTree* a, const ExprTree* b);
    // Evaluation of a node of the kind over the operands (absent ones null).
    static bool EvaluateParts(EvalContext& context, Value& value, OpKind kind, const ExprTree* e1, const ExprTree* e2,
                              const ExprTree* e3);
    // The same for grouping parentheses, in a frame of its own: requirements
    // group every clause.
    static bool EvaluateGrouped(EvalContext& context, Value& value, const ExprTree* operand);
    // The same for a binary operator (most of a requirement's other nodes),
    // in a frame of its own without the three-operand path's.
    static bool EvaluateBinary(EvalContext& context, Value& value, OpKind kind, const ExprTree* e1, const ExprTree* e2);
    // The rest of a binary node's evaluation once its left operand's value
    // is known.
    static bool EvaluateWithLeft(EvalContext& context, Value& value, OpKind kind, Value& left, const ExprTree* e2);
    // The operand values and significant trees of a node (operation_eval.cpp).
    struct Operands;
    static bool SignificantOfChain(EvalContext& context, const ExprTree* left, Value& value, ExprTree*& significant);
    // The significant tree and the value of a node over its evaluated
    // operands, which it takes.
    static bool SignificantOver(EvalContext& context, OpKind kind, Operands& operands, Value& value,
                                ExprTree*& significant);
    // A binary node whose left operand is a link of a chain.
    static bool EvaluateChain(EvalContext& context, Value& value, OpKind kind, const ExprTree* e1, const ExprTree* e2);

    Lodax* parent_scope_ = nullptr;
    const OpKind kind_;
    // The handle of the compiled form of the tree this node is the root of,
    // in the padding after the kind.
    mutable std::atomic<uint32_t> compiled_{kNotCompiledYet};
};

// Deletes the links of a chain down the left operands from `left` one by
// one, each with its right operand, and answers the operand at the foot of
// the chain (still to be deleted): a node's destructor thus deletes a chain
// of any length without recursing along it.
ExprTree* DeleteChainLinks(ExprTree* left);

// A node of one kind with N operand slots, which it owns (an absent
// operand is null); the node classes below only name their slots.
template <int N>
class OperationOf : public Operation {
public:
    ~OperationOf() override {
        const uint32_t handle = compiled_.load(std::memory_order_acquire);
        if (handle > kNotCompilable) ReleaseCompiledForm(handle);
        if (N == 2) operands_[0] = DeleteChainLinks(operands_[0]);
        for (ExprTree* operand : operands_) delete operand;
    }
    ExprTree* Copy() const override { return CopyOperation(); }
    OpKind OperatorKind() const final { return kind_; }
    // The operand in a slot (null when absent), still owned here.
    ExprTree* Operand(int slot) const { return slot < N ? operands_[slot] : nullptr; }
    // The operand in a slot, which the caller now owns; the slot is left
    // empty.  Only for taking a node apart before deleting it.
    ExprTree* TakeOperand(int slot) {
        ExprTree* operand = operands_[slot];
        operands_[slot] = nullptr;
        return operand;
    }
    // Through the tree's compiled form when it has one, else straight to
    // the operands, without asking for them through GetParts.
    bool DoEvaluate(EvalContext& context, Value& value) const final {
        bool ok = false;
        if (EvaluateCompiled(this, compiled_, context, value, ok)) return ok;
        if (N == 1 && kind_ == Parentheses) return EvaluateGrouped(context, value, Operand(0));
        if (N == 2) return EvaluateBinary(context, value, kind_, Operand(0), Operand(1));
        return EvaluateParts(context, value, kind_, Operand(0), Operand(1), Operand(2));
    }
    void GetParts(OpKind& kind, ExprTree*& e1, ExprTree*& e2, ExprTree*& e3) const override {
        kind = kind_;
        e1 = Operand(0);
        e2 = Operand(1);
        e3 = Operand(2);
    }

protected:
    template <typename... Operands>
    explicit OperationOf(OpKind kind, Operands... operands) : Operation(kind), operands_{operands...} {
        static_assert(sizeof...(Operands) == N, "one operand per slot");
    }

private:
    ExprTree* operands_[N];
};

class OperationParens : public OperationOf<1> {
public:
    explicit OperationParens(ExprTree* operand) : OperationOf(Parentheses, operand) {}
};

class Operation1 : public OperationOf<1> {
public:
    Operation1(OpKind kind, ExprTree* operand) : OperationOf(kind, operand) {}
};

class Operation2 : public OperationOf<2> {
public:
    Operation2(OpKind kind, ExprTree* left, ExprTree* right) : OperationOf(kind, left, right) {}
};

// The then-branch is absent in the form c ?: b.
class Operation3 : public OperationOf<3> {
public:
    Operation3(ExprTree* condition, ExprTree* then_branch, ExprTree* else_branch)
        : OperationOf(Ternary, condition, then_branch, else_branch) {}
};

// The binary node whose left operand a walk takes in the same frame as the
// node itself, when `node` is one (every binary operator but the
// subscript, whose left operand nests as a postfix); null otherwise.  A
// type compare and a load: every binary node evaluated by a walk asks.
inline const Operation2* ChainLink(const ExprTree* node) {
    if (!node || typeid(*node) != typeid(Operation2)) return nullptr;
    const Operation2* link = static_cast<const Operation2*>(node);
    return link->OperatorKind() != Operation::Subscript ? link : nullptr;
}

// Appends the links of the chain that starts at `left` (a node's left
// operand) down the left operands, the highest first: nothing when `left`
// is no link.  The operand at the foot is ChainFoot's.
void ChainFrom(const ExprTree* left, std::vector<const Operation2*>& links);
inline const ExprTree* ChainFoot(const ExprTree* left, const std::vector<const Operation2*>& links) {
    return links.empty() ? left : links.back()->Operand(0);
}

// ChainFrom's links, held on the stack for a chain of up to kInline links
// (most expressions' chains): the walks that evaluate and flatten then
// allocate nothing for them.
class ChainLinks {
public:
    explicit ChainLinks(const ExprTree* left) : left_(left) {
        for (const Operation2* link = ChainLink(left); link; link = ChainLink(link->Operand(0))) {
            Add(link);
        }
    }
    // Only the links a writer sets down without parentheses: each binds at
    // least as tightly as the one above it, the first as `level`.
    ChainLinks(const ExprTree* left, int level) : left_(left) {
        for (const Operation2* link = ChainLink(left); link; link = ChainLink(link->Operand(0))) {
            const int link_level = Operation::PrecedenceLevel(link->OperatorKind());
            if (link_level < level) break;
            Add(link);
            level = link_level;
        }
    }
    size_t size() const { return size_; }
    const Operation2* operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
    // The operand at the foot of the chain (`left` itself for no links).
    const ExprTree* Foot() const { return size_ == 0 ? left_ : (*this)[size_ - 1]->Operand(0); }

private:
    void Add(const Operation2* link) {
        if (size_ < kInline) {
            inline_[size_] = link;
        } else {
            more_.push_back(link);
        }
        ++size_;
    }

    static const size_t kInline = 16;
    const ExprTree* left_;
    const Operation2* inline_[kInline];
    std::vector<const Operation2*> more_;
    size_t size_ = 0;
};

// A node of the kind over a Literal of the value and the tree, in that
// order (or the reverse).  Null when the tree is null or a node cannot be
// made; the tree then stays the caller's.
Operation* MakeOperationWithLiteralLeft(Operation::OpKind kind, const Value& value, ExprTree* tree);
Operation* MakeOperationWithLiteralRight(Operation::OpKind kind, ExprTree* tree, const Value& value);

}  // namespace lodax

#endif
