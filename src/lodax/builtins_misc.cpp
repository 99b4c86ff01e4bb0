// Conversion, rounding, power and quantisation, random numbers, the lazy
// conditional, evaluation of a text, the text of an attribute's expression
// and the debug trace.
//
// Invariants: no number read from an expression reaches a C conversion
// with undefined behaviour (out-of-range doubles saturate, integer
// overflow wraps explicitly, a zero modulus is refused); `eval` spends one
// unit of the recursion budget, so a text that evaluates itself ends in
// ERROR; a record or list that an evaluated text built is owned by the
// value that refers to it.
#include <cmath>
#include <memory>
#include <string>

#include "lodax/internal/builtin_functions.h"
#include "lodax/builtin_support.h"
#include "lodax/internal/library_utils.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/pretty_print.h"

namespace lodax {

namespace {

// Adds through unsigned arithmetic, which wraps modulo 2^64, because signed overflow is undefined
// behaviour: LLONG_MAX plus 1 comes out as LLONG_MIN.
long long WrappingAdd(long long a, long long b) {
    return static_cast<long long>(static_cast<unsigned long long>(a) + static_cast<unsigned long long>(b));
}

// The text unparse shows for a node: the pretty writer's.
void AppendUnparsedText(std::string& out, const ExprTree* tree) {
    PrettyPrint printer;
    printer.Print(out, tree);
}

// For handlers that must not have their arguments evaluated up front. False means the result is
// already ERROR, and the caller still returns true, since a wrong count is an answer and not a
// failed evaluation.
bool RequireCount(const ArgumentList& args, size_t count, Value& result) {
    if (args.size() == count) return true;
    result.SetError();
    return false;
}

// value rounded up to a multiple of step (the step's own rules decide).
void RoundUpToStep(const Value& value, double a, const Value& step, Value& result) {
    long long istep = 0;
    if (step.IsIntegerValue(istep)) {
        long long ivalue = 0;
        // Tested before the remainder and the division below, both of which divide by istep; a
        // zero step hands the value back with its type intact.
        if (istep == 0) {
            result = value;
        } else if (value.IsIntegerValue(ivalue)) {
            // Integer operands stay in integer arithmetic, so large values lose no digits to a
            // double. With value 7 and step 5, g is 11, the remainder 1 and the result 10; with
            // value 10, g is 14, the remainder 4 and the result 10 again.
            long long g = WrappingAdd(WrappingAdd(ivalue, istep), -1);
            // LLONG_MIN % -1 traps; every number is a multiple of -1.
            long long remainder = istep == -1 ? 0 : g % istep;
            // Negating the remainder cannot overflow: its magnitude is always below that of istep.
            result.SetInt(WrappingAdd(g, -remainder));
        } else {
            // A value that is not an integer gives a real even for an integer step: 7.2 with step
            // 3 is ceil(2.4) * 3 = 9.0.
            result.SetReal(std::ceil(a / static_cast<double>(istep)) * static_cast<double>(istep));
        }
        return;
    }
    Value real_step;
    double s = 0;
    if (!ConvertToReal(step, real_step) || !real_step.IsRealValue(s)) {
        result.SetError();
        return;
    }
    // A step within 1e-8 of zero counts as zero and leaves the value unchanged, which avoids
    // dividing by it. A NaN step fails both comparisons and ends the same way. Otherwise 7 with
    // step 2.5 gives ceil(2.8) * 2.5 = 7.5.
    if (s < -1e-8 || s > 1e-8) {
        result.SetReal(std::ceil(a / s) * s);
    } else {
        result = value;
    }
}

}  // namespace

bool Convert(bool (*convert)(Value, Value&), const ArgumentList& args, EvalContext& context, Value& result) {
    Value v;
    const ArgumentsRead read = EvaluateSoleArgument(args, context, v, result);
    // Both early outcomes have already set the result; the comparison turns ANSWERED into true and
    // FAILED into false, as the handler contract asks.
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    // The converter's own verdict is not passed on: a value that cannot be converted is not a
    // failed evaluation, so whatever the converter left in the result is the answer.
    convert(v, result);
    return true;
}

bool FnBool(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    Value v;
    const ArgumentsRead read = EvaluateSoleArgument(args, context, v, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    bool b = false;
    long long i = 0;
    double d = 0;
    std::string text;
    switch (v.GetType()) {
        case Value::UNDEFINED_VALUE: result.SetUndefined(); break;
        case Value::BOOLEAN_VALUE:
            v.IsBooleanValue(b);
            result.SetBool(b);
            break;
        case Value::INTEGER_VALUE:
            v.IsIntegerValue(i);
            result.SetBool(i != 0);
            break;
        case Value::REAL_VALUE:
            v.IsRealValue(d);
            result.SetBool(d != 0.0);
            break;
        case Value::RELATIVE_TIME_VALUE:
            v.IsRelTimeValue(d);
            // Narrowed to an integer before the test, unlike a real, which is compared with zero
            // directly.
            result.SetBool(SaturatingInt(d) != 0);
            break;
        case Value::STRING_VALUE:
            v.IsStringValue(text);
            if (CompareNoCase(text, "false") == 0) {
                result.SetBool(false);
            } else if (CompareNoCase(text, "true") == 0) {
                result.SetBool(true);
            } else {
                // Text other than the two words, in whatever case, is UNDEFINED and not ERROR;
                // that includes numerals such as "1".
                result.SetUndefined();
            }
            break;
        default: result.SetError(); break;
    }
    return true;
}

bool Round(RoundingRule rule, const ArgumentList& args, EvalContext& context, Value& result) {
    Value v;
    const ArgumentsRead read = EvaluateSoleArgument(args, context, v, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    // Integers are returned as they are; a trip through double would change those beyond 2^53.
    if (v.IsIntegerValue()) {
        result = v;
        return true;
    }
    Value real;
    double d = 0;
    if (!ConvertToReal(v, real) || !real.IsRealValue(d)) {
        result.SetError();
        return true;
    }
    double rounded = 0;
    switch (rule) {
        case ROUND_DOWN: rounded = std::floor(d); break;
        case ROUND_UP: rounded = std::ceil(d); break;
        // rint follows the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5
        // gives 4.
        case ROUND_TO_NEAREST: rounded = std::rint(d); break;
    }
    result.SetInt(SaturatingInt(rounded));
    return true;
}

bool FnPow(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    Value first, second;
    const ArgumentsRead read = EvaluateTwoArguments(args, context, first, second, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    long long base = 0, exponent = 0;
    // Only two integers with a non-negative exponent give an integer: 2 and 10 give 1024. With
    // exponent -1 the call falls through to the real branch and gives 0.5.
    if (first.IsIntegerValue(base) && second.IsIntegerValue(exponent) && exponent >= 0) {
        double p = std::pow(static_cast<double>(base), static_cast<double>(exponent));
        result.SetInt(SaturatingInt(std::nearbyint(p)));
        return true;
    }
    Value rb, re;
    double b = 0, e = 0;
    if (!ConvertToReal(first, rb) || !ConvertToReal(second, re) || !rb.IsRealValue(b) || !re.IsRealValue(e)) {
        result.SetError();
        return true;
    }
    result.SetReal(std::pow(b, e));
    return true;
}

bool FnQuantize(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    Value first, second;
    const ArgumentsRead read = EvaluateTwoArguments(args, context, first, second, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    Value ra;
    double a = 0;
    if (!ConvertToReal(first, ra) || !ra.IsRealValue(a)) {
        result.SetError();
        return true;
    }
    ListRef list;
    if (!list.Bind(second)) {
        RoundUpToStep(first, a, second, result);
        return true;
    }
    // The starting step of zero makes an empty list return the first argument unchanged.
    Value step;
    step.SetReal(0.0);
    for (const ExprTree* element : list.Elements()) {
        Value e, re;
        double d = 0;
        if (!EvaluateElement(element, context, e)) {
            result.SetError();
            return false;
        }
        if (!ConvertToReal(e, re) || !re.IsRealValue(d)) {
            result.SetError();
            return true;
        }
        // The first element not below the value is the answer, in its own type; the list is not
        // sorted here, so its order matters. For 7 and {2, 5, 10} that is 10. For 12 and {2, 5}
        // none qualifies, and the last element becomes the step, giving 15.
        if (!(d < a)) {
            result = e;
            return true;
        }
        step = e;
    }
    RoundUpToStep(first, a, step, result);
    return true;
}

bool FnRandom(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.empty()) {
        result.SetReal(RandomReal());
        return true;
    }
    if (args.size() > 1) {
        result.SetError();
        return true;
    }
    Value v;
    if (!EvaluateArgument(args, 0, context, v, result)) return false;
    int n = 0;
    double x = 0;
    if (v.IsIntegerValue(n)) {
        // A zero range has no number in it.
        if (n == 0) {
            result.SetError();
        } else {
            result.SetInt(RandomInt() % n);
        }
    } else if (v.IsRealValue(x)) {
        // The double divisor keeps the fraction that integer division would drop. A zero range
        // needs no check here, as x is only multiplied.
        result.SetReal(RandomInt() / 32767.0 * x);
    } else {
        result.SetError();
    }
    return true;
}

bool FnIfThenElse(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (!RequireCount(args, 3, result)) return true;
    Value condition;
    if (!EvaluateArgument(args, 0, context, condition, result)) return false;
    bool b = false;
    long long i = 0;
    double d = 0;
    if (condition.IsUndefinedValue()) {
        result.SetUndefined();
        return true;
    }
    if (condition.IsIntegerValue(i)) {
        b = i != 0;
    } else if (condition.IsRealValue(d)) {
        b = d != 0.0;  // NaN counts as true
    } else if (!condition.IsBooleanValue(b)) {
        result.SetError();
        return true;
    }
    // Only the chosen branch is evaluated, straight into the result, so a failure in the other one
    // cannot affect the call.
    return EvaluateArgument(args, b ? 1 : 2, context, result, result);
}

bool FnEval(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    Value v, text_value;
    const ArgumentsRead read = EvaluateSoleArgument(args, context, v, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    std::string text;
    if (!ConvertToText(v, text_value) || !text_value.IsStringValue(text)) {
        result.SetError();
        return true;
    }
    // The guard below is not asked whether it got its unit, so an exhausted budget has to be
    // caught here. It returns false, failing the evaluation, whereas text that does not parse is
    // an ordinary ERROR answer.
    if (context.budget <= 0) {
        result.SetError();
        return false;
    }
    LodaxParser parser;
    std::shared_ptr<ExprTree> tree(parser.ParseExpressionText(text, true));
    if (!tree) {
        result.SetError();
        return true;
    }
    // Names in the parsed text resolve against the record being evaluated; this must precede the
    // evaluation.
    tree->DoSetParentScope(context.current);
    bool ok;
    {
        BudgetGuard step(context);
        ok = tree->EvaluateInState(context, result);
    }
    // A record or list inside the parsed text lives on with the value.
    result.Anchor(tree);
    if (!ok) {
        result.SetError();
        return false;
    }
    return true;
}

// The argument is never evaluated: its text serves as the attribute name, and the expression found
// under it is written out unevaluated. An attribute that is not found, or a missing current
// record, gives an empty string.
bool FnUnparse(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.size() != 1 || args[0]->NodeKind() != ExprTree::ATTRREF_NODE) {
        result.SetError();
        return true;
    }
    std::string name;
    AppendUnparsedText(name, args[0]);
    const ExprTree* expr = context.current ? context.current->Lookup(name) : nullptr;
    std::string text;
    if (expr) AppendUnparsedText(text, expr);
    result.SetText(text);
    return true;
}

bool FnDebug(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (!RequireCount(args, 1, result)) return true;
    const bool saved = context.debug;
    context.debug = true;
    bool ok = args[0]->EvaluateInState(context, result);
    // Puts back the earlier setting instead of clearing it, so a debug call nested in another
    // leaves the outer one tracing. It precedes the failure check so that both exits restore it.
    context.debug = saved;
    if (!ok) {
        result.SetError();
        return false;
    }
    ExprTree::EmitDebugTrace(args[0], result);
    return true;
}

}  // namespace lodax
