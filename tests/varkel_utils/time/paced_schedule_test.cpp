// Tests of PacedSchedule under a fixed clock: the delay from the base
// interval, the fraction, floor, ceiling and initial interval, the smoothing
// of run durations, and the rounding of short delays.
#include "varkel_utils/time/paced_schedule.h"

#include "platform/clock_seam.h"

#include <gtest/gtest.h>

namespace {

// Freezes time so that each expected start is an exact sum and not a range. The two globals hold
// the fake time, the fixture's clock hooks return it, and setNow moves it within a test. A
// schedule that is to see a new time must be created or called after setNow. SetUp starts each
// test at second 1000, and TearDown puts the clock services back.
int64_t g_now_seconds = 0;
int32_t g_now_microseconds = 0;

class PacedScheduleTest : public testing::Test {
protected:
    void SetUp() override {
        // Begins with the system services and replaces just two hooks, so the others keep working.
        // The lambdas read the globals when called, so a later setNow needs no new installation.
        ClockSeam seam = system_clock_services();
        seam.now = [] { return g_now_seconds; };
        seam.precise = [](int64_t* seconds, int32_t* microseconds) {
            *seconds = g_now_seconds;
            *microseconds = g_now_microseconds;
        };
        set_clock_services(seam);
        setNow(1000, 0);
    }
    void TearDown() override { reset_clock_services(); }
    static void setNow(int64_t seconds, int32_t microseconds) {
        g_now_seconds = seconds;
        g_now_microseconds = microseconds;
    }
};

TEST_F(PacedScheduleTest, FirstRunIsImmediateUnlessAnInitialIntervalIsSet) {
    PacedSchedule schedule;
    schedule.setBaseInterval(60);
    EXPECT_EQ(schedule.nextStart(), 1000);
    EXPECT_EQ(schedule.secondsUntilNextStart(), 0);

    setNow(5000, 250000);
    PacedSchedule delayed;
    delayed.setInitialInterval(10);
    EXPECT_EQ(delayed.nextStart(), 5010);  // floor(5000 + 10 + 0.25 + 0.5)
    EXPECT_EQ(delayed.secondsUntilNextStart(), 10);
}

TEST_F(PacedScheduleTest, DelayFromFractionCeilingAndFloor) {
    PacedSchedule schedule;
    schedule.setBaseInterval(60);
    schedule.setFraction(0.1);
    schedule.recordRun({1000, 0}, {1030, 0});
    EXPECT_DOUBLE_EQ(schedule.averageDuration(), 30);
    // The fraction gives 30 / 0.1 = 300 s from start to start, which beats the base interval of
    // 60.
    EXPECT_EQ(schedule.nextStart(), 1300);  // 30 s is a tenth of 300 s
    schedule.setIntervalCeiling(120);
    EXPECT_EQ(schedule.nextStart(), 1120);
    schedule.setIntervalFloor(500);
    EXPECT_EQ(schedule.nextStart(), 1500);  // the floor wins over the ceiling

    setNow(1200, 0);
    // The next start stays tied to the run's start: 1000 + 500 - 1200 = 300. At 2000 the
    // difference would be -500, and 0 is reported instead.
    EXPECT_EQ(schedule.secondsUntilNextStart(), 300);
    setNow(2000, 0);
    EXPECT_EQ(schedule.secondsUntilNextStart(), 0);
}

TEST_F(PacedScheduleTest, DurationsAreSmoothed) {
    PacedSchedule schedule;
    schedule.setBaseInterval(1);
    schedule.setFraction(0.5);
    schedule.recordRun({1000, 0}, {1030, 0});
    schedule.recordRun({1100, 500000}, {1110, 500000});
    EXPECT_DOUBLE_EQ(schedule.lastDuration(), 10);
    // The first run sets the average outright and the second is blended in: 18 + 4 = 22 s, which
    // at a fraction of 0.5 gives the 44 s used below.
    EXPECT_DOUBLE_EQ(schedule.averageDuration(), 0.6 * 30 + 0.4 * 10);
    EXPECT_EQ(schedule.nextStart(), 1145);  // floor(1100 + 44 + 0.5 + 0.5)

    setNow(1200, 250000);
    schedule.recordFinishNow();  // the run started at 1100.5
    EXPECT_DOUBLE_EQ(schedule.lastDuration(), 99.75);
}

TEST_F(PacedScheduleTest, ShortDelaysRoundToAWholeSecond) {
    struct Case {
        int32_t start_microseconds;
        int64_t next;
    } cases[] = {{400000, 2000}, {500000, 2000}, {600000, 2001}};
    for (const Case& c : cases) {
        PacedSchedule schedule;
        schedule.setBaseInterval(0.125);  // 1 - sqrt(2 * 0.125) = 0.5
        schedule.recordRun({2000, c.start_microseconds}, {2000, 900000});
        // The start's fraction of a second must exceed 0.5 to move on to 2001; exactly 0.5 stays
        // at 2000. The floor(... + 0.5) of the other tests would give 2001 even for the first row,
        // as 2000.4 + 0.125 + 0.5 = 2001.025.
        EXPECT_EQ(schedule.nextStart(), c.next) << c.start_microseconds;
    }
}

TEST_F(PacedScheduleTest, ExpediteAndReset) {
    PacedSchedule schedule;
    schedule.setBaseInterval(60);
    schedule.recordRun({1000, 0}, {1001, 0});
    EXPECT_EQ(schedule.nextStart(), 1060);
    schedule.expediteNextRun();
    EXPECT_EQ(schedule.nextStart(), 1000);

    setNow(3000, 0);
    schedule.reset();  // the start becomes now; the base interval applies
    EXPECT_EQ(schedule.startTime().seconds, 3000);
    // The earlier request to expedite does not outlive the reset, or this would be 3000.
    EXPECT_EQ(schedule.nextStart(), 3060);
}

}  // namespace
