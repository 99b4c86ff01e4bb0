// The go-ahead exchange and the acknowledgement records of FileTransfer
// over a real loopback stream pair: the granting side driven by a scripted
// transfer queue (pending, grant, refusal) and by the default queue, the
// waiting side's answers and hold codes, a peer's pending time-out (0 is
// raised to the alive interval), acknowledgements both ways, and the queue
// user expression.
#include "varkel_utils/transfer/file_transfer.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>
#include <string>
#include <thread>

#include "../log/debug_log_fixture.h"
#include "varkel_daemon_client/dc_transfer_queue.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// A transfer queue whose answers are scripted: the request's, then one
// per poll.
class ScriptedQueue : public TransferQueueGate {
public:
    enum Answer { kGrant, kPending, kRefuse };
    // The one reason text serves both kinds of refusal, that of the request and that of a poll, so
    // a test can look for the same words whichever way the queue says no.
    ScriptedQueue(bool request_ok, std::deque<Answer> polls, std::string reason = "")
        : request_ok_(request_ok), polls_(std::move(polls)), reason_(std::move(reason)) {}
    // Keeps its arguments as one text for the test to compare and writes the error only when it
    // refuses. The direction flag is dropped, so the recorded text does not tell an upload from a
    // download.
    bool RequestTransferQueueSlot(bool, int64_t sandbox_size, const char* fname, const char* jobid,
                                  const char* queue_user, int timeout, std::string& error) override {
        // Name, job id, queue user, size and time-out in this order, for example
        // "out.dat|7.2|Owner_ann|4096|280".
        request = std::string(fname) + "|" + jobid + "|" + queue_user + "|" + std::to_string(sandbox_size) + "|" +
                  std::to_string(timeout);
        if (!request_ok_) error = reason_;
        return request_ok_;
    }
    bool pollForSlot(int, bool& pending, std::string& error) override {
        // A script that has run out refuses, so a caller that polls once too often gets a failure
        // instead of waiting for ever.
        const Answer answer = polls_.empty() ? kRefuse : polls_.front();
        if (!polls_.empty()) polls_.pop_front();
        // Set on every poll, because false is the return value for pending and for refused alike
        // and this flag alone tells them apart.
        pending = answer == kPending;
        if (answer == kRefuse) error = reason_;
        return answer == kGrant;
    }
    std::string request;

private:
    bool request_ok_;
    std::deque<Answer> polls_;
    std::string reason_;
};

class TransferGoAheadTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
        set_clock_services(system_clock_services());
        // The sockets take over the two descriptors. The pair's own fields then go to -1, so that
        // it no longer refers to descriptors held elsewhere.
        granter_sock_.assign_descriptor(pair_.a);
        waiter_sock_.assign_descriptor(pair_.b);
        pair_.a = pair_.b = -1;
        granter_sock_.timeout(20);
        waiter_sock_.timeout(20);
        compat_lodax::Lodax record;
        // These values come back in the slot request: cluster 7 and proc 2 as the job id "7.2",
        // the owner as the queue user "Owner_ann".
        record.AssignValue("ClusterId", 7);
        record.AssignValue("ProcId", 2);
        record.AssignValue("Iwd", dir_.c_str());
        record.AssignValue("Owner", "ann");
        // Both ends are set up from the same record and differ only in their socket. Which one
        // grants and which one waits is decided by the method a test calls on it.
        ASSERT_TRUE(granter_.SimpleInit(&record, false, false, &granter_sock_, PRIV_UNKNOWN, false));
        ASSERT_TRUE(waiter_.SimpleInit(&record, false, false, &waiter_sock_, PRIV_UNKNOWN, false));
    }
    void TearDown() override {
        // The scale is static and outlives the fixture. Left at 2 by one test, it would turn the
        // 300 and 280 that other tests expect into larger numbers.
        Stream::set_timeout_scale(0);
        DebugLogTest::TearDown();
    }
    // Sends one record from the granting end, as a hostile or old peer would.
    void send_raw(const char* text) {
        // An empty text sends a record without attributes. A failed ASSERT here leaves only this
        // helper, not the test that called it.
        compat_lodax::Lodax msg;
        if (*text) {
            ASSERT_TRUE(msg.InsertAttrText(text));
        }
        granter_sock_.encode();
        ASSERT_TRUE(putLodax(&granter_sock_, msg));
        ASSERT_TRUE(granter_sock_.end_of_message());
    }
    // Takes the waiting side's opening message off the stream, which has to happen before a
    // scripted peer answers. It uses EXPECT because ASSERT cannot be used in a function that
    // returns a value; a failed read normally shows up as 0 at the caller.
    int read_alive_interval() {
        int alive = 0;
        granter_sock_.decode();
        EXPECT_TRUE(granter_sock_.code(alive));
        EXPECT_TRUE(granter_sock_.end_of_message());
        return alive;
    }

    TcpPair pair_;
    ReliSock granter_sock_;
    ReliSock waiter_sock_;
    // Declared after the sockets because SimpleInit is given pointers to them: members are
    // destroyed in reverse order, so the transfers go first.
    FileTransfer granter_;
    FileTransfer waiter_;
};

