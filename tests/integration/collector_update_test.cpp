// Collector updates against the test daemon's collector role run as a child
// process over loopback: TCP updates over one kept connection, a kept
// connection the collector closed replaced before it is written, 19 and 21
// raw over UDP, the sequence numbers of a collector list, and, with the
// framework's loop running in this process, queued updates leaving in
// order over one connection, a failed start dropping the queue and a
// destroyed handle freeing what it had queued; and a collector list's
// advertisement of records under a command given by name.
#include <chrono>
#include <gtest/gtest.h>

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include <stdexcept>

#include "integration/test_daemon_process.h"
#include "peers/test_daemon.h"
#include "varkel_daemon_client/client_steps.h"
#include "varkel_daemon_client/dc_collector.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/query/daemon_list.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

struct PeerCounts {
    int accepts = -1;
    int negotiations = -1;
    int updates = -1;
};

compat_lodax::Lodax machine(const char* name) {
    compat_lodax::Lodax record;
    record.AssignValue("MyType", "Machine");
    record.AssignValue("Name", name);
    record.AssignValue("Machine", "host.example");
    return record;
}

class CollectorUpdateTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        claim_to_be("alice");
        reset_collector_start_time();
        live_before_ = PendingUpdate::liveCount();
    }
    void TearDown() override {
        delete daemon_core_instance;
        TimerManager::ResetInstanceForTests();
        EXPECT_EQ(PendingUpdate::liveCount(), live_before_) << "every queued update is freed";
        TestDaemonTest::TearDown();
    }
    std::unique_ptr<TestDaemon> collector(std::vector<std::string> settings = {}) {
        settings.push_back("TEST_DAEMON_PROFILE=claimtobe");
        settings.push_back("TEST_COLLECTOR_UPDATES=true");
        return start_daemon(settings);
    }
    static PeerCounts counts(const TestDaemon& peer) {
        PeerCounts out;
        Daemon daemon(DAEMON_ANY, peer.contact().c_str());
        std::unique_ptr<Sock> sock(daemon.startCommand(TEST_COLLECTOR_COUNTS, Daemon::kTcp, 20));
        if (!sock) return out;
        sock->encode();
        sock->end_of_message();
        sock->decode();
        sock->code(out.accepts);
        sock->code(out.negotiations);
        sock->code(out.updates);
        return out;
    }
    // Waits (real time, generously bounded) until the peer has read `n`
    // updates.
    static PeerCounts await_updates(const TestDaemon& peer, int n) {
        PeerCounts seen;
        for (int i = 0; i < 6000; ++i) {
            seen = counts(peer);
            if (seen.updates >= n) break;
            usleep(10000);
        }
        return seen;
    }
    // Runs this process's loop, one woken cycle at a time, until the
    // collector's queue is empty.  The peer answers one connection at a
    // time, so nothing else may talk to it while a start is in flight.
    static void drain(const DCCollector& collector) {
        run_cycles_until(*daemon_core_instance, [&] { return collector.pendingUpdates() == 0; });
    }
    // A framework in this process with its loop's wake-up pair.
    static DaemonCore* framework() {
        auto* dc = new DaemonCore();
        EXPECT_TRUE(dc->InitAsyncPipe());
        dc->setOwnCommandSinful("<127.0.0.1:2>");
        return dc;
    }
    int live_before_ = 0;
};

TEST_F(CollectorUpdateTest, TcpUpdatesShareOneKeptConnection) {
    auto peer = collector();
    DCCollector collector(peer->contact().c_str(), DCCollector::UPDATE_TCP);
    UpdateSequenceTable table;
    for (const char* name : {"a@host.example", "b@host.example", "a@host.example"}) {
        compat_lodax::Lodax record = machine(name);
        ASSERT_TRUE(collector.sendUpdate(0, &record, &table, nullptr, false)) << collector.error();
        ASSERT_NE(collector.keptSocket(), nullptr);
    }
    const PeerCounts seen = await_updates(*peer, 3);
    EXPECT_EQ(seen.updates, 3);
    EXPECT_EQ(seen.accepts, 1);
    EXPECT_EQ(seen.negotiations, 1);
    EXPECT_TRUE(peer->logs("collector update 0 over TCP session="));
    EXPECT_TRUE(peer->logs(": Name=b@host.example Seq=0 Start="));
}

