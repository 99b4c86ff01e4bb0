// The process's view of time and of its own identity, as one replaceable
// table: the debug log's headers, its rotation and the file helpers' retry
// pause read the clock, the local calendar and the process id only through
// here, so tests can install a fixed clock and pid and get byte-exact output.
//
// Invariants: every entry of the installed table is non-null; the default
// table reads the real system; install and reset are called by one thread at
// a time (start-up or a test), never while another thread logs.
#ifndef PLATFORM_CLOCK_SEAM_H
#define PLATFORM_CLOCK_SEAM_H

#include <cstdint>
#include <ctime>

struct ClockSeam {
    // Seconds since 1970.
    int64_t (*now)();
    // Seconds since 1970 and the microseconds within that second.
    void (*precise)(int64_t* seconds, int32_t* microseconds);
    // Broken-down local time of a moment; false when it cannot be had.
    bool (*local_time)(int64_t seconds, struct tm* out);
    // The process id shown in log headers and failure records.
    int (*pid)();
    // Pauses the calling thread; 0 (or less) gives up the rest of its time
    // slice.
    void (*sleep_ms)(int milliseconds);
};

// The table in force.
const ClockSeam& clock_services();

// Installs a table; returns the previous one.
ClockSeam set_clock_services(const ClockSeam& seam);

// Puts the system table back.
void reset_clock_services();

// The system table itself, for tests that replace only some entries.
const ClockSeam& system_clock_services();

#endif
