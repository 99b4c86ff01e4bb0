// Values: ownership of heap payloads, the converting readers, the identity
// test, stream output and the three conversion tables.
#include "lodax/value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "lodax/expr_list.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "old_semantics.h"

using lodax::AbsTime;
using lodax::ExprList;
using lodax::Literal;
using lodax::Value;

namespace {

// A bare char pointer carries no length, so text with an embedded NUL can't be built here; the
// test for that passes a std::string to SetText instead.
Value Text(const char* s) {
    Value v;
    v.SetText(s);
    return v;
}

Value Int(long long i) {
    Value v;
    v.SetInt(i);
    return v;
}

Value Real(double r) {
    Value v;
    v.SetReal(r);
    return v;
}

// Each call builds a new list of literals. Two calls with the same numbers therefore give separate
// lists that match only by content, which the EquivalentTo test depends on.
std::shared_ptr<ExprList> ListOf(std::initializer_list<long long> items) {
    auto list = std::make_shared<ExprList>();
    for (long long i : items) list->Append(Literal::CreateFromValue(Int(i), 0));
    return list;
}

// Uses EXPECT because the ASSERT macros need a function that returns void. For a value that is not
// a string the failure is recorded and the caller goes on with s, which starts out empty.
std::string Str(const Value& v) {
    std::string s;
    EXPECT_TRUE(v.IsStringValue(s));
    return s;
}

}  // namespace

TEST(ValueTest, DefaultIsUndefinedAndClearedValueNeverKeepsAStaleType) {
    Value v;
    EXPECT_TRUE(v.IsUndefinedValue());
    EXPECT_EQ(v.GetFactor(), 0);

    v.SetText("abc");
    v.Clear();
    EXPECT_TRUE(v.IsUndefinedValue());
    // A STRING code left over a freed string would be written through here.
    v.SetText("again");
    EXPECT_EQ(Str(v), "again");
    Value copy = v;
    v.Clear();
    // Assigning an undefined value must also drop what the target held: copy goes from "again" to
    // undefined.
    copy = v;
    EXPECT_TRUE(copy.IsUndefinedValue());
}

TEST(ValueTest, AbsoluteTimeCopiesAreIndependent) {
    Value a;
    a.SetAbsTime(AbsTime{1000, 3600});
    Value b(a);
    // Clearing the copy first would damage a if both values pointed at one time payload.
    b.Clear();
    AbsTime t{};
    ASSERT_TRUE(a.IsAbsTimeValue(t));
    EXPECT_EQ(t.secs, 1000);
    EXPECT_EQ(t.offset, 3600);
    b = a;
    // The same check for assignment, from the other side: the source changes to 5 and b must still
    // read 1000.
    a.SetAbsTime(AbsTime{5, 0});
    ASSERT_TRUE(b.IsAbsTimeValue(t));
    EXPECT_EQ(t.secs, 1000);
}

TEST(ValueTest, SharedListCopiesShareOneListAndReleaseItOnce) {
    // A weak pointer adds nothing to use_count, so the counts below are those of the values alone
    // once the local handle is gone.
    std::weak_ptr<ExprList> watch;
    {
        auto list = ListOf({1, 2});
        watch = list;
        Value a;
        a.SetSharedList(list);
        // With the local handle dropped, a is the one owner left. Copying to b and c raises the
        // count to 3, and clearing b brings it to 2.
        list.reset();
        EXPECT_EQ(watch.use_count(), 1);
        Value b(a);
        Value c;
        c = b;
        EXPECT_EQ(watch.use_count(), 3);
        b.Clear();
        EXPECT_EQ(watch.use_count(), 2);
        EXPECT_FALSE(watch.expired());
    }
    // Leaving the block destroys a and c, the last two owners, so the count falls from 2 to 0.
    EXPECT_TRUE(watch.expired());
}

TEST(ValueTest, HoldsSharedListCopiesAListOnceAndSharesTheCopy) {
    ExprList list;
    list.Append(Literal::CreateFromValue(Int(7), 0));
    Value v;
    // SetList is given the address of a list on the stack, so the value must never delete it.
    v.SetList(&list);
    std::shared_ptr<ExprList> first, second;
    ASSERT_TRUE(v.HoldsSharedList(first));
    EXPECT_NE(first.get(), &list);
    EXPECT_TRUE(first->StructurallyEqual(&list));
    // The first request turns the value itself into a shared list holding the copy. That is why
    // the second request hands back the same pointer rather than making another copy.
    EXPECT_EQ(v.GetType(), Value::SHARED_LIST_VALUE);
    ASSERT_TRUE(v.HoldsSharedList(second));
    EXPECT_EQ(first, second);
    Value number = Int(1);
    EXPECT_FALSE(number.HoldsSharedList(first));
}

