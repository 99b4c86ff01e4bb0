// The handlers of the built-in functions of the expression language, by
// family; the table of built-in names (builtin_table.cpp) names them.
//
// Invariants: every handler follows the function-table contract (false only
// when an argument's evaluation failed, the result then ERROR); a handler
// keeps no state between calls except the random-number seeding.  No
// handler looks at the name it was called by: where several names share
// one piece of work, the work takes the name's variant as a parameter and
// the table's row fixes it (Variant below), so a name and what it does are
// read together in one row.
#ifndef LODAX_BUILTIN_FUNCTIONS_H
#define LODAX_BUILTIN_FUNCTIONS_H

#include "lodax/function_call.h"
#include "lodax/operation.h"
#include "lodax/value.h"

namespace lodax {

// The handler that runs `work` with the variant `kVariant`.
template <auto work, auto kVariant>
bool Variant(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    return work(kVariant, args, context, result);
}

// Type predicates and list functions.
// True when the argument's type is one of the mask's (Value::ValueType bits).
bool TypePredicate(int mask, const ArgumentList&, EvalContext&, Value&);
// Membership under the comparison `equality` (Equal, or MetaEqual for
// identical membership, which also takes UNDEFINED and ERROR items).
bool Member(Operation::OpKind equality, const ArgumentList&, EvalContext&, Value&);
bool FnSize(const char*, const ArgumentList&, EvalContext&, Value&);
enum ListTotal { LIST_SUM, LIST_AVERAGE };
bool SumAvg(ListTotal total, const ArgumentList&, EvalContext&, Value&);
// The element that wins `comparison` (LessThan: the minimum) against all others.
bool MinMax(Operation::OpKind comparison, const ArgumentList&, EvalContext&, Value&);
enum Quantifier { ANY_ELEMENT, ALL_ELEMENTS };
bool ListCompare(Quantifier quantifier, const ArgumentList&, EvalContext&, Value&);

// Time functions.
bool FnTime(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnCurrentTime(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnTimeZoneOffset(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnDayTime(const char*, const ArgumentList&, EvalContext&, Value&);
// The fields of an absolute time (in the process's zone) and of a relative
// one; a field a kind of time does not have is ERROR.
enum TimeField {
    FIELD_YEAR,
    FIELD_MONTH,
    FIELD_DAY_OF_YEAR,
    FIELD_DAY_OF_MONTH,
    FIELD_DAY_OF_WEEK,
    FIELD_DAYS,
    FIELD_HOURS,
    FIELD_MINUTES,
    FIELD_SECONDS,
};
bool GetTimeField(TimeField field, const ArgumentList&, EvalContext&, Value&);
bool FnSplitTime(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnFormatTime(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnAbsTime(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnRelTime(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnInterval(const char*, const ArgumentList&, EvalContext&, Value&);

// String and regular-expression functions.
bool FnStrCat(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnJoin(const char*, const ArgumentList&, EvalContext&, Value&);
// The argument's text with every byte passed through `map`.
bool ChangeCase(unsigned char (*map)(unsigned char), const ArgumentList&, EvalContext&, Value&);
bool FnSubstr(const char*, const ArgumentList&, EvalContext&, Value&);
enum LetterCase { CASE_MATTERS, CASE_IGNORED };
bool CompareString(LetterCase letter_case, const ArgumentList&, EvalContext&, Value&);
bool FnRegexp(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnRegexpMember(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnRegexps(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnStringListsIntersect(const char*, const ArgumentList&, EvalContext&, Value&);

// Conversion, arithmetic and miscellaneous functions.
// The argument converted by `convert` (ConvertToInteger and its kin).
bool Convert(bool (*convert)(Value, Value&), const ArgumentList&, EvalContext&, Value&);
bool FnBool(const char*, const ArgumentList&, EvalContext&, Value&);
enum RoundingRule { ROUND_DOWN, ROUND_UP, ROUND_TO_NEAREST };
bool Round(RoundingRule rule, const ArgumentList&, EvalContext&, Value&);
bool FnPow(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnQuantize(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnRandom(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnIfThenElse(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnEval(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnUnparse(const char*, const ArgumentList&, EvalContext&, Value&);
bool FnDebug(const char*, const ArgumentList&, EvalContext&, Value&);

}  // namespace lodax

#endif
