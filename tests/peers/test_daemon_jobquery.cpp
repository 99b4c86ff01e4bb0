// The test daemon's job-queue query role: commands 516 (QUERY_JOB_ADS, READ)
// and 519 (QUERY_JOB_ADS_WITH_AUTH, READ, authenticated) answered from a job
// store, as a job-queue daemon answers them.
//
// The store is the file TEST_JOBQUEUE_RECORDS names (job records in long
// form, separated by an empty line) or, without it, the committed jobs of
// the management role (test_daemon_qmgmt.cpp).  A query reads the query record and
// answers, for each stored record whose Requirements hold (in store order,
// at most LimitResults when that is 0 or more), the record projected onto
// the line-feed separated names of its Projection, each record ending its
// message; then the closing record: Owner = 0, and with SummaryOnly in the
// query MyType = "Summary" and Jobs = the number of matching jobs (no job
// record is sent then).  The store is read again for every query.
//
// Knobs: TEST_JOBQUEUE_CLOSE_AFTER=k closes the connection after k records,
// without the closing record; TEST_JOBQUEUE_ERROR_CODE and
// TEST_JOBQUEUE_ERROR_STRING put ErrorCode and ErrorString into the closing
// record (each only when set).  Every query is logged as one line
//   "job query N from USER: name = value; name = value; ..."
// with the query record's attributes sorted by name, so a test can see what
// reached the daemon (and that nothing did).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lodax/expr_tree.h"
#include "peers/test_daemon.h"
#include "peers/test_job_store.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_list_text.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/string_list.h"

namespace {

constexpr int QUERY_JOB_ADS = 516;
constexpr int QUERY_JOB_ADS_WITH_AUTH = 519;

// The one place the role reads its jobs from.
std::vector<std::unique_ptr<compat_lodax::Lodax>> job_query_store() {
    std::vector<std::unique_ptr<compat_lodax::Lodax>> jobs;
    std::string path;
    // Without a file of its own the query role answers from the jobs the
    // management role holds (those loaded and those committed since).
    if (!param_get_string(path, "TEST_JOBQUEUE_RECORDS") || path.empty()) {
        return test_daemon_job_store().committedJobRecords();
    }
    FILE* file = fopen(path.c_str(), "r");
    if (!file) return jobs;
    AdFileReader reader;
    if (!reader.init(file, true)) {
        fclose(file);
        return jobs;
    }
    while (compat_lodax::Lodax* job = reader.next(nullptr)) jobs.emplace_back(job);
    return jobs;
}

// Line feeds inside values are shown as \n, so the line stays one line.
std::string query_log_line(compat_lodax::Lodax& query) {
    std::vector<std::string> lines;
    query.RestartAttributeScan();
    const char* name = nullptr;
    lodax::ExprTree* expr = nullptr;
    while (query.NextAttribute(name, expr)) {
        std::string line = std::string(name) + " = ";
        for (const char* c = expr_to_text(expr); *c; ++c) {
            if (*c == '\n') {
                line += "\\n";
            } else {
                line += *c;
            }
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const std::string& line : lines) {
        if (!joined.empty()) joined += "; ";
        joined += line;
    }
    return joined;
}

int answer_job_query(Service*, int command, Stream* stream) {
    compat_lodax::Lodax query;
    stream->decode();
    if (!getLodax(stream, query) || !stream->end_of_message()) return 0;
    const Sock* sock = dynamic_cast<const Sock*>(stream);
    dprintf(D_ALWAYS, "job query %d from %s: %s\n", command, sock ? sock->qualifiedUser() : "?",
            query_log_line(query).c_str());

    int limit = -1;
    query.LookupIntValue("LimitResults", limit);
    bool summary_only = false;
    query.LookupBoolValue("SummaryOnly", summary_only);
    std::string projection;
    query.LookupString("Projection", projection);
    lodax::ExprTree* requirements = query.Lookup("Requirements");
    const int close_after = param_get_int("TEST_JOBQUEUE_CLOSE_AFTER", -1);

    int matched = 0, sent = 0;
    stream->encode();
    for (auto& job : job_query_store()) {
        if (limit >= 0 && matched >= limit) break;
        if (requirements && !eval_expr_bool(job.get(), requirements)) continue;
        ++matched;
        if (summary_only) continue;
        // What was sent goes out; the connection then closes.
        if (close_after >= 0 && sent >= close_after) return 0;
        if (!putLodax(stream, *test_daemon_projected(*job, projection, "\n")) || !stream->end_of_message()) return 0;
        ++sent;
    }
    if (close_after >= 0 && sent >= close_after) return 0;

    compat_lodax::Lodax closing;
    closing.AssignValue("Owner", 0);
    if (summary_only) {
        closing.SetOwnKind("Summary");
        closing.AssignValue("Jobs", matched);
    }
    std::string text;
    if (param_get_string(text, "TEST_JOBQUEUE_ERROR_CODE") && !text.empty()) {
        closing.AssignValue("ErrorCode", param_get_int("TEST_JOBQUEUE_ERROR_CODE", 0));
    }
    if (param_get_string(text, "TEST_JOBQUEUE_ERROR_STRING")) closing.AssignValue("ErrorString", text.c_str());
    return putLodax(stream, closing) && stream->end_of_message() ? 1 : 0;
}

}  // namespace

void test_daemon_jobquery_init(DaemonCore& dc) {
    dc.Register_CommandHandler(QUERY_JOB_ADS, "QUERY_JOB_ADS", answer_job_query, "answer_job_query", nullptr,
                               READ);
    dc.Register_CommandHandler(QUERY_JOB_ADS_WITH_AUTH, "QUERY_JOB_ADS_WITH_AUTH", answer_job_query,
                               "answer_job_query", nullptr, READ, 0, true);
}
