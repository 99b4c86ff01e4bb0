// The job-queue query streams (JobQueryStream) against the test daemon's
// job-queue query role run as a child process over loopback: the request
// records as the daemon read them, job and history records read one at a
// time up to the closing record, what a closing record reports, a stream
// broken part-way, a daemon that refuses the client and one nobody listens
// for.
#include "varkel_utils/query/job_query_stream.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/counted_steps.h"
#include "integration/test_daemon_process.h"
#include "lodax/lodax.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

// Hands the tree that the parser allocated to a unique_ptr, so the request builders can take it
// over. A nonzero parse result fails the test but doesn't stop it: the function still returns
// whatever the tree pointer holds, null if the parser never set it.
std::unique_ptr<lodax::ExprTree> parsed(const char* text) {
    lodax::ExprTree* tree = nullptr;
    EXPECT_EQ(ParseLodaxExpr(text, tree), 0) << text;
    return std::unique_ptr<lodax::ExprTree>(tree);
}

std::string job_id(const compat_lodax::Lodax& record) {
    // Both start at -1, a value no job in the fixture's file has, so an id that was not filled in
    // cannot pass for a real one such as 7.0.
    int cluster = -1, proc = -1;
    record.LookupIntValue("ClusterId", cluster);
    record.LookupIntValue("ProcId", proc);
    return std::to_string(cluster) + "." + std::to_string(proc);
}

// What a stream's reader saw: the job ids up to the closing record, and
// that record; `broken` when the stream failed first.
struct Reply {
    // In arrival order. The tests compare the whole list, so a record that is missing, repeated or
    // out of order shows up.
    std::vector<std::string> ids;
    compat_lodax::Lodax closing;
    // Set only once the closing record's message has also ended. If the wait runs out, both flags
    // stay false, which is why tests check the one they expect instead of the absence of the
    // other.
    bool closed = false;
    bool broken = false;
};

// Waits for each message (in real time, at most a minute: only a fault
// takes that long) and reads its records as the Python iterators do: a job
// query's records end their messages, a history's share one.
Reply read_all(JobQueryStream& stream, bool history) {
    Reply reply;
    // The loop header has no step: only a pending arrival adds to polls, so 600 waits of up to 100
    // ms bound the idle time, while records that are ready cost nothing from that budget.
    for (int polls = 0; polls < 600 && !reply.closed && !reply.broken;) {
        const JobQueryStream::Arrival arrival = stream.arrival();
        if (arrival == JobQueryStream::Arrival::kPending) {
            pollfd watched = {stream.watch(), POLLIN, 0};
            poll(&watched, 1, 100);
            ++polls;
            continue;
        }
        compat_lodax::Lodax record;
        // A failed arrival short-circuits, so no read is tried on a stream that already failed. A
        // read that fails after data arrived counts as broken too.
        if (arrival == JobQueryStream::Arrival::kFailed || !stream.readRecord(record)) {
            reply.broken = true;
        } else if (JobQueryStream::isClosing(record)) {
            // The closing record ends its message in both kinds of query. If that fails, the reply
            // is broken, not closed, though the record is still kept below for the caller.
            reply.closed = stream.endMessage();
            reply.broken = !reply.closed;
            stream.close();
            reply.closing = record;
        } else {
            // Stored before the message end is checked, so a job record whose message then fails
            // to end is listed in a broken reply.
            reply.ids.push_back(job_id(record));
            // A job query has to finish the message here before the next record can be read. For a
            // history this would fall in the middle of the one shared message, so it waits for the
            // closing record.
            if (!history && !stream.endMessage()) reply.broken = true;
        }
    }
    return reply;
}

class JobQueryStreamTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        use_claimtobe_client();
        std::string jobs;
        for (int i = 0; i < 4; ++i) {
            // The status alternates: procs 0 and 2 get 1, procs 1 and 3 get 2, so "JobStatus == 2"
            // selects exactly 7.1 and 7.3. The empty line separates the records.
            jobs += "ClusterId = 7\nProcId = " + std::to_string(i) +
                    "\nOwner = \"alice\"\nJobStatus = " + std::to_string(i % 2 + 1) + "\n\n";
        }
        write_file(path("jobs"), jobs);
    }
    // Starts a daemon that serves the jobs file, with the caller's settings placed ahead of the
    // fixture's own. Each call uses a new directory (d0, d1 and so on), so a test can start
    // several daemons without them sharing one.
    std::unique_ptr<TestDaemon> tovrin(std::vector<std::string> settings = {}) {
        settings.insert(settings.end(), {"TEST_DAEMON_PROFILE=claimtobe", "TEST_JOBQUEUE_RECORDS=" + path("jobs"),
                                         "UID_DOMAIN=uid.example"});
        return start_daemon_in(path("d" + std::to_string(daemons_++)), settings);
    }
    // The defaults ask for all four jobs: a limit of -1 cuts nothing off, and options of 0 leave
    // QueryDefaultAutocluster out of the request.
    static compat_lodax::Lodax job_request(const char* requirements = "true", int limit = -1, int options = 0) {
        compat_lodax::Lodax request;
        JobQueryStream::makeJobRequest(parsed(requirements), JobQueryStream::projectionList({"ClusterId", "ProcId"}),
                                       limit, options, request);
        return request;
    }
    // A match of -1 sets no bound on the count, and a null since leaves the Since attribute out of
    // the request.
    static compat_lodax::Lodax history_request(int match, const char* since) {
        compat_lodax::Lodax request;
        JobQueryStream::makeHistoryRequest(parsed("true"), JobQueryStream::projectionList({"ClusterId", "ProcId"}),
                                           match, since ? parsed(since) : nullptr, request);
        return request;
    }
    // A failed open is reported with its text but doesn't end the test, so callers assert the
    // returned pointer before using it. The default argument is evaluated per call, giving each
    // stream its own ClientSteps.
    std::unique_ptr<JobQueryStream> open(TestDaemon& peer, int command, const compat_lodax::Lodax& request,
                                         std::shared_ptr<ClientSteps> steps = std::make_shared<ClientSteps>()) {
        std::unique_ptr<JobQueryStream> stream;
        const JobQueryResult result = JobQueryStream::open(peer.contact(), command, request, steps, stream);
        EXPECT_TRUE(result.ok()) << result.text;
        return stream;
    }
    int daemons_ = 0;
};

TEST_F(JobQueryStreamTest, JobRecordsArriveOneByOneUntilTheClosingRecord) {
    auto peer = tovrin();
    struct Case {
        const char* requirements;
        int limit;
        int options;
        std::vector<std::string> ids;
        const char* logged;  // the request as the daemon read it
    };
    // In the last row the limit of 3 drops 7.3, and the nonzero options value adds one more
    // attribute to the request.
    const Case cases[] = {
        {"true", -1, 0, {"7.0", "7.1", "7.2", "7.3"}, "Requirements LimitResults Projection\n"},
        {"JobStatus == 2", -1, 0, {"7.1", "7.3"}, "Requirements LimitResults Projection\n"},
        {"true", 3, 16, {"7.0", "7.1", "7.2"}, "Requirements LimitResults QueryDefaultAutocluster Projection\n"},
    };
    for (const Case& c : cases) {
        auto steps = std::make_shared<CountedSteps>();
        auto stream = open(*peer, QUERY_JOB_ADS, job_request(c.requirements, c.limit, c.options), steps);
        ASSERT_TRUE(stream) << c.requirements;
        // The deadline read, then the start with the request in one step.
        EXPECT_EQ(steps->quick_, 1);
        EXPECT_EQ(steps->waiting_, 1);
        const Reply reply = read_all(*stream, false);
        EXPECT_TRUE(reply.closed) << c.requirements;
        EXPECT_EQ(reply.ids, c.ids) << c.requirements;
        EXPECT_EQ(JobQueryStream::closingReport(reply.closing).kind, JobQueryEnd::kClean);
        // read_all closed the stream at the closing record, so there is no descriptor left to
        // poll.
        EXPECT_EQ(stream->watch(), -1);
        // The newline at the end of the expected text pins Projection as the last attribute; an
        // extra one after it would not match.
        EXPECT_TRUE(peer->logs(std::string("job query 516 attribute order: ") + c.logged)) << peer->log();
        EXPECT_EQ(steps->waiting_, 1) << "reads never wait";
    }
    // This log line lists the attributes alphabetically with their values, so it proves what the
    // last row sent but not the order, which the check in the loop covers.
    EXPECT_TRUE(
        peer->logs("job query 516 from alice: LimitResults = 3; Projection = { \"ClusterId\","
                   "\"ProcId\" }; QueryDefaultAutocluster = 16; Requirements = true\n"))
        << peer->log();
}

