// PacedSchedule; see paced_schedule.h.
#include "varkel_utils/time/paced_schedule.h"

#include "varkel_utils/log/dprintf.h"

#include <algorithm>
#include <cmath>

namespace {

// Works out when a periodic activity should next start. Setters and recorded runs change the state
// and then call updateNextStart(), which derives the delay from the base interval, average
// duration and limits; secondsUntilNextStart() only compares that stored result with the clock.
PreciseTime now_precise() {
    PreciseTime now{0, 0};
    read_precise_clock(&now.seconds, &now.microseconds);
    return now;
}

}  // namespace

PacedSchedule::PacedSchedule() {}

void PacedSchedule::setFraction(double fraction) {
    fraction_ = fraction;
    updateNextStart();
}

void PacedSchedule::setIntervalFloor(double seconds) {
    min_interval_ = seconds;
    updateNextStart();
}

void PacedSchedule::setIntervalCeiling(double seconds) {
    max_interval_ = seconds;
    updateNextStart();
}

void PacedSchedule::setBaseInterval(double seconds) {
    default_interval_ = seconds;
    updateNextStart();
}

void PacedSchedule::setInitialInterval(double seconds) {
    initial_interval_ = seconds;
    updateNextStart();
}

void PacedSchedule::expediteNextRun() {
    run_at_once_ = true;
    updateNextStart();
}

void PacedSchedule::reset() {
    never_ran_ = true;
    run_at_once_ = false;
    start_time_ = {0, 0};
    last_duration_ = 0;
    updateNextStart();
}

void PacedSchedule::recordRun(const PreciseTime& start, const PreciseTime& finish) {
    start_time_ = start;
    // The microsecond part may be negative: 10.9 to 12.1 gives 2 - 0.8 = 1.2 seconds.
    last_duration_ = (finish.seconds - start.seconds) + (finish.microseconds - start.microseconds) / 1000000.0;
    // The first run sets the average outright, so never_ran_ must be read before it is cleared.
    // Later, an average of 2 and a run of 4 give 2.8.
    average_duration_ = never_ran_ ? last_duration_ : 0.6 * average_duration_ + 0.4 * last_duration_;
    never_ran_ = false;
    run_at_once_ = false;
    updateNextStart();
}

void PacedSchedule::recordFinishNow() { recordRun(start_time_, now_precise()); }

int64_t PacedSchedule::secondsUntilNextStart() const {
    int32_t seconds = 0;
    int32_t microseconds = 0;
    read_precise_clock(&seconds, &microseconds);
    int64_t left = next_start_ - seconds;
    return left > 0 ? left : 0;
}

void PacedSchedule::updateNextStart() {
    double delay = run_at_once_ ? 0 : default_interval_;
    if (start_time_.seconds == 0 && start_time_.microseconds == 0) {
        start_time_ = now_precise();
    } else if (fraction_ > 0) {
        // An average of 2 seconds at fraction 0.1 asks for at least 20 seconds between starts.
        delay = std::max(delay, average_duration_ / fraction_);
    }
    // A ceiling of 0 means none. The floor is applied afterwards and wins if the two conflict.
    if (max_interval_ > 0) delay = std::min(delay, max_interval_);
    delay = std::max(delay, min_interval_);
    // Until a run is recorded, an initial interval of 0 or more overrides even the floor and
    // ceiling.
    if (never_ran_ && initial_interval_ >= 0) delay = initial_interval_;

    double sub_second = start_time_.microseconds / 1000000.0;
    // Rounds to the nearest second: 100.2 + 10 gives 110. Negative delays also come here, which
    // keeps them out of the square root below.
    if (delay > 0.5 || delay < 0) {
        next_start_ = static_cast<int64_t>(std::floor(start_time_.seconds + delay + sub_second + 0.5));
    } else {
        // A short delay keeps the start's own second, or the next one when
        // the start lies late in its second.
        next_start_ = start_time_.seconds;
        // With a delay of 0.125 the threshold is 0.5, so a start at 100.6 moves to 101; a delay of
        // 0 never moves it.
        if (sub_second > 1 - std::sqrt(2 * delay)) ++next_start_;
    }
}
