// Reading job event logs from real files: both forms and both line ends,
// events written in part, malformed events, missing files, streams, saved
// and restored positions, locks that cannot be had, and a rotating log
// followed through its rotations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "reader_fixtures.h"
#include "varkel_utils/eventlog/file_lock.h"
#include "varkel_utils/eventlog/read_user_log.h"

namespace read_user_log_test {

using namespace reader_test;

namespace {

using ReadLogTest = ReaderTest;
using Clusters = std::vector<int>;

// The text of one event cut before its end line.
std::string without_end_line(const std::string& text) { return text.substr(0, text.size() - 4); }

TEST_F(ReadLogTest, OutcomeAndErrorNames) {
    EXPECT_STREQ(kULogReadOutcomeNames[ULOG_OK], "ULOG_OK       ");
    EXPECT_STREQ(kULogReadOutcomeNames[ULOG_MISSED_EVENT], "ULOG_MISSED_EVENT ");
    EXPECT_STREQ(kULogReadOutcomeNames[ULOG_UNK_ERROR], "ULOG_UNK_ERROR");
    EXPECT_EQ(ulog_read_outcome_name(5), nullptr);
    const char* names[] = {"None",           "Reader not initialized", "Attempt to re-initialize reader",
                           "File not found", "Other file error",       "Invalid state buffer",
                           "Unknown"};
    for (int i = 0; i <= 6; ++i) EXPECT_STREQ(ReadUserLog::ErrorName(i), names[i]);
}

// Every form a job log comes in reads as the same three events.
TEST_F(ReadLogTest, TextXmlAndCrlfLogs) {
    const std::string text = job_text(1) + job_text(2) + job_text(3);
    const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE lodaxes SYSTEM \"lodaxes.dtd\">\n<lodaxes>\n" +
                            job_xml(1) + job_xml(2) + job_xml(3);
    const struct {
        const char* what;
        std::string content;
        bool is_xml;
    } cases[] = {
        {"text", text, false},
        {"text with CRLF", crlf(text), false},
        {"xml", xml, true},
        {"xml with CRLF", crlf(xml), true},
        {"text after blank lines", "\n\n" + text, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string log = path("job.log");
        write_file(log, c.content);
        ReadUserLog reader(log.c_str(), true);
        ASSERT_TRUE(reader.isInitialized());
        EXPECT_EQ(reader.isXML(), c.is_xml);
        EXPECT_EQ(reader.isText(), !c.is_xml);
        EXPECT_EQ(read_all(reader), std::make_pair(Clusters{1, 2, 3}, static_cast<int>(ULOG_NO_EVENT)));
    }
    EXPECT_TRUE(SimClock::sleeps.empty());
}

TEST_F(ReadLogTest, EmptyFileWaitsForItsFirstEvent) {
    for (bool xml : {false, true}) {
        SCOPED_TRACE(xml ? "xml" : "text");
        const std::string log = path(xml ? "x.log" : "t.log");
        write_file(log, "");
        ReadUserLog reader(log.c_str(), true);
        ASSERT_TRUE(reader.isInitialized());
        EXPECT_FALSE(reader.isXML() || reader.isText());
        EXPECT_EQ(read_one(reader).outcome, ULOG_NO_EVENT);
        EXPECT_EQ(read_one(reader).outcome, ULOG_NO_EVENT);
        append_file(log, xml ? job_xml(9) : job_text(9));
        Read r = read_one(reader);
        EXPECT_EQ(r.outcome, ULOG_OK);
        EXPECT_EQ(r.cluster, 9);
        EXPECT_EQ(xml ? reader.isXML() : reader.isText(), true);
    }
}

TEST_F(ReadLogTest, EventsWrittenInPartAreReadWhole) {
    // An XML record cut short, then completed.
    const std::string xml_log = path("x.log");
    const std::string record = job_xml(5);
    write_file(xml_log, job_xml(4) + record.substr(0, record.size() / 2));
    ReadUserLog xml_reader(xml_log.c_str(), true);
    EXPECT_EQ(read_one(xml_reader).cluster, 4);
    EXPECT_EQ(read_one(xml_reader).outcome, ULOG_NO_EVENT);
    append_file(xml_log, record.substr(record.size() / 2));
    EXPECT_EQ(read_one(xml_reader).cluster, 5);

    // A text event without its "..." line: 1 at once, then the event.
    const std::string log = path("t.log");
    write_file(log, job_text(1) + without_end_line(job_text(2)));
    ReadUserLog reader(log.c_str(), true);
    EXPECT_EQ(read_one(reader).cluster, 1);
    EXPECT_EQ(read_one(reader).outcome, ULOG_NO_EVENT);
    EXPECT_EQ(read_one(reader).outcome, ULOG_NO_EVENT);
    EXPECT_TRUE(SimClock::sleeps.empty());
    append_file(log, "...\n");
    EXPECT_EQ(read_one(reader).cluster, 2);

    // Cut inside its body: one retry after 1000 ms (simulated), then 1.
    const std::string text3 = job_text(3);
    append_file(log, text3.substr(0, 30));
    EXPECT_EQ(read_one(reader).outcome, ULOG_NO_EVENT);
    EXPECT_EQ(SimClock::sleeps, std::vector<int>{1000});
    append_file(log, text3.substr(30));
    EXPECT_EQ(read_one(reader).cluster, 3);
}

// A log longer than any stream buffer, cut while an event is being
// written (in its number, in its body, before its end line, or between
// events) at the buffer edges: the whole events before the cut come at
// once, the rest after the writer finishes, each exactly once, and the
// saved position ends at the end of the file.
TEST_F(ReadLogTest, ALongLogCutWhileBeingWrittenReadsEveryEventOnce) {
    std::string text;
    std::vector<size_t> ends;  // where each event's text ends
    for (int i = 1; text.size() < 300000; ++i) {
        text += job_text(i);
        ends.push_back(text.size());
    }
    const int total = static_cast<int>(ends.size());
    std::vector<size_t> cuts = {0, text.size()};
    for (size_t edge : {size_t{4096}, size_t{65536}, size_t{131072}, size_t{262144}}) {
        const size_t k = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), edge) - ends.begin());
        const size_t start = k == 0 ? 0 : ends[k - 1];
        for (size_t cut : {start, start + 2, ends[k] - 20, ends[k] - 4, ends[k]}) cuts.push_back(cut);
    }
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        const std::string log = path("long.log");
        write_file(log, text.substr(0, cut));
        ReadUserLog reader(log.c_str(), true);
        ASSERT_TRUE(reader.isInitialized());
        const int whole = static_cast<int>(std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin());
        Clusters expected;
        for (int i = 1; i <= whole; ++i) expected.push_back(i);
        EXPECT_EQ(read_all(reader), std::make_pair(expected, static_cast<int>(ULOG_NO_EVENT)));

