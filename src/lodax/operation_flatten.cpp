// Partial evaluation (flattening) of the operation nodes: what can be
// computed in the context is folded into values, what cannot stays as a
// residual tree.  The associative kinds (+ * || && | ^ &) gather their
// constants across nested nodes of the same kind, so «a + 1 + 2» leaves
// «3 + a».
//
// Invariants: every tree built here is owned by exactly one Side or by the
// caller; on any failure all of them are deleted, the pending kind is 0 and
// the answer is false.  A flattened side is one of: a value; a plain tree
// (pending 0); or a partial «V P X», a tree X, a value V and a pending
// operator kind P that still has to be applied to them.  The links of a
// chain of binary operators below a node are flattened in its frame, from
// the foot of the chain up.
#include <memory>
#include <utility>

#include "lodax/literal.h"
#include "lodax/internal/operate.h"
#include "lodax/operation.h"
#include "lodax/value.h"

namespace lodax {

namespace {

using OpKind = Operation::OpKind;

struct Side {
    Value value;
    std::unique_ptr<ExprTree> tree;
    int pending = 0;
    // A partial whose value was gathered from the right of its tree alone
    // («X P V», as a chain's link with a constant right operand reads):
    // written so when X is a chain's link, the chain keeps leaning left
    // instead of nesting a level at every link.
    bool value_right = false;

