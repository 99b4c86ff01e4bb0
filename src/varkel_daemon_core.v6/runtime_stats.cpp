// The runtime statistics record: registrations, configuration, the
// statistics clock, publication and the recording operations; the scope
// timer; and the process-wide name-lookup summaries the resolver feeds.
#include "varkel_daemon_core.v6/runtime_stats.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock_seam.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/process/setenv.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// Passed as a default to tell an unset key from a configured one, so a key set to exactly this
// number also counts as unset.
constexpr int kNotSet = 2147483647;

// Flag words of the registration table.
constexpr int kBasicValue = SP_VALUE | SP_LEVEL_BASIC;                         // 0x10001
constexpr int kBasicRecent = SP_RECENT | SP_LEVEL_BASIC | SP_GATE_RECENT;      // 0x50002
// Shares SP_RECENT with the recent forms but leaves out SP_GATE_RECENT: 0x10002 against 0x50002, a
// difference of 0x40000.
constexpr int kBasicPeak = SP_RECENT | SP_LEVEL_BASIC;                         // 0x10002
constexpr int kVerboseValue = SP_VALUE | SP_LEVEL_VERBOSE;                     // 0x20001
constexpr int kVerboseRecent = SP_RECENT | SP_LEVEL_VERBOSE | SP_GATE_RECENT;  // 0x60002
constexpr int kBasicDebug = SP_DEBUG | SP_LEVEL_BASIC | SP_GATE_DEBUG;         // 0x90080
constexpr int kVerboseDebug = SP_DEBUG | SP_LEVEL_VERBOSE | SP_GATE_DEBUG;     // 0xA0080
constexpr int kCommandsFlags = 0x10303;
constexpr int kFsyncFlags = SP_COUNT_RUNTIME | SP_LEVEL_VERBOSE;  // 0x4020000
constexpr int kResolveFlags = 0x2010F;

// Handler names may hold characters such as the colons and parentheses of
// "DaemonCore::refreshDNS()", which an attribute name in a record cannot. Null is treated as empty
// text.
std::string identifier_of(const char* text) {
    MyString s(text ? text : "");
    s.ReplaceNonIdentifierChars(0, false);
    return s.c_str();
}

// Registers one statistic under one name. The call with first true adds the probe itself; later
// calls for the same probe add further publications (recent, peak, debug) that read the same
// object, so a value is recorded once however many names show it.
template <typename K>
void publish_as(StatisticsPool& pool, const char* name, const char* attribute, K* probe, int flags, bool first) {
    publication_record existing;
    // A name already present is left alone, whatever its kind, which lets registerEntries run
    // again without doubling entries.
    if (pool.FindProbe(name, existing)) return;
    if (first) {
        pool.AddProbe(name, probe, attribute, flags);
    } else {
        using Ops = StatsKindOps<K>;
        pool.AddPublication(name, K::kUnit, probe, false, attribute, flags, Ops::publish, Ops::unpublish);
    }
}

// The entry of kind K under name, or a new pool-owned one with a copied
// attribute name; null when the name holds an entry of another kind.
template <typename K>
K* new_owned(StatisticsPool& pool, const char* name, const std::string& attribute, int flags) {
    publication_record existing;
    // The probe is stored without its type, so the kind code must match before the cast. Callers
    // have to cope with the null that a mismatch gives.
    if (pool.FindProbe(name, existing)) return existing.code == K::kUnit ? static_cast<K*>(existing.probe) : nullptr;
    return pool.NewProbe<K>(name, strdup(attribute.c_str()), flags);
}

// Lives outside the statistics object because the flush hook can fire with no framework object at
// all; the pool is only given its address.
stats_sample_summary g_fsync;

void record_name_resolve(NameResolveProbe which, double seconds) {
    dc_name_resolve_summary(which).Add(sample_summary(seconds));
}

}  // namespace

stats_windowed<sample_summary>& dc_name_resolve_summary(NameResolveProbe which) {
    // A function-local static is made on first use, so a lookup timed during static initialisation
    // still finds its summary. The enum value is the index, so the array must grow with
    // NameResolveProbe.
    static stats_windowed<sample_summary> summaries[4];
    return summaries[static_cast<int>(which)];
}

static void record_fsync(double seconds) { g_fsync.Add(seconds); }

void install_runtime_statistics_hooks() {
    set_name_resolve_hook(record_name_resolve);
    set_fsync_hook(record_fsync);
}

