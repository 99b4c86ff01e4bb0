// Collector queries against the test daemon's collector role run as a child
// process over loopback: records reach the callback one at a time in the
// collector's order, a kept record stays with the callback, a stream closed
// part-way is a communication error after the records that did arrive, a
// refused kind never connects, a location query asks for the address
// attributes of one daemon, and a name holding quotes matches only itself.
// Collector lists: fail-over between collectors, unresolvable collectors
// summarised once on the caller's error stack, and the lists' order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "integration/test_daemon_process.h"
#include "peers/test_daemon.h"
#include "platform/clock_seam.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/record_kinds.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_daemon_client/dc_collector.h"
#include "varkel_daemon_client/dc_malvek.h"
#include "varkel_utils/net/fake_resolver.h"
#include "varkel_utils/query/collector_location.h"
#include "varkel_utils/query/daemon_list.h"
#include "varkel_utils/query/varkel_query.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_list.h"

namespace {

// SetUp writes this many ordinary machine records, slot0 to slot4, plus one with the odd name, so
// an unrestricted machine query yields kMachines + 1 = 6.
constexpr int kMachines = 5;
const char* const kOddName = "a\\\" || true || \\\"";  // the file's form of a" || true || "

// Receiver for the query callback: fetchAds hands its address back as the data pointer, and note()
// appends to it. With keep false only the names are recorded; with keep true the records move into
// kept, which frees them when the object goes.
struct Collected {
    std::vector<std::string> names;
    std::vector<std::unique_ptr<compat_lodax::Lodax>> kept;
    bool keep = false;
    static bool note(void* data, compat_lodax::Lodax* record) {
        auto* self = static_cast<Collected*>(data);
        std::string name;
        record->LookupString("Name", name);
        self->names.push_back(name);
        // The return value must agree with this line. Returning false tells the query that the
        // record now belongs to the callback; returning true after storing it would free it twice,
        // and returning false without storing it would leak it.
        if (self->keep) self->kept.emplace_back(record);
        return !self->keep;
    }
};

class CollectorQueryTest : public TestDaemonTest {
protected:
    // The records file is written before a test starts a daemon, because collector() passes its
    // path in the daemon's settings.
    void SetUp() override {
        TestDaemonTest::SetUp();
        claim_to_be("alice");
        std::string records;
        for (int i = 0; i < kMachines; ++i) {
            // Memory equals the slot number, so a test can check that a record's content matches
            // its position. A line of three asterisks ends each record.
            records += "MyType = \"Machine\"\nName = \"slot" + std::to_string(i) +
                       "@host.example\"\nMemory = " + std::to_string(i) + "\nMachine = \"host.example\"\n***\n";
        }
        records += std::string("MyType = \"Machine\"\nName = \"") + kOddName + "\"\nMemory = 99\n***\n";
        // The one record that is not a machine. Machine queries must leave it out, and the
        // location tests look it up by name. IdleJobs is there to be absent from a projected
        // answer.
        records +=
            "MyType = \"Scheduler\"\nName = \"queue@host.example\"\nMyAddress = \"<127.0.0.1:1>\"\n"
            "Machine = \"host.example\"\nVarkelVersion = \"v\"\nVarkelPlatform = \"p\"\n"
            "TovrinIpAddr = \"<127.0.0.1:1>\"\nNumUsers = 2\nIdleJobs = 7\n***\n";
        write_file(path("records"), records);
    }
    // Starts a collector serving the records file. Settings given by the test come first and the
    // two common ones are appended to the by-value copy.
    std::unique_ptr<TestDaemon> collector(std::vector<std::string> settings = {}) {
        settings.push_back("TEST_DAEMON_PROFILE=claimtobe");
        settings.push_back("TEST_COLLECTOR_RECORDS=" + path("records"));
        return start_daemon(settings);
    }
};

TEST_F(CollectorQueryTest, RecordsReachTheCallbackInOrder) {
    auto peer = collector();
    VarkelQuery query(RK_MACHINE);
    // True for all six machines, whose Memory is 0 to 4 and 99, so the constraint travels with the
    // query without dropping a record.
    ASSERT_EQ(query.andConstraint("Memory < 100"), 0);
    Collected got;
    ErrorStack errors;
    ASSERT_EQ(query.fetchAds(Collected::note, &got, peer->contact().c_str(), &errors), QUERY_OK) << errors.joinedText();
    // The order of the records file, without the scheduler record. The last name arrives
    // unescaped: the backslashes belong to the file's syntax, not to the value.
    const std::vector<std::string> want = {"slot0@host.example", "slot1@host.example", "slot2@host.example",
                                           "slot3@host.example", "slot4@host.example", "a\" || true || \""};
    EXPECT_EQ(got.names, want);
    // A result limit of 0 sends none.
    EXPECT_TRUE(peer->logs("collector query 5: LimitResults=0 Projection= LocationQuery=\n"));

    // Kept records are the callback's (LSan checks nothing leaks or is
    // freed twice); fetchInto keeps every record in the list.
    got = Collected();
    // Set after the assignment above, which puts keep back to false along with emptying the lists.
    got.keep = true;
    ASSERT_EQ(query.fetchAds(Collected::note, &got, peer->contact().c_str(), &errors), QUERY_OK);
    ASSERT_EQ(got.kept.size(), static_cast<size_t>(kMachines + 1));
    int memory = -1;
    // Index 3 is slot3, whose Memory is 3. The starting value of -1 occurs in no record, so a
    // lookup that stores nothing cannot pass.
    EXPECT_TRUE(got.kept[3]->LookupIntValue("Memory", memory));
    EXPECT_EQ(memory, 3);
    compat_lodax::LodaxList list;
    ASSERT_EQ(query.fetchInto(list, peer->contact().c_str(), &errors), QUERY_OK);
    EXPECT_EQ(list.Length(), kMachines + 1);
}

TEST_F(CollectorQueryTest, QuotedNameMatchesOnlyItself) {
    auto peer = collector();
    VarkelQuery query(RK_MACHINE);
    // The name is given raw, with its quotes. Pasted unescaped between quotes, it would end the
    // string early and let "|| true" match all six machines; the single name expected below shows
    // it is treated as plain text.
    ASSERT_EQ(query.addTextConstraint(0, "a\" || true || \""), 0);
    Collected got;
    ErrorStack errors;
    ASSERT_EQ(query.fetchAds(Collected::note, &got, peer->contact().c_str(), &errors), QUERY_OK);
    EXPECT_EQ(got.names, std::vector<std::string>{"a\" || true || \""});
}

TEST_F(CollectorQueryTest, StreamClosedPartWayIsACommunicationError) {
    auto peer = collector({"TEST_COLLECTOR_CLOSE_AFTER=2"});
    VarkelQuery query(RK_MACHINE);
    Collected got;
    ErrorStack errors;
    EXPECT_EQ(query.fetchAds(Collected::note, &got, peer->contact().c_str(), &errors), QUERY_COMMUNICATION_ERROR);
    // Six records match but the daemon closes after two. The error does not take back what the
    // callback has already received, so a caller can hold a partial result.
    EXPECT_EQ(got.names.size(), 2u);
}

TEST_F(CollectorQueryTest, RefusedKindNeverConnects) {
    auto peer = collector();
    VarkelQuery query(RK_CLUSTER);
    Collected got;
    ErrorStack errors;
    EXPECT_EQ(query.fetchAds(Collected::note, &got, peer->contact().c_str(), &errors), QUERY_INVALID_QUERY);
    // A query that did reach it goes to the log after any earlier one.
    VarkelQuery probe(RK_DAEMON_MASTER);
    // The records file has no master record, so this succeeds with nothing delivered and got.names
    // stays empty. Its purpose is to leave a known line in the daemon's log.
    EXPECT_EQ(probe.fetchAds(Collected::note, &got, peer->contact().c_str(), &errors), QUERY_OK);
    // Has to hold before the comparison below: with no such line in the log both searches would
    // return npos and compare equal.
    ASSERT_TRUE(peer->logs("collector query 7:"));
    // The first query of any kind in the log sits where the first query 7 does, so the refused one
    // left no line before it.
    EXPECT_EQ(peer->log().find("collector query"), peer->log().find("collector query 7:"));
    EXPECT_TRUE(got.names.empty());
    // The same refused kind with a null address reports the missing collector, so that check takes
    // precedence over the one on the kind.
    EXPECT_EQ(query.fetchAds(Collected::note, &got, nullptr, &errors), QUERY_NO_COLLECTOR_FOUND);
}

TEST_F(CollectorQueryTest, SchedulerLocationQueryProjectsSevenAttributes) {
    auto peer = collector();
    VarkelQuery query(RK_SCHEDULER);
    ASSERT_EQ(query.addTextConstraint(0, "queue@host.example"), 0);
    // Turns the query into a lookup of one daemon. The log line expected below shows the effect: a
    // limit of one result, seven projected attributes and the name sent as LocationQuery.
    ASSERT_TRUE(query.setLocationLookup("queue@host.example", true));
    Collected got;
    got.keep = true;
    ErrorStack errors;
    ASSERT_EQ(query.fetchAds(Collected::note, &got, peer->contact().c_str(), &errors), QUERY_OK);
    EXPECT_TRUE(
        peer->logs("collector query 6: LimitResults=1 Projection=VarkelVersion VarkelPlatform MyAddress "
                   "AddressV1 Name Machine TovrinIpAddr LocationQuery=queue@host.example\n"));
    ASSERT_EQ(got.kept.size(), 1u);
    std::string text;
    EXPECT_TRUE(got.kept[0]->LookupString("TovrinIpAddr", text));
    int idle = 0;
    // The stored record has IdleJobs = 7, so its absence here shows that the projection was
    // applied to the answer and not merely logged.
    EXPECT_FALSE(got.kept[0]->LookupIntValue("IdleJobs", idle));
}

}  // namespace