        append_file(log, text.substr(cut));
        expected.clear();
        for (int i = whole + 1; i <= total; ++i) expected.push_back(i);
        EXPECT_EQ(read_all(reader), std::make_pair(expected, static_cast<int>(ULOG_NO_EVENT)));

        ReaderStateBuffer state;
        ASSERT_TRUE(ReadUserLog::InitFileState(state));
        ASSERT_TRUE(reader.GetFileState(state));
        ReaderStateView view(state);
        int64_t offset = 0, events = 0;
        ASSERT_TRUE(view.getFileOffset(offset));
        ASSERT_TRUE(view.getFileEventNum(events));
        EXPECT_EQ(offset, static_cast<int64_t>(text.size()));
        EXPECT_EQ(events, total);
        ReadUserLog::UninitFileState(state);
    }
}

// The recorded size and the offset a reader saves into a fresh state.
std::pair<int64_t, int64_t> saved_size_and_offset(ReadUserLog& reader) {
    ReaderStateBuffer state;
    EXPECT_TRUE(ReadUserLog::InitFileState(state));
    EXPECT_TRUE(reader.GetFileState(state));
    int64_t size = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | state.buf[736 + i];
    int64_t offset = -1;
    EXPECT_TRUE(ReaderStateView(state).getFileOffset(offset));
    ReadUserLog::UninitFileState(state);
    return std::make_pair(size, offset);
}

// The saved size is the file's size as of the reader's last read of it:
// an event served from what the reader had already read leaves it as it
// was, the next read of the file brings it up to date, and so does the end
// of the data, where the offset stays at the last whole event.  A later
// reader tells a grown file from the same one by it.
TEST_F(ReadLogTest, SavedSizeIsTheSizeAtTheLastRead) {
    const std::string log = path("t.log");
    const std::string two = job_text(1) + job_text(2);
    const std::string three = two + job_text(3);
    write_file(log, two);
    ReadUserLog reader(log.c_str(), true);
    const int64_t one = static_cast<int64_t>(job_text(1).size());
    const auto size_of = [](const std::string& text) { return static_cast<int64_t>(text.size()); };
    EXPECT_EQ(read_one(reader).cluster, 1);
    EXPECT_EQ(saved_size_and_offset(reader), std::make_pair(size_of(two), one));
    append_file(log, job_text(3));
    EXPECT_EQ(saved_size_and_offset(reader), std::make_pair(size_of(two), one));
    EXPECT_EQ(read_one(reader).cluster, 2);
    EXPECT_EQ(saved_size_and_offset(reader), std::make_pair(size_of(two), size_of(two)));
    EXPECT_EQ(read_one(reader).cluster, 3);
    EXPECT_EQ(saved_size_and_offset(reader), std::make_pair(size_of(three), size_of(three)));

    const std::string torn = without_end_line(job_text(4));
    append_file(log, torn);
    EXPECT_EQ(read_one(reader).outcome, ULOG_NO_EVENT);
    EXPECT_EQ(saved_size_and_offset(reader), std::make_pair(size_of(three + torn), size_of(three)));
    append_file(log, "...\n");
    EXPECT_EQ(read_one(reader).cluster, 4);
    EXPECT_EQ(saved_size_and_offset(reader),
              std::make_pair(size_of(three + job_text(4)), size_of(three + job_text(4))));
}

