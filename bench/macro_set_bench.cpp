// Lookup speed of the macro set, the path every configuration read takes:
// a name in the sorted part (binary search), a name in the unsorted tail
// (linear scan after the sorted part misses), a PREFIX.NAME entry found
// through the context's program name, and a name answered by the compiled
// defaults.  The set holds 1000 entries, about what a site configuration
// plus the detected values give.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/param_defaults.h"

namespace {

const int kEntries = 1000;
const int kTail = 24;

struct Fixture {
    MacroSet set;
    std::vector<MacroDefaultCounters> counters;
    MacroDefaults defaults;
    std::vector<std::string> sorted_names, tail_names, bare_names, default_names;

    Fixture() {
        counters.assign(static_cast<size_t>(kParamDefaultCount), MacroDefaultCounters{0, 0});
        defaults = {kParamDefaultCount, kParamDefaultRows, counters.data()};
        set.defaults = &defaults;
        set.options = MACRO_SET_KEEP_META;
        MacroEvalContext ctx{};
        for (int i = 0; i < kEntries; ++i) {
            std::string name = (i % 2 ? "MASTER.SETTING_" : "SITE_SETTING_") + std::to_string(i * 7919 % 10007);
            macro_insert(name.c_str(), "some value", set, kEnvironmentMacroSource, ctx);
            if (i % 2) {
                bare_names.push_back(name.substr(7));
            } else {
                sorted_names.push_back(name);
            }
        }
        macro_set_sort(set);
        for (int i = 0; i < kTail; ++i) {
            tail_names.push_back("LATE_SETTING_" + std::to_string(i));
            macro_insert(tail_names.back().c_str(), "late", set, kEnvironmentMacroSource, ctx);
        }
        for (int i = 0; i < kParamDefaultCount; i += 13) {
            if (kParamDefaultRows[i].def != nullptr) default_names.push_back(kParamDefaultRows[i].key);
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void run_lookups(benchmark::State& state, const std::vector<std::string>& names, const char* subsys) {
    Fixture& f = fixture();
    MacroEvalContext ctx{};
    ctx.subsys = subsys;
    ctx.use_mask = 2;
    size_t i = 0;
    for (auto _ : state) {
        const char* value = macro_lookup(names[i].c_str(), f.set, ctx);
        benchmark::DoNotOptimize(value);
        if (++i == names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SortedHit(benchmark::State& state) { run_lookups(state, fixture().sorted_names, nullptr); }
void BM_TailHit(benchmark::State& state) { run_lookups(state, fixture().tail_names, nullptr); }
// The bare name is given; the context's program name makes it MASTER.NAME.
void BM_PrefixedName(benchmark::State& state) { run_lookups(state, fixture().bare_names, "MASTER"); }
void BM_DefaultHit(benchmark::State& state) { run_lookups(state, fixture().default_names, nullptr); }

BENCHMARK(BM_SortedHit);
BENCHMARK(BM_TailHit);
BENCHMARK(BM_PrefixedName);
BENCHMARK(BM_DefaultHit);

}  // namespace

BENCHMARK_MAIN();
