// The management client against the test daemon's job-queue role over
// loopback: what reaches the daemon field by field, commits and their
// reasons, connections cut at each step, whole job records, item data,
// and the reads over the daemon's job store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "integration/test_daemon_process.h"
#include "lodax/expr_tree.h"
#include "varkel_io/messaging/network_failure.h"
#include "varkel_io/messaging/peer_wait.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_tovrin.v6/qmgmt_send_stubs.h"
#include "varkel_utils/jobs/job_id.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_list.h"
#include "varkel_utils/record/record_utils.h"

namespace {

using Lines = std::vector<std::string>;

// Fixture for tests of a client that keeps its one connection in process-wide state: the calls
// take no handle, so each test starts and ends by resetting that state. SetUp writes the job store
// but starts no daemon. A test must call tovrin() before connect(), because connect() reads the
// address from peer_.
class QmgmtTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        // A connection left open by an earlier test would make the next QueueConnect return null,
        // so the client state is cleared before anything else is set.
        qmgmt_reset_for_tests();
        param_table_set("SEC_CLAIMTOBE_USER", "alice");
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
        param_table_set("SEC_DEFAULT_CRYPTO_METHODS", "BLOWFISH");
        // The tests count on these records. Cluster 1 with procs 0 and 1 makes the next new
        // cluster 2 and the next proc of cluster 1 also 2. Owner stands only in the cluster record
        // (ProcId -1), and Count is 10 and 20, so "Count > 15" picks proc 1 alone while "Count >=
        // 10" picks both procs.
        write_file(path("jobs"),
                   "ClusterId = 1\nProcId = -1\nOwner = \"alice\"\nCmd = \"/bin/sleep\"\n***\n"
                   "ClusterId = 1\nProcId = 0\nJobStatus = 1\nCount = 10\nRatio = 2.5\n***\n"
                   "ClusterId = 1\nProcId = 1\nJobStatus = 2\nCount = 20\nRatio = 0.5\n***\n");
    }
    void TearDown() override {
        qmgmt_reset_for_tests();
        TestDaemonTest::TearDown();
    }
    // Starts a daemon with the given settings, replacing any the test already has. Tests that loop
    // over scripts call it once per script, since the script travels as start-up settings. The
    // jobs file is not rewritten here.
    void tovrin(std::vector<std::string> settings = {}) {
        peer_.reset();
        // A new daemon in the same directory: its address file, not the
        // last one's.
        remove(path("d/address").c_str());
        // Without this, recorded() could return lines of the previous daemon, and checks on whole
        // records or on positions in them would fail.
        remove(path("record").c_str());
        settings.insert(settings.begin(), "TEST_DAEMON_PROFILE=claimtobe");  // a test's own profile wins
        settings.push_back("TEST_TOVRIN_RECORD=" + path("record"));
        settings.push_back("TEST_TOVRIN_JOBS=" + path("jobs"));
        peer_ = start_daemon(settings);
    }
    // The pointer serves only as a null check; the operations find the connection by themselves.
    // The 20 is the timeout in seconds, long enough to outlast the 5 second stall that some tests
    // script.
    Qmgr_connection* connect(bool read_only = false, ErrorStack* errors = nullptr, const char* owner = nullptr) {
        return QueueConnect(peer_->contact().c_str(), 20, read_only, errors, owner);
    }
    // What the daemon recorded, one line per field.
    Lines recorded() const {
        // Reads the whole file anew on each call, so the result is a snapshot that grows with
        // every request to the same daemon, across connections. A field that itself holds a line
        // feed takes up two entries.
        Lines lines;
        std::istringstream in(read_text(path("record")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The lines of the last occurrence of "op N" up to its end of message.
    Lines request_of(int op) const {
        // Searches from the end, so a repeated operation yields its latest request, and one that
        // was never sent yields an empty list. A request sent without acknowledgement may not be
        // recorded yet, so make a call that reads a reply before asking for it.
        const Lines lines = recorded();
        const std::string start = "op " + std::to_string(op);
        Lines out;
        for (size_t i = lines.size(); i-- > 0;) {
            if (lines[i] != start) continue;
            for (size_t j = i; j < lines.size(); ++j) {
                out.push_back(lines[j]);
                if (lines[j].rfind("end", 0) == 0) break;
            }
            break;
        }
        return out;
    }
    // The attribute names of the set-attribute requests, in order.
    Lines names_set() const {
        const Lines lines = recorded();
        Lines names;
        // A set request is recorded as op, cluster, proc, value, name, so the name stands four
        // lines below the op and substr(5) drops its "text " prefix: "text Foo" gives "Foo".
        // Comparing i + 4 with the size keeps the unsigned arithmetic right for an empty record.
        // The offset holds only while values contain no line feed.
        for (size_t i = 0; i + 4 < lines.size(); ++i) {
            if (lines[i] == "op 10006" || lines[i] == "op 10027") names.push_back(lines[i + 4].substr(5));
        }
        return names;
    }
    // Null until tovrin() has run.
    std::unique_ptr<TestDaemon> peer_;
};

TEST_F(QmgmtTest, FieldsReachTheDaemonInWireOrder) {
    tovrin();
    ASSERT_NE(connect(), nullptr);
    EXPECT_EQ(QueueSetAttribute(1, 0, "Foo", "7"), 0);
    // The value goes out before the name, the reverse of the argument order. The call has already
    // read its reply, so the request is complete in the record by now.
    EXPECT_EQ(request_of(10006), (Lines{"op 10006", "int 1", "int 0", "text 7", "text Foo", "end "}));

    // NoAck reads no reply; the next operation's reply shows it arrived.
    EXPECT_EQ(QueueSetAttribute(1, 0, "Baz", "8", kSetAttributeNoAck), 0);
    // Flags choose the operation: without them a set is 10006, or 10021 by constraint; with them
    // it is 10027 or 10032, and the flags follow the name as one byte, 2 for NoAck and 8 for
    // ShouldLog.
    EXPECT_EQ(QueueSetAttributeWhere("ProcId == 0", "Bar", "1"), 0);
    EXPECT_EQ(request_of(10027), (Lines{"op 10027", "int 1", "int 0", "text 8", "text Baz", "byte 2", "end "}));
    EXPECT_EQ(request_of(10021), (Lines{"op 10021", "text ProcId == 0", "text 1", "text Bar", "end "}));
    EXPECT_EQ(QueueSetAttributeWhere("ProcId == 1", "Bar", "2", kSetAttributeShouldLog), 0);
    EXPECT_EQ(request_of(10032), (Lines{"op 10032", "text ProcId == 1", "text 2", "text Bar", "byte 8", "end "}));

    // The value helpers' texts.
    auto tree = std::unique_ptr<lodax::ExprTree>();
    // The parser hands the tree back through a raw pointer, which the unique_ptr takes over once
    // parsing has succeeded. The table's lambdas capture that unique_ptr by reference, so it has
    // to outlive the loop.
    lodax::ExprTree* parsed = nullptr;
    ASSERT_EQ(ParseLodaxExpr("Count + 1", parsed), 0);
    tree.reset(parsed);
    // Every value travels as expression text: floats with six decimals (1.5 becomes 1.500000),
    // strings as quoted literals with inner quotes escaped (a"b becomes "a\"b"), and expressions
    // written out without being evaluated.
    const struct {
        std::function<int()> call;
        const char* text;
    } helpers[] = {
        {[] { return SetAttributeInt(1, 0, "V", -3); }, "text -3"},
        {[] { return SetAttributeFloat(1, 0, "V", 1.5f); }, "text 1.500000"},
        {[] { return SetAttributeString(1, 0, "V", "a\"b"); }, "text \"a\\\"b\""},
        {[&] { return SetAttributeExpr(1, 0, "V", tree.get()); }, "text Count + 1"},
        {[] { return SetAttributeIntByConstraint("true", "V", 4); }, "text 4"},
        {[] { return SetAttributeFloatByConstraint("true", "V", 0.25f); }, "text 0.250000"},
        {[] { return SetAttributeStringByConstraint("true", "V", "x"); }, "text \"x\""},
        {[&] { return SetAttributeExprByConstraint("true", "V", tree.get()); }, "text Count + 1"},
    };
    for (const auto& helper : helpers) {
        SCOPED_TRACE(helper.text);
        EXPECT_EQ(helper.call(), 0);
        const Lines lines = recorded();
        ASSERT_GE(lines.size(), 3u);
        // Both kinds of unflagged set request end in value, name and end of message, so the value
        // is third from the end whether the helper addresses a job or a constraint.
        EXPECT_EQ(lines[lines.size() - 3], helper.text);
    }
    // A null owner is sent as an empty text, unlike an empty owner given to QueueConnect, which
    // sends no request at all.
    EXPECT_EQ(SetEffectiveOwner(nullptr), 0);
    EXPECT_EQ(request_of(10030), (Lines{"op 10030", "text ", "end "}));
}

TEST_F(QmgmtTest, ReadOnlyConnectionSendsTheReadCommandAndRefusesChanges) {
    tovrin();
    ASSERT_NE(connect(true), nullptr);
    std::unique_ptr<compat_lodax::Lodax> job(QueueGetJobRecord(1, 0));
    ASSERT_TRUE(job);
    // No authentication exchange between the command and the operations:
    // 10022 travels in front of the first operation.
    const Lines lines = recorded();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 6),
              (Lines{"command 1111", "op 10022", "op 10018", "int 1", "int 0", "end "}));
    // Cleared first, so that EACCES must come from the refused call and not from an earlier one.
    errno = 0;
    EXPECT_EQ(QueueSetAttribute(1, 0, "Foo", "1"), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(QueueCreateCluster(), -1);
    EXPECT_EQ(errno, EACCES);
    // The result tells whether a commit went through, not whether the connection was closed. A
    // read-only connection has no commit to give, so it is false even though one was asked for.
    EXPECT_FALSE(QueueDisconnect(nullptr, true));
}

TEST_F(QmgmtTest, WriteConnectionSendsTheWriteCommandWithoutInitialisation) {
    tovrin();
    ASSERT_NE(connect(), nullptr);
    EXPECT_EQ(QueueCreateCluster(), 2);
    // The command's own authentication counts: no 10001, no second one.
    EXPECT_EQ(recorded(), (Lines{"command 1112", "op 10002", "end "}));
}

// A read-write command that negotiated no authentication: the client
// authenticates the connection itself before any operation, so no 10001
// is needed after it.
TEST_F(QmgmtTest, UnauthenticatedWriteCommandAuthenticatesTheConnection) {
    // The client's setting and the daemon's open profile work together here: the command itself
    // then negotiates no authentication, which leaves it to the client to do so afterwards.
    param_table_set("SEC_DEFAULT_AUTHENTICATION", "NEVER");
    tovrin({"TEST_DAEMON_PROFILE=open"});
    ASSERT_NE(connect(), nullptr);
    EXPECT_TRUE(qmgmt_connection_socket()->triedAuthentication());
    EXPECT_EQ(QueueCreateCluster(), 2);
    const Lines lines = recorded();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "command 1112");
    // Only the start of the line is compared, so what follows the user name is not pinned down.
    // Its place at index 1 shows that authentication came after the command and before the first
    // operation.
    EXPECT_EQ(lines[1].rfind("authenticated alice", 0), 0u) << lines[1];
    EXPECT_EQ(Lines(lines.begin() + 2, lines.end()), (Lines{"op 10002", "end "}));
}