// A log cut back and written anew under a reader: the events the reader
// had already read ahead still come, with the size the file had when they
// were read; at the end of the data the reader's read finds the file cut
// and records its new size, and past them the reader finds nothing where
// its offset lies beyond the new end.
TEST_F(ReadLogTest, ALogCutBackUnderAReaderRecordsItsNewSize) {
    const auto saved = saved_size_and_offset;
    const std::string log = path("t.log");
    const std::string three = job_text(1) + job_text(2) + job_text(3);
    write_file(log, three);
    ReadUserLog reader(log.c_str(), true);
    EXPECT_EQ(read_one(reader).cluster, 1);
    const int64_t one = static_cast<int64_t>(job_text(1).size());
    EXPECT_EQ(saved(reader), std::make_pair(static_cast<int64_t>(three.size()), one));

    write_file(log, job_text(9));
    const int64_t now = static_cast<int64_t>(job_text(9).size());
    EXPECT_EQ(read_one(reader).cluster, 2);
    EXPECT_EQ(saved(reader), std::make_pair(static_cast<int64_t>(three.size()), 2 * one));
    EXPECT_EQ(read_one(reader).cluster, 3);
    EXPECT_EQ(read_one(reader).outcome, ULOG_NO_EVENT);
    EXPECT_EQ(saved(reader), std::make_pair(now, static_cast<int64_t>(three.size())));
    EXPECT_EQ(read_one(reader).outcome, ULOG_NO_EVENT);
    EXPECT_EQ(saved(reader), std::make_pair(now, static_cast<int64_t>(three.size())));
    EXPECT_TRUE(SimClock::sleeps.empty());
}

TEST_F(ReadLogTest, MalformedEventIsAReadErrorAfterOneRetry) {
    const std::string log = path("t.log");
    write_file(log, job_text(1) + "009 (012.000.000) not a time\n\tsomething\n...\n" + job_text(3));
    ReadUserLog reader(log.c_str(), true);
    EXPECT_EQ(read_one(reader).cluster, 1);
    EXPECT_EQ(read_one(reader).outcome, ULOG_RD_ERROR);
    EXPECT_EQ(SimClock::sleeps, std::vector<int>{1000});
    // The stream is past the malformed event's end line.
    EXPECT_EQ(read_one(reader).cluster, 3);
}

// A NUL byte in a body line is one character of that line: it neither
// ends the line nor pulls the next line, and with it the next event, in.
TEST_F(ReadLogTest, NulBytesInBodyLinesKeepTheNextEvent) {
    const std::string nul(1, '\0');
    auto or_empty = [](const char* text) { return std::string(text ? text : ""); };
    auto with_nul = [&](std::string text, const std::string& word) {
        text.insert(text.find(word) + 3, nul);
        return text;
    };
    const struct {
        const char* what;
        std::string text;
        const char* text_read;
    } cases[] = {
        {"reason line", with_nul(job_text(1), "removed"), "rem"},
        {"generic line", with_nul(generic_text("one line"), "one line"), "one"},
        {"unknown event", "045 (001.000.000) 2024-03-04 05:06:07Z first\n\tsec" + nul + "ond\n...\n", "first"},
    };
    const std::string log = path("t.log");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(log, c.text + job_text(2));
        ReadUserLog reader(log.c_str(), true);
        ULogEvent* raw = nullptr;
        ASSERT_EQ(reader.readEvent(raw), ULOG_OK);
        std::unique_ptr<ULogEvent> first(raw);
        std::string text;
        if (auto* aborted = dynamic_cast<JobAbortedEvent*>(first.get())) text = or_empty(aborted->getReason());
        if (auto* generic = dynamic_cast<GenericEvent*>(first.get())) text = generic->info;
        if (auto* future = dynamic_cast<FutureEvent*>(first.get())) text = future->head();
        EXPECT_EQ(text, c.text_read);
        EXPECT_EQ(read_all(reader), std::make_pair(Clusters{2}, static_cast<int>(ULOG_NO_EVENT)));
    }
}

// An event number outside the range of an int is a bad event, not one
// whose number wrapped round to name another; the next event is read.
TEST_F(ReadLogTest, EventNumbersOutOfRangeAreBadEvents) {
    const std::string log = path("t.log");
    for (const char* number : {"2147483648", "-2147483649", "99999999999999999999"}) {
        SCOPED_TRACE(number);
        std::string bad = job_text(2);
        bad.replace(0, 3, number);
        write_file(log, job_text(1) + bad + job_text(3));
        ReadUserLog reader(log.c_str(), true);
        EXPECT_EQ(read_one(reader).cluster, 1);
        EXPECT_EQ(read_one(reader).outcome, ULOG_RD_ERROR);
        EXPECT_EQ(read_one(reader).cluster, 3);
    }
    // The ends of the range still name events (unknown ones).
    for (const char* number : {"2147483647", "-2147483648"}) {
        SCOPED_TRACE(number);
        std::string text = job_text(2);
        text.replace(0, 3, number);
        write_file(log, text);
        ReadUserLog reader(log.c_str(), true);
        Read r = read_one(reader);
        EXPECT_EQ(r.outcome, ULOG_OK);
        EXPECT_EQ(std::to_string(r.number), number);
    }
}

