// The claim messages over a real loopback connection whose two ends share
// a session key (encryption off, as the compiled defaults negotiate it), a
// listener thread standing in for the execute-machine daemon: the extra
// claim ids by peer version, the claim request's replies, the swap, the
// claim-id message on a stream with no key, and the handle's message
// operations when it cannot send.  Also the claim-id parts and the
// handle's argument checks, which need no peer.
#include <chrono>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock_seam.h"
#include "varkel_daemon_client/internal/claim_messages.h"
#include "varkel_daemon_client/dc_malvek.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_daemon_client/msg_counter.h"
#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

using Counter = MsgCounter;

// Fixture holding one loopback connection at a time: connect_pair() replaces the listener and both
// ends, so a test can call it once per table row and no key or remembered peer version carries
// over. exchange() needs a pair made first and uses both ends of it.
class ClaimMessageTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        SecMan::resetProcessStateForTests();
    }
    void TearDown() override {
        // The peer thread works on *server_, so it has to end before the sockets go; a std::thread
        // destroyed while still joinable would also end the whole process.
        if (peer_.joinable()) peer_.join();
        // Tests create the DaemonCore with a bare new and keep no pointer, so it is released
        // through the global. Deleting null does nothing, which covers the tests that made none.
        delete daemon_core_instance;
        TimerManager::ResetInstanceForTests();
        SecMan::resetProcessStateForTests();
        LoggedTest::TearDown();
    }
    // A connected pair; with `keyed` both ends hold the same key, encryption
    // off.
    void connect_pair(bool keyed) {
        // Port 0 lets the system choose a free port, which local_port() then puts into the
        // client's address. Connecting before accept() works on one thread because the kernel
        // completes the connection from the listen queue.
        listener_ = std::make_unique<ReliSock>();
        ASSERT_TRUE(listener_->listen(CP_IPV4, 0));
        client_ = std::make_shared<ReliSock>();
        ASSERT_TRUE(
            client_->connect(("<127.0.0.1:" + std::to_string(listener_->local_port()) + ">").c_str(), 0, false));
        server_.reset(listener_->accept());
        ASSERT_NE(server_, nullptr);
        // A peer waiting for what never comes fails the test instead of
        // hanging it; a minute, as only a fault waits that long (the other
        // end may be slow to answer on a loaded machine).
        server_->timeout(60);
        client_->timeout(60);
        if (keyed) {
            // The bytes only have to be equal on both ends. Installing the key on one end alone
            // would leave the two streams disagreeing about how a message is protected.
            const unsigned char bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            CipherKey key(bytes, 16, CIPHER_BLOWFISH, 0);
            ASSERT_TRUE(client_->install_crypto_key(false, &key, nullptr));
            ASSERT_TRUE(server_->install_crypto_key(false, &key, nullptr));
        }
    }
    // Sends the message on the client end through the framework's loop; the
    // peer function runs on the server end in a thread of its own.
    void exchange(const classy_counted_ptr<DCMsg>& msg, std::function<void(ReliSock&)> answer, Counter& counter) {
        // Created on first use and kept for later calls, so a table test that calls exchange() for
        // each row runs all its rows on one DaemonCore.
        if (!daemon_core_instance) {
            ASSERT_TRUE((new DaemonCore())->InitAsyncPipe());
        }
        // The function object is copied into the thread, but what it captured by reference still
        // belongs to the caller. That holds because exchange() joins the thread before it returns.
        peer_ = std::thread([this, answer] { answer(*server_); });
        classy_counted_ptr<DCMessenger> messenger(new DCMessenger(client_));
        messenger->encodeAndSend(msg, client_.get());
        // Real time, a minute at most: each cycle ends on an event, and a
        // loaded machine may bring many before the answer.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (counter.fired == 0 && std::chrono::steady_clock::now() < deadline) daemon_core_instance->RunCycles(1);
        // After the join the caller may read what the peer function wrote, such as `seen`. If no
        // reply came, the peer's own reads give up after the 60 second timeout, so the join still
        // returns.
        peer_.join();
    }
    std::unique_ptr<ReliSock> listener_;
    std::shared_ptr<ReliSock> client_;
    std::unique_ptr<ReliSock> server_;
    std::thread peer_;
};

// Turns a failed or null read into a visible text, so that it shows up in the compared string, as
// in "1:[(unreadable)]", instead of stopping the helper.
std::string read_secret(ReliSock& sock) {
    const char* text = nullptr;
    int count = 0;
    return sock.get_secret(text, count) && text ? text : "(unreadable)";
}