    bool IsValue() const { return !tree; }
    bool IsPlain() const { return tree && pending == 0; }
    bool IsPartial() const { return tree && pending != 0; }
};

bool FlattenSide(const ExprTree* expr, EvalContext& context, Side& side, bool want_pending) {
    side.pending = 0;
    ExprTree* tree = nullptr;
    bool ok = expr->DoFlatten(context, side.value, tree, want_pending ? &side.pending : nullptr);
    side.value_right = false;
    side.tree.reset(tree);
    if (!side.tree) side.pending = 0;
    return ok;
}

// A new node over the operands, which it owns from then on; null (operands
// deleted) when it cannot be made.
ExprTree* MakeNode(int kind, ExprTree* e1, ExprTree* e2 = nullptr, ExprTree* e3 = nullptr) {
    Operation* op = e1 ? Operation::Create(static_cast<OpKind>(kind), e1, e2, e3) : nullptr;
    if (!op) {
        delete e1;
        delete e2;
        delete e3;
    }
    return op;
}

// «V P X» as a tree; «X P V» when the value came from the right of X
// alone and X is a chain's link.  Takes the tree; null when a node or the
// literal cannot be made.
ExprTree* PartialAsTree(int pending, const Value& value, ExprTree* tree, bool value_right) {
    ExprTree* literal = Literal::CreateFromValue(value, 0);
    if (!literal) {
        delete tree;
        return nullptr;
    }
    if (value_right && ChainLink(tree)) return MakeNode(pending, tree, literal);
    return MakeNode(pending, literal, tree);
}

// The side as one tree: a plain tree as it is, a partial as PartialAsTree
// writes it, a value as a Literal.  Null when a node or literal cannot be
// made.
ExprTree* TakeTree(Side& side) {
    if (side.IsValue()) return Literal::CreateFromValue(side.value, 0);
    ExprTree* tree = side.tree.release();
    if (side.pending == 0) return tree;
    int pending = side.pending;
    side.pending = 0;
    return PartialAsTree(pending, side.value, tree, side.value_right);
}

Value Apply(int kind, const Value& left, const Value& right) {
    Value a = left, b = right, third, result;
    Operate(static_cast<OpKind>(kind), a, b, third, true, true, false, result, nullptr);
    return result;
}

// A unary operator or parentheses: folded when the operand is a value.
bool FlattenUnary(OpKind kind, const ExprTree* operand_expr, EvalContext& context, Value& value, ExprTree*& residual) {
    Side operand;
    if (!FlattenSide(operand_expr, context, operand, false)) return false;
    if (operand.tree) {
        residual = MakeNode(kind, operand.tree.release());
        return residual != nullptr;
    }
    if (kind == Operation::Parentheses) {
        value = operand.value;
    } else {
        Value absent;
        Operate(kind, operand.value, absent, absent, true, false, false, value, nullptr);
    }
    return true;
}

// A condition that is not known (or UNDEFINED) keeps the whole «c ? a : b»
// with both branches flattened.
bool KeepTernary(Side& condition, ExprTree* const parts[3], EvalContext& context, ExprTree*& residual) {
    ExprTree* cond = condition.tree ? condition.tree.release() : parts[0]->Copy();
    if (!cond) return false;
    std::unique_ptr<ExprTree> cond_owner(cond);
    ExprTree* then_tree = nullptr;
    if (parts[1]) {
        Side then_side;
        if (!FlattenSide(parts[1], context, then_side, false)) return false;
        if (!(then_tree = TakeTree(then_side))) return false;
    }
    std::unique_ptr<ExprTree> then_owner(then_tree);
    Side else_side;
    if (!FlattenSide(parts[2], context, else_side, false)) return false;
    ExprTree* else_tree = TakeTree(else_side);
    if (!else_tree) return false;
    Operation* op = Operation::Create(Operation::Ternary, cond_owner.get(), then_owner.get(), else_tree);
    if (!op) {
        delete else_tree;
        return false;
    }
    cond_owner.release();
    then_owner.release();
    residual = op;
    return true;
}

bool FlattenTernary(ExprTree* const parts[3], EvalContext& context, Value& value, ExprTree*& residual) {
    Side condition;
    if (!FlattenSide(parts[0], context, condition, false)) return false;
    if (condition.tree || condition.value.IsUndefinedValue()) {
        return KeepTernary(condition, parts, context, residual);
    }
    if (!parts[1]) {  // c ?: b with a condition other than UNDEFINED
        value = condition.value;
        return true;
    }
    bool chosen = false;
    if (!condition.value.IsBooleanEquivalent(chosen)) {
        value.SetError();
        return true;
    }
    return (chosen ? parts[1] : parts[2])->DoFlatten(context, value, residual, nullptr);
}

// The non-associative binary kinds (comparisons, - / %, shifts,
// subscript): folded when both sides are values.  The left side is
// flattened already.
bool FlattenBinaryWithLeft(OpKind kind, Side& left, const ExprTree* right_expr, EvalContext& context, Value& value,
                           ExprTree*& residual) {
    Side right;
    if (!FlattenSide(right_expr, context, right, false)) return false;
    if (left.IsValue() && right.IsValue()) {
        Value third;
        Operate(kind, left.value, right.value, third, true, true, false, value, nullptr);
        return true;
    }
    ExprTree* l = TakeTree(left);
    ExprTree* r = l ? TakeTree(right) : nullptr;
    if (!r) {
        delete l;
        return false;
    }
    residual = MakeNode(kind, l, r);
    return residual != nullptr;
}

// What an associative node flattens to: `tree`, and when `pending` is not
// 0 the value `combined` still to be applied to it.
struct Combined {
    Value value;
    std::unique_ptr<ExprTree> tree;
    int pending = 0;
    bool value_right = false;  // as Side's
};

// Both sides as one plain tree of this kind.
bool JoinAsPlainTree(int kind, Side& left, Side& right, Combined& out) {
    ExprTree* l = TakeTree(left);
    ExprTree* r = l ? TakeTree(right) : nullptr;
    if (!r) {
        delete l;
        return false;
    }
    out.tree.reset(MakeNode(kind, l, r));
    return out.tree != nullptr;
}

// At least one side is a partial of this kind: its constant gathers with
// the other side's, its tree joins the other's.
bool MergeSameKindPartials(int kind, Side& left, Side& right, bool left_k, bool right_k, Combined& out) {
    // A partial of another kind becomes a plain tree first.
    for (Side* side : {&left, &right}) {
        if (side->IsPartial() && side->pending != kind) {
            side->tree.reset(TakeTree(*side));
            if (!side->tree) return false;
        }
    }
    out.pending = kind;
    if (left_k && right_k) {
        out.tree.reset(MakeNode(kind, left.tree.release(), right.tree.release()));
        out.value = Apply(kind, left.value, right.value);
    } else {
        Side& partial = left_k ? left : right;
        Side& other = left_k ? right : left;
        if (other.IsValue()) {
            out.value = Apply(kind, left.value, right.value);
            out.tree = std::move(partial.tree);
            out.value_right = left_k && left.value_right;
        } else {
            ExprTree* p = partial.tree.release();
            ExprTree* o = other.tree.release();
            out.tree.reset(left_k ? MakeNode(kind, p, o) : MakeNode(kind, o, p));
            out.value = partial.value;
        }
    }
    return out.tree != nullptr;
}

// Two sides, not both values, of an associative kind.
bool CombineSides(int kind, Side& left, Side& right, Combined& out) {
    if (left.IsValue() && right.IsPlain()) {
        out.tree = std::move(right.tree);
        out.value = left.value;
        out.pending = kind;
        return true;
    }
    if (right.IsValue() && left.IsPlain()) {
        out.tree = std::move(left.tree);
        out.value = right.value;
        out.pending = kind;
        out.value_right = true;
        return true;
    }
    if (left.IsPlain() && right.IsPlain()) {
        out.tree.reset(MakeNode(kind, left.tree.release(), right.tree.release()));
        return out.tree != nullptr;
    }
    const bool left_k = left.IsPartial() && left.pending == kind;
    const bool right_k = right.IsPartial() && right.pending == kind;
    if (!left_k && !right_k) return JoinAsPlainTree(kind, left, right, out);
    return MergeSameKindPartials(kind, left, right, left_k, right_k, out);
}

// The result to the caller: a plain tree; a partial handed up to a caller
// that gathers (op_kind, and value_right when the caller keeps it); or the
// partial's tree built here.
bool HandOver(Combined& combined, Value& value, ExprTree*& residual, int* op_kind, bool* value_right) {
    if (combined.pending == 0) {
        residual = combined.tree.release();
        return true;
    }
    if (op_kind) {
        *op_kind = combined.pending;
        value = combined.value;
        residual = combined.tree.release();
        if (value_right) *value_right = combined.value_right;
        return true;
    }
    residual = PartialAsTree(combined.pending, combined.value, combined.tree.release(), combined.value_right);
    return residual != nullptr;
}

// The associative kinds (+ * || && | ^ &), gathering constants across
// nested nodes of the same kind.  The left side is flattened already (with
// its pending kind).
bool FlattenAssociativeWithLeft(OpKind kind, Side& left, const ExprTree* right_expr, EvalContext& context, Value& value,
                                ExprTree*& residual, int* op_kind, bool* value_right) {
    Side right;
    if (!FlattenSide(right_expr, context, right, true)) return false;

    if ((kind == Operation::LogicalOr || kind == Operation::LogicalAnd) && left.IsValue() != right.IsValue()) {
        // One known side may settle the result whatever the other turns out to be.
        Value unknown;
        Value settled = Apply(kind, left.IsValue() ? left.value : unknown, right.IsValue() ? right.value : unknown);
        if (settled.IsBooleanValue()) {
            value = settled;
            return true;
        }
    }
    if (left.IsValue() && right.IsValue()) {
        value = Apply(kind, left.value, right.value);
        return true;
    }
    Combined combined;
    if (!CombineSides(kind, left, right, combined)) return false;
    return HandOver(combined, value, residual, op_kind, value_right);
}

bool IsAssociative(OpKind kind) {
    switch (kind) {
        case Operation::Add:
        case Operation::Multiply:
        case Operation::LogicalOr:
        case Operation::LogicalAnd:
        case Operation::BitwiseOr:
        case Operation::BitwiseXor:
        case Operation::BitwiseAnd: return true;
        default: return false;
    }
}

// A binary node over its flattened left side and its right operand.
bool FlattenWithLeft(OpKind kind, Side& left, const ExprTree* right_expr, EvalContext& context, Value& value,
                     ExprTree*& residual, int* op_kind, bool* value_right = nullptr) {
    if (IsAssociative(kind)) {
        return FlattenAssociativeWithLeft(kind, left, right_expr, context, value, residual, op_kind, value_right);
    }
    return FlattenBinaryWithLeft(kind, left, right_expr, context, value, residual);
}

// A binary node whose left operand is a link of a chain: the links below
// are flattened from the foot of the chain up in this frame, each handing
// the one above the side its own flattening would hand it (a partial to
// an associative kind, a tree otherwise).
bool FlattenChain(OpKind kind, const ExprTree* left_expr, const ExprTree* right_expr, EvalContext& context,
                  Value& value, ExprTree*& residual, int* op_kind) {
    const ChainLinks links(left_expr);
    Side side;
    const bool foot_pending = IsAssociative(links[links.size() - 1]->OperatorKind());
    if (!FlattenSide(links.Foot(), context, side, foot_pending)) return false;
    for (size_t i = links.size(); i-- > 0;) {
        const OpKind above = i == 0 ? kind : links[i - 1]->OperatorKind();
        Side next;
        ExprTree* tree = nullptr;
        const bool ok = FlattenWithLeft(links[i]->OperatorKind(), side, links[i]->Operand(1), context, next.value, tree,
                                        IsAssociative(above) ? &next.pending : nullptr, &next.value_right);
        next.tree.reset(tree);
        if (!next.tree) next.pending = 0;
        if (!ok) return false;
        side = std::move(next);
    }
    return FlattenWithLeft(kind, side, right_expr, context, value, residual, op_kind);
}

}  // namespace

bool Operation::DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int* op_kind) const {
    residual = nullptr;
    if (op_kind) *op_kind = 0;
    NestingGuard nesting(context);
    if (!nesting.Ok(value)) return false;
    OpKind kind;
    ExprTree* parts[3];
    GetParts(kind, parts[0], parts[1], parts[2]);

    switch (kind) {
        case Parentheses:
        case UnaryPlus:
        case UnaryMinus:
        case LogicalNot:
        case BitwiseNot: return FlattenUnary(kind, parts[0], context, value, residual);
        case Ternary: return FlattenTernary(parts, context, value, residual);
        default: break;
    }
    if (kind == Subscript) {
        Side left;
        if (!FlattenSide(parts[0], context, left, false)) return false;
        return FlattenBinaryWithLeft(kind, left, parts[1], context, value, residual);
    }
    if (ChainLink(parts[0])) {
        return FlattenChain(kind, parts[0], parts[1], context, value, residual, op_kind);
    }
    Side left;
    if (!FlattenSide(parts[0], context, left, IsAssociative(kind))) return false;
    return FlattenWithLeft(kind, left, parts[1], context, value, residual, op_kind);
}

}  // namespace lodax
