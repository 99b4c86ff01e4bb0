// lodax::CompiledExpr, the flat form of an operator tree whose nodes are all
// of a plain kind (literals, attribute references, grouping parentheses,
// the unary operators and every binary operator but the subscript): the
// nodes in evaluation order as a short array of steps over a few value
// registers, run one after another instead of a walk with a virtual call,
// a nesting guard and two fresh values per node.
//
// Invariants: the flat form gives exactly what walking the tree gives.
// References take the lookups, the scope chases, the steps and budget of
// their own evaluation, at the nesting depth the walk would give them (an
// operator tree one finds runs its own form within the run, over the
// registers from the reference's up),
// and the operators are settled by the same routines as in the walk, with
// the same short-circuits.  The walk
// takes over whenever the debug trace is on or a node of the tree could
// reach the nesting bound.  A tree is compiled once, on its first
// evaluation, by whichever thread gets there first; the form belongs to the
// root node (found through a 32-bit handle kept in the node's padding) and
// is freed with it.  Operator trees never change after they are built: a
// reference renamed in place is still evaluated by itself, and a literal's
// value is read at every run.
#ifndef LODAX_COMPILED_EXPR_H
#define LODAX_COMPILED_EXPR_H

#include <atomic>
#include <cstdint>

#include "lodax/expr_tree.h"

namespace lodax {

class Value;

// Handles a node keeps for its compiled form: none tried yet, tried and not
// possible (a node of another kind, too large or too deep); any other value
// names the form.
const uint32_t kNotCompiledYet = 0;
const uint32_t kNotCompilable = 1;

// Whether evaluation may use compiled forms (on unless turned off), for
// comparing them with the walk; process-wide.
void SetExpressionCompiling(bool on);
bool ExpressionCompiling();

// Evaluates the tree at root through its compiled form, compiling it first
// when the handle says it has not been tried: true, with the evaluation's
// answer in `ok` and its value in `value`, when the compiled form ran; false,
// having touched nothing, when the walk must evaluate the tree.
bool RunCompiledForm(const ExprTree* root, std::atomic<uint32_t>& handle, EvalContext& context, Value& value, bool& ok);

inline bool EvaluateCompiled(const ExprTree* root, std::atomic<uint32_t>& handle, EvalContext& context, Value& value,
                             bool& ok) {
    if (context.debug || handle.load(std::memory_order_acquire) == kNotCompilable) return false;
    return RunCompiledForm(root, handle, context, value, ok);
}

// Evaluates an operator tree as its evaluation in the context would (one
// level of nesting, then the tree), through the form it already has, for
// a caller that reads the answer where it lies: true, with the evaluation's
// answer in `ok` and `result` pointing at `own`, a constant or a literal,
// when the form ran; false, having touched nothing, when the tree has no
// form yet (or is of another kind) or the walk must evaluate it.
bool RunExistingForm(const ExprTree* root, EvalContext& context, Value& own, const Value*& result, bool& ok);

// Frees the compiled form a handle names (not one of the two marks).
void ReleaseCompiledForm(uint32_t handle);

}  // namespace lodax

#endif
