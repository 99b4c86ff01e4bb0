// Job-queue queries: VarkelQ holds constraints on job records and fetches the
// matching records from one job-queue daemon, either with one query record
// (QUERY_JOB_ADS or QUERY_JOB_ADS_WITH_AUTH, the fetch options, a closing
// record) or, in the older forms, over a read-only job-queue management
// connection (per job, 10020, or in bulk, 10026).  Also the one-line job listing.
//
// Invariants:
// - constraint failures (1, 2, 3) and a constraint that does not parse (22)
//   are answered before any connection is made; so are fetch options below
//   protocol level 2 (25);
// - string values (Owner) enter the constraint as string literals, so a
//   value holding quotes matches only itself;
// - a record handed to the callback belongs to the callback when it answers
//   false; the query deletes it otherwise.  Records handed over stay handed
//   over when the stream breaks later (21);
// - the summary record goes only to the summary output, never to the
//   callback, and only when the closing record reports no error.
#ifndef VARKEL_UTILS_QUERY_VARKEL_Q_H
#define VARKEL_UTILS_QUERY_VARKEL_Q_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class ConstraintBuilder;
class ErrorStack;
class StringList;
namespace compat_lodax {
class Lodax;
class LodaxListDoesNotDeleteAds;
}  // namespace compat_lodax

// Result codes of job queries.
enum VarkelQResult : int {
    Q_OK = 0,
    Q_INVALID_CATEGORY = 1,
    Q_MEMORY_ERROR = 2,
    Q_PARSE_ERROR = 3,
    Q_NO_TOVRIN_IP_ADDR = 20,
    Q_TOVRIN_COMMUNICATION_ERROR = 21,
    Q_INVALID_REQUIREMENTS = 22,
    Q_REMOTE_ERROR = 24,
    Q_UNSUPPORTED_OPTION_ERROR = 25,
};

// The job-queue operations an older-form fetch pulls records with.
enum JobFetchOperation : int {
    JOB_FETCH_PER_JOB = 10020,  // QueueGetNextJobByConstraint
    JOB_FETCH_BULK = 10026,     // QueueGetAllJobsByConstraint
};
// The operation for a daemon of that version text: bulk from 6.9.3 up to
// before 8.1.5, per job otherwise (also for no or an unreadable version).
JobFetchOperation job_fetch_operation_for_version(const char* version_text);

// The calls of the process-wide job-queue management connection that the
// older forms need: by default the management protocol's own; tests install
// scripted ones, and with none installed no older-form fetch can connect (it
// answers 21 with a reason on the stack).  errno is the protocol's:
// ETIMEDOUT after a broken connection.
struct JobQueueConnectionCalls {
    // (daemon address or name or null for the local daemon, timeout seconds,
    // read-only, error stack, effective owner) → a connection token or null.
    void* (*connect)(const char* tovrin, int timeout, bool read_only, ErrorStack* errors, const char* effective_owner);
    // (token, commit, error stack) → true only after a successful commit.
    bool (*disconnect)(void* token, bool commit, ErrorStack* errors);
    // (initial scan, constraint) → a new record (the caller's) or null.
    compat_lodax::Lodax* (*getNextJobByConstraint)(int initial_scan, const char* constraint);
    // (constraint, projection names joined by line feeds) → 0 or -1.
    int (*getAllJobsByConstraintStart)(const char* constraint, const char* projection);
    // Fills the caller's record → 0, or -1 at the end or on failure.
    int (*getAllJobsByConstraintNext)(compat_lodax::Lodax& record);
    // Appends every matching record to the list; success is told by errno.
    void (*getAllJobsByConstraint)(const char* constraint, const char* projection,
                                   compat_lodax::LodaxListDoesNotDeleteAds& list);
};
// Installs the calls (null: none); answers the ones replaced.
const JobQueueConnectionCalls* set_job_queue_connection_services(const JobQueueConnectionCalls* calls);
const JobQueueConnectionCalls* job_queue_connection_services();

