// The handlers of the built-in functions of the expression language, by
// family; the table of built-in names (builtin_table.cpp) names them.
//
// Invariants: every handler follows the function-table contract (false only
// when an argument's evaluation failed, the result then ERROR); a handler
// keeps no state between calls except the random-number seeding.  Handlers
// shared by several names tell them apart by the call's spelling, compared
// ignoring case.
#ifndef LODAX_BUILTIN_FUNCTIONS_H
#define LODAX_BUILTIN_FUNCTIONS_H

#include "lodax/function_call.h"

namespace lodax {

// Type predicates and list functions.
bool FnTypePredicate(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnMember(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnSize(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnSumAvg(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnMinMax(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnListCompare(const char*, const ArgumentList&, EvalContext&, Value&);

// Time functions.
bool FnTime(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnCurrentTime(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnTimeZoneOffset(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnDayTime(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnTimeField(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnSplitTime(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnFormatTime(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnAbsTime(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnRelTime(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnInterval(const char*, const ArgumentList&, EvalContext&, Value&);

// String and regular-expression functions.
bool FnStrCat(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnChangeCase(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnSubstr(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnCompareString(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnRegexp(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnRegexpMember(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnRegexps(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnStringListsIntersect(const char*, const ArgumentList&, EvalContext&, Value&);

// Conversion, arithmetic and miscellaneous functions.
bool FnConvert(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnBool(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnRounding(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnPowQuantize(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnRandom(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnIfThenElse(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnEval(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnUnparse(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnDebug(const char*, const ArgumentList&, EvalContext&, Value&);

}  // namespace lodax

#endif
