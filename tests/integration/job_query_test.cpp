// Job queries against the test daemon's job-queue query role, run as a child
// process over loopback: the query record each option and limit sends, the
// command chosen by option 4 and the protocol level, records reaching the
// callback in order, the closing record's error and summary, a stream
// broken part-way, and an Owner holding quotes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "integration/test_daemon_process.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/query/varkel_q.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"

namespace {

// Runs job queries through VarkelQ::fetchAndProcess against a daemon started by the test, then
// checks the return code, the records handed to a callback, the error stack and the daemon's log.
// SetUp writes a small job file, tovrin() starts a daemon that reads it, and fetch() sends the
// query with the fixture's projection and error stack, with Jobs::note collecting the results.
// Those two are shared by the fetches of a test, so a projection set for one query stays in force
// for the next. The job file must exist before a daemon is pointed at it.
const char* const kOddOwner = "a\\\" || true || \\\"";  // the file's form of a" || true || "

// Collects what a fetch delivers, in arrival order, as "cluster.proc" strings. With keep set it
// also takes ownership of the records, which are freed when the collector is destroyed or assigned
// over.
struct Jobs {
    std::vector<std::string> ids;
    std::vector<std::unique_ptr<compat_lodax::Lodax>> kept;
    bool keep = false;
    // The fetch callback; data is the Jobs passed alongside it. The return value settles who owns
    // the record: true leaves it with the fetch code, false means the callback has kept it.
    static bool note(void* data, compat_lodax::Lodax* job) {
        auto* self = static_cast<Jobs*>(data);
        // An attribute that a projection left out keeps its -1, so a record with only ProcId 3 is
        // noted as "-1.3".
        int cluster = -1, proc = -1;
        job->LookupIntValue("ClusterId", cluster);
        job->LookupIntValue("ProcId", proc);
        self->ids.push_back(std::to_string(cluster) + "." + std::to_string(proc));
        // Must agree with the return value below: owning the record here and returning true would
        // have it freed twice, while returning false without owning it would leak it.
        if (self->keep) self->kept.emplace_back(job);
        return !self->keep;
    }
};

class JobQueryTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        use_claimtobe_client();
        std::string jobs;
        // The index becomes ProcId, and i % 2 + 1 the status: 7.0 and 7.2 are alice's with status
        // 1, 7.1 is bob's and 7.3 the odd owner's, both with status 2. The expected ids in the
        // tests below follow from this table.
        const char* owners[] = {"alice", "bob", "alice", kOddOwner};
        for (int i = 0; i < 4; ++i) {
            jobs += "ClusterId = 7\nProcId = " + std::to_string(i) + "\nOwner = \"" + owners[i] +
                    "\"\nJobStatus = " + std::to_string(i % 2 + 1) + "\nCmd = \"/bin/job" + std::to_string(i) +
                    "\"\n\n";
        }
        write_file(path("jobs"), jobs);
    }
    // Starts a daemon that serves the job file through its query role. The profile and the records
    // path are added after the caller's own settings.
    std::unique_ptr<TestDaemon> tovrin(std::vector<std::string> settings = {}, const char* profile = "claimtobe") {
        settings.push_back(std::string("TEST_DAEMON_PROFILE=") + profile);
        settings.push_back("TEST_JOBQUEUE_RECORDS=" + path("jobs"));
        return start_daemon(settings);
    }
    // The defaults make a plain query: no options, no limit (-1), protocol level 2, and no place
    // for a summary.
    int fetch(TestDaemon& peer, VarkelQ& query, Jobs& got, int options = 0, int limit = -1, int level = 2,
              compat_lodax::Lodax** summary = nullptr) {
        return query.fetchAndProcess(peer.contact().c_str(), projection_, options, limit, Jobs::note, &got, level,
                                     &errors_, summary);
    }
    // Starts empty, in which case no Projection attribute is sent; the space is the separator used
    // when a test fills it from a string.
    StringList projection_{nullptr, " "};
    ErrorStack errors_;
};

