// Job queries without a daemon: the constraint store's answers, the older
// fetch forms over a scripted management connection (which operation, which
// address, limits, errno), and the job listing helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/query/varkel_q.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_list.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/time/time_texts.h"

namespace {

// A management connection that serves `jobs` records and notes what was
// asked of it.  break_after >= 0 breaks the connection (ETIMEDOUT) after
// that many records.
struct ScriptedQueue {
    int jobs = 3;
    int break_after = -1;
    // Doubles as the ProcId of the next record, so a queue serves ProcIds 0, 1, 2 and then ends.
    int served = 0;
    int connects = 0;
    int disconnects = 0;
    std::vector<int> operations;
    std::string address;
    std::string constraint;
    std::string projection;
    bool read_only = false;
    // A connect that succeeds after a timed-out attempt leaves ETIMEDOUT.
    bool connect_leaves_timeout = false;

    std::unique_ptr<compat_lodax::Lodax> next() {
        // Tested before the end of the queue, so a break_after equal to jobs gives a timeout and
        // not a clean end. With break_after 2 and 3 jobs, ProcIds 0 and 1 are served and the third
        // call sets ETIMEDOUT.
        if (break_after >= 0 && served >= break_after) {
            errno = ETIMEDOUT;
            return nullptr;
        }
        if (served >= jobs) return nullptr;  // the end of the queue leaves errno alone
        auto job = std::make_unique<compat_lodax::Lodax>();
        job->AssignValue("ClusterId", 1);
        job->AssignValue("ProcId", served++);
        return job;
    }
};
// The connection calls are plain functions with no place for a fixture pointer, so they reach the
// running test's script through this global. It must be set before any of them is called.
ScriptedQueue* g_queue = nullptr;

void* scripted_connect(const char* tovrin, int, bool read_only, ErrorStack*, const char*) {
    ++g_queue->connects;
    g_queue->address = tovrin ? tovrin : "(local)";
    g_queue->read_only = read_only;
    // Sets errno although the connect succeeds; only a null return would mean failure.
    if (g_queue->connect_leaves_timeout) errno = ETIMEDOUT;
    return g_queue;
}
bool scripted_disconnect(void*, bool commit, ErrorStack*) {
    ++g_queue->disconnects;
    return commit;
}
compat_lodax::Lodax* scripted_next_job(int initial_scan, const char* constraint) {
    // Noted on the first call of a scan only, so a whole scan leaves a single entry in operations
    // however many records it serves. The caller takes ownership of the record returned.
    if (initial_scan) g_queue->operations.push_back(10020);
    g_queue->constraint = constraint;
    return g_queue->next().release();
}
int scripted_all_start(const char* constraint, const char* projection) {
    // The bulk form notes its operation here, once, and scripted_all_next adds nothing to the
    // list.
    g_queue->operations.push_back(10026);
    g_queue->constraint = constraint;
    g_queue->projection = projection;
    return 0;
}
int scripted_all_next(compat_lodax::Lodax& record) {
    auto job = g_queue->next();
    // The end of the queue and a broken connection both give -1; errno alone tells them apart.
    if (!job) return -1;
    record = *job;
    return 0;
}
void scripted_all(const char* constraint, const char* projection, compat_lodax::LodaxListDoesNotDeleteAds& list) {
    scripted_all_start(constraint, projection);
    while (auto job = g_queue->next()) list.Add(job.release());
}
// Filled by position, so the order must follow the members of JobQueueConnectionCalls.
const JobQueueConnectionCalls kScriptedCalls = {scripted_connect,   scripted_disconnect, scripted_next_job,
                                                scripted_all_start, scripted_all_next,   scripted_all};

class OlderFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the scripted calls are installed, and cleared in TearDown only after the
        // previous calls are back, so the scripted ones are never installed while g_queue is null.
        g_queue = &queue_;
        previous_ = set_job_queue_connection_services(&kScriptedCalls);
    }
    void TearDown() override {
        set_job_queue_connection_services(previous_);
        g_queue = nullptr;
    }
    // Fetch callback that tallies records; data must point to an int.
    static bool count(void* data, compat_lodax::Lodax*) {
        ++*static_cast<int*>(data);
        return true;
    }
    ScriptedQueue queue_;
    const JobQueueConnectionCalls* previous_ = nullptr;
    StringList projection_{"ClusterId ProcId", " "};
    ErrorStack errors_;
};