int statistics_window_quantum() {
    const char* const keys[] = {"STATISTICS_WINDOW_QUANTUM_DAEMONCORE", "STATISTICS_WINDOW_QUANTUM_DC"};
    for (const char* key : keys) {
        // The lower bound of 1 matters: the quantum is used as a divisor in Reconfigure and
        // windowSlots.
        int q = param_get_int(key, kNotSet, 1);
        if (q < kNotSet) return q;
    }
    return param_get_int("STATISTICS_WINDOW_QUANTUM", 240, 1, 1000000000);
}

DaemonCore::RuntimeStats::RuntimeStats() : ema_config(new stats_ema_config()) {}

DaemonCore::RuntimeStats::~RuntimeStats() = default;

// Must run before handlers register their probes, since CreateHandlerProbe answers null while
// enabled is false. With enable false it stops before registering anything.
void DaemonCore::RuntimeStats::InitializeStats(bool enable) {
    Clear();
    enabled = enable;
    // Window and quantum start out equal, which makes windowSlots answer 1 until Reconfigure reads
    // the real window.
    RecentWindowQuantum = RecentWindowMax = statistics_window_quantum();
    DefaultPublishFlags = -1;
    if (!enabled) return;
    registerEntries();
    // Clear ran before the entries were in the pool, so the pool is cleared again now that it
    // holds them, including the process-wide summaries that may have gathered samples earlier.
    Pool.ClearAll();
}

// For each probe the entry with first true comes before its companions. A new statistic needs a
// unique pool name and a unique attribute, and the "Recent", "Peak" and "Debug" names follow the
// pattern used here.
void DaemonCore::RuntimeStats::registerEntries() {
    StatisticsPool& p = Pool;
    publish_as(p, "SelectWaittime", "DCSelectWaittime", &SelectWaittime, kBasicValue, true);
    publish_as(p, "RecentSelectWaittime", "RecentDCSelectWaittime", &SelectWaittime, kBasicRecent, false);
    publish_as(p, "SignalRuntime", "DCSignalRuntime", &SignalRuntime, kBasicValue, true);
    publish_as(p, "RecentSignalRuntime", "RecentDCSignalRuntime", &SignalRuntime, kBasicRecent, false);
    publish_as(p, "TimerRuntime", "DCTimerRuntime", &TimerRuntime, kBasicValue, true);
    publish_as(p, "RecentTimerRuntime", "RecentDCTimerRuntime", &TimerRuntime, kBasicRecent, false);
    publish_as(p, "SocketRuntime", "DCSocketRuntime", &SocketRuntime, kBasicValue, true);
    publish_as(p, "RecentSocketRuntime", "RecentDCSocketRuntime", &SocketRuntime, kBasicRecent, false);
    publish_as(p, "PipeRuntime", "DCPipeRuntime", &PipeRuntime, kBasicValue, true);
    publish_as(p, "RecentPipeRuntime", "RecentDCPipeRuntime", &PipeRuntime, kBasicRecent, false);
    publish_as(p, "Signals", "DCSignals", &Signals, kBasicValue, true);
    publish_as(p, "RecentSignals", "RecentDCSignals", &Signals, kBasicRecent, false);
    publish_as(p, "TimersFired", "DCTimersFired", &TimersFired, kBasicValue, true);
    publish_as(p, "TimersFiredPeak", "DCTimersFiredPeak", &TimersFired, kBasicPeak, false);
    publish_as(p, "SockMessages", "DCSockMessages", &SockMessages, kBasicValue, true);
    publish_as(p, "RecentSockMessages", "RecentDCSockMessages", &SockMessages, kBasicRecent, false);
    publish_as(p, "PipeMessages", "DCPipeMessages", &PipeMessages, kBasicValue, true);
    publish_as(p, "RecentPipeMessages", "RecentDCPipeMessages", &PipeMessages, kBasicRecent, false);
    publish_as(p, "DebugOuts", "DCDebugOuts", &DebugOuts, kVerboseValue, true);
    publish_as(p, "RecentDebugOuts", "RecentDCDebugOuts", &DebugOuts, kVerboseRecent, false);
    publish_as(p, "PumpCycle", "DCPumpCycle", &PumpCycle, kVerboseValue, true);
    publish_as(p, "RecentPumpCycle", "RecentDCPumpCycle", &PumpCycle, kVerboseRecent, false);
    publish_as(p, "UdpQueueDepth", "DCUdpQueueDepth", &UdpQueueDepth, kBasicValue, true);
    publish_as(p, "UdpQueueDepthPeak", "DCUdpQueueDepthPeak", &UdpQueueDepth, kBasicPeak, false);
    publish_as(p, "Commands", "DCCommands", &Commands, kCommandsFlags, true);

    publication_record existing;
    if (!p.FindProbe("DCfsync", existing)) {
        using Ops = StatsKindOps<stats_sample_summary>;
        // Registered through the long call, which takes the callbacks one by one: publish,
        // unpublish and clear are supplied and the others are null.
        p.RegisterProbe("DCfsync", STATS_CODE_SAMPLE_SUMMARY, &g_fsync, false, "DCfsync", kFsyncFlags, Ops::publish,
                        Ops::unpublish, nullptr, Ops::clear, nullptr, nullptr);
    }
    publish_as(p, "DCNameResolve", nullptr, &dc_name_resolve_summary(NameResolveProbe::kAll), kResolveFlags, true);
    publish_as(p, "DCNameResolveFast", nullptr, &dc_name_resolve_summary(NameResolveProbe::kFast), kResolveFlags, true);
    publish_as(p, "DCNameResolveSlow", nullptr, &dc_name_resolve_summary(NameResolveProbe::kSlow), kResolveFlags, true);
    publish_as(p, "DCNameResolveFail", nullptr, &dc_name_resolve_summary(NameResolveProbe::kFail), kResolveFlags, true);

    // The debug forms are further publications of probes added above, with flags that carry
    // SP_GATE_DEBUG.
    publish_as(p, "SelectWaittimeDebug", "DCSelectWaittimeDebug", &SelectWaittime, kBasicDebug, false);
    publish_as(p, "SignalRuntimeDebug", "DCSignalRuntimeDebug", &SignalRuntime, kBasicDebug, false);
    publish_as(p, "TimerRuntimeDebug", "DCTimerRuntimeDebug", &TimerRuntime, kBasicDebug, false);
    publish_as(p, "SocketRuntimeDebug", "DCSocketRuntimeDebug", &SocketRuntime, kBasicDebug, false);
    publish_as(p, "PipeRuntimeDebug", "DCPipeRuntimeDebug", &PipeRuntime, kBasicDebug, false);
    publish_as(p, "SignalsDebug", "DCSignalsDebug", &Signals, kBasicDebug, false);
    publish_as(p, "SockMessagesDebug", "DCSockMessagesDebug", &SockMessages, kBasicDebug, false);
    publish_as(p, "PipeMessagesDebug", "DCPipeMessagesDebug", &PipeMessages, kBasicDebug, false);
    publish_as(p, "DebugOutsDebug", "DCDebugOutsDebug", &DebugOuts, kVerboseDebug, false);
    publish_as(p, "PumpCycleDebug", "DCPumpCycleDebug", &PumpCycle, kVerboseDebug, false);
}

