// Evaluation of the operation nodes: operands in order with the
// short-circuits of ||, && and the conditional, then the operator applied to
// the operand values; and the evaluation that also builds the significant
// subexpression.
//
// Invariants: an operand's failed evaluation makes the node ERROR and
// false at once.  Only a boolean-equivalent first operand short-circuits:
// a true left of ||, a false left of &&, the branch of c ? a : b that is
// not chosen, and c ?: b with a false c.  The significant form evaluates
// every operand.
#include <memory>

#include "lodax/internal/evaluate_node.h"
#include "lodax/internal/operate.h"
#include "lodax/operation.h"
#include "lodax/internal/operation_settle.h"
#include "lodax/value.h"

namespace lodax {

namespace {

inline bool EvaluateInto(const ExprTree* tree, EvalContext& context, Value& value) {
    if (EvaluateNode(tree, context, value)) return true;
    value.SetError();
    return false;
}

}  // namespace

// The operand values and significant trees of a node, and which are
// present.
struct Operation::Operands {
    Value values[3];
    std::unique_ptr<ExprTree> trees[3];
    bool present[3] = {false, false, false};
};

bool Operation::DoEvaluate(EvalContext& context, Value& value) const {
    OpKind kind;
    ExprTree* parts[3];
    GetParts(kind, parts[0], parts[1], parts[2]);
    return EvaluateParts(context, value, kind, parts[0], parts[1], parts[2]);
}

bool Operation::EvaluateGrouped(EvalContext& context, Value& value, const ExprTree* operand) {
    // The operand's value is the node's, evaluated into the caller's value
    // rather than copied there.
    value.Clear();
    return !operand || EvaluateInto(operand, context, value);
}

bool Operation::EvaluateBinary(EvalContext& context, Value& value, OpKind kind, const ExprTree* e1,
                               const ExprTree* e2) {
    if (!e1 || !e2 || kind == Ternary || kind == Parentheses) {
        return EvaluateParts(context, value, kind, e1, e2, nullptr);
    }
    if (kind != Subscript && ChainLink(e1)) return EvaluateChain(context, value, kind, e1, e2);
    // Two operand values, the short-circuits of || and &&, then the
    // operator.
    Value left;
    if (!EvaluateInto(e1, context, left)) {
        value.SetError();
        return false;
    }
    return EvaluateWithLeft(context, value, kind, left, e2);
}

bool Operation::EvaluateWithLeft(EvalContext& context, Value& value, OpKind kind, Value& left, const ExprTree* e2) {
    bool truth = false;
    if ((kind == LogicalOr || kind == LogicalAnd) && left.IsBooleanEquivalent(truth) && truth == (kind == LogicalOr)) {
        value.SetBool(truth);
        return true;
    }
    Value right;
    if (!EvaluateInto(e2, context, right)) {
        value.SetError();
        return false;
    }
    if (SettleCommonShape(kind, left, right, value)) return true;
    Value absent;
    Operate(kind, left, right, absent, true, true, false, value, &context);
    return true;
}

// The links below are evaluated from the foot of the chain up, in this
// frame: each link's value is the left operand of the one above, as the
// walk into each left operand would give it, short-circuits and failures
// included.  The highest link with a compiled form (a plain part of a
// chain that is not plain as a whole) runs that form here, for itself and
// everything below it, as its own evaluation would.
bool Operation::EvaluateChain(EvalContext& context, Value& value, OpKind kind, const ExprTree* e1, const ExprTree* e2) {
    const ChainLinks links(e1);
    Value values[2];
    Value* left = &values[0];
    size_t below = links.size();
    bool ok = false;
    for (size_t i = 0; i < links.size(); ++i) {
        if (EvaluateCompiled(links[i], links[i]->compiled_, context, *left, ok)) {
            below = i;
            break;
        }
    }
    if (below == links.size()) ok = EvaluateInto(links.Foot(), context, *left);
    if (!ok) {
        value.SetError();
        return false;
    }
    for (size_t i = below; i-- > 0;) {
        Value* result = left == &values[0] ? &values[1] : &values[0];
        result->Clear();
        if (!EvaluateWithLeft(context, *result, links[i]->OperatorKind(), *left, links[i]->Operand(1))) {
            value.SetError();
            return false;
        }
        left = result;
    }
    return EvaluateWithLeft(context, value, kind, *left, e2);
}

bool Operation::EvaluateParts(EvalContext& context, Value& value, OpKind kind, const ExprTree* e1, const ExprTree* e2,
                              const ExprTree* e3) {
    const ExprTree* const parts[3] = {e1, e2, e3};
    if (kind == Parentheses) return EvaluateGrouped(context, value, e1);
    if (e1 && e2 && !e3 && kind != Ternary) return EvaluateBinary(context, value, kind, e1, e2);
    Value operands[3];
    if (parts[0] && !EvaluateInto(parts[0], context, operands[0])) {
        value.SetError();
        return false;
    }

    // Short-circuits look at the first operand only.  Everything else,
    // including the else-branch of c ?: b after a true c, is evaluated, so a
    // function called there runs exactly as the operator's rules say.
    bool truth = false;
    if (operands[0].IsBooleanEquivalent(truth)) {
        if (kind == LogicalOr && truth) {
            value.SetBool(true);
            return true;
        }
        if (kind == LogicalAnd && !truth) {
            value.SetBool(false);
            return true;
        }
        if (kind == Ternary && parts[1]) {
            if (EvaluateInto(truth ? parts[1] : parts[2], context, value)) return true;
            value.SetError();
            return false;
        }
        if (kind == Ternary && !truth) {  // c ?: b with a false c
            value = operands[0];
            return true;
        }
    }

    for (int i = 1; i < 3; ++i) {
        if (parts[i] && !EvaluateInto(parts[i], context, operands[i])) {
            value.SetError();
            return false;
        }
    }
    if (parts[0] && parts[1] && !parts[2] && SettleCommonShape(kind, operands[0], operands[1], value)) {
        return true;
    }
    Operate(kind, operands[0], operands[1], operands[2], parts[0] != nullptr, parts[1] != nullptr, parts[2] != nullptr,
            value, &context);
    return true;
}

bool Operation::DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const {
    significant = nullptr;
    OpKind kind;
    ExprTree* parts[3];
    GetParts(kind, parts[0], parts[1], parts[2]);
    Operands operands;
    for (int i = 0; i < 3; ++i) {
        if (!parts[i]) continue;
        ExprTree* tree = nullptr;
        bool ok = i == 0 && ChainLink(this) ? SignificantOfChain(context, parts[0], operands.values[0], tree)
                                            : parts[i]->EvaluateSignificantInState(context, operands.values[i], tree);
        operands.trees[i].reset(tree);
        if (!ok) {
            value.SetError();
            return false;
        }
        operands.present[i] = true;
    }
    return SignificantOver(context, kind, operands, value, significant);
}

// The chain down the left operands from the link `left`, from its foot
// up in this frame, each link as DoEvaluateSignificant gives it.
bool Operation::SignificantOfChain(EvalContext& context, const ExprTree* left, Value& value, ExprTree*& significant) {
    const ChainLinks links(left);
    significant = nullptr;
    if (!links.Foot()->EvaluateSignificantInState(context, value, significant)) {
        delete significant;
        significant = nullptr;
        return false;
    }
    for (size_t i = links.size(); i-- > 0;) {
        Operands operands;
        operands.values[0] = std::move(value);
        operands.trees[0].reset(significant);
        operands.present[0] = true;
        significant = nullptr;
        ExprTree* tree = nullptr;
        const bool ok = links[i]->Operand(1)->EvaluateSignificantInState(context, operands.values[1], tree);
        operands.trees[1].reset(tree);
        operands.present[1] = true;
        value.Clear();
        if (!ok || !SignificantOver(context, links[i]->OperatorKind(), operands, value, significant)) {
            value.SetError();
            return false;
        }
    }
    return true;
}

bool Operation::SignificantOver(EvalContext& context, OpKind kind, Operands& operands, Value& value,
                                ExprTree*& significant) {
    Value(&values)[3] = operands.values;
    std::unique_ptr<ExprTree>(&trees)[3] = operands.trees;
    const bool* present = operands.present;
    bool exceptional[3];
    for (int i = 0; i < 3; ++i) exceptional[i] = present[i] && values[i].IsExceptional();
    int mask = Operate(kind, values[0], values[1], values[2], present[0], present[1], present[2], value, &context);
    for (int i = 0; i < 3; ++i) {
        if (!(mask & (1 << i))) trees[i].reset();
    }

    auto node_over_present = [&]() -> ExprTree* {
        Operation* op = Create(kind, trees[0].get(), trees[1].get(), trees[2].get());
        if (op) {
            for (auto& t : trees) t.release();
        }
        return op;
    };
    auto first_kept = [&]() -> ExprTree* {
        for (auto& t : trees) {
            if (t) return t.release();
        }
        return nullptr;
    };

    switch (kind) {
        case UnaryPlus:
        case UnaryMinus:
        case LogicalNot:
        case BitwiseNot:
        case Parentheses: significant = exceptional[0] ? trees[0].release() : node_over_present(); break;
        case MetaEqual:
        case MetaNotEqual: significant = node_over_present(); break;
        case LogicalOr:
        case LogicalAnd: significant = (trees[0] && trees[1]) ? node_over_present() : first_kept(); break;
        case Ternary:
            if (trees[1]) {
                significant = trees[1].release();
            } else if (trees[2]) {
                significant = trees[2].release();
            } else {
                significant = trees[0].release();
            }
            break;
        default:
            // The other strict binary kinds.  A subscript that misses keeps only
            // its index, so a node over both is built only when both are kept.
            if (!exceptional[0] && !exceptional[1] && trees[0] && trees[1]) {
                significant = node_over_present();
            } else {
                significant = first_kept();
            }
    }
    return significant != nullptr;
}

}  // namespace lodax
