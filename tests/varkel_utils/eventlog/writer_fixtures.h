// What the writer tests share: the reader tests' fixture (real files, a
// simulated clock, an empty configuration and a debug log in a file), a
// job record, and reading back a written file with the log reader.
#ifndef TESTS_VARKEL_UTILS_EVENTLOG_WRITER_FIXTURES_H
#define TESTS_VARKEL_UTILS_EVENTLOG_WRITER_FIXTURES_H

#include <memory>
#include <string>
#include <vector>

#include "reader_fixtures.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/eventlog/write_user_log.h"

namespace writer_test {

using reader_test::aborted_event;
using reader_test::read_file;

class WriterTest : public reader_test::ReaderTest {
protected:
    void SetUp() override {
        ReaderTest::SetUp();
        param_store("EVENT_LOG_ROTATION_LOCK", path("EventLogLock").c_str());
    }
    // A global log at name, with the settings given as pairs.
    void global_log(const std::string& name, const std::vector<std::pair<const char*, const char*>>& settings) {
        param_store("EVENT_LOG", path(name).c_str());
        for (const auto& s : settings) param_store(s.first, s.second);
    }
};

// Writes one aborted event (cluster in the event is replaced by the
// writer's); the writer's answer.
inline bool write_aborted(WriteUserLog& writer, const compat_lodax::Lodax* job_ad = nullptr) {
    std::unique_ptr<ULogEvent> event(aborted_event(1));
    return writer.writeEvent(event.get(), job_ad);
}

// Every event of a file, read with the log reader (no rotations).
inline std::vector<std::unique_ptr<ULogEvent>> read_events(const std::string& file) {
    std::vector<std::unique_ptr<ULogEvent>> events;
    ReadUserLog reader;
    if (!reader.initialize(file.c_str(), false, false, true)) return events;
    for (;;) {
        ULogEvent* event = nullptr;
        if (reader.readEvent(event) != ULOG_OK) break;
        events.emplace_back(event);
    }
    return events;
}

}  // namespace writer_test

#endif
