// lodax::SettleTruth and lodax::SettleCommonShape, the operator shapes that
// requirements are mostly made of (comparisons of two numbers or two
// texts, is/isnt and the connectives of two booleans, the sum, difference
// and product of two integers), settled exactly as Operate settles them
// but without its general dispatch.  Shared by the tree walk and the
// compiled form of an expression.
#ifndef LODAX_OPERATION_SETTLE_H
#define LODAX_OPERATION_SETTLE_H

#include <cstdint>

#include "lodax/attr_name_set.h"
#include "lodax/operation.h"
#include "lodax/value.h"

namespace lodax {

// < <= != == >= >, the kinds that a three-way comparison settles.
inline bool IsComparison(Operation::OpKind kind) {
    return static_cast<uint32_t>(kind - Operation::LessThan) <=
           static_cast<uint32_t>(Operation::GreaterThan - Operation::LessThan);
}

// Whether a three-way comparison's sign (-1, 0 or 1) satisfies a
// comparison kind: each kind's three answers, for signs -1, 0 and 1, are
// three bits of one table.
inline bool TruthOfSign(Operation::OpKind kind, int sign) {
    const uint32_t answers = (1u << 3 * Operation::LessThan) |        // 001
                             (3u << 3 * Operation::LessOrEqual) |     // 011
                             (5u << 3 * Operation::NotEqual) |        // 101
                             (2u << 3 * Operation::Equal) |           // 010
                             (6u << 3 * Operation::GreaterOrEqual) |  // 110
                             (4u << 3 * Operation::GreaterThan);      // 100
    return (answers >> (3 * kind + sign + 1)) & 1u;
}

// The shapes whose answer is a boolean, as Operate answers them: 1 or 0,
// or -1 (having read nothing but the two types) for every other shape.
// A comparison of two integers or two texts (ignoring case: Arch ==
// "x86_64"), of two numbers (an integer beside a real compared as a real,
// IEEE rules for NaN); is and isnt, || and && of two booleans.
inline int SettleTruth(Operation::OpKind kind, const Value& left, const Value& right) {
    const Value::ValueType a = left.GetType();
    const Value::ValueType b = right.GetType();
    if (a == b) {
        // Integers first: most operands of requirements are.
        if (a == Value::INTEGER_VALUE) {
            if (!IsComparison(kind)) return -1;
            long long x = 0, y = 0;
            left.IsIntegerValue(x);
            right.IsIntegerValue(y);
            return TruthOfSign(kind, (x > y) - (x < y));
        }
        switch (a) {
            case Value::STRING_VALUE: {
                if (!IsComparison(kind)) return -1;
                const int order = Value::CompareTextsNoCase(left, right);
                return TruthOfSign(kind, (order > 0) - (order < 0));
            }
            case Value::BOOLEAN_VALUE: {
                bool x = false, y = false;
                left.IsBooleanValue(x);
                right.IsBooleanValue(y);
                switch (kind) {
                    // is and isnt of two booleans (HasFileTransfer is true) ask
                    // whether they are the same.
                    case Operation::MetaEqual: return x == y;
                    case Operation::MetaNotEqual: return x != y;
                    // A true left decides ||, a false one &&; otherwise the right
                    // answers.
                    case Operation::LogicalOr: return x || y;
                    case Operation::LogicalAnd: return x && y;
                    default: return -1;
                }
            }
            case Value::REAL_VALUE: break;
            default: return -1;
        }
    } else {
        const int numbers = Value::INTEGER_VALUE | Value::REAL_VALUE;
        if ((a & numbers) == 0 || (b & numbers) == 0) return -1;
    }
    // Two numbers, not both integers.
    double x = 0, y = 0;
    long long i = 0;
    if (left.IsIntegerValue(i)) x = static_cast<double>(i);
    left.IsRealValue(x);
    if (right.IsIntegerValue(i)) y = static_cast<double>(i);
    right.IsRealValue(y);
    if (!IsComparison(kind)) return -1;
    // Beside a NaN every comparison is false but !=.
    if (x != x || y != y) return kind == Operation::NotEqual;
    return TruthOfSign(kind, (x > y) - (x < y));
}

// The sum, difference or product of two integers (wrapping on overflow),
// set in value after both are read; false, having set nothing, for every
// other shape.
inline bool SettleIntegerArithmetic(Operation::OpKind kind, const Value& left, const Value& right, Value& value) {
    long long x = 0, y = 0;
    if (!left.IsIntegerValue(x) || !right.IsIntegerValue(y)) return false;
    const uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    switch (kind) {
        case Operation::Add: value.SetInt(static_cast<long long>(ux + uy)); return true;
        case Operation::Subtract: value.SetInt(static_cast<long long>(ux - uy)); return true;
        case Operation::Multiply: value.SetInt(static_cast<long long>(ux * uy)); return true;
        default: return false;
    }
}

// Every shape above, its answer set in value after both operands are
// read; false, having set nothing, for every other shape, which Operate
// takes.
inline bool SettleCommonShape(Operation::OpKind kind, const Value& left, const Value& right, Value& value) {
    const int truth = SettleTruth(kind, left, right);
    if (truth >= 0) {
        value.SetBool(truth != 0);
        return true;
    }
    return SettleIntegerArithmetic(kind, left, right, value);
}

}  // namespace lodax

#endif
