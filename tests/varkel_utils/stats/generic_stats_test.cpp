// Statistics entries: the ring of slots, windowed totals, summaries,
// histograms, publication names per kind and flags, debug texts, the
// publication-flag parser and the statistics clock.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/stats/generic_stats.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/log/log_capture.h"

#include <stdexcept>

namespace {

// The record's attribute names, sorted.
std::vector<std::string> names_of(compat_lodax::Lodax& ad) {
    // The names are sorted so that tests can compare them with literal lists whatever order the
    // record keeps. The order is by character code, so "RecentT" comes before "T" and "T" before
    // "TMax". The scan is restarted first because several tests call this more than once on the
    // same record.
    std::vector<std::string> out;
    ad.RestartNameScan();
    while (const char* name = ad.NextAttributeName()) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

// A lookup that fails is reported under the attribute's name through EXPECT, since ASSERT cannot
// be used in a function that returns a value. The test then goes on; -999 is a start value that no
// test here expects as a result.
long long int_of(const compat_lodax::Lodax& ad, const char* name) {
    long long v = -999;
    EXPECT_TRUE(ad.LookupIntValue(name, v)) << name;
    return v;
}

double real_of(const compat_lodax::Lodax& ad, const char* name) {
    double v = -999;
    EXPECT_TRUE(ad.LookupRealValue(name, v)) << name;
    return v;
}

std::string text_of(const compat_lodax::Lodax& ad, const char* name) {
    std::string v;
    EXPECT_TRUE(ad.LookupString(name, v)) << name;
    return v;
}

TEST(WindowedStats, RecentIsTheTotalOfTheWindowAsSlotsMove) {
    stats_windowed<int32_t> counter(3);
    counter.Add(5);
    counter.AdvanceSlots(1);
    counter.Add(2);
    counter.AdvanceSlots(1);
    counter.Add(1);
    EXPECT_EQ(counter.recent, 8);
    // A fourth slot pushes out the one that holds 5, so recent becomes 2 + 1 + 0 = 3, while value
    // goes on counting everything ever added.
    counter.AdvanceSlots(1);
    EXPECT_EQ(counter.recent, 3);
    EXPECT_EQ(counter.value, 8);
    // A whole window (or more) empties it at once.
    counter.AdvanceSlots(3);
    EXPECT_EQ(counter.recent, 0);
    EXPECT_EQ(counter.window.count(), 0);
    // Set records the difference as added.
    counter.Set(20);
    // The value stood at 8, so Set(20) counts as an addition of 12. It lands in recent and in the
    // newest slot, which is index 0, even though the window had no slots left after the emptying.
    EXPECT_EQ(counter.recent, 12);
    EXPECT_EQ(counter.window[0], 12);
}

TEST(WindowedStats, ShorterWindowKeepsTheNewestSlots) {
    stats_windowed<int32_t> counter(5);
    // Each value gets a slot of its own, newest last: 1, 2, 3, 4. All four fit in the five slots,
    // so recent is 10 before the window is cut.
    for (int v = 1; v <= 4; ++v) {
        counter.AdvanceSlots(1);
        counter.Add(v);
    }
    ASSERT_EQ(counter.recent, 10);
    counter.SetWindowSlots(2);
    EXPECT_EQ(counter.window.capacity(), 2);
    EXPECT_EQ(counter.window.count(), 2);
    EXPECT_EQ(counter.window[0], 4);
    EXPECT_EQ(counter.window[1], 3);
    // Shrinking has to take the dropped slots out of the total as well: 4 + 3 = 7, not the earlier
    // 10.
    EXPECT_EQ(counter.recent, 7);
}

TEST(RingBuffer, FirstAllocationIsExactLaterOnesRoundToFive) {
    // Capacity is the window length in use, while allocated is the storage behind it. The first
    // request for 6 gets exactly 6; growing to 7 rounds the storage up to 10 and leaves the
    // capacity at 7.
    ring_buffer<int32_t> ring(6);
    EXPECT_EQ(ring.allocated(), 6);
    ASSERT_TRUE(ring.Resize(7));
    EXPECT_EQ(ring.allocated(), 10);
    EXPECT_EQ(ring.capacity(), 7);
    // A negative length is refused and changes nothing, whereas zero is a valid request that gives
    // the storage up.
    EXPECT_FALSE(ring.Resize(-1));
    EXPECT_EQ(ring.capacity(), 7);
    ASSERT_TRUE(ring.Resize(0));
    EXPECT_FALSE(ring.has_storage());
    // Without storage a new slot makes a window of two.
    ring.PushEmpty();
    EXPECT_EQ(ring.capacity(), 2);
    EXPECT_EQ(ring.allocated(), 2);
}

TEST(RingBuffer, LengthsWithinOneRoundingKeepTheStorageAndTheItems) {
    stats_windowed<int32_t> counter;
    counter.SetWindowSlots(10);
    for (int v = 1; v <= 3; ++v) {
        counter.AdvanceSlots(1);
        counter.Add(v);
    }
    // Each of these lengths rounds up to 10, so the storage stays as it is whether the window
    // grows or shrinks. The shortest, 6, still holds all three filled slots, so the total must
    // remain 1 + 2 + 3 = 6 at each step.
    for (int n : {6, 9, 7, 10, 8}) {
        counter.SetWindowSlots(n);
        EXPECT_EQ(counter.window.allocated(), 10) << n;
        EXPECT_EQ(counter.recent, 6) << n;
    }
}

TEST(RingBufferDeath, WritingAnEmptyRingIsFatal) {
    ring_buffer<int32_t> ring;
    // The exit is checked in a child process, so the fatal stop with code 4 does not end the test
    // program.
    EXPECT_EXIT(ring.AddToHead(1), testing::ExitedWithCode(4), "Unexpected call to empty ring_buffer");
}

TEST(SampleSummary, OneSampleAndEmpty) {
    // An empty summary starts with the largest double as its minimum and the most negative as its
    // maximum, so the first real sample replaces both. Its average is 0 rather than a division by
    // zero.
    sample_summary empty;
    EXPECT_EQ(empty.Average(), 0);
    EXPECT_EQ(empty.text(), "0 M:-1.79769e+308 m:1.79769e+308 S:0 s2:0");
    sample_summary one(4.5);
    // With a single sample there is no spread to compute, and both variance and deviation give
    // back the sample itself.
    EXPECT_EQ(one.Variance(), 4.5);
    EXPECT_EQ(one.StdDev(), 4.5);
    sample_summary two = one;
    two.Add(6.5);
    EXPECT_DOUBLE_EQ(two.Average(), 5.5);
    // The divisor is count - 1: the squares sum to 20.25 + 42.25 = 62.5, less 11 * 11 / 2 = 60.5
    // leaves 2.0, divided by 1.
    EXPECT_DOUBLE_EQ(two.Variance(), 2.0);
    // Merging an empty summary changes nothing.
    two.Add(sample_summary());
    EXPECT_EQ(two.count, 2);
    EXPECT_EQ(two.min, 4.5);
    EXPECT_EQ(two.max, 6.5);
}

TEST(WindowedStats, SummaryWindowIsRebuiltFromTheSlots) {
    stats_windowed<sample_summary> s(3);
    s.Add(sample_summary(1));
    s.AdvanceSlots(1);
    s.Add(sample_summary(5));
    s.Add(sample_summary(9));
    EXPECT_EQ(s.recent.count, 3);
    // A minimum or maximum cannot be corrected by subtraction when a slot leaves, so the remaining
    // slots have to be merged again. Two steps in a window of three drop the slot holding 1 and
    // keep the one with 5 and 9, hence count 2 and minimum 5.
    s.AdvanceSlots(2);
    EXPECT_EQ(s.recent.count, 2);
    EXPECT_EQ(s.recent.min, 5);
    EXPECT_EQ(s.value.count, 3);
    s.AdvanceSlots(7);
    EXPECT_EQ(s.recent.count, 0);
}

TEST(Histogram, LevelsCountersAndText) {
    static const int32_t levels[] = {10, 100};
    stats_histogram<int32_t> h;
    EXPECT_EQ(h.text(), "");
    EXPECT_FALSE(h.SetLevels(nullptr, 2));
    ASSERT_TRUE(h.SetLevels(levels, 2));
    EXPECT_FALSE(h.SetLevels(levels, 2));
    // Two levels make three counters: below 10, from 10 up to but not including 100, and 100 or
    // more. A sample equal to a level belongs to the counter above it, so 5, 10 and 100 fall into
    // one counter each.
    for (int x : {5, 10, 100}) h.Add(x);
    EXPECT_EQ(h.text(), "1, 1, 1");

    static const double dlevels[] = {1.0, 2.0};
    stats_histogram<double> d(dlevels, 2);
    // NaN is counted in the first counter, not dropped; 2.0 equals the last level and goes into
    // the last counter.
    d.Add(std::nan(""));
    d.Add(2.0);
    EXPECT_EQ(d.text(), "1, 0, 1");

    // A histogram without levels takes on those of the first one added to it. Accumulate adds
    // counter by counter, while AssignFrom replaces what was there.
    stats_histogram<int32_t> sum;
    sum.Accumulate(h);
    sum.Accumulate(h);
    EXPECT_EQ(sum.text(), "2, 2, 2");
    sum.AssignFrom(h);
    EXPECT_EQ(sum.text(), "1, 1, 1");
}

TEST(HistogramDeath, MismatchedLevelsAreFatal) {
    static const int32_t a[] = {1, 2};
    static const int32_t b[] = {1, 3};
    static const int32_t c[] = {1};
    stats_histogram<int32_t> ha(a, 2), hb(b, 2), hc(c, 1);
    // The number of levels is checked before their values, so hc, which differs from ha in both,
    // is reported by size. The counts in the message are levels, not counters.
    EXPECT_EXIT(ha.Accumulate(hc), testing::ExitedWithCode(4),
                "attempt to add histogram of 1 items to histogram of 2 items");
    EXPECT_EXIT(ha.Accumulate(hb), testing::ExitedWithCode(4), "Histogram level pointers are not the same.");
    EXPECT_EXIT(ha.AssignFrom(hb), testing::ExitedWithCode(4), "Tried to assign different levels of histograms");
    EXPECT_EXIT(ha.AssignFrom(hc), testing::ExitedWithCode(4), "Tried to assign different sized histograms");
}

TEST(WindowedHistogram, RecentFollowsTheWindowAndDebugTextShowsSlots) {
    static const int32_t levels[] = {10, 100};
    stats_windowed_histogram<int32_t> h(levels, 2);
    h.SetWindowSlots(2);
    h.Add(5);
    h.AdvanceSlots(1);
    h.Add(50);
    compat_lodax::Lodax ad;
    h.Publish(ad, "Sizes", SP_VALUE | SP_RECENT | SP_DECORATE | SP_DEBUG);
    EXPECT_EQ(text_of(ad, "Sizes"), "1, 1, 0");
    EXPECT_EQ(text_of(ad, "RecentSizes"), "1, 1, 0");
    // The debug text gives the lifetime counters, the recent counters, then head index, slot
    // count, capacity and allocation, and last the slots in storage order. The first slot used was
    // index 1 and the second wrapped round to 0, so the newer slot with 50 is printed first.
    EXPECT_EQ(text_of(ad, "SizesDebug"), "(1, 1, 0) (1, 1, 0) {h:0 c:2 m:2 a:2}[(0, 1, 0) (1, 0, 0)]");
    // This drops the slot that holds the sample 5, leaving only the 50 in the recent counters.
    // Publishing again under the same names replaces the earlier texts.
    h.AdvanceSlots(1);
    h.Publish(ad, "Sizes", 0);
    EXPECT_EQ(text_of(ad, "RecentSizes"), "0, 1, 0");
}

TEST(Publication, PeakValueAndWindowedScalars) {
    stats_peak_value<int32_t> peak;
    peak.Set(5);
    peak.Set(3);
    compat_lodax::Lodax ad;
    peak.Publish(ad, "Load", 0);
    EXPECT_EQ(int_of(ad, "Load"), 3);
    EXPECT_EQ(int_of(ad, "LoadPeak"), 5);
    peak.Unpublish(ad, "Load");
    EXPECT_TRUE(names_of(ad).empty());

    stats_windowed<double> busy(4);
    busy.Add(1.5);
    busy.Publish(ad, "Busy", SP_VALUE | SP_RECENT | SP_DECORATE | SP_DEBUG);
    EXPECT_EQ(real_of(ad, "Busy"), 1.5);
    EXPECT_EQ(real_of(ad, "RecentBusy"), 1.5);
    // The first sample sits at index 1 because the head moves before it is written, as h:1 shows.
    EXPECT_EQ(text_of(ad, "BusyDebug"), "1.5 1.5 {h:1 c:1 m:4 a:4}[0,1.5,0,0]");
    busy.Unpublish(ad, "Busy");
    // The debug text is deleted by hand, so the check for an empty record judges Unpublish only by
    // the value and the recent value.
    ad.Delete("BusyDebug");
    EXPECT_TRUE(names_of(ad).empty());

    // Without decoration the recent value takes the plain name.
    stats_windowed<int64_t> bytes(2);
    bytes.Add(7);
    bytes.Publish(ad, "Bytes", SP_RECENT);
    EXPECT_EQ(names_of(ad), std::vector<std::string>{"Bytes"});
    ad.Clear();
    stats_windowed<int32_t> zero(2);
    zero.Publish(ad, "Zero", SP_VALUE | SP_SKIP_ZERO);
    EXPECT_TRUE(names_of(ad).empty());
}

TEST(Publication, SummaryDetailForms) {
    stats_windowed<sample_summary> s(2);
    // All three samples go into one slot: count 3, sum 9, average 3, range 1 to 6.
    for (double x : {1.0, 2.0, 6.0}) s.Add(sample_summary(x));
    struct Case {
        int flags;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {0, {"RecentT", "T"}},
        {SP_VALUE | SP_LEVEL_VERBOSE, {"TAvg", "TCount", "TMax", "TMin", "TStd", "TSum"}},
        {SP_VALUE | SP_DETAIL_SUM, {"T"}},
        {SP_VALUE | SP_DETAIL_AVG_RANGE, {"T", "TMax", "TMin"}},
        {SP_VALUE | SP_DETAIL_COUNT_RUNTIME, {"T", "TRuntime"}},
        {SP_VALUE | SP_DETAIL_COUNT_AVG_RANGE, {"TAvg", "TCount", "TMax", "TMin"}},
        {SP_VALUE | 0x14, {}},
    };
    for (const Case& c : cases) {
        // A fresh record for each case keeps names from an earlier form out of the comparison.
        compat_lodax::Lodax ad;
        s.Publish(ad, "T", c.flags);
        EXPECT_EQ(names_of(ad), c.names) << std::hex << c.flags;
    }
    compat_lodax::Lodax ad;
    s.Publish(ad, "T", SP_VALUE | SP_DETAIL_SUM);
    EXPECT_EQ(int_of(ad, "T"), 9);
    // The plain name carries whatever the chosen detail form puts there: the sum 9 just before,
    // and with flags 0 the average 9 / 3 = 3.0.
    s.Publish(ad, "T", 0);
    EXPECT_EQ(real_of(ad, "T"), 3.0);
    s.Publish(ad, "T", SP_VALUE | SP_RECENT | SP_DECORATE | SP_LEVEL_ALL);
    s.Unpublish(ad, "T");
    EXPECT_TRUE(names_of(ad).empty());
}

TEST(Publication, SampleSummaryCountRuntime) {
    stats_sample_summary s;
    compat_lodax::Lodax ad;
    s.Publish(ad, "Sync", SP_COUNT_RUNTIME);
    EXPECT_EQ(names_of(ad), (std::vector<std::string>{"Sync", "SyncRuntime"}));
    // The two names already there stay, and the full level adds six for "Level" although no sample
    // has been taken, which makes eight.
    s.Publish(ad, "Level", SP_COUNT_RUNTIME | SP_LEVEL_ALL);
    EXPECT_EQ(names_of(ad).size(), 8u);
    ad.Clear();
    // Once there are samples, the runtime's average and maximum are published without a level
    // being asked for; the empty summary above gave only count and runtime. Here the runtime is
    // the sum, 1.5, over 3 samples.
    for (double x : {0.25, 0.5, 0.75}) s.Add(x);
    s.Publish(ad, "Sync", SP_COUNT_RUNTIME);
    EXPECT_EQ(int_of(ad, "Sync"), 3);
    EXPECT_EQ(real_of(ad, "SyncRuntime"), 1.5);
    EXPECT_EQ(real_of(ad, "SyncRuntimeAvg"), 0.5);
    EXPECT_EQ(real_of(ad, "SyncRuntimeMax"), 0.75);
    ad.Clear();
    s.Publish(ad, "Sync", 0);
    EXPECT_EQ(names_of(ad),
              (std::vector<std::string>{"SyncAvg", "SyncCount", "SyncMax", "SyncMin", "SyncStd", "SyncSum"}));
}

TEST(Publication, CountAndRuntime) {
    stats_count_and_runtime c(3);
    compat_lodax::Lodax ad;
    c.Publish(ad, "Cmd", SP_SKIP_ZERO);
    EXPECT_TRUE(names_of(ad).empty());
    c.Add(0.5);
    c.Add(0.25);
    c.Publish(ad, "Cmd", 0);
    EXPECT_EQ(int_of(ad, "Cmd"), 2);
    EXPECT_EQ(int_of(ad, "RecentCmd"), 2);
    EXPECT_EQ(real_of(ad, "CmdRuntime"), 0.75);
    EXPECT_EQ(real_of(ad, "RecentCmdRuntime"), 0.75);
    c.Unpublish(ad, "Cmd");
    EXPECT_TRUE(names_of(ad).empty());
}

TEST(PublishFlags, ParsedFromConfigurationText) {
    const int def = SP_VALUE | SP_LEVEL_BASIC;
    struct Case {
        const char* text;
        int expected;
    };
    // No text at all means the default, but an empty text means nothing is published, as does a
    // list that names only other pools. Names match in either case. A digit replaces the level,
    // letters add to the default flags, and an entry for the pool itself overrides an earlier ALL.
    const Case cases[] = {
        {nullptr, def},
        {"default", def},
        {"", 0},
        {"none", 0},
        {"TOVRIN", def},
        {"OTHER:2", 0},
        {"ALL:2", SP_VALUE | SP_LEVEL_VERBOSE},
        {"tovrin:NONE", 0},
        {"DEFAULT:1D", def | SP_GATE_DEBUG},
        {"DC:RZ", def | SP_GATE_RECENT | SP_SKIP_ZERO},
        {"DC:3!l", SP_VALUE | SP_LEVEL_ALL | SP_NO_LIFETIME},
        {"DC:!L", def | SP_NO_LIFETIME},
        {"DC:l", def},
        {"DC:r", def | SP_GATE_RECENT},
        {"DC:L", def},
        {"ALL:1 tovrin:2", SP_VALUE | SP_LEVEL_VERBOSE},
    };
    for (const Case& c : cases) {
        // A null text is replaced in the failure message, since streaming a null character pointer
        // is undefined.
        EXPECT_EQ(parse_publish_flags(c.text, "TOVRIN", "DC", def), c.expected) << (c.text ? c.text : "(null)");
    }
}

class FrameworkPublishFlags : public LoggedTest {};

// The framework's own pools: "DC", alternate "DAEMONCORE", default 0x40000.
TEST_F(FrameworkPublishFlags, FollowTheTable) {
    struct Case {
        const char* text;
        int expected;
    };
    // The digit fills the two bits from 0x10000, R is 0x40000 and D is 0x80000, so "2RD" gives
    // 0x20000 + 0x40000 + 0x80000 = 0xE0000. An exclamation mark stays in force for the letters
    // after it: in "!rdz" the d is turned off too, or 0x80000 would remain.
    const Case cases[] = {
        {"DEFAULT", 0x40000},
        {"", 0},
        {"none", 0},
        {"DC:2RD", 0xE0000},
        {"ALL:!R", 0},
        {"OTHER:1", 0},
        {"DC:R, DAEMONCORE:NONE", 0},
        {"DC:Rx", 0x40000},
        {"DC:x!R", 0},  // reading goes on past an invalid option
        {"dc:r1", 0x50000},
        {"DC:", 0x40000},
        {"DC:!rdz", 0},
        {"DC:399999999999999999999", 0x70000},  // the level read modulo 4; 9 is no option
        {"DAEMONCORE", 0x40000},
        {"DC", 0x40000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_publish_flags(c.text, "DC", "DAEMONCORE", 0x40000), c.expected) << c.text;
    }
    EXPECT_TRUE(logged("Option 'x' invalid in 'DC:Rx' when parsing statistics to publish. effect is 00040000"));
    // The message quotes the rest of the options from the bad character on, yet the !R behind it
    // still takes effect, as the zero flags show.
    EXPECT_TRUE(logged("Option 'x!R' invalid in 'DC:x!R' when parsing statistics to publish. effect is 00000000"));
    EXPECT_TRUE(logged("'DC:2RD' gives flags 000E0000 for DC statistics"));
    // A name of more than 63 characters with options is skipped.
    const std::string long_name = std::string(64, 'A') + ":2";
    // The entry's name equals the pool's, so the 0 comes from the skipping; the level 2 would have
    // set 0x20000 otherwise.
    EXPECT_EQ(parse_publish_flags(long_name.c_str(), std::string(64, 'A').c_str(), "DC", 0x40000), 0);
}

TEST(StatsTick, TwoHundredFiftySecondsAreFourQuanta) {
    int64_t last = 5000, tick = 5000, life = 0, recent = 0;
    // The 250 seconds hold four whole quanta of 60, so tick moves by 240 to 5240 and the remaining
    // 10 seconds count towards the next call. The lifetime is measured from the start time: 5250 -
    // 4000 = 1250.
    EXPECT_EQ(stats_tick(5250, 1200, 60, 4000, last, tick, life, recent), 4);
    EXPECT_EQ(tick, 5240);
    EXPECT_EQ(last, 5250);
    EXPECT_EQ(recent, 250);
    EXPECT_EQ(life, 1250);
}

TEST(HistogramLevels, SizesAndTimesParse) {
    struct Case {
        bool times;
        const char* text;
        std::vector<int64_t> expected;
    };
    // Commas and blanks both separate items, and a number without a unit is taken as seconds or
    // bytes. Size units step by 1024, so 2 T is 2 * 1024^4 = 2199023255552.
    const Case cases[] = {
        {true, "30s, 5min, 2h, 1day", {30, 300, 7200, 86400}},
        {true, "1SEC 2Mi 3hr 4Da 5", {1, 120, 10800, 345600, 5}},
        {false, "512, 4Kb, 1G", {512, 4096, 1073741824}},
        {false, " 64Kb,1M 2 T 3b", {65536, 1048576, 2199023255552LL, 3}},
        {false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t values[8] = {};
        int n = c.times ? ParseTimes(c.text, values, 8) : ParseSizes(c.text, values, 8);
        // A wrong count must stop the test here, because the next line uses n as the end of the
        // range it copies out of values.
        ASSERT_EQ(n, static_cast<int>(c.expected.size()));
        EXPECT_EQ(std::vector<int64_t>(values, values + n), c.expected);
    }
    // Only `capacity` values are stored; every item is counted.
    int64_t two[2] = {};
    // A result above the capacity tells the caller that items were left out, so it must not be
    // used as the number of stored values without a check.
    EXPECT_EQ(ParseSizes("1 2 3 4", two, 2), 4);
    EXPECT_EQ(two[1], 2);
}

// Throwing takes control back to the test instead of ending the process, and keeps the hook from
// returning into the parser.
[[noreturn]] void throwing_hook(const char* message) { throw std::runtime_error(message); }

TEST(HistogramLevels, InvalidTextStopsThroughTheConfigurationHook) {
    ConfigFatalHook previous = set_config_fatal_hook(throwing_hook);
    struct Case {
        bool times;
        const char* text;
        const char* message;
    };
    // Offsets count from 0 and point at the character that cannot be read, or at the start of a
    // number that is too large. 9000000T has digits that fit, but multiplied by 1024^4 it passes
    // the 64-bit limit. Size units are case-sensitive, so the lower-case k is refused at offset 1.
    const Case cases[] = {
        {false, "4Kb, x", "Invalid input to ParseSizes at offset 5 in '4Kb, x'"},
        {false, "1k", "Invalid input to ParseSizes at offset 1 in '1k'"},
        {false, "99999999999999999999", "Invalid input to ParseSizes at offset 0 in '99999999999999999999'"},
        {false, "9000000T", "Invalid input to ParseSizes at offset 0 in '9000000T'"},
        {true, "5mins", "Invalid input to ParseTimes at offset 4 in '5mins'"},
        {true, "-1s", "Invalid input to ParseTimes at offset 0 in '-1s'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t values[4];
        try {
            c.times ? ParseTimes(c.text, values, 4) : ParseSizes(c.text, values, 4);
            ADD_FAILURE() << "no stop";
        } catch (const std::runtime_error& e) {
            // The text is searched for, not compared whole, so the hook's message may carry more
            // around it.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // The hook is process-wide, so the previous one is put back for the tests that follow.
    set_config_fatal_hook(previous);
}

TEST(HistogramLevelsDeathTest, PrintersAreNotImplemented) {
    std::string out;
    const int64_t values[] = {1};
    EXPECT_DEATH(PrintSizes(out, values, 1), "stats_histogram::PrintSizes not implemented");
    EXPECT_DEATH(PrintTimes(out, values, 1), "stats_histogram::PrintTimes not implemented");
}

TEST(StatsTick, QuantaAndLifetimes) {
    int64_t last = 0, tick = 0, life = -1, recent = 7;
    // With the clocks still at 0, the first call only starts them: no quanta, recent cleared from
    // 7 to 0, and the lifetime left as it was.
    EXPECT_EQ(stats_tick(1000, 60, 10, 900, last, tick, life, recent), 0);
    EXPECT_EQ(last, 1000);
    EXPECT_EQ(tick, 1000);
    EXPECT_EQ(recent, 0);
    EXPECT_EQ(life, -1);
    EXPECT_EQ(stats_tick(1025, 60, 10, 900, last, tick, life, recent), 2);
    EXPECT_EQ(tick, 1020);
    EXPECT_EQ(recent, 25);
    EXPECT_EQ(life, 125);
    // Quanta are counted from tick, not from the last call: 1100 - 1020 = 80 gives 8, where the 75
    // seconds since the last call would give 7. The recent time would be 25 + 75 = 100 but is
    // capped at the 60-second window.
    EXPECT_EQ(stats_tick(1100, 60, 10, 900, last, tick, life, recent), 8);
    EXPECT_EQ(recent, 60);
}

}  // namespace