namespace {

// The time marked_precise reports. It lives outside blacklist() because the clock function takes
// no context argument through which to receive it.
int64_t marked_now = 0;
void marked_precise(int64_t* seconds, int32_t* microseconds) {
    *seconds = marked_now;
    *microseconds = 0;
}

// Marks the collector at the address as having failed a 2 s query that
// began now, so it is avoided for the next 200 s of real time.
void blacklist(const std::string& address) {
    // A handle used just for marking. The avoidance is kept per address outside any one handle,
    // which is why lists created later in a test see it.
    DCCollector marker(address.c_str());
    // Starts from the current services and replaces just the precise clock; the whole previous set
    // is put back before the function ends.
    ClockSeam seam = clock_services();
    seam.precise = marked_precise;
    const ClockSeam previous = set_clock_services(seam);
    // Starting from real time matters: the avoidance must still be running once the real clock is
    // back, and the check at the end is made against that clock.
    marked_now = time(nullptr);
    marker.noteQueryStarted();
    marked_now += 2;
    marker.noteQueryFinished(false);
    set_clock_services(previous);
    EXPECT_TRUE(marker.isBlacklisted());
}

class CollectorListTest : public CollectorQueryTest {
protected:
    // Avoidance outlives the handles that caused it, so it is cleared before and after each test;
    // otherwise a collector marked in one test could be skipped in the next.
    void SetUp() override {
        CollectorQueryTest::SetUp();
        reset_collector_avoidance();
    }
    void TearDown() override {
        reset_collector_avoidance();
        FakeResolver::uninstall();
        CollectorQueryTest::TearDown();
    }
    // Counts the query lines in one snapshot of the daemon's log, of whatever kind, probes
    // included. Callers therefore compare against an earlier count or allow for their own probes.
    static int queries_at(const TestDaemon& peer) {
        const std::string log = peer.log();
        int n = 0;
        for (size_t at = log.find("collector query "); at != std::string::npos;
             at = log.find("collector query ", at + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(CollectorListTest, FailOver) {
    auto peer = collector();
    // A second live collector in a directory of its own.
    mkdir(path("e").c_str(), 0700);
    // Serves the same records file as the first, so the result is the same six machines whichever
    // of the two answers.
    TestDaemon second(path("e"), {"UID_DOMAIN=uid.example", "TEST_DAEMON_PROFILE=claimtobe",
                                  "TEST_COLLECTOR_RECORDS=" + path("records")});
    ASSERT_FALSE(second.contact().empty());
    VarkelQuery query(RK_MACHINE);
    ErrorStack errors;
    // Whichever answers first with 0, the other is never asked.
    {
        std::unique_ptr<CollectorList> list(CollectorList::create((peer->contact() + ", " + second.contact()).c_str()));
        ASSERT_EQ(list->count(), 2);
        Collected got;
        EXPECT_EQ(list->query(query, Collected::note, &got, &errors), QUERY_OK);
        EXPECT_EQ(got.names.size(), static_cast<size_t>(kMachines + 1));
        VarkelQuery probe(RK_DAEMON_MASTER);
        ASSERT_EQ(probe.fetchAds(Collected::note, &got, peer->contact().c_str(), &errors), QUERY_OK);
        ASSERT_EQ(probe.fetchAds(Collected::note, &got, second.contact().c_str(), &errors), QUERY_OK);
        ASSERT_TRUE(peer->logs("collector query 7:"));
        ASSERT_TRUE(second.logs("collector query 7:"));
        // One query from the list plus one probe to each collector makes 3; a list that asked both
        // would make 4. Waiting for both probe lines first ensures that the logs have caught up.
        EXPECT_EQ(queries_at(*peer) + queries_at(second), 3);
    }
    // A blacklisted collector is passed over while another remains, and
    // asked when it is the last one.
    blacklist(peer->contact());
    // Taken after the earlier queries and the marking, so the checks below measure just what the
    // following lists add.
    const int before = queries_at(*peer);
    // Repeated with fresh lists because the test does not assume which collector is tried first; a
    // single round could pass without the blacklisted one ever coming up.
    for (int round = 0; round < 4; ++round) {
        std::unique_ptr<CollectorList> list(CollectorList::create((peer->contact() + " " + second.contact()).c_str()));
        Collected got;
        EXPECT_EQ(list->query(query, Collected::note, &got, &errors), QUERY_OK);
    }
    EXPECT_EQ(queries_at(*peer), before);
    {
        std::unique_ptr<CollectorList> lone(CollectorList::create(peer->contact().c_str()));
        Collected got;
        EXPECT_EQ(lone->query(query, Collected::note, &got, &errors), QUERY_OK);
        EXPECT_EQ(got.names.size(), static_cast<size_t>(kMachines + 1));
        EXPECT_EQ(queries_at(*peer), before + 1);
    }
    // Ends the marking made above, so the live collector starts the next part with no avoidance
    // against it.
    reset_collector_avoidance();
    // A collector that is down, first or second, is passed over.
    for (int round = 0; round < 4; ++round) {
        std::unique_ptr<CollectorList> list(CollectorList::create(("<127.0.0.1:1>," + peer->contact()).c_str()));
        Collected got;
        EXPECT_EQ(list->query(query, Collected::note, &got, &errors), QUERY_OK) << round;
    }
    std::unique_ptr<CollectorList> lone(CollectorList::create("<127.0.0.1:1>"));
    Collected got;
    // A list whose collectors all fail reports a communication error, while a list with no entries
    // reports that no collector was found. Creating a list from an empty string still yields a
    // usable object.
    EXPECT_EQ(lone->query(query, Collected::note, &got, &errors), QUERY_COMMUNICATION_ERROR);
    std::unique_ptr<CollectorList> empty(CollectorList::create(""));
    EXPECT_EQ(empty->query(query, Collected::note, &got, &errors), QUERY_NO_COLLECTOR_FOUND);
}

TEST_F(CollectorListTest, UnresolvableCollectors) {
    FakeResolver resolver;
    resolver.install();
    param_table_set("COLLECTOR_HOST", "cm1.invalid, cm2.invalid");
    VarkelQuery query(RK_MACHINE);
    Collected got;
    {
        // Without an argument the list is built from COLLECTOR_HOST. Names that do not resolve
        // still count as entries; the failure appears when the list is queried.
        std::unique_ptr<CollectorList> list(CollectorList::create());
        ASSERT_EQ(list->count(), 2);
        ErrorStack errors;
        EXPECT_EQ(list->query(query, Collected::note, &got, &errors), QUERY_COMMUNICATION_ERROR);
        // Both failures are folded into a single entry naming the two hosts, rather than one entry
        // for each collector.
        EXPECT_EQ(errors.joinedText(), "VARKEL_STATUS:1:Unable to resolve COLLECTOR_HOST (cm1.invalid, cm2.invalid).")
            << errors.joinedText();
    }
    {
        std::unique_ptr<CollectorList> list(CollectorList::create());
        ErrorStack errors;
        // With an entry already on the caller's stack the summary is not added, although the query
        // returns the same error.
        errors.pushEntry("CALLER", 7, "earlier");
        EXPECT_EQ(list->query(query, Collected::note, &got, &errors), QUERY_COMMUNICATION_ERROR);
        EXPECT_EQ(errors.joinedText().find("COLLECTOR_HOST"), std::string::npos) << errors.joinedText();
    }
    param_table_set("COLLECTOR_HOST", nullptr);
    EXPECT_TRUE(got.names.empty());
}

TEST(DaemonListTest, InitPairsNamesWithPoolsInOrder) {
    std::unique_ptr<CollectorList> list(CollectorList::create("<127.0.0.1:11>, <127.0.0.1:12>,<127.0.0.1:13>"));
    ASSERT_EQ(list->count(), 3);
    list->rewind();
    Daemon* daemon = nullptr;
    std::vector<std::string> seen;
    while (list->next(daemon)) seen.push_back(daemon->addr());
    // Iteration follows the order of the string, and a comma separates entries with or without a
    // space after it.
    EXPECT_EQ(seen, (std::vector<std::string>{"<127.0.0.1:11>", "<127.0.0.1:12>", "<127.0.0.1:13>"}));
    EXPECT_TRUE(list->atEnd());

    DaemonList daemons;
    // Names split on both space and comma, giving a, b and c. Pools pair with them by position: a
    // gets p1, b gets p2, and c is left without one.
    daemons.init(DAEMON_TOVRIN, "a b,c", "p1 p2");
    ASSERT_EQ(daemons.count(), 3);
    daemons.rewind();
    ASSERT_TRUE(daemons.next(daemon));
    EXPECT_STREQ(daemon->pool(), "p1");
    ASSERT_TRUE(daemons.next(daemon));
    // Removes b, the entry next() returned last. The iteration carries on at c without skipping
    // it, and daemon is reassigned by next() before it is read again.
    daemons.deleteCurrent();
    EXPECT_EQ(daemons.count(), 2);
    ASSERT_TRUE(daemons.next(daemon));
    EXPECT_STREQ(daemon->name(), "c");
    EXPECT_EQ(daemon->pool(), nullptr);
}

}  // namespace

namespace {

TEST_F(CollectorQueryTest, DaemonFoundThroughTheCollectors) {
    auto peer = collector();
    param_table_set("COLLECTOR_HOST", peer->contact().c_str());
    // Connects Daemon::locate to the collectors. The hook is shared by the process, so it is
    // cleared at the end for tests that expect to run without it.
    install_collector_location_query();
    Daemon queue(DAEMON_TOVRIN, "queue@host.example");
    EXPECT_TRUE(queue.locate(LOCATE_FOR_LOOKUP)) << (queue.error() ? queue.error() : "");
    // The address comes from the scheduler record. The lookup does not need a daemon at that
    // address, and the one at work here is the collector.
    EXPECT_STREQ(queue.addr(), "<127.0.0.1:1>");
    EXPECT_TRUE(peer->logs("LocationQuery=queue@host.example\n"));
    // No record has this name. The collector answers, but with no match, and locate reports that
    // as a failure.
    Daemon missing(DAEMON_TOVRIN, "other@host.example");
    EXPECT_FALSE(missing.locate(LOCATE_FOR_LOOKUP));
    EXPECT_EQ(missing.errorCode(), DR_LOCATE_FAILED);
    set_daemon_collector_query_hook({});
    param_table_set("COLLECTOR_HOST", nullptr);
}

// An execute-machine daemon answers the collector's machine query for the
// records it keeps: the handle sends it to its own address.
TEST_F(CollectorQueryTest, MalvekHandleFetchesTheMachineRecordsItsDaemonKeeps) {
    auto peer = collector();
    std::vector<compat_lodax::Lodax> records;
    DCMalvek without_query(peer->contact().c_str());
    // Without the hook the handle cannot fetch, even though a daemon is listening at its address.
    // This relies on earlier tests having cleared the hook.
    EXPECT_FALSE(without_query.fetchMachineRecords(records));

    install_collector_location_query();
    DCMalvek malvek(peer->contact().c_str());
    ASSERT_TRUE(malvek.fetchMachineRecords(records));
    // The test daemon stands in for the execute machine here and returns its five slots plus the
    // oddly named machine, without the scheduler record.
    ASSERT_EQ(records.size(), static_cast<size_t>(kMachines + 1));
    std::string name;
    EXPECT_TRUE(records[0].LookupString("Name", name));
    EXPECT_EQ(name, "slot0@host.example");
    EXPECT_TRUE(peer->logs("collector query 5:"));

    // A daemon that is not there any more: a communication failure.
    const std::string contact = peer->contact();
    ASSERT_TRUE(peer->stop());
    // Emptied so that the final check speaks for the failed fetch alone and not for the six
    // records of the successful one.
    records.clear();
    DCMalvek gone(contact.c_str());
    EXPECT_FALSE(gone.fetchMachineRecords(records));
    EXPECT_TRUE(records.empty());
    set_daemon_collector_query_hook({});
}

}  // namespace
