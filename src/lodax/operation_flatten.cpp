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
// operator kind P that still has to be applied to them.
#include <memory>

#include "lodax/literal.h"
#include "lodax/operate.h"
#include "lodax/operation.h"
#include "lodax/value.h"

namespace lodax {

namespace {

using OpKind = Operation::OpKind;

struct Side {
  Value value;
  std::unique_ptr<ExprTree> tree;
  int pending = 0;

  bool IsValue() const { return !tree; }
  bool IsPlain() const { return tree && pending == 0; }
  bool IsPartial() const { return tree && pending != 0; }
};

bool FlattenSide(const ExprTree* expr, EvalContext& context, Side& side, bool want_pending) {
  side.pending = 0;
  ExprTree* tree = nullptr;
  bool ok = expr->DoFlatten(context, side.value, tree, want_pending ? &side.pending : nullptr);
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

// The side as one tree: a plain tree as it is, a partial as «V P X», a
// value as a Literal.  Null when a node or literal cannot be made.
ExprTree* TakeTree(Side& side) {
  if (side.IsValue()) return Literal::CreateFromValue(side.value, 0);
  ExprTree* tree = side.tree.release();
  if (side.pending == 0) return tree;
  ExprTree* literal = Literal::CreateFromValue(side.value, 0);
  if (!literal) {
    delete tree;
    return nullptr;
  }
  int pending = side.pending;
  side.pending = 0;
  return MakeNode(pending, literal, tree);
}

Value Apply(int kind, const Value& left, const Value& right) {
  Value a = left, b = right, third, result;
  Operate(static_cast<OpKind>(kind), a, b, third, true, true, false, result, nullptr);
  return result;
}

}  // namespace

bool Operation::DoFlatten(EvalContext& context, Value& value, ExprTree*& residual,
                          int* op_kind) const {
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
    case BitwiseNot: {
      Side operand;
      if (!FlattenSide(parts[0], context, operand, false)) return false;
      if (operand.tree) {
        residual = MakeNode(kind, operand.tree.release());
        return residual != nullptr;
      }
      if (kind == Parentheses) {
        value = operand.value;
      } else {
        Value absent;
        Operate(kind, operand.value, absent, absent, true, false, false, value, nullptr);
      }
      return true;
    }

    case Ternary: {
      Side condition;
      if (!FlattenSide(parts[0], context, condition, false)) return false;
      if (condition.tree || condition.value.IsUndefinedValue()) {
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
        Operation* op = Create(Ternary, cond_owner.get(), then_owner.get(), else_tree);
        if (!op) {
          delete else_tree;
          return false;
        }
        cond_owner.release();
        then_owner.release();
        residual = op;
        return true;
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

    case Add:
    case Multiply:
    case LogicalOr:
    case LogicalAnd:
    case BitwiseOr:
    case BitwiseXor:
    case BitwiseAnd:
      break;  // below

    default: {  // comparisons, - / %, shifts, subscript
      Side left, right;
      if (!FlattenSide(parts[0], context, left, false)) return false;
      if (!FlattenSide(parts[1], context, right, false)) return false;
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
  }

  // The associative kinds.
  Side left, right;
  if (!FlattenSide(parts[0], context, left, true)) return false;
  if (!FlattenSide(parts[1], context, right, true)) return false;

  if ((kind == LogicalOr || kind == LogicalAnd) && left.IsValue() != right.IsValue()) {
    // One known side may settle the result whatever the other turns out to be.
    Value unknown;
    Value settled = Apply(kind, left.IsValue() ? left.value : unknown,
                          right.IsValue() ? right.value : unknown);
    if (settled.IsBooleanValue()) {
      value = settled;
      return true;
    }
  }

  Value combined;
  std::unique_ptr<ExprTree> tree;
  int pending = 0;
  if (left.IsValue() && right.IsValue()) {
    value = Apply(kind, left.value, right.value);
    return true;
  } else if (left.IsValue() && right.IsPlain()) {
    tree = std::move(right.tree);
    combined = left.value;
    pending = kind;
  } else if (right.IsValue() && left.IsPlain()) {
    tree = std::move(left.tree);
    combined = right.value;
    pending = kind;
  } else if (left.IsPlain() && right.IsPlain()) {
    tree.reset(MakeNode(kind, left.tree.release(), right.tree.release()));
    if (!tree) return false;
  } else {
    const bool left_k = left.IsPartial() && left.pending == kind;
    const bool right_k = right.IsPartial() && right.pending == kind;
    if (!left_k && !right_k) {
      ExprTree* l = TakeTree(left);
      ExprTree* r = l ? TakeTree(right) : nullptr;
      if (!r) {
        delete l;
        return false;
      }
      tree.reset(MakeNode(kind, l, r));
      if (!tree) return false;
    } else {
      // A partial of another kind becomes a plain tree first.
      for (Side* side : {&left, &right}) {
        if (side->IsPartial() && side->pending != kind) {
          side->tree.reset(TakeTree(*side));
          if (!side->tree) return false;
        }
      }
      pending = kind;
      if (left_k && right_k) {
        tree.reset(MakeNode(kind, left.tree.release(), right.tree.release()));
        combined = Apply(kind, left.value, right.value);
      } else {
        Side& partial = left_k ? left : right;
        Side& other = left_k ? right : left;
        if (other.IsValue()) {
          combined = Apply(kind, left.value, right.value);
          tree = std::move(partial.tree);
        } else {
          ExprTree* p = partial.tree.release();
          ExprTree* o = other.tree.release();
          tree.reset(left_k ? MakeNode(kind, p, o) : MakeNode(kind, o, p));
          combined = partial.value;
        }
      }
      if (!tree) return false;
    }
  }

  if (pending == 0) {
    residual = tree.release();
    return true;
  }
  if (op_kind) {
    *op_kind = pending;
    value = combined;
    residual = tree.release();
    return true;
  }
  ExprTree* literal = Literal::CreateFromValue(combined, 0);
  if (!literal) return false;
  residual = MakeNode(pending, literal, tree.release());
  return residual != nullptr;
}

}  // namespace lodax
