// The test daemon's job-queue query role: commands 516 (QUERY_JOB_ADS, READ)
// and 519 (QUERY_JOB_ADS_WITH_AUTH, READ, authenticated) answered from a job
// store, as a job-queue daemon answers them, and 515 (QUERY_TOVRIN_HISTORY,
// READ) answered from a history store.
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
// History (515): the records of TEST_HISTORY_RECORDS (else the job store),
// in store order, whose Requirements hold, up to the first one that Since
// matches (not sent) and at most NumJobMatches when that is 0 or more,
// projected onto the blank- or comma-separated names of Projection; every
// record and the closing record (Owner = 0, NumJobMatches = the number
// sent) go in one message.
//
// Knobs: TEST_JOBQUEUE_CLOSE_AFTER=k closes the connection after k records,
// without the closing record; TEST_JOBQUEUE_ERROR_CODE and
// TEST_JOBQUEUE_ERROR_STRING put ErrorCode and ErrorString into the closing
// record (each only when set); TEST_JOBQUEUE_END_RECORD holds attribute
// lines separated by ';' that are put into the closing record last (a
// wrong NumJobMatches, MalformedAds, a boolean Owner);
// TEST_JOBQUEUE_NOISE_AFTER=k writes 64 bytes that are no packet onto the
// connection after record k's message; TEST_JOBQUEUE_PACE_MS
// waits that long before each record after the first;
// TEST_JOBQUEUE_STALL_AFTER=k stops after k records (with
// TEST_JOBQUEUE_STALL_PARTIAL true: in the middle of record k + 1, whose
// first packets have gone out when it is larger than one packet) until the
// file TEST_JOBQUEUE_RELEASE_FILE exists, at most
// TEST_JOBQUEUE_STALL_SECONDS (default 60).  Every query is logged as one line
//   "job query N from USER: name = value; name = value; ..."
// with the query record's attributes sorted by name, so a test can see what
// reached the daemon (and that nothing did), and one line
//   "job query N attribute order: name name ..."
// with the names as they arrived; each record sent is logged as
// "job query sent record K".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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
#include "varkel_utils/tables/command_numbers.h"

