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

// Runs collector handles against a clock that is only a global number, so that stretches of
// minutes pass by adding to it. Nothing sets the number back between tests, so each test works
// from its current value and not from the starting one. The first fixture installs the clock and
// clears the avoidance state that handles share. The second derives from it and also clears the
// shared start time and the transport settings, so the update tests run under the same clock. Most
// update tests aim at port 0 or check handles without sending, which keeps the network out of
// them.
int64_t g_collector_now = 1700000000;

// The fraction is zero, so measured query lengths are whole seconds and the expected avoidance
// times come out exact.
void fake_precise(int64_t* seconds, int32_t* microseconds) {
    *seconds = g_collector_now;
    *microseconds = 0;
}
int64_t fake_seconds() { return g_collector_now; }

class CollectorAvoidanceTest : public LoggedTest {
protected:
    // The seam starts as a copy of the current services, so members not replaced here keep
    // working. The fake clock goes in before the avoidance state is cleared, and the services it
    // displaces are kept for TearDown.
    void SetUp() override {
        LoggedTest::SetUp();
        ClockSeam seam = clock_services();
        seam.now = fake_seconds;
        seam.precise = fake_precise;
        previous_ = set_clock_services(seam);
        reset_collector_avoidance();
    }
    // Undoes SetUp in reverse, with the log fixture last. The avoidance state outlives the
    // handles, so without the reset a later test using the same address could start out avoided.
    void TearDown() override {
        reset_collector_avoidance();
        set_clock_services(previous_);
        LoggedTest::TearDown();
    }
    ClockSeam previous_{};
    // A failed query of `seconds` starting now; the clock ends after it.
    static void fail_query(DCCollector& collector, int seconds) {
        // The length of the query is the clock's step between these two calls, here exactly the
        // seconds passed in.
        collector.noteQueryStarted();
        g_collector_now += seconds;
        collector.noteQueryFinished(false);
    }
};

TEST_F(CollectorAvoidanceTest, FailedQueryAvoidsUntilHundredTimesItsLength) {
    struct Case {
        const char* ceiling;  // DEAD_COLLECTOR_MAX_AVOIDANCE_TIME, null for the default
        int avoided;          // seconds after the query's start
    };
    // A query of 2 seconds gives 2 * 100 = 200 seconds of avoidance. The second row's ceiling of
    // 60 is lower and cuts it to 60.
    for (const Case& c : {Case{nullptr, 200}, Case{"60", 60}}) {
        reset_collector_avoidance();
        param_table_set("DEAD_COLLECTOR_MAX_AVOIDANCE_TIME", c.ceiling);
        DCCollector collector("<127.0.0.1:9618>");
        DCCollector same("<127.0.0.1:9618>");
        DCCollector other("<127.0.0.1:9619>");
        EXPECT_FALSE(collector.isBlacklisted());
        // Taken before the query, because the avoidance counts from the query's start and not from
        // its failure.
        const int64_t start = g_collector_now;
        fail_query(collector, 2);
        // The line gives the time left when the failure is noted: 200 seconds less the 2 the query
        // took is 198. The number depends on the ceiling, so only the default row checks it.
        if (!c.ceiling) {
            EXPECT_NE(log_text().find("<127.0.0.1:9618> for 198s if an alternative succeeds.\n"), std::string::npos)
                << log_text();
        }
        EXPECT_TRUE(collector.isBlacklisted());
        // This handle never ran a query; it sees the failure through the shared address. The third
        // handle differs only in its port and is unaffected.
        EXPECT_TRUE(same.isBlacklisted());
        EXPECT_FALSE(other.isBlacklisted());
        // The end is exclusive: with 200 seconds the collector is still avoided at start + 199 and
        // free at start + 200.
        g_collector_now = start + c.avoided - 1;
        EXPECT_TRUE(collector.isBlacklisted()) << c.avoided;
        g_collector_now = start + c.avoided;
        EXPECT_FALSE(collector.isBlacklisted()) << c.avoided;

        // A success ends the avoidance at once.
        fail_query(collector, 2);
        EXPECT_TRUE(collector.isBlacklisted());
        // The clock stands still from the failure to this success, so the avoidance cannot have
        // run out by itself. The result is read through the other handle to show that the success
        // is shared too.
        collector.noteQueryStarted();
        collector.noteQueryFinished(true);
        EXPECT_FALSE(same.isBlacklisted());
    }
    // The fixture's TearDown does not touch this setting, so the test removes it itself.
    param_table_set("DEAD_COLLECTOR_MAX_AVOIDANCE_TIME", nullptr);
}

}  // namespace

