// Reconfiguration of the framework: the DNS refresh timer, the per-cycle
// limits and their notes, the settable-attribute lists, the shutdown
// expressions on collector updates (each fires once), and the stream a
// session invalidation travels on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

struct Sent {
    std::string peer;
    int command;
    std::string text;
    int stream_type;
};
std::vector<Sent> sent;
int updates = 0;
int signals[20] = {};

class CountingCollectors : public CollectorListHandle {
public:
    int updateAll(int, compat_lodax::Lodax*, compat_lodax::Lodax*, bool) override { return ++updates; }
    void adoptSequenceState(CollectorListHandle&) override {}
};

int ignore_shutdown_signal(Service*, int) { return 1; }

class ReconfigTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        sent.clear();
        updates = 0;
        for (int& s : signals) s = 0;
        FrameworkServices services;
        services.make_collector_list = [] { return std::unique_ptr<CollectorListHandle>(new CountingCollectors); };
        services.send_string_message = [](const char* peer, int command, const char* text, int stream_type, int) {
            sent.push_back({peer, command, text, stream_type});
        };
        saved_ = set_framework_services(services);
        dc_ = new DaemonCore();
        ASSERT_TRUE(dc_->InitAsyncPipe());
        // Both shutdown signals get a handler that does nothing, so a shutdown expression can
        // raise them without ending the test.
        dc_->Register_Signal(3, "SIGQUIT", ignore_shutdown_signal, "ignore");
        dc_->Register_Signal(15, "SIGTERM", ignore_shutdown_signal, "ignore");
    }
    void TearDown() override {
        set_framework_services(saved_);
        FrameworkTest::TearDown();
    }
    const char* extra_flags() const override { return "D_DAEMONCORE D_COMMAND D_FULLDEBUG D_SECURITY"; }
    // One collector update; the framework signals it raised are counted
    // as they are raised (the loop would deliver them on its next cycle).
    void update(compat_lodax::Lodax& record) {
        dc_->sendCollectorUpdates(2, &record, nullptr, true);
        // Assigned, not added: count_logged counts over the whole log of the test, so the value is
        // already a running total. Adding would count an earlier signal again on each later
        // update.
        signals[3] = count_logged("received Signal 3 (SIGQUIT)");
        signals[15] = count_logged("received Signal 15 (SIGTERM)");
    }
    DaemonCore* dc_ = nullptr;
    FrameworkServices saved_;
};

TEST_F(ReconfigTest, DnsRefreshTimerFollowsTheSetting) {
    param_table_set("DNS_CACHE_REFRESH", "0");
    dc_->applyConfig();
    EXPECT_EQ(dc_->dnsRefreshTimer(), -1);
    param_table_set("DNS_CACHE_REFRESH", "60");
    dc_->applyConfig();
    const int id = dc_->dnsRefreshTimer();
    ASSERT_GE(id, 0);
    param_table_set("DNS_CACHE_REFRESH", "120");
    dc_->applyConfig();
    EXPECT_EQ(dc_->dnsRefreshTimer(), id) << "an existing timer is reset, not doubled";
    param_table_set("DNS_CACHE_REFRESH", "0");
    dc_->applyConfig();
    // A setting of 0 means no timer, and -1 is the id that stands for that, both before the first
    // timer and after one is removed.
    EXPECT_EQ(dc_->dnsRefreshTimer(), -1);
    EXPECT_EQ(dc_->Cancel_TimerCallback(id), 0) << "the timer is gone";
}

TEST_F(ReconfigTest, LimitsAndSettableAttributes) {
    // A limit of 1 is applied without a note in the log; the values 4 and 2 below each produce
    // one.
    param_table_set("MAX_ACCEPTS_PER_CYCLE", "1");
    dc_->applyConfig();
    EXPECT_FALSE(logged("Setting maximum accepts per cycle"));
    param_table_set("MAX_ACCEPTS_PER_CYCLE", "4");
    param_table_set("MAX_REAPS_PER_CYCLE", "2");
    param_table_set("SEC_INVALIDATE_SESSIONS_VIA_TCP", "false");
    param_table_set("PIPE_BUFFER_MAX", "4096");
    // Commas and blanks both separate names, so "A, B C" gives the three entries expected below.
    param_table_set("SETTABLE_ATTRS_CONFIG", "A, B C");
    dc_->applyConfig();
    EXPECT_TRUE(logged("Setting maximum accepts per cycle 4."));
    EXPECT_TRUE(logged("Setting maximum reaps per cycle 2."));
    EXPECT_EQ(dc_->maxAcceptsPerCycle(), 4);
    EXPECT_EQ(dc_->pipeBufferMax(), 4096);
    EXPECT_FALSE(dc_->invalidateSessionsViaTcp());
    const StringList* config = dc_->settableAttrs(CONFIG_PERM);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->number(), 3);
    // No list was configured for WRITE, and the result is a null pointer rather than an empty
    // list, so callers have to test for it.
    EXPECT_EQ(dc_->settableAttrs(WRITE), nullptr);
    EXPECT_EQ(dc_->settableAttrs(ALLOW), nullptr);
}

