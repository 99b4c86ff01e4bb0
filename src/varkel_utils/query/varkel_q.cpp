// Job-queue queries (see the header).
#include "varkel_utils/query/varkel_q.h"

#include "platform/seam.h"
#include "varkel_tovrin.v6/qmgmt_send_stubs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lodax/expr_tree.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"
#include "varkel_daemon_client/dc_tovrin.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_tovrin.v6/qmgmt_send_stubs.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/query/varkel_query.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_list.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/security/permission_level.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/version_stamp.h"
#include "varkel_utils/time/time_texts.h"

namespace {

// The constructor passes the number of entries separately (4 here, 1 for the text keywords), so a
// keyword added to either list needs its count changed there too.
const char* const kIntKeywords[] = {"ClusterId", "ProcId", "JobStatus", "JobUniverse"};
const char* const kTextKeywords[] = {"Owner"};

// The older forms go over the job-queue management protocol unless a test
// installs calls of its own.
const JobQueueConnectionCalls kManagementCalls = {
    [](const char* tovrin, int timeout, bool read_only, ErrorStack* errors, const char* effective_owner) -> void* {
        // The connection travels as an untyped token, so the table's users need not know its type;
        // only the disconnect entry casts it back.
        return QueueConnect(tovrin, timeout, read_only, errors, effective_owner);
    },
    [](void* token, bool commit, ErrorStack* errors) {
        return QueueDisconnect(static_cast<Qmgr_connection*>(token), commit, errors);
    },
    [](int initial_scan, const char* constraint) { return QueueGetNextJobByConstraint(constraint, initial_scan); },
    QueueGetAllJobsByConstraintStart,
    QueueGetAllJobsByConstraintNext,
    [](const char* constraint, const char* projection, compat_lodax::LodaxListDoesNotDeleteAds& list) {
        QueueGetAllJobsByConstraint(constraint, projection, list);
    },
};
// Each fetch over the management protocol reads this table once at its start and uses that same
// table through to the disconnect.
Seam<const JobQueueConnectionCalls*> g_connection_calls(&kManagementCalls);

// True, with the value, when the attribute evaluates to an integer (a
// boolean does not count).
bool integer_attribute(const compat_lodax::Lodax& record, const char* name, long long& out) {
    lodax::Value value;
    return record.EvaluateAttr(name, nullptr, value) && value.IsIntegerValue(out);
}

// Joins the names with newlines: ClusterId and ProcId give "ClusterId\nProcId", and an empty
// projection gives an empty text. The list's own cursor is used, so a caller's position in it is
// lost.
std::string projection_text(StringList& projection) {
    std::string text;
    projection.rewind();
    while (const char* name = projection.next()) {
        if (!text.empty()) text += '\n';
        text += name;
    }
    return text;
}

// Answering false tells the fetch loops that the record was kept. Answering true would make them
// delete a record the list still points to.
bool add_to_list(void* data, compat_lodax::Lodax* record) {
    static_cast<compat_lodax::LodaxListDoesNotDeleteAds*>(data)->Add(record);
    return false;
}

// The first character, in upper case, of the first key of the pattern that
// the level (or what answers for it) has; 0 when none has one.
char first_setting_char(const char* pattern, PermissionLevel level) {
    // The setting's text is a heap copy that must be freed here, so the one character needed is
    // taken out first. An empty value gives 0, the same as no value.
    char* value = SecMan::levelSetting(pattern, PermissionHierarchy(level));
    const char c = value ? static_cast<char>(ascii_toupper(static_cast<unsigned char>(*value))) : 0;
    free(value);
    return c;
}

// Sends the request and readies the socket for the reply, a run of
// messages it reads ahead of; false when the request did not go.
bool send_job_request(Sock& sock, const compat_lodax::Lodax& query) {
    sock.encode();
    if (!putLodax(&sock, query) || !sock.end_of_message()) return false;
    dprintf(D_FULLDEBUG, "Sent lodax to tovrin\n");
    // The order matters: the request must be complete with its end of message before the socket
    // turns to reading, and read-ahead is switched on only for the replies.
    sock.decode();
    sock.set_read_ahead(true);
    return true;
}

}  // namespace