TEST_F(CollectorUpdateTest, KeptConnectionTheCollectorLeftIsReplaced) {
    struct Case {
        const char* knob;
        const char* peer_line;  // the peer's log once it left the stream
    };
    const Case cases[] = {
        // It ends every stream after one update, as a collector that
        // restarted between two updates would have.
        {"TEST_COLLECTOR_UPDATES_PER_STREAM=1", "collector closes the update stream after 1 updates"},
        // It answers on the stream and stops reading it: an update written
        // there would be reported as sent and never read.
        {"TEST_COLLECTOR_ABANDON_STREAMS=true", "collector abandons the update stream"},
    };
    for (const Case& c : cases) {
        unlink(path("d/address").c_str());
        auto peer = collector({c.knob});
        DCCollector collector(peer->contact().c_str(), DCCollector::UPDATE_TCP);
        UpdateSequenceTable table;
        compat_lodax::Lodax first = machine("first@host.example");
        ASSERT_TRUE(collector.sendUpdate(0, &first, &table, nullptr, false)) << collector.error();
        ASSERT_TRUE(peer->logs(c.peer_line));
        // Until what the collector did reaches this end, the socket is not
        // readable.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (collector.keptSocket() && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {collector.keptSocket()->get_file_desc(), POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) break;
        }
        compat_lodax::Lodax second = machine("second@host.example");
        ASSERT_TRUE(collector.sendUpdate(0, &second, &table, nullptr, false)) << collector.error();
        const PeerCounts seen = await_updates(*peer, 2);
        EXPECT_EQ(seen.updates, 2) << c.knob << ": the second update reached the collector";
        EXPECT_EQ(seen.accepts, 2) << c.knob;
        EXPECT_TRUE(peer->logs("Name=second@host.example")) << c.knob;
    }
    EXPECT_TRUE(logged("closed the kept TCP connection (or sent on it); dropping it")) << log_text();
}

TEST_F(CollectorUpdateTest, CollectorRecordsGoRawOverUdp) {
    auto peer = collector();
    DCCollector collector(peer->contact().c_str(), DCCollector::UPDATE_UDP);
    UpdateSequenceTable table;
    compat_lodax::Lodax record = machine("cm@host.example");
    ASSERT_TRUE(collector.sendUpdate(UPDATE_COLLECTOR_AD, &record, &table, nullptr, false)) << collector.error();
    ASSERT_TRUE(collector.sendUpdate(INVALIDATE_COLLECTOR_ADS, &record, &table, nullptr, false));
    EXPECT_TRUE(peer->logs("collector update 19 over UDP session=none: Name=cm@host.example")) << peer->log();
    EXPECT_TRUE(peer->logs("collector update 21 over UDP session=none: Name=cm@host.example"));
    EXPECT_EQ(collector.keptSocket(), nullptr);
}

TEST_F(CollectorUpdateTest, CollectorListAdvancesSequenceNumbers) {
    auto peer = collector();
    std::unique_ptr<CollectorList> list(CollectorList::create((peer->contact() + ", " + peer->contact()).c_str()));
    compat_lodax::Lodax record = machine("seq@host.example");
    EXPECT_EQ(list->updateAll(0, &record, nullptr, false), 2);
    EXPECT_EQ(list->updateAll(0, &record, nullptr, false), 2);
    ASSERT_EQ(await_updates(*peer, 4).updates, 4);
    EXPECT_TRUE(peer->logs("Name=seq@host.example Seq=0 "));
    EXPECT_TRUE(peer->logs("Name=seq@host.example Seq=1 "));
    // An empty list sends nothing but still advances a known record.
    std::unique_ptr<CollectorList> empty(CollectorList::create("", list->sequenceTable()));
    EXPECT_EQ(empty->updateAll(0, &record, nullptr, false), 0);
    EXPECT_EQ(list->sequenceTable()->find(record)->sequence, 2);
    compat_lodax::Lodax unknown = machine("new@host.example");
    EXPECT_EQ(empty->updateAll(0, &unknown, nullptr, false), 0);
    EXPECT_EQ(list->sequenceTable()->find(unknown), nullptr);
}

