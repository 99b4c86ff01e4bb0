// lodax::EvaluateNode, one node evaluated as a step of a larger evaluation:
// what ExprTree::EvaluateInState does, inline for the operators and
// references that evaluate their operands and the expressions they name.
//
// Invariants: one level of nesting is taken for the node's evaluation and
// given back afterwards; past the nesting bound the value is ERROR and the
// answer false without evaluating the node; with the debug trace on, every
// node but a literal and an operator writes its line after its evaluation.
#ifndef LODAX_EVALUATE_NODE_H
#define LODAX_EVALUATE_NODE_H

#include "lodax/expr_tree.h"
#include "lodax/value.h"

namespace lodax {

// Whether the node writes a line of the debug trace.  The flag is tested
// before the node's kind: that is a virtual call, and every node evaluated
// asks.
inline bool WantsTrace(const EvalContext& context, const ExprTree* node) {
    if (!context.debug) return false;
    const ExprTree::NodeKindCode kind = node->NodeKind();
    return kind != ExprTree::LITERAL_NODE && kind != ExprTree::OP_NODE;
}

inline bool EvaluateNode(const ExprTree* node, EvalContext& context, Value& value) {
    NestingGuard nesting(context);
    if (!nesting.Ok()) {
        value.SetError();
        return false;
    }
    const bool ok = node->DoEvaluate(context, value);
    if (WantsTrace(context, node)) ExprTree::EmitDebugTrace(node, value);
    return ok;
}

}  // namespace lodax

#endif
