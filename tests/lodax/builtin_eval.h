// Test helper for the built-in functions: evaluates an expression text in a
// record and writes the value as a short typed text, so a table of cases
// can show the expected result beside each input:
//   I:n  R:x  B:true  S:text  REL:x  ABS:secs/offset  REC:[...]  LIST:{...}
//   UNDEFINED  ERROR  FAILED (the evaluation failed)  PARSE (bad text)
#ifndef LODAX_TEST_BUILTIN_EVAL_H
#define LODAX_TEST_BUILTIN_EVAL_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/node_text.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "old_semantics.h"

namespace lodax_test {

inline std::string Typed(const lodax::Value& v) {
    long long i = 0;
    double d = 0;
    bool b = false;
    std::string s;
    lodax::AbsTime t{0, 0};
    char buf[64];
    if (v.IsIntegerValue(i)) return "I:" + std::to_string(i);
    if (v.IsRealValue(d)) {
        snprintf(buf, sizeof buf, "R:%.10g", d);
        return buf;
    }
    if (v.IsRelTimeValue(d)) {
        snprintf(buf, sizeof buf, "REL:%.10g", d);
        return buf;
    }
    if (v.IsBooleanValue(b)) return b ? "B:true" : "B:false";
    if (v.IsStringValue(s)) return "S:" + s;
    if (v.IsAbsTimeValue(t)) return "ABS:" + std::to_string(t.secs) + "/" + std::to_string(t.offset);
    if (v.IsUndefinedValue()) return "UNDEFINED";
    if (v.IsErrorValue()) return "ERROR";
    std::string text;
    lodax::AppendValueText(text, v);
    if (v.GetType() == lodax::Value::LODAX_VALUE) return "REC:" + text;
    return "LIST:" + text;
}

// The expression evaluated in the record parsed from record_text.
inline std::string EvalIn(const std::string& record_text, const std::string& expr_text) {
    lodax::LodaxParser parser;
    std::unique_ptr<lodax::Lodax> record(parser.ParseRecordText(record_text, true));
    std::unique_ptr<lodax::ExprTree> expr(parser.ParseExpressionText(expr_text, true));
    if (!record || !expr) return "PARSE";
    expr->AttachToScope(record.get());
    lodax::Value v;
    if (!record->EvalExpression(expr.get(), v)) return "FAILED";
    return Typed(v);
}

inline std::string Eval(const std::string& expr_text) { return EvalIn("[]", expr_text); }

struct Case {
    const char* expr;
    const char* want;
};

// Checks a table of cases under the current and under the old record
// semantics; a failure names the expression and the semantics.
template <size_t N>
void ExpectCasesUnderBothSemantics(const Case (&cases)[N]) {
    for (bool old : {false, true}) {
        OldSemantics guard(old);
        for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr << " old=" << old;
    }
}

}  // namespace lodax_test

#endif