// A job id that does not fit its field is a bad event, not one whose id
// wrapped round to name another job; the next event is read.
TEST_F(ReadLogTest, JobIdsOutOfRangeAreBadEvents) {
    const std::string log = path("t.log");
    for (const char* ids : {"(4294967297.000.000)", "(99999999999.000.000)", "(002.4294967296.000)",
                            "(002.000.-2147483649)", "(-2147483649.000.000)"}) {
        SCOPED_TRACE(ids);
        std::string bad = job_text(2);
        bad.replace(bad.find('('), bad.find(')') - bad.find('(') + 1, ids);
        write_file(log, job_text(1) + bad + job_text(3));
        ReadUserLog reader(log.c_str(), true);
        EXPECT_EQ(read_one(reader).cluster, 1);
        EXPECT_EQ(read_one(reader).outcome, ULOG_RD_ERROR);
        EXPECT_EQ(read_all(reader), std::make_pair(Clusters{3}, static_cast<int>(ULOG_NO_EVENT)));
    }
    // The same in the XML form.
    for (const char* id : {"4294967297", "99999999999", "-2147483649"}) {
        SCOPED_TRACE(std::string("xml ") + id);
        std::string bad = job_xml(2);
        const std::string cluster = "<a n=\"Cluster\"><i>2</i></a>";
        ASSERT_NE(bad.find(cluster), std::string::npos) << bad;
        bad.replace(bad.find(cluster), cluster.size(), std::string("<a n=\"Cluster\"><i>") + id + "</i></a>");
        write_file(log, job_xml(1) + bad + job_xml(3));
        ReadUserLog reader(log.c_str(), true);
        EXPECT_EQ(read_one(reader).cluster, 1);
        EXPECT_EQ(read_one(reader).outcome, ULOG_RD_ERROR);
        EXPECT_EQ(read_all(reader), std::make_pair(Clusters{3}, static_cast<int>(ULOG_NO_EVENT)));
    }
    // The ends of the range still name jobs.
    std::string text = job_text(2);
    text.replace(text.find('('), text.find(')') - text.find('(') + 1, "(2147483647.-2147483648.000)");
    write_file(log, text);
    ReadUserLog reader(log.c_str(), true);
    EXPECT_EQ(read_one(reader).cluster, INT32_MAX);
}

// 64 bytes of a fixed pseudo-random stretch with no line feed in it, as a
// garbled write leaves them.
std::string random_bytes_without_line_feed() {
    std::string bytes;
    uint32_t x = 2463534242u;
    while (bytes.size() < 64) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const char c = static_cast<char>(x & 0xff);
        if (c != '\n') bytes += c;
    }
    return bytes;
}

// Damage between two events or before the first (garbage, half a header
// line, a block of NUL bytes, a stray closing line, random bytes without a
// line feed, an event whose end never came) is one bad event; every event
// whole on disk after it is still read, the first of them too.
TEST_F(ReadLogTest, DamageCostsOnlyTheDamage) {
    const std::string event = job_text(9);
    const std::string nuls(4096, '\0');
    const struct {
        const char* what;
        std::string damage;
    } cases[] = {
        {"a garbage line", "garbage that is no event\n"},
        {"half a header line", event.substr(0, 10) + "\n"},
        {"NUL bytes", nuls},
        {"NUL bytes ending a line", nuls + "\n"},
        {"a stray closing line", "...\n"},
        {"random bytes without a line feed", random_bytes_without_line_feed()},
        {"an event without its end line", event.substr(0, event.size() - 4)},
        {"an event cut after its header line", event.substr(0, event.find('\n') + 1)},
        {"an event cut short, then random bytes", event.substr(0, event.size() - 4) + random_bytes_without_line_feed()},
        {"a header line, then random bytes", event.substr(0, event.find('\n') + 1) + random_bytes_without_line_feed()},
        {"a header line alone", "009 (005.000.000) 2024-03-04 05:06:07Z\n"},
        {"a parenthesis, then a control byte without a line feed", "note (x) \x01"},
        {"a control byte between parentheses without a line feed", "note (\x01) "},
    };
    const std::string log = path("t.log");
    for (const bool first : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (first ? " before the first event" : " between events"));
            write_file(log, (first ? std::string() : job_text(1)) + c.damage + job_text(2) + job_text(3));
            ReadUserLog reader(log.c_str(), true);
            if (!first) {
                EXPECT_EQ(read_one(reader).cluster, 1);
            }
            EXPECT_EQ(read_one(reader).outcome, ULOG_RD_ERROR);
            EXPECT_EQ(read_all(reader), std::make_pair(Clusters{2, 3}, static_cast<int>(ULOG_NO_EVENT)));
        }
    }
}

