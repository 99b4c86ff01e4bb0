// The event numbers' names and record types, the option words, and what
// every event shares: its header line and the common part of its record.
//
// Invariants: the two name tables are indexed only with numbers inside
// them; a header that reads back must carry a month, day and hour in range
// (a day of 32 passes, as it always has for readers of old logs).
#include "varkel_utils/eventlog/varkel_event.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "lodax/c_locale.h"
#include "platform/ascii_text.h"
#include "platform/clock_seam.h"
#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/internal/record_fields.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/time/time_texts.h"

using eventlog_detail::event_calendar;
using eventlog_detail::event_moment;
using eventlog_detail::event_seconds;
using eventlog_detail::LineCursor;
using eventlog_detail::scan_log_fields;
using eventlog_detail::set_header_line_rest;
using eventlog_detail::two_digits;

namespace {

// One row per event number, 0 to ULOG_NONE.
struct EventKind {
    int number;
    const char* name;
    const char* my_type;
};
#define VARKEL_EVENT_KIND_ROW(name, number, my_type, event_class) {number, "ULOG_" #name, my_type},
constexpr EventKind kEventKinds[] = {VARKEL_EVENT_KINDS(VARKEL_EVENT_KIND_ROW)};
#undef VARKEL_EVENT_KIND_ROW

constexpr bool event_kinds_are_in_number_order() {
    int expected = 0;
    for (const EventKind& kind : kEventKinds) {
        if (kind.number != expected++) return false;
    }
    return true;
}
static_assert(event_kinds_are_in_number_order(), "the event kinds are rows 0, 1, 2, ... without gaps");
const int kEventKindCount = static_cast<int>(sizeof kEventKinds / sizeof kEventKinds[0]);
static_assert(sizeof kEventKinds / sizeof kEventKinds[0] == ULOG_NONE + 1, "one row per event number");

struct FormatWord {
    const char* word;
    int bit;
};
const FormatWord kFormatWords[] = {
    {"XML", ULOG_FORMAT_XML},
    {"ISO_DATE", ULOG_FORMAT_ISO_DATE},
    {"UTC", ULOG_FORMAT_UTC},
    {"SUB_SECOND", ULOG_FORMAT_SUB_SECOND},
};

bool is_format_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int apply_format_word(const std::string& word, int bits) {
    bool negated = !word.empty() && word[0] == '!';
    const char* bare = word.c_str() + (negated ? 1 : 0);
    if (ascii_stricmp(bare, "LEGACY") == 0) {
        if (negated) return bits | ULOG_FORMAT_ISO_DATE;
        return bits & ~(ULOG_FORMAT_ISO_DATE | ULOG_FORMAT_UTC);
    }
    for (const FormatWord& w : kFormatWords) {
        if (ascii_stricmp(bare, w.word) == 0) return negated ? (bits & ~w.bit) : (bits | w.bit);
    }
    return bits;
}

// The header's date and time texts, read into one buffer: the date in its
// first 11 characters and the time right after, so the ISO form can join
// the two by overwriting the date's terminator.
constexpr int kDateField = 11;
constexpr int kTimeField = 24;

}  // namespace

const char* job_event_names(int number) {
    if (number < 0) return nullptr;
    if (number >= kEventKindCount) return "ULOG_FUTURE_EVENT";
    return kEventKinds[number].name;
}

const char* job_event_my_type(int number) {
    if (number < 0 || number >= kEventKindCount) return "FutureEvent";
    return kEventKinds[number].my_type;
}

int parseFormatOptions(const char* text, int startBits) {
    if (text == nullptr) return startBits;
    int bits = startBits;
    const char* p = text;
    while (*p) {
        while (*p && is_format_separator(*p)) ++p;
        const char* start = p;
        while (*p && !is_format_separator(*p)) ++p;
        if (p > start) bits = apply_format_word(std::string(start, p), bits);
    }
    return bits;
}

