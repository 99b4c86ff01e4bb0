// Literals: factories, factors, structural equality, and the absolute- and
// relative-time readers under fixed time zones (one with daylight saving).
#include "lodax/literal.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/internal/time_text.h"
#include "scoped_time_zone.h"

using lodax::AbsTime;
using lodax::Literal;
using lodax::Value;
using lodax_test::ScopedTimeZone;

namespace {

// Evaluates in a default context, because a literal needs no record around it. The call itself
// must succeed even when the literal holds ERROR or UNDEFINED, so callers test the returned value
// for those.
Value EvalLiteral(const Literal* lit) {
    Value v;
    lodax::EvalContext c;
    EXPECT_TRUE(lit->DoEvaluate(c, v));
    return v;
}

// The absolute time a text reads as; secs -1 and offset INT_MIN for ERROR.
AbsTime ReadAbs(const char* text) {
    std::unique_ptr<Literal> lit(Literal::MakeAbsTimeFromText(text));
    AbsTime t{-1, INT_MIN};
    EvalLiteral(lit.get()).IsAbsTimeValue(t);
    return t;
}

// Returns false when the text was read as anything but a relative time, ERROR included.
bool ReadRel(const char* text, double& secs) {
    std::unique_ptr<Literal> lit(Literal::MakeRelTimeFromText(text));
    return EvalLiteral(lit.get()).IsRelTimeValue(secs);
}

}  // namespace

TEST(LiteralTest, FactorsApplyOnlyToNumbers) {
    Value five;
    five.SetInt(5);
    std::unique_ptr<Literal> k(Literal::CreateFromValue(five, Value::K_FACTOR));
    double r = 0;
    // The factor is applied during evaluation and turns the integer into a real: 5 * 1024 =
    // 5120.0. The literal itself still reports the factor it was made with.
    ASSERT_TRUE(EvalLiteral(k.get()).IsRealValue(r));
    EXPECT_EQ(r, 5120.0);
    EXPECT_EQ(k->GetFactor(), Value::K_FACTOR);

    Value x;
    x.SetText("x");
    // A factor on a text is dropped rather than refused, so the literal is made and reports 0.
    std::unique_ptr<Literal> s(Literal::CreateFromValue(x, Value::K_FACTOR));
    EXPECT_EQ(s->GetFactor(), 0);
}

TEST(LiteralTest, RecordsAndListsAreNotLiterals) {
    lodax::Lodax record;
    Value v;
    v.SetRecord(&record);
    EXPECT_EQ(Literal::CreateFromValue(v, 0), nullptr);
    EXPECT_EQ(lodax::LastErrorCode(), 255);
    EXPECT_EQ(lodax::LastErrorMessage(), "list and lodax values are not literals");
}

TEST(LiteralTest, StructuralEqualityComparesTypeValueAndFactor) {
    Value one, one_real, ten;
    one.SetInt(1);
    one_real.SetReal(1.0);
    ten.SetInt(10);
    std::unique_ptr<Literal> a(Literal::CreateFromValue(one, 0));
    std::unique_ptr<Literal> b(Literal::CreateFromValue(one_real, 0));
    std::unique_ptr<Literal> ten_k(Literal::CreateFromValue(ten, Value::K_FACTOR));
    std::unique_ptr<Literal> ten_plain(Literal::CreateFromValue(ten, 0));
    std::unique_ptr<lodax::ExprTree> copy(ten_k->Copy());
    // The integer 1 and the real 1.0 differ by type even though they are numerically equal.
    // Likewise 10 with the K factor differs from a plain 10, while a copy keeps the factor and
    // stays equal.
    EXPECT_FALSE(a->StructurallyEqual(b.get()));
    EXPECT_FALSE(ten_k->StructurallyEqual(ten_plain.get()));
    EXPECT_TRUE(ten_k->StructurallyEqual(copy.get()));
    EXPECT_TRUE(a->StructurallyEqual(a.get()));
}