namespace {

// The one place the role reads its jobs from: the file the setting names,
// else the jobs the management role holds (those loaded and those committed
// since).
std::vector<std::unique_ptr<compat_lodax::Lodax>> job_query_store(const char* setting = "TEST_JOBQUEUE_RECORDS") {
    std::vector<std::unique_ptr<compat_lodax::Lodax>> jobs;
    std::string path;
    if (!param_get_string(path, setting) || path.empty()) {
        if (strcmp(setting, "TEST_JOBQUEUE_RECORDS") != 0) return job_query_store();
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

// The names of the record's attributes in the order they arrived.
std::string arrival_order(const compat_lodax::Lodax& query) {
    std::string names;
    for (auto it = query.begin(); it != query.end(); ++it) {
        if (!names.empty()) names += ' ';
        names += it->first;
    }
    return names;
}

// Reads the request record and logs it; false when it did not arrive.
bool read_query(int command, Stream* stream, compat_lodax::Lodax& query) {
    stream->decode();
    if (!getLodax(stream, query) || !stream->end_of_message()) return false;
    const Sock* sock = dynamic_cast<const Sock*>(stream);
    dprintf(D_ALWAYS, "job query %d from %s: %s\n", command, sock ? sock->qualifiedUser() : "?",
            query_log_line(query).c_str());
    dprintf(D_ALWAYS, "job query %d attribute order: %s\n", command, arrival_order(query).c_str());
    return true;
}

// The names of Projection separated by line feeds: a string of them as it
// stands, or the strings of a list.
std::string projection_names(compat_lodax::Lodax& query) {
    std::string names;
    lodax::ExprTree* listed = query.Lookup("Projection");
    if (!listed || query.LookupString("Projection", names)) return names;
    names = expr_to_text(listed);
    for (char& c : names) {
        if (c == '{' || c == '}' || c == '"' || c == ',' || c == ' ') c = '\n';
    }
    // An empty list asks for every attribute.
    if (names.find_first_not_of('\n') == std::string::npos) names.clear();
    return names;
}

// The pacing and stall knobs, read once per query.
struct Pacing {
    int pace_ms = param_get_int("TEST_JOBQUEUE_PACE_MS", 0);
    int stall_after = param_get_int("TEST_JOBQUEUE_STALL_AFTER", -1);
    bool stall_partial = param_get_bool("TEST_JOBQUEUE_STALL_PARTIAL", false);

    // Before record number `index` (0-based) is put.
    void before(int index) const {
        if (index > 0 && pace_ms > 0) usleep(static_cast<useconds_t>(pace_ms) * 1000);
        if (index == stall_after && !stall_partial) stall();
    }
    // After record `index` is put, before its message ends.
    void inside(int index) const {
        if (index == stall_after && stall_partial) stall();
    }
    // Until the release file exists (or the stall's limit has passed).
    static void stall() {
        std::string release;
        param_get_string(release, "TEST_JOBQUEUE_RELEASE_FILE");
        const auto limit =
            std::chrono::steady_clock::now() + std::chrono::seconds(param_get_int("TEST_JOBQUEUE_STALL_SECONDS", 60));
        dprintf(D_ALWAYS, "job query stalled\n");
        while (std::chrono::steady_clock::now() < limit) {
            if (!release.empty() && access(release.c_str(), F_OK) == 0) break;
            usleep(10000);
        }
        dprintf(D_ALWAYS, "job query released\n");
    }
};

// The closing record: Owner = 0, the scripted error attributes, then the
// lines of TEST_JOBQUEUE_END_RECORD.
void add_closing_knobs(compat_lodax::Lodax& closing) {
    std::string text;
    if (param_get_string(text, "TEST_JOBQUEUE_ERROR_CODE") && !text.empty()) {
        closing.AssignValue("ErrorCode", param_get_int("TEST_JOBQUEUE_ERROR_CODE", 0));
    }
    if (param_get_string(text, "TEST_JOBQUEUE_ERROR_STRING")) closing.AssignValue("ErrorString", text.c_str());
    if (param_get_string(text, "TEST_JOBQUEUE_END_RECORD")) {
        StringList lines(text.c_str(), ";");
        lines.rewind();
        while (const char* line = lines.next()) {
            if (!closing.InsertAttrText(line)) dprintf(D_ALWAYS, "job query: bad closing line %s\n", line);
        }
    }
}

// Bytes outside any packet, straight onto the connection between two
// messages: no header the reader knows starts with 0xA5.
void send_noise(Stream& stream) {
    const int fd = static_cast<Sock&>(stream).get_file_desc();
    unsigned char noise[64];
    for (size_t i = 0; i < sizeof noise; ++i) noise[i] = static_cast<unsigned char>(0xA5 ^ (i * 37));
    noise[0] = 0xA5;
    if (write(fd, noise, sizeof noise) != static_cast<ssize_t>(sizeof noise)) {
        dprintf(D_ALWAYS, "job query: noise not sent\n");
        return;
    }
    dprintf(D_ALWAYS, "job query sent noise\n");
}

int answer_job_query(Service*, int command, Stream* stream) {
    compat_lodax::Lodax query;
    if (!read_query(command, stream, query)) return 0;

    int limit = -1;
    query.LookupIntValue("LimitResults", limit);
    bool summary_only = false;
    query.LookupBoolValue("SummaryOnly", summary_only);
    const std::string projection = projection_names(query);
    lodax::ExprTree* requirements = query.Lookup("Requirements");
    const int close_after = param_get_int("TEST_JOBQUEUE_CLOSE_AFTER", -1);
    const int noise_after = param_get_int("TEST_JOBQUEUE_NOISE_AFTER", -1);
    const Pacing pacing;

    int matched = 0, sent = 0;
    stream->encode();
    for (auto& job : job_query_store()) {
        if (limit >= 0 && matched >= limit) break;
        if (requirements && !eval_expr_bool(job.get(), requirements)) continue;
        ++matched;
        if (summary_only) continue;
        // What was sent goes out; the connection then closes.
        if (close_after >= 0 && sent >= close_after) return 0;
        pacing.before(sent);
        if (!putLodax(stream, *test_daemon_projected(*job, projection, "\n"))) return 0;
        pacing.inside(sent);
        if (!stream->end_of_message()) return 0;
        dprintf(D_FULLDEBUG, "job query sent record %d\n", sent + 1);
        ++sent;
        if (sent == noise_after) send_noise(*stream);
    }
    if (close_after >= 0 && sent >= close_after) return 0;

    compat_lodax::Lodax closing;
    closing.AssignValue("Owner", 0);
    if (summary_only) {
        closing.SetOwnKind("Summary");
        closing.AssignValue("Jobs", matched);
    }
    add_closing_knobs(closing);
    pacing.before(sent);
    return putLodax(stream, closing) && stream->end_of_message() ? 1 : 0;
}

int answer_history_query(Service*, int command, Stream* stream) {
    compat_lodax::Lodax query;
    if (!read_query(command, stream, query)) return 0;

    int limit = -1;
    query.LookupIntValue("NumJobMatches", limit);
    const std::string projection = projection_names(query);
    lodax::ExprTree* requirements = query.Lookup("Requirements");
    lodax::ExprTree* since = query.Lookup("Since");
    const Pacing pacing;

    int sent = 0;
    stream->encode();
    for (auto& job : job_query_store("TEST_HISTORY_RECORDS")) {
        if (limit >= 0 && sent >= limit) break;
        if (since && eval_expr_bool(job.get(), since)) break;
        if (requirements && !eval_expr_bool(job.get(), requirements)) continue;
        pacing.before(sent);
        if (!putLodax(stream, *test_daemon_projected(*job, projection, "\n"))) return 0;
        dprintf(D_FULLDEBUG, "job query sent record %d\n", sent + 1);
        ++sent;
    }
    compat_lodax::Lodax closing;
    closing.AssignValue("Owner", 0);
    closing.AssignValue("NumJobMatches", sent);
    add_closing_knobs(closing);
    return putLodax(stream, closing) && stream->end_of_message() ? 1 : 0;
}

}  // namespace

void test_daemon_jobquery_init(DaemonCore& dc) {
    dc.Register_CommandHandler(QUERY_JOB_ADS, "QUERY_JOB_ADS", answer_job_query, "answer_job_query", nullptr, READ);
    dc.Register_CommandHandler(QUERY_JOB_ADS_WITH_AUTH, "QUERY_JOB_ADS_WITH_AUTH", answer_job_query, "answer_job_query",
                               nullptr, READ, 0, true);
    dc.Register_CommandHandler(QUERY_TOVRIN_HISTORY, "QUERY_TOVRIN_HISTORY", answer_history_query,
                               "answer_history_query", nullptr, READ);
}
