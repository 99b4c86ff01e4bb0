// Time functions under a fixed zone with daylight saving (US Eastern as a
// POSIX rule, so no zone database is needed): field getters, splitting,
// formatting, conversions, interval texts, and times after 2038.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "builtin_eval.h"
#include "lodax/literal.h"
#include "platform/clock_seam.h"
#include "scoped_time_zone.h"

namespace lodax {
namespace {

using lodax_test::Case;
using lodax_test::Eval;

class BuiltinTime : public ::testing::Test {
private:
    // In a POSIX rule the number counts hours west of UTC, so the 5 appears in results as an
    // offset of -18000. Daylight time runs from the second Sunday in March to the first Sunday in
    // November, which puts the July moment at -14400.
    lodax_test::ScopedTimeZone zone_{"EST5EDT,M3.2.0,M11.1.0"};
};

// 1704067200 is 2024-01-01T00:00:00Z (EST, -5h); 1720000000 is
// 2024-07-03T09:46:40Z (EDT, -4h); 4102444800 is 2100-01-01T00:00:00Z.
TEST_F(BuiltinTime, Corpus) {
    // absTime(0) falls on Wednesday 1969-12-31 at 19:00 local time, which shows the counting:
    // months start at 1, weekdays at 0 for Sunday, and days of the year at 0, hence 364.
    // interval(90061) splits into 1 day, 1 hour, 1 minute and 1 second. When splittime takes a
    // negative interval, the largest nonzero field carries the sign: -90 is Minutes -1 with
    // Seconds 30, while -30.5 has only Seconds to carry it. An offset given to absTime is kept,
    // and a time that already has one ignores the second argument.
    const Case cases[] = {
        {"interval(0)", "S:0"},
        {"interval(59)", "S:59"},
        {"interval(61)", "S:1:01"},
        {"interval(3600)", "S:1:00:00"},
        {"interval(90061)", "S:1+01:01:01"},
        {"interval(-90)", "S:-1:30"},
        {"interval(-30)", "S:-30"},
        {"interval(\"75\")", "S:1:15"},
        {"interval(undefined)", "ERROR"},
        {"interval(4102444800)", "S:47482+00:00:00"},
        {"getdays(relTime(90061))", "I:1"},
        {"gethours(relTime(90061))", "I:1"},
        {"getminutes(relTime(90061))", "I:1"},
        {"getseconds(relTime(90061))", "I:1"},
        {"getdays(relTime(-90061))", "I:-1"},
        {"getseconds(relTime(-90061))", "I:-1"},
        {"getyear(relTime(5))", "ERROR"},
        {"getdays(absTime(0))", "ERROR"},
        {"getyear(undefined)", "ERROR"},
        {"getyear(5)", "ERROR"},
        {"getyear(absTime(0))", "I:1969"},
        {"getmonth(absTime(0))", "I:12"},
        {"getdayofmonth(absTime(0))", "I:31"},
        {"getdayofweek(absTime(0))", "I:3"},
        {"getdayofyear(absTime(0))", "I:364"},
        {"gethours(absTime(0))", "I:19"},
        {"gethours(absTime(1704067200))", "I:19"},
        {"gethours(absTime(1720000000))", "I:5"},
        {"getminutes(absTime(1720000000))", "I:46"},
        {"getseconds(absTime(1720000000))", "I:40"},
        {"getyear(absTime(4102444800))", "I:2099"},
        {"absTime(1704067200)", "ABS:1704067200/-18000"},
        {"absTime(1720000000)", "ABS:1720000000/-14400"},
        {"absTime(4102444800)", "ABS:4102444800/-18000"},
        {"absTime(1720000000.7)", "ABS:1720000000/-14400"},
        {"absTime(relTime(60))", "ABS:60/-18000"},
        {"absTime(undefined)", "UNDEFINED"},
        {"absTime(true)", "ERROR"},
        {"absTime({1})", "ERROR"},
        {"absTime(1, 3600)", "ABS:1/3600"},
        {"absTime(1, 3600.9)", "ABS:1/3600"},
        {"absTime(1, \"x\")", "ERROR"},
        {"absTime(1, -1)", "FAILED"},
        {"absTime(absTime(5, 60), 120)", "ABS:5/60"},
        {"absTime(1, 2, 3)", "ERROR"},
        {"relTime()", "ERROR"},
        {"relTime(1, 2)", "ERROR"},
        {"relTime(1.5)", "REL:1.5"},
        {"relTime(-7)", "REL:-7"},
        {"relTime(undefined)", "UNDEFINED"},
        {"relTime(true)", "ERROR"},
        {"relTime(absTime(1720000000, 0))", "REL:1720000000"},
        {"relTime(4102444800)", "REL:4102444800"},
        {"splittime(relTime(-90)).Days", "I:0"},
        {"splittime(relTime(-90)).Hours", "I:0"},
        {"splittime(relTime(-90)).Minutes", "I:-1"},
        {"splittime(relTime(-90)).Seconds", "R:30"},
        {"splittime(relTime(-30.5)).Seconds", "R:-30.5"},
        {"splittime(relTime(90061)).Type", "S:RelativeTime"},
        {"splittime(absTime(0, 3600)).Year", "I:1970"},
        {"splittime(absTime(0, 3600)).Month", "I:1"},
        {"splittime(absTime(0, 3600)).Day", "I:1"},
        {"splittime(absTime(0, 3600)).Hours", "I:1"},
        {"splittime(absTime(0, 3600)).Offset", "I:3600"},
        {"splittime(absTime(0, 3600)).Type", "S:AbsoluteTime"},
        {"splittime(0).Year", "I:1969"},
        {"splittime(1720000000).Hours", "I:5"},
        {"splittime(1720000000).Offset", "I:-14400"},
        {"splittime(4102444800).Year", "I:2099"},
        {"size(splittime(0))", "I:8"},
        {"splittime(splittime(0))", "ERROR"},
        {"splittime(undefined)", "ERROR"},
        {"splittime(\"x\")", "ERROR"},
        {"formattime(splittime(0), \"%Y\")", "S:1969"},
        {"formattime(relTime(5))", "ERROR"},
        // Fields that format their own record again end instead of recursing.
        {"[ s = formattime(self, \"%S\"); Seconds = s ].s", "S:00"},
        {"formattime(1, 2)", "ERROR"},
        {"formattime(0, \"%Y\")", "S:1969"},
        {"formattime(undefined)", "ERROR"},
        {"formattime(1, \"%Y\", 3)", "ERROR"},
        {"formattime(absTime(1720000000, 0), \"%Y-%m-%d %H:%M:%S %a %j\")", "S:2024-07-03 09:46:40 Wed 185"},
        {"formattime(1720000000, \"%H:%M %b\")", "S:05:46 Jul"},
        {"formattime([Year = 2000; Month = 2; Day = 29], \"%d.%m.%Y %A\")", "S:29.02.2000 Tuesday"},
        {"formattime([], \"%Y %m %d\")", "S:1900 01 00"},
        {"formattime(4102444800, \"%Y\")", "S:2099"},
        {"formattime([Year = 0], \"%Y\")", "S:0"},
        {"splittime(absTime(1e300, 3600))", "ERROR"},
        {"splittime(1e300)", "ERROR"},
        {"getyear(absTime(1e300))", "ERROR"},
        {"formattime(-1e300)", "ERROR"},
        {"formattime([Year = 9223372036854775807; Month = -5; Day = 99], \"%m\")", "S:07"},
        {"time(1)", "ERROR"},
        {"currenttime(1)", "ERROR"},
        {"timezoneoffset(1)", "ERROR"},
        {"daytime(1)", "ERROR"},
    };
    for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
}

TEST_F(BuiltinTime, ClockReadings) {
    // Reading the system clock on both sides of the evaluation bounds the result exactly, so a
    // second that ticks over in between does no harm.
    long long before = static_cast<long long>(time(nullptr));
    std::string now = Eval("time()");
    long long after = static_cast<long long>(time(nullptr));
    // This has to be an ASSERT: the std::stoll below throws on a text such as "ERROR" once its
    // first two characters are cut off.
    ASSERT_EQ(now.substr(0, 2), "I:");
    long long t = std::stoll(now.substr(2));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);