// An event torn at any byte and ended with a line feed, as a writer ends
// a torn tail before it appends, followed by whole events: the torn one is
// one bad event (or the event itself, when only its last line feed was
// missing) and every whole event after it is read, none altered.
TEST_F(ReadLogTest, AnEventTornAtAnyByteNeverSwallowsTheNext) {
    std::unique_ptr<JobAbortedEvent> torn(aborted_event(9));
    torn->setReason("a reason\nof three\nlines");
    const std::string event = eventlog_test::event_text(*torn, ULOG_FORMAT_ISO_DATE | ULOG_FORMAT_UTC);
    const std::string log = path("t.log");
    for (size_t cut = 1; cut < event.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::string tail = event.substr(0, cut);
        if (tail.back() != '\n') tail += '\n';
        write_file(log, job_text(1) + tail + job_text(2) + job_text(3));
        ReadUserLog reader(log.c_str(), true);
        EXPECT_EQ(read_one(reader).cluster, 1);
        const bool whole = cut + 1 >= event.size();
        Read r = read_one(reader);
        EXPECT_EQ(r.outcome, whole ? ULOG_OK : ULOG_RD_ERROR);
        if (whole) {
            EXPECT_EQ(r.cluster, 9);
        }
        EXPECT_EQ(read_all(reader), std::make_pair(Clusters{2, 3}, static_cast<int>(ULOG_NO_EVENT)));
    }
}