TEST_F(QmgmtTest, RefusedEffectiveOwnerFailsTheConnect) {
    tovrin({"TEST_TOVRIN_REFUSE_OWNER=mallory"});
    ErrorStack errors;
    EXPECT_EQ(connect(false, &errors, "mallory"), nullptr);
    // A refused owner must leave no connection behind. If it did, the next connect would be turned
    // away as a second one.
    EXPECT_EQ(qmgmt_connection_socket(), nullptr);
    ASSERT_FALSE(errors.isEmpty());
    EXPECT_STREQ(errors.subsystemAt(0), "Qmgmt");
    EXPECT_EQ(errors.codeAt(0), 4004);
    EXPECT_STREQ(errors.messageAt(0), "SetEffectiveOwner(mallory) failed with errno=13: Permission denied.");
    // Another owner is accepted; an empty one is not sent at all.
    ASSERT_NE(connect(false, nullptr, "alice"), nullptr);
    EXPECT_TRUE(QueueDisconnect(nullptr, true));
    ASSERT_NE(connect(false, nullptr, ""), nullptr);
    // This call reads a reply, so all that the connect sent has been recorded by then. The latest
    // 10030 request is still the one for alice; had the empty owner been sent, the lookup below
    // would find "text " instead.
    EXPECT_EQ(QueueCreateCluster(), 2);
    EXPECT_EQ(request_of(10030), (Lines{"op 10030", "text alice", "end "}));
}

