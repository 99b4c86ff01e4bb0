// The framework's runtime statistics: window and quantum settings, the
// statistics clock, duty cycles and publication levels, per-handler
// summaries through real registrations and the loop, the recording
// operations, the name-lookup summaries fed through the resolver's seam, the
// scope timer and the self-monitor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/process/setenv.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// Feeds the runtime statistics by hand, through registrations and through the loop, then checks
// them in two ways: published into a Lodax and read back by attribute name, or looked up in the
// Pool by probe name and cast to the type behind them. The fixture owns the DaemonCore and enables
// its statistics before each test. Most tests call Reconfigure first, since that turns the param
// table into window size, slot length, publication flags and horizons. Time comes mostly from the
// test clock, so ticks and slow lookups need no waiting.
std::set<std::string> names_of(compat_lodax::Lodax& ad) {
    std::set<std::string> out;
    ad.RestartNameScan();
    const char* name = nullptr;
    while (ad.NextName(name)) out.insert(name);
    return out;
}

double real_of(const compat_lodax::Lodax& ad, const char* name) {
    // A missing attribute fails the expectation and then returns -99, so a comparison in the
    // caller fails as well instead of matching a plausible 0.
    double v = -99;
    EXPECT_TRUE(ad.LookupRealValue(name, v)) << name;
    return v;
}

long long int_of(const compat_lodax::Lodax& ad, const char* name) {
    long long v = -99;
    EXPECT_TRUE(ad.LookupIntValue(name, v)) << name;
    return v;
}

int timer_runs = 0;
// Raises a signal so the cycle's wait ends at once.
void example_timer() {
    ++timer_runs;
    daemon_core_instance->Send_Signal(getpid(), 10);
}

// Thrown from the config hook so that control leaves Reconfigure by unwinding and the test can go
// on; without a hook the same error ends the process.
struct ConfigStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void throwing_config_hook(const char* message) { throw ConfigStop(message); }

class RuntimeStatsTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        dc_.reset(new DaemonCore());
        stats().InitializeStats(true);
        stats().SetRecentWindow(1200);
    }
    void TearDown() override {
        // Destroyed before the base fixture is torn down, while what that fixture set up is still
        // there.
        dc_.reset();
        FrameworkTest::TearDown();
    }
    DaemonCore::RuntimeStats& stats() { return dc_->dcStats(); }
    std::unique_ptr<DaemonCore> dc_;
};

TEST_F(RuntimeStatsTest, WindowAndQuantumComeFromTheSettings) {
    struct Case {
        const char* dc_window;
        const char* window;
        const char* q_daemoncore;
        const char* q_dc;
        const char* quantum;
        int window_max;
        int slot_seconds;
    };
    // The window is rounded up to whole quanta: 1000 with a quantum of 240 needs five slots and
    // becomes 1200, 300 becomes 480, and 70 with 30 becomes 90. The DC window wins over the
    // general one unless it is negative, as in the third row. For the quantum, the DAEMONCORE key
    // comes before DC, and DC before the general key; with none set it is 240.
    const Case cases[] = {
        {nullptr, "1000", nullptr, nullptr, nullptr, 1200, 240},
        {"300", "1000", nullptr, nullptr, nullptr, 480, 240},
        {"-1", "1000", nullptr, nullptr, "100", 1000, 100},
        {nullptr, nullptr, "60", "30", "100", 1200, 60},
        {nullptr, nullptr, nullptr, "50", "100", 1200, 50},
        {nullptr, "70", "2147483647", nullptr, "30", 90, 30},  // a quantum of 2^31-1 counts as unset
    };
    for (const Case& c : cases) {
        // Clears what the previous row set, because a null in the table means the key is absent,
        // not that it keeps its last value.
        param_table_clear();
        const char* keys[] = {"DCSTATISTICS_WINDOW_SECONDS", "STATISTICS_WINDOW_SECONDS",
                              "STATISTICS_WINDOW_QUANTUM_DAEMONCORE", "STATISTICS_WINDOW_QUANTUM_DC",
                              "STATISTICS_WINDOW_QUANTUM"};
        const char* values[] = {c.dc_window, c.window, c.q_daemoncore, c.q_dc, c.quantum};
        for (int i = 0; i < 5; ++i) {
            if (values[i]) param_table_set(keys[i], values[i]);
        }
        stats().Reconfigure();
        EXPECT_EQ(stats().RecentWindowMax, c.window_max) << c.window_max;
        EXPECT_EQ(stats().RecentWindowQuantum, c.slot_seconds);
        // One slot per quantum, so 1200 / 240 gives 5 and 1000 / 100 gives 10.
        EXPECT_EQ(stats().SelectWaittime.window.capacity(), c.window_max / c.slot_seconds);
        EXPECT_EQ(stats().PumpCycle.window.capacity(), c.window_max / c.slot_seconds);
        EXPECT_EQ(stats().DefaultPublishFlags, SP_GATE_RECENT);
    }
}