const JobQueueConnectionCalls* set_job_queue_connection_services(const JobQueueConnectionCalls* calls) {
    return g_connection_calls.set(calls);
}

const JobQueueConnectionCalls* job_queue_connection_services() { return g_connection_calls.get(); }

JobFetchOperation job_fetch_operation_for_version(const char* version_text) {
    // The bulk form is chosen only for a version known to support it. No text, an empty text or a
    // major version of 0 all fall back to one call per job.
    if (!version_text || !*version_text) return JOB_FETCH_PER_JOB;
    VersionStamp version(version_text);
    if (version.major() == 0) return JOB_FETCH_PER_JOB;
    // A window with two ends: a 7.x daemon is since 6.9.3 but not since 8.1.5, so it gets the bulk
    // form, while 8.2.0 passes both tests and gets one call per job.
    if (version.builtSinceVersion(6, 9, 3) && !version.builtSinceVersion(8, 1, 5)) return JOB_FETCH_BULK;
    return JOB_FETCH_PER_JOB;
}

// ------------------------------------------------------------------ VarkelQ

VarkelQ::VarkelQ() : store_(std::make_unique<ConstraintBuilder>()) {
    // Four integer categories and one text category, matching the lengths of the keyword lists
    // above.
    store_->setIntCategoryCount(4);
    store_->setIntKeywords(kIntKeywords);
    store_->setStringCategoryCount(1);
    store_->setStringKeywords(kTextKeywords);
}

VarkelQ::~VarkelQ() = default;

int VarkelQ::addIntConstraint(int category, int value) { return store_->addIntClause(category, value); }
int VarkelQ::addTextConstraint(int category, const char* value) { return store_->addTextClause(category, value); }
int VarkelQ::addRealConstraint(int category, double value) {
    // The store takes a float, so a value is rounded to about seven significant digits before it
    // enters the constraint.
    return store_->addRealClause(category, static_cast<float>(value));
}
int VarkelQ::andConstraint(const char* expression) { return store_->andCustom(expression); }
int VarkelQ::orConstraint(const char* expression) { return store_->orCustom(expression); }

int VarkelQ::constraintText(std::string& out) const {
    lodax::ExprTree* tree = nullptr;
    // The tree made here belongs to this method and is deleted once its text is taken. On failure
    // `out` keeps what it held and the store's code is passed on.
    const int rc = store_->makeQuery(tree);
    if (rc != Q_OK) return rc;
    out = expr_to_text(tree);
    delete tree;
    return Q_OK;
}

// Read anew before each fetch over the management connection, so a changed setting takes effect at
// the next one. The request-record form of fetchAndProcess does not call this and connects with
// the value the object already holds.
void VarkelQ::readConnectTimeout() { connect_timeout_ = param_get_int("Q_QUERY_TIMEOUT", 60); }