// The session id is what stands before the last '#', given only if a bracketed part follows that
// '#' directly. So "...#1#[...]a1b2" gives "...#1", while "x[info]", an unclosed "[" and a "]"
// that comes before the "[" give none.
TEST(ClaimIdPartsTest, SecureSessionIdTable) {
    struct Row {
        const char* claim_id;
        // When true the bracketed part is not required: "a#b#plain" gives "a#b", and a text
        // without '#' gives an empty string where it would otherwise give null.
        bool ignore_info;
        const char* expected;  // null: no session
    };
    const Row rows[] = {
        {"<10.0.0.1:9618>#1700000000#1#[Encryption=\"YES\";]a1b2", false, "<10.0.0.1:9618>#1700000000#1"},
        {"<10.0.0.1:9618>#1700000000#1#[Encryption=\"YES\";]", false, "<10.0.0.1:9618>#1700000000#1"},
        {"<10.0.0.1:9618>#1700000000#1#x[info]", false, nullptr},
        {"no-hash-at-all", false, nullptr},
        {"no-hash-at-all", true, ""},
        {"a#b#plain", true, "a#b"},
        {"a#[", false, nullptr},
        {"]a#[b", false, nullptr},
        {"", false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.claim_id);
        ClaimIdParts parts(row.claim_id);
        const char* got = parts.secureSessionId(row.ignore_info);
        // Null and empty are different answers: "no-hash-at-all" gives null when the bracketed
        // part is required and "" when it is not, so the two cases are checked apart.
        if (row.expected) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, row.expected);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
    // This id has the shape that yields a session, so the null below comes from setNoSession() and
    // not from the text.
    ClaimIdParts opted_out("a#[x]");
    opted_out.setNoSession(true);
    EXPECT_EQ(opted_out.secureSessionId(), nullptr);
}

