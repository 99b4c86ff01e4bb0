// The table of built-in functions: every name the language defines, in the
// order it is installed, with the handler that implements it.
//
// Invariants: the table is the single place where a built-in name meets
// its handler and, for names that share one piece of work, the variant of
// that work it stands for; a handler is declared by the file of its family
// and named here.  A row whose handler is still null is skipped at installation, so
// the name stays unknown (its calls are ERROR) and a host may register it.
#include "lodax/function_table.h"

#include "lodax/internal/builtin_functions.h"
#include "platform/ascii_text.h"

namespace lodax {

namespace {

const BuiltinFunction kBuiltinFunctions[] = {
    // Type predicates.
    {"isundefined", Variant<TypePredicate, Value::UNDEFINED_VALUE>},
    {"iserror", Variant<TypePredicate, Value::ERROR_VALUE>},
    {"isstring", Variant<TypePredicate, Value::STRING_VALUE>},
    {"isinteger", Variant<TypePredicate, Value::INTEGER_VALUE>},
    {"isreal", Variant<TypePredicate, Value::REAL_VALUE>},
    {"islist", Variant<TypePredicate, Value::LIST_VALUE | Value::SHARED_LIST_VALUE>},
    {"islodax", Variant<TypePredicate, Value::LODAX_VALUE>},
    {"isboolean", Variant<TypePredicate, Value::BOOLEAN_VALUE>},
    {"isabstime", Variant<TypePredicate, Value::ABSOLUTE_TIME_VALUE>},
    {"isreltime", Variant<TypePredicate, Value::RELATIVE_TIME_VALUE>},
    // Lists.
    {"member", Variant<Member, Operation::Equal>},
    {"identicalmember", Variant<Member, Operation::MetaEqual>},
    {"size", FnSize},
    {"sum", Variant<SumAvg, LIST_SUM>},
    {"avg", Variant<SumAvg, LIST_AVERAGE>},
    {"min", Variant<MinMax, Operation::LessThan>},
    {"max", Variant<MinMax, Operation::GreaterThan>},
    {"anycompare", Variant<ListCompare, ANY_ELEMENT>},
    {"allcompare", Variant<ListCompare, ALL_ELEMENTS>},
    // Time.
    {"time", FnTime},
    {"currenttime", FnCurrentTime},
    {"timezoneoffset", FnTimeZoneOffset},
    {"daytime", FnDayTime},
    {"getyear", Variant<GetTimeField, FIELD_YEAR>},
    {"getmonth", Variant<GetTimeField, FIELD_MONTH>},
    {"getdayofyear", Variant<GetTimeField, FIELD_DAY_OF_YEAR>},
    {"getdayofmonth", Variant<GetTimeField, FIELD_DAY_OF_MONTH>},
    {"getdayofweek", Variant<GetTimeField, FIELD_DAY_OF_WEEK>},
    {"getdays", Variant<GetTimeField, FIELD_DAYS>},
    {"gethours", Variant<GetTimeField, FIELD_HOURS>},
    {"getminutes", Variant<GetTimeField, FIELD_MINUTES>},
    {"getseconds", Variant<GetTimeField, FIELD_SECONDS>},
    {"splittime", FnSplitTime},
    {"formattime", FnFormatTime},
    // Strings and regular expressions.
    {"strcat", FnStrCat},
    {"join", FnJoin},
    {"toupper", Variant<ChangeCase, ascii_toupper>},
    {"tolower", Variant<ChangeCase, ascii_tolower>},
    {"substr", FnSubstr},
    {"strcmp", Variant<CompareString, CASE_MATTERS>},
    {"stricmp", Variant<CompareString, CASE_IGNORED>},
    {"regexp", FnRegexp},
    {"regexpmember", FnRegexpMember},
    {"regexps", FnRegexps},
    // Conversions.
    {"int", Variant<Convert, ConvertToInteger>},
    {"real", Variant<Convert, ConvertToReal>},
    {"string", Variant<Convert, ConvertToText>},
    {"bool", FnBool},
    {"absTime", FnAbsTime},
    {"relTime", FnRelTime},
    {"unparse", FnUnparse},
    // Rounding, power, random numbers.
    {"floor", Variant<Round, ROUND_DOWN>},
    {"ceil", Variant<Round, ROUND_UP>},
    {"ceiling", Variant<Round, ROUND_UP>},
    {"round", Variant<Round, ROUND_TO_NEAREST>},
    {"pow", FnPow},
    {"quantize", FnQuantize},
    {"random", FnRandom},
    // Miscellaneous.
    {"ifThenElse", FnIfThenElse},
    {"interval", FnInterval},
    {"eval", FnEval},
    {"stringListsIntersect", FnStringListsIntersect},
    {"debug", FnDebug},
};

}  // namespace

const BuiltinFunction* BuiltinFunctions(size_t& count) {
    count = sizeof kBuiltinFunctions / sizeof kBuiltinFunctions[0];
    return kBuiltinFunctions;
}

}  // namespace lodax