TEST_F(JobQueryStreamTest, HistoryRecordsShareOneMessageWithTheirCount) {
    auto peer = tovrin();
    struct Case {
        int match;
        const char* since;
        std::vector<std::string> ids;
        const char* logged;
    };
    // The last two rows give the same ids by different means: one stops after two matches, the
    // other stops at the job for which Since holds, 7.2, without returning it.
    const Case cases[] = {
        {-1, nullptr, {"7.0", "7.1", "7.2", "7.3"}, "Requirements NumJobMatches Projection\n"},
        {2, nullptr, {"7.0", "7.1"}, "Requirements NumJobMatches Projection\n"},
        {-1, "ProcId == 2", {"7.0", "7.1"}, "Requirements NumJobMatches Since Projection\n"},
    };
    for (const Case& c : cases) {
        auto stream = open(*peer, QUERY_TOVRIN_HISTORY, history_request(c.match, c.since));
        ASSERT_TRUE(stream);
        const Reply reply = read_all(*stream, true);
        EXPECT_TRUE(reply.closed) << c.match;
        EXPECT_EQ(reply.ids, c.ids) << c.match;
        EXPECT_TRUE(JobQueryStream::historyCountAgrees(reply.closing, static_cast<long long>(c.ids.size())));
        // One more than the true count has to be rejected, or a check that accepts any number
        // would pass.
        EXPECT_FALSE(JobQueryStream::historyCountAgrees(reply.closing, static_cast<long long>(c.ids.size()) + 1));
        EXPECT_TRUE(peer->logs(std::string("job query 515 attribute order: ") + c.logged)) << peer->log();
    }
}

TEST_F(JobQueryStreamTest, AClosingRecordReportsTheDaemonsError) {
    struct Case {
        std::vector<std::string> settings;
        JobQueryEnd::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {{"TEST_JOBQUEUE_ERROR_CODE=3", "TEST_JOBQUEUE_ERROR_STRING=queue is closed"},
         JobQueryEnd::kDaemonError,
         "queue is closed"},
        // A code without a text, or a code of 0, reports nothing.
        {{"TEST_JOBQUEUE_ERROR_CODE=3"}, JobQueryEnd::kClean, ""},
        {{"TEST_JOBQUEUE_ERROR_CODE=0", "TEST_JOBQUEUE_ERROR_STRING=fine"}, JobQueryEnd::kClean, ""},
        {{"TEST_JOBQUEUE_END_RECORD=MalformedAds = 2"},
         JobQueryEnd::kMalformedRecords,
         "Remote side had parse errors on history file"},
        {{"TEST_JOBQUEUE_END_RECORD=MalformedAds = true"}, JobQueryEnd::kClean, ""},
        // The daemon's error comes first.
        {{"TEST_JOBQUEUE_ERROR_CODE=4", "TEST_JOBQUEUE_ERROR_STRING=full", "TEST_JOBQUEUE_END_RECORD=MalformedAds = 1"},
         JobQueryEnd::kDaemonError,
         "full"},
    };
    // The reply's ending is configured through daemon settings, so each row needs a daemon of its
    // own.
    for (const Case& c : cases) {
        auto peer = tovrin(c.settings);
        auto stream = open(*peer, QUERY_JOB_ADS, job_request());
        ASSERT_TRUE(stream);
        const Reply reply = read_all(*stream, false);
        ASSERT_TRUE(reply.closed) << c.text;
        // The error travels in the closing record, after the jobs: all four arrive even when the
        // daemon reports a failure.
        EXPECT_EQ(reply.ids.size(), 4u) << c.text;
        const JobQueryEnd end = JobQueryStream::closingReport(reply.closing);
        // Labelled by the last setting because several rows share an empty text.
        EXPECT_EQ(end.kind, c.kind) << c.settings.back();
        EXPECT_EQ(end.text, c.text) << c.settings.back();
    }
}