TEST_F(RuntimeStatsTest, TicksMoveWholeQuantaAndKeepTheGrid) {
    // With the default quantum of 240 this becomes a window of 1200 seconds in five slots, which
    // the numbers below rest on.
    param_table_set("STATISTICS_WINDOW_SECONDS", "1000");
    stats().Reconfigure();
    const int64_t t0 = testclock::now();
    stats().Signals.Add(3);
    EXPECT_EQ(stats().Tick(t0), t0);
    EXPECT_EQ(stats().RecentStatsTickTime, t0);
    EXPECT_EQ(stats().Signals.window.count(), 1) << "a first tick moves nothing";

    // 500 seconds hold two whole quanta, so two slots are added to the first. The tick time moves
    // to t0 + 480, not t0 + 500; the 20 seconds left over count toward the next slot, which keeps
    // slot borders on multiples of 240.
    stats().Tick(t0 + 500);
    EXPECT_EQ(stats().Signals.window.count(), 3);
    EXPECT_EQ(stats().RecentStatsTickTime, t0 + 480);
    EXPECT_EQ(stats().RecentStatsLifetime, 500);
    EXPECT_EQ(stats().StatsLifetime, t0 + 500 - stats().LastClearTime);
    EXPECT_EQ(stats().Signals.recent, 3);

    // Backwards: no slot moves, the recent lifetime shrinks by the step.
    stats().Tick(t0 + 400);
    EXPECT_EQ(stats().Signals.window.count(), 3);
    EXPECT_EQ(stats().RecentStatsLifetime, 400);
    // Five quanta on, the three from before have left the five-slot window.
    stats().Tick(t0 + 480 + 5 * 240);
    // The recent sum loses the 3 once its slot drops out, while the total in value keeps it.
    EXPECT_EQ(stats().Signals.recent, 0);
    EXPECT_EQ(stats().Signals.value, 3);
    // Uncapped, the recent lifetime would be 400 + 1280 = 1680. The cap is the rounded window of
    // 1200, not the configured 1000.
    EXPECT_EQ(stats().RecentStatsLifetime, 1000 + 200);  // capped at the window
}

