// Tests of the fixed coercions of the older attribute interface: each
// typed lookup and each target evaluation against each value type, the
// out-parameter left alone on refusal, attributes found only in the
// target, and the string buffer form's cut.
#include "varkel_utils/record/compat_lodax.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lodax/value.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// One record holding one attribute of every value type.
class CoercionTest : public testing::Test {
protected:
    // Sum refers to another attribute, so its row shows that the lookups evaluate an expression
    // instead of reading only literals.
    void SetUp() override {
        ASSERT_TRUE(record_.AssignExprText("T", "true"));
        ASSERT_TRUE(record_.AssignExprText("F", "false"));
        ASSERT_TRUE(record_.AssignValue("I", 3LL));
        ASSERT_TRUE(record_.AssignValue("Big", 4294967298LL));  // 2^32 + 2
        ASSERT_TRUE(record_.AssignValue("NegReal", -2.7));
        ASSERT_TRUE(record_.AssignValue("Tiny", 0.000001));
        ASSERT_TRUE(record_.AssignValue("Small", 0.00001));
        ASSERT_TRUE(record_.AssignValue("Half", 0.5));
        ASSERT_TRUE(record_.AssignValue("S", "abcdef"));
        ASSERT_TRUE(record_.AssignExprText("U", "undefined"));
        ASSERT_TRUE(record_.AssignExprText("E", "error"));
        ASSERT_TRUE(record_.AssignExprText("R", "[ a = 1 ]"));
        ASSERT_TRUE(record_.AssignExprText("Sum", "I + 1"));
    }
    compat_lodax::Lodax record_;
};

// The marker fits every output type used here exactly, and no row expects it as a result.
const long long kUntouched = -777;

// Expected outcome: accepted (with the value) or refused.
struct Outcome {
    bool ok;
    double value;
};
// The value of a refusal is never compared; check looks at the flag and then at the marker.
const Outcome NO = {false, 0};
Outcome yes(double v) { return {true, v}; }

struct Row {
    const char* name;
    Outcome int_lookup;   // LookupIntValue(int&)
    Outcome ll_lookup;    // LookupIntValue(long long&)
    Outcome real_lookup;  // LookupRealValue(double&)
    Outcome bool_lookup;  // LookupBoolValue(int&)
    Outcome eval_bool;    // EvaluateBool
    Outcome eval_real;    // EvaluateReal
    Outcome eval_int;     // EvaluateInt
};

// T is named by the caller, as it chooses the overload under test. The output starts at the
// marker, so an accepted call must overwrite it and a refused one must leave it alone.
template <typename T, typename F>
void check(const char* what, const char* name, const Outcome& expected, F call) {
    T out = static_cast<T>(kUntouched);
    bool ok = call(out);
    EXPECT_EQ(ok, expected.ok) << what << " " << name;
    if (expected.ok) {
        EXPECT_DOUBLE_EQ(static_cast<double>(out), expected.value) << what << " " << name;
    } else {
        EXPECT_EQ(out, static_cast<T>(kUntouched)) << what << " " << name << " touched the output";
    }
}

void check_row(const compat_lodax::Lodax& record, const lodax::Lodax* target, const Row& row) {
    const char* n = row.name;
    // The plain lookups take no target, so they run only in the pass without one; the evaluations
    // run in every pass.
    if (!target) {
        check<int>("LookupIntValue(int)", n, row.int_lookup, [&](int& o) { return record.LookupIntValue(n, o); });
        // The long form shares the column of int: for Big it gives 2 as well, even where long has
        // 64 bits.
        check<long>("LookupIntValue(long)", n, row.int_lookup, [&](long& o) { return record.LookupIntValue(n, o); });
        check<long long>("LookupIntValue(long long)", n, row.ll_lookup,
                         [&](long long& o) { return record.LookupIntValue(n, o); });
        check<double>("LookupRealValue(double)", n, row.real_lookup,
                      [&](double& o) { return record.LookupRealValue(n, o); });
        // The expected value is narrowed first, because -2.7 as a float is not the same number as
        // -2.7 as a double.
        check<float>("LookupRealValue(float)", n,
                     row.real_lookup.ok ? yes(static_cast<float>(row.real_lookup.value)) : NO,
                     [&](float& o) { return record.LookupRealValue(n, o); });
        check<int>("LookupBoolValue(int)", n, row.bool_lookup, [&](int& o) { return record.LookupBoolValue(n, o); });
    }
    check<int>("EvaluateBool", n, row.eval_bool, [&](int& o) { return record.EvaluateBool(n, target, o); });
    check<double>("EvaluateReal", n, row.eval_real, [&](double& o) { return record.EvaluateReal(n, target, o); });
    check<long long>("EvaluateInt", n, row.eval_int, [&](long long& o) { return record.EvaluateInt(n, target, o); });
}