TEST_F(QmgmtTest, CommitRepliesReachTheErrorStack) {
    // How a reply becomes an entry: a failure with a reason but no code takes the errno as its
    // code (5), an explicit code wins over it (7), and a failure without a reason adds no entry at
    // all, so callers must look at the result too. A warning on a successful commit is entered
    // with code 0.
    const struct {
        std::vector<std::string> script;
        int result;
        int error;
        int code;  // of the one entry; -1 when the stack stays empty
        const char* message;
    } cases[] = {
        {{"TEST_TOVRIN_COMMIT_RESULT=-1", "TEST_TOVRIN_COMMIT_ERRNO=5", "TEST_TOVRIN_ERROR_REASON=R"}, -1, 5, 5, "R"},
        {{"TEST_TOVRIN_COMMIT_RESULT=-1", "TEST_TOVRIN_COMMIT_ERRNO=5", "TEST_TOVRIN_ERROR_REASON=R",
          "TEST_TOVRIN_ERROR_CODE=7"},
         -1,
         5,
         7,
         "R"},
        {{"TEST_TOVRIN_COMMIT_RESULT=-1", "TEST_TOVRIN_COMMIT_ERRNO=5"}, -1, 5, -1, nullptr},
        {{}, 0, 0, -1, nullptr},
        {{"TEST_TOVRIN_WARNING_REASON=W"}, 0, 0, 0, "W"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.result) + " " + (c.message ? c.message : "none"));
        tovrin(c.script);
        ASSERT_NE(connect(), nullptr);
        ASSERT_EQ(QueueSetAttribute(1, 0, "Committed", "1"), 0);
        ErrorStack errors;
        errno = 0;
        EXPECT_EQ(QueueCommitTransaction(0, &errors), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error);
        }
        if (c.code < 0) {
            EXPECT_TRUE(errors.isEmpty());
        } else {
            ASSERT_FALSE(errors.isEmpty());
            EXPECT_STREQ(errors.subsystemAt(0), "TOVRIN");
            EXPECT_EQ(errors.codeAt(0), c.code);
            EXPECT_STREQ(errors.messageAt(0), c.message);
        }
        // No commit is asked for at this point, so the result is false whatever became of the
        // commit above.
        EXPECT_FALSE(QueueDisconnect(nullptr, false));

        // What a later connection sees: the change only after a commit.
        ASSERT_NE(connect(true), nullptr);
        int value = 0;
        // -1 means the attribute is missing, which is what a failed commit must leave for a new
        // connection to see.
        EXPECT_EQ(QueueGetAttributeInt(1, 0, "Committed", &value), c.result < 0 ? -1 : 0);
        EXPECT_FALSE(QueueDisconnect(nullptr, false));
    }
}

