// The statistics pool: registration, owned and referenced entries, the
// publication filters (gates, kinds, levels, skip-zero), prefixes, the
// publication list with restore, and advancing/resizing every entry once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/stats/moving_average.h"
#include "varkel_utils/stats/statistics_pool.h"

namespace {

// An entry the test owns, counting how often it is destroyed.
int g_destroyed = 0;
// Derives from a windowed integer so that the pool can handle it like an ordinary probe. The
// destructor's count shows when, and how often, the pool frees an entry. NewProbe is given just a
// name, so the default constructor has to pick the window size.
struct CountedProbe : stats_windowed<int32_t> {
    CountedProbe() : stats_windowed<int32_t>(4) {}
    ~CountedProbe() { ++g_destroyed; }
};

TEST(StatisticsPool, FiltersByGateKindLevelAndSkipZero) {
    StatisticsPool pool;
    // These probes are borrowed: the pool holds pointers to them. Being declared after the pool,
    // they are destroyed before it.
    stats_windowed<int32_t> basic(2), verbose(2), debug(2), kind_a(2), kind_b(2), zero(2);
    basic.Add(1);
    verbose.Add(2);
    debug.Add(3);
    kind_a.Add(4);
    kind_b.Add(5);
    pool.AddProbe("Basic", &basic, nullptr, SP_VALUE | SP_LEVEL_BASIC);
    pool.AddProbe("Verbose", &verbose, nullptr, SP_VALUE | SP_LEVEL_VERBOSE);
    pool.AddProbe("Debug", &debug, nullptr, SP_VALUE | SP_GATE_DEBUG);
    // The two high bits are kinds, and a probe without one belongs to no particular kind.
    pool.AddProbe("KindA", &kind_a, nullptr, SP_VALUE | 0x100000);
    pool.AddProbe("KindB", &kind_b, nullptr, SP_VALUE | 0x200000);
    // The attribute name differs from the probe name, so the published name must come from the
    // third argument. The null passed for the others means the probe name is used.
    pool.AddProbe("Zero", &zero, "ZeroAttr", SP_VALUE | SP_SKIP_ZERO);

    struct Case {
        int request;
        std::vector<std::string> published;
    };
    // A request without kind bits lets both kinds through; with 0x100000 it drops KindB but keeps
    // probes that have no kind. Skipping zeros needs the flag on the probe and in the request, so
    // ZeroAttr disappears in the last row alone. The debug gate must be requested explicitly.
    const Case cases[] = {
        {SP_LEVEL_BASIC, {"Basic", "KindA", "KindB", "ZeroAttr"}},
        {SP_LEVEL_VERBOSE, {"Basic", "KindA", "KindB", "Verbose", "ZeroAttr"}},
        {SP_LEVEL_BASIC | SP_GATE_DEBUG, {"Basic", "Debug", "KindA", "KindB", "ZeroAttr"}},
        {SP_LEVEL_BASIC | 0x100000, {"Basic", "KindA", "ZeroAttr"}},
        {SP_LEVEL_BASIC | SP_SKIP_ZERO, {"Basic", "KindA", "KindB"}},
    };
    for (const Case& c : cases) {
        compat_lodax::Lodax ad;
        pool.PublishInto(ad, c.request);
        std::vector<std::string> names;
        ad.RestartNameScan();
        while (const char* name = ad.NextAttributeName()) names.push_back(name);
        // Sorting makes the comparison independent of the ad's own order; the expected lists are
        // written in sorted order.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.published) << std::hex << c.request;
    }
    compat_lodax::Lodax ad;
    pool.PublishInto(ad, "DC", SP_LEVEL_ALL);
    EXPECT_TRUE(ad.Lookup("DCBasic"));
    EXPECT_TRUE(ad.Lookup("DCZeroAttr"));
    ad.InsertLiteral("Unrelated", 1LL);
    // Unpublishing needs the prefix used for publishing, and it leaves attributes the pool did not
    // write.
    pool.UnpublishFrom(ad, "DC");
    EXPECT_EQ(ad.size(), 1u);
}

TEST(StatisticsPool, OwnedEntriesAreFreedAndDroppedOnce) {
    // The counter is global, so it is reset here to keep the counts below independent of earlier
    // runs.
    g_destroyed = 0;
    {
        // The inner scope destroys the pool before the last check, which counts what its
        // destructor frees.
        StatisticsPool pool;
        CountedProbe* owned = pool.NewProbe<CountedProbe>("Owned");
        // Asking for an existing name returns the existing probe and creates nothing.
        EXPECT_EQ(pool.NewProbe<CountedProbe>("Owned"), owned);
        CountedProbe* second = pool.NewProbe<CountedProbe>("Second");
        // Registers a second name for an object already in the pool: three publications, but still
        // two probes.
        pool.AddPublication("SecondAgain", CountedProbe::kUnit, second, true, nullptr, SP_VALUE,
                            StatsKindOps<CountedProbe>::publish, StatsKindOps<CountedProbe>::unpublish);
        EXPECT_EQ(pool.publicationCount(), 3);
        EXPECT_EQ(pool.probeCount(), 2);
        pool.DropProbe("Nobody");
        EXPECT_EQ(pool.publicationCount(), 3);
        pool.DropProbe("Owned");
        EXPECT_EQ(g_destroyed, 1);
        EXPECT_EQ(pool.probeCount(), 1);
        // Both names lead to the same object, so the two drops together raise the count by one,
        // from 1 to 2. A delete for each name would free it twice.
        pool.DropProbe("SecondAgain");
        pool.DropProbe("Second");
        EXPECT_EQ(g_destroyed, 2);
        // Left in the pool on purpose: its destructor must free this one, which brings the final
        // count to 3.
        pool.NewProbe<CountedProbe>("Third");

        stats_sample_summary* s = pool.CreateSampleSummary("Sync", "FileSync", SP_COUNT_RUNTIME);
        // The existing summary is returned and the new arguments are ignored; the record below
        // still has "FileSync" as its attribute.
        EXPECT_EQ(pool.CreateSampleSummary("Sync", nullptr, 0), s);
        publication_record record;
        ASSERT_TRUE(pool.FindProbe("Sync", record));
        EXPECT_EQ(record.code, STATS_CODE_SAMPLE_SUMMARY);
        EXPECT_STREQ(record.attribute, "FileSync");
        EXPECT_TRUE(record.owned_by_pool);
        s->Add(0.5);
        compat_lodax::Lodax ad;
        pool.PublishInto(ad, 0);
        // A summary publishes several attributes, made by adding endings such as "Runtime" to its
        // attribute name.
        EXPECT_TRUE(ad.Lookup("FileSyncRuntime"));
    }
    EXPECT_EQ(g_destroyed, 3);
}

TEST(StatisticsPool, AdvanceClearAndResizeReachEveryEntryOnce) {
    StatisticsPool pool;
    stats_windowed<int32_t> a(3);
    stats_count_and_runtime b(3);
    stats_peak_value<int32_t> peak;
    stats_rate_average<int32_t> rate;
    // The config is built in place by a lambda, because the parser returns it through an out
    // parameter.
    rate.ConfigureHorizons([] {
        classy_counted_ptr<stats_ema_config> c;
        std::string e;
        parse_ema_horizons("1m:60", c, e);
        return c;
    }());
    rate.Clear();
    pool.AddProbe("A", &a);
    pool.AddProbe("A2", &a);  // a second name: still advanced once
    pool.AddProbe("B", &b);
    pool.AddProbe("Peak", &peak);
    pool.AddProbe("Rate", &rate);
    // Five names lead to four objects, since "A" and "A2" share one.
    EXPECT_EQ(pool.probeCount(), 4);
    a.Add(4);
    b.Add(0.5);
    peak.Set(9);
    // Advancing by zero leaves the window as it is, with the single slot that Add opened.
    pool.AdvanceWindows(0);
    EXPECT_EQ(a.window.count(), 1);
    pool.AdvanceWindows(1);
    // Advancing once per name would give 3 here, and the capacity of 3 leaves room for that to
    // show.
    EXPECT_EQ(a.window.count(), 2);
    EXPECT_EQ(b.count.window.count(), 2);
    // The 4 has moved to an older slot but is still inside the window, so the recent sum keeps it.
    EXPECT_EQ(a.recent, 4);
    // The slot count is the window length over the slot length: 600 / 60 = 10.
    pool.ResizeWindows(600, 60);
    EXPECT_EQ(a.window.capacity(), 10);
    EXPECT_EQ(b.runtime.window.capacity(), 10);
    // With a slot length of 0 nothing is divided, and the first argument is the slot count itself.
    pool.ResizeWindows(5, 0);
    EXPECT_EQ(a.window.capacity(), 5);
    pool.ClearAll();
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(b.count.value, 0);
    EXPECT_EQ(peak.peak, 0);
    // The range includes both ends. The result counts probes, not names: one object goes, and its
    // two publications with it, leaving 3 of 5.
    EXPECT_EQ(pool.DropProbesInRange(&a, &a), 1);
    EXPECT_EQ(pool.publicationCount(), 3);
}

TEST(StatisticsPool, PublishListRaisesAndRestoresLevels) {
    StatisticsPool pool;
    stats_windowed<int32_t> jobs(2);
    pool.CreateSampleSummary("Times", nullptr, SP_LEVEL_VERBOSE)->Add(2.0);
    pool.AddProbe("Jobs", &jobs, nullptr, SP_VALUE | SP_LEVEL_VERBOSE);
    // Reads the level bits out of the record that FindProbe fills in, so the tests compare levels
    // apart from the other flags.
    auto level_of = [&pool](const char* name) {
        publication_record r;
        EXPECT_TRUE(pool.FindProbe(name, r));
        return r.flags & SP_LEVEL_MASK;
    };
    EXPECT_EQ(pool.ApplyPublishList(nullptr, SP_LEVEL_BASIC, false), 0);
    // TimesCount is only one of the summary's attributes.
    pool.ApplyPublishList("timescount, jobs", SP_LEVEL_BASIC, false);
    EXPECT_EQ(level_of("Times"), SP_LEVEL_BASIC);
    EXPECT_EQ(level_of("Jobs"), SP_LEVEL_BASIC);
    compat_lodax::Lodax ad;
    // Both records started as verbose and would be filtered out of a basic request, so their
    // presence shows that the raised level is used.
    pool.PublishInto(ad, SP_LEVEL_BASIC);
    EXPECT_TRUE(ad.Lookup("TimesCount"));
    EXPECT_TRUE(ad.Lookup("Jobs"));
    // With restore on, a record missing from the list returns to its original level, while a
    // listed one stays raised.
    pool.ApplyPublishList("Jobs", SP_LEVEL_BASIC, true);
    EXPECT_EQ(level_of("Times"), SP_LEVEL_VERBOSE);
    EXPECT_EQ(level_of("Jobs"), SP_LEVEL_BASIC);
    // Without restore an unlisted record keeps its raised level.
    pool.ApplyPublishList("TimesAvg", SP_LEVEL_BASIC, false);
    pool.ApplyPublishList("Other", SP_LEVEL_BASIC, false);
    EXPECT_EQ(level_of("Times"), SP_LEVEL_BASIC);
}

TEST(StatisticsPoolDeath, MisuseIsFatal) {
    // Entries owned by the pool cannot be dropped by address range. The pool is built inside the
    // statement, so it lives just in the child process.
    EXPECT_EXIT(
        {
            StatisticsPool pool;
            stats_windowed<int32_t>* owned = pool.NewProbe<stats_windowed<int32_t>>("Owned");
            pool.DropProbesInRange(owned, owned);
        },
        testing::ExitedWithCode(4), "!item2.fOwnedByPool");
    EXPECT_EXIT(
        {
            StatisticsPool pool;
            pool.ClearRecent();
        },
        testing::ExitedWithCode(4), "StatisticsPool::ClearRecent has not been implemented");
}

}  // namespace