TEST_F(RuntimeStatsTest, DutyCyclesAndPublicationLevels) {
    stats().Reconfigure();
    // The two cycles sum to 10 seconds, of which 7.5 are spent waiting, so the duty cycle is 1 -
    // 7.5 / 10 = 0.25. No tick has moved a slot, so the recent figure is the same.
    stats().PumpCycle.Add(sample_summary(4.0));
    stats().PumpCycle.Add(sample_summary(6.0));
    stats().SelectWaittime.Add(7.5);
    stats().Signals.Add(2);
    stats().CreateHandlerProbe("Timer", "Example::Run()", kHandlerProbeCode);

    compat_lodax::Lodax level0;
    // With the default flags just the two duty cycles are published, even though signals and a
    // handler probe hold entries.
    stats().Publish(level0);
    EXPECT_EQ(names_of(level0), (std::set<std::string>{"DaemonCoreDutyCycle", "RecentDaemonCoreDutyCycle"}));
    EXPECT_DOUBLE_EQ(real_of(level0, "DaemonCoreDutyCycle"), 0.25);
    EXPECT_DOUBLE_EQ(real_of(level0, "RecentDaemonCoreDutyCycle"), 0.25);

    compat_lodax::Lodax level1;
    stats().Publish(level1, "DC:1R");
    std::set<std::string> got = names_of(level1);
    for (const char* name : {"DCStatsLifetime", "DCRecentStatsLifetime", "DCSignals", "RecentDCSignals",
                             "DCSelectWaittime", "RecentDCSelectWaittime", "DCTimersFiredPeak", "DCCommands"}) {
        EXPECT_TRUE(got.count(name)) << name;
    }
    // These entries exist in the statistics but stay out at level 1; the pump cycle summary, the
    // handler probes and DCDebugOuts appear at level 2.
    for (const char* name : {"DCDebugOuts", "DCPumpCycleCount", "DCTimer_ExampleRun", "DCStatsLastUpdateTime",
                             "DCRecentWindowMax", "DCSignalsDebug"}) {
        EXPECT_FALSE(got.count(name)) << name;
    }
    EXPECT_EQ(int_of(level1, "DCSignals"), 2);

    // The recent wait larger than the recent cycle time gives 0.
    stats().SelectWaittime.Add(100.0);
    compat_lodax::Lodax odd;
    stats().Publish(odd, SP_GATE_RECENT);
    EXPECT_DOUBLE_EQ(real_of(odd, "RecentDaemonCoreDutyCycle"), 0.0);

    stats().Unpublish(level1);
    for (const char* name : {"DCStatsLifetime", "DCRecentStatsLifetime", "DaemonCoreDutyCycle", "DCSignals"}) {
        EXPECT_FALSE(names_of(level1).count(name)) << name;
    }
}

TEST_F(RuntimeStatsTest, VerboseLevelPublishesSummariesAndHandlers) {
    stats().Reconfigure();
    // This hand-made sample is the first of the two pump cycles counted at the end; the loop adds
    // the other.
    stats().PumpCycle.Add(sample_summary(0.5));
    stats().CreateHandlerProbe("Signal", "never ran", kHandlerProbeCode);
    // The timer raises signal 10 to end the wait, so a handler for it has to be registered before
    // the cycle runs.
    dc_->Register_Signal(
        10, "SIGUSR1", [](Service*, int) { return 0; }, "nothing");
    dc_->Register_Timer(0, example_timer, "Example::Run()");
    timer_runs = 0;
    ASSERT_TRUE(dc_->InitAsyncPipe());
    dc_->RunCycles(1);
    ASSERT_EQ(timer_runs, 1);

    compat_lodax::Lodax ad;
    stats().Publish(ad, "ALL:2R");
    std::set<std::string> got = names_of(ad);
    EXPECT_EQ(int_of(ad, "DCTimer_ExampleRun"), 1);
    EXPECT_TRUE(got.count("DCTimer_ExampleRunRuntime"));
    EXPECT_EQ(int_of(ad, "DCSignal_neverran"), 0);
    EXPECT_DOUBLE_EQ(real_of(ad, "DCSignal_neverranRuntime"), 0.0);
    compat_lodax::Lodax skipping;
    // The Z leaves out entries that are still zero. The same probe appeared as 0 in the record
    // published without it.
    stats().Publish(skipping, "ALL:2RZ");
    EXPECT_FALSE(names_of(skipping).count("DCSignal_neverran")) << "skipped while it never ran";
    EXPECT_TRUE(names_of(skipping).count("DCTimer_ExampleRun"));
    for (const char* name :
         {"DCPumpCycleCount", "DCPumpCycleSum", "DCPumpCycleAvg", "DCPumpCycleMin", "DCPumpCycleMax", "DCPumpCycleStd",
          "RecentDCPumpCycleCount", "DCNameResolve", "DCNameResolveRuntime", "RecentDCNameResolve",
          "DCStatsLastUpdateTime", "DCRecentWindowMax", "DCRecentStatsTickTime", "DCDebugOuts"}) {
        EXPECT_TRUE(got.count(name)) << name;
    }
    // The loop filled its own entries during the cycle.
    EXPECT_EQ(stats().TimersFired.value, 1);
    // One sample added by hand plus one from RunCycles(1).
    EXPECT_EQ(stats().PumpCycle.value.count, 2);
}

