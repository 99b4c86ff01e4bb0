// Tests of the fixed-width date and duration texts and the ISO 8601 reader
// and writer.
#include "varkel_utils/time/time_texts.h"

#include "platform/clock_seam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Compares the texts character by character, padding included, and holds the rules for bad input:
// negative durations and dates give a fixed placeholder, and the ISO reader leaves -1 in a field
// it does not find. Both tables of ISO texts go through expect_iso_fields, and the last test feeds
// the writer's output to the reader. Years and months follow struct tm, so 120 is 2020 and month 0
// is January. The ISO writer's text is freed by its caller; the other formatters' texts are not.
TEST(TimeTexts, Durations) {
    struct Case {
        int64_t seconds;
        const char* full;
        const char* brief;
    } cases[] = {
        {0, "  0+00:00:00", "  0+00:00"},
        {86400 + 3600 + 60 + 1, "  1+01:01:01", "  1+01:01"},
        {1000LL * 86400 + 59, "1000+00:00:59", "1000+00:00"},
        {-1, "[?????]", "[?????]"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(format_duration(c.seconds), c.full);
        EXPECT_STREQ(format_duration_short(c.seconds), c.brief);
    }
}

TEST(TimeTexts, DatesInLocalTime) {
    // The local calendar comes from the clock seam; read it as UTC here.
    ClockSeam seam = system_clock_services();
    // With gmtime_r the expected texts do not depend on the time zone of the machine that runs the
    // test.
    seam.local_time = [](int64_t seconds, struct tm* out) {
        time_t t = static_cast<time_t>(seconds);
        return gmtime_r(&t, out) != nullptr;
    };
    set_clock_services(seam);
    // 2020-01-31 10:05:00 UTC
    EXPECT_STREQ(format_date_short(1580465100), " 1/31 10:05");
    EXPECT_STREQ(format_date_long(1580465100), " 1/31/2020 10:05");
    EXPECT_STREQ(format_date_short(1583575500), " 3/7  10:05");  // day padded right
    EXPECT_STREQ(format_date_short(-1), "    ???    ");
    EXPECT_STREQ(format_date_long(-5), "    ???    ");
    // The job listing's names for the short date and the duration.
    EXPECT_STREQ(format_date(1583575500), " 3/7  10:05");
    EXPECT_STREQ(format_date(-1), "    ???    ");
    EXPECT_STREQ(format_time(90061), "  1+01:01:01");
    EXPECT_STREQ(format_time(-1), "[?????]");
    // The hook is shared by the whole process, so it must not stay for later tests. The checks
    // above are EXPECTs, which do not return early, so this line is reached even when one fails.
    reset_clock_services();
}

// The expected fields are in struct tm's own units: year less 1900, month from 0. A -1 usually
// means the text gave no such field.
struct IsoCase {
    const char* text;
    int year, month, day, hour, minute, second;
    bool utc;
};

// Parses the case's text and checks every field it sets.
void expect_iso_fields(const IsoCase& c) {
    SCOPED_TRACE(c.text);
    struct tm tm;
    // Starts as the opposite of the expected value, so a reader that left the flag alone would
    // fail.
    bool utc = !c.utc;
    parse_iso8601_datetime(c.text, &tm, &utc);
    EXPECT_EQ(tm.tm_year, c.year);
    EXPECT_EQ(tm.tm_mon, c.month);
    EXPECT_EQ(tm.tm_mday, c.day);
    EXPECT_EQ(tm.tm_hour, c.hour);
    EXPECT_EQ(tm.tm_min, c.minute);
    EXPECT_EQ(tm.tm_sec, c.second);
    // No text here carries a weekday. As tm is not initialised, the -1 must have been written by
    // the reader.
    EXPECT_EQ(tm.tm_wday, -1);
    EXPECT_EQ(utc, c.utc);
}

TEST(Iso8601, Parse) {
    const IsoCase cases[] = {
        {"20200131T101500Z", 120, 0, 31, 10, 15, 0, true},
        {"2020-01-31T10:15:00Z", 120, 0, 31, 10, 15, 0, true},
        {"2020-01-31T10:15:00", 120, 0, 31, 10, 15, 0, false},
        {"2020-01-31", 120, 0, 31, -1, -1, -1, false},
        {"T10:20:30.5Z", -1, -1, -1, 10, 20, 30, true},
        {"10:20Z", -1, -1, -1, 10, 20, -1, false},  // the failed second read took the Z
        {"10:20:30z", -1, -1, -1, 10, 20, 30, true},
        {"20", -1, -1, -1, -1, -1, -1, false},
        {"", -1, -1, -1, -1, -1, -1, false},
    };
    for (const IsoCase& c : cases) expect_iso_fields(c);
    struct tm tm;
    // A null text is read like an empty one, and the flag's pointer may be null as well.
    parse_iso8601_datetime(nullptr, &tm, nullptr);
    EXPECT_EQ(tm.tm_year, -1);
    parse_iso8601_datetime("2020", nullptr, nullptr);  // no output: nothing to do
}

// A field that is not plain digits is valued as atoi values it: blanks
// before it skipped, a sign taken, the digits up to the first other byte.
TEST(Iso8601, FieldsThatAreNotPlainDigits) {
    // Fields are cut by width first and valued afterwards: "T+1 2a3" splits into "+1", " 2" and
    // "a3", giving 1, 2 and 0. In " 99 1 2" the single character left over is too short for a day,
    // which stays -1. The month -1 in the "2024" row is a computed 0 - 1, not a missing field.
    // That literal is in two pieces because the hex escape would otherwise take in the digit 1.
    const IsoCase cases[] = {
        {"T+1 2a3", -1, -1, -1, 1, 2, 0, false},
        {"T\t5 x7b", -1, -1, -1, 5, 0, 7, false},
        {"T\v4\f3\r2Z", -1, -1, -1, 4, 3, 2, true},
        {"+020+1+2T", 20 - 1900, 0, 2, -1, -1, -1, false},
        {" 99 1 2", 99 - 1900, 0, -1, -1, -1, -1, false},
        {"0x12", -1900, -1, -1, -1, -1, -1, false},
        {"1e10", 1 - 1900, -1, -1, -1, -1, -1, false},
        {"2024\xa0"
         "1\xff\x80",
         124, -1, 0, -1, -1, -1, false},
        {"+-12", -1900, -1, -1, -1, -1, -1, false},
    };
    for (const IsoCase& c : cases) expect_iso_fields(c);
}

TEST(Iso8601, Format) {
    struct tm tm {};
    tm.tm_year = 120;
    tm.tm_mon = 0;
    tm.tm_mday = 31;
    tm.tm_hour = 10;
    tm.tm_min = 15;
    tm.tm_sec = 7;
    struct Case {
        bool extended;
        int part;
        bool utc;
        const char* expected;
    } cases[] = {
        {true, ISO8601_DATE, true, "2020-01-31"},
        {false, ISO8601_DATE, false, "20200131"},
        {true, ISO8601_TIME, true, "T10:15:07Z"},
        {false, ISO8601_TIME, false, "T101507"},
        {true, ISO8601_DATETIME, true, "2020-01-31T10:15:07Z"},
        {false, 7, false, "20200131T101507"},
    };
    // The date-only form ignores the utc flag, as the first row shows: it passes true and gets no
    // Z. The last row passes a bare 7 and gets date and time.
    for (const Case& c : cases) {
        char* text = format_iso8601_datetime(&tm, c.extended, c.part, c.utc);
        EXPECT_STREQ(text, c.expected);
        free(text);
    }

    struct tm odd {};
    odd.tm_year = 9000;  // year 10900 clamps to 9999
    odd.tm_mon = -2;     // month -1 clamps to 1
    // Day 0 becomes 1, hour 30 becomes 24, minute 61 becomes 60 and second -4 becomes 0, so each
    // field still fills its usual width.
    odd.tm_mday = 0;
    odd.tm_hour = 30;
    odd.tm_min = 61;
    odd.tm_sec = -4;
    char* text = format_iso8601_datetime(&odd, true, ISO8601_DATETIME, false);
    EXPECT_STREQ(text, "9999-01-01T24:60:00");
    free(text);
}

TEST(Iso8601, FormatThenParseRoundTrips) {
    struct tm in {};
    in.tm_year = 99;
    in.tm_mon = 11;
    in.tm_mday = 9;
    in.tm_hour = 23;
    in.tm_min = 5;
    in.tm_sec = 59;
    // The reader is not told which form it gets; it must undo the offsets from either: 99 is
    // written as 1999 and month 11 as 12.
    for (bool extended : {true, false}) {
        char* text = format_iso8601_datetime(&in, extended, ISO8601_DATETIME, true);
        struct tm out;
        bool utc = false;
        parse_iso8601_datetime(text, &out, &utc);
        free(text);
        EXPECT_EQ(out.tm_year, in.tm_year);
        EXPECT_EQ(out.tm_mon, in.tm_mon);
        EXPECT_EQ(out.tm_mday, in.tm_mday);
        EXPECT_EQ(out.tm_sec, in.tm_sec);
        EXPECT_TRUE(utc);
    }
}

}  // namespace
