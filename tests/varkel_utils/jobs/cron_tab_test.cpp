// CronTab: field expansion, validation, the day-of-month / day-of-week
// union, and nextRun golden dates under a zone with daylight saving; a
// schedule no date satisfies answers -1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "varkel_utils/record/compat_lodax.h"
#include "platform/clock_seam.h"
#include "varkel_utils/jobs/cron_tab.h"

namespace {

// Reads a field back in the order the tab stores it, so comparing with the result checks sorting
// and the dropping of duplicates as well as membership: "5,5,1" has to come back as 1, 5.
std::vector<int> values(const CronTab& tab, int field) {
    std::vector<int> out;
    for (int i = 0; i < tab.valueCount(field); ++i) out.push_back(tab.value(field, i));
    return out;
}

// Both ends are included, so range(0, 59) holds 60 values; lo above hi gives an empty vector.
std::vector<int> range(int lo, int hi) {
    std::vector<int> out;
    for (int v = lo; v <= hi; ++v) out.push_back(v);
    return out;
}

// US Eastern rules, written out so no zone database is needed:
// 2026-03-08 02:00 EST becomes 03:00 EDT; 2026-11-01 02:00 EDT becomes 01:00 EST.
class CronTabZoneTest : public ::testing::Test {
protected:
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv changes the variable. tzset makes the C library take up the new zone before a
    // test converts any time.
    void SetUp() override {
        const char* old = getenv("TZ");
        had_tz_ = old != nullptr;
        if (old) old_tz_ = old;
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
    }
    // TZ is process-wide, so it is put back for the tests that follow. A variable that was absent
    // is removed rather than set to "", because an empty TZ does not mean the same as none.
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // Seconds since 1970 of a UTC calendar time.
    static int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
        struct tm tm = {};
        // struct tm counts years from 1900 and months from 0, so utc(2026, 1, 5, 15, 0) stores 126
        // and 0.
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        // timegm ignores TZ, unlike mktime, so the expected times do not depend on the zone set in
        // SetUp.
        return static_cast<int64_t>(timegm(&tm));
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

// A step selects multiples of itself, not offsets from the start of the range: "3-20/5" gives 5,
// 10, 15, 20 and not 3, 8, 13, 18. A single number outside the field stands for the whole field,
// while a range is cut to it, so "70" gives 0 to 59 but "50-70" gives 50 to 59. A reversed or open
// range is valid and empty. Day of week 7 folds onto 0, and "*" there expands to nothing, which
// leaves the choice of day to the day of month.
TEST(CronTabExpansion, FieldTable) {
    struct Case {
        int field;
        const char* text;
        std::vector<int> expected;
    } cases[] = {
        {CronTab::MINUTES, "*/15", {0, 15, 30, 45}},
        {CronTab::MINUTES, "3-20/5", {5, 10, 15, 20}},
        {CronTab::MINUTES, "70", range(0, 59)},
        {CronTab::MINUTES, "5,5,1", {1, 5}},
        {CronTab::MINUTES, " 1 , 2 ,,", {1, 2}},
        {CronTab::MINUTES, "50-70", range(50, 59)},
        {CronTab::MINUTES, "5-3", {}},
        {CronTab::HOURS, "*", range(0, 23)},
        {CronTab::HOURS, "22-", {}},
        {CronTab::HOURS, "*/", range(0, 23)},
        {CronTab::DAYS_OF_MONTH, "0", range(1, 31)},
        {CronTab::MONTHS, "12,1-2", {1, 2, 12}},
        {CronTab::DAYS_OF_WEEK, "1-7", range(0, 6)},
        {CronTab::DAYS_OF_WEEK, "*", {}},
        {CronTab::DAYS_OF_WEEK, "7", {0}},
        {CronTab::DAYS_OF_WEEK, "2147483647", range(0, 6)},
        {CronTab::MINUTES, "-2147483648", range(0, 59)},
    };
    for (const Case& c : cases) {
        const char* texts[5] = {"*", "*", "*", "*", "*"};
        // The field constants serve as indexes here, so they must number the fields from 0 to 4 in
        // the order the constructor takes its texts.
        texts[c.field] = c.text;
        CronTab tab(texts[0], texts[1], texts[2], texts[3], texts[4]);
        EXPECT_TRUE(tab.isValid()) << c.text;
        EXPECT_EQ(values(tab, c.field), c.expected) << "field " << c.field << " text '" << c.text << "'";
    }
}

TEST(CronTabExpansion, InvalidFields) {
    CronTab bad("1-5;", "*", "*", "*", "*");
    EXPECT_FALSE(bad.isValid());
    EXPECT_STREQ(bad.errorText().c_str(), "Invalid parameter value '1-5;' for CronMinute");
    // An invalid tab still answers both time queries, with -1, so a caller that skips isValid sees
    // no run time.
    EXPECT_EQ(bad.nextRun(1000000000), -1);
    EXPECT_EQ(bad.lastRunTime(), -1);

    // Messages are joined in field order with no separator, and the valid fields between them add
    // nothing.
    CronTab two("*", "x", "*", "*", "a");
    EXPECT_STREQ(two.errorText().c_str(),
                 "Invalid parameter value 'x' for CronHourInvalid parameter value 'a' for CronDayOfWeek");

    // A step of zero makes the tab invalid without producing a message, so an empty errorText does
    // not prove that a tab is valid; isValid has to be asked.
    CronTab zero("*/0", "*", "*", "*", "*");
    EXPECT_FALSE(zero.isValid());
    EXPECT_STREQ(zero.errorText().c_str(), "");

    // A number outside the field is the whole field, but one beyond what an
    // int holds has no value at all: the field is refused, not widened.
    const struct {
        int field;
        const char* text;
        const char* error;
    } too_large[] = {
        {CronTab::MINUTES, "99999999999999999999", "Invalid parameter value '99999999999999999999' for CronMinute"},
        {CronTab::DAYS_OF_WEEK, "99999999999999", "Invalid parameter value '99999999999999' for CronDayOfWeek"},
        {CronTab::HOURS, "1-2147483648", "Invalid parameter value '1-2147483648' for CronHour"},
        {CronTab::HOURS, "-2147483649", "Invalid parameter value '-2147483649' for CronHour"},
        {CronTab::MONTHS, "99999999999-3", "Invalid parameter value '99999999999-3' for CronMonth"},
        {CronTab::MINUTES, "*/99999999999", "Invalid parameter value '*/99999999999' for CronMinute"},
        {CronTab::DAYS_OF_MONTH, "1, 5, 4294967296", "Invalid parameter value '1,5,4294967296' for CronDayOfMonth"},
    };
    // The limits are those of a 32-bit int: 2147483648 and -2147483649 are refused here, while
    // 2147483647 and -2147483648 are accepted in FieldTable. The same limit holds inside a range,
    // a step or a list. The message quotes the field with its spaces already removed, so "1, 5,
    // 4294967296" is reported as '1,5,4294967296'.
    for (const auto& c : too_large) {
        const char* texts[5] = {"*", "*", "*", "*", "*"};
        texts[c.field] = c.text;
        CronTab tab(texts[0], texts[1], texts[2], texts[3], texts[4]);
        EXPECT_FALSE(tab.isValid()) << c.text;
        EXPECT_STREQ(tab.errorText().c_str(), c.error);
        EXPECT_EQ(tab.nextRun(1000000000), -1) << c.text;
    }

    MyString error;
    CronTab::compileFieldPattern();
    EXPECT_TRUE(CronTab::validateFieldText("1.5, */2 - 3", "CronHour", error));
    EXPECT_FALSE(CronTab::validateFieldText("1\n", "CronHour", error));
    // The same error string went through both calls, so the exact match also shows that the
    // accepted text added nothing to it.
    EXPECT_STREQ(error.c_str(), "Invalid parameter value '1\n' for CronHour");
}

TEST(CronTabExpansion, IntegerAndRecordConstructors) {
    // -1 leaves a field unrestricted: the hours come back as 0 to 23, while 5 and 2 give single
    // values.
    CronTab numbers(5, -1, -1, 2, -1);
    EXPECT_EQ(values(numbers, CronTab::MINUTES), std::vector<int>({5}));
    EXPECT_EQ(values(numbers, CronTab::HOURS), range(0, 23));
    EXPECT_EQ(values(numbers, CronTab::MONTHS), std::vector<int>({2}));

    compat_lodax::Lodax ad;
    EXPECT_FALSE(CronTab::recordHasSchedule(&ad));
    ad.AssignValue("CronHour", "4,8");
    ad.InsertLiteral("CronMinute", 7LL);  // not a string: the wildcard is used
    EXPECT_TRUE(CronTab::recordHasSchedule(&ad));
    CronTab from_record(&ad);
    EXPECT_TRUE(from_record.isValid());
    EXPECT_EQ(values(from_record, CronTab::HOURS), std::vector<int>({4, 8}));
    EXPECT_EQ(values(from_record, CronTab::MINUTES), range(0, 59));

    MyString error("prior:");
    // The integer CronMinute does not fail validation either. Messages are appended, so the
    // caller's "prior:" survives both this success and the failure below.
    EXPECT_TRUE(CronTab::validateRecord(&ad, error));
    ad.AssignValue("CronMonth", "Jan");
    ad.AssignValue("CronDayOfWeek", "1|2");
    EXPECT_FALSE(CronTab::validateRecord(&ad, error));
    EXPECT_STREQ(error.c_str(),
                 "prior:Invalid parameter value 'Jan' for CronMonthInvalid parameter value '1|2' for CronDayOfWeek");
}

TEST(CronTabDates, DayOfWeekAndMonthLengths) {
    // The arguments are month, day, year, and 0 is Sunday, so Saturday 12 December 2026 gives 6. A
    // month outside 1 to 12 has 0 days rather than raising an error.
    EXPECT_EQ(day_of_week(12, 12, 2026), 6);
    EXPECT_EQ(days_in_month(2, 1900), 28);
    EXPECT_EQ(days_in_month(2, 2000), 29);
    EXPECT_EQ(days_in_month(2, 2028), 29);
    EXPECT_EQ(days_in_month(13, 2000), 0);
    EXPECT_EQ(days_in_month(0, 2000), 0);
    // Every day from 1900 to 2100 against the C library's calendar.
    for (int64_t t = -2208988800LL; t < 4102444800LL; t += 86400) {
        time_t tt = static_cast<time_t>(t);
        struct tm tm;
        gmtime_r(&tt, &tm);
        ASSERT_EQ(day_of_week(tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900), tm.tm_wday) << t;
        if (tm.tm_mday == 1 && tm.tm_mon == 2) {
            // tm_mon counts from 0, so this is 1 March, whose zero-based day of the year is 59, or
            // 60 in a leap year. Taking off January's 31 days leaves the length of February, 28 or
            // 29.
            ASSERT_EQ(days_in_month(2, tm.tm_year + 1900), tm.tm_yday - 31);
        }
    }
}

// The result is strictly later than the start: from exactly 10:00 EST a daily 10:00 job moves to
// the next day, but from one second earlier it runs at 10:00. The leap day search has to reach
// eight years ahead, from 2096 to 2104, because 2100 is not a leap year. In the autumn case 05:40
// UTC is 01:40 EDT and 02:30 EST is 07:30 UTC, so the wait is 1 hour 50 minutes although the wall
// clock suggests 50 minutes.
TEST_F(CronTabZoneTest, NextRunGoldenDates) {
    struct Case {
        const char* fields[5];
        int64_t from;
        int64_t expected;
        const char* what;
    } cases[] = {
        // EST is UTC-5, EDT UTC-4.
        {{"0", "10", "*", "*", "*"}, utc(2026, 1, 5, 15, 0), utc(2026, 1, 6, 15, 0), "on the minute moves a whole day"},
        {{"0", "10", "*", "*", "*"}, utc(2026, 1, 5, 14, 59, 59), utc(2026, 1, 5, 15, 0), "a second before"},
        {{"*/15", "*", "*", "*", "*"}, utc(2026, 1, 5, 15, 7), utc(2026, 1, 5, 15, 15), "every quarter"},
        {{"0", "0", "*", "*", "*"}, utc(2026, 12, 31, 23, 0), utc(2027, 1, 1, 5, 0), "year end"},
        // 2026-01-09 is a Friday; weekdays only give Monday the 12th.
        {{"0", "9", "*", "*", "1-5"}, utc(2026, 1, 9, 15, 0), utc(2026, 1, 12, 14, 0), "weekdays only"},
        // The 15th or any Monday: from Tuesday 2026-01-13, the 15th comes first,
        // then Monday the 19th.
        {{"0", "9", "15", "*", "1"}, utc(2026, 1, 13, 15, 0), utc(2026, 1, 15, 14, 0), "union: the 15th"},
        {{"0", "9", "15", "*", "1"}, utc(2026, 1, 15, 15, 0), utc(2026, 1, 19, 14, 0), "union: a Monday"},
        {{"0", "12", "31", "*", "*"}, utc(2026, 4, 1, 0, 0), utc(2026, 5, 31, 16, 0), "the 31st skips April"},
        {{"0", "12", "29", "2", "*"}, utc(2026, 3, 1, 0, 0), utc(2028, 2, 29, 17, 0), "leap day"},
        {{"0", "12", "29", "2", "*"}, utc(2096, 3, 1, 0, 0), utc(2104, 2, 29, 17, 0), "leap day past 2100"},
        // Spring forward: 02:30 does not exist on 2026-03-08; the C library
        // reads it with the offset in force before the change.
        {{"30", "2", "*", "*", "*"}, utc(2026, 3, 7, 12, 0), utc(2026, 3, 8, 7, 30), "skipped hour"},
        {{"30", "3", "*", "*", "*"}, utc(2026, 3, 8, 6, 0), utc(2026, 3, 8, 7, 30), "after the change"},
        // Fall back: 02:30 on 2026-11-01 is EST.
        {{"30", "2", "*", "*", "*"}, utc(2026, 11, 1, 5, 40), utc(2026, 11, 1, 7, 30), "repeated hour"},
    };
    for (const Case& c : cases) {
        CronTab tab(c.fields[0], c.fields[1], c.fields[2], c.fields[3], c.fields[4]);
        ASSERT_TRUE(tab.isValid()) << c.what;
        EXPECT_EQ(tab.nextRun(c.from), c.expected) << c.what;
        // lastRunTime repeats the latest answer of nextRun; it does not record that anything ran.
        EXPECT_EQ(tab.lastRunTime(), c.expected) << c.what;
    }
}

// These tabs are valid, so the search itself has to give up and answer -1. Some have an empty
// field, such as minutes "5-3" or hours "30-40"; others pair days and months that never meet, such
// as 30 February. Their day of week is "*", which offers no other way to match a day.
TEST_F(CronTabZoneTest, UnsatisfiableSchedulesHaveNoNextRun) {
    struct Case {
        const char* fields[5];
    } cases[] = {
        {{"5-3", "*", "*", "*", "*"}},         {{"*", "30-40", "*", "*", "*"}}, {{"*", "*", "30", "2", "*"}},
        {{"*", "*", "31", "2,4,6,9,11", "*"}}, {{"*", "*", "32-40", "*", "*"}},
    };
    for (const Case& c : cases) {
        CronTab tab(c.fields[0], c.fields[1], c.fields[2], c.fields[3], c.fields[4]);
        EXPECT_TRUE(tab.isValid());
        EXPECT_EQ(tab.nextRun(utc(2026, 6, 1, 0, 0)), -1) << c.fields[0] << " " << c.fields[2];
        EXPECT_EQ(tab.lastRunTime(), -1);
    }
    // A day of month that no month has is still met through the day of week.
    CronTab dow("0", "0", "31", "2", "0");
    // 1 February 2026 is a Sunday, and midnight EST is 05:00 UTC.
    EXPECT_EQ(dow.nextRun(utc(2026, 1, 1, 0, 0)), utc(2026, 2, 1, 5, 0));
}

TEST_F(CronTabZoneTest, NextRunWithoutTimeReadsTheClock) {
    // It is static so that the lambda below can read it without a capture.
    static int64_t fake_now = 0;
    fake_now = utc(2026, 7, 4, 12, 0);
    // Starting from the system services replaces the time source alone and keeps the rest.
    ClockSeam seam = system_clock_services();
    seam.now = [] { return fake_now; };
    set_clock_services(seam);
    CronTab tab("0", "*", "*", "*", "*");
    // The fake time is 08:00 EDT, exactly on a matching minute, so the next run is an hour later.
    // EXPECT lets the test carry on after a mismatch, so the clock is still reset below.
    EXPECT_EQ(tab.nextRun(), utc(2026, 7, 4, 13, 0));
    reset_clock_services();
}

}  // namespace
