// The operator result tables: strictness, promotion, comparison, arithmetic
// (integer, real and time), logical, bitwise and shift operators, the
// subscript and the conditional, applied to values.
//
// Invariants: integer arithmetic is done in unsigned 64-bit words and cast
// back, so it wraps instead of overflowing; a shift count is reduced before
// it reaches a shift; the one quotient that does not fit (smallest integer
// by -1) is settled before dividing.  Nothing here depends on the locale.
#include "lodax/internal/operate.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "lodax/attr_name_set.h"
#include "lodax/expr_tree.h"
#include "lodax/expr_list.h"
#include "lodax/internal/library_utils.h"
#include "lodax/internal/list_element_iterator.h"
#include "lodax/lodax.h"
#include "lodax/value.h"

namespace lodax {

namespace {

using OpKind = Operation::OpKind;

// Operate and its helpers return a mask of the operands that settled the result. This one names
// left and right together, for results that took both.
const int kBothOperands = SIG_LEFT | SIG_RIGHT;

// Sets the result to ERROR and hands the mask back, so that a caller can fail and report the
// deciding operands in one return statement.
int Fail(Value& result, int mask) {
    result.SetError();
    return mask;
}

// Tests against a set of types: the type codes are single bits, so several can be or-ed into one
// argument and one call answers for all of them.
bool Is(const Value& v, int types) { return (v.GetType() & types) != 0; }

// The reader functions from here to AbsOf ignore whether the read succeeded. Callers establish the
// type first, because a zero from a value of another type could not be told from a real zero.
long long IntOf(const Value& v) {
    long long i = 0;
    v.IsIntegerValue(i);
    return i;
}

double RealOf(const Value& v) {
    double r = 0;
    v.IsRealValue(r);
    return r;
}

double RelOf(const Value& v) {
    double r = 0;
    v.IsRelTimeValue(r);
    return r;
}

AbsTime AbsOf(const Value& v) {
    AbsTime t{0, 0};
    v.IsAbsTimeValue(t);
    return t;
}

// Signed overflow is undefined in C++, while unsigned arithmetic wraps modulo 2^64. The largest
// integer 9223372036854775807 plus 1 therefore gives -9223372036854775808.
long long WrapAdd(long long a, long long b) {
    return static_cast<long long>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
long long WrapSub(long long a, long long b) {
    return static_cast<long long>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
long long WrapMul(long long a, long long b) {
    return static_cast<long long>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// The common type of two operands of a comparison or of arithmetic;
// booleans become integers and an integer beside a real becomes a real, in
// place, once no wider type has settled the matter.
Value::ValueType Promote(Value& a, Value& b) {
    // The tests run from the type that overrides the others downwards, and the answer needs only
    // one operand of that type. A string beside an integer yields STRING_VALUE with the integer
    // left as it is, so callers must still check both operands.
    if (Is(a, Value::LODAX_VALUE) || Is(b, Value::LODAX_VALUE)) return Value::LODAX_VALUE;
    const int lists = Value::LIST_VALUE | Value::SHARED_LIST_VALUE;
    // Plain and shared lists are both reported as LIST_VALUE, so a caller has one case to handle
    // for either form.
    if (Is(a, lists) || Is(b, lists)) return Value::LIST_VALUE;
    // The position in this array is the priority. Absolute time stands before relative time, so a
    // mix of the two is reported as absolute; both reach TimeArithmetic, which looks at the
    // operands again.
    const Value::ValueType order[] = {Value::STRING_VALUE, Value::UNDEFINED_VALUE, Value::ERROR_VALUE,
                                      Value::ABSOLUTE_TIME_VALUE, Value::RELATIVE_TIME_VALUE};
    for (Value::ValueType t : order) {
        if (Is(a, t) || Is(b, t)) return t;
    }
    // The early returns above leave the operands untouched, so a boolean beside a time is still a
    // boolean afterwards. Here true becomes 1 and false becomes 0, which makes true + 1 equal 2.
    for (Value* v : {&a, &b}) {
        bool flag;
        if (v->IsBooleanValue(flag)) v->SetInt(flag ? 1 : 0);
    }
    if (a.IsIntegerValue() && b.IsIntegerValue()) return Value::INTEGER_VALUE;
    // At most one of these two conversions runs, since two integers have already returned. A
    // double holds integers exactly only up to 2^53, so 9007199254740993 beside a real is rounded
    // to 9007199254740992 before it is compared or added.
    if (a.IsIntegerValue()) a.SetReal(static_cast<double>(IntOf(a)));
    if (b.IsIntegerValue()) b.SetReal(static_cast<double>(IntOf(b)));
    return Value::REAL_VALUE;
}

// ---------------------------------------------------------------- comparison

bool DecideBySign(OpKind kind, int sign) {
    switch (kind) {
        case Operation::LessThan: return sign < 0;
        case Operation::LessOrEqual: return sign <= 0;
        case Operation::NotEqual: return sign != 0;
        case Operation::Equal: return sign == 0;
        case Operation::GreaterOrEqual: return sign >= 0;
        case Operation::GreaterThan: return sign > 0;
        default: LODAX_FAILURE("lodax/operators", "Should not reach here");
    }
}

// IEEE comparison: every operator is false beside a NaN except !=.
bool DecideDoubles(OpKind kind, double a, double b) {
    // The operators are applied directly rather than through Sign, which would return 0 for a NaN
    // and so make it equal to every number.
    switch (kind) {
        case Operation::LessThan: return a < b;
        case Operation::LessOrEqual: return a <= b;
        case Operation::NotEqual: return a != b;
        case Operation::Equal: return a == b;
        case Operation::GreaterOrEqual: return a >= b;
        case Operation::GreaterThan: return a > b;
        default: LODAX_FAILURE("lodax/operators", "Should not reach here");
    }
}

// Compares instead of subtracting, because the difference of two distant 64-bit integers can
// overflow and come out with the wrong sign.
template <typename T>
int Sign(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Decides identity without promotion and answers a boolean even for ERROR and UNDEFINED operands.
// Values of different types are not identical, so 1 and 1.0 differ here although Equal finds them
// the same.
int MetaCompare(OpKind kind, const Value& a, const Value& b, Value& result) {
    bool identical = false;
    if (a.GetType() == b.GetType()) {
        switch (a.GetType()) {
            case Value::ERROR_VALUE:
            case Value::UNDEFINED_VALUE: identical = true; break;
            case Value::BOOLEAN_VALUE: {
                bool x = false, y = false;
                a.IsBooleanValue(x);
                b.IsBooleanValue(y);
                identical = x == y;
                break;
            }
            case Value::INTEGER_VALUE: identical = IntOf(a) == IntOf(b); break;
            // This is the IEEE comparison, so a NaN is not identical to another NaN, and 0.0 is
            // identical to -0.0.
            case Value::REAL_VALUE: identical = RealOf(a) == RealOf(b); break;
            case Value::RELATIVE_TIME_VALUE: identical = RelOf(a) == RelOf(b); break;
            case Value::ABSOLUTE_TIME_VALUE: {
                AbsTime x = AbsOf(a), y = AbsOf(b);
                // The offset counts as well as the instant. Two times with equal secs but
                // different offsets are equal for Compare and yet not identical here.
                identical = x.secs == y.secs && x.offset == y.offset;
                break;
            }
            case Value::STRING_VALUE: {
                const char *x = "", *y = "";
                a.IsStringValue(x);
                b.IsStringValue(y);
                // Case matters here, unlike in Compare: "Abc" and "abc" are equal but not
                // identical.
                identical = strcmp(x, y) == 0;
                break;
            }
            // Two records, or two lists of the same form, end in ERROR for both meta operators,
            // since their contents are not compared.
            default: return Fail(result, kBothOperands);
        }
    }
    result.SetBool(kind == Operation::MetaEqual ? identical : !identical);
    return kBothOperands;
}

// Promotes the operands in place, then picks the comparison by their common type. The meta
// operators must branch off before that, as promotion would erase the type differences they are
// meant to see.
int Compare(OpKind kind, Value& a, Value& b, Value& result) {
    if (kind == Operation::MetaEqual || kind == Operation::MetaNotEqual) {
        return MetaCompare(kind, a, b, result);
    }
    Value::ValueType common = Promote(a, b);
    bool answer = false;
    switch (common) {
        case Value::STRING_VALUE: {
            const char *x = nullptr, *y = nullptr;
            // Promote reports a string when just one operand is one, so this read doubles as the
            // type check: "5" == 5 is ERROR, not false.
            if (!a.IsStringValue(x) || !b.IsStringValue(y)) return Fail(result, kBothOperands);
            answer = DecideBySign(kind, CompareNoCase(x, y));
            break;
        }
        case Value::ABSOLUTE_TIME_VALUE:
            if (!Is(a, Value::ABSOLUTE_TIME_VALUE) || !Is(b, Value::ABSOLUTE_TIME_VALUE))
                return Fail(result, kBothOperands);
            // Only the seconds are compared; the offset has no part in the order of two absolute
            // times.
            answer = DecideBySign(kind, Sign(AbsOf(a).secs, AbsOf(b).secs));
            break;
        case Value::RELATIVE_TIME_VALUE:
            if (!Is(a, Value::RELATIVE_TIME_VALUE) || !Is(b, Value::RELATIVE_TIME_VALUE)) {
                return Fail(result, kBothOperands);
            }
            answer = DecideDoubles(kind, RelOf(a), RelOf(b));
            break;
        case Value::INTEGER_VALUE: answer = DecideBySign(kind, Sign(IntOf(a), IntOf(b))); break;
        case Value::REAL_VALUE: answer = DecideDoubles(kind, RealOf(a), RealOf(b)); break;
        default:  // records, lists (and exceptional values, settled earlier)
            return Fail(result, kBothOperands);
    }
    result.SetBool(answer);
    return kBothOperands;
}

// ---------------------------------------------------------------- arithmetic

int IntegerArithmetic(OpKind kind, long long a, long long b, Value& result) {
    switch (kind) {
        case Operation::Add: result.SetInt(WrapAdd(a, b)); break;
        case Operation::Subtract: result.SetInt(WrapSub(a, b)); break;
        case Operation::Multiply: result.SetInt(WrapMul(a, b)); break;
        case Operation::Divide:
            if (b == 0) return Fail(result, kBothOperands);
            // The true quotient of the smallest integer by -1 does not fit: wrap.
            result.SetInt(b == -1 ? WrapSub(0, a) : a / b);
            break;
        case Operation::Modulus:
            if (b == 0) return Fail(result, kBothOperands);
            // The remainder by -1 is zero for every integer, so it is given without dividing: the
            // smallest integer % -1 is undefined in C++ because the matching quotient does not
            // fit. Otherwise the remainder takes the sign of a, so -7 % 2 is -1.
            result.SetInt(b == -1 ? 0 : a % b);
            break;
        default: LODAX_FAILURE("lodax/operators", "Should not reach here");
    }
    return kBothOperands;
}

int RealArithmetic(OpKind kind, double a, double b, Value& result) {
    double r = 0;
    switch (kind) {
        case Operation::Add: r = a + b; break;
        case Operation::Subtract: r = a - b; break;
        case Operation::Multiply: r = a * b; break;
        case Operation::Divide: r = a / b; break;
        // There is no remainder for reals. Since one real operand promotes the other, 5 % 2.0 is
        // ERROR as well, while 5 % 2 is 1.
        case Operation::Modulus: return Fail(result, kBothOperands);
        default: LODAX_FAILURE("lodax/operators", "Should not reach here");
    }
    // Positive infinity stands for a failed division; minus infinity and NaN
    // are kept as they are.
    if (r == std::numeric_limits<double>::infinity()) return Fail(result, kBothOperands);
    result.SetReal(r);
    return kBothOperands;
}

// Booleans are left out, so multiplying a relative time by true is ERROR.
bool IsNumber(const Value& v) { return Is(v, Value::INTEGER_VALUE | Value::REAL_VALUE); }

double NumberOf(const Value& v) {
    double d = 0;
    v.IsNumeric(d);
    return d;
}

// Takes the time by value and moves only its seconds, so the sum or difference keeps the offset of
// the absolute operand.
AbsTime Shifted(AbsTime t, long long secs) {
    t.secs = WrapAdd(t.secs, secs);
    return t;
}

// Chooses by the pair of operand types, as only some combinations have a meaning. Absolute plus
// absolute, relative minus absolute and a plain number added to a time all end in ERROR. The
// operands are still in their own types, because Promote returns before converting anything beside
// a time.
int TimeArithmetic(OpKind kind, const Value& a, const Value& b, Value& result) {
    const bool abs_a = Is(a, Value::ABSOLUTE_TIME_VALUE), abs_b = Is(b, Value::ABSOLUTE_TIME_VALUE);
    const bool rel_a = Is(a, Value::RELATIVE_TIME_VALUE), rel_b = Is(b, Value::RELATIVE_TIME_VALUE);
    switch (kind) {
        case Operation::Add:
            if (abs_a && rel_b) {
                // The relative time is brought to whole seconds first, since the seconds of an
                // absolute time are an integer. Two relative times are added as doubles and keep
                // their fractions.
                result.SetAbsTime(Shifted(AbsOf(a), RelTimeWholeSeconds(RelOf(b))));
            } else if (rel_a && abs_b) {
                result.SetAbsTime(Shifted(AbsOf(b), RelTimeWholeSeconds(RelOf(a))));
            } else if (rel_a && rel_b) {
                result.SetRelTime(RelOf(a) + RelOf(b));
            } else {
                return Fail(result, kBothOperands);
            }
            break;
        case Operation::Subtract:
            if (abs_a && abs_b) {
                // The distance between two instants is a relative time. It is taken in wrapping
                // integers before the cast to double, and the offsets do not enter it.
                result.SetRelTime(static_cast<double>(WrapSub(AbsOf(a).secs, AbsOf(b).secs)));
            } else if (abs_a && rel_b) {
                result.SetAbsTime(Shifted(AbsOf(a), WrapSub(0, RelTimeWholeSeconds(RelOf(b)))));
            } else if (rel_a && rel_b) {
                result.SetRelTime(RelOf(a) - RelOf(b));
            } else {
                return Fail(result, kBothOperands);
            }
            break;
        case Operation::Multiply:
            if (rel_a && IsNumber(b)) {
                result.SetRelTime(RelOf(a) * NumberOf(b));
            } else if (IsNumber(a) && rel_b) {
                result.SetRelTime(NumberOf(a) * RelOf(b));
            } else {
                return Fail(result, kBothOperands);
            }
            break;
        case Operation::Divide:
            // Only relative time divided by a number is accepted: a number over a time, or a time
            // over a time, is ERROR.
            if (!rel_a || !IsNumber(b)) return Fail(result, kBothOperands);
            result.SetRelTime(RelOf(a) / NumberOf(b));
            break;
        default: return Fail(result, kBothOperands);
    }
    return kBothOperands;
}

// Handles the unary minus apart from the binary operators, then promotes and passes on to the
// integer, real or time routine. For the unary form b is not read.
int Arithmetic(OpKind kind, Value& a, Value& b, bool has_right, Value& result) {
    if (!has_right) {  // UnaryMinus
        switch (a.GetType()) {
            // Negation wraps too: the smallest integer has no positive counterpart and comes back
            // unchanged. Booleans are not promoted on this path, so negating true is ERROR
            // although true + 1 is allowed.
            case Value::INTEGER_VALUE: result.SetInt(WrapSub(0, IntOf(a))); break;
            case Value::REAL_VALUE: result.SetReal(-RealOf(a)); break;
            case Value::RELATIVE_TIME_VALUE: result.SetRelTime(-RelOf(a)); break;
            default: return Fail(result, SIG_LEFT);
        }
        return SIG_LEFT;
    }
    const int arithmetic_types = Value::BOOLEAN_VALUE | Value::INTEGER_VALUE | Value::REAL_VALUE |
                                 Value::RELATIVE_TIME_VALUE | Value::ABSOLUTE_TIME_VALUE;
    // Strings, lists, records and exceptional values are refused before Promote, so its answer can
    // only be integer, real or one of the two times, and the default below stands for the times.
    if (!Is(a, arithmetic_types) || !Is(b, arithmetic_types)) return Fail(result, kBothOperands);
    switch (Promote(a, b)) {
        case Value::INTEGER_VALUE: return IntegerArithmetic(kind, IntOf(a), IntOf(b), result);
        case Value::REAL_VALUE: return RealArithmetic(kind, RealOf(a), RealOf(b), result);
        default: return TimeArithmetic(kind, a, b, result);
    }
}

// ------------------------------------------------------------------- logical

int Logical(OpKind kind, Value& a, Value& b, Value& result) {
    for (Value* v : {&a, &b}) {
        bool flag;
        if (!v->IsBooleanValue() && v->IsBooleanEquivalent(flag)) v->SetBool(flag);
    }
    const int logical_types = Value::BOOLEAN_VALUE | Value::ERROR_VALUE | Value::UNDEFINED_VALUE;
    if (!Is(a, logical_types)) return Fail(result, SIG_LEFT);
    if (!Is(b, logical_types)) return Fail(result, SIG_RIGHT);
    bool left = false, right = false;
    const bool left_bool = a.IsBooleanValue(left);
    const bool right_bool = b.IsBooleanValue(right);
    if (kind == Operation::LogicalNot) {
        result.SetBool(!left);
        return SIG_LEFT;
    }
    // For || a true left decides; for && a false one.
    const bool decisive = kind == Operation::LogicalOr;
    // A decisive left operand settles the result whatever the right one holds, so false && ERROR
    // is false and only the left operand is reported.
    if (left_bool && left == decisive) {
        result.SetBool(decisive);
        return SIG_LEFT;
    }
    // An ERROR on the left is not rescued by the right operand: ERROR || true stays ERROR.
    if (a.IsErrorValue()) return Fail(result, SIG_LEFT);
    if (left_bool) {
        // The left operand is a boolean that decides nothing, so the answer is the right operand
        // as it stands: true && UNDEFINED is UNDEFINED.
        result = b;
    } else if (right_bool) {  // undefined left
        // A decisive right operand overrides an undefined left one: UNDEFINED || true is true,
        // while UNDEFINED || false stays UNDEFINED.
        if (right == decisive)
            result.SetBool(decisive);
        else
            result.SetUndefined();
    } else {
        // The left operand is undefined and the right one is undefined or an error; copying the
        // right one lets an ERROR win over UNDEFINED.
        result = b;
    }
    return kBothOperands;
}

// ------------------------------------------------------------------- bitwise

int Bitwise(OpKind kind, const Value& a, const Value& b, Value& result) {
    if (kind == Operation::BitwiseNot) {
        if (!a.IsIntegerValue()) return Fail(result, SIG_LEFT);
        result.SetInt(~IntOf(a));
        return SIG_LEFT;
    }
    if (!a.IsIntegerValue() || !b.IsIntegerValue()) return Fail(result, kBothOperands);
    const long long x = IntOf(a), count = IntOf(b);
    const uint64_t ux = static_cast<uint64_t>(x);
    // Shifting a 64-bit word by 64 or more is undefined in C++, so only the low six bits of the
    // count are kept: 1 << 65 shifts by 1 and gives 2.
    const unsigned count_mod64 = static_cast<unsigned>(static_cast<uint64_t>(count) & 63);
    long long r = 0;
    switch (kind) {
        case Operation::BitwiseOr: r = x | count; break;
        case Operation::BitwiseXor: r = x ^ count; break;
        case Operation::BitwiseAnd: r = x & count; break;
        // Shifts the unsigned word, so bits may pass into or beyond the sign position without
        // signed overflow.
        case Operation::LeftShift: r = static_cast<long long>(ux << count_mod64); break;
        case Operation::RightShift:
            // The sign of x selects how the count is limited: it is masked for a non-negative x,
            // so 16 >> 66 shifts by 2 and gives 4, and clamped for a negative one, so -16 >> 66
            // gives -1.
            if (x >= 0) {
                r = x >> count_mod64;
            } else if (count <= 0) {
                r = x;
            } else if (count >= 63) {
                r = -1;
            } else {
                r = x >> count;  // arithmetic: the sign bit is copied in
            }
            break;
        case Operation::UnsignedRightShift:
            if (x >= 0) {
                r = static_cast<long long>(ux >> count_mod64);
            } else {
                const unsigned rest = static_cast<unsigned>((static_cast<uint64_t>(count) - 1) & 63);
                r = static_cast<long long>((ux >> 1) >> rest);
            }
            break;
        default: LODAX_FAILURE("lodax/operators", "Should not reach here");
    }
    result.SetInt(r);
    return kBothOperands;
}

// ----------------------------------------------------------------- subscript

int Subscript(const Value& a, const Value& b, Value& result, EvalContext* context) {
    Lodax* record = nullptr;
    const char* name = nullptr;
    if (a.IsRecordValue(record) && b.IsStringValue(name)) {
        // Looks the name up before evaluating, so a missing attribute gives ERROR with the right
        // operand as the cause.
        if (!record->Lookup(name)) return Fail(result, SIG_RIGHT);
        const bool ok =
            context ? record->EvalAttributeNested(name, result, *context) : record->EvalAttribute(name, result);
        if (!ok) return Fail(result, SIG_RIGHT);
        return kBothOperands;
    }
    ExprList* list = nullptr;
    std::shared_ptr<ExprList> shared;
    // The shared pointer is filled only for a shared list. It stays empty for a plain one, which
    // is what the anchoring step below tests.
    if (!a.IsListValue(list) && a.IsSharedListValue(shared)) list = shared.get();
    long long index = 0;
    if (!list || !b.IsIntegerValue(index)) return Fail(result, kBothOperands);
    // Valid indexes run from 0 to size minus 1, so a list of three takes 0, 1 and 2. The check
    // must come before the cast to int below, which would cut a large index down to some other
    // number.
    if (index < 0 || static_cast<unsigned long long>(index) >= list->size()) {
        return Fail(result, SIG_RIGHT);
    }
    ListElementIterator elements(list);
    elements.ToNth(static_cast<int>(index));
    if (!elements.CurrentValue(result, context)) return Fail(result, kBothOperands);
    const int refers_into_list = Value::LODAX_VALUE | Value::LIST_VALUE;
    if (shared && Is(result, refers_into_list)) {
        // Only the operand value owns the list the result points into: the
        // result takes a share of it, so it stays valid after this evaluation.
        result.Anchor(shared);
    }
    return kBothOperands;
}

// --------------------------------------------------------------- conditional

int Conditional(Value& condition, Value& then_value, Value& else_value, bool has_then, Value& result) {
    if (condition.IsUndefinedValue()) {
        if (has_then) {
            result.SetUndefined();
            return SIG_LEFT;
        }
        result = else_value;
        return SIG_THIRD;
    }
    if (!has_then) {
        result = condition;
        return SIG_LEFT;
    }
    bool chosen = false;
    if (!condition.IsBooleanEquivalent(chosen)) return Fail(result, SIG_LEFT);
    if (chosen) {
        result = then_value;
        return SIG_RIGHT;
    }
    result = else_value;
    return SIG_THIRD;
}

}  // namespace

// Applies one operator to evaluated operands and returns the mask of those that decided. The
// operands are not const because promotion and boolean conversion rewrite them in place, so a
// caller that still needs the original values must keep copies.
int Operate(OpKind kind, Value& left, Value& right, Value& third, bool has_left, bool has_right, bool has_third,
            Value& result, EvalContext* context) {
    // These kinds pass the operand through before the strictness test, whatever its type, ERROR
    // and UNDEFINED included.
    if (kind == Operation::NoOp || kind == Operation::Parentheses) {
        result = left;
        return SIG_LEFT;
    }
    if (kind == Operation::UnaryPlus) {
        const int refused = Value::BOOLEAN_VALUE | Value::STRING_VALUE | Value::LIST_VALUE | Value::SHARED_LIST_VALUE |
                            Value::LODAX_VALUE | Value::ABSOLUTE_TIME_VALUE;
        // Numbers, relative times and the exceptional values pass unchanged; the types listed
        // above become ERROR.
        if (Is(left, refused)) return Fail(result, SIG_LEFT);
        result = left;
        return SIG_LEFT;
    }
    if (Operation::IsStrictOperator(kind)) {
        // ERROR wins over UNDEFINED across all operands.
        if (has_left && left.IsErrorValue()) return Fail(result, SIG_LEFT);
        if (has_right && right.IsErrorValue()) return Fail(result, SIG_RIGHT);
        if (has_third && third.IsErrorValue()) return Fail(result, SIG_THIRD);
        const struct {
            bool present;
            const Value& value;
            int mask;
        } operands[] = {{has_left, left, SIG_LEFT}, {has_right, right, SIG_RIGHT}, {has_third, third, SIG_THIRD}};
        // Runs only after all present operands have been tested for ERROR, so UNDEFINED + ERROR is
        // ERROR with the right operand reported, and of two undefined operands the left one is
        // reported.
        for (const auto& operand : operands) {
            if (operand.present && operand.value.IsUndefinedValue()) {
                result.SetUndefined();
                return operand.mask;
            }
        }
    }
    switch (kind) {
        case Operation::LessThan:
        case Operation::LessOrEqual:
        case Operation::NotEqual:
        case Operation::Equal:
        case Operation::GreaterOrEqual:
        case Operation::GreaterThan:
        case Operation::MetaEqual:
        case Operation::MetaNotEqual: return Compare(kind, left, right, result);
        case Operation::UnaryMinus: return Arithmetic(kind, left, right, false, result);
        case Operation::Add:
        case Operation::Subtract:
        case Operation::Multiply:
        case Operation::Divide:
        case Operation::Modulus: return Arithmetic(kind, left, right, true, result);
        case Operation::LogicalNot: {
            Value absent;
            return Logical(kind, left, absent, result);
        }
        case Operation::LogicalOr:
        case Operation::LogicalAnd: return Logical(kind, left, right, result);
        case Operation::BitwiseNot:
        case Operation::BitwiseOr:
        case Operation::BitwiseXor:
        case Operation::BitwiseAnd:
        case Operation::LeftShift:
        case Operation::RightShift:
        case Operation::UnsignedRightShift: return Bitwise(kind, left, right, result);
        case Operation::Subscript: return Subscript(left, right, result, context);
        // For the conditional, has_right says whether there is a then-branch, and so selects
        // between c ? a : b and c ?: b.
        case Operation::Ternary: return Conditional(left, right, third, has_right, result);
        default: LODAX_FAILURE("lodax/operators", "Should not get here");
    }
}

// Treats all three operands as present and has no evaluation context, so a conditional made
// through it always has a then-branch.
int Operate(OpKind kind, Value& left, Value& right, Value& third, Value& result) {
    return Operate(kind, left, right, third, true, true, true, result, nullptr);
}

// Passes a default Value as an absent third operand, which the strictness test then skips.
int Operate(OpKind kind, Value& left, Value& right, Value& result) {
    Value third;
    return Operate(kind, left, right, third, true, true, false, result, nullptr);
}

}  // namespace lodax
