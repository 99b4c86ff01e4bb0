// See event_support.h.
#include "varkel_utils/eventlog/internal/event_support.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/c_string_utils.h"

namespace eventlog_detail {

void EventText::set(const char* text, const char* what) {
    clear();
    if (text == nullptr) return;
    text_ = strdup(text);
    if (text_ == nullptr) outOfMemory(what);
}

void EventText::set(std::string_view text, const char* what) {
    const void* nul = memchr(text.data(), '\0', text.size());
    const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text.data()) : text.size();
    clear();
    text_ = static_cast<char*>(malloc(length + 1));
    if (text_ == nullptr) outOfMemory(what);
    memcpy(text_, text.data(), length);
    text_[length] = '\0';
}

void EventText::outOfMemory(const char* what) {
    if (what != nullptr) {
        VARKEL_ASSERT_AS(text_ != nullptr, what);
    }
    VARKEL_FATAL("ERROR: out of memory!");
}

void EventText::adopt(char* text) {
    clear();
    text_ = text;
}

void lookup_event_text(const compat_lodax::Lodax& record, const char* name, EventText& text) {
    char* value = nullptr;
    if (record.LookupString(name, &value)) text.adopt(value);
}

bool assign_text_if_set(compat_lodax::Lodax& record, const char* name, const EventText& text) {
    return text.isEmpty() || record.AssignValue(name, text.get());
}

void lookup_flag(const compat_lodax::Lodax& record, const char* name, bool& flag) {
    int value;
    if (record.LookupIntValue(name, value)) flag = value != 0;
}

void copy_bounded(char* field, size_t size, const char* text) {
    copy_string_bounded(field, text ? text : "", static_cast<int>(size));
}

namespace {

// The line buffer getdelim grows, kept per thread from line to line.
struct LineBuffer {
    char* data = nullptr;
    size_t size = 0;
    ~LineBuffer() { free(data); }
};

// A whole line, line feed included, from the bytes the stream has read
// ahead; false when they hold no line feed (or the stream is not reading).
bool buffered_line(FILE* file, std::string_view& line) {
    const char* data = nullptr;
    size_t size = 0;
    if (!stream_read_ahead(file, data, size)) return false;
    const void* feed = memchr(data, '\n', size);
    if (feed == nullptr) return false;
    const size_t count = static_cast<size_t>(static_cast<const char*>(feed) - data) + 1;
    line = std::string_view(data, count);
    stream_skip(file, count);
    return true;
}

}  // namespace

// A line that lies whole in the stream's buffer is handed out in place;
// one that does not goes through getdelim, which finds the line feed in
// the buffer it refills and counts what it copies, so NUL bytes stay
// characters of the line.  False only when nothing was left to read.
bool next_event_line(FILE* file, std::string_view& line) {
    if (buffered_line(file, line)) return true;
    thread_local LineBuffer buffer;
    const ssize_t count = getdelim(&buffer.data, &buffer.size, '\n', file);
    if (count < 0) {
        line = std::string_view();
        return false;
    }
    line = std::string_view(buffer.data, static_cast<size_t>(count));
    return true;
}

bool read_event_line(std::string& line, FILE* file) {
    std::string_view view;
    const bool got = next_event_line(file, view);
    line.assign(view.data(), view.size());
    return got;
}

int peek_char(FILE* file) {
    const char* data = nullptr;
    size_t size = 0;
    if (stream_read_ahead(file, data, size)) return static_cast<unsigned char>(data[0]);
    const int next = getc(file);
    if (next != EOF) ungetc(next, file);
    return next;
}