TEST_F(QmgmtTest, FlaggedCommitAndDisconnect) {
    tovrin();
    ASSERT_NE(connect(), nullptr);
    EXPECT_EQ(QueueSetAttribute(1, 1, "Kept", "2"), 0);
    EXPECT_EQ(QueueCommitTransaction(kSetAttributeNonDurable), 0);
    // The commit flags travel as a single int in an operation of their own, 10031.
    EXPECT_EQ(request_of(10031), (Lines{"op 10031", "int 1", "end "}));
    // Set after the commit, so it belongs to a new transaction that the disconnect below gives up.
    // The next connection must find Kept and miss Dropped.
    EXPECT_EQ(QueueSetAttribute(1, 1, "Dropped", "3"), 0);
    EXPECT_FALSE(QueueDisconnect(nullptr, false));  // no commit asked for
    EXPECT_EQ(qmgmt_connection_socket(), nullptr);
    EXPECT_FALSE(QueueDisconnect(nullptr, true));  // no connection

    ASSERT_NE(connect(), nullptr);
    int value = 0;
    EXPECT_EQ(QueueGetAttributeInt(1, 1, "Kept", &value), 0);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(QueueGetAttributeInt(1, 1, "Dropped", &value), -1);
    EXPECT_EQ(errno, ENOENT);
    // Aborting ends the transaction but not the connection, which can still commit and disconnect
    // normally.
    EXPECT_EQ(QueueAbortTransaction(), 0);
    EXPECT_TRUE(QueueDisconnect(nullptr, true));
}

TEST_F(QmgmtTest, SecondConnectLeavesTheFirstIntact) {
    tovrin();
    Qmgr_connection* first = connect();
    ASSERT_NE(first, nullptr);
    ReliSock* sock = qmgmt_connection_socket();
    EXPECT_EQ(connect(), nullptr);
    EXPECT_EQ(qmgmt_connection_socket(), sock);
    // The same socket pointer alone would not show that the connection still works; a completed
    // request does. The new proc is 2 because procs 0 and 1 are in the store.
    EXPECT_EQ(QueueCreateProc(1), 2);
}

// Each of five operations with the connection cut at each step the daemon
// can cut it: -1 or null, errno ETIMEDOUT.
TEST_F(QmgmtTest, ConnectionCutAtEachStepIsATimeout) {
    // has_reply_fields marks operations whose reply carries more than the result number. The
    // others have all they need once the result is in, so a cut after it cannot make them fail.
    const struct {
        const char* what;
        std::function<bool()> fails;  // true when the call failed as a wire failure
        bool has_reply_fields;
    } operations[] = {
        {"create cluster", [] { return QueueCreateCluster() == -1; }, false},
        {"set attribute", [] { return QueueSetAttribute(1, 0, "A", "1") == -1; }, false},
        {"get attribute int",
         [] {
             int value = 0;
             return QueueGetAttributeInt(1, 0, "Count", &value) == -1;
         },
         true},
        {"get job record", [] { return std::unique_ptr<compat_lodax::Lodax>(QueueGetJobRecord(1, 0)) == nullptr; },
         true},
        {"commit", [] { return QueueCommitTransaction() == -1; }, false},
    };
    for (const char* step : {"number", "request", "result"}) {
        // One daemon serves all operations of a step, so its cut has to take effect again on each
        // new connection. That gives five operations for "number", five for "request" and two for
        // "result".
        tovrin({std::string("TEST_TOVRIN_CUT=1:") + step});
        for (const auto& operation : operations) {
            if (std::string(step) == "result" && !operation.has_reply_fields) continue;
            SCOPED_TRACE(std::string(operation.what) + " cut after the " + step);
            ASSERT_NE(connect(), nullptr);
            errno = 0;
            EXPECT_TRUE(operation.fails());
            EXPECT_EQ(errno, ETIMEDOUT);
            // The commit cannot succeed on a cut connection, hence false. The call still has to
            // clear the client's connection, or the next connect in the loop would return null.
            EXPECT_FALSE(QueueDisconnect(nullptr, true));
        }
    }
}