    // The offset now is one of the zone's two.
    std::string offset = Eval("timezoneoffset()");
    // Which of the two applies depends on the day the test runs.
    EXPECT_TRUE(offset == "REL:-18000" || offset == "REL:-14400") << offset;
    EXPECT_EQ(Eval("isabstime(currenttime())"), "B:true");
    EXPECT_EQ(Eval("isabstime(absTime())"), "B:true");
    // The two sides read the clock separately and may land in different seconds, so the difference
    // gets a few seconds of slack instead of being compared with zero.
    EXPECT_EQ(Eval("currenttime() - absTime(time()) < relTime(5)"), "B:true");
    EXPECT_EQ(Eval("daytime() >= relTime(0) && daytime() < relTime(86400)"), "B:true");
    EXPECT_EQ(Eval("isstring(formattime())"), "B:true");
    EXPECT_EQ(Eval("size(formattime()) > 0"), "B:true");
}

// The time built-ins and the literals made from "now" read the one clock
// seam: under a fixed clock every one of them shows the fixed moment.
class FixedClock {
public:
    // The parameter is a plain function pointer, so a lambda passed here cannot capture anything.
    explicit FixedClock(int64_t (*now)()) {
        // Starting from a copy of the system services replaces the now reading alone and leaves
        // the other members as they were.
        ClockSeam fixed = system_clock_services();
        fixed.now = now;
        // The call hands back the services that were in force, which the destructor puts back.
        // Nested instances must therefore end in reverse order of creation, as block scope
        // ensures.
        previous_ = set_clock_services(fixed);
    }
    ~FixedClock() { set_clock_services(previous_); }
    // A copy would restore the previous services a second time, possibly while another clock is in
    // force.
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

private:
    ClockSeam previous_;
};

TEST_F(BuiltinTime, FixedClockGovernsBuiltinsAndLiterals) {
    {
        // The inner block limits the fixed clock's lifetime, so the last check of the test runs
        // after it has been restored.
        FixedClock clock([] { return static_cast<int64_t>(1720000000); });  // 05:46:40 EDT

        // 05:46:40 local time is 5 * 3600 + 46 * 60 + 40 = 20800 seconds since midnight, the value
        // daytime() must show. The combined getters give 2024 * 10000 + 7 * 100 + 3 = 20240703, so
        // one row covers year, month and day.
        const Case cases[] = {
            {"time()", "I:1720000000"},
            {"currenttime()", "ABS:1720000000/-14400"},
            {"absTime()", "ABS:1720000000/-14400"},
            {"timezoneoffset()", "REL:-14400"},
            {"daytime()", "REL:20800"},
            {"formattime()", "S:Wed Jul  3 05:46:40 2024"},
            {"getyear(currenttime()) * 10000 + getmonth(currenttime()) * 100 + "
             "getdayofmonth(currenttime())",
             "I:20240703"},
        };
        for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
        {
            // Under the old semantics the bare name CurrentTime, without parentheses, yields the
            // clock as an integer. The guard sits in its own block to keep the literals below out
            // of its reach.
            lodax_test::OldSemantics old(true);
            EXPECT_EQ(Eval("CurrentTime"), "I:1720000000");
        }

        // The literals are built while this array is initialised, so the fixed clock must already
        // be in place. In MakeRelTimeBetween -1 stands for now, and the result is the first moment
        // minus the second: 1720000000 - 1719999000 = 1000, and 1720000100 - 1720000000 = 100.
        struct LiteralCase {
            const char* what;
            Literal* literal;
            const char* want;
        } literals[] = {
            {"MakeAbsTime(now)", Literal::MakeAbsTime(nullptr), "ABS:1720000000/-14400"},
            {"MakeRelTime(since midnight)", Literal::MakeRelTime(-1), "REL:20800"},
            {"MakeRelTimeBetween(now, t)", Literal::MakeRelTimeBetween(-1, 1719999000), "REL:1000"},
            {"MakeRelTimeBetween(t, now)", Literal::MakeRelTimeBetween(1720000100, -1), "REL:100"},
        };
        for (const LiteralCase& c : literals) {
            // The array holds raw pointers, and each is taken over only when its turn comes. The
            // checks below are EXPECTs for that reason too: leaving the loop early would leak the
            // remaining literals.
            std::unique_ptr<Literal> owned(c.literal);
            EXPECT_NE(owned, nullptr) << c.what;
            if (owned) {
                EXPECT_EQ(lodax_test::Typed(owned->GetValue()), c.want) << c.what;
            }
        }
    }
    // With the guard gone, time() must follow the real clock again, which has moved past the fixed
    // moment.
    EXPECT_NE(Eval("time()"), "I:1720000000");
}

}  // namespace
}  // namespace lodax