// Updates without a peer: the stamps and sequence numbers put into the
// records, the transport each update type and setting chooses, and the
// refusals that never reach a socket.
#include <memory>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// A null argument leaves its attribute out of the record, which is how the tests get a record with
// missing key parts. Memory is set in each record but plays no part in the key.
compat_lodax::Lodax make_record(const char* name, const char* type, const char* machine, int memory) {
    compat_lodax::Lodax record;
    if (name) record.AssignValue("Name", name);
    if (type) record.AssignValue("MyType", type);
    if (machine) record.AssignValue("Machine", machine);
    record.AssignValue("Memory", memory);
    return record;
}

// Gives -1 for a missing attribute, which the tests use to see that a record was not stamped.
long long int_of(const compat_lodax::Lodax& record, const char* name) {
    long long value = -1;
    record.LookupIntValue(name, value);
    return value;
}

class CollectorUpdateTest : public CollectorAvoidanceTest {
protected:
    // The start time is cleared after the fake clock is in place, so the first collector a test
    // creates fixes it at a time the test knows.
    void SetUp() override {
        CollectorAvoidanceTest::SetUp();
        reset_collector_start_time();
    }
    // Removes the settings the tests of this fixture change, then lets the base put the real clock
    // back.
    void TearDown() override {
        for (const char* key : {"TCP_UPDATE_COLLECTORS", "UPDATE_COLLECTOR_WITH_TCP", "UPDATE_VIEW_COLLECTOR_WITH_TCP",
                                "COLLECTOR_HOST"}) {
            param_table_set(key, nullptr);
        }
        reset_collector_start_time();
        CollectorAvoidanceTest::TearDown();
    }
};

TEST_F(CollectorUpdateTest, SequenceKeyIsNameTypeAndMachine) {
    UpdateSequenceTable table;
    compat_lodax::Lodax a = make_record("slot1@h", "Machine", "h", 1);
    compat_lodax::Lodax same = make_record("slot1@h", "Machine", "h", 2);
    compat_lodax::Lodax other_machine = make_record("slot1@h", "Machine", "g", 1);
    compat_lodax::Lodax bare = make_record(nullptr, nullptr, nullptr, 1);
    EXPECT_EQ(UpdateSequenceTable::keyOf(a), "slot1@h\nMachine\nh");
    // Missing attributes become empty parts, but both separators stay, so the parts keep their
    // positions.
    EXPECT_EQ(UpdateSequenceTable::keyOf(bare), "\n\n");
    // A lookup with find adds nothing. The entry is created by update_sequence_entry below, which
    // returns a reference into the table and starts a new number at 0.
    EXPECT_EQ(table.find(a), nullptr);
    update_sequence_entry(table, a).sequence = 7;
    // Comparing addresses proves that both records reach one entry, although their Memory values
    // differ.
    EXPECT_EQ(&update_sequence_entry(table, same), &update_sequence_entry(table, a));
    EXPECT_EQ(update_sequence_entry(table, other_machine).sequence, 0);
    // One entry for the first two records and one for the other machine. The bare record only had
    // its key computed.
    EXPECT_EQ(table.entries.size(), 2u);

    // What goes out is the stored number, in both records; the private
    // record also gets the public one's address.  (Port 0: the records are
    // stamped, then the send is refused before any connection.)
    DCCollector collector("<127.0.0.1:0>", DCCollector::UPDATE_TCP);
    // This record has the key whose stored number was set to 7 above, so 7 is what both outgoing
    // records must carry.
    same.AssignValue("MyAddress", "<127.0.0.1:77>");
    compat_lodax::Lodax private_record;
    EXPECT_FALSE(collector.sendUpdate(2, &same, &table, &private_record, false));
    EXPECT_EQ(int_of(same, "UpdateSequenceNumber"), 7);
    EXPECT_EQ(int_of(private_record, "UpdateSequenceNumber"), 7);
    std::string address;
    EXPECT_TRUE(private_record.LookupString("MyAddress", address));
    EXPECT_EQ(address, "<127.0.0.1:77>");
    EXPECT_EQ(collector.errorCode(), DR_COMMUNICATION_ERROR);
}

