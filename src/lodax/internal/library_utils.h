// Free helpers shared across the expression library: the stop for states the
// library treats as impossible, calendar arithmetic, copies of the C
// library's broken-down times, the local zone offset and the pseudo-random
// numbers of the random built-ins.
//
// LibraryFailure is for broken internal invariants only; nothing read from
// an expression, a record or a caller may reach it.  The random numbers are
// not secrets and must never be used for one.
#ifndef LODAX_LIBRARY_UTILS_H
#define LODAX_LIBRARY_UTILS_H

#include <cstdint>
#include <ctime>

namespace lodax {

// Records the source file and line that the next LibraryFailure reports.
void RecordFailureSite(const char* file, int line);
[[noreturn]] void LibraryFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define LODAX_FAILURE(source, ...)                      \
    do {                                                \
        ::lodax::RecordFailureSite((source), __LINE__); \
        ::lodax::LibraryFailure(__VA_ARGS__);           \
    } while (0)

long long DayNumber(int year, int month, int day);
void DayOfWeekAndYear(int year, int month, int day, int& day_of_week, int& day_of_year);
bool IsLeapYear(int year);

// Broken-down UTC or local time of *t.  With an out record, all fields are
// copied into it and it is returned; without, a per-thread record is
// returned.  Null when the C library cannot represent the time.
struct tm* UtcBreakdown(const int64_t* t, struct tm* out = nullptr);
struct tm* LocalBreakdown(const int64_t* t, struct tm* out = nullptr);

// Offset of local time from UTC at t, in seconds east of UTC; with
// subtract_daylight, the standard (non-daylight) offset.  0 when t cannot be
// broken down.
long ZoneOffsetSeconds(int64_t t, bool subtract_daylight);

// A double truncated toward zero to 64 bits without ever trapping: NaN
// gives 0 and values beyond the range saturate.
long long SaturatingInt(double d);

// The current time in seconds since the epoch: the one clock of the time
// built-ins and time literals, read through the platform's clock seam so a
// test's fixed clock governs them too.
int64_t CurrentSeconds();

int RandomInt();
double RandomReal();

}  // namespace lodax

#endif
