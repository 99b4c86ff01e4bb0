// Applying an operator to values: the result tables of every operator kind
// over every combination of operand types, with no expression tree in
// sight.  Evaluation, the significant subexpression and flattening of the
// operation nodes all come here once their operands have values; so do the
// built-in functions that compare or add values.
//
// Invariants: the answer is the significance mask (1 left / only operand /
// condition, 2 right / then-branch, 4 else-branch), naming the operands that
// decided the value.  Operands may be converted in place (booleans to
// integers, integers to reals, old-semantics numbers to booleans).  No
// combination of operand values traps or invokes undefined behaviour:
// integer arithmetic wraps, shifts of any count are defined, and division
// of the smallest integer by -1 gives the wrapped quotient and remainder 0.
#ifndef LODAX_OPERATE_H
#define LODAX_OPERATE_H

#include "lodax/operation.h"

namespace lodax {

class EvalContext;
class Value;

enum SignificanceMask {
    SIG_NONE = 0,
    SIG_LEFT = 1,
    SIG_RIGHT = 2,
    SIG_THIRD = 4,
};

// All three operands present.
int Operate(Operation::OpKind kind, Value& left, Value& right, Value& third, Value& result);
// Two present; the third is an UNDEFINED value.
int Operate(Operation::OpKind kind, Value& left, Value& right, Value& result);
// The routine behind both: the presence flags say which operands exist (an
// absent then-branch makes a conditional the two-operand form c ?: b).
// Subscripted list elements are evaluated in context, or in a context of
// their own when it is null.
int Operate(Operation::OpKind kind, Value& left, Value& right, Value& third, bool has_left, bool has_right,
            bool has_third, Value& result, EvalContext* context);

}  // namespace lodax

#endif
