// Cost of reading job event logs: a per-job reader over 1,000,000 text
// events against a plain fgets pass over the same file in the same run; the
// same reader over XML events; a reader that follows rotation (reopening and
// matching the file on every read).  The clock seam counts sleeps, so a run
// shows whether a clean log ever took the 1000 ms retry (it must not).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock_seam.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/read_user_log.h"
#include "varkel_utils/eventlog/termination_events.h"
#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"

namespace {

constexpr int kTextEvents = 1000000;
constexpr int kXmlEvents = 100000;
constexpr int kRotatingEvents = 100000;

std::atomic<long> g_sleeps{0};
std::vector<std::string> g_made;  // removed at exit

void count_sleeps() {
    ClockSeam seam = system_clock_services();
    seam.sleep_ms = [](int ms) {
        g_sleeps.fetch_add(1);
        system_clock_services().sleep_ms(ms);
    };
    set_clock_services(seam);
}

// Four kinds of event in turn, as a job's life writes them.
std::unique_ptr<ULogEvent> nth_event(int i) {
    std::unique_ptr<ULogEvent> e;
    switch (i % 4) {
        case 0: {
            auto* s = new SubmitEvent();
            s->setSubmitHost("<192.168.0.10:9618?addrs=192.168.0.10-9618>");
            e.reset(s);
            break;
        }
        case 1: {
            auto* x = new ExecuteEvent();
            x->setExecuteHost("<192.168.0.11:9618?addrs=192.168.0.11-9618>");
            e.reset(x);
            break;
        }
        case 2: e.reset(new JobTerminatedEvent()); break;
        default: {
            auto* a = new JobAbortedEvent();
            a->setReason("removed by the queue owner");
            e.reset(a);
            break;
        }
    }
    e->cluster = 1000 + i / 4;
    e->proc = 0;
    e->subproc = 0;
    e->eventTime = 1700000000 + i;
    return e;
}

std::string make_log(bool xml, int count) {
    char tmpl[] = "/tmp/varkel_read_bench_XXXXXX";
    int fd = mkstemp(tmpl);
    FILE* out = fdopen(fd, "wb");
    std::string text;
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<ULogEvent> e = nth_event(i);
        text.clear();
        if (xml) {
            std::unique_ptr<compat_lodax::Lodax> record(e->toLodax(true));
            if (record) formatAdAsXml(text, *record);
        } else {
            e->formatEventText(text, ULOG_FORMAT_ISO_DATE | ULOG_FORMAT_UTC);
            text += "...\n";
        }
        fwrite(text.data(), 1, text.size(), out);
    }
    fclose(out);
    g_made.push_back(tmpl);
    return tmpl;
}

const std::string& text_log() {
    static const std::string path = make_log(false, kTextEvents);
    return path;
}

void read_all(benchmark::State& state, ReadUserLog& reader, long expected) {
    long events = 0;
    ULogEvent* event = nullptr;
    while (reader.readEvent(event) == ULOG_OK) {
        delete event;
        ++events;
    }
    if (events != expected) state.SkipWithError("wrong event count");
    state.SetItemsProcessed(state.items_processed() + events);
}

void BM_ReaderTextPerJob(benchmark::State& state) {
    count_sleeps();
    const std::string& path = text_log();
    long before = g_sleeps.load();
    for (auto _ : state) {
        ReadUserLog reader(path.c_str(), true);
        read_all(state, reader, kTextEvents);
    }
    state.counters["retries"] = static_cast<double>(g_sleeps.load() - before);
    reset_clock_services();
}
BENCHMARK(BM_ReaderTextPerJob)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainFgets(benchmark::State& state) {
    const std::string& path = text_log();
    char line[8192];
    for (auto _ : state) {
        FILE* in = fopen(path.c_str(), "rb");
        long ends = 0;
        while (fgets(line, sizeof line, in)) {
            if (line[0] == '.' && line[1] == '.' && line[2] == '.') ++ends;
        }
        fclose(in);
        if (ends != kTextEvents) state.SkipWithError("wrong event count");
        state.SetItemsProcessed(state.items_processed() + ends);
    }
}
BENCHMARK(BM_PlainFgets)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReaderXmlPerJob(benchmark::State& state) {
    static const std::string path = make_log(true, kXmlEvents);
    for (auto _ : state) {
        ReadUserLog reader(path.c_str(), true);
        read_all(state, reader, kXmlEvents);
    }
}
BENCHMARK(BM_ReaderXmlPerJob)->Unit(benchmark::kMillisecond)->Iterations(3);

// The global log's way: the file is closed after every read, reopened and
// matched against the saved identity before the next.
void BM_ReaderTextRotating(benchmark::State& state) {
    static const std::string path = make_log(false, kRotatingEvents);
    for (auto _ : state) {
        ReadUserLog reader;
        if (!reader.initialize(path.c_str(), 1, true, true)) state.SkipWithError("initialize failed");
        read_all(state, reader, kRotatingEvents);
    }
}
BENCHMARK(BM_ReaderTextRotating)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& path : g_made) unlink(path.c_str());
    return 0;
}