TEST(ValueTest, StringIntoStringKeepsTheTargetsFactor) {
    Value a = Text("first"), b = Text("second, longer");
    a.SetFactor(Value::K_FACTOR);
    a = b;
    // Only the text moves: the factor of the target is left alone.
    EXPECT_EQ(a.GetFactor(), Value::K_FACTOR);
    EXPECT_EQ(Str(a), "second, longer");
    // The explicit length replaces the longer text with exactly one character.
    a.SetText("x", 1);
    EXPECT_EQ(Str(a), "x");
}

// Copies share one text: whatever is set on one of them afterwards, the
// others keep what they had, including a text set from the value's own.
TEST(ValueTest, StringCopiesShareTextButNeverSeeEachOthersChanges) {
    Value original = Text("pool.example.org, long enough for the heap");
    Value copy(original);
    Value assigned;
    assigned = original;
    const char* a = nullptr;
    const char* b = nullptr;
    // The const char* reader gives the address of the stored text, so comparing the two pointers
    // shows whether the storage is shared, which comparing contents could not.
    ASSERT_TRUE(original.IsStringValue(a));
    ASSERT_TRUE(copy.IsStringValue(b));
    EXPECT_EQ(a, b);  // shared, not copied

    // One sharer gets a new text and another changes type altogether; neither may touch the text
    // that original still reads.
    copy.SetText("changed");
    assigned.SetInt(7);
    EXPECT_EQ(Str(original), "pool.example.org, long enough for the heap");
    EXPECT_EQ(Str(copy), "changed");

    // A text set from the value's own text, and from a copy's.
    const char* own = nullptr;
    original.IsStringValue(own);
    // "pool." is 5 characters, so own + 5 points at "example", which is 7 long. The source lies
    // inside the text being replaced, so its bytes have to be taken before the old text is
    // released.
    original.SetText(own + 5, 7);
    EXPECT_EQ(Str(original), "example");
    Value moved(std::move(copy));
    // A move leaves its source undefined, so destroying or reusing copy cannot disturb the text
    // now held by moved.
    EXPECT_TRUE(copy.IsUndefinedValue());
    EXPECT_EQ(Str(moved), "changed");
    const Value& same = moved;
    moved = same;  // self-assignment keeps the text
    EXPECT_EQ(Str(moved), "changed");
}

TEST(ValueTest, StringsKeepEmbeddedNulsAndCompareByEveryByte) {
    // The length 5 is given because the constructor from a plain C string would stop at the NUL
    // and keep two characters.
    const std::string with_nul("ab\0cd", 5);
    Value v;
    v.SetText(with_nul);
    Value same(v);
    // other differs from v in the last byte, after the NUL, and prefix equals v up to the NUL. A
    // comparison that stopped at the NUL would call both of them equal to v.
    Value other;
    other.SetText(std::string("ab\0ce", 5));
    Value prefix;
    prefix.SetText("ab");
    EXPECT_EQ(Str(v), with_nul);
    EXPECT_TRUE(v.EquivalentTo(same));
    EXPECT_FALSE(v.EquivalentTo(other));
    EXPECT_FALSE(v.EquivalentTo(prefix));
    const char* c = nullptr;
    ASSERT_TRUE(v.IsStringValue(c));
    EXPECT_STREQ(c, "ab");  // C readers stop at the NUL, as before
    Value empty;
    empty.SetText("", 0);
    EXPECT_EQ(Str(empty), "");
}