// Lookups are stricter than evaluations: a real is refused by the integer and boolean lookups, and
// a boolean by the real lookup, while the evaluations convert all of these. Big loses its upper
// half in 32 bits: 4294967298 - 4294967296 = 2. EvaluateInt cuts towards zero, so -2.7 gives -2.
// EvaluateBool takes a very small real as false: 0.000001 is false, 0.00001 already true. Strings,
// undefined, error and nested records are refused throughout.
const Row kRows[] = {
    // name      int(32)   long long      real         bool     evalBool  evalReal    evalInt
    {"T", yes(1), yes(1), NO, yes(1), yes(1), yes(1.0), yes(1)},
    {"F", yes(0), yes(0), NO, yes(0), yes(0), yes(0.0), yes(0)},
    {"I", yes(3), yes(3), yes(3.0), yes(1), yes(1), yes(3.0), yes(3)},
    {"Sum", yes(4), yes(4), yes(4.0), yes(1), yes(1), yes(4.0), yes(4)},
    {"Big", yes(2), yes(4294967298.0), yes(4294967298.0), yes(1), yes(1), yes(4294967298.0), yes(4294967298.0)},
    {"NegReal", NO, NO, yes(-2.7), NO, yes(1), yes(-2.7), yes(-2)},
    {"Tiny", NO, NO, yes(0.000001), NO, yes(0), yes(0.000001), yes(0)},
    {"Small", NO, NO, yes(0.00001), NO, yes(1), yes(0.00001), yes(0)},
    {"Half", NO, NO, yes(0.5), NO, yes(1), yes(0.5), yes(0)},
    {"S", NO, NO, NO, NO, NO, NO, NO},
    {"U", NO, NO, NO, NO, NO, NO, NO},
    {"E", NO, NO, NO, NO, NO, NO, NO},
    {"R", NO, NO, NO, NO, NO, NO, NO},
    {"Missing", NO, NO, NO, NO, NO, NO, NO},
};

TEST_F(CoercionTest, LookupsAndEvaluationsWithoutTarget) {
    for (const Row& row : kRows) check_row(record_, nullptr, row);
}

TEST_F(CoercionTest, EvaluationWithTheRecordItselfAsTarget) {
    // Here both sides of the pair are the same object, and the results must not differ from those
    // without a target.
    for (const Row& row : kRows) check_row(record_, &record_, row);
}

TEST_F(CoercionTest, AttributesFoundOnlyInTheTarget) {
    // The same values, held by the target only: every target evaluation
    // finds them there.
    compat_lodax::Lodax empty;
    for (const Row& row : kRows) check_row(empty, &record_, row);

    std::string text;
    EXPECT_TRUE(empty.EvaluateText("S", &record_, text));
    EXPECT_EQ(text, "abcdef");
    char* copy = nullptr;
    // This form allocates the copy, and the caller releases it with free, not delete.
    ASSERT_TRUE(empty.EvaluateText("S", &record_, &copy));
    EXPECT_STREQ(copy, "abcdef");
    free(copy);
    MyString my;
    EXPECT_TRUE(empty.EvaluateText("S", &record_, my));
    EXPECT_STREQ(my.c_str(), "abcdef");
    // An integer is not turned into text.
    EXPECT_FALSE(empty.EvaluateText("I", &record_, text));
    lodax::Value value;
    // An undefined value still counts as found; only a name that neither record has gives false.
    EXPECT_TRUE(empty.EvaluateAttr("U", &record_, value));
    EXPECT_TRUE(value.IsUndefinedValue());
    EXPECT_FALSE(empty.EvaluateAttr("Missing", &record_, value));
}

