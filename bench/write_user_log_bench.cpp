// Cost of writing job event logs: a writer appending to a job's log with
// locking on and fsync off, against a plain O_APPEND write of the same
// formatted bytes in the same run; beside them the writer with fsync on, a
// global log that is opened and closed for every event, and a global log
// rotating every 64 KiB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/write_user_log.h"

namespace {

std::string scratch_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/varkel_write_bench_XXXXXX";
        const char* made = mkdtemp(tmpl);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

JobAbortedEvent& the_event() {
    static JobAbortedEvent event;
    event.setReason("removed by the queue owner");
    return event;
}

void job_log_bench(benchmark::State& state, const char* name, bool fsync) {
    param_store("ENABLE_USERLOG_LOCKING", "true");
    param_store("ENABLE_USERLOG_FSYNC", fsync ? "true" : "false");
    param_store("EVENT_LOG", "");
    std::string log = scratch_dir() + "/" + name;
    WriteUserLog writer;
    if (!writer.initialize(log.c_str(), 1, 0, 0)) state.SkipWithError("initialize");
    for (auto _ : state) benchmark::DoNotOptimize(writer.writeEvent(&the_event()));
    unlink(log.c_str());
}

void BM_WriterJobLogLocked(benchmark::State& state) { job_log_bench(state, "job_locked.log", false); }
BENCHMARK(BM_WriterJobLogLocked);

void BM_RawAppendSameBytes(benchmark::State& state) {
    std::string text;
    the_event().cluster = 1;
    the_event().formatEventText(text, 0);
    text += "...\n";
    std::string log = scratch_dir() + "/raw.log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0664);
    for (auto _ : state) benchmark::DoNotOptimize(write(fd, text.data(), text.size()));
    close(fd);
    unlink(log.c_str());
}
BENCHMARK(BM_RawAppendSameBytes);

void BM_WriterJobLogFsync(benchmark::State& state) { job_log_bench(state, "job_fsync.log", true); }
BENCHMARK(BM_WriterJobLogFsync);

void global_log_bench(benchmark::State& state, const char* name, const char* max_size) {
    std::string base = scratch_dir() + "/" + name;
    param_store("ENABLE_USERLOG_FSYNC", "false");
    param_store("EVENT_LOG", base.c_str());
    param_store("EVENT_LOG_LOCKING", "true");
    param_store("EVENT_LOG_MAX_SIZE", max_size);
    param_store("EVENT_LOG_ROTATION_LOCK", (base + ".lock").c_str());
    WriteUserLog writer;
    if (!writer.initialize(1, 0, 0)) state.SkipWithError("initialize");
    for (auto _ : state) benchmark::DoNotOptimize(writer.writeEvent(&the_event()));
    for (const char* suffix : {"", ".old", ".lock"}) unlink((base + suffix).c_str());
}

void BM_GlobalLogForceClosed(benchmark::State& state) { global_log_bench(state, "GlobalClosed", "2000000000"); }
BENCHMARK(BM_GlobalLogForceClosed);

void BM_GlobalLogRotating64K(benchmark::State& state) { global_log_bench(state, "GlobalRotating", "65536"); }
BENCHMARK(BM_GlobalLogRotating64K);

}  // namespace

BENCHMARK_MAIN();