TEST_F(RuntimeStatsTest, CommandsAndSignalsGetTheirSummariesWhenRegistered) {
    dc_->Register_Signal(
        12, "SIGUSR2", [](Service*, int) { return 0; }, "handle usr2 (fast)");
    publication_record item;
    // Registering the signal created the probe. The lookup key is the handler description exactly
    // as given, while the published attribute drops its blanks and parentheses.
    ASSERT_TRUE(stats().Pool.FindProbe("handle usr2 (fast)", item));
    EXPECT_STREQ(item.attribute, "DCSignal_handleusr2fast");
    EXPECT_EQ(item.code, STATS_CODE_SAMPLE_SUMMARY);
    EXPECT_EQ(item.flags, 0x05020200);

    dc_->dcStats().enabled = false;
    dc_->Register_Timer(5, example_timer, "Quiet::Timer()");
    EXPECT_FALSE(stats().Pool.FindProbe("Quiet::Timer()", item)) << "nothing is created while disabled";
}

TEST_F(RuntimeStatsTest, HandlerProbeKindsFollowTheCodeWord) {
    stats().Reconfigure();
    struct Case {
        int word;
        int code;
        int flags;
    };
    // Each row holds the word passed in, then the code and the flags the Pool entry must end up
    // with. The flags are not always the word itself: 0x10400 is kept, but 0x10900 is stored as
    // 0x10B02, and 0x10600 gets quite different flags.
    const Case cases[] = {
        {0x10400, 0x0401, 0x10400}, {0x10410, 0x0402, 0x10410}, {0x10600, 0x0206, 0x04010200},
        {0x10620, 0x0601, 0x10620}, {0x10900, 0x0901, 0x10B02}, {0x10906, 0x0906, 0x10B06},
        {0x10A00, 0x0A01, 0x10B03}, {0x10A06, 0x0A06, 0x10B07},
    };
    for (const Case& c : cases) {
        std::string name = "probe" + std::to_string(c.word);
        void* made = stats().CreateHandlerProbe("Kind", name.c_str(), c.word);
        ASSERT_NE(made, nullptr);
        // The name alone is enough to find the probe again, and the same pointer comes back, so
        // counts gathered so far survive a second creation.
        EXPECT_EQ(stats().CreateHandlerProbe("Kind", name.c_str(), c.word), made) << "found again, not remade";
        publication_record item;
        ASSERT_TRUE(stats().Pool.FindProbe(name.c_str(), item));
        EXPECT_EQ(item.code, c.code) << std::hex << c.word;
        EXPECT_EQ(item.flags, c.flags) << std::hex << c.word;
        EXPECT_EQ(std::string(item.attribute), "DCKind_" + name);
    }
    // The names were built with the decimal form of the word, and 0x10400 is 66560, so this finds
    // the probe from the first row. The cast must match the word: 0x10400 makes a windowed 32-bit
    // counter.
    auto* counter = static_cast<stats_windowed<int32_t>*>(stats().CreateHandlerProbe("Kind", "probe66560", 0x10400));
    // New probes take over the window in force, here the default 1200 / 240 = 5 slots.
    EXPECT_EQ(counter->window.capacity(), 5);
    // The block runs in a child process, so the exit with code 4 ends that child and not the test
    // program.
    EXPECT_EXIT(
        {
            reset_debug_log();  // the fatal report goes to standard error
            stats().CreateHandlerProbe("Kind", "odd", 0x0700);
        },
        testing::ExitedWithCode(4), "unsupported probe type");
}