TEST_F(JobQueryTest, JobsReachTheCallbackInOrder) {
    auto peer = tovrin();
    VarkelQ query;
    Jobs got;
    ASSERT_EQ(fetch(*peer, query, got), Q_OK) << errors_.joinedText();
    EXPECT_EQ(got.ids, (std::vector<std::string>{"7.0", "7.1", "7.2", "7.3"}));
    EXPECT_TRUE(peer->logs("job query 516 from alice: Requirements = true\n"));

    // Kept records are the callback's (LSan checks none leaks or is freed
    // twice); a constraint and a projection reach the daemon.
    got = Jobs();
    got.keep = true;
    ASSERT_EQ(query.addIntConstraint(VarkelQ::STATUS, 2), Q_OK);
    projection_.initializeFromString("ProcId Cmd");
    ASSERT_EQ(fetch(*peer, query, got), Q_OK);
    // Status 2 selects procs 1 and 3; the projection omits ClusterId, hence the -1 in front.
    EXPECT_EQ(got.ids, (std::vector<std::string>{"-1.1", "-1.3"}));
    ASSERT_EQ(got.kept.size(), 2u);
    std::string cmd;
    EXPECT_TRUE(got.kept[1]->LookupString("Cmd", cmd));
    EXPECT_EQ(cmd, "/bin/job3");
    EXPECT_FALSE(got.kept[1]->Lookup("Owner"));
    EXPECT_TRUE(peer->logs("Projection = \"ProcId\\nCmd\"; Requirements = ((JobStatus == 2))\n")) << peer->log();
}

TEST_F(JobQueryTest, QueryRecordsForOptionsAndLimits) {
    auto peer = tovrin();
    char* user = my_username();
    ASSERT_NE(user, nullptr);
    const std::string me = std::string("Me = \"") + user + "\"; MyJobs = \"(Owner == Me)\"; ";
    // The name comes back as a C allocation that the caller must free, so it is copied into the
    // expected text first.
    free(user);
    // Each row gives the attributes an option value adds to the query record. Option 5 is 4 and 1
    // together and expects the same text as 4 alone, so the job id attributes of option 1 are
    // absent there.
    const struct {
        int options;
        std::string attributes;  // between LimitResults and Requirements, sorted
        std::string after;       // after Requirements
    } cases[] = {
        {0, "", ""},
        {1, "MaxReturnedJobIds = 2; QueryDefaultAutocluster = true; ", ""},
        {2, "MaxReturnedJobIds = 2; ProjectionIsGroupBy = true; ", ""},
        {4, me, ""},
        {5, me, ""},
        {8, "", "; SummaryOnly = true"},
        {16, "IncludeClusterAd = true; ", ""},
    };
    for (const auto& c : cases) {
        // A limit of -1 sends no LimitResults, while 0 is a real limit and is sent as
        // "LimitResults = 0".
        for (int limit : {-1, 0}) {
            VarkelQ query;
            Jobs got;
            ASSERT_EQ(fetch(*peer, query, got, c.options, limit), Q_OK) << c.options;
            const std::string before = limit == 0 ? "LimitResults = 0; " : "";
            // IncludeClusterAd sorts before LimitResults.
            const std::string line = c.options == 16 ? c.attributes + before + "Requirements = true" + c.after
                                                     : before + c.attributes + "Requirements = true" + c.after;
            EXPECT_TRUE(peer->logs("job query 516 from alice: " + line + "\n"))
                << "options " << c.options << " limit " << limit << "\n"
                << peer->log();
        }
    }
}

TEST_F(JobQueryTest, MyJobsOptionPicksTheCommandByLevelAndSecurity) {
    auto peer = tovrin();
    VarkelQ query;
    Jobs got;
    ASSERT_EQ(fetch(*peer, query, got, 4, -1, 2), Q_OK);
    EXPECT_TRUE(peer->logs("job query 516 from alice: Me"));
    // Only the level differs from the fetch above: 3 instead of 2 moves the same option from
    // command 516 to 519.
    ASSERT_EQ(fetch(*peer, query, got, 4, -1, 3), Q_OK) << errors_.joinedText();
    EXPECT_TRUE(peer->logs("job query 519 from alice: Me"));
    EXPECT_FALSE(logged("falling back to QUERY_JOB_ADS"));
}

