// Collector avoidance under a fake clock: a failed query keeps the
// collector avoided for 100 times its length, at most
// DEAD_COLLECTOR_MAX_AVOIDANCE_TIME, shared by every handle of the address;
// a successful query ends it.
#include <gtest/gtest.h>

#include <string>

#include "platform/clock_seam.h"
#include "varkel_daemon_client/dc_collector.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/log_capture.h"

namespace {

int64_t fake_now = 1700000000;

void fake_precise(int64_t* seconds, int32_t* microseconds) {
    *seconds = fake_now;
    *microseconds = 0;
}
int64_t fake_seconds() { return fake_now; }

class CollectorAvoidanceTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ClockSeam seam = clock_seam();
        seam.now = fake_seconds;
        seam.precise = fake_precise;
        previous_ = set_clock_seam(seam);
        reset_collector_avoidance();
    }
    void TearDown() override {
        reset_collector_avoidance();
        set_clock_seam(previous_);
        LoggedTest::TearDown();
    }
    ClockSeam previous_{};
    // A failed query of `seconds` starting now; the clock ends after it.
    static void fail_query(DCCollector& collector, int seconds) {
        collector.noteQueryStarted();
        fake_now += seconds;
        collector.noteQueryFinished(false);
    }
};

TEST_F(CollectorAvoidanceTest, FailedQueryAvoidsUntilHundredTimesItsLength) {
    struct Case {
        const char* ceiling;  // DEAD_COLLECTOR_MAX_AVOIDANCE_TIME, null for the default
        int avoided;          // seconds after the query's start
    };
    for (const Case& c : {Case{nullptr, 200}, Case{"60", 60}}) {
        reset_collector_avoidance();
        param_table_set("DEAD_COLLECTOR_MAX_AVOIDANCE_TIME", c.ceiling);
        DCCollector collector("<127.0.0.1:9618>");
        DCCollector same("<127.0.0.1:9618>");
        DCCollector other("<127.0.0.1:9619>");
        EXPECT_FALSE(collector.isBlacklisted());
        const int64_t start = fake_now;
        fail_query(collector, 2);
        if (!c.ceiling) {
            EXPECT_NE(log_text().find("<127.0.0.1:9618> for 198s if an alternative succeeds.\n"),
                      std::string::npos)
                << log_text();
        }
        EXPECT_TRUE(collector.isBlacklisted());
        EXPECT_TRUE(same.isBlacklisted());
        EXPECT_FALSE(other.isBlacklisted());
        fake_now = start + c.avoided - 1;
        EXPECT_TRUE(collector.isBlacklisted()) << c.avoided;
        fake_now = start + c.avoided;
        EXPECT_FALSE(collector.isBlacklisted()) << c.avoided;

        // A success ends the avoidance at once.
        fail_query(collector, 2);
        EXPECT_TRUE(collector.isBlacklisted());
        collector.noteQueryStarted();
        collector.noteQueryFinished(true);
        EXPECT_FALSE(same.isBlacklisted());
    }
    param_table_set("DEAD_COLLECTOR_MAX_AVOIDANCE_TIME", nullptr);
}

}  // namespace
