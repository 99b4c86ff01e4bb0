// Type predicates and the list functions: membership, size, sum and
// average, minimum and maximum, and comparison of every element against a
// value.
//
// Invariants: comparisons and sums are the binary operators applied to
// values, so their type rules hold here unchanged; elements are evaluated
// in order, each where it was written, and a failed element evaluation
// fails the call.
#include "lodax/internal/builtin_functions.h"
#include "lodax/builtin_support.h"
#include "lodax/lodax.h"

namespace lodax {

namespace {

bool IsNumber(const Value& v) { return v.GetType() == Value::INTEGER_VALUE || v.GetType() == Value::REAL_VALUE; }

// Folds the numbers of a call's one list argument into `running`: the first
// element becomes it and each later one goes to `step(element, running)`.
// An UNDEFINED argument is answered with UNDEFINED, anything but a list of
// numbers with ERROR; an empty list leaves `running` UNDEFINED.  `count` is
// the number of elements folded.
template <typename Step>
ArgumentsRead FoldNumbers(const ArgumentList& args, EvalContext& context, Value& result, Value& running, size_t& count,
                          Step step) {
    Value v;
    const ArgumentsRead read = EvaluateSoleArgument(args, context, v, result);
    if (read != ARGUMENTS_READY) return read;
    if (v.IsUndefinedValue()) {
        result.SetUndefined();
        return ARGUMENTS_ANSWERED;
    }
    ListRef list;
    if (!list.Bind(v)) {
        result.SetError();
        return ARGUMENTS_ANSWERED;
    }
    for (const ExprTree* element : list.Elements()) {
        Value e;
        if (!EvaluateElement(element, context, e)) {
            result.SetError();
            return ARGUMENTS_FAILED;
        }
        if (!IsNumber(e)) {
            result.SetError();
            return ARGUMENTS_ANSWERED;
        }
        if (count++ == 0) {
            running = e;
        } else {
            step(e, running);
        }
    }
    return ARGUMENTS_READY;
}

}  // namespace

bool TypePredicate(int mask, const ArgumentList& args, EvalContext& context, Value& result) {
    Value v;
    const ArgumentsRead read = EvaluateSoleArgument(args, context, v, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    result.SetBool((v.GetType() & mask) != 0);
    return true;
}

bool Member(Operation::OpKind equality, const ArgumentList& args, EvalContext& context, Value& result) {
    const bool identical = equality == Operation::MetaEqual;
    Value item, list_value;
    const ArgumentsRead read = EvaluateTwoArguments(args, context, item, list_value, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    if (list_value.IsUndefinedValue() || (!identical && item.IsUndefinedValue())) {
        result.SetUndefined();
        return true;
    }
    ListRef list;
    if (!list.Bind(list_value) || item.GetType() == Value::LODAX_VALUE || IsList(item) ||
        (!identical && item.IsErrorValue())) {
        result.SetError();
        return true;
    }
    for (const ExprTree* element : list.Elements()) {
        Value v, cmp, probe(item);
        if (!EvaluateElement(element, context, v)) {
            result.SetError();
            return false;
        }
        ApplyOperator(equality, v, probe, cmp);
        if (IsTrueValue(cmp)) {
            result.SetBool(true);
            return true;
        }
    }
    result.SetBool(false);
    return true;
}

bool FnSize(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    Value v;
    const ArgumentsRead read = EvaluateSoleArgument(args, context, v, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    std::string text;
    Lodax* record = nullptr;
    ListRef list;
    if (v.IsUndefinedValue()) {
        result.SetUndefined();
    } else if (v.IsStringValue(text)) {
        result.SetInt(static_cast<long long>(text.size()));
    } else if (v.IsRecordValue(record)) {
        result.SetInt(record ? static_cast<long long>(record->size()) : 0);
    } else if (list.Bind(v)) {
        result.SetInt(static_cast<long long>(list.Elements().size()));
    } else {
        result.SetError();
    }
    return true;
}

bool SumAvg(ListTotal total, const ArgumentList& args, EvalContext& context, Value& result) {
    Value running;  // UNDEFINED until the first element
    size_t count = 0;
    const bool average = total == LIST_AVERAGE;
    const ArgumentsRead read = FoldNumbers(args, context, result, running, count, [average](Value& e, Value& running) {
        // A mean is a real whatever the elements are, so it is summed as
        // reals: integers whose sum does not fit must not wrap and turn the
        // mean of large positive numbers negative.
        Value term;
        if (average && e.GetType() == Value::INTEGER_VALUE) {
            long long i = 0;
            e.IsIntegerValue(i);
            term.SetReal(static_cast<double>(i));
        } else {
            term = e;
        }
        Value sum;
        ApplyOperator(Operation::Add, running, term, sum);
        running = sum;
    });
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    if (average && count > 0) {
        Value divisor, mean;
        divisor.SetReal(static_cast<double>(count));
        ApplyOperator(Operation::Divide, running, divisor, mean);
        result = mean;
        return true;
    }
    result = running;
    return true;
}

bool MinMax(Operation::OpKind comparison, const ArgumentList& args, EvalContext& context, Value& result) {
    Value running;
    size_t count = 0;
    const ArgumentsRead read =
        FoldNumbers(args, context, result, running, count, [comparison](Value& e, Value& running) {
            // The comparison promotes both operands in place, the running value
            // included, so a minimum that met a real is itself real.
            Value cmp;
            ApplyOperator(comparison, e, running, cmp);
            if (IsTrueValue(cmp)) running = e;
        });
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    result = running;
    return true;
}

bool ListCompare(Quantifier quantifier, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.size() != 3) {
        result.SetError();
        return true;
    }
    const bool all = quantifier == ALL_ELEMENTS;
    Value op_value;
    if (!EvaluateArgument(args, 0, context, op_value, result)) return false;
    if (op_value.IsUndefinedValue()) {
        result.SetUndefined();
        return true;
    }
    std::string op_text;
    if (!op_value.IsStringValue(op_text)) {
        result.SetError();
        return true;
    }
    struct OpRow {
        const char* text;
        Operation::OpKind kind;
    };
    static const OpRow ops[] = {
        {"<", Operation::LessThan},   {"<=", Operation::LessOrEqual},    {"!=", Operation::NotEqual},
        {"==", Operation::Equal},     {">", Operation::GreaterThan},     {">=", Operation::GreaterOrEqual},
        {"is", Operation::MetaEqual}, {"isnt", Operation::MetaNotEqual},
    };
    const OpRow* op = nullptr;
    for (const OpRow& row : ops) {
        if (op_text == row.text) op = &row;
    }
    if (!op) {
        result.SetError();
        return true;
    }
    Value list_value, probe;
    if (!EvaluateArgument(args, 1, context, list_value, result)) return false;
    if (list_value.IsUndefinedValue()) {
        result.SetUndefined();
        return true;
    }
    ListRef list;
    if (!list.Bind(list_value)) {
        result.SetError();
        return true;
    }
    if (!EvaluateArgument(args, 2, context, probe, result)) return false;
    for (const ExprTree* element : list.Elements()) {
        Value e, cmp, right(probe);
        if (!EvaluateElement(element, context, e)) {
            result.SetError();
            return false;
        }
        ApplyOperator(op->kind, e, right, cmp);
        bool b = false;
        if (cmp.IsBooleanValue(b)) {
            if (b && !all) {
                result.SetBool(true);
                return true;
            }
            if (!b && all) {
                result.SetBool(false);
                return true;
            }
        } else if (cmp.IsUndefinedValue()) {
            result.SetBool(false);
            return true;
        } else {
            result.SetError();
            return true;
        }
    }
    result.SetBool(all);
    return true;
}

}  // namespace lodax