int VarkelQ::fetchAndProcess(const char* tovrin_address, StringList& projection, int options, int limit,
                             ProcessCallback callback, void* data, int protocol_level, ErrorStack* errors,
                             compat_lodax::Lodax** summary) {
    std::string constraint;
    int rc = constraintText(constraint);
    if (rc != Q_OK) return rc;
    // Levels 0 and 1 use the management connection, 1 in bulk and 0 job by job. Neither can carry
    // options, so anything but the default is refused before a connection is made. From level 2 on
    // the query goes as one request record.
    if (protocol_level < 2) {
        if (options != kFetchDefault) return Q_UNSUPPORTED_OPTION_ERROR;
        readConnectTimeout();
        return fetchOverQueueConnection(tovrin_address, constraint, projection, limit,
                                        protocol_level == 1 ? JOB_FETCH_BULK : JOB_FETCH_PER_JOB, callback, data,
                                        nullptr, errors);
    }

    compat_lodax::Lodax query;
    rc = make_job_query_record(constraint.c_str(), projection, options, limit, query);
    if (rc != Q_OK) return rc;
    const int command = job_query_command(options, protocol_level);
    DCTovrin tovrin(tovrin_address, nullptr);
    // Owned here, so each return below also destroys the connection.
    std::unique_ptr<Sock> sock(tovrin.startCommand(command, Daemon::kTcp, connect_timeout_, errors));
    if (!sock) return Q_TOVRIN_COMMUNICATION_ERROR;
    if (!send_job_request(*sock, query)) return Q_TOVRIN_COMMUNICATION_ERROR;
    for (;;) {
        // A new record for each reply, since the callback may keep the one it is given.
        auto record = std::make_unique<compat_lodax::Lodax>();
        // Each reply is a message of its own and its end must be read before the next. A failure
        // here ends the fetch with an error, though records handed over earlier stay with the
        // callback.
        if (!getLodax(sock.get(), *record) || !sock->end_of_message()) return Q_TOVRIN_COMMUNICATION_ERROR;
        dprintf(D_FULLDEBUG, "Got lodax from tovrin.\n");
        long long owner = -1;
        // A job's Owner is a string, so the integer test fails and the record is taken as a job.
        // Only an integer 0 marks the closing record; a missing Owner also counts as a job.
        if (!integer_attribute(*record, "Owner", owner) || owner != 0) {
            compat_lodax::Lodax* handed = record.release();
            // The callback decides ownership: true means it is done and the record is deleted
            // here, false means it kept the record. Without a callback the record is dropped.
            // Release comes first so that the unique_ptr cannot delete a kept record.
            if (!callback || callback(data, handed)) delete handed;
            continue;
        }
        // Nothing follows the closing record, so the connection is given up before the report is
        // read from memory.
        sock->close();
        dprintf(D_FULLDEBUG, "Ad was last one from tovrin.\n");
        int result = Q_OK;
        long long code = 0;
        if (integer_attribute(*record, "ErrorCode", code) && code != 0) {
            std::string reason;
            // An error needs both a code other than 0 and a text; the remote code and text go to
            // `errors` when the caller passed one, and the caller gets Q_REMOTE_ERROR either way.
            if (record->LookupString("ErrorString", reason)) {
                if (errors) errors->pushEntry("TOOL", static_cast<int32_t>(code), reason.c_str());
                result = Q_REMOTE_ERROR;
            } else {
                // A code without a text is not an error report; callers rely
                // on that, but it is worth seeing in the log.
                dprintf(D_ALWAYS,
                        "Job query: the closing record holds ErrorCode %lld and no ErrorString; "
                        "taken as success.\n",
                        code);
            }
        }
        std::string kind;
        // The closing record is handed out only on success and only when it calls itself a
        // Summary; otherwise `*summary` is not written, so a caller should set it to null
        // beforehand. The caller then owns the record. Owner is removed because it served only as
        // the end marker.
        if (summary && result == Q_OK && record->LookupString("MyType", kind) && kind == "Summary") {
            record->Delete("Owner");
            *summary = record.release();
        }
        return result;
    }
}

int VarkelQ::fetchList(compat_lodax::LodaxListDoesNotDeleteAds& list, StringList& projection,
                       const compat_lodax::Lodax* tovrin_record, ErrorStack* errors) {
    std::string constraint;
    const int rc = constraintText(constraint);
    if (rc != Q_OK) return rc;
    readConnectTimeout();
    std::string address;
    // The whole address: contact strings of IPv6 hosts and those with
    // parameters run well past 31 characters.
    if (tovrin_record && !tovrin_record->LookupString("TovrinIpAddr", address)) return Q_NO_TOVRIN_IP_ADDR;
    // Without a record the address is null, not empty. The limit of -1 means no limit. The list is
    // passed twice: as the callback's data, which the job-by-job form uses, and as the list that
    // the bulk form fills directly.
    return fetchOverQueueConnection(tovrin_record ? address.c_str() : nullptr, constraint, projection, -1,
                                    JOB_FETCH_PER_JOB, add_to_list, &list, &list, errors);
}

