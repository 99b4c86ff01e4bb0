// The statistics pool: publishing 200 windowed counters into a record
// against writing the same attributes straight into a record, and how
// often window storage is allocated while SetWindowSlots alternates the
// lengths 6 to 10.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/stats/generic_stats.h"
#include "varkel_utils/stats/statistics_pool.h"

namespace {

// The two publishing benchmarks fill a record from identical Entries, one through a pool that
// holds pointers to the counters and one by direct assignment, and both report the record's size
// so that equal work can be checked. The window benchmark uses a counter of its own and recognises
// new storage by the changed address of its first slot.
constexpr int kEntries = 200;

// The vector gets its full size at once and must not grow later, because the pool keeps the
// addresses of its elements. Counter i receives the single sample i + 1, so Counter0 holds 1 and
// Counter199 holds 200.
struct Entries {
    std::vector<stats_windowed<int32_t>> counters;
    std::vector<std::string> names, recent_names;
    Entries() : counters(kEntries) {
        for (int i = 0; i < kEntries; ++i) {
            counters[i].SetWindowSlots(10);
            counters[i].Add(i + 1);
            names.push_back("Counter" + std::to_string(i));
            recent_names.push_back("RecentCounter" + std::to_string(i));
        }
    }
};

void BM_PublishPool(benchmark::State& state) {
    Entries e;
    // Declared after the entries, so it is destroyed before the counters its probes point to.
    StatisticsPool pool;
    for (int i = 0; i < kEntries; ++i) pool.AddProbe(e.names[i].c_str(), &e.counters[i]);
    compat_lodax::Lodax ad;
    for (auto _ : state) {
        pool.PublishInto(ad, SP_LEVEL_ALL);
        benchmark::DoNotOptimize(ad);
    }
    state.counters["attributes"] = static_cast<double>(ad.size());
}
BENCHMARK(BM_PublishPool);

void BM_AssignStraight(benchmark::State& state) {
    Entries e;
    // The record outlives the iterations, as in BM_PublishPool: after the first pass both
    // overwrite existing attributes instead of inserting them. Two names per counter make 400
    // attributes.
    compat_lodax::Lodax ad;
    for (auto _ : state) {
        for (int i = 0; i < kEntries; ++i) {
            ad.AssignValue(e.names[i].c_str(), e.counters[i].value);
            ad.AssignValue(e.recent_names[i].c_str(), e.counters[i].recent);
        }
        benchmark::DoNotOptimize(ad);
    }
    state.counters["attributes"] = static_cast<double>(ad.size());
}
BENCHMARK(BM_AssignStraight);

// range(0): advance one slot between changes (1) or only add samples (0).
void BM_AlternateWindowLengths(benchmark::State& state) {
    const bool advancing = state.range(0) != 0;
    int64_t allocations = 0;
    int64_t changes = 0;
    for (auto _ : state) {
        stats_windowed<int32_t> counter;
        const int32_t* storage = nullptr;
        // Storage is checked first, since slot 0 can be addressed only when there is some.
        auto note = [&] {
            if (counter.window.has_storage() && &counter.window.at_index(0) != storage) {
                storage = &counter.window.at_index(0);
                ++allocations;
            }
        };
        counter.SetWindowSlots(10);
        note();
        for (int round = 0; round < 20; ++round) {
            // Five lengths in 20 rounds give 100 changes per iteration, each one a real change:
            // the window goes from 10 to 6, 10, 7, 9, 8 and then back to 6.
            for (int n : {6, 10, 7, 9, 8}) {
                counter.Add(1);
                if (advancing) counter.AdvanceSlots(1);
                counter.SetWindowSlots(n);
                note();
                ++changes;
            }
        }
        benchmark::DoNotOptimize(counter.recent);
    }
    state.counters["allocs_per_entry"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["changes_per_entry"] = static_cast<double>(changes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AlternateWindowLengths)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