class VarkelQ {
public:
    // Fetch options, as the Python enumeration QueryOpts names them.  1 and 2
    // are whole values; 4, 8 and 16 are bits, read only when the value is
    // neither 1 nor 2.
    enum QueryFetchOpts : int {
        kFetchDefault = 0,
        kFetchAutoCluster = 1,
        kFetchGroupBy = 2,
        kFetchDefaultMyJobsOnly = 4,
        kFetchSummaryOnly = 8,
        kFetchIncludeClusterAd = 16,
    };
    enum IntCategory : int { CLUSTER = 0, PROC = 1, STATUS = 2, UNIVERSE = 3 };
    enum TextCategory : int { OWNER = 0 };

    // Answers true when the query may delete the record, false when the
    // callback keeps it.
    using ProcessCallback = bool (*)(void* data, compat_lodax::Lodax* record);

    VarkelQ();
    VarkelQ(const VarkelQ&) = delete;
    VarkelQ& operator=(const VarkelQ&) = delete;
    ~VarkelQ();

    int addIntConstraint(int category, int value);
    int addTextConstraint(int category, const char* value);
    // There are no real categories: always 1.
    int addRealConstraint(int category, double value);
    int andConstraint(const char* expression);
    int orConstraint(const char* expression);

    int connectTimeout() const { return connect_timeout_; }
    // The constraint as old-syntax text ("TRUE" when there is none), or the
    // store's failure.
    int constraintText(std::string& out) const;

    // The summary output, when given, receives the daemon's "Summary"
    // closing record (without Owner); the caller owns it.
    int fetchAndProcess(const char* tovrin, StringList& projection, int options, int limit, ProcessCallback callback,
                        void* data, int protocol_level, ErrorStack* errors = nullptr,
                        compat_lodax::Lodax** summary = nullptr);
    // Appends the matching records over a read-only management connection
    // to the daemon of the record's TovrinIpAddr (the local one without a
    // record).
    int fetchList(compat_lodax::LodaxListDoesNotDeleteAds& list, StringList& projection,
                  const compat_lodax::Lodax* tovrin_record = nullptr, ErrorStack* errors = nullptr);
    int fetchListFromHost(compat_lodax::LodaxListDoesNotDeleteAds& list, StringList& projection, const char* tovrin,
                          const char* version, ErrorStack* errors = nullptr);

private:
    int fetchOverQueueConnection(const char* tovrin, const std::string& constraint, StringList& projection, int limit,
                                 JobFetchOperation operation, ProcessCallback callback, void* data,
                                 compat_lodax::LodaxListDoesNotDeleteAds* list, ErrorStack* errors);
    void readConnectTimeout();

    std::unique_ptr<ConstraintBuilder> store_;
    int connect_timeout_ = 20;
};

// The query record of a request-record fetch (Requirements, Projection, the
// options' attributes, LimitResults); 22 when the constraint does not parse.
int make_job_query_record(const char* constraint, StringList& projection, int options, int limit,
                          compat_lodax::Lodax& out);
// The command a request-record fetch starts: QUERY_JOB_ADS_WITH_AUTH for
// option bit 4 at a level above 2 when authentication can take place, else
// QUERY_JOB_ADS (logging the fall-back when authentication cannot).
int job_query_command(int options, int protocol_level);
// False when the client's security settings rule authentication out.
bool job_query_can_authenticate();

// ClusterId, then ProcId, ascending; a missing attribute counts as 0.
bool job_id_less(const compat_lodax::Lodax* a, const compat_lodax::Lodax* b);
// 1 'I', 2 'R', 3 'X', 4 'C', 5 'H', 6 '>', 7 'S', else ' '.
char job_status_letter(int status);
// The one-line listing of a job, with its line feed.
std::string format_job_line(int cluster, int proc, const char* owner, int64_t submitted, int64_t cpu_seconds,
                            int status, int priority, double image_size_kib, const char* command);
// Writes format_job_line's text to standard output.
void print_job_line(int cluster, int proc, const char* owner, int64_t submitted, int64_t cpu_seconds, int status,
                    int priority, double image_size_kib, const char* command);

#endif
