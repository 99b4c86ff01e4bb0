// Time functions: the clock, conversions to and from absolute and relative
// times, the field getters, splitting a time into a record and formatting.
//
// Invariants: seconds are 64-bit throughout, so every result stays right
// after 2038; only the zone offset is a 32-bit count, as in its text form.
// Calendar breakdowns use the reentrant C library calls and formatting runs
// in the "C" locale, whatever locale the host uses.  A split record is
// owned by the value that carries it.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <locale.h>
#include <memory>
#include <string>

#include "lodax/internal/builtin_functions.h"
#include "lodax/builtin_support.h"
#include "lodax/internal/library_utils.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"

namespace lodax {

namespace {

// Offsets are 32-bit counts in every text form; a given one is narrowed the
// same way.
int NarrowOffset(long long v) { return static_cast<int>(static_cast<unsigned long long>(v) & 0xffffffffULL); }

// Puts ERROR in result itself when arguments are given, so on false a caller must leave result
// alone and return true: the call has been answered, not failed.
bool NoArguments(const ArgumentList& args, Value& result) {
    if (!args.empty()) {
        result.SetError();
        return false;
    }
    return true;
}

// The "C" locale for strftime, made once.
locale_t CTimeLocale() {
    // A function-local static is initialised once even when threads race for it, and it is kept
    // for the life of the process. newlocale gives a null locale on failure, which FormatFields
    // tests for.
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

// strftime returns 0 when the text and its terminator do not fit in the buffer, and the buffer's
// content is then unspecified. Building the string from n therefore gives an empty text for an
// oversized result, never stray bytes.
std::string FormatFields(const char* format, const struct tm& fields) {
    char buffer[1024];
    size_t n = CTimeLocale() ? strftime_l(buffer, sizeof buffer, format, &fields, CTimeLocale())
                             : strftime(buffer, sizeof buffer, format, &fields);
    return std::string(buffer, n);
}

// The record of an absolute time's fields, shown in its own zone.
std::shared_ptr<Lodax> SplitAbsTime(const AbsTime& t) {
    // Adding the offset first makes the UTC breakdown yield the wall clock of the value's own
    // zone: secs 0 with offset 3600 splits as 01:00:00 on 1 January 1970. A sum past 64 bits or a
    // failed breakdown gives null, which callers turn into ERROR.
    int64_t shifted = 0;
    struct tm fields {};
    if (__builtin_add_overflow(static_cast<int64_t>(t.secs), static_cast<int64_t>(t.offset), &shifted) ||
        !UtcBreakdown(&shifted, &fields)) {
        return nullptr;
    }
    auto record = std::make_shared<Lodax>();
    record->InsertLiteral("Type", "AbsoluteTime");
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1. Widening before
    // the addition keeps the largest int year from overflowing. FnFormatTime undoes both shifts.
    record->InsertLiteral("Year", static_cast<long long>(fields.tm_year) + 1900, 0);
    record->InsertLiteral("Month", static_cast<long long>(fields.tm_mon) + 1, 0);
    record->InsertLiteral("Day", static_cast<long long>(fields.tm_mday), 0);
    record->InsertLiteral("Hours", static_cast<long long>(fields.tm_hour), 0);
    record->InsertLiteral("Minutes", static_cast<long long>(fields.tm_min), 0);
    record->InsertLiteral("Seconds", static_cast<long long>(fields.tm_sec), 0);
    record->InsertLiteral("Offset", static_cast<long long>(t.offset), 0);
    return record;
}

// Splits the magnitude and then puts the sign on the largest non-zero unit only. For -3661 the
// parts are 0 days, 1 hour, 1 minute and 1 second, and the record holds Hours -1, Minutes 1,
// Seconds 1. Seconds is a real and carries the fraction; the other fields are integers.
std::shared_ptr<Lodax> SplitRelTime(double x) {
    double a = std::fabs(x);
    long long whole = SaturatingInt(a);
    double fraction = a - std::floor(a);
    long long days = whole / 86400;
    long long rest = whole % 86400;
    long long hours = rest / 3600;
    long long minutes = (rest % 3600) / 60;
    double seconds = fraction + static_cast<double>((rest % 3600) % 60);
    if (x < 0) {
        if (days != 0) {
            days = -days;
        } else if (hours != 0) {
            hours = -hours;
        } else if (minutes != 0) {
            minutes = -minutes;
        } else {
            // Reached when the span is shorter than a minute, so -0.5 keeps its sign as Seconds
            // -0.5.
            seconds = -seconds;
        }
    }
    auto record = std::make_shared<Lodax>();
    record->InsertLiteral("Type", "RelativeTime");
    record->InsertLiteral("Days", days, 0);
    record->InsertLiteral("Hours", hours, 0);
    record->InsertLiteral("Minutes", minutes, 0);
    record->InsertLiteral("Seconds", seconds, 0);
    return record;
}

// The split of a value; null when the type cannot be split.  A RECORD is
// copied only when allowed (formattime reads any record's fields).
std::shared_ptr<Lodax> SplitValue(const Value& v, bool accept_record) {
    long long i = 0;
    double d = 0;
    AbsTime t{0, 0};
    Lodax* record = nullptr;
    // A plain number is a point in time here, not a duration: 3600 splits as an absolute time. The
    // zone offset is looked up for that moment, since daylight saving can make it differ from
    // today's.
    if (v.IsIntegerValue(i) || v.IsRealValue(d)) {
        long long secs = v.GetType() == Value::INTEGER_VALUE ? i : SaturatingInt(d);
        return SplitAbsTime(AbsTime{secs, Literal::ZoneOffsetAt(secs)});
    }
    if (v.IsAbsTimeValue(t)) return SplitAbsTime(t);
    if (v.IsRelTimeValue(d)) return SplitRelTime(d);
    if (accept_record && v.IsRecordValue(record) && record) {
        auto copy = std::make_shared<Lodax>();
        if (!copy->AbsorbRecord(*record)) return nullptr;
        return copy;
    }
    return nullptr;
}

// An integer field of a split record; false (v 0) when absent or not an
// integer.  The fields are evaluated within the call's own evaluation, so a
// record whose fields format the record again ends instead of recursing.
bool FieldOf(const Lodax& record, const char* name, EvalContext& context, long long& v) {
    // A real does not count, so the Seconds field written by SplitRelTime reads as absent. The
    // second reset keeps v at 0 on failure for callers that ignore the return value.
    v = 0;
    Value value;
    if (record.EvalAttributeNested(name, value, context) && value.IsIntegerValue(v)) return true;
    v = 0;
    return false;
}

// For fields where absent and 0 may be treated alike. Month and Year need the other overload,
// because they are shifted only when present.
long long FieldOf(const Lodax& record, const char* name, EvalContext& context) {
    long long v = 0;
    FieldOf(record, name, context, v);
    return v;
}

// Saturates instead of wrapping, so a huge field from a record stays huge with the same sign. The
// lower bound is written as a subtraction because 2147483648 does not fit an int.
int ClampInt(long long v) {
    if (v > 2147483647LL) return 2147483647;
    if (v < -2147483647LL - 1) return -2147483647 - 1;
    return static_cast<int>(v);
}

}  // namespace

bool FnTime(const char*, const ArgumentList& args, EvalContext&, Value& result) {
    if (NoArguments(args, result)) result.SetInt(CurrentSeconds());
    return true;
}

bool FnCurrentTime(const char*, const ArgumentList& args, EvalContext&, Value& result) {
    if (!NoArguments(args, result)) return true;
    // One reading of the clock serves both the seconds and the offset, so the two belong to the
    // same instant even next to a daylight-saving change.
    long long now = CurrentSeconds();
    result.SetAbsTime(AbsTime{now, Literal::ZoneOffsetAt(now)});
    return true;
}

bool FnTimeZoneOffset(const char*, const ArgumentList& args, EvalContext&, Value& result) {
    if (NoArguments(args, result)) result.SetRelTime(static_cast<long long>(Literal::ZoneOffsetAt(CurrentSeconds())));
    return true;
}

// Answers the time since local midnight as a relative time: 13:30:15 gives 46800 + 1800 + 15 =
// 48615 seconds. A failed clock or breakdown sets ERROR and also fails the call, whereas
// GetTimeField answers ERROR and returns true.
bool FnDayTime(const char*, const ArgumentList& args, EvalContext&, Value& result) {
    if (!NoArguments(args, result)) return true;
    int64_t now = CurrentSeconds();
    struct tm fields {};
    if (now == -1 || !LocalBreakdown(&now, &fields)) {
        result.SetError();
        return false;
    }
    result.SetRelTime(static_cast<long long>(fields.tm_hour) * 3600 + fields.tm_min * 60 + fields.tm_sec);
    return true;
}

// Absolute times go through a local calendar breakdown, relative times through plain division;
// other types answer ERROR. Numbers are not taken as times here, unlike in SplitValue.
bool GetTimeField(TimeField field, const ArgumentList& args, EvalContext& context, Value& result) {
    Value v;
    const ArgumentsRead read = EvaluateSoleArgument(args, context, v, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    AbsTime t{0, 0};
    double rel = 0;
    if (v.IsAbsTimeValue(t)) {
        // The process's zone decides, not the offset the value was written in.
        int64_t secs = t.secs;
        struct tm f {};
        if (!LocalBreakdown(&secs, &f)) {
            result.SetError();
            return true;
        }
        switch (field) {
            case FIELD_YEAR: result.SetInt(f.tm_year + 1900LL); break;
            case FIELD_MONTH: result.SetInt(f.tm_mon + 1LL); break;
            // Day of year and day of week keep the C numbering from 0, so 1 January answers 0 and
            // Sunday answers 0, while month and day of month start at 1.
            case FIELD_DAY_OF_YEAR: result.SetInt(f.tm_yday); break;
            case FIELD_DAY_OF_MONTH: result.SetInt(f.tm_mday); break;
            case FIELD_DAY_OF_WEEK: result.SetInt(f.tm_wday); break;
            case FIELD_HOURS: result.SetInt(f.tm_hour); break;
            case FIELD_MINUTES: result.SetInt(f.tm_min); break;
            case FIELD_SECONDS: result.SetInt(f.tm_sec); break;
            // A count of days belongs to a span only; an absolute time has no such field.
            case FIELD_DAYS: result.SetError(); break;
        }
        return true;
    }
    if (v.IsRelTimeValue(rel)) {
        // Each unit is what remains after the larger ones: 93784 is 1 day, 2 hours, 3 minutes and
        // 4 seconds. Division truncates toward zero, so every non-zero part of a negative span is
        // negative: -3661 gives -1 for hours, minutes and seconds, unlike the single sign set by
        // SplitRelTime.
        long long s = SaturatingInt(rel);
        switch (field) {
            case FIELD_DAYS: result.SetInt(s / 86400); break;
            case FIELD_HOURS: result.SetInt((s % 86400) / 3600); break;
            case FIELD_MINUTES: result.SetInt((s % 3600) / 60); break;
            case FIELD_SECONDS: result.SetInt(s % 60); break;
            default: result.SetError(); break;
        }
        return true;
    }
    result.SetError();
    return true;
}

bool FnSplitTime(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    Value v;
    const ArgumentsRead read = EvaluateSoleArgument(args, context, v, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    // Passing false makes a record argument answer ERROR; only FnFormatTime takes records.
    std::shared_ptr<Lodax> record = SplitValue(v, false);
    if (record) {
        result.SetOwnedRecord(record);
    } else {
        result.SetError();
    }
    return true;
}

// Numbers, absolute times and records all become a split record first, and the broken-down time is
// rebuilt from its fields. A caller's record may thus lack fields or hold wild values, hence the
// defaults, clamps and wraps below.
bool FnFormatTime(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.empty()) {
        int64_t now = CurrentSeconds();
        struct tm fields {};
        if (!LocalBreakdown(&now, &fields)) {
            result.SetError();
            return true;
        }
        result.SetText(FormatFields("%c", fields));
        return true;
    }
    if (args.size() > 2) {
        result.SetError();
        return true;
    }
    Value v;
    if (!EvaluateArgument(args, 0, context, v, result)) return false;
    std::shared_ptr<Lodax> record;
    // A relative time is refused before the split, because its record would have no Year, Month or
    // Day to format.
    if (v.GetType() != Value::RELATIVE_TIME_VALUE) record = SplitValue(v, true);
    if (!record) {
        result.SetError();
        return true;
    }
    struct tm fields {};
    fields.tm_sec = ClampInt(FieldOf(*record, "Seconds", context));
    fields.tm_min = ClampInt(FieldOf(*record, "Minutes", context));
    fields.tm_hour = ClampInt(FieldOf(*record, "Hours", context));
    fields.tm_mday = ClampInt(FieldOf(*record, "Day", context));
    long long month = 0, year = 0;
    // The shift to C numbering applies only to a field that was found. An absent month stands for
    // January and an absent year for 1900, instead of month -1 and year -1900.
    fields.tm_mon = FieldOf(*record, "Month", context, month) ? ClampInt(month - 1) : 0;
    fields.tm_year = FieldOf(*record, "Year", context, year) ? ClampInt(year - 1900) : 0;
    int wday = 0, yday = 0;
    // The weekday and day of year are computed from the date, as a split record holds neither. The
    // call takes calendar numbering, so the shifts are undone in 64 bits and clamped, which keeps
    // a year near the int limit from overflowing.
    DayOfWeekAndYear(ClampInt(fields.tm_year + 1900LL), ClampInt(fields.tm_mon + 1LL), fields.tm_mday, wday, yday);
    // strftime indexes name tables by these fields: keep them in range
    // whatever the record held.
    fields.tm_wday = ((wday % 7) + 7) % 7;
    // Day 365 exists in leap years, counting from 0. Anything outside the range becomes 0 rather
    // than wrapping.
    fields.tm_yday = yday < 0 || yday > 365 ? 0 : yday;
    // The second addition and remainder bring negatives into range: Month 0 arrives as -1 and
    // becomes 11, December, while Month 14 arrives as 13 and becomes 1, February.
    fields.tm_mon = ((fields.tm_mon % 12) + 12) % 12;
    fields.tm_isdst = 0;
    std::string format = "%c";
    if (args.size() == 2) {
        Value f;
        if (!EvaluateArgument(args, 1, context, f, result)) return false;
        if (!f.IsStringValue(format)) {
            result.SetError();
            return true;
        }
    }
    result.SetText(FormatFields(format.c_str(), fields));
    return true;
}

bool FnAbsTime(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.empty()) return FnCurrentTime("currenttime", args, context, result);
    if (args.size() > 2) {
        result.SetError();
        return true;
    }
    Value v, off;
    if (!EvaluateArgument(args, 0, context, v, result)) return false;
    bool have_offset = args.size() == 2;
    int offset = 0;
    // The offset is evaluated and checked before the first argument's type is looked at, so an
    // offset of a wrong type answers ERROR even when the first argument is UNDEFINED or a string.
    if (have_offset) {
        if (!EvaluateArgument(args, 1, context, off, result)) return false;
        long long i = 0;
        double d = 0;
        if (off.IsIntegerValue(i)) {
            // Only the low 32 bits count: 4294967297 becomes 1.
            offset = NarrowOffset(i);
        } else if (off.IsRealValue(d) || off.IsRelTimeValue(d)) {
            offset = NarrowOffset(SaturatingInt(d));
        } else {
            result.SetError();
            return true;
        }
    }
    long long i = 0;
    double d = 0;
    AbsTime t{0, 0};
    switch (v.GetType()) {
        case Value::UNDEFINED_VALUE: result.SetUndefined(); return true;
        case Value::INTEGER_VALUE:
            v.IsIntegerValue(i);
            if (!have_offset) offset = Literal::ZoneOffsetAt(i);
            if (offset == -1) {
                result.SetError();
                return false;
            }
            result.SetAbsTime(AbsTime{i, offset});
            return true;
        case Value::REAL_VALUE:
        case Value::RELATIVE_TIME_VALUE: {
            if (!v.IsRealValue(d)) v.IsRelTimeValue(d);
            long long secs = SaturatingInt(d);
            if (!have_offset) offset = Literal::ZoneOffsetAt(secs);
            result.SetAbsTime(AbsTime{secs, offset});
            return true;
        }
        // An absolute time keeps the offset it came with; one given as second argument has no
        // effect on it.
        case Value::ABSOLUTE_TIME_VALUE:
            v.IsAbsTimeValue(t);
            result.SetAbsTime(t);
            return true;
        // A string is handed back unchanged, not parsed into a time.
        case Value::STRING_VALUE: result = v; return true;
        default: result.SetError(); return true;
    }
}

bool FnRelTime(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.empty() || args.size() > 2) {
        result.SetError();
        return true;
    }
    Value v;
    if (!EvaluateArgument(args, 0, context, v, result)) return false;
    // Two arguments answer ERROR, but the second is still evaluated first so that a failed
    // evaluation fails the call.
    if (args.size() == 2) {
        Value second;
        if (!EvaluateArgument(args, 1, context, second, result)) return false;
        result.SetError();
        return true;
    }
    long long i = 0;
    double d = 0;
    AbsTime t{0, 0};
    switch (v.GetType()) {
        case Value::UNDEFINED_VALUE: result.SetUndefined(); break;
        case Value::INTEGER_VALUE:
            v.IsIntegerValue(i);
            result.SetRelTime(i);
            break;
        case Value::REAL_VALUE:
            v.IsRealValue(d);
            result.SetRelTime(d);
            break;
        case Value::RELATIVE_TIME_VALUE: result = v; break;
        case Value::ABSOLUTE_TIME_VALUE:
            v.IsAbsTimeValue(t);
            // The seconds since the epoch become the span, and the zone offset is dropped.
            result.SetRelTime(t.secs);
            break;
        default: result.SetError(); break;
    }
    return true;
}

bool FnInterval(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    Value v, converted;
    const ArgumentsRead read = EvaluateSoleArgument(args, context, v, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    long long s = 0;
    if (!ConvertToInteger(v, converted) || !converted.IsIntegerValue(s)) {
        result.SetError();
        return true;
    }
    // Every part takes the sign of s, because division truncates toward zero. The tests below
    // therefore compare with 0 instead of asking for a positive value.
    long long days = s / 86400;
    long long hours = (s % 86400) / 3600;
    long long minutes = ((s % 86400) % 3600) / 60;
    long long seconds = ((s % 86400) % 3600) % 60;
    char text[96];
    // The largest non-zero unit leads and smaller ones are padded to two digits: 90061 gives
    // 1+01:01:01, 3661 gives 1:01:01, 61 gives 1:01 and 5 gives 5. llabs strips the sign from the
    // trailing parts, so it shows once, as in -1:01:01 for -3661.
    if (days != 0) {
        snprintf(text, sizeof text, "%lld+%02lld:%02lld:%02lld", days, llabs(hours), llabs(minutes), llabs(seconds));
    } else if (hours != 0) {
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, llabs(minutes), llabs(seconds));
    } else if (minutes != 0) {
        snprintf(text, sizeof text, "%lld:%02lld", minutes, llabs(seconds));
    } else {
        snprintf(text, sizeof text, "%lld", seconds);
    }
    result.SetText(text);
    return true;
}

}  // namespace lodax