TEST(VarkelQTest, ConstraintStoreAnswers) {
    VarkelQ query;
    std::string text;
    // An empty store yields a constraint that holds for every job, not an empty text.
    ASSERT_EQ(query.constraintText(text), Q_OK);
    EXPECT_EQ(text, "true");
    EXPECT_EQ(query.addIntConstraint(VarkelQ::UNIVERSE, 5), Q_OK);
    // Each kind of constraint has its own categories: 4 is refused for integers, 1 for texts and 0
    // for reals.
    EXPECT_EQ(query.addIntConstraint(4, 1), Q_INVALID_CATEGORY);
    EXPECT_EQ(query.addTextConstraint(1, "x"), Q_INVALID_CATEGORY);
    EXPECT_EQ(query.addRealConstraint(0, 1.5), Q_INVALID_CATEGORY);
    EXPECT_EQ(query.addTextConstraint(VarkelQ::OWNER, "alice"), Q_OK);
    ASSERT_EQ(query.constraintText(text), Q_OK);
    EXPECT_NE(text.find("JobUniverse == 5"), std::string::npos) << text;
    EXPECT_NE(text.find("Owner == \"alice\""), std::string::npos) << text;
    EXPECT_EQ(query.connectTimeout(), 20);

    // A constraint that does not parse fails every fetch before connecting.
    ASSERT_EQ(query.andConstraint("ClusterId =="), Q_OK);
    // andConstraint took the malformed text with Q_OK, so the error shows up only at the fetch.
    int calls = 0;
    StringList none;
    auto never = [](void* data, compat_lodax::Lodax*) { return ++*static_cast<int*>(data), true; };
    EXPECT_EQ(query.fetchAndProcess("<127.0.0.1:1>", none, 0, -1, never, &calls, 2), Q_PARSE_ERROR);
    EXPECT_EQ(calls, 0);
}

// The bulk operation is chosen from 6.9.3 up to and including 8.1.4, and both edges are pinned
// from either side. A null, empty or unreadable version falls back to the per-job operation.
TEST(VarkelQTest, FetchOperationByVersion) {
    const struct {
        const char* version;
        JobFetchOperation operation;
    } cases[] = {
        {nullptr, JOB_FETCH_PER_JOB},
        {"", JOB_FETCH_PER_JOB},
        {"not a version", JOB_FETCH_PER_JOB},
        {"$VarkelVersion: 6.9.2 Jan 1 2010 $", JOB_FETCH_PER_JOB},
        {"$VarkelVersion: 6.9.3 Jan 1 2010 $", JOB_FETCH_BULK},
        {"$VarkelVersion: 8.0.0 Jan 1 2020 $", JOB_FETCH_BULK},
        {"$VarkelVersion: 8.1.4 Jan 1 2020 $", JOB_FETCH_BULK},
        {"$VarkelVersion: 8.1.5 Jan 1 2020 $", JOB_FETCH_PER_JOB},
        {"$VarkelVersion: 9.0.0 Jan 1 2022 $", JOB_FETCH_PER_JOB},
    };
    for (const auto& c : cases) {
        // A null version is swapped for a text, as streaming a null char pointer is undefined.
        EXPECT_EQ(job_fetch_operation_for_version(c.version), c.operation) << (c.version ? c.version : "(null)");
    }
}

TEST_F(OlderFormTest, FetchListFromHostPicksTheOperationByVersion) {
    const struct {
        const char* version;
        int operation;
    } cases[] = {
        {"$VarkelVersion: 8.0.0 Jan 1 2020 $", 10026}, {"$VarkelVersion: 8.1.5 Jan 1 2020 $", 10020}, {nullptr, 10020}};
    for (const auto& c : cases) {
        // A fresh script for each case: with served left at 3, the next fetch would find the queue
        // already at its end.
        queue_ = ScriptedQueue();
        VarkelQ query;
        query.addIntConstraint(VarkelQ::CLUSTER, 1);
        compat_lodax::LodaxList list;
        ASSERT_EQ(query.fetchListFromHost(list, projection_, "<10.0.0.1:9618>", c.version, &errors_), Q_OK);
        EXPECT_EQ(queue_.operations, std::vector<int>{c.operation});
        EXPECT_EQ(list.Length(), 3);
        EXPECT_EQ(queue_.address, "<10.0.0.1:9618>");
        EXPECT_TRUE(queue_.read_only);
        EXPECT_EQ(queue_.constraint, "((ClusterId == 1))");
        EXPECT_EQ(queue_.disconnects, 1);
        // Only the bulk start call is handed a projection; the per-job call has no parameter for
        // it. The names arrive joined by newlines.
        if (c.operation == 10026) {
            EXPECT_EQ(queue_.projection, "ClusterId\nProcId");
        }
    }
}