TEST(LiteralTest, SignificantAndFlattenedFormsOfALiteral) {
    std::unique_ptr<Literal> t(Literal::MakeBool(true));
    lodax::EvalContext c;
    Value v;
    lodax::ExprTree* sig = nullptr;
    ASSERT_TRUE(t->DoEvaluateSignificant(c, v, sig));
    // The significant form is a separate tree that the caller has to delete.
    std::unique_ptr<lodax::ExprTree> own(sig);
    EXPECT_TRUE(t->StructurallyEqual(sig));
    // Starts as a non-null pointer that is never followed, so the null check below proves that
    // DoFlatten writes the result and does not merely leave it alone.
    lodax::ExprTree* residual = reinterpret_cast<lodax::ExprTree*>(&c);
    ASSERT_TRUE(t->DoFlatten(c, v, residual, nullptr));
    EXPECT_EQ(residual, nullptr);
    EXPECT_TRUE(v.IsBooleanValue());
}

TEST(LiteralTest, RealFromText) {
    std::unique_ptr<Literal> a(Literal::MakeRealFromText("2.5e1"));
    // Text that is not a number still gives a literal, one holding UNDEFINED. The time readers
    // differ here, as they answer ERROR.
    std::unique_ptr<Literal> b(Literal::MakeRealFromText("nothing"));
    double r = 0;
    ASSERT_TRUE(EvalLiteral(a.get()).IsRealValue(r));
    EXPECT_EQ(r, 25.0);
    EXPECT_TRUE(EvalLiteral(b.get()).IsUndefinedValue());
}

TEST(LiteralTest, RelTimeBetweenAndNow) {
    // The result is the first argument minus the second: 100 - 40 = 60 seconds.
    std::unique_ptr<Literal> d(Literal::MakeRelTimeBetween(100, 40));
    double secs = 0;
    ASSERT_TRUE(EvalLiteral(d.get()).IsRelTimeValue(secs));
    EXPECT_EQ(secs, 60.0);
    // The argument -1 asks for the time elapsed since midnight instead of a fixed span. The upper
    // bound allows one hour beyond 86400 because a day on which daylight saving ends lasts 25
    // hours.
    std::unique_ptr<Literal> since_midnight(Literal::MakeRelTime(-1));
    ASSERT_TRUE(EvalLiteral(since_midnight.get()).IsRelTimeValue(secs));
    EXPECT_GE(secs, 0.0);
    EXPECT_LT(secs, 86400.0 + 3600.0);
}

TEST(LiteralTest, ZoneSuffix) {
    std::string text = "2020-01-15T10:30:00-0530";
    int h = 0, m = 0;
    // The sign covers both parts, so -0530 gives -5 and -30, not -5 and 30. On success the suffix
    // is also cut from the text, leaving the date and time for further reading.
    ASSERT_TRUE(Literal::ParseZoneSuffix(text, h, m));
    EXPECT_EQ(h, -5);
    EXPECT_EQ(m, -30);
    EXPECT_EQ(text, "2020-01-15T10:30:00");
    std::string bad = "+12a4";
    EXPECT_FALSE(Literal::ParseZoneSuffix(bad, h, m));
    // A refused suffix leaves the text untouched.
    EXPECT_EQ(bad, "+12a4");
    // Three digits are too few, as the suffix needs two for hours and two for minutes.
    std::string shorter = "+124";
    EXPECT_FALSE(Literal::ParseZoneSuffix(shorter, h, m));
}

