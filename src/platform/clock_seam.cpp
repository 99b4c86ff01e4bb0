// The system implementation of the clock seam and the slot that holds the
// table in force (see clock_seam.h).
#include "platform/clock_seam.h"

#include "platform/seam.h"

#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

int64_t system_now() { return static_cast<int64_t>(::time(nullptr)); }

void system_precise(int64_t* seconds, int32_t* microseconds) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = static_cast<int64_t>(ts.tv_sec);
    *microseconds = static_cast<int32_t>(ts.tv_nsec / 1000);
}

bool system_local_time(int64_t seconds, struct tm* out) {
    time_t t = static_cast<time_t>(seconds);
    return ::localtime_r(&t, out) != nullptr;
}

int system_pid() { return static_cast<int>(::getpid()); }

void system_sleep_ms(int milliseconds) {
    // A pause of nothing gives up the rest of the time slice, as callers
    // written for Windows expect; a zero nanosleep would wait out the
    // timer slack instead.
    if (milliseconds <= 0) {
        ::sched_yield();
        return;
    }
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (::nanosleep(&ts, &ts) != 0) {
    }
}

const ClockSeam kSystemSeam = {system_now, system_precise, system_local_time, system_pid, system_sleep_ms};

// Read on every log line, without a lock: set only at start-up or in a test.
Seam<ClockSeam>& slot() {
    static Seam<ClockSeam> seam(kSystemSeam);
    return seam;
}

}  // namespace

const ClockSeam& clock_services() { return slot().get(); }

ClockSeam set_clock_services(const ClockSeam& seam) { return slot().set(seam); }

void reset_clock_services() { slot().reset(); }

const ClockSeam& system_clock_services() { return kSystemSeam; }