TEST_F(ClaimMessageTest, HandleChecksFailBeforeAnyExchange) {
    // An address nothing listens on: a check that let the call through
    // would fail with a connection error instead of the check's own.
    DCMalvek malvek("m", nullptr, "<127.0.0.1:1?noUDP>", nullptr);
    compat_lodax::Lodax reply, job;
    struct Row {
        const char* what;
        std::function<bool()> call;
        const char* error;
    };
    // The rows share one handle that has no claim id yet, so they must run before setClaimId()
    // below. The row with claim type 3 also fixes the order of checks: the type is refused before
    // the missing id is noticed.
    const Row rows[] = {
        {"release without id", [&] { return malvek.releaseClaim(VACATE_GRACEFUL, &reply); },
         "releaseClaim: called with no ClaimId"},
        {"continue without id", [&] { return malvek._continueClaim(); }, "continueClaim: called with no ClaimId"},
        {"claim type 3", [&] { return malvek.requestClaim(CLAIM_FETCH, &job, &reply); }, "Invalid ClaimType (3)"},
        {"activate without id", [&] { return malvek.activateClaim(&job, 1, nullptr) == 3; },
         "DCMalvek::activateClaim: called with NULL claim_id, failing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // activateClaim() returns a number, not a bool, and its lambda is true when that number is
        // 3, the expected refusal. The result is therefore inverted for this row: 3 gives true,
        // then false, as for the other calls that fail.
        EXPECT_FALSE(row.what == std::string("activate without id") ? !row.call() : row.call());
        EXPECT_EQ(malvek.errorCode(), DR_INVALID_REQUEST);
        EXPECT_STREQ(malvek.error(), row.error);
    }
    EXPECT_FALSE(malvek.setClaimId(nullptr));
    EXPECT_EQ(malvek.getClaimId(), nullptr);
    // From here the handle has an id, so releaseClaim() and deactivateClaim() get past the
    // missing-id check and reach the check of the vacate type.
    ASSERT_TRUE(malvek.setClaimId("c#1"));
    // A null id is refused and leaves the stored one in place, as the next line confirms.
    EXPECT_FALSE(malvek.setClaimId(nullptr));
    EXPECT_STREQ(malvek.getClaimId(), "c#1");
    EXPECT_FALSE(malvek.releaseClaim(0, &reply));
    EXPECT_STREQ(malvek.error(), "Invalid VacateType (0)");
    EXPECT_FALSE(malvek.deactivateClaim(3, &reply));
    EXPECT_STREQ(malvek.error(), "Invalid VacateType (3)");
    // Looks at the log of the whole test, so it covers each refused call above and not just the
    // last one.
    EXPECT_FALSE(logged("making connection to"));
}

// The count and the ids go out only if the peer can read them. Version 8.2.3 is the first in the
// table to get a count, even 0; 8.2.2 gets nothing. With an unknown version the ids are sent if
// there are some, and otherwise nothing, not even a 0.
TEST_F(ClaimMessageTest, ExtraClaimsByPeerVersion) {
    struct Row {
        const char* what;
        // Each id ends at a blank, so "a b " holds two ids, "a b" only "a", and "a  " holds "a"
        // and an empty one.
        const char* extras;
        const char* version;   // null: unknown
        const char* expected;  // what the peer reads: "none", or "N:[id]..."
    };
    const Row rows[] = {
        {"two ids each ending in a blank", "a b ", "$VarkelVersion: 8.9.0 x $", "2:[a][b]"},
        {"text after the last blank is no id", "a b", "$VarkelVersion: 8.9.0 x $", "1:[a]"},
        {"two blanks give an empty id", "a  ", "$VarkelVersion: 8.9.0 x $", "2:[a][]"},
        {"peer 8.2.2 gets nothing", "a b ", "$VarkelVersion: 8.2.2 x $", "none"},
        {"peer 8.2.3 without ids gets 0", nullptr, "$VarkelVersion: 8.2.3 x $", "0:"},
        {"unknown peer without ids gets nothing", nullptr, nullptr, "none"},
        {"unknown peer with ids gets them", "z ", nullptr, "1:[z]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        connect_pair(true);
        // Leaving the call out is what makes the version unknown; the client end is new for each
        // row, so it remembers nothing from the row before.
        if (row.version) {
            VersionStamp stamp(row.version);
            client_->remember_peer_version(&stamp);
        }
        compat_lodax::Lodax job;
        classy_counted_ptr<ClaimMalvekMsg> msg(new ClaimMalvekMsg("c#1", row.extras, job, "d", "<addr>", 30));
        // putExtraClaims() is called directly, without a messenger, so the test sets the direction
        // and ends the message itself.
        client_->encode();
        ASSERT_TRUE(msg->putExtraClaims(client_.get()));
        // Written straight after the extra claims to show where they stop. With "a b " and 8.9.0
        // the peer reads 2, a, b, 4242; with 8.2.2 it reads 4242 at once, which cannot be mistaken
        // for a count as no row has more than two ids.
        int marker = 4242;
        ASSERT_TRUE(client_->code(marker) && client_->end_of_message());
        server_->decode();
        int first = 0;
        ASSERT_TRUE(server_->code(first));
        std::string got;
        if (first == 4242) {
            got = "none";
        } else {
            got = std::to_string(first) + ":";
            for (int i = 0; i < first; ++i) got += "[" + read_secret(*server_) + "]";
            // Finding the marker here shows that the count agreed with the number of ids written;
            // one id too many would be read in its place.
            int end = 0;
            EXPECT_TRUE(server_->code(end));
            EXPECT_EQ(end, 4242);
        }
        EXPECT_TRUE(server_->end_of_message());
        EXPECT_EQ(got, row.expected);
    }
}

// Reads the claim request as the malvek does and answers as scripted.
void answer_claim(ReliSock& sock, int reply, bool bad_record, std::string& seen) {
    sock.decode();
    int command = 0;
    std::string requester;
    int interval = 0, extras = -1;
    compat_lodax::Lodax job;
    // The values carry no tags, so they have to be read in the order they were written: claim id,
    // job record, requester, interval, count of extra claims.
    const std::string id = read_secret(sock);
    if (!getLodax(&sock, job) || !sock.get(requester) || !sock.code(interval) || !sock.code(extras) ||
        !sock.end_of_message()) {
        seen = "unreadable";
        return;
    }
    (void)command;
    // The test's job holds only Owner, so a true value here was added by the message on its way
    // out.
    bool secure = false;
    job.LookupBoolValue("_varkel_SECURE_CLAIM_ID", secure);
    seen = id + " " + requester + " " + std::to_string(interval) + " " + std::to_string(extras) +
           (secure ? " secure" : "");
    sock.encode();
    sock.code(reply);
    // Replies 3 to 6 are followed by a claim id and a slot record. 3 and 4 carry the id as plain
    // text, 5 and 6 in protected form; the message has to pick the matching read from the number
    // alone.
    if (reply >= 3 && reply <= 6) {
        if (reply >= 5) {
            sock.put_protected("slot1_1#x");
        } else {
            sock.put("slot1_1#x");
        }
        if (bad_record) {
            // A lone number followed by the end of the message stands where the record should be,
            // so reading the record fails after the id was read.
            sock.put(3);
        } else {
            compat_lodax::Lodax slot;
            slot.AssignValue("Name", "slot1_1");
            putLodax(&sock, slot);
        }
    }
    sock.end_of_message();
}

TEST_F(ClaimMessageTest, ClaimRequestRepliesTable) {
    struct Row {
        int reply;
        bool bad_record;
        // What the message makes of the reply: 3 to 6 become 1, with the difference kept in the
        // two flags below, an unreadable record turns 3 into 0, and an unknown 9 is kept as it
        // came.
        int expected_reply;
        // Set for replies 3 and 5; `paired` is set for 4 and 6. No row sets both.
        bool leftovers;
        bool paired;
        const char* slot_id;
    };
    const Row rows[] = {
        {0, false, 0, false, false, ""},         {1, false, 1, false, false, ""},
        {3, false, 1, true, false, "slot1_1#x"}, {4, false, 1, false, true, "slot1_1#x"},
        {5, false, 1, true, false, "slot1_1#x"}, {6, false, 1, false, true, "slot1_1#x"},
        {3, true, 0, false, false, ""},          {9, false, 9, false, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.reply) + (row.bad_record ? " with an unreadable record" : ""));
        connect_pair(true);
        VersionStamp current("$VarkelVersion: 8.9.0 x $");
        // Needed for the peer's reads: without ids, a peer of unknown version is sent no count,
        // and answer_claim() would then end in "unreadable" instead of reading 0.
        client_->remember_peer_version(&current);
        Counter counter;
        compat_lodax::Lodax job;
        job.AssignValue("Owner", "alice");
        classy_counted_ptr<ClaimMalvekMsg> msg(new ClaimMalvekMsg("c#1", nullptr, job, "job-1", "<req>", 30));
        msg->attachCallback(counter.callback());
        std::string seen;
        exchange(
            msg.get(), [&](ReliSock& s) { answer_claim(s, row.reply, row.bad_record, seen); }, counter);
        EXPECT_EQ(seen, "c#1 <req> 30 0 secure");
        EXPECT_EQ(counter.fired, 1);
        // The status tells only whether the exchange completed, so a refusal, an unknown reply and
        // an unreadable record all count as delivered. Callers must look at reply() for the
        // answer.
        EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_DELIVERED) << msg->errorText();
        EXPECT_EQ(msg->reply(), row.expected_reply);
        EXPECT_EQ(msg->haveLeftovers(), row.leftovers);
        EXPECT_EQ(msg->havePairedSlot(), row.paired);
        // A row with neither flag is compared through pairedClaimId(), which must then be empty.
        EXPECT_EQ(row.leftovers ? msg->leftoverClaimId() : msg->pairedClaimId(), row.slot_id);
        EXPECT_EQ(msg->malvekAddress(), "127.0.0.1");
    }
    // The log gathers lines from the whole table, so these are checked once after the loop; they
    // belong to reply 0, the unreadable record and reply 9.
    EXPECT_TRUE(logged("Request was NOT accepted for claim job-1"));
    EXPECT_TRUE(logged("Failed to read paritionable slot leftover from malvek - claim job-1."));
    EXPECT_TRUE(logged("Unknown reply from malvek when requesting claim job-1"));
}