// Texts whose instant does not depend on the local zone.
TEST(AbsTimeTextTest, ExplicitZonesGiveTheSameInstantInEveryZone) {
    // One zone without daylight saving, one west and one east of Greenwich, so that any leak of
    // the local offset into the result shows up in at least one of them.
    const char* zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3"};
    const long long utc = 1579084200;  // 2020-01-15T10:30:00Z
    for (const char* zone : zones) {
        ScopedTimeZone tz(zone);
        // A zone ahead of UTC reaches 10:30 earlier, so +01:00 gives utc - 3600, and -0500 gives
        // utc + 18000. The offset kept with the instant is the one written in the text, not the
        // local one.
        struct {
            const char* text;
            long long secs;
            int offset;
        } cases[] = {
            {"2020-01-15T10:30:00Z", utc, 0},
            {"2020-01-15T10:30:00z  ", utc, 0},
            {"2020-01-15T10:30:00+01:00", utc - 3600, 3600},
            {"2020-01-15T10:30:00-0500", utc + 18000, -18000},
            {"20200115103000Z", utc, 0},
            {"2020-07-15T12:00:00+02:00", 1594807200, 7200},
        };
        for (auto& c : cases) {
            AbsTime t = ReadAbs(c.text);
            EXPECT_EQ(t.secs, c.secs) << c.text << " in " << zone;
            EXPECT_EQ(t.offset, c.offset) << c.text << " in " << zone;
        }
    }
}

TEST(AbsTimeTextTest, LocalTextsUseTheZoneInEffectAtThatTime) {
    ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    // The offset is that of the date in the text, not of today, hence -18000 in January and -14400
    // in July. A month of one digit is accepted, as in 2020-1-15, whereas the refused texts below
    // include a day of one digit.
    struct {
        const char* text;
        long long secs;
        int offset;
    } cases[] = {
        {"2020-01-15T10:30:00", 1579102200, -18000},      // 15:30Z, standard time
        {"2020-07-15T12:00:00", 1594828800, -14400},      // 16:00Z, daylight time
        {"2020-01-15T10:30:00 UTC", 1579102200, -18000},  // letters skipped, no zone
        {"2020-1-15", 1579064400, -18000},
        {"2020-01-05", 1578200400, -18000},
        {"2020", 1577768400, -18000},  // day 0: 2019-12-31 local midnight
    };
    for (auto& c : cases) {
        AbsTime t = ReadAbs(c.text);
        EXPECT_EQ(t.secs, c.secs) << c.text;
        EXPECT_EQ(t.offset, c.offset) << c.text;
    }
    // Fourteen digits without separators read the same as the form with dashes and colons, local
    // zone included.
    EXPECT_EQ(ReadAbs("20200115103000").secs, ReadAbs("2020-01-15T10:30:00").secs);
}

TEST(AbsTimeTextTest, RefusedTexts) {
    ScopedTimeZone tz("UTC0");
    const char* texts[] = {"2020-01-5", "2020-01-15T10:30:00.5", "", "abc", "202", "2020-01-15T10:30:00:99"};
    for (const char* text : texts) {
        std::unique_ptr<Literal> lit(Literal::MakeAbsTimeFromText(text));
        // A refused text still yields a literal, holding ERROR, so callers cannot detect a bad
        // text by looking for null.
        ASSERT_NE(lit, nullptr);
        EXPECT_TRUE(EvalLiteral(lit.get()).IsErrorValue()) << text;
    }
}

TEST(AbsTimeTextTest, InstantsBeyondTheCalendarStillPrint) {
    std::string text;
    // Adding the offset to LLONG_MAX would overflow, and the year would not fit a calendar record.
    // The exact wording is left open; only some text has to be appended.
    lodax::AppendAbsTimeText(text, LLONG_MAX, 3600);
    EXPECT_FALSE(text.empty());
    text.clear();
    lodax::AppendAbsTimeText(text, 0, 0);
    // A zero offset is written with a minus sign.
    EXPECT_EQ(text, "1970-01-01T00:00:00-00:00");
    text.clear();
    // The printed clock is the instant shifted by the offset: 10:30 UTC less 5 hours 30 minutes is
    // 05:00.
    lodax::AppendAbsTimeText(text, 1579084200, -19800);
    EXPECT_EQ(text, "2020-01-15T05:00:00-05:30");
}