TEST_F(RuntimeStatsTest, RecordingOperations) {
    stats().Reconfigure();
    stats().CreateHandlerProbe("Kind", "count", 0x10400);
    stats().CreateHandlerProbe("Kind", "count64", 0x10410);
    stats().CreateHandlerProbe("Kind", "rate", 0x10A00);
    stats().AddToCount("count", 2);
    // Finds out the kind of probe itself and adds to the same counter as AddToCount, giving 2 + 3
    // = 5.
    stats().AddToAnyProbe("count", 3);
    stats().AddToCount64("count64", 7);
    stats().AddToRate("rate", 4);
    stats().AddToCount("rate", 100);  // the wrong kind changes nothing
    stats().AddToAnyProbe("unknown", 1);
    publication_record item;
    stats().Pool.FindProbe("count", item);
    EXPECT_EQ(static_cast<stats_windowed<int32_t>*>(item.probe)->value, 5);
    stats().Pool.FindProbe("count64", item);
    EXPECT_EQ(static_cast<stats_windowed<int64_t>*>(item.probe)->value, 7);
    stats().Pool.FindProbe("rate", item);
    EXPECT_EQ(static_cast<stats_rate_average<int32_t>*>(item.probe)->value, 4);

    // This probe exists but is of a kind AddToAnyProbe cannot add to. Unlike the unknown name
    // above, the failure is logged, and the value stays 0.
    stats().AddToAnyProbe("SelectWaittime", 5);
    EXPECT_TRUE(logged("AddToAnyProbe(SelectWaittime) add of 5 failed because of a 0x406 is invalid case\n"));
    EXPECT_EQ(stats().SelectWaittime.value, 0);

    // The sample itself is returned, and the probe comes into being on first use, with no
    // CreateHandlerProbe before it. The samples 0.25 and 0.75 give a count of 2 and a sum of 1.0.
    EXPECT_DOUBLE_EQ(stats().RecordSample("DCCreate_ProcessTot", 0x20000, 0.25), 0.25);
    stats().RecordSample("DCCreate_ProcessTot", 0x20000, 0.75);
    const double start = hires_time_seconds();
    // What comes back is a clock reading, not the elapsed time, which is why it can be compared
    // with start.
    EXPECT_GE(stats().RecordRuntimeSince("DCRegister_Family", 0x20000, start), start);
    ASSERT_TRUE(stats().Pool.FindProbe("DCCreate_ProcessTot", item));
    auto* summary = static_cast<stats_sample_summary*>(item.probe);
    EXPECT_EQ(summary->count, 2);
    EXPECT_DOUBLE_EQ(summary->sum, 1.0);
    ASSERT_TRUE(stats().Pool.FindProbe("DCRegister_Family", item));
    EXPECT_EQ(item.flags, 0x20000 | SP_COUNT_RUNTIME);

    // RecordHandlerRuntime creates nothing.
    stats().RecordHandlerRuntime("no such handler", start);
    EXPECT_FALSE(stats().Pool.FindProbe("no such handler", item));
}

TEST_F(RuntimeStatsTest, UnparsableTimespansStopThroughTheConfigHook) {
    stats().Reconfigure();
    ASSERT_EQ(stats().ema_config->horizons.size(), 3u);
    // The first part, 4m:240, is well formed and the second is not. The whole setting is refused,
    // so the three horizons from before stay instead of being replaced by one.
    param_table_set("DCSTATISTICS_TIMESPANS", "4m:240 soon");
    ConfigFatalHook old = set_config_fatal_hook(throwing_config_hook);
    std::string message;
    try {
        stats().Reconfigure();
    } catch (const ConfigStop& stop) {
        message = stop.what();
    }
    // Placed after the try block so the old hook returns whether or not an exception came, and so
    // the second half of the test runs without the throwing one.
    set_config_fatal_hook(old);
    // rfind with position 0 can match just at the start, which makes this a prefix test; the
    // parser's own text follows the prefix.
    EXPECT_EQ(message.rfind("Error in DCSTATISTICS_TIMESPANS=4m:240 soon: ", 0), 0u) << message;
    EXPECT_EQ(stats().ema_config->horizons.size(), 3u) << "the horizons in force are kept";

    // Without a hook a daemon stops with the message.
    EXPECT_EXIT(
        {
            reset_debug_log();
            stats().Reconfigure();
        },
        testing::ExitedWithCode(4), "Error in DCSTATISTICS_TIMESPANS=4m:240 soon: ");
}

