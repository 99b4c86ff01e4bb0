// Helpers shared by the built-in function handlers: argument evaluation
// under the handler conventions, walking a list value's elements, and
// applying an operator to two values.
//
// Invariants: a handler sees its arguments unevaluated and owned by the
// call; these helpers never keep a pointer to an argument or element past
// the call.  A list reached through a value stays alive while the ListRef
// that reads it lives (a shared list holds its own reference).
#ifndef LODAX_BUILTIN_SUPPORT_H
#define LODAX_BUILTIN_SUPPORT_H

#include <cstddef>
#include <memory>
#include <vector>

#include "lodax/function_call.h"
#include "lodax/internal/library_utils.h"
#include "lodax/operation.h"
#include "lodax/value.h"

namespace lodax {

class ExprList;

// Evaluates argument i in the call's context into out.  On a failed
// evaluation the result is ERROR and false is returned, which the handler
// passes on as its own answer.
bool EvaluateArgument(const ArgumentList& arguments, size_t i, EvalContext& context, Value& out, Value& result);

// How reading a handler's arguments ended: READY to go on, ANSWERED with
// the result already set (the handler returns true), or FAILED by a failed
// evaluation (the handler returns false).
enum ArgumentsRead { ARGUMENTS_READY, ARGUMENTS_ANSWERED, ARGUMENTS_FAILED };

// Reads the argument of a call that takes exactly one; any other count is
// answered with ERROR before anything is evaluated.
ArgumentsRead EvaluateSoleArgument(const ArgumentList& arguments, EvalContext& context, Value& out, Value& result);
// The same for a call that takes exactly two.
ArgumentsRead EvaluateTwoArguments(const ArgumentList& arguments, EvalContext& context, Value& first, Value& second,
                                   Value& result);

// The elements of a LIST or SHARED LIST value.
class ListRef {
public:
    // False when the value is not a list.
    bool Bind(const Value& value);
    const std::vector<ExprTree*>& Elements() const { return elements_; }

private:
    std::shared_ptr<ExprList> keep_;
    std::vector<ExprTree*> elements_;
};

bool IsList(const Value& value);

// Evaluates one list element where it was written (its own parent scope),
// taking one unit of the recursion budget.  False on a failed evaluation
// or an exhausted budget (value ERROR).
bool EvaluateElement(const ExprTree* element, EvalContext& context, Value& value);

// The binary operators applied to values, with their type rules and
// promotions; the operands may be converted in place.
void ApplyOperator(Operation::OpKind kind, Value& left, Value& right, Value& result);

// True when the operator yields the BOOLEAN true.
bool IsTrueValue(const Value& value);

}  // namespace lodax

#endif