TEST_F(CoercionTest, TargetReferencesResolveAcrossThePair) {
    compat_lodax::Lodax job;
    // With I = 3 in the target and Own = 2 in the job, this gives 3 * 10 + 2 = 32.
    ASSERT_TRUE(job.AssignExprText("Want", "TARGET.I * 10 + MY.Own"));
    ASSERT_TRUE(job.AssignValue("Own", 2LL));
    // X is defined on both sides with different values, 5 here and 9 in the job, so the result
    // tells which side was used.
    ASSERT_TRUE(record_.AssignValue("X", 5LL));
    long long out = 0;
    EXPECT_TRUE(job.EvaluateInt("Want", &record_, out));
    EXPECT_EQ(out, 32);
    // A name the record defines wins over the target's.
    ASSERT_TRUE(job.AssignValue("X", 9LL));
    EXPECT_TRUE(job.EvaluateInt("X", &record_, out));
    EXPECT_EQ(out, 9);
    // Both records are given back as they were.
    EXPECT_EQ(job.ScopeRecord(), nullptr);
    // During the evaluation the two records are tied together as a pair; a scope left set would
    // affect later lookups in either of them.
    EXPECT_EQ(record_.ScopeRecord(), nullptr);
    // Without a target TARGET.I is undefined, which makes the whole sum undefined, and that is not
    // an integer.
    EXPECT_FALSE(job.EvaluateInt("Want", nullptr, out));  // TARGET unbound
}

TEST_F(CoercionTest, StringLookupForms) {
    // The size counts the terminator: 7 just holds the six letters, 6 loses the f, and 1 leaves
    // room for nothing but the terminator.
    struct {
        int size;
        const char* expected;
    } cases[] = {{1, ""}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"}, {20, "abcdef"}};
    for (const auto& c : cases) {
        char buffer[32];
        memset(buffer, 'Z', sizeof buffer);
        ASSERT_TRUE(record_.LookupString("S", buffer, c.size)) << c.size;
        EXPECT_STREQ(buffer, c.expected) << c.size;
        // This is the first byte past the size given. The largest size, 20, keeps the index inside
        // the 32-byte buffer.
        EXPECT_EQ(buffer[c.size], 'Z') << "written past the size " << c.size;
    }
    char keep[4] = "xy";
    // With size 0 there is no room even for a terminator, so the call is refused and the buffer
    // stays as it was.
    EXPECT_FALSE(record_.LookupString("S", keep, 0));
    EXPECT_FALSE(record_.LookupString("I", keep, 4));
    EXPECT_STREQ(keep, "xy");
    std::string text = "keep";
    EXPECT_TRUE(record_.LookupString("S", text));
    EXPECT_EQ(text, "abcdef");
    text = "keep";
    // A boolean is not converted to text either, and the output keeps its old content.
    EXPECT_FALSE(record_.LookupString("T", text));
    EXPECT_EQ(text, "keep");

    bool truth = false;
    EXPECT_TRUE(record_.LookupBoolValue("I", truth));
    EXPECT_TRUE(truth);
    EXPECT_FALSE(record_.LookupBoolValue("Half", truth));
}

TEST_F(CoercionTest, KindNames) {
    EXPECT_STREQ(record_.OwnKindName(), "");
    record_.SetOwnKind("Machine");
    record_.SetTargetKind("Job");
    EXPECT_STREQ(record_.OwnKindName(), "Machine");
    EXPECT_STREQ(record_.TargetKindName(), "Job");
    // A null kind is ignored; it does not clear the one already set.
    record_.SetOwnKind(nullptr);
    EXPECT_STREQ(record_.OwnKindName(), "Machine");
    // The kind is kept as the ordinary attribute MyType, so it can be overwritten with another
    // type. The name then reads as empty, just as when no kind was set.
    ASSERT_TRUE(record_.AssignValue("MyType", 4LL));
    EXPECT_STREQ(record_.OwnKindName(), "");
}

}  // namespace