// Each side blocks on messages from the other, so the granting side runs in a thread of its own
// while the waiting side stays on the test's thread.
TEST_F(TransferGoAheadTest, QueueAnswersReachTheWaitingSide) {
    using Q = ScriptedQueue;
    struct Row {
        const char* name;
        bool request_ok;
        std::deque<Q::Answer> polls;
        bool granted;
    };
    const Row rows[] = {
        {"grant at once", true, {Q::kGrant}, true},
        {"pending then grant", true, {Q::kPending, Q::kPending, Q::kGrant}, true},
        {"refused at request", false, {}, false},
        {"refused after pending", true, {Q::kPending, Q::kRefuse}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets a new buffer, so that a line logged by an earlier row cannot satisfy the
        // searches below.
        reset_debug_log();
        install_buffer(0);
        ScriptedQueue queue(row.request_ok, row.polls, "queue is closed");
        bool granter_always = false;
        // Starts as the opposite of the expected result, so a call that never stored its answer
        // would fail the row.
        bool granter_ok = !row.granted;
        std::thread granting([&] {
            granter_ok =
                granter_.ObtainAndSendTransferGoAhead(queue, true, &granter_sock_, 4096, "out.dat", &granter_always);
        });
        bool waiter_always = false;
        // Starts at 0 so that the -1 expected below must have come from the peer's record.
        int64_t peer_limit = 0;
        const bool waiter_ok = waiter_.awaitPeerGoAhead(&waiter_sock_, "out.dat", false, &waiter_always, &peer_limit);
        // The thread writes granter_ok and granter_always and logs into the shared buffer. None of
        // these may be read before the join.
        granting.join();

        EXPECT_EQ(granter_ok, row.granted);
        EXPECT_EQ(waiter_ok, row.granted);
        EXPECT_EQ(granter_always, row.granted);
        EXPECT_EQ(waiter_always, row.granted);
        // The downloader tells its byte limit (none: -1) in every record.
        EXPECT_EQ(peer_limit, -1);
        // 280 is the interval of 300 less 20 held back for sending the records. The text is the
        // same for all rows, since the request is made before any poll.
        EXPECT_EQ(queue.request, "out.dat|7.2|Owner_ann|4096|280");
        // The waiting side announced 300 and the granting side answered with
        // its own 300 only by deciding, so the pending status comes from
        // the queue's pending answers.
        const std::string log = buffer_text();
        EXPECT_EQ(log.find("Peer specified different timeout") == std::string::npos, true);
        const FileTransferInfo waited = waiter_.copyTransferInfo();
        const FileTransferInfo granted = granter_.copyTransferInfo();
        if (row.granted) {
            EXPECT_TRUE(waited.success);
            EXPECT_NE(log.find("Received GoAhead from peer to send out.dat and all further files."), std::string::npos);
        } else {
            // Both sides must end with the same account of a refusal by the queue: it may be tried
            // again, it puts no hold on the job, and the queue's own words reach the far end
            // unchanged.
            for (const FileTransferInfo& info : {waited, granted}) {
                EXPECT_FALSE(info.success);
                EXPECT_TRUE(info.try_again);
                EXPECT_EQ(info.hold_code, 0);
                EXPECT_EQ(info.error_desc, "queue is closed");
            }
            EXPECT_NE(log.find("Sending NO GoAhead for"), std::string::npos);
        }
        // More than one poll means that the script holds a pending answer: three polls in the
        // second row, two in the fourth, one and none in the others. The status is copied after
        // the wait has ended and is still 1, even where the grant followed.
        if (row.polls.size() > 1) {
            EXPECT_EQ(waited.xfer_status, 1);
            EXPECT_NE(log.find("Still waiting for GoAhead for out.dat."), std::string::npos);
        }
    }
}

TEST_F(TransferGoAheadTest, DefaultQueueGrantsForAllFilesAtOnce) {
    DCTransferQueue queue{TransferQueueContactInfo()};
    bool granter_always = false;
    bool granter_ok = false;
    std::thread granting([&] {
        // The direction flags of the two calls mirror each other. Here the granter passes false
        // and the waiter true; in the test above it was the other way round, and there the limit
        // was sent.
        granter_ok = granter_.ObtainAndSendTransferGoAhead(queue, false, &granter_sock_, 10, "in.dat", &granter_always);
    });
    bool waiter_always = false;
    // A value no record carries here, so finding it again shows that the waiting side leaves the
    // limit alone when the peer sends none.
    int64_t peer_limit = 77;
    EXPECT_TRUE(waiter_.awaitPeerGoAhead(&waiter_sock_, "in.dat", true, &waiter_always, &peer_limit));
    granting.join();
    EXPECT_TRUE(granter_ok);
    EXPECT_TRUE(granter_always);
    EXPECT_TRUE(waiter_always);
    // An uploading granter sends no byte limit.
    EXPECT_EQ(peer_limit, 77);
}

TEST_F(TransferGoAheadTest, LongerGranterTimeoutIsAnnouncedFirst) {
    // Set before the thread starts, because both sides use this one static value. It doubles the
    // granting side's 300 to 600, and 600 less 20 gives the 580 in the slot request.
    Stream::set_timeout_scale(2);
    ScriptedQueue queue(true, {ScriptedQueue::kGrant});
    bool granter_ok = false;
    bool always = false;
    std::thread granting(
        [&] { granter_ok = granter_.ObtainAndSendTransferGoAhead(queue, false, &granter_sock_, 1, "f", &always); });
    bool waiter_always = false;
    // The limit pointer may be null when the caller has no use for it; the next test passes null
    // for the always flag too.
    EXPECT_TRUE(waiter_.awaitPeerGoAhead(&waiter_sock_, "f", true, &waiter_always, nullptr));
    granting.join();
    EXPECT_TRUE(granter_ok);
    EXPECT_NE(buffer_text().find("Peer specified different timeout for GoAhead protocol: 600 (for f)"),
              std::string::npos);
    // The slot request leaves the slop for the records.
    EXPECT_EQ(queue.request, "f|7.2|Owner_ann|1|580");
}

// Only the socket of the granting end is used here. The records are written by hand, so they can
// hold what the granting code would not send.
TEST_F(TransferGoAheadTest, PeerRecordsWithoutResultOrWithZeroTimeout) {
    struct Row {
        const char* name;
        std::vector<const char*> records;
        bool ok;
        bool try_again;
        int hold_code;
        int hold_subcode;
        const char* logged;
    };
    const Row rows[] = {
        {"no Result", {"Timeout = 5"}, false, false, 18, 1, "GoAhead message missing attribute: Result."},
        {"empty record", {""}, false, false, 18, 1, "Full lodax: ["},
        // A time-out of 0 would leave the wait unbounded: the alive interval
        // bounds it.
        {"zero timeout",
         {"Result = 0\nTimeout = 0", "Result = 1"},
         true,
         true,
         0,
         0,
         "Peer specified different timeout for GoAhead protocol: 300 (for f)"},
        {"negative timeout",
         {"Result = 0\nTimeout = -7", "Result = 1"},
         true,
         true,
         0,
         0,
         "Peer specified different timeout for GoAhead protocol: 300 (for f)"},
        {"refusal with hold",
         {"Result = -1\nTryAgain = false\nHoldReasonCode = 13\nHoldReasonSubCode = 4\n"
          "HoldReason = \"too big\""},
         false,
         false,
         13,
         4,
         "too big"},
    };
    // This shorter time-out does not pull the announced interval down: the peer below still reads
    // 300.
    waiter_.setClientSockTimeout(30);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset_debug_log();
        install_buffer(0);
        // The rows share one waiter, so each begins from a stored success without a hold.
        // Otherwise the hold of the row before could be taken for this row's result.
        waiter_.saveTransferInfo(true, true, 0, 0, "");
        std::thread peer([&] {
            // The interval is read first because the waiting side speaks first; the scripted
            // records are its answers.
            EXPECT_EQ(read_alive_interval(), 300);
            for (const char* text : row.records) {
                compat_lodax::Lodax msg;
                std::string all = text;
                size_t start = 0;
                // InsertAttrText is given one assignment at a time, so the text is cut at line
                // breaks. "Result = 0\nTimeout = 0" breaks at index 10: the first pass inserts
                // "Result = 0" and goes on at 11, the second inserts the rest. An empty text skips
                // the loop and leaves the record empty.
                while (start < all.size()) {
                    const size_t end = all.find('\n', start);
                    // On the last line end is npos, and substr cuts the oversized count down to
                    // what is left.
                    const std::string line = all.substr(start, end - start);
                    if (!line.empty()) {
                        EXPECT_TRUE(msg.InsertAttrText(line));
                    }
                    start = end == std::string::npos ? all.size() : end + 1;
                }
                granter_sock_.encode();
                EXPECT_TRUE(putLodax(&granter_sock_, msg));
                EXPECT_TRUE(granter_sock_.end_of_message());
            }
        });
        const int before = waiter_sock_.timeout_value();
        const bool ok = waiter_.awaitPeerGoAhead(&waiter_sock_, "f", true, nullptr, nullptr);
        peer.join();
        EXPECT_EQ(ok, row.ok);
        // The wait may use another time-out for its reads, but the caller's value has to be back
        // afterwards, whether the go-ahead was given, refused or malformed.
        EXPECT_EQ(waiter_sock_.timeout_value(), before);
        const FileTransferInfo info = waiter_.copyTransferInfo();
        EXPECT_EQ(info.success, row.ok);
        EXPECT_EQ(info.try_again, row.try_again);
        EXPECT_EQ(info.hold_code, row.hold_code);
        EXPECT_EQ(info.hold_subcode, row.hold_subcode);
        EXPECT_NE(buffer_text().find(row.logged), std::string::npos) << buffer_text();
    }
}

