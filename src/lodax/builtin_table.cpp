// The table of built-in functions: every name the language defines, in the
// order it is installed, with the handler that implements it.
//
// Invariants: the table is the single place where a built-in name meets
// its handler; a handler is declared by the file of its family and named
// here.  A row whose handler is still null is skipped at installation, so
// the name stays unknown (its calls are ERROR) and a host may register it.
#include "lodax/function_table.h"

#include "lodax/builtin_functions.h"

namespace lodax {

namespace {

const BuiltinFunction kBuiltinFunctions[] = {
    // Type predicates.
    {"isundefined", FnTypePredicate},
    {"iserror", FnTypePredicate},
    {"isstring", FnTypePredicate},
    {"isinteger", FnTypePredicate},
    {"isreal", FnTypePredicate},
    {"islist", FnTypePredicate},
    {"islodax", FnTypePredicate},
    {"isboolean", FnTypePredicate},
    {"isabstime", FnTypePredicate},
    {"isreltime", FnTypePredicate},
    // Lists.
    {"member", FnMember},
    {"identicalmember", FnMember},
    {"size", FnSize},
    {"sum", FnSumAvg},
    {"avg", FnSumAvg},
    {"min", FnMinMax},
    {"max", FnMinMax},
    {"anycompare", FnListCompare},
    {"allcompare", FnListCompare},
    // Time.
    {"time", FnTime},
    {"currenttime", FnCurrentTime},
    {"timezoneoffset", FnTimeZoneOffset},
    {"daytime", FnDayTime},
    {"getyear", FnTimeField},
    {"getmonth", FnTimeField},
    {"getdayofyear", FnTimeField},
    {"getdayofmonth", FnTimeField},
    {"getdayofweek", FnTimeField},
    {"getdays", FnTimeField},
    {"gethours", FnTimeField},
    {"getminutes", FnTimeField},
    {"getseconds", FnTimeField},
    {"splittime", FnSplitTime},
    {"formattime", FnFormatTime},
    // Strings and regular expressions.
    {"strcat", FnStrCat},
    {"join", FnStrCat},
    {"toupper", FnChangeCase},
    {"tolower", FnChangeCase},
    {"substr", FnSubstr},
    {"strcmp", FnCompareString},
    {"stricmp", FnCompareString},
    {"regexp", FnRegexp},
    {"regexpmember", FnRegexpMember},
    {"regexps", FnRegexps},
    // Conversions.
    {"int", FnConvert},
    {"real", FnConvert},
    {"string", FnConvert},
    {"bool", FnBool},
    {"absTime", FnAbsTime},
    {"relTime", FnRelTime},
    {"unparse", FnUnparse},
    // Rounding, power, random numbers.
    {"floor", FnRounding},
    {"ceil", FnRounding},
    {"ceiling", FnRounding},
    {"round", FnRounding},
    {"pow", FnPowQuantize},
    {"quantize", FnPowQuantize},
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
