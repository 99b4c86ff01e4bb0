// Framework pipes under load.
// - A child writes 10 MB into a registered pipe whose handler reads and
//   drops it: the daemon's resident size over the run, and how late a
//   100 ms tick (pump work queued by another thread every 100 ms) runs
//   while the data flows.
// - 1 MiB given to `cat` through Write_Child_Stdin (4096-byte pipe), against
//   the same bytes written to `cat` over a plain 4096-byte pipe, each timed
//   from the first byte handed over until `cat` has ended (the start of the
//   child is not counted); both check that the copy `cat` wrote is intact.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/handle_waiter.h"
#include "resident_size.h"
#include "platform/process_spawn.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/log/dprintf_setup.h"

namespace {

using Clock = std::chrono::steady_clock;

// A framework signal that does nothing: raised by the reaper, it keeps the
// rest of that cycle from waiting (there is no timer to end the wait).
constexpr int kNoWaitSignal = 50003;
int ignore_signal(Service*, int) { return 0; }

bool g_reaped = false;
int note_reaped(Service*, int, int) {
    g_reaped = true;
    daemon_core_instance->Send_Signal(getpid(), kNoWaitSignal);
    return 0;
}

DaemonCore* make_daemon(int* reaper) {
    param_table_set("IPV4_ADDRESS", "127.0.0.1");
    if (const char* log = getenv("PIPES_BENCH_LOG")) {
        param_table_set("TOOL_DEBUG", "D_DAEMONCORE D_COMMAND D_FULLDEBUG");
        configure_debug_log_for_tool("TOOL", log);
    }
    auto* dc = new DaemonCore();
    dc->InitAsyncPipe();
    dc->Register_Signal(DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS",
                        static_cast<SignalHandlerMethod>(&DaemonCore::HandleDC_SERVICEWAITPIDS),
                        "HandleDC_SERVICEWAITPIDS()", dc);
    dc->Register_Signal(kNoWaitSignal, "no wait", ignore_signal, "ignore_signal");
    *reaper = dc->Register_Reaper("bench reaper", note_reaped, "note_reaped");
    g_reaped = false;
    return dc;
}

// ---- 10 MB through a registered pipe

long long g_received = 0;
bool g_eof = false;

// One read per call, as the capture handler does: the loop stays free for
// the rest between reads.
int drain(Service*, int pipe_end) {
    static char buffer[65536];
    int n = daemon_core_instance->Read_Pipe(pipe_end, buffer, sizeof buffer);
    if (n > 0) g_received += n;
    if (n == 0) {
        g_eof = true;
        daemon_core_instance->Close_Pipe(pipe_end);
    }
    return 1;
}

struct Tick {
    Clock::time_point queued;
    std::atomic<long long>* worst_us;
};

void tick_ran(void* object, void*) {
    Tick* tick = static_cast<Tick*>(object);
    long long late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - tick->queued).count();
    if (late > tick->worst_us->load()) tick->worst_us->store(late);
    delete tick;
}

void BM_RegisteredPipeFromChild10MB(benchmark::State& state) {
    constexpr long long kBytes = 10 * 1000 * 1000;
    long rss_growth = 0;
    std::atomic<long long> worst_us{0};
    for (auto _ : state) {
        int reaper = 0;
        DaemonCore* dc = make_daemon(&reaper);
        g_received = 0;
        g_eof = false;
        int ends[2];
        dc->Create_Pipe(ends, true, false, true, false, 65536);
        ArgumentList args;
        args.add("head");
        args.add("-c");
        args.add(std::to_string(kBytes).c_str());
        args.add("/dev/zero");
        int fds[3] = {-1, ends[1], -1};
        const long start_kb = resident_kb();
        std::atomic<long> peak_kb{start_kb};
        std::atomic<bool> running{true};
        std::thread ticker([&] {
            while (running.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                long now_kb = resident_kb();
                if (now_kb > peak_kb.load()) peak_kb.store(now_kb);
                daemon_core_instance->QueuePumpWork(tick_ran, new Tick{Clock::now(), &worst_us}, nullptr);
            }
        });
        int pid = dc->Create_Process("/usr/bin/head", args, 1, reaper, 0, 0, nullptr, nullptr, nullptr, nullptr, fds);
        dc->Close_Pipe(ends[1]);
        dc->Register_Pipe(ends[0], "10 MB", drain, "drain");
        while (pid > 0 && !(g_eof && g_reaped)) dc->RunCycles(1);
        running.store(false);
        ticker.join();
        dc->RunCycles(1);  // the last tick
        rss_growth = std::max(rss_growth, peak_kb.load() - start_kb);
        if (g_received != kBytes) state.SkipWithError("short read");
        delete dc;
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
    state.counters["rss_growth_kB"] = static_cast<double>(rss_growth);
    state.counters["tick_late_max_ms"] = static_cast<double>(worst_us.load()) / 1000.0;
}
BENCHMARK(BM_RegisteredPipeFromChild10MB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- 1 MiB to cat

constexpr size_t kStdinBytes = 1 << 20;

std::string stdin_text() {
    std::string text(kStdinBytes, ' ');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 13 + i / 4093) % 26);
    return text;
}

std::string file_text(const char* path) {
    std::string text;
    FILE* f = fopen(path, "rb");
    if (!f) return text;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}

const char kCopy[] = "/tmp/varkel_pipes_bench_copy";

void BM_WriteChildStdinToCat(benchmark::State& state) {
    const std::string text = stdin_text();
    bool intact = true;
    for (auto _ : state) {
        int reaper = 0;
        DaemonCore* dc = make_daemon(&reaper);
        int out = open(kCopy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ArgumentList args;
        args.add("cat");
        int fds[3] = {-10, out, -1};
        int pid = dc->Create_Process("/bin/cat", args, 1, reaper, 0, 0, nullptr, nullptr, nullptr, nullptr, fds);
        close(out);
        const auto begin = Clock::now();
        dc->Write_Child_Stdin(pid, text.c_str());
        while (pid > 0 && !g_reaped) dc->RunCycles(1);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        delete dc;
        intact = intact && file_text(kCopy) == text;
    }
    unlink(kCopy);
    if (!intact) state.SkipWithError("copy differs");
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(kStdinBytes));
}
BENCHMARK(BM_WriteChildStdinToCat)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_PlainPipeToCat(benchmark::State& state) {
    const std::string text = stdin_text();
    bool intact = true;
    for (auto _ : state) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) break;
        fcntl(p[1], F_SETPIPE_SZ, 4096);
        int out = open(kCopy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const char* const argv[] = {"cat", nullptr};
        platform::SpawnRequest request;
        request.path = "/bin/cat";
        request.argv = argv;
        request.std_fds[0] = p[0];
        request.std_fds[1] = out;
        platform::SpawnedProcess child;
        bool spawned = platform::spawn_process(request, &child);
        close(p[0]);
        close(out);
        const auto begin = Clock::now();
        size_t done = 0;
        while (spawned && done < text.size()) {
            ssize_t n = write(p[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(p[1]);
        uint32_t status = 0;
        if (spawned) {
            platform::pidfd_exit_status(child.pidfd, &status);
            close(child.pidfd);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        intact = intact && file_text(kCopy) == text;
    }
    unlink(kCopy);
    if (!intact) state.SkipWithError("copy differs");
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(kStdinBytes));
}
BENCHMARK(BM_PlainPipeToCat)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