TEST_F(TransferGoAheadTest, AcknowledgementsCarryTheOutcome) {
    struct Row {
        const char* name;
        bool success;
        bool try_again;
        int hold_code;
        int hold_subcode;
        const char* reason;
    };
    const Row rows[] = {
        {"success", true, false, 0, 0, nullptr},
        {"retry", false, true, 12, 2, "disk full"},
        {"for good without text", false, false, 33, 0, nullptr},
    };
    // Acknowledgements depend on the peer's version: 8.1.0 takes part in them, while the 6.7.19
    // used further down does not. Both ends must be told, or one could send what the other does
    // not read.
    granter_.applyPeerVersion(VersionStamp(8, 1, 0));
    waiter_.applyPeerVersion(VersionStamp(8, 1, 0));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Sending does not wait for a reply, so one thread can send and then receive.
        granter_.SendTransferAck(&granter_sock_, row.success, row.try_again, row.hold_code, row.hold_subcode,
                                 row.reason);
        // The sender also stores the outcome it reports, so its own transfer info agrees with what
        // the peer is told.
        const FileTransferInfo stored = granter_.copyTransferInfo();
        EXPECT_EQ(stored.success, row.success);
        EXPECT_EQ(stored.hold_code, row.hold_code);
        // All outputs start with values that the row does not expect, so each one must really be
        // written. The text is the exception: without a reason it stays as the caller left it.
        bool success = !row.success;
        bool try_again = !row.try_again;
        int hold_code = -5;
        int hold_subcode = -5;
        std::string text = "unchanged";
        waiter_.receiveTransferAck(&waiter_sock_, success, try_again, hold_code, hold_subcode, text);
        EXPECT_EQ(success, row.success);
        EXPECT_EQ(try_again, row.try_again);
        EXPECT_EQ(hold_code, row.hold_code);
        EXPECT_EQ(hold_subcode, row.hold_subcode);
        EXPECT_EQ(text, row.reason ? row.reason : "unchanged");
    }
}