TEST_F(CollectorUpdateTest, QueuedUpdatesLeaveInOrderOverOneConnection) {
    auto peer = collector();
    framework();
    DCCollector collector(peer->contact().c_str(), DCCollector::UPDATE_TCP);
    UpdateSequenceTable table;
    for (const char* name : {"one@host.example", "two@host.example"}) {
        compat_lodax::Lodax record = machine(name);
        ASSERT_TRUE(collector.sendUpdate(0, &record, &table, nullptr, true));
    }
    EXPECT_EQ(collector.pendingUpdates(), 2) << "the second waits behind the first";
    drain(collector);
    const PeerCounts seen = await_updates(*peer, 2);
    EXPECT_EQ(seen.updates, 2);
    EXPECT_EQ(seen.accepts, 1);
    EXPECT_EQ(collector.pendingUpdates(), 0);
    EXPECT_NE(collector.keptSocket(), nullptr);
    const std::string log = peer->log();
    ASSERT_NE(log.find("Name=two@host.example"), std::string::npos);
    EXPECT_LT(log.find("Name=one@host.example"), log.find("Name=two@host.example"));
}

TEST_F(CollectorUpdateTest, UdpCollectorRecordIsRawUnlessQueuedBehindAnother) {
    auto peer = collector();
    framework();
    DCCollector collector(peer->contact().c_str(), DCCollector::UPDATE_UDP);
    UpdateSequenceTable table;
    compat_lodax::Lodax first = machine("first@host.example");
    compat_lodax::Lodax second = machine("second@host.example");
    compat_lodax::Lodax third = machine("third@host.example");
    // Raw and alone: it leaves at once.
    ASSERT_TRUE(collector.sendUpdate(UPDATE_COLLECTOR_AD, &first, &table, nullptr, true));
    EXPECT_EQ(collector.pendingUpdates(), 0);
    // Behind an update that negotiates, it negotiates too.
    ASSERT_TRUE(collector.sendUpdate(0, &second, &table, nullptr, true));
    ASSERT_TRUE(collector.sendUpdate(UPDATE_COLLECTOR_AD, &third, &table, nullptr, true));
    EXPECT_EQ(collector.pendingUpdates(), 2);
    drain(collector);
    EXPECT_EQ(await_updates(*peer, 3).updates, 3);
    EXPECT_TRUE(peer->logs("collector update 19 over UDP session=none: Name=first@host.example"));
    EXPECT_TRUE(peer->logs("collector update 19 over UDP session="));
    EXPECT_TRUE(peer->logs("Name=third@host.example"));
    EXPECT_EQ(peer->log().find("session=none: Name=third@host.example"), std::string::npos) << peer->log();
    EXPECT_EQ(peer->log().find("session=none: Name=second@host.example"), std::string::npos) << peer->log();
}

// A listener that accepts and never answers: starts stay in flight until
// the test closes the connection.
class SilentCollector {
public:
    SilentCollector() {
        EXPECT_TRUE(listener_.listen(CP_IPV4, 0));
        contact_ = "<127.0.0.1:" + std::to_string(listener_.local_port()) + "?noUDP>";
    }
    const std::string& contact() const { return contact_; }
    // Accepts the pending connection, running the loop while it connects.
    bool accept() {
        // Minutes of cycles: far beyond a real connect.
        for (int i = 0; i < 6000 && !accepted_; ++i) {
            struct pollfd p = {listener_.get_file_desc(), POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) accepted_.reset(listener_.accept());
            run_one_cycle(*daemon_core_instance);
        }
        return accepted_ != nullptr;
    }
    void hangUp() { accepted_.reset(); }

private:
    ReliSock listener_;
    std::unique_ptr<ReliSock> accepted_;
    std::string contact_;
};