// The bounded reader takes the stream's lock once a line, not once a
// character.
size_t read_event_line_bounded(char* buffer, size_t size, FILE* file) {
    size_t count = 0;
    flockfile(file);
    int c;
    while (count + 1 < size && (c = getc_unlocked(file)) != EOF) {
        buffer[count++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    funlockfile(file);
    buffer[count] = '\0';
    return count;
}

void append_tab_lines(std::string& out, const char* text) {
    const char* line = text ? text : "";
    for (;;) {
        const char* end = strchr(line, '\n');
        out += '\t';
        out.append(line, end ? static_cast<size_t>(end - line) : strlen(line));
        out += '\n';
        if (end == nullptr) return;
        line = end + 1;
    }
}

// Looks at the next character only: a line that is not part of the text
// (the closing line above all) stays for the caller.
void read_tab_lines(std::string& text, FILE* file, bool& gotEndLine) {
    std::string_view line;
    for (;;) {
        if (peek_char(file) != '\t' || !read_body_line(file, gotEndLine, line)) return;
        text += '\n';
        text.append(line.substr(1));
    }
}

bool first_line_begins(const char* prefix, FILE* file, bool& gotEndLine) {
    std::string_view line;
    if (!read_body_line(file, gotEndLine, line)) return false;
    return line.compare(0, strlen(prefix), prefix) == 0;
}

bool event_calendar(int64_t when, bool utc, struct tm* out) {
    time_t t = static_cast<time_t>(when);
    return (utc ? gmtime_r(&t, out) : localtime_r(&t, out)) != nullptr;
}

namespace {

// Whether the array holds the count entries at the same addresses, then its
// end.  Four places a step, a comparison of addresses only: about half
// the cost of getenv's look at the names.  No place is read past one that
// differed, so a shorter array is never read beyond its end.
bool same_entries(const char* const* now, const char* const* kept, size_t count) {
    size_t at = 0;
    for (; at + 4 <= count; at += 4) {
        if (now[at] != kept[at] || now[at + 1] != kept[at + 1] || now[at + 2] != kept[at + 2] ||
            now[at + 3] != kept[at + 3]) {
            return false;
        }
    }
    for (; at < count; ++at) {
        if (now[at] != kept[at]) return false;
    }
    return now[count] == nullptr;
}

bool names_zone(const char* entry) { return strncmp(entry, "TZ=", 3) == 0; }

// getenv("TZ") without a search of the environment while it stays as it
// was.  setenv, putenv, unsetenv and clearenv each put an entry at a new
// address, move entries or replace the array, so the places of the entries
// seen at the last search tell whether one ran since; the TZ entry itself
// is read again each time (a text given to putenv may be written over).
// Only another variable's text written over in place to name TZ goes
// unseen until the environment next changes.
class ZoneVariable {
public:
    const char* value() {
        const char* const* now = environ;
        const bool same =
            searched_ && now == array_ && now != nullptr && same_entries(now, entries_.data(), entries_.size());
        if (!same || (entry_ != nullptr && !names_zone(entry_))) search();
        return entry_ != nullptr ? entry_ + 3 : nullptr;
    }

private:
    // The first entry named TZ, as getenv takes it.
    void search() {
        searched_ = true;
        array_ = environ;
        entries_.clear();
        entry_ = nullptr;
        for (const char* const* at = array_; at != nullptr && *at != nullptr; ++at) {
            entries_.push_back(*at);
            if (entry_ == nullptr && names_zone(*at)) entry_ = *at;
        }
    }

    bool searched_ = false;
    const char* const* array_ = nullptr;
    std::vector<const char*> entries_;
    const char* entry_ = nullptr;
};

const char* zone_variable() {
    thread_local ZoneVariable zone;
    return zone.value();
}

// The moment of the last minute asked for in one form (UTC or local),
// under the zone it was asked in.  A minute is kept only when its 60
// seconds are 60 seconds of one offset, so an answer from it is the
// conversion's own.
struct KeptMinute {
    bool valid = false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    bool zone_set = false;
    std::string zone;
    int64_t start = 0;

    bool holds(const struct tm& fields, const char* tz) const {
        return valid && fields.tm_min == minute && fields.tm_hour == hour && fields.tm_mday == day &&
               fields.tm_mon == month && fields.tm_year == year && (tz ? zone_set && zone == tz : !zone_set);
    }
    void keep(const struct tm& fields, const char* tz, int64_t first, int64_t last) {
        valid = first != -1 && last - first == 59;
        year = fields.tm_year;
        month = fields.tm_mon;
        day = fields.tm_mday;
        hour = fields.tm_hour;
        minute = fields.tm_min;
        zone_set = tz != nullptr;
        zone = tz ? tz : "";
        start = first;
    }
};

int64_t local_second(struct tm fields, int second) {
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&fields));
}

// Days from 1970-01-01 to a day of the proleptic Gregorian calendar, the
// month 1 to 12 and the day of the month taken as they come.
int64_t days_from_civil(int64_t year, int month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

bool same_calendar_fields(const struct tm& a, const struct tm& b) {
    return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour && a.tm_mday == b.tm_mday &&
           a.tm_mon == b.tm_mon && a.tm_year == b.tm_year;
}

// timegm's answer found by arithmetic and checked with one gmtime_r:
// timegm searches, converting candidates with gmtime_r, for the moment
// whose calendar fields are the ones given, and when the moment counted
// here converts back to exactly those fields it is that moment (gmtime_r
// gives every moment fields of its own, leap seconds of the loaded zone
// data included).  Fields out of their ranges, a leap second, or zone data
// that shift the count: timegm itself.
int64_t utc_seconds(struct tm* fields) {
    if (fields->tm_mon < 0 || fields->tm_mon > 11) return static_cast<int64_t>(timegm(fields));
    const int64_t days =
        days_from_civil(static_cast<int64_t>(fields->tm_year) + 1900, fields->tm_mon + 1, fields->tm_mday);
    const int64_t counted = days * 86400 + static_cast<int64_t>(fields->tm_hour) * 3600 +
                            static_cast<int64_t>(fields->tm_min) * 60 + fields->tm_sec;
    const time_t moment = static_cast<time_t>(counted);
    struct tm back;
    if (gmtime_r(&moment, &back) == nullptr || !same_calendar_fields(back, *fields)) {
        return static_cast<int64_t>(timegm(fields));
    }
    *fields = back;  // as timegm leaves them
    return counted;
}

int64_t utc_second(struct tm fields, int second) {
    fields.tm_sec = second;
    return utc_seconds(&fields);
}

}  // namespace

int64_t event_moment(const struct tm& fields, bool utc) {
    struct tm copy = fields;
    if (!utc || copy.tm_sec < 0 || copy.tm_sec > 59) return event_seconds(&copy, utc);
    thread_local KeptMinute memo;
    const char* tz = zone_variable();
    if (!memo.holds(copy, tz)) {
        memo.keep(copy, tz, utc_second(copy, 0), utc_second(copy, 59));
        if (!memo.valid) return event_seconds(&copy, true);
    }
    return memo.start + copy.tm_sec;
}

int64_t event_seconds(struct tm* fields, bool utc) {
    if (utc) return utc_seconds(fields);
    fields->tm_isdst = -1;
    const int second = fields->tm_sec;
    if (second < 0 || second > 59) return static_cast<int64_t>(mktime(fields));
    thread_local KeptMinute memo;
    const char* tz = zone_variable();
    if (!memo.holds(*fields, tz)) {
        memo.keep(*fields, tz, local_second(*fields, 0), local_second(*fields, 59));
        if (!memo.valid) return static_cast<int64_t>(mktime(fields));
    }
    return memo.start + second;
}

__thread bool fast_scans_on = true;

void set_fast_scans(bool on) { fast_scans_on = on; }

namespace {

// kUnsure: a text this scanner does not read as the C library would for
// certain (a number in exponent or hexadecimal form, say); the caller reads
// it with the library.
enum class ScanStep { kOk, kMismatch, kInputEnd, kUnsure };

// %d is read as strtol reads it, into a long as wide as a long long.
static_assert(sizeof(long) == sizeof(long long), "long is 64 bits here");

bool is_c_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_c_digit(int c) { return c >= '0' && c <= '9'; }

// A stream its caller holds locked, read a character at a time.  The
// character put back is always the one just read: it is still in the
// stream's buffer, so putting it back is a step back, as ungetc takes it.
class FileInput {
public:
    explicit FileInput(FILE* file) : file_(file) {}
    int get() { return getc_unlocked(file_); }
    void unget(int c) {
#ifdef __GLIBC__
        if (file_->_IO_read_ptr > file_->_IO_read_base &&
            static_cast<unsigned char>(file_->_IO_read_ptr[-1]) == static_cast<unsigned char>(c)) {
            --file_->_IO_read_ptr;
            file_->_flags &= ~_IO_EOF_SEEN;
            return;
        }
#endif
        ungetc(c, file_);
    }

private:
    FILE* file_;
};

// A C text, read in place; its NUL is the end of input.
class TextInput {
public:
    explicit TextInput(const char* text) : at_(text) {}
    int get() { return *at_ == '\0' ? EOF : static_cast<unsigned char>(*at_++); }
    void unget(int) { --at_; }
    const char* here() const { return at_; }
    void move_to(const char* at) { at_ = at; }

private:
    const char* at_;
};

// The reads of one scan.  A character that ends a field goes back, as the
// C library puts back one character.
template <typename Input>
class FieldScanner {
public:
    explicit FieldScanner(Input& in) : in_(in) {}

    // The first character after white space, taken: a conversion reads on
    // from it rather than putting it back and reading it again.
    int next_non_space() {
        int c;
        while ((c = in_.get()) != EOF && is_c_space(c)) {
        }
        return c;
    }
    void skip_space() {
        const int c = next_non_space();
        if (c != EOF) in_.unget(c);
    }
    ScanStep literal(char want) {
        const int c = in_.get();
        if (c == EOF) return ScanStep::kInputEnd;
        if (c == want) return ScanStep::kOk;
        in_.unget(c);
        return ScanStep::kMismatch;
    }
    // An optional sign and digits, valued as strtoll values them (a number
    // out of range stops at the nearest limit).
    ScanStep number(long long& value) {
        int c = next_non_space();
        if (c == EOF) return ScanStep::kInputEnd;
        const bool negative = c == '-';
        if (c == '-' || c == '+') c = in_.get();
        bool digits = false, overflow = false;
        unsigned long long magnitude = 0;
        const unsigned long long limit =
            negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : static_cast<unsigned long long>(LLONG_MAX);
        while (is_c_digit(c)) {
            digits = true;
            const unsigned digit = static_cast<unsigned>(c - '0');
            if (magnitude > (limit - digit) / 10) {
                overflow = true;
            } else {
                magnitude = magnitude * 10 + digit;
            }
            c = in_.get();
        }
        if (c != EOF) in_.unget(c);
        if (!digits) return ScanStep::kMismatch;
        if (overflow) magnitude = limit;
        value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
        return ScanStep::kOk;
    }
    ScanStep word(char* out, long width) {
        int c = next_non_space();
        if (c == EOF) return ScanStep::kInputEnd;
        long count = 0;
        while (c != EOF && !is_c_space(c)) {
            out[count++] = static_cast<char>(c);
            if (count == width) break;
            c = in_.get();
        }
        if (count < width && c != EOF) in_.unget(c);
        out[count] = '\0';
        return ScanStep::kOk;
    }
    // Up to width characters other than a carriage return or line feed.
    ScanStep rest_of_line(char* out, long width) {
        long count = 0;
        int c = EOF;
        while (count < width && (c = in_.get()) != EOF && c != '\r' && c != '\n') out[count++] = static_cast<char>(c);
        if (count < width && c != EOF) in_.unget(c);
        if (count == 0) return c == EOF ? ScanStep::kInputEnd : ScanStep::kMismatch;
        out[count] = '\0';
        return ScanStep::kOk;
    }
    ScanStep decimal(float& value);

private:
    Input& in_;
};

// A number of the plain decimal form ([sign] digits [. digits]) followed by
// a character that cannot continue a number, valued as strtof values it;
// any other form is left to the C library.
template <>
ScanStep FieldScanner<TextInput>::decimal(float& value) {
    skip_space();
    const char* start = in_.here();
    if (*start == '\0') return ScanStep::kInputEnd;
    const char* p = start + ((*start == '-' || *start == '+') ? 1 : 0);
    const char* digits = p;
    while (is_c_digit(*p)) ++p;
    bool any = p > digits;
    if (*p == '.') {
        ++p;
        const char* fraction = p;
        while (is_c_digit(*p)) ++p;
        any = any || p > fraction;
    }
    if (!any || (*p != '\0' && std::strchr(".eExXpP", *p) != nullptr)) return ScanStep::kUnsure;
    float magnitude = 0;
    const std::from_chars_result read = std::from_chars(digits, p, magnitude, std::chars_format::fixed);
    if (read.ec != std::errc() || read.ptr != p) return ScanStep::kUnsure;
    value = *start == '-' ? -magnitude : magnitude;
    in_.move_to(p);
    return ScanStep::kOk;
}

template <>
ScanStep FieldScanner<FileInput>::decimal(float&) {
    return ScanStep::kUnsure;
}

// The target of the conversion with the given letter, stored from one read.
template <typename Input>
ScanStep convert(FieldScanner<Input>& in, const char*& format, long width, void* target) {
    long long number = 0;
    if (*format == 'd') {
        ++format;
        // As strtol, whose long is this long long, then cut to an int.
        ScanStep step = in.number(number);
        if (step == ScanStep::kOk) *static_cast<int*>(target) = static_cast<int>(number);
        return step;
    }
    if (std::strncmp(format, "lld", 3) == 0) {
        format += 3;
        ScanStep step = in.number(number);
        if (step == ScanStep::kOk) *static_cast<long long*>(target) = number;
        return step;
    }
    if (*format == 's' && width > 0) {
        ++format;
        return in.word(static_cast<char*>(target), width);
    }
    if (*format == 'f' && width == 0) {
        ++format;
        return in.decimal(*static_cast<float*>(target));
    }
    static const char kLineSet[] = "[^\r\n]";
    if (std::strncmp(format, kLineSet, sizeof kLineSet - 1) == 0 && width > 0) {
        format += sizeof kLineSet - 1;
        return in.rest_of_line(static_cast<char*>(target), width);
    }
    return ScanStep::kUnsure;
}

// One directive of the format; anything but kOk ends the scan.
template <typename Input>
ScanStep scan_directive(FieldScanner<Input>& in, const char*& format, const std::initializer_list<void*>& targets,
                        size_t used) {
    const char f = *format;
    if (is_c_space(static_cast<unsigned char>(f))) {
        while (is_c_space(static_cast<unsigned char>(*format))) ++format;
        in.skip_space();
        return ScanStep::kOk;
    }
    if (f != '%') {
        ++format;
        return in.literal(f);
    }
    ++format;
    long width = 0;
    while (is_c_digit(*format)) width = width * 10 + (*format++ - '0');
    if (used >= targets.size()) return ScanStep::kMismatch;
    return convert(in, format, width, targets.begin()[used]);
}

// The count converted, EOF when input ended before the first conversion;
// unsure is set when a directive was left to the C library.
template <typename Input>
int scan_fields(Input& input, const char* format, const std::initializer_list<void*>& targets, bool& unsure) {
    FieldScanner<Input> in(input);
    size_t used = 0;
    int converted = 0;
    ScanStep step = ScanStep::kOk;
    while (*format != '\0') {
        const bool conversion = *format == '%';
        step = scan_directive(in, format, targets, used);
        if (step != ScanStep::kOk) break;
        if (conversion) {
            ++used;
            ++converted;
        }
    }
    unsure = step == ScanStep::kUnsure;
    return step == ScanStep::kInputEnd && converted == 0 ? EOF : converted;
}

}  // namespace

// A stream whose caller takes its locks (the reader's own) is read as it
// is; any other is held locked for the whole scan.
int scan_log_fields(FILE* file, const char* format, std::initializer_list<void*> targets) {
    const bool lock = __fsetlocking(file, FSETLOCKING_QUERY) != FSETLOCKING_BYCALLER;
    if (lock) flockfile(file);
    FileInput input(file);
    // A directive the stream reader lacks stops the scan there.
    bool unsure = false;
    const int converted = scan_fields(input, format, targets, unsure);
    if (lock) funlockfile(file);
    return converted;
}

int scan_text_fields(const char* text, const char* format, std::initializer_list<void*> targets) {
    TextInput input(text);
    bool unsure = false;
    const int converted = scan_fields(input, format, targets, unsure);
    return unsure ? kScanUnsure : converted;
}

}  // namespace eventlog_detail
