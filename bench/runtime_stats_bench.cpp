// Timing one handler run into the framework's runtime statistics
// (RecordHandlerRuntime: a lookup by name in the pool and a sample added to
// the handler's summary, plus the clock read it returns) against a plain
// hash-map lookup of the same name with an add, among 100 registered
// handler names.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/runtime_stats.h"

namespace {

constexpr int kHandlers = 100;

std::vector<std::string> handler_names() {
    std::vector<std::string> names;
    for (int i = 0; i < kHandlers; ++i) names.push_back("Service::handler_" + std::to_string(i) + "()");
    return names;
}

void BM_RecordHandlerRuntime(benchmark::State& state) {
    std::unique_ptr<DaemonCore> dc(new DaemonCore());
    DaemonCore::RuntimeStats& stats = dc->dcStats();
    stats.InitializeStats(true);
    std::vector<std::string> names = handler_names();
    for (const std::string& n : names) stats.CreateHandlerProbe("Timer", n.c_str(), kHandlerProbeCode);
    const char* name = names[kHandlers / 2].c_str();
    double start = 0;
    for (auto _ : state) {
        start = stats.RecordHandlerRuntime(name, start);
        benchmark::DoNotOptimize(start);
    }
}
BENCHMARK(BM_RecordHandlerRuntime);

void BM_PlainHashMapAdd(benchmark::State& state) {
    std::unordered_map<std::string, double> sums;
    std::vector<std::string> names = handler_names();
    for (const std::string& n : names) sums[n] = 0;
    const char* name = names[kHandlers / 2].c_str();
    for (auto _ : state) {
        auto it = sums.find(name);
        if (it != sums.end()) it->second += 1.0;
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_PlainHashMapAdd);

}  // namespace

BENCHMARK_MAIN();
