// DCTovrin: the handle of one job-queue daemon and its one-shot commands:
// acting on jobs by id list or constraint (with per-job or total results,
// read and written by ActionResultsRecord), the connection details of a
// running job, moving a slot between jobs, recycling a shadow, registering
// a transfer daemon and the reschedule request (dc_tovrin.cpp); and the
// commands that move files: input and output sandboxes, the sandbox
// location and the job's proxy credential (dc_tovrin_sandbox.cpp).
//
// Invariants:
// - every command uses its own connection, closed before the call returns
//   (except the one register_shuttrel hands to its caller);
// - caller text never changes the shape of a request: reasons and id lists
//   travel as string literals, a hold's subcode only as an integer literal;
// - the job's proxy crosses only an encrypted stream, and a job's claim id
//   never reaches the log.
#ifndef VARKEL_DAEMON_CLIENT_DC_TOVRIN_H
#define VARKEL_DAEMON_CLIENT_DC_TOVRIN_H

#include <ctime>
#include <memory>
#include <string>

#include "varkel_daemon_client/daemon.h"
#include "varkel_utils/jobs/job_id.h"

class ReliSock;

// Actions on jobs; the numbers travel as JobAction (7 has no public name).
enum JobAction {
    JA_ERROR = 0,
    JA_HOLD_JOBS = 1,
    JA_RELEASE_JOBS = 2,
    JA_REMOVE_JOBS = 3,
    JA_REMOVE_X_JOBS = 4,
    JA_VACATE_JOBS = 5,
    JA_VACATE_FAST_JOBS = 6,
    JA_CLEAR_DIRTY_JOB_ATTRS = 7,
    JA_SUSPEND_JOBS = 8,
    JA_CONTINUE_JOBS = 9,
};

// The attribute that carries an action's reason, and the one that carries
// a hold's subcode; null for an action that takes none.
const char* job_action_reason_attribute(JobAction action);
const char* job_action_reason_code_attribute(JobAction action);

// The outcome for one job, and the index of its total.
// A fixed underlying type: a code read from the wire may be one this side
// does not know.
enum ActionResult : int {
    AR_ERROR = 0,
    AR_SUCCESS = 1,
    AR_NOT_FOUND = 2,
    AR_BAD_STATUS = 3,
    AR_ALREADY_DONE = 4,
    AR_PERMISSION_DENIED = 5,
};

// One attribute per job, or six totals.
enum ActionResultType : int { AR_LONG = 1, AR_TOTALS = 2 };

// The reader and writer of action result records.
class ActionResultsRecord {
public:
    explicit ActionResultsRecord(ActionResultType type = AR_TOTALS);
    ~ActionResultsRecord();
    ActionResultsRecord(const ActionResultsRecord&) = delete;
    ActionResultsRecord& operator=(const ActionResultsRecord&) = delete;

    void record(JobIdPair job, ActionResult result);
    // The result record with the type (and, for totals, the six counters);
    // owned by this object.
    compat_lodax::Lodax* publish();
    // Takes a copy of a reply record; null changes nothing.
    void read(const compat_lodax::Lodax* reply);
    ActionResult resultFor(JobIdPair job) const;
    // The text for the job's result in `out` (a new heap copy the caller
    // frees); true only for a success.
    bool describe(JobIdPair job, char** out) const;

    int action() const { return action_; }
    ActionResultType type() const { return type_; }
    int total(int result) const { return result >= 0 && result < 6 ? totals_[result] : 0; }

private:
    compat_lodax::Lodax& resultRecord();

    int action_ = JA_ERROR;
    ActionResultType type_;
    std::unique_ptr<compat_lodax::Lodax> record_;
    int totals_[6] = {0, 0, 0, 0, 0, 0};
};

class DCTovrin : public Daemon {
public:
    // Located from the daemon's record (kept as a copy); no record leaves the
    // handle unlocated with error 8.
    explicit DCTovrin(const compat_lodax::Lodax* record, const char* pool = nullptr);
    // A contact string is the address; any other non-empty name is the
    // daemon's name; none means the local job-queue daemon.
    explicit DCTovrin(const char* name = nullptr, const char* pool = nullptr);
    ~DCTovrin() override;