// Restarts the statistics clock from the present and zeroes the pool's entries. The window sizes,
// publish flags and registrations survive.
void DaemonCore::RuntimeStats::Clear() {
    LastClearTime = clock_services().now();
    StatsLifetime = StatsLastUpdateTime = RecentStatsTickTime = RecentStatsLifetime = 0;
    Pool.ClearAll();
}

void DaemonCore::RuntimeStats::Reconfigure() {
    // -1 stands for unset and falls back to the general key. An explicit 0 is kept: with a quantum
    // of 240 it rounds to 0, and windowSlots then answers 0.
    int window = param_get_int("DCSTATISTICS_WINDOW_SECONDS", -1, -1);
    if (window < 0) window = param_get_int("STATISTICS_WINDOW_SECONDS", 1200, 1, 1000000000);
    const int quantum = statistics_window_quantum();
    RecentWindowQuantum = quantum;
    // Rounded up to whole slots; done in 64 bits so a window near the top
    // of its range cannot overflow.
    int64_t rounded = static_cast<int64_t>(window) + quantum - 1;
    // With a quantum of 240, a window of 1000 gives 1239, less the remainder 39, so 1200 or five
    // slots. A window of 1200 gives 1439, less 239, and stays 1200.
    rounded -= rounded % quantum;
    // The cap is the largest multiple of the quantum that fits in 32 bits, so capping keeps the
    // window a whole number of slots. For 240 it is 2147483520.
    RecentWindowMax = static_cast<int32_t>(std::min<int64_t>(rounded, 2147483647LL - (2147483647LL % quantum)));

    DefaultPublishFlags = SP_GATE_RECENT;
    // This form of param_get_string hands over an allocated string, or null when unset, and the
    // caller frees it.
    if (char* text = param_get_string("STATISTICS_TO_PUBLISH")) {
        DefaultPublishFlags = parse_publish_flags(text, "DC", "DAEMONCORE", SP_GATE_RECENT);
        free(text);
    }
    SetRecentWindow(RecentWindowMax);
    // Has to follow the parsing of STATISTICS_TO_PUBLISH, because the list is applied with
    // DefaultPublishFlags.
    if (char* list = param_get_string("STATISTICS_TO_PUBLISH_LIST")) {
        Pool.ApplyPublishList(list, DefaultPublishFlags, true);
        free(list);
    }

    char* spans = param_get_string("DCSTATISTICS_TIMESPANS");
    // The text is copied before the buffer is freed, as it is needed for both the parse and the
    // error message. Freeing null is harmless when the key is unset.
    std::string text = spans ? spans : "";
    free(spans);
    std::string error;
    // Parsed aside, so a host whose configuration stop returns to it keeps
    // the horizons it had.
    classy_counted_ptr<stats_ema_config> parsed;
    if (!parse_ema_horizons(text.c_str(), parsed, error)) {
        VARKEL_CONFIG_FATAL("Error in DCSTATISTICS_TIMESPANS=%s: %s", text.c_str(), error.c_str());
    }
    ema_config = parsed;
    Commands.ConfigureHorizons(ema_config);
}