TEST(RelTimeTextTest, Reading) {
    // Days stand before a plus sign, so 1+02:03:04 is 86400 + 7200 + 180 + 4 = 93784. A trailing
    // number without a unit counts as seconds, making 1h30 equal 3630 and not 5400. A leading
    // minus applies to the whole span.
    struct {
        const char* text;
        double secs;
    } cases[] = {
        {"90", 90},
        {"1:30", 90},
        {"1m30s", 90},
        {"1+02:03:04", 93784},
        {"-1h", -3600},
        {"10.5", 10.5},
        {"1h30", 3630},
        {"", 0},
        {"1d", 86400},
        {"2h30m", 9000},
        {"30s", 30},
        {"1 d 2 h", 93600},
        {"-1+00:00:00", -86400},
        {" 5 s ", 5},
    };
    for (auto& c : cases) {
        // No case expects this value, so it shows up if the reader leaves its output unset, which
        // matters for the empty text that must give 0.
        double secs = -12345;
        EXPECT_TRUE(ReadRel(c.text, secs)) << c.text;
        EXPECT_EQ(secs, c.secs) << c.text;
    }
    // In turn: one colon part too many, an unknown unit, a point without digits after it, a
    // doubled sign, and two numbers with no unit between them.
    const char* refused[] = {"1:2:3:4", "5x", "1.", "--1", "1 2"};
    for (const char* text : refused) {
        std::unique_ptr<Literal> lit(Literal::MakeRelTimeFromText(text));
        EXPECT_TRUE(EvalLiteral(lit.get()).IsErrorValue()) << text;
    }
    // Absurdly long parts saturate instead of overflowing.
    double secs = 0;
    // The day count has 23 digits, more than 64 bits can hold. A wrapped result could come out
    // negative, so the sign is what gets checked.
    EXPECT_TRUE(ReadRel("99999999999999999999999d", secs));
    EXPECT_GT(secs, 0);
}

TEST(RelTimeTextTest, Writing) {
    // Leading parts that are zero are left out: 65 prints as 01:05, while 90061 = 86400 + 3600 +
    // 60 + 1 needs all four parts. Seconds with a fraction are not padded to two digits, so 65.25
    // gives 01:5.25.
    struct {
        double secs;
        const char* text;
    } cases[] = {
        {0, "00"},    {5, "05"},          {65, "01:05"},   {3600, "01:00:00"}, {90061, "1+01:01:01"},
        {1.5, "1.5"}, {65.25, "01:5.25"}, {-90, "-01:30"},
    };
    for (auto& c : cases) {
        std::string text;
        lodax::AppendRelTimeText(text, c.secs);
        EXPECT_EQ(text, c.text) << c.secs;
    }
    std::string huge;
    // The number of days here fits no integer type, and converting such a double is undefined
    // behaviour in C++. Only the presence of some text is required.
    lodax::AppendRelTimeText(huge, 1e300);
    EXPECT_FALSE(huge.empty());
}

TEST(NumberTextTest, IntegersAndReals) {
    std::string text;
    // The magnitude of LLONG_MIN does not fit a long long, so negating it first and then writing
    // the digits would overflow.
    lodax::AppendInteger(text, LLONG_MIN);
    EXPECT_EQ(text, "-9223372036854775808");
    // The old syntax writes the short form but adds .0 to a whole number, so that 3 still looks
    // like a real. Negative zero keeps its sign, and infinities, which have no digits, are written
    // as a call to real in either syntax.
    struct {
        double value;
        bool old_syntax;
        const char* text;
    } cases[] = {
        {2.5, false, "2.500000000000000E+00"},
        {2.5, true, "2.5"},
        {3, true, "3.0"},
        {1e300, true, "1E+300"},
        {-0.0, false, "-0.0"},
        {1.0 / 0.0, false, "real(\"INF\")"},
        {-1.0 / 0.0, true, "real(\"-INF\")"},
    };
    for (auto& c : cases) {
        std::string out;
        lodax::AppendRealText(out, c.value, c.old_syntax);
        EXPECT_EQ(out, c.text);
    }
}