TEST_F(RuntimeStatsTest, ApplyingTheConfigurationReconfiguresTheStatistics) {
    param_table_set("DCSTATISTICS_WINDOW_SECONDS", "300");
    param_table_set("STATISTICS_TO_PUBLISH", "DC:2");
    dc_->applyConfig();
    // 300 rounded up to two quanta of 240, which shows that applyConfig reaches the statistics
    // without a direct call to Reconfigure.
    EXPECT_EQ(stats().RecentWindowMax, 480);
    EXPECT_EQ(stats().DefaultPublishFlags, 0x60000);
    EXPECT_EQ(stats().Commands.ema.size(), 3u);
}

// The lookups' fake resolver: each lookup takes 3 seconds on the test
// clock and fails.
int slow_failing_lookup(const char*, const char*, const addrinfo*, addrinfo** out) {
    *out = nullptr;
    // The lookup time is measured on the test clock, so moving the clock makes the call look 3
    // seconds long without sleeping.
    testclock::now() += 3;
    return EAI_FAIL;
}

TEST_F(RuntimeStatsTest, SlowFailedLookupsAreCountedAndLogged) {
    stats_windowed<sample_summary>& all = dc_name_resolve_summary(NameResolveProbe::kAll);
    stats_windowed<sample_summary>& failed = dc_name_resolve_summary(NameResolveProbe::kFail);
    stats_windowed<sample_summary>& slow = dc_name_resolve_summary(NameResolveProbe::kSlow);
    // Starts from the services in force and swaps a single function, so the other network calls
    // keep working.
    NetSeam seam = net_services();
    seam.getaddrinfo = slow_failing_lookup;
    set_net_services(seam);
    AddressListHolder answer;
    EXPECT_EQ(ipv6_getaddrinfo("slow.example.net", nullptr, answer, default_lookup_hints()), EAI_FAIL);
    // Put back before the checks, so nothing later in the program resolves names through the
    // failing lookup.
    reset_net_services();
    EXPECT_EQ(all.value.count, 1);
    EXPECT_DOUBLE_EQ(all.value.sum, 3.0);
    EXPECT_EQ(failed.value.count, 1);
    // A failed lookup is counted under kAll and kFail and not under kSlow, however long it took.
    // The slow-query warning is still logged.
    EXPECT_EQ(slow.value.count, 0);
    EXPECT_TRUE(
        logged("WARNING: Saw slow DNS query, which may impact entire system: getaddrinfo(slow.example.net) "
               "took 3.000000 seconds.\n"));

    stats().Reconfigure();
    compat_lodax::Lodax ad;
    stats().Publish(ad, "DC:2R");
    EXPECT_EQ(int_of(ad, "DCNameResolveFail"), 1);
    EXPECT_DOUBLE_EQ(real_of(ad, "DCNameResolveFailRuntime"), 3.0);
}

TEST_F(RuntimeStatsTest, FileFlushesAreCountedInDCfsync) {
    stats().Reconfigure();
    std::string file = path("flushed");
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Passes on the result of the flush, 0 for success, and records one sample; the two calls give
    // the count of 2 below.
    EXPECT_EQ(timed_fsync(fd), 0);
    EXPECT_EQ(timed_fsync(fd), 0);
    ::close(fd);
    compat_lodax::Lodax ad;
    stats().Publish(ad, "DC:2");
    EXPECT_EQ(int_of(ad, "DCfsync"), 2);
    EXPECT_TRUE(names_of(ad).count("DCfsyncRuntime"));
}