// Takes seconds, not slots, and does no rounding: the caller passes a multiple of
// RecentWindowQuantum, as Reconfigure does.
void DaemonCore::RuntimeStats::SetRecentWindow(int seconds) {
    RecentWindowMax = seconds;
    Pool.ResizeWindows(seconds, RecentWindowQuantum);
}

int64_t DaemonCore::RuntimeStats::Tick(int64_t now) {
    if (now == 0) now = clock_services().now();
    // Works out from the clock fields how many slots have gone by. With 0 the recent windows stay
    // as they are, so ticking more often than once per quantum does not shorten them.
    int slots = stats_tick(now, RecentWindowMax, RecentWindowQuantum, LastClearTime, StatsLastUpdateTime,
                           RecentStatsTickTime, StatsLifetime, RecentStatsLifetime);
    if (slots > 0) Pool.AdvanceWindows(slots);
    return now;
}

void DaemonCore::RuntimeStats::Publish(compat_lodax::Lodax& record) { Publish(record, DefaultPublishFlags); }

void DaemonCore::RuntimeStats::Publish(compat_lodax::Lodax& record, const char* config_text) {
    int flags = DefaultPublishFlags;
    // Null or empty text keeps the configured default flags; other text is parsed afresh for this
    // call and changes nothing stored.
    if (config_text && *config_text) flags = parse_publish_flags(config_text, "DC", "DAEMONCORE", SP_GATE_RECENT);
    Publish(record, flags);
}

void DaemonCore::RuntimeStats::Publish(compat_lodax::Lodax& record, int flags) {
    if (!enabled) return;
    // Without a level bit the lifetimes are left out, but both duty cycles below are still
    // written.
    if (flags & SP_LEVEL_MASK) {
        record.AssignValue("DCStatsLifetime", static_cast<int>(StatsLifetime));
        if (flags & SP_LEVEL_VERBOSE)
            record.AssignValue("DCStatsLastUpdateTime", static_cast<int>(StatsLastUpdateTime));
        if (flags & SP_GATE_RECENT) {
            record.AssignValue("DCRecentStatsLifetime", static_cast<int>(RecentStatsLifetime));
            if (flags & SP_LEVEL_VERBOSE) {
                record.AssignValue("DCRecentStatsTickTime", static_cast<int>(RecentStatsTickTime));
                record.AssignValue("DCRecentWindowMax", static_cast<int>(RecentWindowMax));
            }
        }
    }
    double duty = 0;
    // The duty cycle is the share of loop time not spent waiting: 100 seconds of cycles with 75 in
    // select give 0.25. The sum is tested so that a few near-zero cycles do not divide by almost
    // nothing.
    if (PumpCycle.value.count > 0 && PumpCycle.value.sum > 1e-9) {
        duty = 1.0 - SelectWaittime.value / PumpCycle.value.sum;
    }
    record.AssignValue("DaemonCoreDutyCycle", duty);
    double recent_duty = 0;
    if (PumpCycle.recent.count > 0) {
        recent_duty = 1.0 - SelectWaittime.recent / PumpCycle.recent.sum;
        // Written as a negated test so that NaN is caught too. A recent sum of 0 gives NaN or
        // minus infinity on the line above, and both end up as 0, as does a negative share.
        if (!(recent_duty > 0)) recent_duty = 0;
    }
    record.AssignValue("RecentDaemonCoreDutyCycle", recent_duty);
    Pool.PublishInto(record, flags);
}

