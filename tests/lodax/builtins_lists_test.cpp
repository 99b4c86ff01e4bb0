// Type predicates and list functions: the result of each function for its
// main inputs, its ERROR and UNDEFINED cases, evaluation order, and a list
// written in another record.
#include <gtest/gtest.h>

#include "builtin_eval.h"

namespace lodax {
namespace {

using lodax_test::Case;
using lodax_test::Eval;
using lodax_test::EvalIn;
using lodax_test::ExpectCasesUnderBothSemantics;

TEST(BuiltinLists, Corpus) {
    const Case cases[] = {
        {"isundefined(undefined)", "B:true"},
        {"isundefined(1)", "B:false"},
        {"iserror(1/0)", "B:true"},
        {"iserror(error)", "B:true"},
        {"isstring(\"a\")", "B:true"},
        {"isinteger(1)", "B:true"},
        {"isinteger(1.0)", "B:false"},
        {"isreal(1.0)", "B:true"},
        {"islist({})", "B:true"},
        {"islodax([a=1])", "B:true"},
        {"isboolean(false)", "B:true"},
        {"isabstime(absTime(0))", "B:true"},
        {"isreltime(relTime(0))", "B:true"},
        {"ISSTRING(\"a\")", "B:true"},
        {"isundefined()", "ERROR"},
        {"isundefined(1, 2)", "ERROR"},
        {"member(\"ABC\", {\"abc\"})", "B:true"},
        {"identicalmember(\"ABC\", {\"abc\"})", "B:false"},
        {"member(1, {1.0})", "B:true"},
        {"identicalmember(1, {1.0})", "B:false"},
        {"member(undefined, {1})", "UNDEFINED"},
        {"identicalmember(undefined, {undefined})", "B:true"},
        {"identicalmember(error, {error})", "B:true"},
        {"member(error, {1})", "ERROR"},
        {"member(1, undefined)", "UNDEFINED"},
        {"member(1, 5)", "ERROR"},
        {"member({1}, {{1}})", "ERROR"},
        {"member([a=1], {1})", "ERROR"},
        {"member(1, {undefined, 1})", "B:true"},
        {"member(3, {1, 2})", "B:false"},
        {"member(1)", "ERROR"},
        {"size(\"\")", "I:0"},
        {"size(\"abc\")", "I:3"},
        {"size({})", "I:0"},
        {"size({1, 2, 3})", "I:3"},
        {"size([a=1; b=2])", "I:2"},
        {"size(undefined)", "UNDEFINED"},
        {"size(5)", "ERROR"},
        {"sum({})", "UNDEFINED"},
        {"avg({})", "UNDEFINED"},
        {"sum({1, 2})", "I:3"},
        {"sum({1, 2.5})", "R:3.5"},
        {"avg({1, 2})", "R:1.5"},
        {"avg({4})", "R:4"},
        // The mean of integers whose sum does not fit is still their mean;
        // sum itself wraps like +.
        {"avg({9223372036854775807, 9223372036854775807})", "R:9.223372037e+18"},
        {"avg({-9223372036854775807, -9223372036854775807, 2})", "R:-6.148914691e+18"},
        {"avg({9223372036854775807, 1, 0.5})", "R:3.074457346e+18"},
        {"sum({9223372036854775807, 1})", "I:-9223372036854775808"},
        {"sum({1, true})", "ERROR"},
        {"sum({1, undefined})", "ERROR"},
        {"sum(undefined)", "UNDEFINED"},
        {"sum(1)", "ERROR"},
        {"min({})", "UNDEFINED"},
        {"max({\"a\"})", "ERROR"},
        {"min({3, 1.5, 2})", "R:1.5"},
        {"max({2, 1.0})", "R:2"},
        {"min({1, 2, 3})", "I:1"},
        {"max({1, 7, 3})", "I:7"},
        {"MIN({5, 4})", "I:4"},
        {"min(undefined)", "UNDEFINED"},
        {"anycompare(\"<\", {5, 1}, 3)", "B:true"},
        {"allcompare(\"<\", {5, 1}, 3)", "B:false"},
        {"allcompare(\"<\", {1, 2}, 3)", "B:true"},
        {"anycompare(\"=?=\", {1}, 1)", "ERROR"},
        {"anycompare(\"is\", {1}, 1)", "B:true"},
        {"allcompare(\"isnt\", {2, 3}, 1)", "B:true"},
        {"allcompare(\"==\", {}, 1)", "B:true"},
        {"anycompare(\"==\", {}, 1)", "B:false"},
        {"anycompare(\"==\", {undefined, 1}, 1)", "B:false"},
        {"anycompare(\"==\", {\"a\", 1}, 1)", "ERROR"},
        {"anycompare(undefined, {1}, 1)", "UNDEFINED"},
        {"anycompare(1, {1}, 1)", "ERROR"},
        {"anycompare(\"<\", undefined, 1)", "UNDEFINED"},
        {"anycompare(\"<\", 1, 1)", "ERROR"},
        {"anycompare(\"<\", {1})", "ERROR"},
    };
    ExpectCasesUnderBothSemantics(cases);
}

TEST(BuiltinLists, ElementsResolveWhereTheyWereWritten) {
    // The list lives in the nested record and names its own attribute x; the
    // call resolves y in the outer record.
    const char* record = "[x = 10; y = 3; inner = [x = 1; l = {x, x + 1}]]";
    EXPECT_EQ(EvalIn(record, "member(2, inner.l)"), "B:true");
    EXPECT_EQ(EvalIn(record, "sum(inner.l)"), "I:3");
    EXPECT_EQ(EvalIn(record, "anycompare(\"<\", inner.l, y)"), "B:true");
}

TEST(BuiltinLists, SelfReferentialElementFailsTheCall) {
    // An element that refers to itself exhausts the budget: the evaluation
    // fails instead of answering.
    EXPECT_EQ(EvalIn("[l = {l}]", "sum(l)"), "ERROR");
    EXPECT_EQ(EvalIn("[a = a; l = {a}]", "member(1, l)"), "FAILED");
}

}  // namespace
}  // namespace lodax
