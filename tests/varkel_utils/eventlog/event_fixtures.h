// Helpers the event-log tests share: a real temporary file holding a text,
// reading one event the way a log reader does (number, then header and
// body), a pinned time zone, a pinned clock, and the golden-file folder.
#ifndef TESTS_VARKEL_UTILS_EVENTLOG_EVENT_FIXTURES_H
#define TESTS_VARKEL_UTILS_EVENTLOG_EVENT_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "lodax/c_locale.h"
#include "lodax/scoped_time_zone.h"
#include "platform/clock_seam.h"
#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/varkel_event.h"

namespace eventlog_test {

struct FileCloser {
    void operator()(FILE* file) const {
        if (file) fclose(file);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The text with every line feed preceded by a carriage return.
inline std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A real file holding the text, positioned at its start.
inline FilePtr file_with(const std::string& text) {
    FILE* file = tmpfile();
    EXPECT_NE(file, nullptr);
    if (!file) return FilePtr();
    fwrite(text.data(), 1, text.size(), file);
    rewind(file);
    return FilePtr(file);
}

// Everything from the file's position to its end.
inline std::string rest_of(FILE* file) {
    std::string out;
    int c;
    while ((c = fgetc(file)) != EOF) out += static_cast<char>(c);
    return out;
}

// One event as a log reader reads it: the number, the factory, getEvent.
struct ReadResult {
    std::unique_ptr<ULogEvent> event;
    int result = 0;
    bool gotEndLine = false;
};
inline ReadResult read_event(FILE* file) {
    ReadResult r;
    int number = 0;
    if (lodax::ScanFileC(file, "%d", &number) != 1) return r;
    r.event.reset(createEventByNumber(number));
    r.result = r.event->getEvent(file, r.gotEndLine);
    return r;
}
inline ReadResult read_event_text(const std::string& text) {
    FilePtr file = file_with(text);
    return read_event(file.get());
}

// The event as its class, or null (a failed expectation).
template <typename Event>
Event* as(const ReadResult& r) {
    Event* event = dynamic_cast<Event*>(r.event.get());
    EXPECT_NE(event, nullptr);
    return event;
}

// An event of the number with the body, as a log holds it.
inline std::string event_with_number(int number, const std::string& body) {
    char head[64];
    snprintf(head, sizeof head, "%03d (001.000.000) 2024-03-04 05:06:07Z ", number);
    return head + body;
}

// The whole text form as the log writer writes it.
inline std::string event_text(ULogEvent& event, int options) {
    std::string out;
    EXPECT_TRUE(event.formatEventText(out, options));
    out += "...\n";
    return out;
}

// The readers' fast paths turned off on this thread for the life of the
// object: what is read then is the general scanners' reading.
class GeneralScansScope {
public:
    GeneralScansScope() { eventlog_detail::set_fast_scans(false); }
    ~GeneralScansScope() { eventlog_detail::set_fast_scans(true); }
    GeneralScansScope(const GeneralScansScope&) = delete;
    GeneralScansScope& operator=(const GeneralScansScope&) = delete;
};

// TZ pinned for the life of the object.
using ZoneScope = lodax_test::ScopedTimeZone;

// Events made while it lives carry this moment as their time.
class ClockScope {
public:
    explicit ClockScope(int64_t now) {
        now_ = now;
        ClockSeam seam = system_clock_services();
        seam.now = [] { return now_; };
        set_clock_services(seam);
    }
    ~ClockScope() { reset_clock_services(); }

private:
    static inline int64_t now_ = 0;
};

// The broken-down fields of a calendar date and time, nothing else set.
inline struct tm calendar_fields(int year, int month, int day, int hour, int minute, int second) {
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return fields;
}

inline int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
    struct tm fields = calendar_fields(year, month, day, hour, minute, second);
    return static_cast<int64_t>(timegm(&fields));
}

// The time most test events carry, and the head of their text in the
// layout the text tests read and write (ISO dates in UTC).
inline const int64_t kWhen = utc_seconds(2024, 3, 4, 5, 6, 7);
constexpr int kOptions = ULOG_FORMAT_ISO_DATE | ULOG_FORMAT_UTC;
constexpr char kHead[] = " (001.000.000) 2024-03-04 05:06:07Z ";

// The zones the tests pin: UTC, and one with daylight saving time whose
// rules are written out so no zone database is needed.
constexpr const char* kZoneUtc = "UTC0";
constexpr const char* kZoneEastern = "EST5EDT,M3.2.0,M11.1.0";

inline std::string golden_path(const std::string& name) {
    const char* root = getenv("VARKEL_TEST_DATA");
    return std::string(root ? root : ".") + "/eventlog/golden/" + name;
}

inline std::string read_golden(const std::string& name) {
    std::ifstream in(golden_path(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << golden_path(name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// With VARKEL_UPDATE_GOLDEN set, the tests write the golden files they
// compare with (to be reviewed before they are committed).
inline bool updating_golden() { return getenv("VARKEL_UPDATE_GOLDEN") != nullptr; }
inline void write_golden(const std::string& name, const std::string& text) {
    std::ofstream out(golden_path(name), std::ios::binary);
    out << text;
}

}  // namespace eventlog_test

#endif