TEST_F(QmgmtTest, ClusterRecordSendsClusterIdThenItsOwnAttributes) {
    tovrin();
    ASSERT_NE(connect(), nullptr);
    const int cluster = QueueCreateCluster();
    ASSERT_GT(cluster, 0);
    compat_lodax::Lodax record;
    // ClusterId 99 and ProcId 3 are decoys: the id argument decides where the record goes, not the
    // record. ProcId and JobStatus belong to a single proc, so they are left out of a cluster
    // record.
    for (const char* line : {"Owner = \"alice\"", "ClusterId = 99", "JobUniverse = 5", "ProcId = 3", "JobStatus = 2",
                             "Cmd = \"/bin/true\"", "Args = \"a b\""}) {
        ASSERT_TRUE(record.InsertAttrText(line));
    }
    // A proc of -1 marks the record as the cluster's own.
    JobIdPair id{cluster, -1};
    ASSERT_EQ(QueueSendJobRecord(id, record, 0), 0);
    EXPECT_EQ(names_set(), (Lines{"ClusterId", "Owner", "JobUniverse", "Cmd", "Args"}));
    // The latest set request is the one for Args, and index 3 is its value, after the op and the
    // two ids.
    EXPECT_EQ(request_of(10006)[3], "text \"a b\"");
    const Lines lines = recorded();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "text " + std::to_string(cluster)), lines.end());
}

TEST_F(QmgmtTest, ProcRecordSendsProcIdAndStatusThenAllButTheScopedFive) {
    tovrin();
    ASSERT_NE(connect(), nullptr);
    const int proc = QueueCreateProc(1);
    ASSERT_GE(proc, 0);
    // The first pass has no JobStatus in the record and expects 1 to be sent in its place; the
    // second expects the record's own 5.
    for (const char* status : {"", "JobStatus = 5"}) {
        SCOPED_TRACE(status);
        // The record keeps growing over both passes, so the length before the send marks where
        // this pass's lines begin.
        const size_t mark = recorded().size();
        compat_lodax::Lodax record;
        // The lower-case jobuniverse checks that attributes are left out by name without regard to
        // case.
        for (const char* line : {"Owner = \"alice\"", "ClusterId = 99", "jobuniverse = 5", "ProcId = 3",
                                 "Iwd = \"/tmp\"", "RequestCpus = 1 + 1"}) {
            ASSERT_TRUE(record.InsertAttrText(line));
        }
        if (*status) {
            ASSERT_TRUE(record.InsertAttrText(status));
        }
        ASSERT_EQ(QueueSendJobRecord(JobIdPair{1, proc}, record, 0), 0);
        const Lines all = recorded();
        const Lines lines(all.begin() + static_cast<long>(mark), all.end());
        const Lines names = names_set();
        EXPECT_EQ(Lines(names.end() - 4, names.end()), (Lines{"ProcId", "JobStatus", "Iwd", "RequestCpus"}));
        // Four requests of six lines each: op, two ids, value, name, end. The values therefore
        // stand at index 3 for ProcId, 9 for JobStatus (6 + 3) and 21, third from the end, for
        // RequestCpus, which goes out as "1 + 1" and not as 2.
        ASSERT_EQ(lines.size(), 24u);
        EXPECT_EQ(lines[3], "text " + std::to_string(proc));
        EXPECT_EQ(lines[9], *status ? "text 5" : "text 1");
        EXPECT_EQ(lines[lines.size() - 3], "text 1 + 1");
    }
}

