// Argument and element evaluation, list access, operator application and
// number narrowing for the built-in function handlers.
//
// Invariants: an element is evaluated with the context's current record
// set to the element's own parent scope and put back afterwards, so a list
// written in another record resolves its names where it was written.
#include "lodax/builtin_support.h"

#include <cmath>

#include "lodax/expr_list.h"
#include "lodax/internal/operate.h"

namespace lodax {

bool EvaluateArgument(const ArgumentList& arguments, size_t i, EvalContext& context, Value& out, Value& result) {
    if (i >= arguments.size() || !arguments[i]->EvaluateInState(context, out)) {
        result.SetError();
        return false;
    }
    return true;
}

ArgumentsRead EvaluateSoleArgument(const ArgumentList& arguments, EvalContext& context, Value& out, Value& result) {
    if (arguments.size() != 1) {
        result.SetError();
        return ARGUMENTS_ANSWERED;
    }
    return EvaluateArgument(arguments, 0, context, out, result) ? ARGUMENTS_READY : ARGUMENTS_FAILED;
}

ArgumentsRead EvaluateTwoArguments(const ArgumentList& arguments, EvalContext& context, Value& first, Value& second,
                                   Value& result) {
    if (arguments.size() != 2) {
        result.SetError();
        return ARGUMENTS_ANSWERED;
    }
    if (!EvaluateArgument(arguments, 0, context, first, result)) return ARGUMENTS_FAILED;
    return EvaluateArgument(arguments, 1, context, second, result) ? ARGUMENTS_READY : ARGUMENTS_FAILED;
}

bool ListRef::Bind(const Value& value) {
    ExprList* list = nullptr;
    keep_.reset();
    elements_.clear();
    if (!value.IsListValue(list)) {
        if (!value.IsSharedListValue(keep_)) return false;
        list = keep_.get();
    }
    if (list) list->Elements(elements_);
    return true;
}

bool IsList(const Value& value) {
    return value.GetType() == Value::LIST_VALUE || value.GetType() == Value::SHARED_LIST_VALUE;
}

bool EvaluateElement(const ExprTree* element, EvalContext& context, Value& value) {
    BudgetGuard step(context);
    if (!step.Acquired()) {
        value.SetError();
        return false;
    }
    Lodax* saved = context.current;
    context.current = element->ScopeRecord();
    bool ok = element->EvaluateInState(context, value);
    context.current = saved;
    if (!ok) value.SetError();
    return ok;
}

void ApplyOperator(Operation::OpKind kind, Value& left, Value& right, Value& result) {
    Operate(kind, left, right, result);
}

bool IsTrueValue(const Value& value) {
    bool b = false;
    return value.IsBooleanValue(b) && b;
}

}  // namespace lodax