TEST_F(TransferGoAheadTest, HostileOrMissingAcknowledgements) {
    waiter_.applyPeerVersion(VersionStamp(8, 1, 0));
    struct Row {
        const char* name;
        const char* record;
        bool try_again;
        int hold_code;
        const char* text;
    };
    // Result decides alone: 1 means try again, -1 means for good. Without it the record counts as
    // a failure with hold code 11, and the 4 that the peer sent is not used.
    const Row rows[] = {
        {"no Result", "HoldReasonCode = 4", false, 11, "Download acknowledgment missing attribute: Result"},
        {"retry without hold", "Result = 1", true, 0, ""},
        {"for good", "Result = -1", false, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        send_raw(row.record);
        bool success = true;
        bool try_again = !row.try_again;
        int hold_code = -5;
        int hold_subcode = -5;
        std::string text;
        waiter_.receiveTransferAck(&waiter_sock_, success, try_again, hold_code, hold_subcode, text);
        EXPECT_FALSE(success);
        EXPECT_EQ(try_again, row.try_again);
        EXPECT_EQ(hold_code, row.hold_code);
        EXPECT_EQ(hold_subcode, 0);
        EXPECT_EQ(text, row.text);
    }
    // A peer that goes away: a failure that may be retried.
    granter_sock_.close();
    // Preset to the opposite of what a lost connection must give. The hold codes are not checked
    // for this case.
    bool success = true;
    bool try_again = false;
    int hold_code = 0;
    int hold_subcode = 0;
    std::string text;
    waiter_.receiveTransferAck(&waiter_sock_, success, try_again, hold_code, hold_subcode, text);
    EXPECT_FALSE(success);
    EXPECT_TRUE(try_again);
}

TEST_F(TransferGoAheadTest, OldPeersExchangeNoAcknowledgement) {
    granter_.applyPeerVersion(VersionStamp(6, 7, 19));
    waiter_.applyPeerVersion(VersionStamp(6, 7, 19));
    granter_.SendTransferAck(&granter_sock_, false, false, 12, 0, "lost");
    EXPECT_NE(buffer_text().find("skipping transfer ack, because peer does not support it"), std::string::npos);
    // The outcome is stored on the sending side even though nothing is sent.
    EXPECT_EQ(granter_.copyTransferInfo().hold_code, 12);
    // Starts as false because an old peer's silence has to be turned into success, while the hold
    // code of 3 must come through untouched.
    bool success = false;
    bool try_again = true;
    int hold_code = 3;
    int hold_subcode = 3;
    std::string text;
    waiter_.receiveTransferAck(&waiter_sock_, success, try_again, hold_code, hold_subcode, text);
    EXPECT_TRUE(success);
    EXPECT_EQ(hold_code, 3);
    // Nothing went onto the wire: the next record read is this one.
    send_raw("Result = 0");
    // Raising the version makes the same transfer read from the stream again. Had the skipped
    // acknowledgement been sent after all, this read would meet its failure first and success
    // would turn false.
    waiter_.applyPeerVersion(VersionStamp(8, 1, 0));
    waiter_.receiveTransferAck(&waiter_sock_, success, try_again, hold_code, hold_subcode, text);
    EXPECT_TRUE(success);
    EXPECT_FALSE(try_again);
}

TEST_F(TransferGoAheadTest, QueueUserComesFromTheExpression) {
    struct Row {
        const char* expr;
        const char* user;
    };
    // The default row has to stay first, because a setting made by one row is not taken back
    // before the next. An expression that gives a number (ClusterId is 7), names an unknown
    // attribute or does not parse yields an empty user.
    const Row rows[] = {
        {nullptr, "Owner_ann"}, {"strcat(\"g_\", Owner, \"_x\")", "g_ann_x"}, {"ClusterId", ""}, {"NoSuchAttr", ""},
        {"strcat(", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expr ? row.expr : "default");
        if (row.expr) param_table_set("TRANSFER_QUEUE_USER_EXPR", row.expr);
        // The same transfer is asked each time, so the expression is looked up at the call and not
        // fixed by SimpleInit.
        EXPECT_EQ(granter_.transferQueueUser(), row.user);
    }
}

}  // namespace