// One literal read by several threads at once: every copy counts on the
// shared text, and the last one to go frees it exactly once (the
// sanitizer build checks the freeing).
TEST(ValueTest, OneLiteralsTextIsCopiedByManyThreadsAtOnce) {
    std::unique_ptr<lodax::ExprTree> literal(Literal::CreateFromValue(Text("x86_64, read by every evaluation"), 0));
    ASSERT_TRUE(literal);
    std::vector<std::thread> threads;
    // Atomic because the four threads may add to it at the same time.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<Value> kept;
            for (int i = 0; i < 20000; ++i) {
                Value v;
                // A failed Evaluate ends the condition early, so Str is not asked to read a value
                // that was never filled.
                if (!literal->Evaluate(v) || Str(v) != "x86_64, read by every evaluation") ++wrong;
                // Each thread keeps 200 of its 20000 copies until it ends, so the count on the
                // shared text rises as well as falls while the other threads work.
                if (i % 100 == 0) kept.push_back(v);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    Value last;
    ASSERT_TRUE(literal->Evaluate(last));
    // The literal goes before the value is read, so last has to keep the text alive by itself.
    literal.reset();
    EXPECT_EQ(Str(last), "x86_64, read by every evaluation");
}

TEST(ValueTest, ApplyFactor) {
    Value v = Int(10);
    v.SetFactor(Value::K_FACTOR);
    // K multiplies by 1024, so 10 becomes 10240. The integer turns into a real, and the factor
    // returns to 0 so that a second call would not scale it again.
    v.ApplyFactor();
    double r = 0;
    ASSERT_TRUE(v.IsRealValue(r));
    EXPECT_EQ(r, 10240.0);
    EXPECT_EQ(v.GetFactor(), 0);

    Value s = Text("x");
    s.SetFactor(Value::K_FACTOR);
    // A string has nothing to scale: the text stays and just the factor is reset.
    s.ApplyFactor();
    EXPECT_EQ(Str(s), "x");
    EXPECT_EQ(s.GetFactor(), 0);
}

TEST(ValueTest, BooleanEquivalenceFollowsTheOldSemanticsSwitch) {
    bool b = true;
    {
        // With the switch on, numbers read as booleans: zero is false, negative zero included, and
        // NaN is true because it differs from zero.
        lodax_test::OldSemantics old(true);
        EXPECT_TRUE(Int(0).IsBooleanEquivalent(b));
        EXPECT_FALSE(b);
        EXPECT_TRUE(Real(std::nan("")).IsBooleanEquivalent(b));
        EXPECT_TRUE(b);
        EXPECT_TRUE(Real(-0.0).IsBooleanEquivalent(b));
        EXPECT_FALSE(b);
    }
    // With the switch off, a number has no boolean reading and the call reports false. A real
    // boolean still converts.
    lodax_test::OldSemantics current(false);
    EXPECT_FALSE(Int(0).IsBooleanEquivalent(b));
    EXPECT_FALSE(Real(std::nan("")).IsBooleanEquivalent(b));
    Value t;
    t.SetBool(true);
    EXPECT_TRUE(t.IsBooleanEquivalent(b));
    EXPECT_TRUE(b);
}

TEST(ValueTest, NumericReadings) {
    long long i = 0;
    EXPECT_TRUE(Real(-2.7).IsNumeric(i));
    // Truncation is toward zero; rounding down would give -3.
    EXPECT_EQ(i, -2);
    Value rel;
    rel.SetRelTime(5.0);
    // A relative time is set from a number of seconds but does not count as numeric, for either
    // the integer or the real reader.
    EXPECT_FALSE(rel.IsNumeric(i));
    double d = 0;
    EXPECT_FALSE(rel.IsNumeric(d));
    // Reals beyond 64 bits saturate instead of overflowing the conversion.
    EXPECT_TRUE(Real(1e300).IsNumeric(i));
    EXPECT_EQ(i, std::numeric_limits<long long>::max());
    EXPECT_TRUE(Real(std::nan("")).IsNumeric(i));
    EXPECT_EQ(i, 0);
    int low = 0;
    EXPECT_TRUE(Int(0x100000005LL).IsNumeric(low));
    // The int reader keeps the low 32 bits: 0x100000005 loses its top bit and leaves 5.
    EXPECT_EQ(low, 5);
    long wide_low = 0;
    EXPECT_TRUE(Int(0x1FFFFFFFFLL).IsIntegerValue(wide_low));
    // The low 32 bits are all ones, which is -1 as a signed number. The result is the same where
    // long has 64 bits and could hold the full value.
    EXPECT_EQ(wide_low, -1);
}

TEST(ValueTest, EquivalentTo) {
    double nan = std::nan("");
    // This is an identity test without conversion: NaN does not match itself, the integer 1 does
    // not match the real 1.0, and letter case counts.
    EXPECT_FALSE(Real(nan).EquivalentTo(Real(nan)));
    EXPECT_FALSE(Int(1).EquivalentTo(Real(1.0)));
    EXPECT_TRUE(Text("a").EquivalentTo(Text("a")));
    EXPECT_FALSE(Text("a").EquivalentTo(Text("A")));
    Value a, b;
    a.SetAbsTime(AbsTime{3600, 3600});
    b.SetAbsTime(AbsTime{3600, 0});
    // Both times have the same seconds, yet the differing offsets alone make them unequal.
    EXPECT_FALSE(a.EquivalentTo(b));
    Value l1, l2;
    l1.SetSharedList(ListOf({1, 2}));
    l2.SetSharedList(ListOf({1, 2}));
    EXPECT_TRUE(l1.EquivalentTo(l2));
    l2.SetSharedList(ListOf({1}));
    EXPECT_FALSE(l1.EquivalentTo(l2));
    Value e1, e2;
    e1.SetError();
    e2.SetError();
    EXPECT_TRUE(e1.EquivalentTo(e2));
}

TEST(ValueTest, StreamOutput) {
    Value e;
    e.SetError();
    Value rel;
    rel.SetRelTime(90.0);
    struct {
        Value v;
        const char* text;
    } cases[] = {
        {e, "error"},    {Value(), "undefined"}, {Text("a \"b\""), "a \"b\""},
        {Int(-5), "-5"}, {Real(2.5), "2.5"},     {rel, "relTime(\"01:30\")"},
    };
    // Strings are streamed raw, without quotes or escapes, and reals in a short form;
    // ConvertToText writes reals with a full exponent instead.
    for (auto& c : cases) {
        std::ostringstream os;
        os << c.v;
        EXPECT_EQ(os.str(), c.text);
    }
}

// One row of a conversion table. type is what the output must hold even when the answer is false,
// and number is checked only if the output reads as the numeric type under test.
struct ConvertCase {
    Value source;
    bool answer;
    Value::ValueType type;
    double number;  // integer or real result
};

TEST(ValueTest, ConvertToInteger) {
    Value rel;
    rel.SetRelTime(90.9);
    Value abs;
    abs.SetAbsTime(AbsTime{123456, -3600});
    Value t;
    t.SetBool(true);
    Value e;
    e.SetError();
    // The digits are cut to an integer before the suffix applies: "1.5K" gives 1 * 1024 = 1024,
    // not 1536. Leading blanks, lower-case suffixes and trailing letters are accepted. "9000000T"
    // is about 9.9e18, above the 64-bit limit of about 9.22e18, so it is an error.
    ConvertCase cases[] = {
        {Text("abc"), false, Value::ERROR_VALUE, 0},
        {Text("0"), true, Value::INTEGER_VALUE, 0},
        {Text("1.9"), true, Value::INTEGER_VALUE, 1},
        {Text("1.5K"), true, Value::INTEGER_VALUE, 1024},
        {Text("2G"), true, Value::INTEGER_VALUE, 2147483648.0},
        {Text("0x10"), true, Value::INTEGER_VALUE, 16},
        {Text("12abc"), true, Value::INTEGER_VALUE, 12},
        {Text("  7m"), true, Value::INTEGER_VALUE, 7340032},
        {Text(""), false, Value::ERROR_VALUE, 0},
        {Text("1e30"), false, Value::ERROR_VALUE, 0},
        {Text("inf"), false, Value::ERROR_VALUE, 0},
        {Text("9000000T"), false, Value::ERROR_VALUE, 0},
        {Int(-5), true, Value::INTEGER_VALUE, -5},
        {Real(-3.99), true, Value::INTEGER_VALUE, -3},
        {Real(1e300), false, Value::ERROR_VALUE, 0},
        {rel, true, Value::INTEGER_VALUE, 90},
        {abs, true, Value::INTEGER_VALUE, 123456},
        {t, true, Value::INTEGER_VALUE, 1},
        {e, false, Value::ERROR_VALUE, 0},
        {Value(), false, Value::UNDEFINED_VALUE, 0},
    };
    for (auto& c : cases) {
        Value out;
        EXPECT_EQ(lodax::ConvertToInteger(c.source, out), c.answer) << c.source;
        EXPECT_EQ(out.GetType(), c.type) << c.source;
        long long i = -1;
        if (out.IsIntegerValue(i)) {
            EXPECT_EQ(static_cast<double>(i), c.number) << c.source;
        }
    }
    ExprList list;
    Value lv;
    lv.SetList(&list);
    Value out;
    EXPECT_FALSE(lodax::ConvertToInteger(lv, out));
    EXPECT_TRUE(out.IsErrorValue());
}

TEST(ValueTest, ConvertToReal) {
    Value rel;
    rel.SetRelTime(90.9);
    Value abs;
    abs.SetAbsTime(AbsTime{123456, -3600});
    Value t;
    t.SetBool(true);
    Value e;
    e.SetError();
    ExprList list;
    Value lv;
    lv.SetList(&list);
    // The fraction survives the suffix here, so "1.5K" is 1.5 * 1024 = 1536, but a relative time
    // of 90.9 still drops to 90. "0abc" yields a true zero while "abc" fails, so a zero result
    // alone must not be taken for failure.
    ConvertCase cases[] = {
        {Text(""), false, Value::ERROR_VALUE, 0},
        {Text("abc"), false, Value::ERROR_VALUE, 0},
        {Text("0abc"), true, Value::REAL_VALUE, 0.0},
        {Text("1.5K"), true, Value::REAL_VALUE, 1536.0},
        {Text("2.5M"), true, Value::REAL_VALUE, 2.5 * 1048576.0},
        {Text("0x10"), true, Value::REAL_VALUE, 16.0},
        {Int(3), true, Value::REAL_VALUE, 3.0},
        {Real(-2.75), true, Value::REAL_VALUE, -2.75},
        {rel, true, Value::REAL_VALUE, 90.0},
        {abs, true, Value::REAL_VALUE, 123456.0},
        {t, true, Value::REAL_VALUE, 1.0},
        {e, false, Value::ERROR_VALUE, 0},
        {lv, false, Value::ERROR_VALUE, 0},
        {Value(), false, Value::UNDEFINED_VALUE, 0},
    };
    for (auto& c : cases) {
        Value out;
        EXPECT_EQ(lodax::ConvertToReal(c.source, out), c.answer) << c.source;
        EXPECT_EQ(out.GetType(), c.type) << c.source;
        double r = -1;
        if (out.IsRealValue(r)) {
            EXPECT_EQ(r, c.number) << c.source;
        }
    }
}

TEST(ValueTest, ConvertToText) {
    Value t;
    t.SetBool(true);
    Value rel;
    rel.SetRelTime(90.5);
    Value abs;
    abs.SetAbsTime(AbsTime{0, 3600});
    Value list;
    list.SetSharedList(ListOf({1, 2}));
    Value big_rel;
    // Far beyond 32 bits, so the text stops at 2147483647 seconds: 24855 days are 2147472000, and
    // the remaining 11647 are 03:14:07.
    big_rel.SetRelTime(1e12);
    struct {
        Value source;
        const char* text;
    } cases[] = {
        {t, "true"},       {Text("same \"text\""), "same \"text\""},
        {Int(-42), "-42"}, {Real(1.5), "1.500000000000000E+00"},
        {rel, "01:30"},    {abs, "1970-01-01T01:00:00+01:00"},
        {list, "{ 1,2 }"}, {big_rel, "24855+03:14:07"},
    };
    for (auto& c : cases) {
        Value out;
        ASSERT_TRUE(lodax::ConvertToText(c.source, out));
        EXPECT_EQ(Str(out), c.text);
    }
    Value out;
    Value e;
    e.SetError();
    // A failed conversion still sets the output, and keeps the two cases apart: error gives error,
    // undefined gives undefined.
    EXPECT_FALSE(lodax::ConvertToText(e, out));
    EXPECT_TRUE(out.IsErrorValue());
    EXPECT_FALSE(lodax::ConvertToText(Value(), out));
    EXPECT_TRUE(out.IsUndefinedValue());
}

TEST(ValueTest, RecordAndListValuesOverNullNodesCompareWithoutCrashing) {
    Value a, b;
    a.SetRecord(nullptr);
    b.SetRecord(nullptr);
    EXPECT_TRUE(a.EquivalentTo(b));
    ExprList list;
    a.SetList(&list);
    b.SetList(nullptr);
    // Checked in both directions, because the null list may be on either side of the comparison.
    EXPECT_FALSE(a.EquivalentTo(b));
    EXPECT_FALSE(b.EquivalentTo(a));
}
