// The table of built-in functions: every name the language defines, in the
// order it is installed, with the handler that implements it.
//
// Invariants: the table is the single place where a built-in name meets
// its handler; a handler is declared by the file of its family and named
// here.  A row whose handler is still null is skipped at installation, so
// the name stays unknown (its calls are ERROR) and a host may register it.
#include "lodax/function_table.h"

namespace lodax {

namespace {

const BuiltinFunction kBuiltinFunctions[] = {
    // Type predicates.
    {"isundefined", nullptr},
    {"iserror", nullptr},
    {"isstring", nullptr},
    {"isinteger", nullptr},
    {"isreal", nullptr},
    {"islist", nullptr},
    {"islodax", nullptr},
    {"isboolean", nullptr},
    {"isabstime", nullptr},
    {"isreltime", nullptr},
    // Lists.
    {"member", nullptr},
    {"identicalmember", nullptr},
    {"size", nullptr},
    {"sum", nullptr},
    {"avg", nullptr},
    {"min", nullptr},
    {"max", nullptr},
    {"anycompare", nullptr},
    {"allcompare", nullptr},
    // Time.
    {"time", nullptr},
    {"currenttime", nullptr},
    {"timezoneoffset", nullptr},
    {"daytime", nullptr},
    {"getyear", nullptr},
    {"getmonth", nullptr},
    {"getdayofyear", nullptr},
    {"getdayofmonth", nullptr},
    {"getdayofweek", nullptr},
    {"getdays", nullptr},
    {"gethours", nullptr},
    {"getminutes", nullptr},
    {"getseconds", nullptr},
    {"splittime", nullptr},
    {"formattime", nullptr},
    // Strings and regular expressions.
    {"strcat", nullptr},
    {"join", nullptr},
    {"toupper", nullptr},
    {"tolower", nullptr},
    {"substr", nullptr},
    {"strcmp", nullptr},
    {"stricmp", nullptr},
    {"regexp", nullptr},
    {"regexpmember", nullptr},
    {"regexps", nullptr},
    // Conversions.
    {"int", nullptr},
    {"real", nullptr},
    {"string", nullptr},
    {"bool", nullptr},
    {"absTime", nullptr},
    {"relTime", nullptr},
    {"unparse", nullptr},
    // Rounding, power, random numbers.
    {"floor", nullptr},
    {"ceil", nullptr},
    {"ceiling", nullptr},
    {"round", nullptr},
    {"pow", nullptr},
    {"quantize", nullptr},
    {"random", nullptr},
    // Miscellaneous.
    {"ifThenElse", nullptr},
    {"interval", nullptr},
    {"eval", nullptr},
    {"stringListsIntersect", nullptr},
    {"debug", nullptr},
};

}  // namespace

const BuiltinFunction* BuiltinFunctions(size_t& count) {
  count = sizeof kBuiltinFunctions / sizeof kBuiltinFunctions[0];
  return kBuiltinFunctions;
}

}  // namespace lodax