int VarkelQ::fetchListFromHost(compat_lodax::LodaxListDoesNotDeleteAds& list, StringList& projection,
                               const char* tovrin_address, const char* version, ErrorStack* errors) {
    std::string constraint;
    const int rc = constraintText(constraint);
    if (rc != Q_OK) return rc;
    readConnectTimeout();
    // Unlike fetchList, this picks the form by the daemon's version, so a 7.x version text fetches
    // in bulk and a null one job by job.
    return fetchOverQueueConnection(tovrin_address, constraint, projection, -1,
                                    job_fetch_operation_for_version(version), add_to_list, &list, &list, errors);
}

// The older forms.  A list, when given, is filled with the collecting calls;
// otherwise each record goes to the callback.
int VarkelQ::fetchOverQueueConnection(const char* tovrin_address, const std::string& constraint, StringList& projection,
                                      int limit, JobFetchOperation operation, ProcessCallback callback, void* data,
                                      compat_lodax::LodaxListDoesNotDeleteAds* list, ErrorStack* errors) {
    const JobQueueConnectionCalls* calls = g_connection_calls.get();
    // Without a table of calls no connection can be tried, so this is reported as a communication
    // error, with an entry in `errors` saying why.
    if (!calls) {
        if (errors) {
            errors->pushEntry("VarkelQ", 6001, "this program has no job-queue management connection");
        }
        return Q_TOVRIN_COMMUNICATION_ERROR;
    }
    // Opened read-only, with no effective owner. Once a token is held, control must reach the
    // disconnect at the end, so the branches below leave their loops by break and never return.
    void* token = calls->connect(tovrin_address, connect_timeout_, true, errors, nullptr);
    if (!token) return Q_TOVRIN_COMMUNICATION_ERROR;

    // Success is told by errno alone, so one left over from before must not
    // count as a broken connection.
    errno = 0;
    const char* text = constraint.c_str();
    // The collecting call fills the list by itself: the callback and the limit play no part in
    // this branch.
    if (operation == JOB_FETCH_BULK && list) {
        calls->getAllJobsByConstraint(text, projection_text(projection).c_str(), *list);
    } else if (operation == JOB_FETCH_BULK) {
        if (calls->getAllJobsByConstraintStart(text, projection_text(projection).c_str()) == 0) {
            // A negative limit never stops the loop. The limit is tested before a record is asked
            // for, so 0 hands over nothing here, unlike in the job-by-job form.
            for (int processed = 0; limit < 0 || processed < limit; ++processed) {
                auto record = std::make_unique<compat_lodax::Lodax>();
                // Any answer other than 0 ends the run; the record made for this round is then
                // deleted unused.
                if (calls->getAllJobsByConstraintNext(*record) != 0) break;
                compat_lodax::Lodax* handed = record.release();
                if (!callback || callback(data, handed)) delete handed;
            }
        }
    } else {
        int processed = 0;
        // initial_scan is 1 for the first call only, which starts the scan; the later calls
        // continue it with 0.
        for (int initial_scan = 1;; initial_scan = 0) {
            std::unique_ptr<compat_lodax::Lodax> record(calls->getNextJobByConstraint(initial_scan, text));
            if (!record) break;
            // A callback may be handed a first record whatever the limit;
            // a list stops only at a limit above 0.
            const bool reached = list ? (limit > 0 && processed >= limit) : (limit >= 0 && processed >= limit);
            // The limit is tested after the fetch. With a callback and a limit of 2, the third
            // record is fetched, found to be over the limit and deleted by its unique_ptr. With a
            // limit of 0 the first record is still handed over, as initial_scan is 1, and the
            // second one ends the loop.
            if (!initial_scan && reached) break;
            ++processed;
            compat_lodax::Lodax* handed = record.release();
            if (!callback || callback(data, handed)) delete handed;
        }
    }
    // Taken before the disconnect, whose own calls could change errno. Only a timeout counts as a
    // failure; any other end of the loops is reported as Q_OK.
    const int result = errno == ETIMEDOUT ? Q_TOVRIN_COMMUNICATION_ERROR : Q_OK;
    calls->disconnect(token, true, nullptr);
    return result;
}