// Unlike the claim request, the swap keeps each reply number as it came, and the numbers differ
// only in the line they log.
TEST_F(ClaimMessageTest, SwapRequestAndItsReplies) {
    const struct {
        int reply;
        const char* line;  // null: none
    } rows[] = {
        {1, nullptr},
        {0, "Swap claims request NOT accepted for claim swap-1"},
        {4, "Swap claims request reports that swap had already happened for claim swap-1"},
        {7, "Unknown reply from malvek when swapping claims swap-1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        connect_pair(true);
        Counter counter;
        classy_counted_ptr<SwapClaimsMsg> msg(new SwapClaimsMsg("c#2", "swap-1", "slot2"));
        msg->attachCallback(counter.callback());
        std::string seen;
        exchange(
            msg.get(),
            [&](ReliSock& s) {
                s.decode();
                compat_lodax::Lodax options;
                seen = read_secret(s);
                std::string slot;
                // The slot name stays empty unless the record and the end of the message were both
                // read, so a bad request shows as "c#2 " in the comparison below.
                if (getLodax(&s, options) && s.end_of_message()) options.LookupString("DestinationSlotName", slot);
                seen += " " + slot;
                s.encode();
                int reply = row.reply;
                s.code(reply);
                s.end_of_message();
            },
            counter);
        EXPECT_EQ(seen, "c#2 slot2");
        EXPECT_EQ(counter.fired, 1);
        EXPECT_EQ(msg->reply(), row.reply);
        if (row.line) {
            EXPECT_TRUE(logged(row.line));
        }
    }
}

TEST_F(ClaimMessageTest, ClaimIdNeverCrossesAStreamWithoutAKey) {
    connect_pair(false);
    classy_counted_ptr<DCMsg> msg(new DCClaimIdMsg(60014, "secret#1"));
    classy_counted_ptr<DCMessenger> messenger(new DCMessenger(client_));
    // No peer thread and no event loop are needed, as the message fails while it is being written
    // and the status is final when this call returns.
    messenger->encodeAndSend(msg, client_.get());
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_FAILED);
    EXPECT_NE(msg->errorText().find("TARNEL:6003:failed writing to socket"), std::string::npos) << msg->errorText();
    // Nothing reached the peer: the stream closes with no message on it.
    client_->close();
    // As the client end is closed, the read below fails at once instead of waiting for the 60
    // second timeout.
    server_->decode();
    std::string text;
    EXPECT_FALSE(server_->code(text));
}

