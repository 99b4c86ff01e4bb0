// Library utilities: calendar arithmetic, zone offsets under fixed zones,
// the random numbers' range across threads, and the failure stop.
#include "lodax/internal/library_utils.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "scoped_time_zone.h"

using lodax_test::ScopedTimeZone;

TEST(LibraryUtilsTest, Calendar) {
    // Day numbers start at one, so 1 January of year 1 is day 1 rather than day 0.
    EXPECT_EQ(lodax::DayNumber(1, 1, 1), 1);
    // 2000 divides by 400 and is a leap year, so 29 February lies between the dates and they are 2
    // days apart. 1900 divides by 100 only, so there the same dates are 1 day apart.
    EXPECT_EQ(lodax::DayNumber(2000, 3, 1) - lodax::DayNumber(2000, 2, 28), 2);
    EXPECT_EQ(lodax::DayNumber(1900, 3, 1) - lodax::DayNumber(1900, 2, 28), 1);
    int dow = -1, doy = -1;
    lodax::DayOfWeekAndYear(2024, 12, 31, dow, doy);
    // Weekdays count from Sunday as 0 and days of the year from 0. A Tuesday that is the last of
    // 366 days therefore gives 2 and 365.
    EXPECT_EQ(dow, 2);
    EXPECT_EQ(doy, 365);
    lodax::DayOfWeekAndYear(2023, 1, 1, dow, doy);
    EXPECT_EQ(dow, 0);
    EXPECT_EQ(doy, 0);
    EXPECT_TRUE(lodax::IsLeapYear(2000));
    EXPECT_FALSE(lodax::IsLeapYear(1900));
    EXPECT_TRUE(lodax::IsLeapYear(2024));
    EXPECT_FALSE(lodax::IsLeapYear(2023));
}

TEST(LibraryUtilsTest, ZoneOffsets) {
    const int64_t jan15_0200_utc = 1579053600;  // 2020-01-15T02:00:00Z
    const int64_t jul15_1200_utc = 1594814400;  // 2020-07-15T12:00:00Z
    {
        // A POSIX zone text counts hours west of Greenwich, so the sign is reversed: CET-1 lies an
        // hour east and gives +3600, EST5 gives -18000.
        ScopedTimeZone tz("CET-1");
        EXPECT_EQ(lodax::ZoneOffsetSeconds(jan15_0200_utc, false), 3600);
    }
    {
        // Local date is still the 14th while UTC is the 15th.
        ScopedTimeZone tz("EST5");
        EXPECT_EQ(lodax::ZoneOffsetSeconds(jan15_0200_utc, false), -18000);
    }
    {
        ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(lodax::ZoneOffsetSeconds(jul15_1200_utc, false), -14400);
        // With true the daylight hour is left out. July gives -14400 with false but -18000 with
        // true, the same as January.
        EXPECT_EQ(lodax::ZoneOffsetSeconds(jul15_1200_utc, true), -18000);
        EXPECT_EQ(lodax::ZoneOffsetSeconds(jan15_0200_utc, true), -18000);
    }
}

TEST(LibraryUtilsTest, BreakdownsFillTheCallersRecordOrFailCleanly) {
    ScopedTimeZone tz("UTC0");
    int64_t t = 0;
    struct tm out = {};
    ASSERT_EQ(lodax::UtcBreakdown(&t, &out), &out);
    EXPECT_EQ(out.tm_year, 70);
    ASSERT_NE(lodax::LocalBreakdown(&t), nullptr);
    // The year of this instant does not fit the int in tm_year, so the breakdown returns null and
    // the offset falls back to 0.
    int64_t far = INT64_MAX;
    EXPECT_EQ(lodax::UtcBreakdown(&far, &out), nullptr);
    EXPECT_EQ(lodax::ZoneOffsetSeconds(far, false), 0);
}

TEST(LibraryUtilsTest, RandomNumbersStayInRangeFromManyThreads) {
    std::vector<std::thread> threads;
    // The workers share only this counter, which has to be atomic because four threads may raise
    // it. It is checked once after all have joined.
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&bad] {
            for (int i = 0; i < 2000; ++i) {
                int r = lodax::RandomInt();
                double d = lodax::RandomReal();
                if (r < 0 || r > 32767 || d < 0.0 || d > 1.0) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(LibraryUtilsDeathTest, LibraryFailureReportsTheSiteAndExitsWithOne) {
    // The macro ends the process, so the statement runs in a child process whose exit code and
    // error output are matched. The pattern accepts any line number, so moving this test does not
    // break it.
    EXPECT_EXIT(LODAX_FAILURE("lodax/value", "Should not reach here"), ::testing::ExitedWithCode(1),
                "\\*\\*\\*\\* Lodax Failure in lodax/value, line [0-9]+:\nShould not reach here");
}

TEST(LibraryUtilsTest, CalendarArithmeticFarFromTodayDoesNotOverflow) {
    EXPECT_EQ(lodax::DayNumber(10000000, 1, 1) - lodax::DayNumber(9999999, 1, 1), 365);
    int dow = -1, doy = -1;
    lodax::DayOfWeekAndYear(-5, 3, 1, dow, doy);
    // Division in C++ truncates toward zero, so a remainder taken from a negative day count could
    // be negative. The weekday must still land in 0 to 6.
    EXPECT_GE(dow, 0);
    EXPECT_LT(dow, 7);
}