bool isEventEndLine(const char* text) {
    return text != nullptr && (strcmp(text, "...") == 0 || strcmp(text, "...\n") == 0 || strcmp(text, "...\r\n") == 0);
}

bool isEventEndLine(std::string_view line) { return line == "..." || line == "...\n" || line == "...\r\n"; }

ULogEvent::ULogEvent() : eventTime(clock_services().now()) {}

ULogEvent::~ULogEvent() = default;

int ULogEvent::getEvent(FILE* file, bool& gotEndLine) {
    if (file == nullptr) {
        dprintf(D_ALWAYS, "ERROR: file == NULL in ULogEvent::getEvent()\n");
        return 0;
    }
    set_header_line_rest(false);
    const bool ok = readHeaderText(file) && readEvent(file, gotEndLine);
    set_header_line_rest(false);
    return ok ? 1 : 0;
}

bool ULogEvent::formatEventText(std::string& out, int options) {
    if (!formatHeaderText(out, options)) return false;
    return formatBody(out);
}

bool ULogEvent::formatHeaderText(std::string& out, int options) {
    lodax::AppendFormatC(out, "%03d (%03d.%03d.%03d) ", eventNumber, cluster, proc, subproc);
    const bool utc = (options & ULOG_FORMAT_UTC) != 0;
    struct tm fields;
    if (!event_calendar(eventTime, utc, &fields)) return false;
    if (options & ULOG_FORMAT_ISO_DATE) {
        lodax::AppendFormatC(out, "%04d-%02d-%02d %02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
                             fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    } else {
        lodax::AppendFormatC(out, "%02d/%02d %02d:%02d:%02d", fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                             fields.tm_min, fields.tm_sec);
    }
    if (utc) out += 'Z';
    out += ' ';
    return true;
}

namespace {

bool fits_int(long long value) { return value >= INT_MIN && value <= INT_MAX; }

// After the time: the blanks before the rest of the header line.  A line
// that ends there leaves the body to start on the lines after it, past
// their leading white space, as it always has.
void skip_to_header_rest(FILE* file) {
    int c;
    while ((c = getc(file)) == ' ' || c == '\t') {
    }
    if (c == EOF) return;
    ungetc(c, file);
    if (c != '\n' && c != '\r') {
        set_header_line_rest(true);
        return;
    }
    while ((c = getc(file)) != EOF && ascii_isspace(static_cast<unsigned char>(c))) {
    }
    if (c != EOF) ungetc(c, file);
}

// What a header line gives before its time is converted: the job id and
// the calendar fields as parse_iso8601_datetime leaves them (the short
// form's month and day put in, its year still unset).
struct HeaderFields {
    // Field by field: cleared as one block, a header's fields cost a
    // string instruction that outweighs reading the line.
    HeaderFields() {
        fields.tm_sec = fields.tm_min = fields.tm_hour = fields.tm_mday = fields.tm_mon = fields.tm_year = 0;
        fields.tm_wday = fields.tm_yday = fields.tm_isdst = 0;
        fields.tm_gmtoff = 0;
        fields.tm_zone = nullptr;
    }
    long long ids[3] = {0, 0, 0};
    struct tm fields;
    bool utc = false;
    bool short_form = false;
    bool ids_taken = false;  // the job id is read and fits, whatever follows
};

// The general reading, for a header in any form the scanners take.  A job
// id that does not fit an int makes the header unreadable: cut to an int
// it would name another job.
bool scan_header_general(FILE* file, HeaderFields& h) {
    h = HeaderFields();
    char datetime[kDateField + kTimeField] = {};
    char* date = datetime;
    char* time = datetime + kDateField;
    long long* ids = h.ids;
    int items = scan_log_fields(file, " (%lld.%lld.%lld) %10s %23s", {&ids[0], &ids[1], &ids[2], date, time});
    if (items < 5) {
        items = scan_log_fields(file, " (%lld.%lld.%lld) %10sT%23s", {&ids[0], &ids[1], &ids[2], date, time});
        if (items < 5) return false;
    }
    if (!fits_int(ids[0]) || !fits_int(ids[1]) || !fits_int(ids[2])) return false;
    h.ids_taken = true;
    skip_to_header_rest(file);
    h.short_form = date[2] == '/';
    if (!h.short_form) {
        date[strlen(date)] = 'T';
        parse_iso8601_datetime(datetime, &h.fields, &h.utc);
        return true;
    }
    parse_iso8601_datetime(time, &h.fields, &h.utc);
    const int month = atoi(date);
    if (month <= 0) return false;
    h.fields.tm_mon = month - 1;
    h.fields.tm_mday = atoi(date + 3);
    return true;
}

// "YYYY-MM-DD", or "MM/DD" with a month of 1 or more.
bool take_header_date(LineCursor& in, HeaderFields& h) {
    int first = 0, second = 0, month = 0, day = 0;
    if (!in.fixed_digits(2, first)) return false;
    if (in.take('/')) {
        h.short_form = true;
        h.fields.tm_mon = first - 1;
        return first > 0 && in.fixed_digits(2, h.fields.tm_mday);
    }
    if (!in.fixed_digits(2, second) || !in.take('-') || !in.fixed_digits(2, month) || !in.take('-') ||
        !in.fixed_digits(2, day)) {
        return false;
    }
    h.fields.tm_year = first * 100 + second - 1900;
    h.fields.tm_mon = month - 1;
    h.fields.tm_mday = day;
    return true;
}

// "YYYY-MM-DD HH:MM:SS" with one blank, the writer's form, read at its
// fixed places; nothing taken for any other text.
bool take_header_date_time(LineCursor& in, HeaderFields& h) {
    const std::string_view rest = in.rest();
    if (rest.size() < 19 || rest[4] != '-' || rest[7] != '-' || rest[10] != ' ' || rest[13] != ':' || rest[16] != ':') {
        return false;
    }
    const char* p = rest.data();
    const int century = two_digits(p), year = two_digits(p + 2), month = two_digits(p + 5), day = two_digits(p + 8);
    const int hour = two_digits(p + 11), minute = two_digits(p + 14), second = two_digits(p + 17);
    if (century < 0 || year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return false;
    struct tm& f = h.fields;
    f.tm_year = century * 100 + year - 1900;
    f.tm_mon = month - 1;
    f.tm_mday = day;
    f.tm_hour = hour;
    f.tm_min = minute;
    f.tm_sec = second;
    in.advance(19);
    h.utc = in.take('Z');
    return true;
}

// "HH:MM:SS" with an optional Z.
bool take_header_clock(LineCursor& in, HeaderFields& h) {
    struct tm& f = h.fields;
    if (!in.fixed_digits(2, f.tm_hour) || !in.take(':') || !in.fixed_digits(2, f.tm_min) || !in.take(':') ||
        !in.fixed_digits(2, f.tm_sec)) {
        return false;
    }
    h.utc = in.take('Z');
    return true;
}

// The header as the writer puts it, read in place from the stream's buffer:
// " (c.p.s) ", ids of 1 to 9 digits, the date, blanks, the time, blanks and
// the rest of the line (the body's first line).  Anything else is left to
// the general reading, the stream untouched.  The fields come in as their
// caller made them: clearing them again is the costliest step of a line.
bool scan_header_fast(FILE* file, HeaderFields& h) {
    std::string_view line;
    if (!eventlog_detail::buffered_text(file, line)) return false;
    LineCursor in(line);
    struct tm& f = h.fields;
    f.tm_sec = f.tm_min = f.tm_hour = f.tm_mday = f.tm_mon = f.tm_year = -1;
    f.tm_wday = f.tm_yday = f.tm_isdst = -1;
    in.skip(' ');
    if (!in.take('(') || !in.digits(h.ids[0], 9) || !in.take('.') || !in.digits(h.ids[1], 9) || !in.take('.') ||
        !in.digits(h.ids[2], 9) || !in.take(')') || in.skip(' ') == 0) {
        return false;
    }
    const bool dated =
        take_header_date_time(in, h) || (take_header_date(in, h) && in.skip(' ') != 0 && take_header_clock(in, h));
    if (!dated) return false;
    const char* time_end = in.here();
    while (in.take(' ') || in.take('\t')) {
    }
    if (in.here() == time_end || in.at_end() || in.peek() == '\n' || in.peek() == '\r') return false;
    eventlog_detail::stream_skip(file, static_cast<size_t>(in.here() - line.data()));
    set_header_line_rest(true);
    h.ids_taken = true;
    return true;
}

}  // namespace

int ULogEvent::readHeaderText(FILE* file) {
    HeaderFields h;
    const bool read = scan_header_fast(file, h) || scan_header_general(file, h);
    if (h.ids_taken) {
        cluster = static_cast<int>(h.ids[0]);
        proc = static_cast<int>(h.ids[1]);
        subproc = static_cast<int>(h.ids[2]);
    }
    if (!read) return 0;

    struct tm& fields = h.fields;
    if (fields.tm_mon < 0 || fields.tm_mon > 11) return 0;
    if (fields.tm_mday < 0 || fields.tm_mday > 32) return 0;
    if (fields.tm_hour < 0 || fields.tm_hour > 24) return 0;

    if (h.short_form) {
        struct tm now;
        if (!event_calendar(eventTime, false, &now)) return 0;
        fields.tm_year = now.tm_year;
    }
    eventTime = event_moment(fields, h.utc);
    return 1;
}

compat_lodax::Lodax* ULogEvent::headerToLodax(bool utc) {
    std::unique_ptr<compat_lodax::Lodax> record(new compat_lodax::Lodax());
    if (eventNumber >= 0 && !record->AssignValue("EventTypeNumber", eventNumber)) return nullptr;
    record->SetOwnKind(job_event_my_type(eventNumber));

    struct tm fields;
    if (!event_calendar(eventTime, utc, &fields)) return nullptr;
    char* when = format_iso8601_datetime(&fields, true, ISO8601_DATETIME, utc);
    bool stored = when != nullptr && record->AssignValue("EventTime", when);
    free(when);
    if (!stored) return nullptr;

    if (cluster >= 0 && !record->AssignValue("Cluster", cluster)) return nullptr;
    if (proc >= 0 && !record->AssignValue("Proc", proc)) return nullptr;
    if (subproc >= 0 && !record->AssignValue("Subproc", subproc)) return nullptr;
    return record.release();
}

void ULogEvent::headerFromLodax(const compat_lodax::Lodax& record) {
    int number;
    if (record.LookupIntValue("EventTypeNumber", number)) eventNumber = number;
    std::string when;
    if (record.LookupString("EventTime", when)) {
        struct tm fields;
        bool utc = false;
        parse_iso8601_datetime(when.c_str(), &fields, &utc);
        eventTime = event_seconds(&fields, utc);
    }
    record.LookupIntValue("Cluster", cluster);
    record.LookupIntValue("Proc", proc);
    record.LookupIntValue("Subproc", subproc);
}

eventlog_detail::RecordFields ULogEvent::recordFields() { return {}; }

compat_lodax::Lodax* ULogEvent::toLodax(bool utc) {
    std::unique_ptr<compat_lodax::Lodax> record(headerToLodax(utc));
    if (!record || !recordFields().assignAll(*record)) return nullptr;
    return record.release();
}

void ULogEvent::initFromLodax(const compat_lodax::Lodax* record) {
    if (record == nullptr) return;
    headerFromLodax(*record);
    recordFields().lookupAll(*record);
}