TEST_F(ClaimMessageTest, ClaimIdMessageRoundTripsOnAKeyedStream) {
    connect_pair(true);
    classy_counted_ptr<DCMsg> msg(new DCClaimIdMsg(60014, "secret#1"));
    classy_counted_ptr<DCMessenger> messenger(new DCMessenger(client_));
    messenger->encodeAndSend(msg, client_.get());
    // This message waits for no reply: it counts as delivered once written, before the server end
    // has read anything.
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_DELIVERED) << msg->errorText();
    server_->decode();
    EXPECT_EQ(read_secret(*server_), "secret#1");
    EXPECT_TRUE(server_->end_of_message());
}

TEST_F(ClaimMessageTest, HandleThatCannotSendFailsTheMessage) {
    ASSERT_TRUE((new DaemonCore())->InitAsyncPipe());
    compat_lodax::Lodax job;
    {
        // No claim id.
        DCMalvek malvek("m", nullptr, "<127.0.0.1:1?noUDP>", nullptr);
        Counter counter;
        // The callback runs before requestClaim() returns, so the counter can be checked without
        // running the event loop.
        malvek.requestClaim(job, "job-1", "<req>", 30, 20, 60, counter.callback());
        EXPECT_EQ(counter.fired, 1);
        EXPECT_EQ(counter.last_status, DCMsg::STATUS_FAILED);
        EXPECT_TRUE(logged("requestClaim: called with no ClaimId"));
    }
    {
        // No address to be found for the malvek.
        param_table_set("COLLECTOR_HOST", "");
        // This handle does have a claim id, so the failure comes from finding no address and not
        // from the check in the block above.
        DCMalvek malvek("nowhere-malvek", nullptr, nullptr, "c#1");
        Counter counter;
        malvek.swapClaims("c#1", "swap-1", "slot2", 20, counter.callback());
        EXPECT_EQ(counter.fired, 1);
        EXPECT_EQ(counter.last_status, DCMsg::STATUS_FAILED);
        EXPECT_TRUE(logged("Failed to send SWAP_CLAIM_AND_ACTIVATION to"));
    }
}

TEST_F(ClaimMessageTest, CancellingAPendingClaimRequestReportsOnce) {
    connect_pair(true);
    ASSERT_TRUE((new DaemonCore())->InitAsyncPipe());
    Counter counter;
    compat_lodax::Lodax job;
    classy_counted_ptr<ClaimMalvekMsg> msg(new ClaimMalvekMsg("c#1", nullptr, job, "job-7", "<req>", 30));
    msg->attachCallback(counter.callback());
    classy_counted_ptr<DCMessenger> messenger(new DCMessenger(client_));
    // Sent, and waiting for a reply that does not come.
    messenger->encodeAndSend(msg.get(), client_.get());
    // The cancel is meant to hit a message that is already sent; cancelling before this point
    // would test a different path.
    ASSERT_EQ(messenger->pendingOperation(), DCMessenger::RECEIVE_PENDING);
    EXPECT_EQ(counter.fired, 0);
    // Cancelling runs the callback itself, within this call, and also releases the messenger from
    // its pending receive.
    msg->cancel("no longer wanted");
    EXPECT_EQ(counter.fired, 1);
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_CANCELLED);
    EXPECT_EQ(messenger->pendingOperation(), DCMessenger::NOTHING_PENDING);
    EXPECT_TRUE(logged("Canceling request for claim job-7 no longer wanted"));
    EXPECT_NE(msg->errorText().find("TARNEL:6007:no longer wanted"), std::string::npos) << msg->errorText();
}

}  // namespace