// Only the integer 0 in Owner closes the replies.
TEST(JobQueryClosingTest, OnlyAnOwnerOfTheIntegerZeroCloses) {
    // The near misses are another integer, a string, a boolean, a real and no Owner at all.
    // Ordinary job records carry a string there, such as "alice", so they must not end the reply.
    const struct {
        const char* owner;
        bool closing;
    } cases[] = {{"0", true}, {"1", false}, {"\"0\"", false}, {"false", false}, {"0.0", false}, {nullptr, false}};
    for (const auto& c : cases) {
        compat_lodax::Lodax record;
        if (c.owner) {
            ASSERT_TRUE(record.InsertAttrText(std::string("Owner = ") + c.owner));
        }
        EXPECT_EQ(JobQueryStream::isClosing(record), c.closing) << (c.owner ? c.owner : "none");
    }
}

TEST_F(JobQueryStreamTest, AStreamBrokenPartWayFailsTheNextRead) {
    auto peer = tovrin({"TEST_JOBQUEUE_CLOSE_AFTER=2"});
    auto stream = open(*peer, QUERY_JOB_ADS, job_request());
    ASSERT_TRUE(stream);
    const Reply reply = read_all(*stream, false);
    EXPECT_TRUE(reply.broken);
    EXPECT_FALSE(reply.closed);
    // Records read before the break are kept: with the daemon closing after 2, the ids stop at 7.1
    // and no closing record follows.
    EXPECT_EQ(reply.ids, (std::vector<std::string>{"7.0", "7.1"}));
    // A closed stream is not waited on.
    stream->close();
    EXPECT_EQ(stream->arrival(), JobQueryStream::Arrival::kFailed);
}

TEST_F(JobQueryStreamTest, ARefusingOrUnreachableDaemonFailsTheOpen) {
    // Set to a known value because the failure text quotes the deadline, checked below as
    // "deadline 600 s".
    param_table_set("Q_QUERY_TIMEOUT", "600");
    auto peer = tovrin({"ALLOW_READ=192.168.250.250", "DENY_READ=*"});
    struct Case {
        std::string address;
        int command;
    };
    // The first row reaches a running daemon whose settings deny the client; the second names a
    // port where nothing is expected to listen. Both have to fail in the same form and leave the
    // stream null.
    const Case cases[] = {{peer->contact(), QUERY_JOB_ADS}, {"<127.0.0.1:1>", QUERY_TOVRIN_HISTORY}};
    for (const Case& c : cases) {
        std::unique_ptr<JobQueryStream> stream;
        const JobQueryResult result =
            JobQueryStream::open(c.address, c.command, job_request(), std::make_shared<ClientSteps>(), stream);
        EXPECT_EQ(result.kind, JobQueryResult::kFailed) << c.address;
        const std::string head = "Unable to connect to tovrin at " + c.address + " for command " +
                                 std::to_string(c.command) + " (deadline 600 s, Q_QUERY_TIMEOUT): ";
        // Only the fixed head is compared, since the reason after it differs between the two rows;
        // the next check just requires that there is one.
        EXPECT_EQ(result.text.substr(0, head.size()), head);
        EXPECT_GT(result.text.size(), head.size()) << "the reason follows";
        EXPECT_FALSE(stream);
    }
    // An admitted job query logs this text, so its absence shows that the refused request never
    // got as far as being answered.
    EXPECT_EQ(peer->log().find("job query 516 from"), std::string::npos) << peer->log();
}

}  // namespace