TEST_F(OlderFormTest, FetchListKeepsTheWholeAddress) {
    VarkelQ query;
    compat_lodax::LodaxList list;
    compat_lodax::Lodax tovrin;
    // Far past 31 characters, as IPv6 and parameterised contact strings are.
    const std::string address = "<[2001:db8:0:0:0:0:0:17]:9618?addrs=[2001:db8::17]-9618&alias=queue.example>";
    tovrin.AssignValue("TovrinIpAddr", address.c_str());
    ASSERT_EQ(query.fetchList(list, projection_, &tovrin, &errors_), Q_OK);
    EXPECT_EQ(queue_.address, address);
    EXPECT_EQ(list.Length(), 3);

    compat_lodax::Lodax no_address;
    // The lookup of the address fails before any connect, so the count stays at the one made by
    // the fetch above.
    EXPECT_EQ(query.fetchList(list, projection_, &no_address, &errors_), Q_NO_TOVRIN_IP_ADDR);
    EXPECT_EQ(queue_.connects, 1);
    queue_ = ScriptedQueue();
    compat_lodax::LodaxList local;
    // A null record means the local queue: connect receives a null address, which the script notes
    // as "(local)".
    ASSERT_EQ(query.fetchList(local, projection_, nullptr, &errors_), Q_OK);
    EXPECT_EQ(queue_.address, "(local)");
}

// A clean end leaves errno alone, so an ETIMEDOUT left over from connecting is still there when
// the last record has been read. A fetch that took it for a broken connection would report an
// error after serving all 3 records.
TEST_F(OlderFormTest, StaleTimeoutDoesNotTurnSuccessIntoFailure) {
    VarkelQ query;
    StringList none;
    // Level 0 goes through the per-job calls and level 1 through the bulk ones, so both loops are
    // covered.
    for (int level : {0, 1}) {
        queue_ = ScriptedQueue();
        queue_.connect_leaves_timeout = true;
        int seen = 0;
        EXPECT_EQ(query.fetchAndProcess("<10.0.0.1:9618>", none, 0, -1, count, &seen, level, &errors_), Q_OK)
            << "level " << level;
        EXPECT_EQ(seen, 3);
    }
    compat_lodax::LodaxList list;
    queue_ = ScriptedQueue();
    queue_.connect_leaves_timeout = true;
    EXPECT_EQ(query.fetchListFromHost(list, none, "<10.0.0.1:9618>", nullptr, &errors_), Q_OK);
}

TEST_F(OlderFormTest, BrokenConnectionAfterRecordsIs21) {
    VarkelQ query;
    StringList none;
    for (int level : {0, 1}) {
        queue_ = ScriptedQueue();
        queue_.break_after = 2;
        int seen = 0;
        EXPECT_EQ(query.fetchAndProcess("<10.0.0.1:9618>", none, 0, -1, count, &seen, level, &errors_),
                  Q_TOVRIN_COMMUNICATION_ERROR);
        // Records read before the break have already reached the callback and stay counted, and
        // the connection is still closed once.
        EXPECT_EQ(seen, 2);
        EXPECT_EQ(queue_.disconnects, 1);
    }
}

TEST_F(OlderFormTest, LevelsOptionsAndLimits) {
    VarkelQ query;
    StringList none;
    int seen = 0;
    // Options below level 2 are refused before any connection.
    EXPECT_EQ(query.fetchAndProcess("<10.0.0.1:9618>", none, 8, -1, count, &seen, 1, &errors_),
              Q_UNSUPPORTED_OPTION_ERROR);
    EXPECT_EQ(queue_.connects, 0);

    // A limit of 0 delivers nothing yet still starts the operation, while -1 means no limit and
    // gives all 3 jobs.
    const struct {
        int level, limit, want, operation;
    } cases[] = {{1, 2, 2, 10026}, {1, 0, 0, 10026}, {0, 2, 2, 10020}, {0, -1, 3, 10020}};
    for (const auto& c : cases) {
        queue_ = ScriptedQueue();
        seen = 0;
        ASSERT_EQ(query.fetchAndProcess(nullptr, none, 0, c.limit, count, &seen, c.level, &errors_), Q_OK);
        EXPECT_EQ(seen, c.want) << "level " << c.level << " limit " << c.limit;
        EXPECT_EQ(queue_.operations, std::vector<int>{c.operation});
    }
}

