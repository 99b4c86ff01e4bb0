// lodax::SettleCommonShape, the operator shapes that requirements are
// mostly made of (comparisons of two integers or two texts, is/isnt and the
// connectives of two booleans), settled exactly as Operate settles them but
// without its general dispatch.  Shared by the tree walk and the compiled
// form of an expression.
#ifndef LODAX_OPERATION_SETTLE_H
#define LODAX_OPERATION_SETTLE_H

#include <cstdint>

#include "lodax/attr_name_set.h"
#include "lodax/operation.h"
#include "lodax/value.h"

namespace lodax {

// Requirements are mostly conjunctions of comparisons of integers and
// texts: those shapes are settled here exactly as Operate settles them,
// without its general dispatch.  False for every other shape, which
// Operate takes.
inline bool SettleBySign(Operation::OpKind kind, int sign, Value& value) {
  switch (kind) {
    case Operation::LessThan: value.SetBool(sign < 0); return true;
    case Operation::LessOrEqual: value.SetBool(sign <= 0); return true;
    case Operation::NotEqual: value.SetBool(sign != 0); return true;
    case Operation::Equal: value.SetBool(sign == 0); return true;
    case Operation::GreaterOrEqual: value.SetBool(sign >= 0); return true;
    case Operation::GreaterThan: value.SetBool(sign > 0); return true;
    default: return false;
  }
}

// Every shape settled here has operands of one type, which picks the case.
inline bool SettleCommonShape(Operation::OpKind kind, const Value& left, const Value& right,
                              Value& value) {
  const Value::ValueType type = left.GetType();
  if (type != right.GetType()) return false;
  switch (type) {
    case Value::INTEGER_VALUE: {
      long long x = 0, y = 0;
      left.IsIntegerValue(x);
      right.IsIntegerValue(y);
      return SettleBySign(kind, (x > y) - (x < y), value);
    }
    case Value::STRING_VALUE: {
      // Two texts compare ignoring case (Arch == "x86_64").
      if (kind == Operation::MetaEqual || kind == Operation::MetaNotEqual) return false;
      const char* x = "";
      const char* y = "";
      left.IsStringValue(x);
      right.IsStringValue(y);
      return SettleBySign(kind, CompareNoCase(x, y), value);
    }
    case Value::BOOLEAN_VALUE: {
      bool x = false, y = false;
      left.IsBooleanValue(x);
      right.IsBooleanValue(y);
      switch (kind) {
        // is and isnt of two booleans (HasFileTransfer is true) ask
        // whether they are the same.
        case Operation::MetaEqual: value.SetBool(x == y); return true;
        case Operation::MetaNotEqual: value.SetBool(x != y); return true;
        // A true left decides ||, a false one &&; otherwise the right
        // answers.
        case Operation::LogicalOr: value.SetBool(x || y); return true;
        case Operation::LogicalAnd: value.SetBool(x && y); return true;
        default: return false;
      }
    }
    default:
      return false;
  }
}

// The numeric shapes, settled exactly as Operate settles them: a comparison
// of two numbers (an integer beside a real compared as a real, IEEE rules
// for NaN), and the sum, difference or product of two integers (wrapping
// on overflow).  False, having set nothing, for every other shape.
inline bool SettleNumbers(Operation::OpKind kind, const Value& left, const Value& right,
                          Value& value) {
  const Value::ValueType a = left.GetType();
  const Value::ValueType b = right.GetType();
  const int numbers = Value::INTEGER_VALUE | Value::REAL_VALUE;
  if ((a & numbers) == 0 || (b & numbers) == 0) return false;
  if (a == Value::INTEGER_VALUE && b == Value::INTEGER_VALUE) {
    long long x = 0, y = 0;
    left.IsIntegerValue(x);
    right.IsIntegerValue(y);
    const uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    switch (kind) {
      case Operation::Add: value.SetInt(static_cast<long long>(ux + uy)); return true;
      case Operation::Subtract: value.SetInt(static_cast<long long>(ux - uy)); return true;
      case Operation::Multiply: value.SetInt(static_cast<long long>(ux * uy)); return true;
      default: return SettleBySign(kind, (x > y) - (x < y), value);
    }
  }
  double x = 0, y = 0;
  long long i = 0;
  if (a == Value::INTEGER_VALUE && left.IsIntegerValue(i)) x = static_cast<double>(i);
  if (a == Value::REAL_VALUE) left.IsRealValue(x);
  if (b == Value::INTEGER_VALUE && right.IsIntegerValue(i)) y = static_cast<double>(i);
  if (b == Value::REAL_VALUE) right.IsRealValue(y);
  switch (kind) {
    case Operation::LessThan: value.SetBool(x < y); return true;
    case Operation::LessOrEqual: value.SetBool(x <= y); return true;
    case Operation::NotEqual: value.SetBool(x != y); return true;
    case Operation::Equal: value.SetBool(x == y); return true;
    case Operation::GreaterOrEqual: value.SetBool(x >= y); return true;
    case Operation::GreaterThan: value.SetBool(x > y); return true;
    default: return false;
  }
}

}  // namespace lodax

#endif