TEST_F(ReconfigTest, FastShutdownFiresOnceAndGracefulStillCan) {
    dc_->applyConfig();
    compat_lodax::Lodax record;
    record.AssignValue("Busy", 0);
    update(record);
    EXPECT_EQ(signals[3] + signals[15], 0);
    EXPECT_TRUE(dc_->restartWanted());

    // Busy is 0 in the record, so the expression is true on both updates, yet signal 3 is raised
    // once. Firing also turns restartWanted off.
    param_table_set("DAEMON_SHUTDOWN_FAST", "Busy == 0");
    update(record);
    update(record);
    EXPECT_EQ(signals[3], 1);
    EXPECT_FALSE(dc_->restartWanted());
    EXPECT_TRUE(logged("The DaemonShutdownFast expression \"Busy == 0\" evaluated to TRUE: starting fast shutdown"));

    // A fast shutdown that has already fired does not block the graceful one: signal 15 goes from
    // 0 to 1 while signal 3 stays at 1.
    param_table_set("DAEMON_SHUTDOWN", "true");
    update(record);
    update(record);
    EXPECT_EQ(signals[15], 1);
    EXPECT_EQ(signals[3], 1);
    // One update before any expression was set, two with the fast one and two with both make 5.
    EXPECT_EQ(updates, 5) << "every update still goes to the collectors";
}

TEST_F(ReconfigTest, GracefulFirstThenFastAndBadExpressions) {
    dc_->applyConfig();
    compat_lodax::Lodax record;
    // An expression that cannot be parsed is logged and raises nothing. It does not use up the
    // single firing either, since "true" raises signal 15 on the next update.
    param_table_set("DAEMON_SHUTDOWN", "(((");
    update(record);
    EXPECT_TRUE(logged("ERROR: Failed to parse DaemonShutdown expression \"(((\""));
    EXPECT_EQ(signals[15], 0);
    param_table_set("DAEMON_SHUTDOWN", "true");
    update(record);
    // Both expressions are true from here on. The graceful one has fired already, so the two
    // updates add one fast signal and no second graceful one.
    param_table_set("DAEMON_SHUTDOWN_FAST", "true");
    update(record);
    update(record);
    EXPECT_EQ(signals[15], 1);
    EXPECT_EQ(signals[3], 1);
}

TEST_F(ReconfigTest, SessionInvalidationPicksItsStream) {
    param_table_set("SEC_INVALIDATE_SESSIONS_VIA_TCP", "false");
    dc_->applyConfig();
    // With the TCP setting off, the address decides: noUDP gives stream type 3, the plain address
    // gives 2. The null peer sends nothing, which leaves two messages from three calls.
    dc_->invalidatePeerSession("<127.0.0.1:4000?noUDP>", "sess#1");
    dc_->invalidatePeerSession("<127.0.0.1:4001>", "sess#2");
    dc_->invalidatePeerSession(nullptr, "sess#3");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].stream_type, 3) << "a peer without UDP is reached over TCP";
    EXPECT_EQ(sent[0].command, DC_INVALIDATE_KEY);
    EXPECT_EQ(sent[0].text, "sess#1");
    EXPECT_EQ(sent[1].stream_type, 2);
    EXPECT_TRUE(logged("couldn't invalidate session sess#3... don't know who it is from!"));

    param_table_set("SEC_INVALIDATE_SESSIONS_VIA_TCP", "true");
    dc_->applyConfig();
    // The same address that got stream type 2 above now gets 3, because the setting overrides what
    // the address allows.
    dc_->invalidatePeerSession("<127.0.0.1:4001>", "sess#4");
    EXPECT_EQ(sent.back().stream_type, 3);
}

}  // namespace