TEST_F(JobQueryTest, MyJobsOptionFallsBackWhenTheClientNeverAuthenticates) {
    // Such a client asks a daemon that lets it in.
    param_table_set("SEC_CLIENT_AUTHENTICATION", "NEVER");
    auto open = tovrin({}, "open");
    VarkelQ query;
    Jobs got;
    ASSERT_EQ(fetch(*open, query, got, 4, -1, 3), Q_OK) << errors_.joinedText();
    EXPECT_TRUE(
        logged("detected that authentication will not happen.  falling back to QUERY_JOB_ADS without "
               "authentication.\n"));
    // No user name is expected after "from", since the client did not authenticate; the command is
    // 516 although level 3 was asked for.
    EXPECT_TRUE(open->logs("job query 516 from "));
}

TEST_F(JobQueryTest, ClosingRecordErrorIs24AndNeverASummary) {
    auto peer = tovrin({"TEST_JOBQUEUE_ERROR_CODE=3", "TEST_JOBQUEUE_ERROR_STRING=queue is closed"});
    VarkelQ query;
    Jobs got;
    compat_lodax::Lodax* summary = nullptr;
    // Option 8 asks for a summary and an output is supplied, so a null pointer afterwards shows
    // that the error kept the closing record from being handed out.
    EXPECT_EQ(fetch(*peer, query, got, 8, -1, 2, &summary), Q_REMOTE_ERROR);
    EXPECT_EQ(summary, nullptr);
    EXPECT_EQ(errors_.joinedText(), "TOOL:3:queue is closed");
}

TEST_F(JobQueryTest, ErrorCodeWithoutTextIsSuccessAndLogged) {
    auto peer = tovrin({"TEST_JOBQUEUE_ERROR_CODE=3"});
    VarkelQ query;
    Jobs got;
    EXPECT_EQ(fetch(*peer, query, got), Q_OK);
    // The jobs were delivered before the closing record arrived, so all four are there.
    EXPECT_EQ(got.ids.size(), 4u);
    EXPECT_EQ(errors_.joinedText(), "");
    EXPECT_TRUE(logged("Job query: the closing record holds ErrorCode 3 and no ErrorString; taken as success.\n"));
}

TEST_F(JobQueryTest, SummaryComesBackOnlyThroughTheOutput) {
    auto peer = tovrin();
    VarkelQ query;
    ASSERT_EQ(query.addTextConstraint(VarkelQ::OWNER, "alice"), Q_OK);
    Jobs got;
    compat_lodax::Lodax* summary = nullptr;
    ASSERT_EQ(fetch(*peer, query, got, 8, -1, 2, &summary), Q_OK);
    ASSERT_NE(summary, nullptr);
    // The summary now belongs to the caller; taking it over right after the null check frees it
    // whichever way the test ends.
    std::unique_ptr<compat_lodax::Lodax> owned(summary);
    EXPECT_TRUE(got.ids.empty());
    std::string kind;
    EXPECT_TRUE(owned->LookupString("MyType", kind));
    EXPECT_EQ(kind, "Summary");
    // A job record would have an Owner; its absence tells the summary apart from one. The count of
    // 2 below is alice's 7.0 and 7.2.
    EXPECT_FALSE(owned->Lookup("Owner"));
    int jobs = -1;
    EXPECT_TRUE(owned->LookupIntValue("Jobs", jobs));
    EXPECT_EQ(jobs, 2);

    // Without an output the summary is simply dropped.
    EXPECT_EQ(fetch(*peer, query, got, 8), Q_OK);
    EXPECT_TRUE(got.ids.empty());
}

TEST_F(JobQueryTest, BreakMidStreamIs21AfterTheEarlierJobs) {
    auto peer = tovrin({"TEST_JOBQUEUE_CLOSE_AFTER=2"});
    VarkelQ query;
    Jobs got;
    EXPECT_EQ(fetch(*peer, query, got), Q_TOVRIN_COMMUNICATION_ERROR);
    // The daemon closes after two records; those already passed to the callback stay with the
    // caller even though the fetch fails.
    EXPECT_EQ(got.ids, (std::vector<std::string>{"7.0", "7.1"}));
}