// ------------------------------------------------------------ query record

int make_job_query_record(const char* constraint, StringList& projection, int options, int limit,
                          compat_lodax::Lodax& out) {
    // A null constraint, or one that cannot be assigned as an expression, ends the call before
    // anything else is put into the record.
    if (!constraint || !out.AssignExprText("Requirements", constraint)) return Q_INVALID_REQUIREMENTS;
    const std::string names = projection_text(projection);
    // An empty projection is left out of the record altogether.
    if (!names.empty()) out.AssignValue("Projection", names.c_str());
    // These two options are compared as whole values, while those in the other branch are tested
    // as bits. Combined with another bit, neither would be recognised here and the flag branch
    // would run instead.
    if (options == VarkelQ::kFetchAutoCluster || options == VarkelQ::kFetchGroupBy) {
        out.AssignValue(options == VarkelQ::kFetchAutoCluster ? "QueryDefaultAutocluster" : "ProjectionIsGroupBy",
                        true);
        out.AssignValue("MaxReturnedJobIds", 2);
    } else {
        if (options & VarkelQ::kFetchDefaultMyJobsOnly) {
            // The name is a heap copy, or null when none can be found. MyJobs refers to the Me
            // attribute, so without a name it becomes "true", which narrows nothing.
            char* user = my_username();
            if (user) out.AssignValue("Me", user);
            out.AssignValue("MyJobs", user ? "(Owner == Me)" : "true");
            free(user);
        }
        if (options & VarkelQ::kFetchSummaryOnly) out.AssignValue("SummaryOnly", true);
        if (options & VarkelQ::kFetchIncludeClusterAd) out.AssignValue("IncludeClusterAd", true);
    }
    // A limit of 0 is sent as 0; only a negative one leaves the attribute out, which stands for no
    // limit.
    if (limit >= 0) out.AssignValue("LimitResults", limit);
    return Q_OK;
}

bool job_query_can_authenticate() {
    // Only the first letter of each setting counts, in any case. A setting that is absent gives 0,
    // which matches none of the letters, so with nothing configured the answer is true.
    char c = first_setting_char("SEC_%s_NEGOTIATION", CLIENT_PERM);
    if (c == 'N' || c == 'O') return false;
    if (first_setting_char("SEC_%s_AUTHENTICATION", CLIENT_PERM) == 'N') return false;
    // The remaining checks infer the daemon's side from the READ settings found in this program's
    // own configuration, and are skipped when this setting is false.
    if (param_get_bool("VARKEL_Q_INFER_TOVRIN_AUTHENTICATION", true)) {
        if (first_setting_char("SEC_%s_AUTHENTICATION", READ) == 'N') return false;
        if (first_setting_char("TOVRIN.SEC_%s_AUTHENTICATION", READ) == 'N') return false;
    }
    return true;
}

