// Date, duration and ISO 8601 texts; see time_texts.h.
#include "varkel_utils/time/time_texts.h"

#include "platform/ascii_text.h"
#include "platform/clock_seam.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns times and durations into fixed-layout texts and converts between struct tm and ISO 8601.
// The date and duration formatters return a constant for negative input, or else a static buffer
// of their own that their next call overwrites. The ISO parser walks one position through the text
// with read_field(), leaving -1 in fields it cannot read, and the ISO formatter clamps such fields
// into range and returns a heap copy.
const char kUnknownDate[] = "    ???    ";
const char kUnknownDuration[] = "[?????]";

bool local_time(int64_t when, struct tm* out) { return clock_services().local_time(when, out); }

int clamp(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

bool is_separator(char c) { return c == '-' || c == ':' || c == 'T'; }

// atoi's value of a field of a few characters, without its per-call
// set-up: blanks of the "C" locale skipped, an optional sign, the digits up
// to the first other character.  Four digits cannot overflow.
int field_value(const char* field) {
    const char* p = field;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int value = 0;
    while (ascii_isdigit(*p)) value = value * 10 + (*p++ - '0');
    return negative ? -value : value;
}

// Skips separators, then copies up to `width` characters. The field counts
// only when exactly `width` were copied; the position moves on either way.
bool read_field(const char*& p, int width, int* value) {
    while (*p && is_separator(*p)) ++p;
    // Callers ask for at most 4 characters, which leaves room for the terminator.
    char field[8];
    int copied = 0;
    while (copied < width && *p) field[copied++] = *p++;
    field[copied] = '\0';
    // A field cut short by the end of the text is dropped: "2024-0" yields a year but no month.
    if (copied != width) return false;
    *value = field_value(field);
    return true;
}

}  // namespace

const char* format_date_short(int64_t when) {
    static char buffer[64];
    struct tm tm;
    // The negative test comes first, so such a time is never converted; a failed conversion gives
    // the same placeholder.
    if (when < 0 || !local_time(when, &tm)) return kUnknownDate;
    snprintf(buffer, sizeof buffer, "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return buffer;
}

const char* format_date_long(int64_t when) {
    static char buffer[64];
    struct tm tm;
    if (when < 0 || !local_time(when, &tm)) return kUnknownDate;
    snprintf(buffer, sizeof buffer, "%2d/%02d/%-4d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
             tm.tm_min);
    return buffer;
}

const char* format_duration(int64_t seconds) {
    static char buffer[64];
    if (seconds < 0) return kUnknownDuration;
    // 93784 seconds becomes "  1+02:03:04": the remainder after whole days gives the hours, and
    // those after hours and minutes give the rest.
    snprintf(buffer, sizeof buffer, "%3lld+%02d:%02d:%02d", static_cast<long long>(seconds / 86400),
             static_cast<int>(seconds % 86400 / 3600), static_cast<int>(seconds % 3600 / 60),
             static_cast<int>(seconds % 60));
    return buffer;
}

const char* format_duration_short(int64_t seconds) {
    static char buffer[64];
    if (seconds < 0) return kUnknownDuration;
    // Leftover seconds are cut off, not rounded: 119 seconds shows as one minute.
    snprintf(buffer, sizeof buffer, "%3lld+%02d:%02d", static_cast<long long>(seconds / 86400),
             static_cast<int>(seconds % 86400 / 3600), static_cast<int>(seconds % 3600 / 60));
    return buffer;
}

void parse_iso8601_datetime(const char* text, struct tm* out, bool* utc) {
    if (out) {
        // Set before the text is checked, so a null text still leaves every field listed here at
        // -1.
        out->tm_sec = out->tm_min = out->tm_hour = -1;
        out->tm_mday = out->tm_mon = out->tm_year = -1;
        out->tm_wday = out->tm_yday = out->tm_isdst = -1;
    }
    // An early return here leaves utc untouched.
    if (!text || !out) return;

    const char* p = text;
    // "12:30:45" is recognised by its colon in third place; a compact time needs its leading T, as
    // in "T123045". The && chain stops at the terminator, so short texts are not read past their
    // end.
    bool time_only = text[0] == 'T' || (text[0] && text[1] && text[2] == ':');
    int value = 0;
    if (!time_only) {
        // struct tm counts years from 1900 and months from 0, so "2024-03" is stored as 124 and 2.
        if (read_field(p, 4, &value)) out->tm_year = value - 1900;
        if (read_field(p, 2, &value)) out->tm_mon = value - 1;
        if (read_field(p, 2, &value)) out->tm_mday = value;
    }
    // After a date-only text the position rests on the terminator, so these reads fail and the
    // time stays -1.
    if (read_field(p, 2, &value)) out->tm_hour = value;
    if (read_field(p, 2, &value)) out->tm_min = value;
    if (read_field(p, 2, &value)) {
        out->tm_sec = value;
        // Fraction digits are discarded, but must be stepped over so that the zone check sees the
        // Z in "12:30:45.678Z".
        if (*p == '.') {
            ++p;
            while (ascii_isdigit(*p)) ++p;
        }
    }
    if (utc) *utc = (*p == 'Z' || *p == 'z');
}

char* format_iso8601_datetime(const struct tm* when, bool extended, int part, bool utc) {
    if (!when) return nullptr;
    // Clamping follows the offsets, so a month of -1 from the parser becomes 0 and then 1, and an
    // hour of -1 becomes 0. It also keeps each number within its printed width.
    int year = clamp(when->tm_year + 1900, 0, 9999);
    int month = clamp(when->tm_mon + 1, 1, 12);
    int day = clamp(when->tm_mday, 1, 31);
    int hour = clamp(when->tm_hour, 0, 24);
    int minute = clamp(when->tm_min, 0, 60);
    int second = clamp(when->tm_sec, 0, 60);
    const char* zone = utc ? "Z" : "";

    char buffer[64];
    if (part == ISO8601_DATE) {
        snprintf(buffer, sizeof buffer, extended ? "%04d-%02d-%02d" : "%04d%02d%02d", year, month, day);
    } else if (part == ISO8601_TIME) {
        snprintf(buffer, sizeof buffer, extended ? "T%02d:%02d:%02d%s" : "T%02d%02d%02d%s", hour, minute, second, zone);
    } else {
        // Any part value other than date or time gives both. The zone letter is added only where a
        // time is printed; no conversion to UTC takes place.
        snprintf(buffer, sizeof buffer, extended ? "%04d-%02d-%02dT%02d:%02d:%02d%s" : "%04d%02d%02dT%02d%02d%02d%s",
                 year, month, day, hour, minute, second, zone);
    }
    // The caller must free this copy, unlike the static texts above; it is null when memory runs
    // out.
    return strdup(buffer);
}