TEST_F(CollectorUpdateTest, StartTimeIsSharedAndReconfigTimeIsEachHandles) {
    const int64_t first = g_collector_now;
    DCCollector one("<127.0.0.1:0>", DCCollector::UPDATE_TCP);
    // The first handle has already fixed the shared start time, so moving the clock now can only
    // show up in the second handle's reconfiguration time.
    g_collector_now += 50;
    DCCollector two("<127.0.0.1:0>", DCCollector::UPDATE_TCP);
    UpdateSequenceTable table;
    compat_lodax::Lodax a = make_record("n", "Machine", "h", 1);
    compat_lodax::Lodax b = a;
    // Both sends are refused because of port 0, so their results are ignored; the stamps left in
    // the records are what counts.
    one.sendUpdate(2, &a, &table, nullptr, false);
    two.sendUpdate(2, &b, &table, nullptr, false);
    EXPECT_EQ(int_of(a, "DaemonStartTime"), first);
    EXPECT_EQ(int_of(b, "DaemonStartTime"), first);
    EXPECT_EQ(int_of(a, "DaemonLastReconfigTime"), first);
    EXPECT_EQ(int_of(b, "DaemonLastReconfigTime"), first + 50);
    // A copy keeps the start time; its reconfiguration time is not copied.
    DCCollector copy(two);
    EXPECT_EQ(copy.startTime(), first);
    // The source handle's value is first + 50, yet the copy reports first, the same as the shared
    // start time.
    EXPECT_EQ(copy.reconfigTime(), first);
    EXPECT_EQ(copy.updateType(), DCCollector::UPDATE_TCP);
    EXPECT_STREQ(copy.destinationText(), two.destinationText());
}

