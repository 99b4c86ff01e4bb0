// PacedSchedule: when to run a periodic activity next so that it takes at
// most a given fraction of the time, within a floor and a ceiling on the
// delay. The caller records each run; the schedule answers the next start.
//
// Invariants: after every change the next start is recomputed; time comes
// from the debug log's precise clock (which tests replace through the clock
// seam), so schedules are deterministic under a fixed clock.
#ifndef VARKEL_UTILS_TIME_PACED_SCHEDULE_H
#define VARKEL_UTILS_TIME_PACED_SCHEDULE_H

#include <cstdint>

struct PreciseTime {
    int32_t seconds;
    int32_t microseconds;
};

class PacedSchedule {
public:
    PacedSchedule();

    void setFraction(double fraction);
    void setIntervalFloor(double seconds);
    void setIntervalCeiling(double seconds);
    void setBaseInterval(double seconds);
    void setInitialInterval(double seconds);
    void expediteNextRun();
    void reset();
    void recordRun(const PreciseTime& start, const PreciseTime& finish);
    void recordFinishNow();
    // Seconds from now to the next start, never negative.
    int64_t secondsUntilNextStart() const;

    int64_t nextStart() const { return next_start_; }
    double lastDuration() const { return last_duration_; }
    double averageDuration() const { return average_duration_; }
    const PreciseTime& startTime() const { return start_time_; }
    double fraction() const { return fraction_; }
    double baseInterval() const { return default_interval_; }
    double initialInterval() const { return initial_interval_; }
    double intervalFloor() const { return min_interval_; }
    double intervalCeiling() const { return max_interval_; }

private:
    void updateNextStart();

    double fraction_ = 0;
    double min_interval_ = 0;
    double max_interval_ = 0;
    double default_interval_ = 0;
    double initial_interval_ = -1.0;
    PreciseTime start_time_{0, 0};
    double last_duration_ = 0;
    double average_duration_ = 0;
    int64_t next_start_ = 0;
    bool never_ran_ = true;
    bool run_at_once_ = true;
};

#endif