void DaemonCore::RuntimeStats::Unpublish(compat_lodax::Lodax& record) {
    // Has to name every attribute that Publish writes itself; the pool removes only its own.
    // Deleting is not tied to the flags, so attributes from an earlier, more verbose publication
    // go as well.
    const char* const names[] = {"DCStatsLifetime",          "DCStatsLastUpdateTime", "DCRecentStatsLifetime",
                                 "DCRecentStatsTickTime",    "DCRecentWindowMax",     "DaemonCoreDutyCycle",
                                 "RecentDaemonCoreDutyCycle"};
    for (const char* name : names) record.Delete(name);
    Pool.UnpublishFrom(record);
}

// The low 16 bits of code_word choose the kind of entry, and the full word travels on as its
// flags. Null comes back while disabled, without a name, or, for the kinds made through new_owned,
// when the name already holds another kind. Callers know the real type only through the code they
// passed.
void* DaemonCore::RuntimeStats::CreateHandlerProbe(const char* category, const char* name, int code_word) {
    if (!enabled || !name) return nullptr;
    std::string attribute = identifier_of((std::string("DC") + category + "_" + name).c_str());
    const int slots = windowSlots();
    // Entries made after Reconfigure have missed its resizing, so each gets the current slot count
    // here.
    auto windowed = [&](auto* made) {
        if (made) made->SetWindowSlots(slots);
        return static_cast<void*>(made);
    };
    // Averages need the horizons before use. An entry found under the same name passes through
    // here as well, so asking for it again clears it.
    auto averaged = [&](auto* made) {
        if (made) {
            made->ConfigureHorizons(ema_config);
            made->Clear();
        }
        return static_cast<void*>(made);
    };
    const char* n = name;
    switch (code_word & 0xFFFF) {
        case 0x0400: return windowed(new_owned<stats_windowed<int32_t>>(Pool, n, attribute, code_word));
        case 0x0410:
        case 0x0420: return windowed(new_owned<stats_windowed<int64_t>>(Pool, n, attribute, code_word));
        // Turns the request into summary flags. For kHandlerProbeCode, 0x1020600 loses the 0x0400
        // bit and gains 0x4000000, giving 0x5020200.
        case 0x0600: return Pool.CreateSampleSummary(n, attribute.c_str(), (code_word & ~0xFD00) | 0x04000200);
        case 0x0620: return windowed(new_owned<stats_count_and_runtime>(Pool, n, attribute, code_word));
        case 0x0900: return averaged(new_owned<stats_moving_average<int32_t>>(Pool, n, attribute, code_word | 0x302));
        case 0x0906: return averaged(new_owned<stats_moving_average<double>>(Pool, n, attribute, code_word | 0x302));
        case 0x0A00: return averaged(new_owned<stats_rate_average<int32_t>>(Pool, n, attribute, code_word | 0x303));
        case 0x0A06: return averaged(new_owned<stats_rate_average<double>>(Pool, n, attribute, code_word | 0x303));
        // A code outside the list is a programming error in the caller, so it is fatal rather than
        // ignored.
        default: VARKEL_FATAL("unsupported probe type");
    }
}

template <typename K>
K* DaemonCore::RuntimeStats::probeOfKind(const char* name) {
    publication_record item;
    // The tests run left to right, so item is read only after FindProbe has filled it, and the
    // cast is reached only when the stored kind is K.
    if (!enabled || !Pool.FindProbe(name, item) || item.code != K::kUnit) return nullptr;
    return static_cast<K*>(item.probe);
}

// The returned time lets a caller use the end of one handler as the start of the next without
// reading the clock again, which is why it is returned even while disabled. A name with no
// summary, or with another kind of entry, loses the sample silently.
double DaemonCore::RuntimeStats::RecordHandlerRuntime(const char* name, double start) {
    const double now = hires_time_seconds();
    if (!enabled) return now;
    publication_record item;
    if (Pool.FindProbe(name, item) && item.code == STATS_CODE_SAMPLE_SUMMARY) {
        static_cast<stats_sample_summary*>(item.probe)->Add(now - start);
    }
    return now;
}