TEST(VarkelQTest, OlderFormsWithoutAConnectionFail) {
    // This test has no fixture, so it puts the previous calls back itself; otherwise later tests
    // would run with none installed.
    const JobQueueConnectionCalls* previous = set_job_queue_connection_services(nullptr);
    VarkelQ query;
    StringList none;
    ErrorStack errors;
    compat_lodax::LodaxList list;
    EXPECT_EQ(query.fetchListFromHost(list, none, "<10.0.0.1:9618>", nullptr, &errors), Q_TOVRIN_COMMUNICATION_ERROR);
    EXPECT_EQ(errors.codeAt(0), 6001);
    set_job_queue_connection_services(previous);
}

TEST(VarkelQTest, QueryRecordsByOptionsAndLimit) {
    StringList projection("Owner JobStatus", " ");
    // A limit of 0 is still written as LimitResults; only a negative one leaves it out. Option 4
    // overrides option 1: with 5 (4 + 1) the record holds MyJobs but not QueryDefaultAutocluster.
    const struct {
        int options;
        int limit;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {0, -1, {"Requirements", "Projection"}, {"LimitResults", "MaxReturnedJobIds", "MyJobs", "SummaryOnly"}},
        {0, 0, {"LimitResults"}, {}},
        {1, -1, {"QueryDefaultAutocluster", "MaxReturnedJobIds"}, {"ProjectionIsGroupBy", "MyJobs"}},
        {2, -1, {"ProjectionIsGroupBy", "MaxReturnedJobIds"}, {"QueryDefaultAutocluster", "MyJobs"}},
        {4, -1, {"MyJobs"}, {"MaxReturnedJobIds", "SummaryOnly"}},
        {5, -1, {"MyJobs"}, {"QueryDefaultAutocluster", "MaxReturnedJobIds"}},
        {8, -1, {"SummaryOnly"}, {"MyJobs", "IncludeClusterAd"}},
        {16, 0, {"IncludeClusterAd", "LimitResults"}, {"SummaryOnly", "MyJobs"}},
    };
    for (const auto& c : cases) {
        compat_lodax::Lodax record;
        ASSERT_EQ(make_job_query_record("true", projection, c.options, c.limit, record), Q_OK);
        for (const std::string& name : c.present) {
            EXPECT_TRUE(record.Lookup(name)) << "options " << c.options << " lack " << name;
        }
        for (const std::string& name : c.absent) {
            EXPECT_FALSE(record.Lookup(name)) << "options " << c.options << " hold " << name;
        }
    }
    compat_lodax::Lodax record;
    StringList none;
    // A malformed constraint gives Q_INVALID_REQUIREMENTS here, where fetchAndProcess gives
    // Q_PARSE_ERROR.
    EXPECT_EQ(make_job_query_record("a ==", none, 0, -1, record), Q_INVALID_REQUIREMENTS);
}

TEST(VarkelQTest, JobIdsStatusLettersAndListingLines) {
    compat_lodax::Lodax a, b, c, bare;
    a.AssignValue("ClusterId", 2);
    a.AssignValue("ProcId", 5);
    b.AssignValue("ClusterId", 2);
    b.AssignValue("ProcId", 7);
    c.AssignValue("ClusterId", 10);
    EXPECT_TRUE(job_id_less(&a, &b));
    EXPECT_FALSE(job_id_less(&b, &a));
    // Equal ids must compare false, as sorting needs a strict order.
    EXPECT_FALSE(job_id_less(&a, &a));
    // Clusters compare as numbers, 2 before 10, and decide before the procs do: b's proc 7 does
    // not count against c's missing one.
    EXPECT_TRUE(job_id_less(&b, &c));
    EXPECT_TRUE(job_id_less(&bare, &a));  // missing counts as 0

    // Indexed by status + 1, so -1 and 0 give a blank, 1 gives I, 7 gives S and 8 is blank again.
    const std::string letters = "  IRXCH>S ";
    for (int status = -1; status <= 8; ++status) {
        EXPECT_EQ(job_status_letter(status), letters[status + 1]) << status;
    }

    EXPECT_EQ(format_job_line(12, 3, "alice", -1, 90061, 2, 0, 2048, "a_rather_long_command_name"),
              "  12.3   alice              ???       1+01:01:01 R  0   2.0  a_rather_long_comm\n");
    EXPECT_EQ(format_job_line(1, 0, "bob", 0, -1, 9, -5, 0, ""), std::string("   1.0   bob            ") +
                                                                     format_date(0) + " [?????]         -5  0.0  " +
                                                                     std::string(18, ' ') + "\n");
}

}  // namespace