TEST_F(JobQueryTest, OptionsBelowLevelTwoNeverConnect) {
    auto peer = tovrin();
    VarkelQ query;
    Jobs got;
    EXPECT_EQ(fetch(*peer, query, got, 4, -1, 1), Q_UNSUPPORTED_OPTION_ERROR);
    EXPECT_EQ(fetch(*peer, query, got, 16, -1, 0), Q_UNSUPPORTED_OPTION_ERROR);
    // A query that does reach it is the first the daemon sees.
    ASSERT_EQ(fetch(*peer, query, got), Q_OK);
    // Must hold before the comparison below, where two failed searches would both give npos and
    // compare equal.
    ASSERT_TRUE(peer->logs("job query 516"));
    // The first query in the log has to be the plain one, whose record begins with Requirements. A
    // query sent with option 4 or 16 would begin with Me or IncludeClusterAd and make the two
    // positions differ.
    EXPECT_EQ(peer->log().find("job query"), peer->log().find("job query 516 from alice: Req"));
}

TEST_F(JobQueryTest, OwnerHoldingQuotesMatchesOnlyThatOwner) {
    auto peer = tovrin();
    VarkelQ query;
    // Given raw, without backslashes. Pasted unescaped between quotes it would read Owner == "a"
    // || true || "", which is true for every job; a single match shows it was compared as one
    // string.
    ASSERT_EQ(query.addTextConstraint(VarkelQ::OWNER, "a\" || true || \""), Q_OK);
    Jobs got;
    ASSERT_EQ(fetch(*peer, query, got), Q_OK);
    EXPECT_EQ(got.ids, std::vector<std::string>{"7.3"});
}

// Below protocol level 2 the query goes over a read-only management
// connection: one job at a time (10020) at level 0, all at once (10026) at
// level 1, over the same store the management role keeps.
TEST_F(JobQueryTest, OlderFormsFetchOverTheManagementConnection) {
    // The management role's store reads records separated by "***" lines.
    std::string stored = read_text(path("jobs"));
    // The replacement is five characters long, so the search resumes just past it.
    for (size_t at = stored.find("\n\n"); at != std::string::npos; at = stored.find("\n\n", at + 5)) {
        stored.replace(at, 2, "\n***\n");
    }
    write_file(path("stored-jobs"), stored);
    // Started directly because tovrin() would also point the query role at the plain job file.
    auto peer = start_daemon({"TEST_DAEMON_PROFILE=claimtobe", "TEST_TOVRIN_JOBS=" + path("stored-jobs"),
                              "TEST_TOVRIN_RECORD=" + path("record")});
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        // Emptied for each level, so the operations found below belong to this level's fetch
        // alone.
        write_file(path("record"), "");
        VarkelQ query;
        ASSERT_EQ(query.addTextConstraint(VarkelQ::OWNER, "alice"), Q_OK);
        Jobs got;
        ASSERT_EQ(fetch(*peer, query, got, 0, -1, level), Q_OK) << errors_.joinedText();
        EXPECT_EQ(got.ids, (std::vector<std::string>{"7.0", "7.2"}));
        const std::string sent = read_text(path("record"));
        EXPECT_NE(sent.find("command 1111\n"), std::string::npos) << sent;
        EXPECT_NE(sent.find(level == 0 ? "op 10020\n" : "op 10026\n"), std::string::npos) << sent;
        EXPECT_EQ(sent.find(level == 0 ? "op 10026\n" : "op 10020\n"), std::string::npos) << sent;
    }
    // The daemon's own query command answers from the same store.
    VarkelQ query;
    ASSERT_EQ(query.addTextConstraint(VarkelQ::OWNER, "alice"), Q_OK);
    Jobs got;
    ASSERT_EQ(query.fetchAndProcess(peer->contact().c_str(), projection_, 0, -1, Jobs::note, &got, 2, &errors_), Q_OK)
        << errors_.joinedText();
    EXPECT_EQ(got.ids, (std::vector<std::string>{"7.0", "7.2"}));
}

TEST_F(JobQueryTest, UnreachableDaemonIs21) {
    VarkelQ query;
    Jobs got;
    // Calls the query directly, as fetch() needs a running daemon to take the address from. The
    // error stack must also say something about the failure.
    EXPECT_EQ(query.fetchAndProcess("<127.0.0.1:1>", projection_, 0, -1, Jobs::note, &got, 2, &errors_),
              Q_TOVRIN_COMMUNICATION_ERROR);
    EXPECT_NE(errors_.joinedText(), "");
}

}  // namespace