TEST_F(RuntimeStatsTest, ScopedProbeTimesIntoAWindowedSummary) {
    stats().Reconfigure();
    { ScopedRuntimeProbe probe("ProcFamilyDirect::register_subfamily", 0x20000); }
    { FunctionRuntimeProbe probe("ProcFamilyDirect::register_subfamily", 0x20000); }  // the other name
    publication_record item;
    ASSERT_TRUE(stats().Pool.FindProbe("ProcFamilyDirect::register_subfamily", item));
    // The attribute gets the prefix DC_Func and loses the colons but keeps the underscore; the
    // lookup key stays as written.
    EXPECT_STREQ(item.attribute, "DC_FuncProcFamilyDirectregister_subfamily");
    EXPECT_EQ(item.flags, 0x20103);
    auto* probe = static_cast<stats_windowed<sample_summary>*>(item.probe);
    // One sample from each scope above, recorded when the probe object is destroyed at the closing
    // brace. Both class names write to the same entry.
    EXPECT_EQ(probe->value.count, 2);
    EXPECT_EQ(probe->window.capacity(), 5);

    stats().enabled = false;
    { ScopedRuntimeProbe probe("ProcFamilyDirect::register_subfamily", 0x20000); }
    { ScopedRuntimeProbe probe("Disabled::op", 0x20000); }
    // While disabled, a scope neither adds to an existing probe nor creates a new one.
    EXPECT_EQ(probe->value.count, 2);
    EXPECT_FALSE(stats().Pool.FindProbe("Disabled::op", item));
}

TEST(ScopedRuntimeProbeAlone, RecordsNothingWithoutAFramework) {
    ASSERT_EQ(daemon_core_instance, nullptr);
    ScopedRuntimeProbe probe("Nowhere::op", 0x20000);
    // The probe's destructor runs after this line, at the end of the body, so the test covers both
    // its construction and its destruction with no DaemonCore present.
    SUCCEED();
}

TEST_F(RuntimeStatsTest, SelfMonitorSamplesExportsAndTicks) {
    SelfMonitor& monitor = dc_->selfMonitor();
    // -1 marks values not sampled yet, which keeps them apart from a real usage of 0.
    EXPECT_EQ(monitor.sample_time, -1);
    EXPECT_EQ(monitor.cpu_usage, -1.0);
    EXPECT_FALSE(monitor.Export(nullptr, true));

    monitor.run();
    EXPECT_EQ(monitor.sample_time, testclock::now());
    EXPECT_GT(monitor.image_size, 0u);
    EXPECT_GT(monitor.resident_size, 0u);
    EXPECT_GE(monitor.user_cpu_seconds, 0);
    EXPECT_GE(monitor.age_seconds, 0);
    EXPECT_GE(monitor.cpu_usage, 0.0);
    EXPECT_EQ(stats().StatsLastUpdateTime, testclock::now()) << "the run ticks the statistics clock";
    EXPECT_GT(stats().DebugOuts.value, 0);
    EXPECT_TRUE(logged("Getting monitoring info for pid "));

    // Set after run() and still seen, since the core count is taken from the settings at export.
    // Nothing is set for memory, so that attribute is published as 0.
    param_table_set("DETECTED_CORES", "6");
    compat_lodax::Lodax ad;
    EXPECT_TRUE(monitor.Export(&ad, false));
    EXPECT_EQ(int_of(ad, "MonitorSelfTime"), testclock::now());
    EXPECT_EQ(int_of(ad, "MonitorSelfImageSize"), monitor.image_size);
    EXPECT_EQ(int_of(ad, "DetectedCpus"), 6);
    EXPECT_EQ(int_of(ad, "DetectedMemory"), 0);
    EXPECT_FALSE(names_of(ad).count("MonitorSelfUserCpuTime"));
    // The second argument adds the CPU times; the same record is used again, so they join the
    // attributes already there.
    monitor.Export(&ad, true);
    EXPECT_TRUE(names_of(ad).count("MonitorSelfUserCpuTime"));
    EXPECT_TRUE(names_of(ad).count("MonitorSelfSysCpuTime"));

    monitor.Enable();
    EXPECT_TRUE(monitor.monitoring);
    EXPECT_GE(monitor.timer_id, 0);
    publication_record item;
    // Enabling registers a timer, and like other registrations this creates a probe under the
    // handler's name.
    EXPECT_TRUE(stats().Pool.FindProbe("self_monitor", item));
    monitor.Disable();
    EXPECT_FALSE(monitor.monitoring);
    // The id returns to -1, so a disabled monitor holds no number of a timer that is gone.
    EXPECT_EQ(monitor.timer_id, -1);
}

}  // namespace