TEST_F(CollectorUpdateTest, FailedStartDropsTheQueue) {
    framework();
    SilentCollector silent;
    DCCollector collector(silent.contact().c_str(), DCCollector::UPDATE_TCP);
    UpdateSequenceTable table;
    for (const char* name : {"one@host.example", "two@host.example", "three@host.example"}) {
        compat_lodax::Lodax record = machine(name);
        ASSERT_TRUE(collector.sendUpdate(0, &record, &table, nullptr, true));
    }
    ASSERT_TRUE(silent.accept());
    EXPECT_EQ(collector.pendingUpdates(), 3);
    silent.hangUp();
    drain(collector);
    EXPECT_EQ(collector.pendingUpdates(), 0);
    EXPECT_EQ(PendingUpdate::liveCount(), live_before_);
    EXPECT_TRUE(logged("Failed to start non-blocking update to ")) << log_text();
    EXPECT_EQ(collector.keptSocket(), nullptr);
}

TEST_F(CollectorUpdateTest, DestroyedHandleFreesWhatItQueued) {
    framework();
    SilentCollector silent;
    auto collector = std::make_unique<DCCollector>(silent.contact().c_str(), DCCollector::UPDATE_TCP);
    UpdateSequenceTable table;
    for (const char* name : {"one@host.example", "two@host.example", "three@host.example"}) {
        compat_lodax::Lodax record = machine(name);
        ASSERT_TRUE(collector->sendUpdate(0, &record, &table, nullptr, true));
    }
    ASSERT_TRUE(silent.accept());
    collector.reset();
    // Only the update whose start is in flight is left, for its completion.
    EXPECT_EQ(PendingUpdate::liveCount(), live_before_ + 1);
    silent.hangUp();
    run_cycles_until(*daemon_core_instance, [&] { return PendingUpdate::liveCount() <= live_before_; });
    EXPECT_EQ(PendingUpdate::liveCount(), live_before_);
}

// The records of an advertisement, each named; copying the one numbered
// `throw_at` throws, as a caller's conversion does.
class NamedRecords : public AdvertisedRecords {
public:
    explicit NamedRecords(std::vector<std::string> names, size_t throw_at = SIZE_MAX)
        : names_(std::move(names)), throw_at_(throw_at) {}
    size_t count() override { return names_.size(); }
    void copyInto(size_t index, compat_lodax::Lodax& buffer) override {
        if (index == throw_at_) throw std::runtime_error("not a record");
        buffer = machine(names_.at(index).c_str());
    }

private:
    std::vector<std::string> names_;
    size_t throw_at_;
};

// Counts the steps an exchange runs, and checks none runs inside another.
class CountedSteps : public ClientSteps {
public:
    bool quick(const std::function<bool()>& step) override { return run(step, quick_); }
    bool waiting(const std::function<bool()>& step) override { return run(step, waiting_); }
    int quick_ = 0;
    int waiting_ = 0;
    bool nested_ = false;

private:
    bool run(const std::function<bool()>& step, int& count) {
        nested_ = nested_ || inside_;
        ++count;
        inside_ = true;
        const bool ok = step();
        inside_ = false;
        return ok;
    }
    bool inside_ = false;
};

TEST_F(CollectorUpdateTest, AdvertiseSendsEachRecordToEveryCollectorThenNop) {
    struct Case {
        bool use_tcp;
        const char* transport;
        int accepts;  // TCP connections: one per collector
        int updates;  // what the peer read as updates: over TCP the DC_NOPs too
        int nops;     // DC_NOPs the peer took as commands of their own
    };
    const Case cases[] = {{true, "TCP", 2, 8, 0}, {false, "UDP", 0, 6, 2}};
    for (const Case& c : cases) {
        unlink(path("d/address").c_str());
        auto peer = collector();
        std::unique_ptr<CollectorList> list(CollectorList::create((peer->contact() + " " + peer->contact()).c_str()));
        NamedRecords records({"r1@host.example", "r2@host.example", "r3@host.example"});
        CountedSteps steps;
        ASSERT_EQ(list->advertise("update_ad_generic", c.use_tcp, records, steps), AdvertiseResult::kSent)
            << c.transport;
        EXPECT_EQ(steps.quick_, 2) << c.transport << ": each collector located in a step of its own";
        EXPECT_EQ(steps.waiting_, 6) << c.transport << ": each record sent in a step of its own";
        EXPECT_FALSE(steps.nested_);
        const PeerCounts seen = await_updates(*peer, c.updates);
        EXPECT_EQ(seen.updates, c.updates) << c.transport;
        EXPECT_EQ(seen.accepts, c.accepts) << c.transport;
        EXPECT_TRUE(peer->logs(std::string("collector update 58 over ") + c.transport, 6)) << c.transport;
        for (const char* name : {"r1@host.example", "r2@host.example", "r3@host.example"}) {
            EXPECT_EQ(peer->occurrences(std::string("Name=") + name + " "), 2) << c.transport << " " << name;
        }
        if (c.use_tcp) {
            EXPECT_TRUE(peer->logs("collector update 60011 over TCP", 2)) << peer->log();
        } else {
            EXPECT_TRUE(peer->logs("Calling HandleReq <handle_nop()> (1) for command 60011", c.nops)) << peer->log();
        }
    }
}