TEST_F(ReadLogTest, MissingLogIsFileNotFound) {
    ReadUserLog reader(path("absent.log").c_str(), true);
    EXPECT_FALSE(reader.isInitialized());
    ReadUserLog::ErrorType error;
    const char* text = nullptr;
    unsigned line = 0;
    reader.getErrorInfo(error, text, line);
    EXPECT_EQ(error, ReadUserLog::LOG_ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(text, "File not found");
    EXPECT_NE(line, 0u);
    EXPECT_EQ(logged("ReadUserLog: Failed to open " + path("absent.log")), 1u);
    EXPECT_EQ(read_one(reader).outcome, ULOG_RD_ERROR);
    EXPECT_EQ(reader.getError(), ReadUserLog::LOG_ERROR_NOT_INITIALIZED);
    reader.FilePos("after a failed open");  // a log line, not a stop
    EXPECT_EQ(logged("Filepos: (no open file), context: after a failed open"), 1u);

    ReaderStateBuffer state;
    EXPECT_FALSE(reader.GetFileState(state));

    ReadUserLog twice(false);
    write_file(path("here.log"), "");
    ASSERT_TRUE(twice.initialize(path("here.log").c_str()));
    EXPECT_FALSE(twice.initialize(path("here.log").c_str()));
    EXPECT_EQ(twice.getError(), ReadUserLog::LOG_ERROR_RE_INITIALIZE);
}

TEST_F(ReadLogTest, StreamsTheReaderDoesNotOwnStayOpen) {
    const std::string log = path("t.log");
    write_file(log, job_text(1) + job_text(2));
    FILE* fp = fopen(log.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    {
        ReadUserLog reader(fp, false, false);
        ASSERT_TRUE(reader.isInitialized());
        EXPECT_EQ(read_all(reader), std::make_pair(Clusters{1, 2}, static_cast<int>(ULOG_NO_EVENT)));
    }
    ASSERT_EQ(fseek(fp, 0, SEEK_SET), 0);
    EXPECT_EQ(fgetc(fp), '0');
    EXPECT_EQ(fclose(fp), 0);

    FILE* owned = fopen(log.c_str(), "rb");
    ASSERT_NE(owned, nullptr);
    const int fd = fileno(owned);
    { ReadUserLog reader(owned, false, true); }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    ReadUserLog none(nullptr, false, false);
    EXPECT_FALSE(none.isInitialized());
}

// A reader reads a stream it does not own as the owner left it, taking
// the stream's lock around its reads, and leaves that setting alone.
TEST_F(ReadLogTest, AStreamTheReaderDoesNotOwnKeepsItsLocking) {
    const std::string log = path("t.log");
    write_file(log, job_text(1) + job_text(2));
    for (int locking : {FSETLOCKING_INTERNAL, FSETLOCKING_BYCALLER}) {
        SCOPED_TRACE(locking);
        FILE* fp = fopen(log.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        __fsetlocking(fp, locking);
        {
            ReadUserLog reader(fp, false, false);
            EXPECT_EQ(read_all(reader), std::make_pair(Clusters{1, 2}, static_cast<int>(ULOG_NO_EVENT)));
        }
        EXPECT_EQ(__fsetlocking(fp, FSETLOCKING_QUERY), locking);
        EXPECT_EQ(fclose(fp), 0);
    }
}

// The saved position after every event is the end of that event, in a log
// whose lines lie across the edges of the stream's buffer and one of whose
// events holds a line longer than the buffer; a reader restored from each
// saved position reads the events after it.
TEST_F(ReadLogTest, TheSavedOffsetAfterEveryEventIsItsEnd) {
    std::unique_ptr<JobAbortedEvent> wide(aborted_event(3));
    wide->setReason(std::string(70000, 'w').c_str());
    const std::string wide_text = eventlog_test::event_text(*wide, ULOG_FORMAT_ISO_DATE | ULOG_FORMAT_UTC);
    const struct {
        const char* what;
        bool crlf;
    } cases[] = {{"LF", false}, {"CRLF", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> texts;
        for (int i = 1; i <= 700; ++i) texts.push_back(i == 3 ? wide_text : job_text(i));
        std::string all;
        std::vector<int64_t> ends;
        for (std::string& text : texts) {
            if (c.crlf) text = crlf(text);
            all += text;
            ends.push_back(static_cast<int64_t>(all.size()));
        }
        const std::string log = path(std::string("offsets-") + c.what + ".log");
        write_file(log, all);
        ReadUserLog reader(log.c_str(), true);
        ReaderStateBuffer state;
        ASSERT_TRUE(ReadUserLog::InitFileState(state));
        for (size_t i = 0; i < ends.size(); ++i) {
            ASSERT_EQ(read_one(reader).cluster, static_cast<int>(i + 1));
            ASSERT_TRUE(reader.GetFileState(state));
            int64_t offset = -1;
            ASSERT_TRUE(ReaderStateView(state).getFileOffset(offset));
            ASSERT_EQ(offset, ends[i]) << "after event " << i + 1;
            if (i == 2 || i == 400) {
                ReadUserLog restored(state, true);
                EXPECT_EQ(read_one(restored).cluster, static_cast<int>(i + 2));
            }
        }
        EXPECT_EQ(read_one(reader).outcome, ULOG_NO_EVENT);
        ReadUserLog::UninitFileState(state);
    }
}

TEST_F(ReadLogTest, SavedPositionContinuesInANewReader) {
    for (int limit : {0, 1}) {
        SCOPED_TRACE(limit);
        const std::string log = path("log" + std::to_string(limit));
        std::unique_ptr<RotatingWriter> writer;
        if (limit)
            writer.reset(new RotatingWriter(log, limit));
        else
            write_file(log, "");
        for (int i = 1; i <= 3; ++i) append_file(log, job_text(i));

        ReaderStateBuffer state;
        ASSERT_TRUE(ReadUserLog::InitFileState(state));
        {
            ReadUserLog reader;
            ASSERT_TRUE(reader.initialize(log.c_str(), limit, true));
            if (limit) {
                EXPECT_EQ(read_one(reader).number, ULOG_GENERIC);
            }
            EXPECT_EQ(read_one(reader).cluster, 1);
            ASSERT_TRUE(reader.GetFileState(state));
        }
        ReaderStateView view(state);
        int64_t events = 0;
        ASSERT_TRUE(view.getFileEventNum(events));
        EXPECT_EQ(events, limit ? 2 : 1);

        ReadUserLog restored(state);
        ASSERT_TRUE(restored.isInitialized()) << log_text();
        EXPECT_EQ(read_all(restored), std::make_pair(Clusters{2, 3}, static_cast<int>(ULOG_NO_EVENT)));
        ReadUserLog::UninitFileState(state);
        EXPECT_EQ(state.buf, nullptr);
        EXPECT_EQ(state.size, 0);
    }
}

// Rotated 0, 1 or 2 times between two reads, with one predecessor (".old")
// or three (".1" to ".3"): the reader goes on with the next event, or
// reports one missed event and starts again at the oldest file.
TEST_F(ReadLogTest, FollowingALogThroughItsRotations) {
    const struct {
        int limit;
        int rotations;
        bool missed;
    } cases[] = {
        {1, 0, false}, {1, 1, false}, {1, 2, true}, {3, 0, false}, {3, 1, false}, {3, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", rotations " + std::to_string(c.rotations));
        TempTree dir;
        const std::string log = dir.path("EventLog");
        RotatingWriter writer(log, c.limit);
        writer.event(1);
        writer.event(2);
        ReadUserLog reader;
        ASSERT_TRUE(reader.initialize(log.c_str(), c.limit, true));
        EXPECT_EQ(read_one(reader).number, ULOG_GENERIC);
        EXPECT_EQ(read_one(reader).cluster, 1);

        int next = 3;
        for (int r = 0; r < c.rotations; ++r) {
            writer.rotate();
            writer.event(next++);
        }
        writer.event(next++);

        std::vector<int> seen;
        Read r = read_one(reader);
        if (c.missed) {
            EXPECT_EQ(r.outcome, ULOG_MISSED_EVENT);
            // Then from the oldest file still there: the one before the base.
            auto rest = read_all(reader);
            EXPECT_EQ(rest.first, (Clusters{3, 4, 5}));
            EXPECT_EQ(rest.second, ULOG_NO_EVENT);
            continue;
        }
        ASSERT_EQ(r.outcome, ULOG_OK);
        seen.push_back(r.cluster);
        auto rest = read_all(reader);
        seen.insert(seen.end(), rest.first.begin(), rest.first.end());
        EXPECT_EQ(rest.second, ULOG_NO_EVENT);
        Clusters want;
        for (int i = 2; i < next; ++i) want.push_back(i);
        EXPECT_EQ(seen, want);
    }
}

// Runs an action once, just before the reader opens the given file (any
// file when the path is empty).
class OpenTrap {
public:
    OpenTrap(const std::string& path, std::function<void()> action) {
        path_ = path;
        action_ = std::move(action);
        set_read_user_log_open_hook(&OpenTrap::hook);
    }
    ~OpenTrap() {
        set_read_user_log_open_hook(nullptr);
        action_ = nullptr;
    }

private:
    static void hook(const char* opened) {
        if (!action_ || (!path_.empty() && path_ != opened)) return;
        std::function<void()> run = std::move(action_);
        action_ = nullptr;
        run();
    }
    static inline std::string path_;
    static inline std::function<void()> action_;
};

// The log rotates after the reader looked at the base file and before it
// opens it, with the new base file there at once or only later: the reader
// reads on in the file it was in, then in the new one, and a base file
// missing for a moment is no read error.
TEST_F(ReadLogTest, RotationJustBeforeTheOpenLosesNoEvent) {
    for (int limit : {1, 3}) {
        for (bool new_file_at_once : {true, false}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + (new_file_at_once ? ", new file at once" : ", later"));
            TempTree dir;
            const std::string log = dir.path("EventLog");
            RotatingWriter writer(log, limit);
            writer.event(1);
            writer.event(2);
            ReadUserLog reader;
            ASSERT_TRUE(reader.initialize(log.c_str(), limit, true));
            EXPECT_EQ(read_one(reader).number, ULOG_GENERIC);
            EXPECT_EQ(read_one(reader).cluster, 1);
            {
                OpenTrap trap(log, [&] {
                    writer.move_aside();
                    if (!new_file_at_once) return;
                    writer.begin_file();
                    writer.event(10);
                });
                Read r = read_one(reader);
                EXPECT_EQ(r.outcome, ULOG_OK);
                EXPECT_EQ(r.cluster, 2);
            }
            if (!new_file_at_once) {
                EXPECT_EQ(read_one(reader).outcome, ULOG_NO_EVENT);
                writer.begin_file();
                writer.event(10);
            }
            EXPECT_EQ(read_all(reader), std::make_pair(Clusters{10}, static_cast<int>(ULOG_NO_EVENT)));
        }
    }
}

// Stands for a file system that keeps birth times to the second, on which
// every file of a test is made in the same second.
void birth_in_one_second(LogFileStat& status) {
    if (status.birth_seconds == 0) return;
    status.birth_seconds = 1700000000;
    status.birth_nanoseconds = -1;
}

// A log rotated twice, at every pair of points in the reading: between two
// reads or just as the reader opens a file.  The files have the same size
// and were made in the same second, so only what a file is tells them
// apart: every event is read once, in order, and none is reported missed.
TEST_F(ReadLogTest, RotatedFilesOfTheSameSizeAreNotTakenForOneAnother) {
    constexpr int kReads = 14;
    struct HookReset {
        LogFileStatHook before = set_log_file_stat_hook(birth_in_one_second);
        ~HookReset() { set_log_file_stat_hook(before); }
    } hook_reset;
    for (int first = 0; first < kReads; ++first) {
        for (int second = first; second < kReads; ++second) {
            for (bool at_open : {false, true}) {
                SCOPED_TRACE("rotations at reads " + std::to_string(first) + " and " + std::to_string(second) +
                             (at_open ? ", as a file is opened" : ", between reads"));
                TempTree dir;
                const std::string log = dir.path("EventLog");
                RotatingWriter writer(log, 3);
                for (int c = 1; c <= 3; ++c) writer.event(c);
                int rotations = 0;
                auto rotate = [&] {
                    writer.rotate();
                    ++rotations;
                    for (int c = 1; c <= 3; ++c) writer.event(3 * rotations + c);
                };
                ReadUserLog reader;
                ASSERT_TRUE(reader.initialize(log.c_str(), 3, true));
                Clusters seen;
                int others = 0;
                auto take = [&](const Read& r) {
                    if (r.outcome == ULOG_OK && r.number != ULOG_GENERIC) seen.push_back(r.cluster);
                    if (r.outcome != ULOG_OK && r.outcome != ULOG_NO_EVENT) ++others;
                };
                std::unique_ptr<OpenTrap> trap;
                int asked = 0;
                for (int i = 0; i < kReads; ++i) {
                    for (int at : {first, second}) {
                        if (i != at) continue;
                        trap.reset();
                        if (rotations < asked) rotate();  // no open came for the armed one
                        ++asked;
                        if (at_open)
                            trap.reset(new OpenTrap("", rotate));
                        else
                            rotate();
                    }
                    take(read_one(reader));
                }
                trap.reset();
                while (rotations < 2) rotate();
                auto rest = read_all(reader);
                seen.insert(seen.end(), rest.first.begin(), rest.first.end());
                take(Read{rest.second, -1, -1});
                EXPECT_EQ(seen, (Clusters{1, 2, 3, 4, 5, 6, 7, 8, 9}));
                EXPECT_EQ(others, 0);
            }
        }
    }
}

// The reader finishes a file before the next one exists; when it then
// moves on, the log rotates once more just as it opens the base file: the
// file that follows the finished one is found under its new name, by the
// sequence number in its header, and nothing is missed or read twice.
TEST_F(ReadLogTest, TheFileAfterAFinishedOneIsFoundByItsSequence) {
    for (int limit : {1, 3}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        TempTree dir;
        const std::string log = dir.path("EventLog");
        RotatingWriter writer(log, limit);
        writer.event(1);
        ReadUserLog reader;
        ASSERT_TRUE(reader.initialize(log.c_str(), limit, true));
        EXPECT_EQ(read_one(reader).number, ULOG_GENERIC);
        EXPECT_EQ(read_one(reader).cluster, 1);

        writer.move_aside();
        EXPECT_EQ(read_one(reader).outcome, ULOG_NO_EVENT);
        EXPECT_EQ(read_one(reader).outcome, ULOG_NO_EVENT);
        writer.begin_file();
        writer.event(2);
        OpenTrap trap(log, [&] {
            writer.rotate();
            writer.event(3);
        });
        EXPECT_EQ(read_all(reader), std::make_pair(Clusters{2, 3}, static_cast<int>(ULOG_NO_EVENT)));
    }
}

// Starting on a rotating log, the log rotates just as the reader opens what
// was its oldest file: the reader still starts at the oldest file, found by
// the sequence numbers in the headers, and reads every event once.
TEST_F(ReadLogTest, StartingAtTheOldestFileWhileTheLogRotates) {
    const std::string log = path("EventLog");
    RotatingWriter writer(log, 3);
    writer.event(1);
    writer.rotate();
    writer.event(2);
    OpenTrap trap(log + ".1", [&] {
        writer.rotate();
        writer.event(3);
    });
    ReadUserLog reader;
    ASSERT_TRUE(reader.initialize(log.c_str(), 3, true));
    EXPECT_EQ(read_all(reader), std::make_pair(Clusters{1, 2, 3}, static_cast<int>(ULOG_NO_EVENT)));
}

TEST_F(ReadLogTest, TheGlobalLogFromTheConfiguration) {
    ReadUserLog unset(true);
    EXPECT_FALSE(unset.isInitialized());
    EXPECT_EQ(unset.getError(), ReadUserLog::LOG_ERROR_FILE_NOT_FOUND);

    const std::string log = path("EventLog");
    RotatingWriter writer(log, 3);
    writer.event(1);
    writer.rotate();
    writer.event(2);
    param_store("EVENT_LOG", log.c_str());
    param_store("EVENT_LOG_MAX_ROTATIONS", "3");
    ReadUserLog reader(true);
    ASSERT_TRUE(reader.isInitialized());
    EXPECT_EQ(read_all(reader), std::make_pair(Clusters{1, 2}, static_cast<int>(ULOG_NO_EVENT)));
}

// A restore whose identifier was cut at 127 characters cannot recognise
// its file by the header and reports the events as missed.
TEST_F(ReadLogTest, LongIdentifiersAreCutAndWarnedAboutOnce) {
    const std::string log = path("EventLog");
    const std::string id(200, 'q');
    write_file(log, header_text(id, 1) + job_text(1) + job_text(2));
    ReaderStateBuffer state;
    ASSERT_TRUE(ReadUserLog::InitFileState(state));
    ReadUserLog reader;
    ASSERT_TRUE(reader.initialize(log.c_str(), 1, true));
    EXPECT_EQ(read_one(reader).number, ULOG_GENERIC);
    EXPECT_EQ(read_one(reader).cluster, 1);
    ASSERT_TRUE(reader.GetFileState(state));
    ASSERT_TRUE(reader.GetFileState(state));
    EXPECT_EQ(logged("longer than 127 characters"), 1u);
    EXPECT_EQ(strlen(reinterpret_cast<char*>(state.buf) + 580), 127u);

    ReadUserLog restored(state);
    ASSERT_TRUE(restored.isInitialized());
    EXPECT_EQ(read_one(restored).outcome, ULOG_MISSED_EVENT);
    ReadUserLog::UninitFileState(state);
}

// A lock that cannot be had fails the read and names the file; the text
// read logs the failed obtain and reads on.
TEST_F(ReadLogTest, LocksThatCannotBeHad) {
    FileLockSettings saved = file_lock_settings();
    file_lock_settings().via_mutex = false;
    file_lock_settings().max_wait_seconds = 0;
    param_store("ENABLE_USERLOG_LOCKING", "true");
    for (bool xml : {true, false}) {
        SCOPED_TRACE(xml ? "xml" : "text");
        const std::string log = path(xml ? "x.log" : "t.log");
        write_file(log, xml ? job_xml(1) + job_xml(2) : job_text(1) + job_text(2));
        ReadUserLog reader(log.c_str(), false);
        ASSERT_TRUE(reader.isInitialized());
        EXPECT_EQ(read_one(reader).cluster, 1);

        int fd = ::open(log.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        FileLock holder(fd, nullptr, log.c_str());
        ASSERT_TRUE(holder.obtain(WRITE_LOCK));
        Read r = read_one(reader);
        if (xml) {
            EXPECT_EQ(r.outcome, ULOG_RD_ERROR);
            EXPECT_EQ(logged("could not lock " + log + "; the read fails"), 1u);
            holder.release();
            EXPECT_EQ(read_one(reader).cluster, 2);
        } else {
            EXPECT_EQ(r.cluster, 2);
            EXPECT_EQ(logged("could not lock " + log + "; reading unlocked"), 1u);
            holder.release();
        }
        ::close(fd);
    }
    file_lock_settings() = saved;
}

}  // namespace
}  // namespace read_user_log_test
