// Fixed-width date and duration texts for listings, and ISO 8601 date and
// time texts for the event logs.
//
// The short/long/duration formatters return a process-wide static buffer
// that the next call of the same formatter overwrites. Nothing here depends
// on the process locale.
#ifndef VARKEL_UTILS_TIME_TIME_TEXTS_H
#define VARKEL_UTILS_TIME_TIME_TEXTS_H

#include <cstdint>
#include <ctime>

// Local time as "%2d/%-2d %02d:%02d"; "    ???    " for a negative time.
const char* format_date_short(int64_t when);
// Local time as "%2d/%02d/%-4d %02d:%02d"; "    ???    " for a negative time.
const char* format_date_long(int64_t when);
// "%3d+%02d:%02d:%02d" (days+hours:minutes:seconds); "[?????]" when negative.
const char* format_duration(int64_t seconds);
// "%3d+%02d:%02d" (days+hours:minutes); "[?????]" when negative.
const char* format_duration_short(int64_t seconds);
// The names the job listings call them by.
inline const char* format_date(int64_t when) { return format_date_short(when); }
inline const char* format_time(int64_t seconds) { return format_duration(seconds); }

// Reads an ISO 8601 date-time, date or time (basic or extended form). Every
// field of `out` is -1 unless read; `utc` (optional) tells whether the text
// ends in "Z". Never fails: unread fields stay -1.
void parse_iso8601_datetime(const char* text, struct tm* out, bool* utc);

enum Iso8601Part { ISO8601_DATE = 0, ISO8601_TIME = 1, ISO8601_DATETIME = 2 };
// Writes the date (part 0), the time (1) or both (any other value), with
// out-of-range fields clamped. The caller frees the result.
char* format_iso8601_datetime(const struct tm* when, bool extended, int part, bool utc);

#endif
