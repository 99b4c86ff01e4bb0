// Test helper: a value as a short, exact text: "ERROR", "UNDEFINED",
// "true", "int 3", "real -inf", "string abc", "rel 90",
// "abs 1579084200@3600", "record", "list".  Reals and relative times are
// written with `digits` significant digits (%g's six by default; 17 tells
// every double apart).
#ifndef TESTS_LODAX_VALUE_TEXT_H
#define TESTS_LODAX_VALUE_TEXT_H

#include <cmath>
#include <cstdio>
#include <string>

#include "lodax/value.h"

namespace lodax_test {

inline std::string DescribeValue(const lodax::Value& v, int digits = 6) {
    using lodax::Value;
    bool b;
    long long i;
    double d;
    std::string s;
    lodax::AbsTime t;
    char buf[64];
    switch (v.GetType()) {
        case Value::ERROR_VALUE: return "ERROR";
        case Value::UNDEFINED_VALUE: return "UNDEFINED";
        case Value::BOOLEAN_VALUE: v.IsBooleanValue(b); return b ? "true" : "false";
        case Value::INTEGER_VALUE: v.IsIntegerValue(i); return "int " + std::to_string(i);
        case Value::REAL_VALUE:
            v.IsRealValue(d);
            if (std::isnan(d)) return "real nan";
            if (std::isinf(d)) return d < 0 ? "real -inf" : "real inf";
            snprintf(buf, sizeof buf, "real %.*g", digits, d);
            return buf;
        case Value::RELATIVE_TIME_VALUE:
            v.IsRelTimeValue(d);
            snprintf(buf, sizeof buf, "rel %.*g", digits, d);
            return buf;
        case Value::ABSOLUTE_TIME_VALUE:
            v.IsAbsTimeValue(t);
            return "abs " + std::to_string(t.secs) + "@" + std::to_string(t.offset);
        case Value::STRING_VALUE: v.IsStringValue(s); return "string " + s;
        case Value::LODAX_VALUE: return "record";
        case Value::LIST_VALUE:
        case Value::SHARED_LIST_VALUE: return "list";
        default: return "null";
    }
}

}  // namespace lodax_test

#endif
