// What the reader tests share: real log files in a fresh directory, written
// with the event classes; a simulated clock whose sleeps are recorded and
// advance it (and may let a scripted writer act); an empty configuration and
// a debug log in a file (the configuration tests' fixture); a writer that rotates a log the way the global log
// is rotated (renaming ".1" to ".2" and so on, the base file last, then a new
// file with a header).
#ifndef TESTS_VARKEL_UTILS_EVENTLOG_READER_FIXTURES_H
#define TESTS_VARKEL_UTILS_EVENTLOG_READER_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../files/temp_tree.h"
#include "../lodax_ext/logged_config_fixture.h"
#include "event_fixtures.h"
#include "platform/clock_seam.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/read_user_log.h"
#include "varkel_utils/eventlog/internal/user_log_header.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"

namespace reader_test {

// ------------------------------------------------------------ clock

// A clock that only moves when someone sleeps (or a test moves it).
struct SimClock {
    static inline int64_t seconds = 1700000000;
    static inline int32_t micros = 0;
    static inline std::vector<int> sleeps;
    // Called after each sleep has moved the clock; tests let writers act.
    static inline std::function<void()> on_sleep;
    // Called on every read of the precise clock.
    static inline std::function<void()> on_precise;

    static void advance_ms(int64_t ms) {
        int64_t total = micros + ms * 1000;
        seconds += total / 1000000;
        micros = static_cast<int32_t>(total % 1000000);
    }
    static int64_t now_ms() { return seconds * 1000 + micros / 1000; }
    static void install() {
        seconds = 1700000000;
        micros = 0;
        sleeps.clear();
        on_sleep = nullptr;
        on_precise = nullptr;
        ClockSeam seam = system_clock_services();
        seam.now = [] { return seconds; };
        seam.precise = [](int64_t* s, int32_t* us) {
            if (on_precise) on_precise();
            *s = seconds;
            *us = micros;
        };
        seam.sleep_ms = [](int ms) {
            sleeps.push_back(ms);
            // A zero sleep still lets a real clock tick on.
            if (ms > 0)
                advance_ms(ms);
            else
                micros += 1;
            if (on_sleep) on_sleep();
        };
        set_clock_services(seam);
    }
    static void uninstall() {
        on_sleep = nullptr;
        on_precise = nullptr;
        reset_clock_services();
    }
};

// ------------------------------------------------------------ events

inline std::string generic_text(const std::string& info) {
    GenericEvent e;
    e.cluster = 7;
    e.proc = 0;
    e.subproc = 0;
    e.eventTime = eventlog_test::utc_seconds(2024, 3, 4, 5, 6, 7);
    e.setInfo(info.c_str());
    return eventlog_test::event_text(e, ULOG_FORMAT_ISO_DATE | ULOG_FORMAT_UTC);
}

// A job event whose cluster tells the tests which one was read.
inline JobAbortedEvent* aborted_event(int cluster) {
    JobAbortedEvent* e = new JobAbortedEvent();
    e->cluster = cluster;
    e->proc = 0;
    e->subproc = 0;
    e->eventTime = eventlog_test::utc_seconds(2024, 3, 4, 5, 6, 7);
    e->setReason("removed by the queue owner");
    return e;
}
inline std::string job_text(int cluster) {
    std::unique_ptr<JobAbortedEvent> e(aborted_event(cluster));
    return eventlog_test::event_text(*e, ULOG_FORMAT_ISO_DATE | ULOG_FORMAT_UTC);
}
inline std::string job_xml(int cluster) {
    std::unique_ptr<JobAbortedEvent> e(aborted_event(cluster));
    std::unique_ptr<compat_lodax::Lodax> record(e->toLodax(true));
    std::string out;
    if (record) formatAdAsXml(out, *record);
    return out;
}

inline std::string header_text(const std::string& id, int sequence, int64_t file_offset = 0, int64_t event_offset = 0) {
    UserLogHeader h;
    h.setId(id);
    h.setSequence(sequence);
    h.setCtime(1700000000);
    h.setFileOffset(file_offset);
    h.setEventOffset(event_offset);
    h.setMaxRotation(1);
    h.setCreatorName("fixture");
    GenericEvent e;
    e.cluster = e.proc = e.subproc = -1;
    e.eventTime = eventlog_test::utc_seconds(2024, 3, 4, 5, 6, 7);
    h.formatHeaderEvent(e);
    return eventlog_test::event_text(e, ULOG_FORMAT_ISO_DATE | ULOG_FORMAT_UTC);
}

// ------------------------------------------------------------ files

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
inline void append_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

using eventlog_test::crlf;

// Writes a log as the global log's writer does: every file starts with a
// header naming a new identifier and the next sequence; a rotation renames
// the predecessors up one, the base file to ".1" (or ".old"), and starts a
// new base file.
class RotatingWriter {
public:
    RotatingWriter(const std::string& path, int max_rotations) : path_(path), max_(max_rotations) { begin_file(); }

    void event(int cluster) { append_file(path_, job_text(cluster)); }

    void rotate() {
        move_aside();
        begin_file();
    }
    // The first half of a rotation: the base file gets its predecessor's
    // name and, until begin_file, no file has the base name.
    void move_aside() {
        if (max_ < 2) {
            ASSERT_EQ(::rename(path_.c_str(), (path_ + ".old").c_str()), 0);
        } else {
            for (int i = max_; i >= 2; --i) {
                std::string from = path_ + "." + std::to_string(i - 1);
                if (TempTree::exists(from)) ::rename(from.c_str(), (path_ + "." + std::to_string(i)).c_str());
            }
            ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
        }
    }
    // A new base file with the next header.
    void begin_file() {
        ++sequence_;
        id_ = "fixture.log." + std::to_string(sequence_);
        write_file(path_, header_text(id_, sequence_));
    }
    const std::string& id() const { return id_; }

private:
    std::string path_;
    int max_;
    int sequence_ = 0;
    std::string id_;
};

// ------------------------------------------------------------ fixture

class ReaderTest : public LoggedConfigTest {
protected:
    void SetUp() override {
        LoggedConfigTest::SetUp();
        SimClock::install();
    }
    void TearDown() override {
        SimClock::uninstall();
        LoggedConfigTest::TearDown();
    }

    std::string path(const std::string& name) const { return tree_.path(name); }
};

// One read: the outcome, and the cluster of the event (-1 when none).
struct Read {
    int outcome;
    int cluster;
    int number;
};
inline Read read_one(ReadUserLog& reader) {
    ULogEvent* event = nullptr;
    int outcome = reader.readEvent(event);
    std::unique_ptr<ULogEvent> owned(event);
    if (outcome != ULOG_OK) return {outcome, -1, -1};
    return {outcome, owned ? owned->cluster : -1, owned ? owned->eventNumber : -1};
}

// Reads until the first outcome other than ULOG_OK: the clusters read of
// job events (header events are skipped) and that last outcome.
inline std::pair<std::vector<int>, int> read_all(ReadUserLog& reader) {
    std::vector<int> clusters;
    for (;;) {
        Read r = read_one(reader);
        if (r.outcome != ULOG_OK) return {clusters, r.outcome};
        if (r.number != ULOG_GENERIC) clusters.push_back(r.cluster);
    }
}

}  // namespace reader_test

#endif