TEST_F(QmgmtTest, JobRecordStopsAtTheFirstFailedAttribute) {
    // The daemon refuses the fourth set request. ProcId and JobStatus count as the first two, so
    // that is the record's second attribute, Cmd.
    tovrin({"TEST_TOVRIN_FAIL_SET_AT=4"});
    ASSERT_NE(connect(), nullptr);
    compat_lodax::Lodax record;
    for (const char* line : {"Iwd = \"/tmp\"", "Cmd = \"/bin/true\"", "Args = \"x\"", "Env = \"\""}) {
        ASSERT_TRUE(record.InsertAttrText(line));
    }
    ErrorStack errors;
    EXPECT_EQ(QueueSendJobRecord(JobIdPair{1, 0}, record, 0, &errors, "Submit"), -1);
    // ProcId, JobStatus, Iwd, then Cmd fails; nothing after it is sent.
    EXPECT_EQ(names_set(), (Lines{"ProcId", "JobStatus", "Iwd", "Cmd"}));
    ASSERT_FALSE(errors.isEmpty());
    // The subsystem is the name the caller passed in, while the message gives the job, the
    // attribute with its value text, and the errno in brackets.
    EXPECT_STREQ(errors.subsystemAt(0), "Submit");
    EXPECT_EQ(errors.codeAt(0), 4005);
    EXPECT_STREQ(errors.messageAt(0), "job 1.0 failed to set Cmd=\"/bin/true\" (22)");
    // Taking one entry off must empty the stack: the failure is reported once, not again by an
    // outer call.
    EXPECT_TRUE(errors.pop());
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(QmgmtTest, JobRecordWithoutAcknowledgementsReadsNoReplies) {
    // The unacknowledged record goes out in a few writes (more than the
    // 64 KiB held at once here): the daemon takes the same operations in
    // the same order as from the acknowledged one.
    tovrin();
    ASSERT_NE(connect(), nullptr);
    compat_lodax::Lodax record;
    ASSERT_TRUE(record.InsertAttrText("Cmd = \"/bin/true\""));
    for (int i = 0; i < 1500; ++i) {
        ASSERT_TRUE(record.InsertAttrText("Attr" + std::to_string(i) + " = \"value " + std::to_string(i) + "\""));
    }
    ASSERT_EQ(QueueSendJobRecord(JobIdPair{1, 0}, record, 0), 0);
    ASSERT_EQ(QueueSendJobRecord(JobIdPair{1, 1}, record, kSetAttributeNoAck), 0);
    // The commit reads a reply, so the daemon has taken every unacknowledged request before the
    // names are read. Without it the record could still be short.
    EXPECT_TRUE(QueueDisconnect(nullptr, true));
    const Lines names = names_set();
    // Each record sends 1503 names: ProcId, JobStatus, Cmd and the 1500 numbered attributes.
    ASSERT_EQ(names.size(), 2u * 1503);
    EXPECT_TRUE(Lines(names.begin(), names.begin() + 1503) == Lines(names.begin() + 1503, names.end()));
    EXPECT_EQ(request_of(10027)[5], "byte 2");

    ASSERT_NE(connect(true), nullptr);
    std::unique_ptr<compat_lodax::Lodax> job(QueueGetJobRecord(1, 1));
    ASSERT_TRUE(job);
    std::string text;
    EXPECT_TRUE(job->LookupString("Cmd", text));
    EXPECT_EQ(text, "/bin/true");
    EXPECT_TRUE(job->LookupString("Attr1499", text));
    EXPECT_EQ(text, "value 1499");
}

// Source of item lines for QueueSendItemData. Once the lines run out it returns fail_with, where 0
// means a normal end and a negative value an error. The position is kept in next, so an object
// serves one send only.
struct ItemLines {
    std::vector<std::string> lines;
    size_t next = 0;
    int fail_with = 0;
    // Static so that it can be passed as a plain function pointer, with the object coming back
    // through data. It returns 1 when it has filled line.
    static int give(void* data, std::string& line) {
        auto* self = static_cast<ItemLines*>(data);
        if (self->next == self->lines.size()) return self->fail_with;
        line = self->lines[self->next++];
        return 1;
    }
};

TEST_F(QmgmtTest, ItemDataTravelsInWholeLines) {
    tovrin();
    ASSERT_NE(connect(), nullptr);
    // Each line is 40000 bytes with its line feed. Two would make 80000, more than the 65536 of a
    // block, so the data cannot go out as one block, yet the daemon must count 120000 bytes and 3
    // lines in a single request.
    ItemLines items{{std::string(39999, 'a') + "\n", std::string(39999, 'b') + "\n", std::string(39999, 'c') + "\n"}};
    char* name = nullptr;
    int rows = 0;
    EXPECT_EQ(QueueSendItemData(1, 0, ItemLines::give, &items, &name, &rows), 0);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "items.1");
    // The caller owns the returned name and releases it with free, not delete.
    free(name);
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(request_of(10039), (Lines{"op 10039", "int 1", "int 0", "bytes 120000", "lines 3", "end "}));

    // A source without lines still sends a complete request with no data, and a caller that does
    // not want the name may pass null for it.
    ItemLines none;
    EXPECT_EQ(QueueSendItemData(1, 0, ItemLines::give, &none, nullptr, &rows), 0);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(request_of(10039), (Lines{"op 10039", "int 1", "int 0", "bytes 0", "lines 0", "end "}));
}

