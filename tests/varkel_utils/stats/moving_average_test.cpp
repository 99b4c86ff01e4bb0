// Moving and rate averages: horizon texts, the exponential update, keeping
// state across a renamed horizon, and names published once mature.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/stats/moving_average.h"

namespace {

// Horizon text is parsed into a reference-counted config, handed to an average with
// ConfigureHorizons, and cleared before values go in through Add or Set. Update then gets a time
// computed from the average's own last_update, so the tests move time forward without waiting.
// Results are read back by label with EMAValue, or by name from an ad after Publish. The parsing
// helper reports a failure but still returns the config, so the calling test carries on with it.
classy_counted_ptr<stats_ema_config> parsed(const char* text) {
    classy_counted_ptr<stats_ema_config> config;
    std::string error;
    EXPECT_TRUE(parse_ema_horizons(text, config, error)) << text;
    return config;
}

TEST(EmaHorizons, ParsedFromText) {
    struct Case {
        const char* text;
        bool ok;
        size_t horizons;
    };
    // Blanks and commas both separate entries, and repeated or leading ones are skipped. A failure
    // keeps the horizons read before the bad entry: "1m:60 4m:240x" fails but leaves one. Blanks
    // before the number and negative seconds are accepted.
    const Case cases[] = {
        {"4m:240 20m:1200 4h:14400", true, 3},
        {",4m:240,,20m:1200", true, 2},
        {"", true, 0},
        {"4m", false, 0},
        {"4m:", false, 0},
        {"4m:x", false, 0},
        {"4m:240x", false, 1 - 1},
        {"1m:60 4m:240x", false, 1},
        {"neg: -5", true, 1},
    };
    for (const Case& c : cases) {
        classy_counted_ptr<stats_ema_config> config;
        std::string error;
        EXPECT_EQ(parse_ema_horizons(c.text, config, error), c.ok) << c.text;
        // The config is set on failure and for empty text too; the next line dereferences it,
        // hence ASSERT.
        ASSERT_TRUE(config);
        EXPECT_EQ(config->horizons.size(), c.horizons) << c.text;
        EXPECT_EQ(error, c.ok ? "" : "expecting NAME1:SECONDS1 NAME2:SECONDS2 ...") << c.text;
    }
    classy_counted_ptr<stats_ema_config> config = parsed(",4m:240,,20m:1200");
    EXPECT_EQ(config->horizons[1].horizon_label, "20m");
    EXPECT_EQ(config->horizons[1].horizon, 1200);
    // sameAs compares the seconds and ignores the labels, so 240 and 1200 under other names still
    // match.
    EXPECT_TRUE(config->sameAs(parsed("a:240 b:1200").get()));
    EXPECT_FALSE(config->sameAs(parsed("4m:240").get()));
    EXPECT_FALSE(config->sameAs(nullptr));
}

TEST(RateAverage, OneUpdateOnAFourMinuteHorizon) {
    stats_rate_average<int32_t> rate;
    rate.ConfigureHorizons(parsed("4m:240"));
    rate.Clear();
    const int64_t t = rate.last_update;
    rate.Add(120);
    rate.Update(t + 60);
    // The weight of an update depends on elapsed time over the horizon: 60 / 240 = 0.25, so alpha
    // is 1 - exp(-0.25) = 0.2212.
    EXPECT_NEAR(rate.config->horizons[0].last_alpha, 1 - std::exp(-0.25), 1e-12);
    // 120 added over 60 seconds is a rate of 2 per second; starting from zero, 2 * 0.2212 =
    // 0.4424.
    EXPECT_NEAR(rate.EMAValue("4m"), 0.4424, 1e-4);
    EXPECT_EQ(rate.ema[0].fed_seconds, 60);
    EXPECT_EQ(rate.recent_sum(), 0);
    // No time passed: what was added is dropped and nothing moves.
    rate.Add(1000);
    rate.Update(t + 60);
    // A time before the last update counts as no time passed and is not an error.
    rate.Update(t + 30);
    EXPECT_NEAR(rate.EMAValue("4m"), 0.4424, 1e-4);
    EXPECT_EQ(rate.recent_sum(), 0);
    // The running total keeps what the average dropped: 120 + 1000.
    EXPECT_EQ(rate.value, 1120);
}

TEST(MovingAverage, RenamedHorizonKeepsItsStateBySeconds) {
    stats_moving_average<double> avg;
    avg.ConfigureHorizons(parsed("4m:240 20m:1200"));
    avg.Clear();
    avg.Set(10);
    avg.Update(avg.last_update + 240);
    const double four_minutes = avg.EMAValue("4m");
    ASSERT_GT(four_minutes, 0);
    // States are matched by seconds: 240 carries over under its new label, 1200 is dropped and
    // 3600 starts from zero.
    avg.ConfigureHorizons(parsed("5min:240 1h:3600"));
    // Exact equality holds because the state is carried over, not computed again.
    EXPECT_EQ(avg.EMAValue("5min"), four_minutes);
    EXPECT_EQ(avg.ema[0].fed_seconds, 240);
    EXPECT_EQ(avg.EMAValue("1h"), 0);
    EXPECT_EQ(avg.ema[1].fed_seconds, 0);
    EXPECT_FALSE(avg.HasEMAHorizonNamed("4m"));
    EXPECT_EQ(avg.ShortestHorizonEMAName(), "5min");
    EXPECT_EQ(avg.BiggestEMAValue(), four_minutes);
    // Same seconds under new names: the states stay as they are.
    avg.ConfigureHorizons(parsed("x:240 y:3600"));
    EXPECT_EQ(avg.EMAValue("x"), four_minutes);
}

TEST(RateAverage, PublishedNamesOnlyOnceMature) {
    auto config = parsed("4m:240");
    stats_rate_average<int32_t> load, commands;
    // Both averages share one config object but keep separate states.
    for (auto* r : {&load, &commands}) {
        r->ConfigureHorizons(config);
        r->Clear();
        r->Add(60);
    }
    compat_lodax::Lodax ad;
    load.Publish(ad, "ExampleSeconds", 0);
    commands.Publish(ad, "DCCommands", 0);
    EXPECT_EQ(ad.size(), 2u);  // the totals only
    // Undecorated or at the "all" level, an immature average is published.
    load.Publish(ad, "Plain", SP_RECENT);
    EXPECT_TRUE(ad.Lookup("Plain"));
    load.Publish(ad, "ExampleSeconds", 0x303 | SP_LEVEL_ALL);
    EXPECT_TRUE(ad.Lookup("ExampleLoad_4m"));
    // Clears "Plain" and the other names published so far, so that the final size check counts
    // just what is published below.
    ad.Clear();

    // A full horizon of 240 seconds has now been fed, which makes the average mature.
    load.Update(load.last_update + 240);
    commands.Update(commands.last_update + 240);
    load.Publish(ad, "ExampleSeconds", 0);
    commands.Publish(ad, "DCCommands", 0);
    double v = 0;
    // A name ending in "Seconds" has that ending replaced by "Load", while other names get
    // "PerSecond" before the horizon label.
    EXPECT_TRUE(ad.LookupRealValue("ExampleLoad_4m", v));
    // 60 over 240 seconds is 0.25 per second, and alpha is 1 - exp(-1) = 0.632, which gives about
    // 0.158.
    EXPECT_NEAR(v, 0.25 * (1 - std::exp(-1.0)), 1e-9);
    EXPECT_TRUE(ad.LookupRealValue("DCCommandsPerSecond_4m", v));
    long long total = 0;
    EXPECT_TRUE(ad.LookupIntValue("DCCommands", total));
    EXPECT_EQ(total, 60);
    // Unpublish takes the base name and also removes the names derived from it for the horizons.
    load.Unpublish(ad, "ExampleSeconds");
    commands.Unpublish(ad, "DCCommands");
    EXPECT_EQ(ad.size(), 0u);

    stats_moving_average<int32_t> avg;
    avg.ConfigureHorizons(config);
    avg.Clear();
    avg.Update(avg.last_update + 300);
    avg.Publish(ad, "Jobs", 0);
    EXPECT_TRUE(ad.Lookup("Jobs_4m"));
    // With the same flags, a rate average publishes its total under the plain name, but a moving
    // average publishes just the horizon value.
    EXPECT_FALSE(ad.Lookup("Jobs"));
}

TEST(EmaHorizonsDeath, MissingTextAndLiveReferencesAreFatal) {
    classy_counted_ptr<stats_ema_config> config;
    std::string error;
    EXPECT_EXIT(parse_ema_horizons(nullptr, config, error), testing::ExitedWithCode(4), "ema_conf");
    // The statement runs in a child process that must exit with code 4. Deleting the config while
    // a reference is still counted trips the check in its base class.
    EXPECT_EXIT(
        {
            stats_ema_config* raw = new stats_ema_config;
            raw->incRefCount();
            delete raw;
        },
        testing::ExitedWithCode(4), "m_ref_count == 0");
}

}  // namespace