TEST_F(CollectorUpdateTest, TransportByUpdateTypeAndSettings) {
    struct Case {
        const char* name;
        DCCollector::UpdateType type;
        const char* tcp_collectors;
        const char* with_tcp;
        const char* view_with_tcp;
        bool tcp;
    };
    // With no setting, the plain configured type uses TCP and the view type uses UDP. The fixed
    // UDP and TCP types ignore a setting that says the opposite.
    const Case cases[] = {
        {"<127.0.0.1:9618>", DCCollector::UPDATE_UDP, nullptr, "true", nullptr, false},
        {"<127.0.0.1:9618>", DCCollector::UPDATE_TCP, nullptr, "false", nullptr, true},
        {"<127.0.0.1:9618>", DCCollector::UPDATE_CONFIGURED, nullptr, nullptr, nullptr, true},
        {"<127.0.0.1:9618>", DCCollector::UPDATE_CONFIGURED, nullptr, "false", nullptr, false},
        {"<127.0.0.1:9618>", DCCollector::UPDATE_CONFIGURED_VIEW, nullptr, nullptr, nullptr, false},
        {"<127.0.0.1:9618>", DCCollector::UPDATE_CONFIGURED_VIEW, nullptr, nullptr, "true", true},
        // A name on the list (wildcards allowed) wins over the setting.
        {"cm.pool.example", DCCollector::UPDATE_CONFIGURED, "other.example, *.pool.example", "false", nullptr, true},
        {"cm.pool.example", DCCollector::UPDATE_CONFIGURED, "other.example", "false", nullptr, false},
        // A collector without UDP gets TCP, except for the UDP type.
        {"<127.0.0.1:9618?noUDP>", DCCollector::UPDATE_CONFIGURED, nullptr, "false", nullptr, true},
        {"<127.0.0.1:9618?noUDP>", DCCollector::UPDATE_CONFIGURED_VIEW, nullptr, nullptr, nullptr, true},
        {"<127.0.0.1:9618?noUDP>", DCCollector::UPDATE_UDP, nullptr, nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        // All three settings are written for each row, because null is what removes a value left
        // by the row before.
        param_table_set("TCP_UPDATE_COLLECTORS", c.tcp_collectors);
        param_table_set("UPDATE_COLLECTOR_WITH_TCP", c.with_tcp);
        param_table_set("UPDATE_VIEW_COLLECTOR_WITH_TCP", c.view_with_tcp);
        DCCollector collector(c.name, c.type);
        EXPECT_EQ(collector.usesTcp(), c.tcp) << c.name << " type " << c.type;
    }
    // Only the last row can have written this line, as the other rows with this address choose
    // TCP.
    EXPECT_TRUE(logged("Will use UDP to update collector <127.0.0.1:9618?noUDP>\n")) << log_text();
}

TEST_F(CollectorUpdateTest, UnconfiguredCollectorSendsNothing) {
    param_table_set("COLLECTOR_HOST", nullptr);
    DCCollector collector;
    EXPECT_FALSE(collector.isConfigured());
    EXPECT_TRUE(logged("COLLECTOR address not defined in config file, not doing updates\n")) << log_text();
    compat_lodax::Lodax record = make_record("n", "Machine", "h", 1);
    UpdateSequenceTable table;
    // Having no collector counts as success, so a caller must not take true as proof that
    // something was sent.
    EXPECT_TRUE(collector.sendUpdate(2, &record, &table, nullptr, false));
    EXPECT_EQ(int_of(record, "DaemonStartTime"), -1) << "nothing is stamped";
    EXPECT_FALSE(logged("Attempting to send update"));
}

TEST_F(CollectorUpdateTest, RefusalsBeforeAnySocket) {
    compat_lodax::Lodax record = make_record("n", "Machine", "h", 1);
    UpdateSequenceTable table;
    DCCollector no_port("<127.0.0.1:0>", DCCollector::UPDATE_TCP);
    EXPECT_FALSE(no_port.sendUpdate(2, &record, &table, nullptr, false));
    // The address says port 0, but the message reports the port as -1.
    EXPECT_STREQ(no_port.error(), "Can't send update: invalid collector port (-1)");

    // With a framework running, a collector's own record needs the
    // daemon's own address.
    auto* dc = new DaemonCore();
    dc->setOwnCommandSinful("");
    DCCollector collector("<127.0.0.1:1>", DCCollector::UPDATE_UDP);
    ASSERT_EQ(dc->CommandSinfulForPid(-1), nullptr) << "no command sockets";
    EXPECT_FALSE(collector.sendUpdate(UPDATE_COLLECTOR_AD, &record, &table, nullptr, false));
    EXPECT_TRUE(logged("Unable to determine my own address, will not update or invalidate collector ad"));
    // The timer manager is a separate instance that deleting the framework does not reset, so it
    // is cleared afterwards for the next test.
    delete dc;
    TimerManager::ResetInstanceForTests();
}

using CollectorUpdateDeathTest = CollectorUpdateTest;

// The suite name ends in DeathTest so that googletest runs it ahead of the other suites, before
// they can start threads that a fork would not carry over. The framework is created only in the
// child, which exits with status 4, so the parent has nothing to delete.
TEST_F(CollectorUpdateDeathTest, CollectorUpdatingItselfIsFatal) {
    // Forked without re-running the program, so the child writes this
    // test's log.
    EXPECT_EXIT(
        {
            auto* dc = new DaemonCore();
            dc->setOwnCommandSinful("<127.0.0.1:9618>");
            DCCollector self("<127.0.0.1:9618>", DCCollector::UPDATE_UDP);
            compat_lodax::Lodax record;
            UpdateSequenceTable table;
            self.sendUpdate(INVALIDATE_COLLECTOR_ADS, &record, &table, nullptr, false);
        },
        ::testing::ExitedWithCode(4), "");
    EXPECT_TRUE(logged("Collector attempted to send itself an update.\n")) << log_text();
}

}  // namespace