TEST_F(QmgmtTest, ItemDataRefusesOverlongLinesAndCallbackErrors) {
    // In the second case a line that fits is already buffered when the overlong one comes; the
    // whole send must fail all the same. An error from the callback is reported as EINVAL.
    const struct {
        const char* what;
        std::vector<std::string> lines;
        int fail_with;
        int result;
        int error;
    } cases[] = {
        {"a first line of 70000", {std::string(70000, 'x')}, 0, -1, E2BIG},
        {"a line of 70000 after one of 10", {"123456789\n", std::string(70000, 'x')}, 0, -1, E2BIG},
        {"the callback fails", {"a\n"}, -1, -1, EINVAL},
    };
    tovrin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(connect(), nullptr);
        ItemLines items{c.lines, 0, c.fail_with};
        char* name = nullptr;
        int rows = 0;
        errno = 0;
        EXPECT_EQ(QueueSendItemData(1, 0, ItemLines::give, &items, &name, &rows), c.result);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(name, nullptr);
        // On failure the row count is set to -1, so it cannot be taken for an empty but successful
        // send, which gives 0.
        EXPECT_EQ(rows, -1);
        // The request was never ended, so the connection can only be
        // dropped; the daemon saw no data.
        qmgmt_reset_for_tests();
        const Lines lines = recorded();
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                 [](const std::string& line) { return line.rfind("bytes ", 0) == 0; }));
    }
}

TEST_F(QmgmtTest, ReadsAnswerFromTheJobStore) {
    tovrin();
    ASSERT_NE(connect(true), nullptr);
    int count = 0;
    float ratio = 0;
    char* owner = nullptr;
    EXPECT_EQ(QueueGetAttributeInt(1, 1, "Count", &count), 0);
    EXPECT_EQ(count, 20);
    EXPECT_EQ(QueueGetAttributeFloat(1, 0, "Ratio", &ratio), 0);
    EXPECT_FLOAT_EQ(ratio, 2.5f);
    // Proc 0 has no Owner of its own; the answer comes from the cluster's record.
    EXPECT_EQ(QueueGetAttributeString(1, 0, "Owner", &owner), 0);
    ASSERT_NE(owner, nullptr);
    EXPECT_STREQ(owner, "alice");
    free(owner);
    EXPECT_EQ(QueueGetAttributeString(1, 0, "Missing", &owner), -1);
    EXPECT_EQ(errno, ENOENT);
    // A failed read sets the pointer to null, so a caller may free it without checking. The
    // earlier string had to be freed first, since the pointer is overwritten.
    EXPECT_EQ(owner, nullptr);

    // The last argument is 1 to start a scan and 0 to go on with it. Only proc 1 matches, so the
    // second call finds the end and returns null.
    std::unique_ptr<compat_lodax::Lodax> job(QueueGetNextJobByConstraint("Count > 15", 1));
    ASSERT_TRUE(job);
    int proc = -1;
    EXPECT_TRUE(job->LookupIntValue("ProcId", proc));
    EXPECT_EQ(proc, 1);
    job.reset(QueueGetNextJobByConstraint("Count > 15", 0));
    EXPECT_FALSE(job);

    int walked = 0;
    // The callback returns 0 to go on and a negative value to stop. It stops on its second call,
    // so the count ends at 2.
    QueueWalkJobs([](compat_lodax::Lodax*, void* data) { return ++*static_cast<int*>(data) == 1 ? 0 : -1; }, &walked);
    EXPECT_EQ(walked, 2);

    compat_lodax::Lodax capabilities;
    EXPECT_TRUE(QueueGetCapabilities(0, capabilities));
    // Starts at -1 so that the expected 0 must have come from the reply.
    int mask = -1;
    EXPECT_TRUE(capabilities.LookupIntValue("CapabilityMask", mask));
    EXPECT_EQ(mask, 0);
}

TEST_F(QmgmtTest, AllJobsOfAConstraintStreamToTheList) {
    tovrin();
    ASSERT_NE(connect(true), nullptr);
    compat_lodax::LodaxList list;
    // A failure left over from before does not make a whole stream fail.
    errno = ETIMEDOUT;
    // The projection lists attribute names separated by line feeds; each record that comes back
    // holds just those two.
    EXPECT_TRUE(QueueGetAllJobsByConstraint("Count >= 10", "ProcId\nCount", list));
    EXPECT_NE(errno, ETIMEDOUT);
    ASSERT_EQ(list.Length(), 2);
    list.RestartScan();
    compat_lodax::Lodax* first = list.NextRecord();
    EXPECT_EQ(first->size(), 2u);
    // The projection's line feed splits the recorded line.
    EXPECT_EQ(request_of(10026), (Lines{"op 10026", "text Count >= 10", "text ProcId", "Count", "end "}));

    // The same stream read by hand: Start sends the request, then each Next fills one record and
    // returns 0. Next returns -1 both at the end and on a wire failure, and only errno ETIMEDOUT
    // tells the failure apart.
    ASSERT_EQ(QueueGetAllJobsByConstraintStart("Count > 15", ""), 0);
    compat_lodax::Lodax record;
    EXPECT_EQ(QueueGetAllJobsByConstraintNext(record), 0);
    int count = 0;
    EXPECT_TRUE(record.LookupIntValue("Count", count));
    EXPECT_EQ(count, 20);
    EXPECT_EQ(QueueGetAllJobsByConstraintNext(record), -1);
    EXPECT_NE(errno, ETIMEDOUT);
}

