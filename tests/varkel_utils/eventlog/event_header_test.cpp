// Tests of what every event shares: the header line in each option
// combination and time zone, reading it back, the option words and the
// event names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "event_fixtures.h"
#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/varkel_event.h"

namespace event_header_test {

using namespace eventlog_test;

namespace {

// kWhen, 2024-03-04 05:06:07 UTC, is 00:06:07 in the Eastern zone (standard time).

struct HeaderCase {
    const char* words;
    const char* in_utc_zone;
    const char* in_eastern_zone;
};

const HeaderCase kHeaderCases[] = {
    {"", "005 (012.000.000) 03/04 05:06:07 ", "005 (012.000.000) 03/04 00:06:07 "},
    {"UTC", "005 (012.000.000) 03/04 05:06:07Z ", "005 (012.000.000) 03/04 05:06:07Z "},
    {"ISO_DATE", "005 (012.000.000) 2024-03-04 05:06:07 ", "005 (012.000.000) 2024-03-04 00:06:07 "},
    {"UTC,ISO_DATE", "005 (012.000.000) 2024-03-04 05:06:07Z ", "005 (012.000.000) 2024-03-04 05:06:07Z "},
    {"utc iso_date", "005 (012.000.000) 2024-03-04 05:06:07Z ", "005 (012.000.000) 2024-03-04 05:06:07Z "},
    {"UTC ISO_DATE LEGACY", "005 (012.000.000) 03/04 05:06:07 ", "005 (012.000.000) 03/04 00:06:07 "},
    {"!LEGACY", "005 (012.000.000) 2024-03-04 05:06:07 ", "005 (012.000.000) 2024-03-04 00:06:07 "},
    {"UTC !LEGACY", "005 (012.000.000) 2024-03-04 05:06:07Z ", "005 (012.000.000) 2024-03-04 05:06:07Z "},
    {"XML", "005 (012.000.000) 03/04 05:06:07 ", "005 (012.000.000) 03/04 00:06:07 "},
    {"XML,UTC,ISO_DATE", "005 (012.000.000) 2024-03-04 05:06:07Z ", "005 (012.000.000) 2024-03-04 05:06:07Z "},
    {"SUB_SECOND", "005 (012.000.000) 03/04 05:06:07 ", "005 (012.000.000) 03/04 00:06:07 "},
    {"SUB_SECOND\tISO_DATE\r\nUTC", "005 (012.000.000) 2024-03-04 05:06:07Z ",
     "005 (012.000.000) 2024-03-04 05:06:07Z "},
};

std::unique_ptr<ULogEvent> job_event(int cluster, int proc, int subproc) {
    std::unique_ptr<ULogEvent> event(createEventByNumber(ULOG_JOB_TERMINATED));
    event->cluster = cluster;
    event->proc = proc;
    event->subproc = subproc;
    return event;
}

// Reads a header (after its event number) into a fresh event.
std::unique_ptr<ULogEvent> read_header(const std::string& header, int& result) {
    FilePtr file = file_with(header + "Job terminated.\n");
    int number = 0;
    EXPECT_EQ(lodax::ScanFileC(file.get(), "%d", &number), 1);
    std::unique_ptr<ULogEvent> event(createEventByNumber(number));
    result = event->readHeaderText(file.get());
    if (result) {
        EXPECT_EQ(rest_of(file.get()), "Job terminated.\n") << header;
    }
    return event;
}

TEST(EventHeader, EveryOptionCombinationInTwoZonesWritesAndReadsBack) {
    for (const char* zone : {kZoneUtc, kZoneEastern}) {
        ZoneScope pinned(zone);
        // The short form has no year: it reads back in the year of the
        // reading event's construction time, pinned here to the same moment.
        ClockScope clock(kWhen);
        for (const HeaderCase& c : kHeaderCases) {
            SCOPED_TRACE(std::string(zone) + " / " + c.words);
            std::unique_ptr<ULogEvent> event = job_event(12, 0, 0);
            event->eventTime = kWhen;
            std::string header;
            ASSERT_TRUE(event->formatHeaderText(header, parseFormatOptions(c.words, 0)));
            EXPECT_EQ(header, zone == kZoneUtc ? c.in_utc_zone : c.in_eastern_zone);

            int result = 0;
            std::unique_ptr<ULogEvent> back = read_header(header, result);
            EXPECT_EQ(result, 1);
            EXPECT_EQ(back->eventNumber, ULOG_JOB_TERMINATED);
            EXPECT_EQ(back->cluster, 12);
            EXPECT_EQ(back->proc, 0);
            EXPECT_EQ(back->subproc, 0);
            EXPECT_EQ(back->eventTime, kWhen);
        }
    }
}

TEST(EventHeader, UnsetIdsWriteMinusOneAndReadBack) {
    ZoneScope pinned(kZoneUtc);
    std::unique_ptr<ULogEvent> event = job_event(-1, -1, -1);
    event->eventTime = kWhen;
    std::string header;
    ASSERT_TRUE(event->formatHeaderText(header, ULOG_FORMAT_ISO_DATE | ULOG_FORMAT_UTC));
    EXPECT_EQ(header, "005 (-01.-01.-01) 2024-03-04 05:06:07Z ");
    int result = 0;
    std::unique_ptr<ULogEvent> back = read_header(header, result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(back->cluster, -1);
    EXPECT_EQ(back->proc, -1);
    EXPECT_EQ(back->subproc, -1);
}

TEST(EventHeader, ReadingChecksMonthDayAndHour) {
    ZoneScope pinned(kZoneEastern);
    ClockScope clock(kWhen);
    struct Case {
        const char* header;
        int result;
        int64_t time;  // checked when read
    } cases[] = {
        {"005 (001.002.003) 13/04 10:11:12 ", 0, 0},
        {"005 (001.002.003) 00/04 10:11:12 ", 0, 0},
        {"005 (001.002.003) 03/04 25:11:12 ", 0, 0},
        {"005 (001.002.003) 2024-13-04 10:11:12 ", 0, 0},
        {"005 (001.002.003) 2024-03-04 25:11:12 ", 0, 0},
        // A day of 32 passes the check and runs over into the next month.
        {"005 (001.002.003) 03/32 10:11:12Z ", 1, utc_seconds(2024, 4, 1, 10, 11, 12)},
        {"005 (001.002.003) 03/04 10:11:12Z ", 1, utc_seconds(2024, 3, 4, 10, 11, 12)},
        {"005 (001.002.003) 03/04 10:11:12.345Z ", 1, utc_seconds(2024, 3, 4, 10, 11, 12)},
        // Local Eastern standard time is five hours behind UTC.
        {"005 (001.002.003) 03/04 10:11:12 ", 1, utc_seconds(2024, 3, 4, 15, 11, 12)},
        {"005 (001.002.003) 03/04 10:11:12.345 ", 1, utc_seconds(2024, 3, 4, 15, 11, 12)},
        // Daylight saving time is the system's: four hours in July.
        {"005 (001.002.003) 2024-07-04 10:11:12 ", 1, utc_seconds(2024, 7, 4, 14, 11, 12)},
        {"005 (001.002.003) 2024-03-04 10:11:12Z ", 1, utc_seconds(2024, 3, 4, 10, 11, 12)},
        {"005 (001.002.003) 2024-03-04T10:11:12Z ", 1, utc_seconds(2024, 3, 4, 10, 11, 12)},
        {"005 (001.002.003) 2024-03-04T10:11:12 ", 1, utc_seconds(2024, 3, 4, 15, 11, 12)},
        {"005 (001.002.003)\t2024-03-04  10:11:12Z\n", 1, utc_seconds(2024, 3, 4, 10, 11, 12)},
        {"005 (001.002) 2024-03-04 10:11:12Z ", 0, 0},
        {"005 1.2.3 2024-03-04 10:11:12Z ", 0, 0},
        {"005 (001.002.003) ", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        int result = -1;
        FilePtr file = file_with(c.header);
        int number = 0;
        ASSERT_EQ(lodax::ScanFileC(file.get(), "%d", &number), 1);
        std::unique_ptr<ULogEvent> event(createEventByNumber(number));
        result = event->readHeaderText(file.get());
        EXPECT_EQ(result, c.result);
        if (c.result == 1) {
            EXPECT_EQ(event->eventTime, c.time);
            EXPECT_EQ(event->cluster, 1);
            EXPECT_EQ(event->proc, 2);
            EXPECT_EQ(event->subproc, 3);
        }
    }
}

TEST(EventHeader, ShortFormTakesTheCurrentYear) {
    ZoneScope pinned(kZoneEastern);
    int result = 0;
    std::unique_ptr<ULogEvent> event = read_header("005 (001.000.000) 03/04 10:11:12 ", result);
    ASSERT_EQ(result, 1);
    time_t now = time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    time_t read = static_cast<time_t>(event->eventTime);
    struct tm fields;
    localtime_r(&read, &fields);
    EXPECT_EQ(fields.tm_year, today.tm_year);
    EXPECT_EQ(fields.tm_mon, 2);
    EXPECT_EQ(fields.tm_mday, 4);
    EXPECT_EQ(fields.tm_hour, 10);
    EXPECT_EQ(fields.tm_min, 11);
    EXPECT_EQ(fields.tm_sec, 12);
}

TEST(EventHeader, GetEventNeedsAFileAHeaderAndABody) {
    bool got_end_line = false;
    std::unique_ptr<ULogEvent> event(createEventByNumber(ULOG_JOB_UNSUSPENDED));
    EXPECT_EQ(event->getEvent(nullptr, got_end_line), 0);

    ReadResult good = read_event_text("011 (001.000.000) 2024-03-04 05:06:07Z Job was unsuspended.\n...\n");
    EXPECT_EQ(good.result, 1);
    ReadResult bad_body = read_event_text("011 (001.000.000) 2024-03-04 05:06:07Z Job was held.\n...\n");
    EXPECT_EQ(bad_body.result, 0);
    ReadResult bad_header = read_event_text("011 (001.000.000) 2024-14-04 05:06:07Z Job was unsuspended.\n...\n");
    EXPECT_EQ(bad_header.result, 0);
}

TEST(FormatOptions, WordsSetAndClearBits) {
    struct Case {
        const char* text;
        int start;
        int bits;
    } cases[] = {
        {"xml", 0, ULOG_FORMAT_XML},
        {"XML", 0x70, 0x71},
        {"!XML", 0x71, 0x70},
        {"!xml", 0, 0},
        {"unknown words here", 0x30, 0x30},
        {"", 0x11, 0x11},
        {",, \t\r\n", 0x11, 0x11},
        {"UTC, ISO_DATE", 0, 0x30},
        {"UTC ISO_DATE SUB_SECOND XML", 0, 0x71},
        {"UTC ISO_DATE LEGACY", 0, 0},
        {"LEGACY", 0x71, 0x41},
        {"!LEGACY", 0, 0x10},
        {"!LEGACY", 0x20, 0x30},
        {"!UTC", 0x30, 0x10},
        {"!SUB_SECOND", 0x40, 0},
        {"LEGACY UTC", 0x10, 0x20},
        {"UTC !UTC", 0, 0},
        {"!", 0x01, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseFormatOptions(c.text, c.start), c.bits);
    }
    EXPECT_EQ(parseFormatOptions(nullptr, 0x31), 0x31);
}

TEST(EventNames, NamesOfNumbersInsideAndOutsideTheTable) {
    struct Case {
        int number;
        const char* name;  // null: no name
    } cases[] = {
        {0, "ULOG_SUBMIT"},
        {5, "ULOG_JOB_TERMINATED"},
        {13, "ULOG_JOB_RELEASED"},
        {38, "ULOG_FACTORY_RESUMED"},
        {39, "ULOG_NONE"},
        {40, "ULOG_FUTURE_EVENT"},
        {1000, "ULOG_FUTURE_EVENT"},
        {-1, nullptr},
        {-2, nullptr},
        {-7, nullptr},
        {-2147483647 - 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        if (c.name) {
            EXPECT_STREQ(job_event_names(c.number), c.name);
        } else {
            EXPECT_EQ(job_event_names(c.number), nullptr);
        }
    }
    SubmitEvent submit;
    EXPECT_STREQ(submit.eventName(), "ULOG_SUBMIT");
}

TEST(EventLines, EndLineSpellings) {
    struct Case {
        const char* text;
        bool end;
    } cases[] = {
        {"...", true},    {"...\n", true}, {"...\r\n", true}, {"....", false},
        {"...\r", false}, {" ...", false}, {"", false},       {"...\n\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isEventEndLine(c.text), c.end);
    }
    EXPECT_FALSE(isEventEndLine(nullptr));
}

TEST(EventLines, ReadersStopAtTheEndLine) {
    FilePtr file = file_with("first line\r\n  padded  \nprefix: rest\nother\n...\r\nafter\n");
    bool end = false;
    std::string line;
    EXPECT_TRUE(ULogEvent::readBodyLine(line, file.get(), end));
    EXPECT_EQ(line, "first line");
    char* copy = ULogEvent::readBodyLineCopy(file.get(), end);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "padded");
    free(copy);
    EXPECT_TRUE(ULogEvent::readBodyLineAfter("prefix: ", line, file.get(), end));
    EXPECT_EQ(line, "rest");
    line = "stale";
    EXPECT_FALSE(ULogEvent::readBodyLineAfter("prefix: ", line, file.get(), end));
    EXPECT_EQ(line, "");
    EXPECT_FALSE(end);
    EXPECT_FALSE(ULogEvent::readBodyLine(line, file.get(), end));
    EXPECT_TRUE(end);
    EXPECT_EQ(rest_of(file.get()), "after\n");
}

TEST(EventLines, BufferReaderRefusesLinesThatDoNotFit) {
    struct Case {
        const char* text;
        int size;
        bool chomp, trim;
        bool ok;
        const char* line;
        bool end;
    } cases[] = {
        {"  short \r\n", 16, true, true, true, "short", false},
        {"  short \r\n", 16, true, false, true, "  short ", false},
        {"  short \r\n", 16, false, false, true, "  short \r\n", false},
        {"exactly9\n", 10, true, true, true, "exactly9", false},
        {"too long line\n", 10, true, true, false, nullptr, false},
        {"no line end", 32, true, true, false, nullptr, false},
        {"...\n", 32, true, true, false, nullptr, true},
        {"...", 32, true, true, false, nullptr, true},
        {"", 32, true, true, false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FilePtr file = file_with(c.text);
        char buffer[64];
        bool end = false;
        EXPECT_EQ(ULogEvent::readBodyLineToBuffer(file.get(), end, buffer, c.size, c.chomp, c.trim), c.ok);
        if (c.ok) {
            EXPECT_STREQ(buffer, c.line);
        }
        EXPECT_EQ(end, c.end);
    }
}

// The lines of a text as the line reader must give them: each through its
// line feed, the last one also without it, every byte (NUL included) kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        const size_t end = text.find('\n', from);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(from, next - from));
        from = next;
    }
    return lines;
}

TEST(EventLines, LineReaderKeepsEveryByteOfEveryLine) {
    const std::string nul("a\0b\n\0\n", 6);
    const std::string long_line = std::string(70000, 'x') + "\n";
    std::string many;  // lines of every length across the stream's buffer edges
    for (int i = 0; many.size() < 200000; ++i) many += std::string(static_cast<size_t>(i % 97), 'a' + i % 26) + "\n";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"one line", "one\n"},
        {"no final line feed", "one\ntwo"},
        {"blank lines", "\n\n\n"},
        {"carriage returns", "a\r\n\r\n...\r\n"},
        {"NUL bytes", nul},
        {"a line longer than any buffer", long_line + "tail"},
        {"many lines", many},
        {"many lines, the last cut", many + "cut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FilePtr file = file_with(c.text);
        std::vector<std::string> read;
        std::string line = "stale";
        while (eventlog_detail::read_event_line(line, file.get())) read.push_back(line);
        EXPECT_EQ(read, lines_of(c.text));
        EXPECT_EQ(line, "");
        EXPECT_TRUE(feof(file.get()));
        // Back to the start, a line, then the bytes after it stay in place.
        ASSERT_EQ(fseeko(file.get(), 0, SEEK_SET), 0);
        if (c.text.empty()) continue;
        ASSERT_TRUE(eventlog_detail::read_event_line(line, file.get()));
        EXPECT_EQ(line, lines_of(c.text).front());
        EXPECT_EQ(rest_of(file.get()), c.text.substr(line.size()));
    }
}

}  // namespace

namespace {

// The header and number reader against fscanf itself, on the same bytes:
// what each converts, what it answers, where it leaves the file.
struct ScannedFields {
    int answer = -9;
    long long number = -7;
    int cluster = -7, proc = -7, subproc = -7;
    char date[11] = "unset";
    char time[24] = "unset";
    long long usage[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
    bool at_end = false;
    std::string rest;
};

ScannedFields scan_with(bool fscanf_itself, const std::string& text, int format) {
    static const char* const kFormats[] = {"%lld", " (%d.%d.%d) %10s %23s ", " (%d.%d.%d) %10sT%23s ", " %d",
                                           "\tUsr %lld %lld:%lld:%lld, Sys %lld %lld:%lld:%lld"};
    ScannedFields f;
    FilePtr file = file_with(text);
    const char* form = kFormats[format];
    if (format == 0) {
        f.answer = fscanf_itself ? lodax::ScanFileC(file.get(), form, &f.number)
                                 : eventlog_detail::scan_log_fields(file.get(), form, {&f.number});
    } else if (format == 4) {
        f.answer = fscanf_itself
                       ? lodax::ScanFileC(file.get(), form, &f.usage[0], &f.usage[1], &f.usage[2], &f.usage[3],
                                          &f.usage[4], &f.usage[5], &f.usage[6], &f.usage[7])
                       : eventlog_detail::scan_log_fields(file.get(), form,
                                                          {&f.usage[0], &f.usage[1], &f.usage[2], &f.usage[3],
                                                           &f.usage[4], &f.usage[5], &f.usage[6], &f.usage[7]});
    } else if (format == 3) {
        f.answer = fscanf_itself ? lodax::ScanFileC(file.get(), form, &f.cluster)
                                 : eventlog_detail::scan_log_fields(file.get(), form, {&f.cluster});
    } else {
        f.answer = fscanf_itself ? lodax::ScanFileC(file.get(), form, &f.cluster, &f.proc, &f.subproc, f.date, f.time)
                                 : eventlog_detail::scan_log_fields(file.get(), form,
                                                                    {&f.cluster, &f.proc, &f.subproc, f.date, f.time});
    }
    f.at_end = feof(file.get()) != 0;
    f.rest = rest_of(file.get());
    return f;
}

}  // namespace

TEST(EventLines, FieldScannerReadsAsFscanfDoes) {
    const char* const inputs[] = {
        "",
        "   \n\t",
        "005",
        "005 (001.002.003) 2024-03-04 05:06:07Z \n\tbody\n...\n",
        "-3 x",
        "+",
        "+x",
        "- 4",
        "99999999999999999999 ",
        "-99999999999999999999 ",
        "4294967297 ",
        " (001.002.003) 2024-03-04 05:06:07Z \n\tbody\n",
        "(1.2.3) 03/04 10:11:12\n...\n",
        "(1.2.3) 03/04 10:11:12",
        "(1.2) 03/04 10:11:12",
        "(1.2.3)",
        "(1.2.3) ",
        "(1.2.3) 2024-03-04T10:11:12Z rest",
        "(1.2.3) 2024-03-04T10:11:12.123456789012345678901234567 rest",
        "(1.2.3) averyveryverylongdatefield time",
        "(a.2.3) d t",
        "( 1. 2 .3) d t",
        "(+1.-2.3) d t",
        "(-01.-01.-01) 2024-03-04 05:06:07Z ",
        "(1.2.3)\t\v\f\r\n03/04\n10:11:12\n\n...\n",
        "(4294967297.2.3) d t",
        "(1.2.3) 2024-03-04",
        "(1.2.3) 2024-03-04T",
        "<?xml version=\"1.0\"?>",
        "\tUsr 0 00:00:01, Sys 0 00:00:02  -  Run Remote Usage\n",
        "\tUsr 12 -3:+4:5,Sys 6 7:8:9\n",
        "\t  Usr 1 2:3:4, Sys 5 6:7:8",
        "\tUsr 1 2:3:4, Sys 5 6:7",
        "\tUsr 1 2:3:4 Sys 5 6:7:8",
        "\tUsr 99999999999999999999 2:3:4, Sys 5 6:7:8",
        "\tusr 1 2:3:4, Sys 5 6:7:8",
    };
    for (const char* input : inputs) {
        for (int format = 0; format < 5; ++format) {
            SCOPED_TRACE(std::string("format ") + std::to_string(format) + " on \"" + input + "\"");
            const ScannedFields want = scan_with(true, input, format);
            const ScannedFields got = scan_with(false, input, format);
            EXPECT_EQ(got.answer, want.answer);
            EXPECT_EQ(got.number, want.number);
            EXPECT_EQ(got.cluster, want.cluster);
            EXPECT_EQ(got.proc, want.proc);
            EXPECT_EQ(got.subproc, want.subproc);
            EXPECT_STREQ(got.date, want.date);
            EXPECT_STREQ(got.time, want.time);
            for (int i = 0; i < 8; ++i) EXPECT_EQ(got.usage[i], want.usage[i]) << i;
            EXPECT_EQ(got.at_end, want.at_end);
            EXPECT_EQ(got.rest, want.rest);
        }
    }
}

namespace {

// An event body line read by the text scanner, sscanf standing in where
// the scanner leaves the line to it, against sscanf itself.
struct TextFields {
    int answer = -9;
    bool direct = false;  // answered without sscanf
    uint32_t bytes_bits = 0;
    int number = -7;
    char first[6] = "unst";
    char second[9] = "unset";
    char last[22] = "unset";
    char rest[128] = "unset";
};

uint32_t bits_of(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TextFields scan_text_with(bool sscanf_itself, const char* text, int format) {
    static const char* const kForms[] = {"\t%f  -  %5s Bytes %8s By %21s", "\t(%d) %127[^\r\n]",
                                         "Normal termination (return value %d)"};
    TextFields f;
    float bytes = -7.5f;
    const char* form = kForms[format];
    if (sscanf_itself) {
        if (format == 0) f.answer = lodax::ScanTextC(text, kForms[0], &bytes, f.first, f.second, f.last);
        if (format == 1) f.answer = lodax::ScanTextC(text, kForms[1], &f.number, f.rest);
        if (format == 2) f.answer = lodax::ScanTextC(text, kForms[2], &f.number);
    } else {
        using eventlog_detail::scan_text_fields;
        if (format == 0) f.answer = scan_text_fields(text, form, {&bytes, f.first, f.second, f.last});
        if (format == 1) f.answer = scan_text_fields(text, form, {&f.number, f.rest});
        if (format == 2) f.answer = scan_text_fields(text, form, {&f.number});
        f.direct = f.answer != eventlog_detail::kScanUnsure;
        if (!f.direct) return scan_text_with(true, text, format);
    }
    f.bytes_bits = bits_of(bytes);
    return f;
}

}  // namespace

TEST(EventLines, TextScannerReadsAsSscanfDoes) {
    struct Case {
        const char* text;
        bool direct;  // the scanner reads the byte-line form itself (the other two always)
    } cases[] = {
        {"", true},
        {" \t\r\n", true},
        {"\t1024  -  Run Bytes Sent By Job", true},
        {"\t0  -  Total Bytes Received By Job\n", true},
        {"\t16777217  -  Run Bytes Sent By Job", true},
        {"\t99999999999999999999  -  Run Bytes Sent By Job", true},
        {"\t340282356779733661637539395458142568448  -  Run Bytes Sent By Job", false},
        {"\t0.1  -  Run Bytes Sent By Job", true},
        {"\t-0  -  Run Bytes Sent By Job", true},
        {"\t+3.  -  Run Bytes Sent By Job", true},
        {"\t.5  -  Run Bytes Sent By Job", true},
        {"\t1.2.3  -  Run Bytes Sent By Job", false},
        {"\t1e3  -  Run Bytes Sent By Job", false},
        {"\t1e  -  Run Bytes Sent By Job", false},
        {"\t0x1p4  -  Run Bytes Sent By Job", false},
        {"\tinf  -  Run Bytes Sent By Job", false},
        {"\tnan  -  Run Bytes Sent By Job", false},
        {"\t-  Run Bytes Sent By Job", false},
        {"\t.  -  Run Bytes Sent By Job", false},
        {"\t5", true},
        {"\t5  -", true},
        {"\t5-Total Bytes Received By Job", true},
        {"\t5  -  Totally Bytes Sent By Job", true},
        {"\t5  -  Run Bytes ReceivedAll By Job", true},
        {"\t5  -  Run Bytes Sent By AnOwnerNameLongerThanTwentyOne", true},
        {"\t5  -  Run Bytes Sent By", true},
        {"\t5  -  Run Bytes Sent By ", true},
        {"\t5x  -  Run Bytes Sent By Job", false},
        {"\t(1) Normal termination (return value 0)", false},
        {"\t(0) Abnormal termination (signal 9)\r\n", false},
        {"\t(1) ", false},
        {"\t(1) \r", false},
        {"\t(1)", false},
        {"\t(", false},
        {"(", false},
        {"\t(-2147483649) x", false},
        {"\t(99999999999999999999) x", false},
        {"\t(+) x", false},
        {"\t(1 ) x\ry", false},
        {"\t(1)x", false},
        {"Normal termination (return value 2147483648)", false},
        {"Normal termination (return value -9223372036854775809)", false},
        {"Normal  termination(return\tvalue\n5)", false},
        {"Normal termination (return value", false},
        {"Normal termination (return value ", false},
        {"Normal termination (return value -", false},
        {"Normal termination (return value)", false},
        {"normal termination (return value 1)", false},
    };
    for (const Case& c : cases) {
        for (int format = 0; format < 3; ++format) {
            SCOPED_TRACE(std::string("format ") + std::to_string(format) + " on \"" + c.text + "\"");
            const TextFields want = scan_text_with(true, c.text, format);
            const TextFields got = scan_text_with(false, c.text, format);
            EXPECT_EQ(got.direct, format == 0 ? c.direct : true);
            EXPECT_EQ(got.answer, want.answer);
            EXPECT_EQ(got.bytes_bits, want.bytes_bits);
            EXPECT_EQ(got.number, want.number);
            EXPECT_STREQ(got.first, want.first);
            EXPECT_STREQ(got.second, want.second);
            EXPECT_STREQ(got.last, want.last);
            EXPECT_STREQ(got.rest, want.rest);
        }
    }
}

namespace {

// Local times are read through a memo of the last minute; every second of
// the hours around each change of offset (a whole hour in the Eastern
// zone, half an hour on Lord Howe Island), and a change of zone between
// two reads of the same fields, must give mktime's own answer.  Where a
// local time falls twice or never, mktime's choice depends on its earlier
// calls, so there either of the two readings counts.
int64_t mktime_with(struct tm fields, int isdst) {
    fields.tm_isdst = isdst;
    return static_cast<int64_t>(mktime(&fields));
}

bool wall_time_is(int64_t when, const struct tm& fields) {
    time_t t = static_cast<time_t>(when);
    struct tm back;
    localtime_r(&t, &back);
    return back.tm_year == fields.tm_year && back.tm_mon == fields.tm_mon && back.tm_mday == fields.tm_mday &&
           back.tm_hour == fields.tm_hour && back.tm_min == fields.tm_min && back.tm_sec == fields.tm_sec;
}

void expect_local_seconds_as_mktime(int year, int month, int day, int first_hour, int hours) {
    for (int hour = first_hour; hour < first_hour + hours; ++hour) {
        for (int minute = 0; minute < 60; ++minute) {
            for (int second : {0, 1, 29, 58, 59, 60}) {
                const struct tm fields = calendar_fields(year, month, day, hour, minute, second);
                struct tm copy = fields;
                const int64_t got = eventlog_detail::event_seconds(&copy, false);
                const int64_t want = mktime_with(fields, -1);
                if (got == want) continue;
                const int64_t standard = mktime_with(fields, 0);
                const int64_t daylight = mktime_with(fields, 1);
                const bool twice = wall_time_is(standard, fields) && wall_time_is(daylight, fields);
                const bool never = !wall_time_is(standard, fields) && !wall_time_is(daylight, fields);
                EXPECT_TRUE((twice || never) && (got == standard || got == daylight))
                    << year << "-" << month << "-" << day << " " << hour << ":" << minute << ":" << second << " read "
                    << got << ", mktime " << want;
            }
        }
    }
}

}  // namespace

TEST(EventHeader, LocalTimesAgreeWithMktimeAroundOffsetChanges) {
    {
        ZoneScope pinned(kZoneEastern);
        expect_local_seconds_as_mktime(2024, 3, 10, 0, 4);
        expect_local_seconds_as_mktime(2024, 11, 3, 0, 3);
    }
    {
        ZoneScope pinned("LHST-10:30LHDT-11,M10.1.0,M4.1.0");
        expect_local_seconds_as_mktime(2024, 4, 7, 0, 3);
        expect_local_seconds_as_mktime(2024, 10, 6, 1, 2);
    }
    struct tm fields = {};
    fields.tm_year = 2024 - 1900;
    fields.tm_mon = 6;
    fields.tm_mday = 4;
    fields.tm_hour = 10;
    fields.tm_min = 11;
    fields.tm_sec = 12;
    for (const char* zone : {kZoneUtc, kZoneEastern, kZoneUtc}) {
        ZoneScope pinned(zone);
        struct tm copy = fields;
        EXPECT_EQ(eventlog_detail::event_seconds(&copy, false), mktime_with(fields, -1)) << zone;
    }
}
namespace {

// What timegm makes of the fields, the fields it leaves included.
void expect_utc_seconds_as_timegm(const struct tm& fields) {
    struct tm got = fields, want = fields;
    const int64_t seconds = eventlog_detail::event_seconds(&got, true);
    const int64_t expected = static_cast<int64_t>(timegm(&want));
    EXPECT_EQ(seconds, expected) << fields.tm_year + 1900 << "-" << fields.tm_mon + 1 << "-" << fields.tm_mday << " "
                                 << fields.tm_hour << ":" << fields.tm_min << ":" << fields.tm_sec;
    EXPECT_EQ(got.tm_year, want.tm_year);
    EXPECT_EQ(got.tm_mon, want.tm_mon);
    EXPECT_EQ(got.tm_mday, want.tm_mday);
    EXPECT_EQ(got.tm_hour, want.tm_hour);
    EXPECT_EQ(got.tm_min, want.tm_min);
    EXPECT_EQ(got.tm_sec, want.tm_sec);
    EXPECT_EQ(got.tm_wday, want.tm_wday);
    EXPECT_EQ(got.tm_yday, want.tm_yday);
    EXPECT_EQ(got.tm_isdst, want.tm_isdst);
    EXPECT_EQ(got.tm_gmtoff, want.tm_gmtoff);
    EXPECT_STREQ(got.tm_zone, want.tm_zone);
}

}  // namespace

// UTC header times are counted, not searched for: every day of two
// centuries, the ends of days and months, fields out of their ranges (a
// header may carry a day of 32 or an hour of 24), a leap second, and zone
// data with leap seconds, whose UTC is not the plain count, must all give
// timegm's own answer and leave the fields as timegm leaves them.
TEST(EventHeader, UtcTimesAgreeWithTimegm) {
    const struct {
        int year, month, day, hour, minute, second;
    } edges[] = {
        {1970, 1, 1, 0, 0, 0},   {1969, 12, 31, 23, 59, 59}, {1900, 2, 29, 12, 0, 0},    {2000, 2, 29, 23, 59, 59},
        {2024, 3, 32, 5, 6, 7},  {2024, 3, 4, 24, 0, 0},     {2016, 12, 31, 23, 59, 60}, {2024, 0, 15, 1, 2, 3},
        {2024, 13, 15, 1, 2, 3}, {2038, 1, 19, 3, 14, 8},    {1601, 1, 1, 0, 0, 0},      {-400, 3, 1, 0, 0, 0},
        {2024, 3, 0, 0, 0, 0},   {2024, 3, 4, -1, 61, -5},   {9999, 12, 31, 23, 59, 59},
    };
    std::vector<const char*> zones = {kZoneUtc, kZoneEastern};
    if (access("/usr/share/zoneinfo/right/UTC", R_OK) == 0) zones.push_back("right/UTC");
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        ZoneScope pinned(zone);
        for (const auto& e : edges) {
            expect_utc_seconds_as_timegm(calendar_fields(e.year, e.month, e.day, e.hour, e.minute, e.second));
        }
        struct tm day = calendar_fields(1900, 1, 1, 23, 59, 59);
        for (int i = 0; i < 2 * 36525; i += 7) {
            struct tm fields = day;
            fields.tm_mday += i;
            timegm(&fields);  // a real calendar day
            fields.tm_sec = i % 60;
            expect_utc_seconds_as_timegm(fields);
        }
    }
}

namespace {

// What reading a header gives: the answer, the job id, the time, the first
// body line as the body readers see it (the rest of the header line, or a
// line of its own, which stops them when it opens an event) and what is
// left after it.
struct HeaderReading {
    int result = 0;
    int cluster = 0, proc = 0, subproc = 0;
    int64_t time = 0;
    bool body_line = false;
    std::string first_line, rest;
};

bool operator==(const HeaderReading& a, const HeaderReading& b) {
    return a.result == b.result && a.cluster == b.cluster && a.proc == b.proc && a.subproc == b.subproc &&
           a.time == b.time && a.body_line == b.body_line && a.first_line == b.first_line && a.rest == b.rest;
}

std::ostream& operator<<(std::ostream& out, const HeaderReading& r) {
    return out << "result " << r.result << " id " << r.cluster << "." << r.proc << "." << r.subproc << " time "
               << r.time << " body line " << r.body_line << " [" << r.first_line << "] rest [" << r.rest << "]";
}

// The header text after its event number, read into an event made at
// kWhen (the short form takes its year from there).
HeaderReading read_header_text(const std::string& text) {
    FilePtr file = file_with(text);
    std::unique_ptr<ULogEvent> event(job_event(-5, -5, -5));
    event->eventTime = kWhen;
    HeaderReading r;
    eventlog_detail::set_header_line_rest(false);
    // The stream's buffer filled, as the read of the event number leaves it.
    eventlog_detail::peek_char(file.get());
    r.result = event->readHeaderText(file.get());
    r.cluster = event->cluster;
    r.proc = event->proc;
    r.subproc = event->subproc;
    r.time = event->eventTime;
    std::string_view line;
    r.body_line = eventlog_detail::next_body_line(file.get(), line);
    r.first_line.assign(line.data(), line.size());
    r.rest = rest_of(file.get());
    eventlog_detail::set_header_line_rest(false);
    return r;
}

// Header texts (after the event number): the writer's forms and the texts
// next to them.
const char* const kTrickyHeads[] = {
    " (012.000.000) 2024-03-04 05:06:07Z ",
    " (012.000.000) 2024-03-04 05:06:07 ",
    " (012.000.000) 03/04 05:06:07Z ",
    " (012.000.000) 03/04 05:06:07 ",
    " (1.2.3) 2024-03-04 05:06:07Z\t ",
    "   (012.000.000)   2024-03-04    05:06:07Z    ",
    "\t(012.000.000)\t2024-03-04\t05:06:07Z\t",
    " ( 12. 0. 0) 2024-03-04 05:06:07Z ",
    " (-01.-01.-01) 2024-03-04 05:06:07Z ",
    " (+12.000.000) 2024-03-04 05:06:07Z ",
    " (999999999.999999999.999999999) 2024-03-04 05:06:07Z ",
    " (2147483647.0.0) 2024-03-04 05:06:07Z ",
    " (2147483648.0.0) 2024-03-04 05:06:07Z ",
    " (0000000000012.0.0) 2024-03-04 05:06:07Z ",
    " (012.000.000) 2024-03-04T05:06:07Z ",
    " (012.000.000) 2024-03-04 05:06:07z ",
    " (012.000.000) 2024-03-04 05:06:07.250Z ",
    " (012.000.000) 2024-03-04 5:06:07Z ",
    " (012.000.000) 2024-03-04 05:06:7Z ",
    " (012.000.000) 2024-3-04 05:06:07Z ",
    " (012.000.000) 2024-03-04 05:06:07Zx ",
    " (012.000.000) 2024-03-04 05:06:07ZZ ",
    " (012.000.000) 2024-03-04X05:06:07Z ",
    " (012.000.000) 12024-03-04 05:06:07Z ",
    " (012.000.000) 2024-00-04 05:06:07Z ",
    " (012.000.000) 2024-13-04 05:06:07Z ",
    " (012.000.000) 2024-03-00 05:06:07Z ",
    " (012.000.000) 2024-03-32 05:06:07Z ",
    " (012.000.000) 2024-03-33 05:06:07Z ",
    " (012.000.000) 2024-03-04 24:00:00Z ",
    " (012.000.000) 2024-03-04 25:00:00Z ",
    " (012.000.000) 2024-03-04 05:60:07Z ",
    " (012.000.000) 2024-03-04 05:06:60Z ",
    " (012.000.000) 2024-03-04 05:06:61Z ",
    " (012.000.000) 2024-03-04 05:06:99Z ",
    " (012.000.000) 2024-12-31 23:59:59Z ",
    " (012.000.000) 2025-01-01 00:00:00Z ",
    " (012.000.000) 2024-02-29 23:59:59Z ",
    " (012.000.000) 2023-02-29 12:00:00Z ",
    " (012.000.000) 2024-01-31 23:59:59 ",
    " (012.000.000) 2016-12-31 23:59:59Z ",
    " (012.000.000) 2016-12-31 23:59:60Z ",
    " (012.000.000) 2017-01-01 00:00:00Z ",
    " (012.000.000) 1970-01-01 00:00:00Z ",
    " (012.000.000) 1969-12-31 23:59:59Z ",
    " (012.000.000) 1969-12-31 23:59:59 ",
    " (012.000.000) 0000-01-01 00:00:00Z ",
    " (012.000.000) 9999-12-31 23:59:59Z ",
    " (012.000.000) 2024-03-10 01:59:59 ",
    " (012.000.000) 2024-03-10 02:00:00 ",
    " (012.000.000) 2024-03-10 02:30:00 ",
    " (012.000.000) 2024-03-10 03:00:00 ",
    " (012.000.000) 2024-11-03 00:59:59 ",
    " (012.000.000) 2024-11-03 01:30:00 ",
    " (012.000.000) 2024-11-03 02:00:00 ",
    " (012.000.000) 03/10 02:30:00 ",
    " (012.000.000) 00/04 05:06:07Z ",
    " (012.000.000) 13/04 05:06:07Z ",
    " (012.000.000) 12/31 23:59:59Z ",
    " (012.000.000) 3/04 05:06:07Z ",
    " (012.000.000) 03/4 05:06:07Z ",
    " (012.000.000) 2024-03-04 05:06:07Z \x0b",
    " (012.000.000) 2024-03-04 05:06:07Z",
};

// What a header text reads as, with and without the fast paths.
void expect_header_read_as_general(const std::string& text, const char* zone) {
    HeaderReading general;
    {
        GeneralScansScope off;
        general = read_header_text(text);
    }
    EXPECT_EQ(read_header_text(text), general) << zone << " [" << text << "]";
}

}  // namespace

// The header's fast path must read every text exactly as the general
// scanners do: the writer's forms it takes, and the texts next to them that
// it must leave to the general reading (odd blanks, the other separators,
// numbers out of range, times at the ends of days, months and years, leap
// seconds, local times in and around daylight saving changes), in three
// zones.
TEST(EventHeader, FastPathReadsAsTheGeneralScanners) {
    // How each head ends: the writer's rest of the line, a line end
    // (then the body on lines of its own), a line of its own that opens an
    // event, or the end of the file.
    const std::string body = "Job terminated.\n...\n";
    const std::vector<std::string> tails = {
        body, "\n" + body, "\r\n\n  " + body, "005 (1.0.0) 2024-03-04 05:06:07Z\n", std::string("\0", 1) + body, ""};
    std::vector<const char*> zones = {kZoneUtc, kZoneEastern};
    if (access("/usr/share/zoneinfo/right/UTC", R_OK) == 0) zones.push_back("right/UTC");
    for (const char* zone : zones) {
        ZoneScope pinned(zone);
        for (const char* head : kTrickyHeads) {
            for (const std::string& tail : tails) expect_header_read_as_general(std::string(head) + tail, zone);
        }
    }
}

namespace {

struct MinuteCase {
    int year, month, day, hour, minute;
};

const MinuteCase kMinutes[] = {
    {2024, 3, 4, 5, 6},   {2024, 12, 31, 23, 59}, {2025, 1, 1, 0, 0},     {2024, 2, 29, 23, 59}, {2016, 12, 31, 23, 59},
    {2017, 1, 1, 0, 0},   {1969, 12, 31, 23, 59}, {1970, 1, 1, 0, 0},     {2024, 3, 10, 1, 59},  {2024, 3, 10, 2, 30},
    {2024, 11, 3, 1, 30}, {2024, 11, 3, 0, 59},   {2024, 3, 32, 5, 6},    {2024, 3, 4, 24, 0},   {2024, 0, 15, 1, 2},
    {2024, 13, 15, 1, 2}, {2024, 3, 0, 0, 0},     {9999, 12, 31, 23, 59},
};

// Seconds of the minute, in and out of range, in an order that keeps and
// reuses it.
void expect_minute_as_event_seconds(const MinuteCase& m, bool utc, const char* zone) {
    for (int second : {0, 1, 30, 58, 59, 60, -1, 61, 7}) {
        const struct tm fields = calendar_fields(m.year, m.month, m.day, m.hour, m.minute, second);
        struct tm copy = fields;
        const int64_t want = eventlog_detail::event_seconds(&copy, utc);
        EXPECT_EQ(eventlog_detail::event_moment(fields, utc), want)
            << zone << (utc ? " UTC " : " local ") << m.year << "-" << m.month << "-" << m.day << " " << m.hour << ":"
            << m.minute << ":" << second;
    }
}

}  // namespace

// The kept minute must give what event_seconds gives for every second of
// minutes at the ends of days, months and years, around a leap second and
// around daylight saving changes, asked in turn in different zones (a
// minute kept in one zone is no answer in another).
TEST(EventHeader, KeptMinutesAgreeWithEventSeconds) {
    std::vector<const char*> zones = {kZoneUtc, kZoneEastern, kZoneUtc};
    if (access("/usr/share/zoneinfo/right/UTC", R_OK) == 0) {
        zones.push_back("right/UTC");
        zones.push_back(kZoneUtc);
    }
    for (bool utc : {true, false}) {
        for (const char* zone : zones) {
            ZoneScope pinned(zone);
            for (const MinuteCase& m : kMinutes) expect_minute_as_event_seconds(m, utc, zone);
        }
    }
}

namespace {

// The zone TZ names now loaded (as a process does when its zone changes),
// then the kept minute's answer against the C library's own.
void expect_kept_minute_follows_zone(bool utc, const char* step) {
    tzset();
    const struct tm fields = calendar_fields(2024, 3, 4, 5, 6, 7);
    struct tm copy = fields;
    copy.tm_isdst = -1;
    const int64_t want = static_cast<int64_t>(utc ? timegm(&copy) : mktime(&copy));
    EXPECT_EQ(eventlog_detail::event_moment(fields, utc), want) << step << (utc ? " (UTC form)" : " (local form)");
}

}  // namespace

// Two events of one minute with a change of zone between them: every way
// of changing the environment (a new value, a new variable, a removal, a
// text given to putenv and then written over in place) is seen by the
// minute kept for the first event.
TEST(EventHeader, KeptMinuteSeesEveryWayOfChangingTheZone) {
    static char given[32] = "TZ=UTC0";  // putenv keeps this very text
    ZoneScope pinned(kZoneUtc);         // puts the zone back at the end
    for (bool utc : {false, true}) {
        setenv("TZ", kZoneUtc, 1);
        expect_kept_minute_follows_zone(utc, "first");
        setenv("TZ", kZoneEastern, 1);
        expect_kept_minute_follows_zone(utc, "setenv");
        setenv("VARKEL_ZONE_TEST_OTHER", "1", 1);
        setenv("TZ", kZoneUtc, 1);
        expect_kept_minute_follows_zone(utc, "setenv after a new variable");
        unsetenv("VARKEL_ZONE_TEST_OTHER");
        putenv(given);
        expect_kept_minute_follows_zone(utc, "putenv");
        strcpy(given, "TZ=EST5EDT,M3.2.0,M11.1.0");
        expect_kept_minute_follows_zone(utc, "putenv text written over");
        if (access("/usr/share/zoneinfo/right/UTC", R_OK) == 0) {
            strcpy(given, "TZ=right/UTC");
            expect_kept_minute_follows_zone(utc, "putenv text written over with leap seconds");
        }
        unsetenv("TZ");
        expect_kept_minute_follows_zone(utc, "unsetenv");
    }
}

}  // namespace event_header_test