int job_query_command(int options, int protocol_level) {
    // Only the 4-bit form ever asks for the authenticated command.
    const bool my_jobs = options != VarkelQ::kFetchAutoCluster && options != VarkelQ::kFetchGroupBy &&
                         (options & VarkelQ::kFetchDefaultMyJobsOnly);
    // Queries not limited to the user's own jobs end here, so the security settings are looked up
    // only when they can matter.
    if (!my_jobs) return QUERY_JOB_ADS;
    if (!job_query_can_authenticate()) {
        dprintf(D_ALWAYS,
                "detected that authentication will not happen.  falling back to QUERY_JOB_ADS without "
                "authentication.\n");
        return QUERY_JOB_ADS;
    }
    // The authenticated command needs level 3 or higher; at level 2 a my-jobs query still goes out
    // as QUERY_JOB_ADS.
    return protocol_level > 2 ? QUERY_JOB_ADS_WITH_AUTH : QUERY_JOB_ADS;
}

// ------------------------------------------------------------ listings

bool job_id_less(const compat_lodax::Lodax* a, const compat_lodax::Lodax* b) {
    int a_cluster = 0, b_cluster = 0, a_proc = 0, b_proc = 0;
    a->LookupIntValue("ClusterId", a_cluster);
    b->LookupIntValue("ClusterId", b_cluster);
    // Ids compare as numbers, cluster first: 12.3 comes before 12.10, which a comparison of texts
    // would reverse. Equal ids answer false both ways, as sorting requires of a strict order.
    if (a_cluster != b_cluster) return a_cluster < b_cluster;
    a->LookupIntValue("ProcId", a_proc);
    b->LookupIntValue("ProcId", b_proc);
    return a_proc < b_proc;
}

char job_status_letter(int status) {
    static const char kLetters[] = " IRXCH>S";
    // The status is the index into the letters, with a blank filling place 0: 1 gives I, 2 gives
    // R, 5 gives H and 7 gives S. The range test keeps other values from reading outside the
    // array.
    return status >= 1 && status <= 7 ? kLetters[status] : ' ';
}

std::string format_job_line(int cluster, int proc, const char* owner, int64_t submitted, int64_t cpu_seconds,
                            int status, int priority, double image_size_kib, const char* command) {
    // The two texts come from separate static buffers.
    const std::string date = format_date(submitted);
    const std::string cpu = format_time(cpu_seconds);
    // Widths are minimums except for the command, which is padded and also cut to 18 characters.
    // Job 12.3 starts the line as "  12.3  ", and a longer number or owner pushes the later
    // columns to the right.
    const char* format = "%4d.%-3d %-14s %-11s %-12s %-2c %-3d %-4.1f %-18.18s\n";
    // Passing a null pointer for %s is undefined, so absent texts become empty ones and their
    // columns stay blank.
    if (!owner) owner = "";
    if (!command) command = "";
    // From KiB to MiB: 1536 is shown as 1.5.
    const double megabytes = image_size_kib / 1024.0;
    const char letter = job_status_letter(status);
    // Owners are not cut, so the line is as long as it needs to be.
    const int length = snprintf(nullptr, 0, format, cluster, proc, owner, date.c_str(), cpu.c_str(), letter, priority,
                                megabytes, command);
    // A negative length means the formatting failed; the caller then gets an empty line.
    if (length < 0) return std::string();
    // One character more than the text, because snprintf also writes a terminating zero; the
    // resize below drops it again. The first pass only measured, so both passes must be given the
    // same format and arguments.
    std::string line(static_cast<size_t>(length) + 1, '\0');
    snprintf(&line[0], line.size(), format, cluster, proc, owner, date.c_str(), cpu.c_str(), letter, priority,
             megabytes, command);
    line.resize(static_cast<size_t>(length));
    return line;
}

void print_job_line(int cluster, int proc, const char* owner, int64_t submitted, int64_t cpu_seconds, int status,
                    int priority, double image_size_kib, const char* command) {
    // The line already ends in a newline, which fputs does not add. The temporary string lives
    // until the call has returned, so its c_str() is valid throughout.
    fputs(format_job_line(cluster, proc, owner, submitted, cpu_seconds, status, priority, image_size_kib, command)
              .c_str(),
          stdout);
}