TEST_F(QmgmtTest, AllJobsCutMidStreamIsATimeout) {
    tovrin({"TEST_TOVRIN_CUT=1:request"});
    ASSERT_NE(connect(true), nullptr);
    compat_lodax::LodaxList list;
    errno = 0;
    EXPECT_FALSE(QueueGetAllJobsByConstraint("true", "", list));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(list.Length(), 0);
}

// The caller's wait-aside hook for a reply: it lets the stalled daemon go
// on, so a reply that arrives at all was waited for through the hook.
std::string g_release_file;
// Set to zero after each connect, so that it counts the waits of the one operation under test.
int g_aside_waits = 0;
// The hook is a plain function with no argument of its own for state, hence the globals. It must
// create the release file before it calls wait, or the wait would last for the daemon's full
// stall, and it must pass on the result of wait.
PeerWait release_then_wait(PeerWait (*wait)(void*), void* data) {
    ++g_aside_waits;
    if (FILE* released = fopen(g_release_file.c_str(), "w")) fclose(released);
    return wait(data);
}

// Inside a PeerWaitAsideScope every kind of reply is waited for through the
// hook (a caller runs it outside its lock), once, before it is read.  The
// daemon holds the reply back until the hook has run; without the hook it
// would answer only after its stall's few seconds.
TEST_F(QmgmtTest, EachReplyIsWaitedForThroughTheWaitAsideHook) {
    const struct {
        const char* what;
        std::function<bool()> succeeds;
    } operations[] = {
        {"create cluster", [] { return QueueCreateCluster() > 0; }},
        {"get attribute string",
         [] {
             char* value = nullptr;
             const bool read = QueueGetAttributeString(1, -1, "Owner", &value) == 0 && value;
             free(value);
             return read;
         }},
        {"get job record", [] { return std::unique_ptr<compat_lodax::Lodax>(QueueGetJobRecord(1, 0)) != nullptr; }},
        {"commit", [] { return QueueCommitTransaction() == 0; }},
        {"capabilities",
         [] {
             compat_lodax::Lodax reply;
             return QueueGetCapabilities(0, reply);
         }},
        {"item data",
         [] {
             ItemLines items{{"a\n"}};
             int rows = 0;
             return QueueSendItemData(1, 0, ItemLines::give, &items, nullptr, &rows) == 0 && rows == 1;
         }},
    };
    g_release_file = path("released");
    tovrin({"TEST_TOVRIN_STALL_AT=1", "TEST_TOVRIN_RELEASE_FILE=" + g_release_file, "TEST_TOVRIN_STALL_SECONDS=5"});
    const PeerWaitAside saved = set_peer_wait_aside_hook(release_then_wait);
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.what);
        // The file left by the previous operation would release this reply before the hook had
        // run.
        remove(g_release_file.c_str());
        ASSERT_NE(connect(), nullptr);
        g_aside_waits = 0;
        {
            // Opened after the connect, so only the operation's own waits go through the hook, and
            // closed before the disconnect.
            PeerWaitAsideScope aside;
            EXPECT_TRUE(operation.succeeds());
        }
        // One wait per reply, however many fields the reply has.
        EXPECT_EQ(g_aside_waits, 1);
        QueueDisconnect(nullptr, false);
    }
    set_peer_wait_aside_hook(saved);
}

// A reply that does not come within the connection's timeout fails the
// operation as the read would: ETIMEDOUT, and the read's timeout noted.
TEST_F(QmgmtTest, AReplyWaitedForAsideTimesOutAsTheReadWould) {
    tovrin({"TEST_TOVRIN_STALL_AT=1", "TEST_TOVRIN_STALL_SECONDS=5"});
    // Calls QueueConnect directly for a timeout of 1 second, shorter than the stall of 5. No
    // release file is configured, so nothing ends the stall early.
    ASSERT_NE(QueueConnect(peer_->contact().c_str(), 1, false, nullptr, nullptr), nullptr);
    // Forgets earlier failures, so that the one read below must come from this operation.
    clear_network_failure();
    errno = 0;
    {
        PeerWaitAsideScope aside;
        EXPECT_EQ(QueueCreateCluster(), -1);
    }
    EXPECT_EQ(errno, ETIMEDOUT);
    const NetworkFailure* failure = last_network_failure();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->operation, "read");
    EXPECT_EQ(failure->cause, "timed out after 1 s");
}

// Needs no daemon, since the check fails before any reply is read. The reset makes sure that no
// Start is in effect.
TEST(QmgmtDeathTest, NextWithoutStartIsAnInternalFault) {
    // This style runs the test binary again for the child process instead of only forking, which
    // matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qmgmt_reset_for_tests();
    compat_lodax::Lodax record;
    EXPECT_DEATH(QueueGetAllJobsByConstraintNext(record), "CurrentSysCall == 10026");
}

}  // namespace
