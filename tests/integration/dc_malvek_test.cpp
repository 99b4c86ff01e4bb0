// The execute-machine client and the messages against the test daemon's
// execute-machine role, run as a child process over loopback (claimed
// identities: a session key is exchanged, encryption negotiated off): each operation's request as the peer logged it,
// the plain commands' replies, socket hand-over, draining, a declined
// delegation, a claim id refused on a clear stream, and non-blocking
// messages carried by this process's own framework loop (replies read,
// several buffered replies per socket event by RECEIVE_MSGS_DURATION).
#include <chrono>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/test_daemon_process.h"
#include "peers/test_daemon.h"
#include "varkel_daemon_client/dc_malvek.h"
#include "varkel_daemon_client/dc_message.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_client/msg_counter.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// Matches may overlap, because the search resumes one character past the start of the last match:
// "aa" in "aaa" is found at 0 and at 1 and counts 2. Callers pass texts that cannot overlap
// themselves.
int count_in(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The address inside the id is not the peer's. Each DCMalvek is given peer->contact() separately,
// so the id serves only as the claim text to look for in the peer's log.
constexpr const char* kClaimId = "<127.0.0.1:9>#1700000000#7#[Encryption=\"YES\";]";

// Common ground for the tests with and without a framework loop: claims the identity "alice",
// starts peers in the execute-machine role and, at the end, takes down any loop a test created.
class MalvekTest : public TestDaemonTest {
protected:
    const char* extra_flags() const override { return "D_SECURITY D_FULLDEBUG D_COMMAND D_NETWORK"; }
    void SetUp() override {
        TestDaemonTest::SetUp();
        claim_to_be("alice");
    }
    // The core goes first, then the timers, then the base fixture. The loop tests keep no pointer
    // of their own to the DaemonCore they create, so it can only be freed here through
    // daemon_core_instance.
    void TearDown() override {
        delete daemon_core_instance;
        TimerManager::ResetInstanceForTests();
        TestDaemonTest::TearDown();
    }
    // Takes the settings by value, so the rows that supply them stay as they were. The profile
    // "open" is for peers that are to run without authentication; the others claim an identity.
    std::unique_ptr<TestDaemon> malvek_with(std::vector<std::string> settings, const char* profile = "claimtobe") {
        settings.push_back(std::string("TEST_DAEMON_PROFILE=") + profile);
        settings.push_back("TEST_MALVEK=true");
        settings.push_back("ALLOW_DAEMON=*");
        // The file need not exist when the peer starts. A test may write or rewrite it between two
        // calls to script the next drain reply, without a restart.
        settings.push_back("TEST_MALVEK_DRAIN_REPLY_FILE=" + path("drain"));
        // A daemon started before in the same directory left its address.
        unlink(path("d/address").c_str());
        return start_daemon(settings);
    }
};

// One peer and one handle serve all the rows, so the peer's log accumulates. The command name or
// number is what ties a logged text to its row; "Owner = \"alice\"", for one, belongs to a job
// record that two rows send.
TEST_F(MalvekTest, EachOperationsRequestAtThePeer) {
    auto peer = malvek_with({});
    DCMalvek malvek("m", nullptr, peer->contact().c_str(), kClaimId);
    compat_lodax::Lodax reply, job, update;
    job.AssignValue("Owner", "alice");
    update.AssignValue("Load", 3);
    // The call is stored and runs only in the loop below. The lambdas capture the handle and the
    // records by reference, so those must be declared before the rows and outlive them.
    struct Row {
        const char* what;
        std::function<bool()> call;
        std::vector<std::string> at_peer;
    };
    const std::string claim = std::string("claim=") + kClaimId;
    const Row rows[] = {
        {"requestClaim",
         [&] { return malvek.requestClaim(CLAIM_OPPORTUNISTIC, &job, &reply); },
         {"malvek: 1000 record=", "Command = \"LX_REQUEST_CLAIM\"", "ClaimType = \"OPPORTUNISTIC\"",
          "Owner = \"alice\""}},
        {"releaseClaim",
         [&] { return malvek.releaseClaim(VACATE_FAST, &reply, -1); },
         {"Command = \"LX_RELEASE_CLAIM\"", "VacateType = \"FAST\"", std::string("ClaimId = \"") + "<127.0.0.1:9>"}},
        {"activateClaim", [&] { return malvek.activateClaim(&job, &reply); }, {"Command = \"LX_ACTIVATE_CLAIM\""}},
        {"deactivateClaim",
         [&] { return malvek.deactivateClaim(VACATE_GRACEFUL, &reply); },
         {"Command = \"LX_DEACTIVATE_CLAIM\"", "VacateType = \"GRACEFUL\""}},
        {"suspendClaim", [&] { return malvek.suspendClaim(&reply); }, {"Command = \"LX_SUSPEND_CLAIM\""}},
        {"resumeClaim", [&] { return malvek.resumeClaim(&reply); }, {"Command = \"LX_RESUME_CLAIM\""}},
        {"renewLeaseForClaim",
         [&] { return malvek.renewLeaseForClaim(&reply, -1); },
         {"Command = \"LX_RENEW_LEASE_FOR_CLAIM\""}},
        {"updateMachineAd",
         [&] { return malvek.updateMachineAd(&update, &reply); },
         {"Command = \"LX_UPDATE_MACHINE_AD\"", "Load = 3"}},
        {"locateStarter",
         [&] { return malvek.locateStarter("host#1.0#1", "other#2", "<1.2.3.4:5>", &reply); },
         {"malvek: 1200 record=", "Command = \"LX_LOCATE_STARTER\"", "GlobalJobId = \"host#1.0#1\"",
          "ClaimId = \"other#2\"", "TovrinIpAddr = \"<1.2.3.4:5>\""}},
        {"_continueClaim", [&] { return malvek._continueClaim(); }, {"malvek: 401 " + claim}},
        {"_suspendClaim", [&] { return malvek._suspendClaim(); }, {"malvek: 402 " + claim}},
        {"checkpointJob", [&] { return malvek.checkpointJob("slot1"); }, {"malvek: 466 name=slot1"}},
        {"vacateClaim", [&] { return malvek.vacateClaim("slot2"); }, {"malvek: 465 name=slot2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(row.call()) << (malvek.error() ? malvek.error() : "");
        for (const std::string& text : row.at_peer) EXPECT_TRUE(peer->logs(text)) << text;
    }
    // Every record command but locating the starter forces authentication.
    EXPECT_EQ(count_in(peer->log(), "malvek: 1000 record="), 8);
    // Nine rows send a record. The eight from requestClaim to updateMachineAd arrive as 1000 and
    // locateStarter alone as 1200; the last four rows are plain commands with numbers of their own
    // and add to neither count.
    EXPECT_EQ(count_in(peer->log(), "malvek: 1200 record="), 1);
}

TEST_F(MalvekTest, PlainDeactivateAndActivate) {
    // Here graceful selects command 403 and its opposite 404, while closing is the flag the call
    // must hand back: the reverse of the peer's Start, and false when no reply record comes.
    struct Row {
        const char* what;
        std::vector<std::string> settings;
        bool graceful;
        bool closing;
    };
    const Row rows[] = {
        {"Start true", {}, true, false},
        {"Start false", {"TEST_MALVEK_START=false"}, false, true},
        {"no reply record", {"TEST_MALVEK_DEACTIVATE_RECORD=false"}, true, false},
    };
    // The settings reach the child when it starts, so each row needs a peer of its own.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto peer = malvek_with(row.settings);
        DCMalvek malvek("m", nullptr, peer->contact().c_str(), kClaimId);
        // Starts as the opposite of what is expected, so the check below passes only if the call
        // really wrote the flag. In the row without a reply record this shows that false is
        // stored, not left over.
        bool closing = !row.closing;
        EXPECT_TRUE(malvek.deactivateClaim(row.graceful, &closing)) << (malvek.error() ? malvek.error() : "");
        EXPECT_EQ(closing, row.closing);
        EXPECT_TRUE(peer->logs(std::string("malvek: ") + (row.graceful ? "403" : "404") + " claim="));
    }
    // This is the client's own log, not the peer's. The missing reply record leaves the call
    // successful, so this line is the only sign of it.
    EXPECT_TRUE(logged("DCMalvek::deactivateClaim: failed to read response ad."));

    // 444: the socket is the caller's on reply 1, nobody's otherwise.
    for (int answer : {1, 0}) {
        SCOPED_TRACE(answer);
        auto peer = malvek_with({"TEST_MALVEK_ACTIVATE_REPLY=" + std::to_string(answer)});
        DCMalvek malvek("m", nullptr, peer->contact().c_str(), kClaimId);
        compat_lodax::Lodax job;
        job.AssignValue("Cmd", "/bin/true");
        // A non-null marker that is never dereferenced: with answer 0 the pointer must come back
        // null, which proves that the call cleared it.
        ReliSock* sock = reinterpret_cast<ReliSock*>(1);
        EXPECT_EQ(malvek.activateClaim(&job, 2, &sock), answer);
        if (answer == 1) {
            ASSERT_NE(sock, nullptr);
            EXPECT_GE(sock->get_file_desc(), 0);
            // On answer 1 the test owns the socket and has to free it; on 0 there is nothing to
            // free.
            delete sock;
        } else {
            EXPECT_EQ(sock, nullptr);
        }
        EXPECT_TRUE(peer->logs("malvek: 444 claim=<127.0.0.1:9>#1700000000#7#[Encryption=\"YES\";] version=2 job="));
    }
}

TEST_F(MalvekTest, DrainingAndDelegation) {
    auto peer = malvek_with({});
    DCMalvek malvek("m", nullptr, peer->contact().c_str(), kClaimId);
    std::string id;
    // No drain file has been written yet, so the peer answers with its built-in reply, whose id is
    // "drain-1".
    EXPECT_TRUE(malvek.drainJobs(1, true, "Owner == \"alice\"", nullptr, id)) << malvek.error();
    EXPECT_EQ(id, "drain-1");
    EXPECT_TRUE(peer->logs("malvek: 512 request="));
    EXPECT_TRUE(peer->logs("CheckExpr = Owner == \"alice\""));
    EXPECT_TRUE(peer->logs("HowFast = 1"));

    // This reply has an id but no Result. The call counts that as a failure, yet still hands the
    // id back; the error text ends in code 0 and an empty message because the reply supplies
    // neither.
    write_file(path("drain"), "RequestID = \"d-2\"\n...\n");
    // Cleared so that the "drain-1" of the first call cannot be mistaken for a new answer.
    id.clear();
    EXPECT_FALSE(malvek.drainJobs(2, false, nullptr, nullptr, id));
    EXPECT_EQ(id, "d-2");
    EXPECT_EQ(malvek.errorCode(), DR_FAILURE);
    EXPECT_STREQ(malvek.error(), "Received failure from m in response to DRAIN_JOBS request: error code 0: ");

    write_file(path("drain"), "Result = true\n...\n");
    EXPECT_TRUE(malvek.cancelDrainJobs("d-2"));
    EXPECT_TRUE(peer->logs("malvek: 513 request=RequestID = \"d-2\""));

    // A check that does not parse stops the drain before it starts.
    EXPECT_FALSE(malvek.drainJobs(1, true, "Owner == (", nullptr, id));
    EXPECT_EQ(malvek.errorCode(), DR_INVALID_REQUEST);
    EXPECT_STREQ(malvek.error(), "Invalid CheckExpr: Owner == (");

    // A malvek that declines the proxy: 0, and nothing more is sent.
    EXPECT_EQ(malvek.delegateX509Proxy("/nonexistent/proxy", 0, nullptr), 0);
    EXPECT_TRUE(peer->logs("malvek: 501 declined, more=no"));
    // Looks for the rejected expression in the form the peer would have logged it, with the
    // request's lines joined by semicolons. It must be absent, since the parse failure came before
    // any request was sent.
    EXPECT_FALSE(peer->log().find("malvek: 512 request=HowFast = 1;ResumeOnCompletion = true;CheckExpr = Owner == (") !=
                 std::string::npos);
}

TEST_F(MalvekTest, ClaimIdRefusedOnAClearStream) {
    // No authentication, so no key: nothing could encipher the id.
    auto peer = malvek_with({}, "open");
    // These settings are the client's side of the negotiation and replace the identity claim made
    // in SetUp; the "open" profile is the peer's side.
    param_table_set("SEC_DEFAULT_AUTHENTICATION", "NEVER");
    param_table_set("SEC_DEFAULT_ENCRYPTION", "NEVER");
    param_table_set("SEC_DEFAULT_INTEGRITY", "NEVER");
    DCMalvek malvek("m", nullptr, peer->contact().c_str(), kClaimId);
    EXPECT_FALSE(malvek._continueClaim());
    EXPECT_EQ(malvek.errorCode(), DR_COMMUNICATION_ERROR);
    EXPECT_STREQ(malvek.error(), "DCMalvek::_continueClaim: Cannot send claim id: channel does not protect secrets");
    // A record command leaves the id out of its request, and fails.
    compat_lodax::Lodax reply;
    EXPECT_FALSE(malvek.locateStarter("host#1.0#1", kClaimId, nullptr, &reply));
    EXPECT_EQ(malvek.errorCode(), DR_COMMUNICATION_ERROR);
    EXPECT_STREQ(malvek.error(), "locateStarter: Cannot send claim id: channel does not protect secrets");
    EXPECT_TRUE(peer->logs("Command = \"LX_LOCATE_STARTER\""));

    // The first peer is still running in the same directory. Because malvek_with removes the old
    // address file, the new handle finds the second peer, while both logs stay readable for the
    // checks at the end.
    auto delegating = malvek_with({"TEST_MALVEK_DELEGATE_WANTED=1"}, "open");
    DCMalvek other("m", nullptr, delegating->contact().c_str(), kClaimId);
    // A peer that wants the proxy lets the call get as far as sending the claim id, where it fails
    // with 3. A peer that declines ends the call earlier with 0, as in the draining test.
    EXPECT_EQ(other.delegateX509Proxy("/nonexistent/proxy", 0, nullptr), 3);
    EXPECT_STREQ(other.error(),
                 "DCMalvek::delegateX509Proxy: Cannot send claim id: channel does not have encryption enabled");
    EXPECT_TRUE(delegating->logs("malvek: 501 claim=(none)"));
    // Both logs are searched for the whole id, so neither the plain command, the record command
    // nor the delegation may have let it through.
    EXPECT_EQ(peer->log().find(kClaimId), std::string::npos);
    EXPECT_EQ(delegating->log().find(kClaimId), std::string::npos);
}

// ---------------------------------------------------------------- the loop

using Counter = MsgCounter;

// Waits for its reply after sending, and for `more` replies after that.
// With `wait_bytes` it first waits (real time, bounded) until that many
// bytes of reply sit in the socket, so the first socket event finds them
// all; `buffered` is what sat there once the first reply was whole.
template <class Base>
class Asking : public Base {
public:
    // The first argument is the number of replies beyond the first; the rest goes unchanged to the
    // base message's constructor.
    template <class... Args>
    explicit Asking(int more, Args&&... args) : Base(std::forward<Args>(args)...), more_(more) {}
    // Blocks this process's loop on purpose; the peer is a separate process and goes on writing
    // meanwhile. FIONREAD only reports the unread bytes and consumes none. Both waits are limited
    // to about a minute: 60000 ms in poll, then 6000 rounds of 10 ms. With wait_bytes at 0 the
    // first round already ends the wait, after recording the size.
    DCMsg::MessageClosureEnum onSent(DCMessenger* messenger, Sock* sock) override {
        pollfd readable{sock->get_file_desc(), POLLIN, 0};
        if (poll(&readable, 1, 60000) == 1) {
            for (int i = 0; i < 6000; ++i) {
                ioctl(sock->get_file_desc(), FIONREAD, &buffered);
                if (buffered >= wait_bytes) break;
                usleep(10000);
            }
        }
        messenger->awaitReply(this, sock);
        return DCMsg::CLOSURE_CONTINUE;
    }
    DCMsg::MessageClosureEnum onReceived(DCMessenger* messenger, Sock* sock) override {
        ++received;
        // With more_ = 2 the first two replies lower it to 1 and 0 and ask for another; the third
        // finds 0 and goes to the base class, so received ends at 3.
        if (more_-- > 0) {
            messenger->awaitReply(this, sock);
            return DCMsg::CLOSURE_CONTINUE;
        }
        return Base::onReceived(messenger, sock);
    }
    int received = 0;
    int wait_bytes = 0;
    int buffered = 0;

private:
    int more_;
};

class MalvekLoopTest : public MalvekTest {
protected:
    // Real time, a minute at most: a cycle ends on any event, so their
    // number is no measure of how long the exchange may take.
    void run_until(const Counter& counter) {
        // Running out of time is not reported here. The function just returns, so a caller must
        // check counter.fired itself.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (counter.fired == 0 && std::chrono::steady_clock::now() < deadline) daemon_core_instance->RunCycles(1);
    }
    // Counts in this process's log, where the messenger writes, not in the peer's.
    int count(const std::string& text) const { return count_in(log_text(), text); }
};

TEST_F(MalvekLoopTest, StringAndRecordMessagesReceiveTheirReplies) {
    auto peer = malvek_with({});
    ASSERT_TRUE((new DaemonCore())->InitAsyncPipe());
    Daemon daemon(DAEMON_MALVEK, peer->contact().c_str());
    Counter strings, records;
    // The counted pointers keep the messages alive after delivery, so their status, text and
    // counters can still be read once the loop has finished with them.
    classy_counted_ptr<Asking<DCStringMsg>> text(new Asking<DCStringMsg>(0, TEST_ECHO_STRING, "ping"));
    text->attachCallback(strings.callback());
    compat_lodax::Lodax record;
    record.AssignValue("Probe", 17);
    classy_counted_ptr<Asking<LodaxMsg>> rec(new Asking<LodaxMsg>(0, TEST_ECHO_RECORD, record));
    rec->attachCallback(records.callback());
    // Both messages are under way before the loop is run, so their exchanges may overlap. Waiting
    // for the first may complete the second too, and the next wait then returns at once.
    daemon.sendMsg(text.get());
    daemon.sendMsg(rec.get());
    run_until(strings);
    run_until(records);
    EXPECT_EQ(strings.fired, 1);
    EXPECT_EQ(records.fired, 1);
    EXPECT_EQ(text->deliveryStatus(), DCMsg::STATUS_DELIVERED) << text->errorText();
    EXPECT_EQ(text->text(), "ping");
    EXPECT_EQ(text->received, 1);
    long long probe = 0;
    EXPECT_TRUE(rec->getMsgRecord().LookupIntValue("Probe", probe));
    EXPECT_EQ(probe, 17);
}

// The peer answers one message with three replies, and the client holds back until all three are
// buffered. What then differs between the rows is only how many of them one socket event handles.
TEST_F(MalvekLoopTest, BufferedRepliesPerSocketEventFollowTheReceiveDuration) {
    auto peer = malvek_with({});
    struct Row {
        const char* duration;
        int extra_passes;  // replies handled within the first event
    };
    // With "0" each reply takes a socket event of its own, so there are no extra passes. With
    // "250" the first event reads one reply and goes on to the other two, which makes 2.
    for (const Row& row : {Row{"0", 0}, Row{"250", 2}}) {
        SCOPED_TRACE(row.duration);
        param_table_set("RECEIVE_MSGS_DURATION", row.duration);
        delete daemon_core_instance;
        TimerManager::ResetInstanceForTests();
        ASSERT_TRUE((new DaemonCore())->InitAsyncPipe());
        Daemon daemon(DAEMON_MALVEK, peer->contact().c_str());
        // The size of one reply, from a single echo of the same text under
        // the session the message below resumes (a resumed session runs
        // under integrity, which its packets carry).
        classy_counted_ptr<Asking<DCStringMsg>> single;
        // The first echo sets up the session and the second resumes it. Since single is
        // overwritten, only the second one's size is kept, and that matches the framing of the
        // message measured below.
        for (int i = 0; i < 2; ++i) {
            Counter once;
            single = new Asking<DCStringMsg>(0, TEST_ECHO_STRING, "x");
            single->attachCallback(once.callback());
            daemon.sendMsg(single.get());
            run_until(once);
        }
        // A size of 0 would make wait_bytes 0 as well: the message would not wait, and the
        // comparison of sizes below could hold without meaning anything.
        ASSERT_GT(single->buffered, 0);

        // The log already holds lines from the echoes and from the earlier row, so only the growth
        // from here on counts.
        const int before = count("DC Messenger is processing message");
        Counter counter;
        classy_counted_ptr<Asking<DCStringMsg>> msg(new Asking<DCStringMsg>(2, TEST_ECHO_STRING_THRICE, "x"));
        // If one reply took 40 bytes, this would wait for 120. Without the wait the replies could
        // arrive one by one, and the number handled in the first event would depend on timing.
        msg->wait_bytes = 3 * single->buffered;
        msg->attachCallback(counter.callback());
        daemon.sendMsg(msg.get());
        run_until(counter);
        EXPECT_EQ(msg->buffered, 3 * single->buffered);
        EXPECT_EQ(counter.fired, 1);
        EXPECT_EQ(msg->received, 3);
        EXPECT_EQ(count("DC Messenger is processing message") - before, row.extra_passes);
    }
}

}  // namespace
