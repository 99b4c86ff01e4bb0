// Library failure stop, calendar arithmetic, time breakdowns and random
// numbers.  Breakdowns never return a partly filled record: a time the C
// library cannot represent gives null.  The random generator is shared by
// all threads under one mutex.
#include "lodax/internal/library_utils.h"

#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform/clock_seam.h"

namespace lodax {

namespace {
// Kept per thread, so a failure message names the site its own thread recorded last.
thread_local const char* failure_file = nullptr;
thread_local int failure_line = 0;
}  // namespace

// The file pointer is stored, not the text, so it must stay valid until LibraryFailure prints it,
// as a string literal does.
void RecordFailureSite(const char* file, int line) {
    failure_file = file;
    failure_line = line;
}

// Takes a printf format and its arguments, and does not return: the process ends with status 1.
void LibraryFailure(const char* format, ...) {
    fprintf(stderr, "**** Lodax Failure in %s, line %d:\n", failure_file ? failure_file : "<unknown file>",
            failure_line);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
    exit(1);
}

// Counts days so that 1 January of year 1 is day 1: 365 + 0 + (367 - 362) / 12 + 1 - 365 = 1. The
// term (367 * m - 362) / 12 treats February as having 30 days, and c takes the surplus back from
// March on, one day less in a leap year.
long long DayNumber(int year, int month, int day) {
    // 64-bit throughout: years from a broken-down time may be far from today.
    long long y = year, m = month;
    long long c;
    if (month <= 2) {
        c = -365;
    } else if (IsLeapYear(year)) {
        c = -366;
    } else {
        c = -367;
    }
    return 365 * y + (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400 + (367 * m - 362) / 12 + day + c;
}

void DayOfWeekAndYear(int year, int month, int day, int& day_of_week, int& day_of_year) {
    long long n = DayNumber(year, month, day);
    // The second modulo brings a negative remainder into 0..6, where 0 is Sunday: n = -1 gives (-1
    // + 7) % 7 = 6.
    day_of_week = static_cast<int>(((n % 7) + 7) % 7);
    // Counted from zero: 1 January gives 0.
    day_of_year = static_cast<int>(n - DayNumber(year, 1, 1));
}

// Of the century years only multiples of 400 are leap: 2000 leaves 0 and passes, 1900 leaves 300
// and does not.
bool IsLeapYear(int year) {
    int r = year % 400;
    return year % 4 == 0 && r != 100 && r != 200 && r != 300;
}

// With a null out the answer sits in one buffer per thread, shared by the UTC and local forms, so
// the next such call on that thread overwrites it.
static struct tm* Breakdown(const int64_t* t, struct tm* out, bool local) {
    thread_local struct tm own;
    if (!t) return nullptr;
    struct tm* dest = out ? out : &own;
    time_t tt = static_cast<time_t>(*t);
    // Filled first and copied after success, so a failed conversion leaves the caller's record as
    // it was.
    struct tm result;
    if (!(local ? localtime_r(&tt, &result) : gmtime_r(&tt, &result))) return nullptr;
    *dest = result;
    return dest;
}

struct tm* UtcBreakdown(const int64_t* t, struct tm* out) {
    return Breakdown(t, out, false);
}
struct tm* LocalBreakdown(const int64_t* t, struct tm* out) {
    return Breakdown(t, out, true);
}

// Subtracts the UTC clock reading from the local one for the same instant; 0 when either breakdown
// fails.
long ZoneOffsetSeconds(int64_t t, bool subtract_daylight) {
    struct tm local, utc;
    if (!LocalBreakdown(&t, &local) || !UtcBreakdown(&t, &utc)) return 0;
    long s = (local.tm_hour - utc.tm_hour) * 3600L + (local.tm_min - utc.tm_min) * 60L + (local.tm_sec - utc.tm_sec);
    // The two dates can differ by a day. Local 01:00 against UTC 23:00 the day before gives -22
    // hours, and adding 86400 makes it +2 hours. The year is compared first because tm_yday
    // restarts at New Year.
    if (local.tm_year > utc.tm_year || (local.tm_year == utc.tm_year && local.tm_yday > utc.tm_yday)) {
        s += 86400;
    } else if (local.tm_year < utc.tm_year || (local.tm_year == utc.tm_year && local.tm_yday < utc.tm_yday)) {
        s -= 86400;
    }
    if (subtract_daylight && local.tm_isdst > 0) s -= 3600;
    return s;
}

namespace {
std::mutex random_mutex;
bool random_seeded = false;
}  // namespace

long long SaturatingInt(double d) {
    if (std::isnan(d)) return 0;
    // As a double this bound rounds up to 2^63, which no long long holds, so equality must
    // saturate too; casting an out-of-range double is undefined.
    if (d >= 9223372036854775807.0) return 9223372036854775807LL;
    if (d <= -9223372036854775808.0) return -9223372036854775807LL - 1;
    return static_cast<long long>(d);
}

int64_t CurrentSeconds() { return clock_services().now(); }

int RandomInt() {
    std::lock_guard<std::mutex> lock(random_mutex);
    // Seeding waits for the first draw and happens under the lock, so two threads cannot both
    // seed.
    if (!random_seeded) {
        srand(static_cast<unsigned>(CurrentSeconds()));
        random_seeded = true;
    }
    // glibc's RAND_MAX is far larger than the 0..32767 range callers expect.
    return rand() % 32768;
}

// Both ends are included: a draw of 32767 gives exactly 1.0.
double RandomReal() { return RandomInt() / 32767.0; }

}  // namespace lodax