double DaemonCore::RuntimeStats::RecordRuntimeSince(const char* name, int flags, double start) {
    const double now = hires_time_seconds();
    // Unlike RecordHandlerRuntime, this goes through RecordSample and so creates the summary when
    // the name is new.
    if (enabled) RecordSample(name, flags | SP_COUNT_RUNTIME, now - start);
    return now;
}

double DaemonCore::RuntimeStats::RecordSample(const char* name, int flags, double value) {
    if (!enabled || !name) return value;
    publication_record item;
    stats_sample_summary* probe = nullptr;
    if (Pool.FindProbe(name, item)) {
        // A name held by another kind of entry leaves probe null: the sample is dropped, and the
        // existing entry is neither replaced nor misread.
        if (item.code == STATS_CODE_SAMPLE_SUMMARY) probe = static_cast<stats_sample_summary*>(item.probe);
    } else {
        probe = Pool.CreateSampleSummary(name, identifier_of(name).c_str(), flags);
    }
    if (probe) probe->Add(value);
    return value;
}

// Picks the type from the stored code. An unknown name is ignored quietly, but a known entry of a
// kind that cannot take an integer is logged.
void DaemonCore::RuntimeStats::AddToAnyProbe(const char* name, int n) {
    publication_record item;
    if (!enabled || !Pool.FindProbe(name, item)) return;
    switch (item.code) {
        case STATS_CODE_WINDOWED_INT32: static_cast<stats_windowed<int32_t>*>(item.probe)->Add(n); break;
        case STATS_CODE_WINDOWED_INT64: static_cast<stats_windowed<int64_t>*>(item.probe)->Add(n); break;
        case STATS_CODE_RATE_AVERAGE | STATS_TYPE_INT32:
            static_cast<stats_rate_average<int32_t>*>(item.probe)->Add(n);
            break;
        case STATS_CODE_RATE_AVERAGE | STATS_TYPE_DOUBLE:
            static_cast<stats_rate_average<double>*>(item.probe)->Add(n);
            break;
        default:
            dprintf(D_ALWAYS, "AddToAnyProbe(%s) add of %d failed because of a 0x%x is invalid case\n", name, n,
                    item.code);
    }
}

// The typed adders do nothing when the name is unknown or holds another kind, and unlike
// AddToAnyProbe they log neither case.
void DaemonCore::RuntimeStats::AddToCount(const char* name, int32_t n) {
    if (auto* p = probeOfKind<stats_windowed<int32_t>>(name)) p->Add(n);
}
void DaemonCore::RuntimeStats::AddToCount64(const char* name, int64_t n) {
    if (auto* p = probeOfKind<stats_windowed<int64_t>>(name)) p->Add(n);
}
void DaemonCore::RuntimeStats::AddToRate(const char* name, int32_t n) {
    if (auto* p = probeOfKind<stats_rate_average<int32_t>>(name)) p->Add(n);
}

ScopedRuntimeProbe::ScopedRuntimeProbe(const char* name, int flags) {
    DaemonCore* dc = daemon_core_instance;
    if (!dc || !name || !dc->dcStats().enabled) return;
    DaemonCore::RuntimeStats& stats = dc->dcStats();
    publication_record item;
    if (stats.Pool.FindProbe(name, item)) {
        // If the name belongs to another kind, probe_ stays null and the destructor records
        // nothing.
        if (item.code == STATS_CODE_WINDOWED_SUMMARY) probe_ = static_cast<stats_windowed<sample_summary>*>(item.probe);
    } else {
        probe_ =
            new_owned<stats_windowed<sample_summary>>(stats.Pool, name, "DC_Func" + identifier_of(name), flags + 0x103);
        // A fresh entry needs its slot count set by hand, since the pool was last resized before
        // it existed.
        probe_->SetWindowSlots(stats.windowSlots());
    }
    // Read last, so the lookup and a possible first registration are not charged to the timed
    // scope.
    start_ = hires_time_seconds();
}

ScopedRuntimeProbe::~ScopedRuntimeProbe() {
    // Adds through the pointer found at construction, without a second lookup, so the pool entry
    // must outlive the scope. The sample is taken on every way out of the scope, early returns and
    // exceptions included.
    if (probe_) probe_->Add(sample_summary(hires_time_seconds() - start_));
}
