// The local security policy that a daemon asks for on every incoming
// command: a hit in SecMan's memo against a rebuild of the same policy from
// the configuration, in the same run.  The counter "lookups" is the number
// of security settings looked up per request, counted through the settings
// seam: a hit must make none.
#include <benchmark/benchmark.h>

#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/security_settings.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

long g_lookups = 0;

// A daemon's usual settings: a few keys at the DEFAULT level.
void configure() {
    param_table_set("SEC_DEFAULT_AUTHENTICATION", "REQUIRED");
    param_table_set("SEC_DEFAULT_INTEGRITY", "REQUIRED");
    param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "KERBEROS,NTSSPI");
    count_security_setting_lookups(&g_lookups);
}

void BM_PolicyMemoHit(benchmark::State& state) {
    configure();
    SecMan manager;
    compat_lodax::Lodax* record = nullptr;
    manager.cachedSecurityPolicyAd(WRITE, record);
    g_lookups = 0;
    for (auto _ : state) {
        manager.cachedSecurityPolicyAd(WRITE, record);
        benchmark::DoNotOptimize(record);
    }
    state.counters["lookups"] = benchmark::Counter(static_cast<double>(g_lookups), benchmark::Counter::kAvgIterations);
    reset_security_settings();
}

void BM_PolicyRebuild(benchmark::State& state) {
    configure();
    SecMan manager;
    g_lookups = 0;
    for (auto _ : state) {
        compat_lodax::Lodax record;
        manager.FillInSecurityPolicyAd(WRITE, &record);
        benchmark::DoNotOptimize(record);
    }
    state.counters["lookups"] = benchmark::Counter(static_cast<double>(g_lookups), benchmark::Counter::kAvgIterations);
    reset_security_settings();
}

BENCHMARK(BM_PolicyMemoHit);
BENCHMARK(BM_PolicyRebuild);

}  // namespace

BENCHMARK_MAIN();
