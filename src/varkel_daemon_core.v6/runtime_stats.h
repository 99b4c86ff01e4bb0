// How the event loop spends its time: the framework object's runtime
// statistics (DaemonCore::RuntimeStats), the scope timer ScopedRuntimeProbe,
// and the self-monitor that samples the process's own resource use and drives
// the statistics clock.  The loop updates the record's own entries in place;
// handlers are timed through one lookup by name of a summary made when the
// handler was registered.
//
// Invariants:
// - with `enabled` false nothing is registered and every recording
//   operation returns at once;
// - RecentWindowMax is a multiple of RecentWindowQuantum after Reconfigure,
//   and every windowed entry has RecentWindowMax / RecentWindowQuantum slots;
// - the name-lookup summaries are process-wide (the lookups feed them
//   through the resolver's recording hook, framework object or not); the
//   pool only references them;
// - everything runs on the framework's thread under its big lock.
#ifndef VARKEL_DAEMON_CORE_RUNTIME_STATS_H
#define VARKEL_DAEMON_CORE_RUNTIME_STATS_H

#include <cstdint>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/stats/generic_stats.h"
#include "varkel_utils/stats/moving_average.h"
#include "varkel_utils/stats/statistics_pool.h"

// The code word of the per-handler summaries: a sample summary of count and
// runtime, verbose, skipped while zero.
constexpr int kHandlerProbeCode = 0x1020600;

class DaemonCore::RuntimeStats {
public:
    RuntimeStats();
    ~RuntimeStats();
    RuntimeStats(const RuntimeStats&) = delete;
    RuntimeStats& operator=(const RuntimeStats&) = delete;

    int64_t StatsLifetime = 0;
    int64_t StatsLastUpdateTime = 0;
    int64_t RecentStatsLifetime = 0;
    stats_windowed<double> SelectWaittime;
    stats_windowed<double> SignalRuntime;
    stats_windowed<double> TimerRuntime;
    stats_windowed<double> SocketRuntime;
    stats_windowed<double> PipeRuntime;
    stats_windowed<int32_t> Signals;
    stats_peak_value<int32_t> TimersFired;
    stats_windowed<int32_t> SockMessages;
    stats_windowed<int32_t> PipeMessages;
    stats_windowed<int32_t> DebugOuts;
    stats_windowed<int32_t> PipeWakeups;
    stats_peak_value<int32_t> UdpQueueDepth;
    stats_windowed<sample_summary> PumpCycle;
    stats_rate_average<int32_t> Commands;
    StatisticsPool Pool;
    classy_counted_ptr<stats_ema_config> ema_config;
    int64_t LastClearTime = 0;
    int64_t RecentStatsTickTime = 0;
    int32_t RecentWindowMax = 0;
    int32_t RecentWindowQuantum = 0;
    int DefaultPublishFlags = -1;
    bool enabled = false;

    void InitializeStats(bool enable);
    void Clear();
    void Reconfigure();
    void SetRecentWindow(int seconds);
    // Moves the statistics clock; now 0 is the present.  Returns the time used.
    int64_t Tick(int64_t now = 0);

    void Publish(compat_lodax::Lodax& record);
    void Publish(compat_lodax::Lodax& record, const char* config_text);
    void Publish(compat_lodax::Lodax& record, int flags);
    void Unpublish(compat_lodax::Lodax& record);

    // The entry registered under name, made when absent; null while disabled.
    void* CreateHandlerProbe(const char* category, const char* name, int code_word);
    // The present high-resolution time; the handler's summary (when there
    // is one) takes now - start.  Nothing is created.
    double RecordHandlerRuntime(const char* name, double start);
    double RecordRuntimeSince(const char* name, int flags, double start);
    double RecordSample(const char* name, int flags, double value);
    void AddToAnyProbe(const char* name, int n);
    void AddToCount(const char* name, int32_t n);
    void AddToCount64(const char* name, int64_t n);
    void AddToRate(const char* name, int32_t n);

    // Slots a windowed entry gets.
    int windowSlots() const { return RecentWindowQuantum > 0 ? RecentWindowMax / RecentWindowQuantum : 0; }

private:
    void registerEntries();
    template <typename K>
    K* probeOfKind(const char* name);
};

// Seconds per window slot: the first of STATISTICS_WINDOW_QUANTUM_DAEMONCORE,
// STATISTICS_WINDOW_QUANTUM_DC that is set, else STATISTICS_WINDOW_QUANTUM.
int statistics_window_quantum();

// The process-wide summaries of name-lookup durations (DCNameResolve and
// its Fast, Slow and Fail companions).
stats_windowed<sample_summary>& dc_name_resolve_summary(NameResolveProbe which);
// Connects the resolver's and the file flushes' recording hooks to the
// framework's summaries (idempotent).  A daemon's or a test program's
// start-up calls it; making the statistics installs nothing.
void install_runtime_statistics_hooks();

// Times its scope into a windowed summary under name ("DC_Func" + name),
// when a framework object with statistics enabled exists.
class ScopedRuntimeProbe {
public:
    ScopedRuntimeProbe(const char* name, int flags);
    ~ScopedRuntimeProbe();
    ScopedRuntimeProbe(const ScopedRuntimeProbe&) = delete;
    ScopedRuntimeProbe& operator=(const ScopedRuntimeProbe&) = delete;

private:
    stats_windowed<sample_summary>* probe_ = nullptr;
    double start_ = 0;
};

using FunctionRuntimeProbe = ScopedRuntimeProbe;

// Samples the process's own resource use on a framework timer.
class SelfMonitor : public Service {
public:
    int64_t sample_time = -1;
    double cpu_usage = -1.0;
    uint32_t image_size = 0;
    uint32_t resident_size = 0;
    int32_t user_cpu_seconds = -1;
    int32_t system_cpu_seconds = -1;
    int32_t age_seconds = -1;
    int32_t registered_sockets = 0;
    int32_t security_sessions = 0;
    int32_t timer_id = -1;
    bool monitoring = false;

    void Enable();
    void Disable();
    void Collect();
    // False when no record is given.
    bool Export(compat_lodax::Lodax* record, bool verbose);
    // The timer's handler: a sample, a tick, the debug-log message count.
    void run();
};

#endif