TEST_F(CollectorUpdateTest, AdvertiseRefusesCommandsBeforeContactingAnyone) {
    struct Case {
        const char* command;
        std::vector<std::string> names;
        AdvertiseResult expected;
    };
    const std::vector<Case> cases = {
        {"bogus", {"a@host.example"}, AdvertiseResult::kUnknownCommand},
        {"DC_NOP", {"a@host.example"}, AdvertiseResult::kUnknownCommand},
        {"UPDATE_MALVEK_AD_WITH_ACK", {}, AdvertiseResult::kCommandNotImplemented},
        {"UPDATE_AD_GENERIC", {}, AdvertiseResult::kSent},
    };
    // Nothing listens there: contacting it would fail the call.
    std::unique_ptr<CollectorList> list(CollectorList::create("<127.0.0.1:1>"));
    for (const Case& c : cases) {
        NamedRecords records(c.names);
        CountedSteps steps;
        for (bool use_tcp : {false, true}) {
            EXPECT_EQ(list->advertise(c.command, use_tcp, records, steps), c.expected) << c.command;
        }
        EXPECT_EQ(steps.quick_ + steps.waiting_, 0) << c.command;
    }
}

TEST_F(CollectorUpdateTest, AdvertiseStopsAtTheFirstCollectorThatFails) {
    struct Case {
        const char* failing;  // the collector between two good ones
        AdvertiseResult expected;
    };
    const Case cases[] = {
        {"<127.0.0.1", AdvertiseResult::kCollectorNotLocated},
        // Nothing listens on port 1: the TCP start is refused.
        {"<127.0.0.1:1>", AdvertiseResult::kRecordNotSent},
    };
    for (const Case& c : cases) {
        unlink(path("d/address").c_str());
        auto peer = collector();
        std::unique_ptr<CollectorList> list(
            CollectorList::create((peer->contact() + " " + c.failing + " " + peer->contact()).c_str()));
        NamedRecords records({"first@host.example", "second@host.example"});
        ClientSteps steps;
        EXPECT_EQ(list->advertise("UPDATE_AD_GENERIC", true, records, steps), c.expected) << c.failing;
        // The first collector has both records and the DC_NOP; the third
        // was never contacted.
        EXPECT_EQ(await_updates(*peer, 3).updates, 3) << c.failing;
        EXPECT_EQ(counts(*peer).accepts, 1) << c.failing;
    }
}

TEST_F(CollectorUpdateTest, AdvertiseTakesEachRecordOnlyWhenItIsSent) {
    auto peer = collector();
    std::unique_ptr<CollectorList> list(CollectorList::create(peer->contact().c_str()));
    NamedRecords records({"sent@host.example", "bad", "never@host.example"}, 1);
    ClientSteps steps;
    EXPECT_THROW(list->advertise("UPDATE_AD_GENERIC", false, records, steps), std::runtime_error);
    // What went out before the failing record stays sent.
    EXPECT_TRUE(peer->logs("Name=sent@host.example "));
    EXPECT_EQ(await_updates(*peer, 1).updates, 1);
    EXPECT_EQ(peer->log().find("never@host.example"), std::string::npos);
}

}  // namespace