    // ------------------------------------------------------------ job actions
    // Each answers the daemon's reply record (the caller owns it), or null.
    compat_lodax::Lodax* holdJobs(StringList* ids, const char* reason, const char* reason_code,
                                  ActionResultType result_type, ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* holdJobs(const char* constraint, const char* reason, const char* reason_code,
                                  ActionResultType result_type, ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* releaseJobs(StringList* ids, const char* reason, ActionResultType result_type,
                                     ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* releaseJobs(const char* constraint, const char* reason, ActionResultType result_type,
                                     ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* removeJobs(StringList* ids, const char* reason, ActionResultType result_type,
                                    ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* removeJobs(const char* constraint, const char* reason, ActionResultType result_type,
                                    ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* removeXJobs(StringList* ids, const char* reason, ActionResultType result_type,
                                     ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* removeXJobs(const char* constraint, const char* reason, ActionResultType result_type,
                                     ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* vacateJobs(StringList* ids, int vacate_type, ActionResultType result_type,
                                    ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* vacateJobs(const char* constraint, int vacate_type, ActionResultType result_type,
                                    ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* suspendJobs(StringList* ids, const char* reason, ActionResultType result_type,
                                     ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* suspendJobs(const char* constraint, const char* reason, ActionResultType result_type,
                                     ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* continueJobs(StringList* ids, const char* reason, ActionResultType result_type,
                                      ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* continueJobs(const char* constraint, const char* reason, ActionResultType result_type,
                                      ErrorStack* errstack = nullptr);
    compat_lodax::Lodax* clearDirtyAttrs(StringList* ids, ActionResultType result_type, ErrorStack* errstack = nullptr);
    // The request record of a job action: exactly one of constraint and
    // ids (anything else ends the process); false, with the reason on
    // errstack, when the constraint does not parse or the subcode is not
    // an integer.
    struct ActionWanted {
        JobAction action;
        const char* constraint;
        StringList* ids;
        const char* reason;
        const char* reason_attr;
        const char* reason_code;
        const char* reason_code_attr;
        ActionResultType result_type;
    };
    static bool makeActionRequest(const ActionWanted& wanted, compat_lodax::Lodax& request, ErrorStack* errstack);
    // The seconds each wait of a job action lasts at most, unless the
    // caller gives its own.
    static constexpr int kActionTimeout = 20;
    // The request as makeActionRequest makes it, the exchange as
    // JobActionExchange (dc_tovrin_action.h) runs it with plain steps.
    // Each wait on the daemon lasts at most timeout seconds.
    // NOLINTNEXTLINE(readability-function-size): the action's parameters, as every caller of the library gives them
    compat_lodax::Lodax* actOnJobs(JobAction action, const char* constraint, StringList* ids, const char* reason,
                                   const char* reason_attr, const char* reason_code, const char* reason_code_attr,
                                   ActionResultType result_type, ErrorStack* errstack, int timeout = kActionTimeout);

    // ------------------------------------------------------------ other commands
    bool getJobConnectInfo(JobIdPair job, int subproc, const char* session_info, int timeout, ErrorStack* errstack,
                           std::string& starter_addr, std::string& starter_claim_id, std::string& starter_version,
                           std::string& slot_name, std::string& error_msg, bool& retry_is_sensible, int& job_status,
                           std::string& hold_reason);
    bool reassignSlot(JobIdPair victim, JobIdPair beneficiary, compat_lodax::Lodax& reply, std::string& reason);
    // `new_job` receives a new job record (the caller owns it), or null.
    bool recycleShadow(int previous_job_exit_reason, compat_lodax::Lodax** new_job, std::string& error_msg);
    // On success the registered connection goes to `regsock` (the caller
    // owns it) when one is given.
    bool register_shuttrel(const char* sinful, const char* id, int timeout, ReliSock** regsock, ErrorStack* errstack);
    bool reschedule();

    // ------------------------------------------------------------ sandboxes (dc_tovrin_sandbox.cpp)
    bool spoolJobFiles(int count, compat_lodax::Lodax** jobs, ErrorStack* errstack = nullptr);
    bool receiveJobSandbox(const char* constraint, ErrorStack* errstack = nullptr, int* count = nullptr);
    bool requestSandboxLocation(int direction, const char* constraint, int protocol, compat_lodax::Lodax* response,
                                ErrorStack* errstack = nullptr);
    bool requestSandboxLocation(int direction, int count, compat_lodax::Lodax** jobs, int protocol,
                                compat_lodax::Lodax* response, ErrorStack* errstack = nullptr);
    bool delegateGSIcredential(int cluster, int proc, const char* path, time_t expiration_time,
                               time_t* result_expiration_time, ErrorStack* errstack);
    bool updateGSIcredential(int cluster, int proc, const char* path, ErrorStack* errstack);

private:
    // The sandbox version rule: whether the with-permissions commands apply.
    bool sandboxWithPermissions();
    // Takes the peer's version after authentication when the handle has none.
    void learnVersion(ReliSock& sock);
    bool requestSandbox(compat_lodax::Lodax& request, int protocol, compat_lodax::Lodax* response,
                        ErrorStack* errstack);
    bool sendProxy(int command, int cluster, int proc, const char* path, time_t expiration_time,
                   time_t* result_expiration_time, ErrorStack* errstack);
};

#endif
