// The job-queue daemon's handle and its one-shot commands: job actions and
// their result records, a job's connection details, slot reassignment,
// shadow recycling, transfer-daemon registration and rescheduling (see
// dc_tovrin.h; the file-moving commands are in dc_tovrin_sandbox.cpp).
#include "varkel_daemon_client/dc_tovrin.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "varkel_daemon_client/client_steps.h"
#include "varkel_daemon_client/dc_malvek.h"
#include "varkel_daemon_client/dc_tovrin_action.h"
#include "varkel_daemon_client/internal/null_text.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/command_table.h"

namespace {

// Builds requests for the tovrin, sends them and turns the answers into records, return values or
// error text. The job actions meet in actOnJobs, which has makeActionRequest check and fill the
// request and leaves the conversation to a JobActionExchange. getJobConnectInfo, reassignSlot,
// recycleShadow and register_shuttrel hold their own conversation in a fixed order: start the
// command, authenticate, send, then switch to reading. ActionResultsRecord covers both ends of a
// job action's result: record and publish build it, while read, resultFor and describe interpret
// it.
constexpr int kRecycleTimeout = 300;

// The error stack is optional throughout, so a null one drops the entry and callers need no test
// of their own.
void push(ErrorStack* errstack, const char* subsystem, int code, const char* text) {
    if (errstack) errstack->pushEntry(subsystem, code, text);
}

// A hold's subcode: one integer literal, nothing an expression could make
// of other text.
bool parse_integer_literal(const char* text, long long& out) {
    // Blanks around the number are ignored, so " 12 " gives 12. "12+1" and "12 jobs" are refused
    // because parsing stops before the end of the text.
    const char* begin = text;
    const char* end = text + strlen(text);
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
    // from_chars accepts a leading minus but no plus, so a plus sign has to be stepped over first.
    if (begin < end && *begin == '+') ++begin;
    const auto parsed = std::from_chars(begin, end, out);
    // Three refusals in one: nothing left after trimming, a number that does not fit a long long,
    // and text remaining after the digits. The overflow case leaves out unchanged.
    return begin < end && parsed.ec == std::errc() && parsed.ptr == end;
}

// Past tense and verb of each action, for the result descriptions.
const char* action_past(int action) {
    // Completes "Job 5.0 ...", as in "Job 5.0 held". The default is reached for JA_ERROR, which
    // read() stores when the reply names no action it keeps.
    switch (action) {
        case JA_HOLD_JOBS: return "held";
        case JA_RELEASE_JOBS: return "released";
        case JA_REMOVE_JOBS: return "marked for removal";
        case JA_REMOVE_X_JOBS: return "removed locally (remote state unknown)";
        case JA_VACATE_JOBS: return "vacated";
        case JA_VACATE_FAST_JOBS: return "fast-vacated";
        case JA_SUSPEND_JOBS: return "suspended";
        case JA_CONTINUE_JOBS: return "continued";
        default: return "ERROR";
    }
}

const char* action_verb(int action) {
    // Completes "Permission denied to ... job 5.0", which is why the forced removal reads "force
    // removal of".
    switch (action) {
        case JA_HOLD_JOBS: return "hold";
        case JA_RELEASE_JOBS: return "release";
        case JA_REMOVE_JOBS: return "remove";
        case JA_REMOVE_X_JOBS: return "force removal of";
        case JA_VACATE_JOBS: return "vacate";
        case JA_VACATE_FAST_JOBS: return "fast-vacate";
        case JA_SUSPEND_JOBS: return "suspend";
        case JA_CONTINUE_JOBS: return "continue";
        default: return "ERROR";
    }
}

const char* bad_status_format(int action) {
    // describe() passes cluster and proc to whichever format comes back, so each one, the default
    // included, must hold exactly two %d. Actions without a row here, such as hold and remove, get
    // the default text.
    switch (action) {
        case JA_RELEASE_JOBS: return "Job %d.%d not held to be released";
        case JA_REMOVE_X_JOBS: return "Job %d.%d not in `X' state to be forcibly removed";
        case JA_VACATE_JOBS: return "Job %d.%d not running to be vacated";
        case JA_VACATE_FAST_JOBS: return "Job %d.%d not running to be fast-vacated";
        case JA_SUSPEND_JOBS: return "Job %d.%d not running to be suspended";
        case JA_CONTINUE_JOBS: return "Job %d.%d not running to be continued";
        default: return "Invalid result for job %d.%d";
    }
}

const char* already_done_format(int action) {
    // The same two-%d rule applies as in bad_status_format. Release and both vacates have no row
    // and fall to the default.
    switch (action) {
        case JA_HOLD_JOBS: return "Job %d.%d already held";
        case JA_REMOVE_JOBS: return "Job %d.%d already marked for removal";
        case JA_REMOVE_X_JOBS: return "Job %d.%d already marked for forced removal";
        case JA_SUSPEND_JOBS: return "Job %d.%d already suspended";
        case JA_CONTINUE_JOBS: return "Job %d.%d already running";
        default: return "Invalid result for job %d.%d";
    }
}

// Decides which action numbers read() believes. Clearing dirty attributes lies within the range
// but is left out, and the text tables above have no wording for it.
bool kept_action(int action) { return action >= 1 && action <= 9 && action != JA_CLEAR_DIRTY_JOB_ATTRS; }

}  // namespace

// ---------------------------------------------------------------- ActionResultsRecord

ActionResultsRecord::ActionResultsRecord(ActionResultType type) : type_(type) {}

ActionResultsRecord::~ActionResultsRecord() = default;

// Creates the record on first use, so record() and publish() can be called in either order. The
// reference holds until read() replaces the record.
compat_lodax::Lodax& ActionResultsRecord::resultRecord() {
    if (!record_) record_ = std::make_unique<compat_lodax::Lodax>();
    return *record_;
}

// AR_LONG keeps one attribute per job, so job 12.3 is stored as job_12_3. A negative proc stands
// for the whole cluster: {12, -1} becomes cluster_12. Other types keep no trace of single jobs and
// only count.
void ActionResultsRecord::record(JobIdPair job, ActionResult result) {
    if (type_ == AR_LONG) {
        std::string line;
        if (job.proc < 0) {
            string_printf(line, "cluster_%d = %d", job.cluster, static_cast<int>(result));
        } else {
            string_printf(line, "job_%d_%d = %d", job.cluster, job.proc, static_cast<int>(result));
        }
        resultRecord().InsertAttrText(line);
        return;
    }
    // The result is used as an index into totals_, so a value outside the known range is dropped
    // instead of writing past the counters.
    if (result >= AR_ERROR && result <= AR_PERMISSION_DENIED) ++totals_[result];
}

// The returned pointer still belongs to this object: it must not be freed by the caller, nor used
// after a later read() or after the object is gone.
compat_lodax::Lodax* ActionResultsRecord::publish() {
    compat_lodax::Lodax& out = resultRecord();
    std::string line;
    string_printf(line, "%s = %d", "ActionResultType", static_cast<int>(type_));
    out.InsertAttrText(line);
    if (type_ == AR_TOTALS) {
        // The names result_total_0 to result_total_5 are spelled again in read(), so a change in
        // count or spelling has to be made in both. In AR_LONG the per-job attributes are already
        // in the record and no totals are added.
        for (int i = 0; i < 6; ++i) {
            string_printf(line, "result_total_%d = %d", i, totals_[i]);
            out.InsertAttrText(line);
        }
    }
    return &out;
}

// A null reply changes nothing. Otherwise the reply is copied, so the caller may release its own
// record while this object goes on answering questions about it.
void ActionResultsRecord::read(const compat_lodax::Lodax* reply) {
    if (!reply) return;
    record_ = std::make_unique<compat_lodax::Lodax>(*reply);
    int action = JA_ERROR;
    // A missing or unkept action becomes JA_ERROR, which makes describe() fall back to its default
    // wordings.
    action_ = reply->LookupIntValue("JobAction", action) && kept_action(action) ? action : JA_ERROR;
    int type = 0;
    // Only an explicit AR_LONG counts as such; a missing or unknown type is read as totals.
    type_ = reply->LookupIntValue("ActionResultType", type) && type == AR_LONG ? AR_LONG : AR_TOTALS;
    for (int i = 0; i < 6; ++i) {
        std::string name;
        string_printf(name, "result_total_%d", i);
        int count = 0;
        // A total that the reply lacks keeps the count it had before.
        if (reply->LookupIntValue(name.c_str(), count)) totals_[i] = count;
    }
}

// AR_ERROR doubles as "no answer": it is returned before any reply is read, and when the reply has
// no entry for this job, as with one that carries totals alone.
ActionResult ActionResultsRecord::resultFor(JobIdPair job) const {
    if (!record_) return AR_ERROR;
    std::string name;
    string_printf(name, "job_%d_%d", job.cluster, job.proc);
    int result = AR_ERROR;
    if (!record_->LookupIntValue(name.c_str(), result)) return AR_ERROR;
    return static_cast<ActionResult>(result);
}

// The return value says whether the action succeeded for the job, not whether a text was produced.
// After a successful hold, job 5.0 gives "Job 5.0 held" and true; an unknown job gives its own
// sentence and false. The text comes from strdup, so the caller releases it with free().
bool ActionResultsRecord::describe(JobIdPair job, char** out) const {
    if (!out) return false;
    std::string text;
    const int result = resultFor(job);
    switch (result) {
        case AR_ERROR: string_printf(text, "No result found for job %d.%d", job.cluster, job.proc); break;
        case AR_SUCCESS: string_printf(text, "Job %d.%d %s", job.cluster, job.proc, action_past(action_)); break;
        case AR_NOT_FOUND: string_printf(text, "Job %d.%d not found", job.cluster, job.proc); break;
        case AR_BAD_STATUS: string_printf(text, bad_status_format(action_), job.cluster, job.proc); break;
        case AR_ALREADY_DONE: string_printf(text, already_done_format(action_), job.cluster, job.proc); break;
        case AR_PERMISSION_DENIED:
            string_printf(text, "Permission denied to %s job %d.%d", action_verb(action_), job.cluster, job.proc);
            break;
        // A number outside the known results leaves the text empty, and the caller still receives
        // an allocated string.
        default: break;
    }
    *out = strdup(text.c_str());
    if (!*out) VARKEL_FATAL("Out of memory!");
    return result == AR_SUCCESS;
}

// ---------------------------------------------------------------- handle

DCTovrin::DCTovrin(const compat_lodax::Lodax* record, const char* pool) : Daemon(record, DAEMON_TOVRIN, pool) {}

DCTovrin::DCTovrin(const char* name, const char* pool) : Daemon(DAEMON_TOVRIN, name, pool) {}

DCTovrin::~DCTovrin() = default;

// ---------------------------------------------------------------- job actions

namespace {

// Returns a null record pointer so that a caller can log and leave in one return statement.
compat_lodax::Lodax* refuse_null(const char* name, const char* what) {
    dprintf(D_ALWAYS, "DCTovrin::%s: %s is NULL, aborting\n", name, what);
    return nullptr;
}

struct ReasonAttributes {
    JobAction action;
    const char* reason;
    const char* code;
};

// Both vacates and the dirty-attribute clear have no row, which means they carry no reason. Hold
// alone has a subcode attribute.
const ReasonAttributes kReasonAttributes[] = {
    {JA_HOLD_JOBS, "HoldReason", "HoldReasonSubCode"}, {JA_RELEASE_JOBS, "ReleaseReason", nullptr},
    {JA_REMOVE_JOBS, "RemoveReason", nullptr},         {JA_REMOVE_X_JOBS, "RemoveReason", nullptr},
    {JA_SUSPEND_JOBS, "SuspendReason", nullptr},       {JA_CONTINUE_JOBS, "ContinueReason", nullptr},
};

// The pointer refers to the static table, so it stays valid and must not be freed; null means the
// action has no row.
const ReasonAttributes* reason_attributes(JobAction action) {
    for (const ReasonAttributes& row : kReasonAttributes) {
        if (row.action == action) return &row;
    }
    return nullptr;
}

}  // namespace

const char* job_action_reason_attribute(JobAction action) {
    const ReasonAttributes* row = reason_attributes(action);
    return row ? row->reason : nullptr;
}

const char* job_action_reason_code_attribute(JobAction action) {
    const ReasonAttributes* row = reason_attributes(action);
    return row ? row->code : nullptr;
}

// Each use defines two overloads, one for a list of job ids and one for a constraint. Null is
// refused here because actOnJobs gets exactly one of the two, and makeActionRequest treats neither
// being present as fatal. The method's name is also turned into text for the log line.
#define VARKEL_JOB_ACTION(method, action)                                                                            \
    compat_lodax::Lodax* DCTovrin::method(StringList* ids, const char* reason, ActionResultType result_type,         \
                                          ErrorStack* errstack) {                                                    \
        if (!ids) return refuse_null(#method, "list of jobs");                                                       \
        return actOnJobs(action, nullptr, ids, reason, job_action_reason_attribute(action), nullptr, nullptr,        \
                         result_type, errstack);                                                                     \
    }                                                                                                                \
    compat_lodax::Lodax* DCTovrin::method(const char* constraint, const char* reason, ActionResultType result_type,  \
                                          ErrorStack* errstack) {                                                    \
        if (!constraint) return refuse_null(#method, "constraint");                                                  \
        return actOnJobs(action, constraint, nullptr, reason, job_action_reason_attribute(action), nullptr, nullptr, \
                         result_type, errstack);                                                                     \
    }

VARKEL_JOB_ACTION(releaseJobs, JA_RELEASE_JOBS)
VARKEL_JOB_ACTION(removeJobs, JA_REMOVE_JOBS)
VARKEL_JOB_ACTION(removeXJobs, JA_REMOVE_X_JOBS)
VARKEL_JOB_ACTION(suspendJobs, JA_SUSPEND_JOBS)
VARKEL_JOB_ACTION(continueJobs, JA_CONTINUE_JOBS)
#undef VARKEL_JOB_ACTION

compat_lodax::Lodax* DCTovrin::holdJobs(StringList* ids, const char* reason, const char* reason_code,
                                        ActionResultType result_type, ErrorStack* errstack) {
    // Hold is written out by hand because it takes a subcode besides the reason, which the macro's
    // signature has no place for.
    if (!ids) return refuse_null("holdJobs", "list of jobs");
    return actOnJobs(JA_HOLD_JOBS, nullptr, ids, reason, job_action_reason_attribute(JA_HOLD_JOBS), reason_code,
                     job_action_reason_code_attribute(JA_HOLD_JOBS), result_type, errstack);
}

compat_lodax::Lodax* DCTovrin::holdJobs(const char* constraint, const char* reason, const char* reason_code,
                                        ActionResultType result_type, ErrorStack* errstack) {
    if (!constraint) return refuse_null("holdJobs", "constraint");
    return actOnJobs(JA_HOLD_JOBS, constraint, nullptr, reason, job_action_reason_attribute(JA_HOLD_JOBS), reason_code,
                     job_action_reason_code_attribute(JA_HOLD_JOBS), result_type, errstack);
}

compat_lodax::Lodax* DCTovrin::vacateJobs(StringList* ids, int vacate_type, ActionResultType result_type,
                                          ErrorStack* errstack) {
    if (!ids) return refuse_null("vacateJobs", "list of jobs");
    // Only VACATE_FAST selects the fast form; any other vacate_type, known or not, gives the
    // ordinary vacate.
    const JobAction action = vacate_type == VACATE_FAST ? JA_VACATE_FAST_JOBS : JA_VACATE_JOBS;
    return actOnJobs(action, nullptr, ids, nullptr, nullptr, nullptr, nullptr, result_type, errstack);
}

compat_lodax::Lodax* DCTovrin::vacateJobs(const char* constraint, int vacate_type, ActionResultType result_type,
                                          ErrorStack* errstack) {
    if (!constraint) return refuse_null("vacateJobs", "constraint");
    const JobAction action = vacate_type == VACATE_FAST ? JA_VACATE_FAST_JOBS : JA_VACATE_JOBS;
    return actOnJobs(action, constraint, nullptr, nullptr, nullptr, nullptr, nullptr, result_type, errstack);
}

compat_lodax::Lodax* DCTovrin::clearDirtyAttrs(StringList* ids, ActionResultType result_type, ErrorStack* errstack) {
    if (!ids) return refuse_null("clearDirtyAttrs", "list of jobs");
    // The reason and subcode are null, so makeActionRequest adds neither and the request holds
    // just the action, the result type and the ids.
    return actOnJobs(JA_CLEAR_DIRTY_JOB_ATTRS, nullptr, ids, nullptr, nullptr, nullptr, nullptr, result_type, errstack);
}

bool DCTovrin::makeActionRequest(const ActionWanted& wanted, compat_lodax::Lodax& request, ErrorStack* errstack) {
    // The names bind to ActionWanted's members by position. Reordering those members would still
    // compile where the types agree and would swap, for example, a reason with its attribute name.
    const auto& [action, constraint, ids, reason, reason_attr, reason_code, reason_code_attr, result_type] = wanted;
    // Exactly one way of choosing jobs must be given. Breaking this is a caller's programming
    // error, so it is treated as fatal and not reported through errstack.
    if (constraint && ids) VARKEL_FATAL("DCTovrin::actOnJobs has both constraint and ids!");
    if (!constraint && !ids) VARKEL_FATAL("DCTovrin::actOnJobs called without constraint or ids");

    request.AssignValue("JobAction", static_cast<int>(action));
    request.AssignValue("ActionResultType", static_cast<int>(result_type));
    // A constraint goes in as an expression and can fail to parse, unlike the plain values around
    // it, so this insertion is checked and its failure ends the request.
    if (constraint && !request.AssignExprText("ActionConstraint", constraint)) {
        dprintf(D_ALWAYS, "DCTovrin::actOnJobs: Can't insert constraint (%s) into Lodax!\n", constraint);
        push(errstack, kJobActionSubsystem, 1, "Can't insert constraint into Lodax");
        return false;
    }
    // An empty list is not an error: the request then goes out with no ActionIds attribute.
    if (ids && !ids->isEmpty()) {
        // The joined text is a C allocation, hence free as the deleter. It is needed only until
        // AssignValue has taken it.
        std::unique_ptr<char, decltype(&free)> joined(ids->print_to_comma_string(), &free);
        if (!joined) VARKEL_FATAL("Out of memory!");
        request.AssignValue("ActionIds", joined.get());
    }
    // Caller text goes in as string literals: a reason cannot become an
    // expression, and the subcode is a number or nothing.
    if (reason && reason_attr) request.AssignValue(reason_attr, reason);
    if (reason_code && reason_code_attr) {
        // A bad subcode fails the whole action instead of being left out. Since this runs before
        // any connection is opened, the tovrin never sees such a request. A subcode for an action
        // without a subcode attribute is not looked at.
        long long code = 0;
        if (!parse_integer_literal(reason_code, code)) {
            dprintf(D_ALWAYS, "DCTovrin::actOnJobs: %s (%s) is not an integer\n", reason_code_attr, reason_code);
            if (errstack)
                errstack->pushEntryf(kJobActionSubsystem, 1, "%s is not an integer: %s", reason_code_attr, reason_code);
            return false;
        }
        request.AssignValue(reason_code_attr, code);
    }
    return true;
}

// NOLINTNEXTLINE(readability-function-size): the action's parameters, as every caller of the library gives them
compat_lodax::Lodax* DCTovrin::actOnJobs(JobAction action, const char* constraint, StringList* ids, const char* reason,
                                         const char* reason_attr, const char* reason_code, const char* reason_code_attr,
                                         ActionResultType result_type, ErrorStack* errstack, int timeout) {
    compat_lodax::Lodax request;
    const ActionWanted wanted{action, constraint, ids, reason, reason_attr, reason_code, reason_code_attr, result_type};
    // Checked before the exchange is opened, so a bad constraint or subcode costs no connection.
    if (!makeActionRequest(wanted, request, errstack)) {
        return nullptr;
    }
    // Plain steps: each read waits on the socket, bounded by its timeout.
    std::unique_ptr<JobActionExchange> exchange;
    if (!JobActionExchange::open(*this, request, timeout, std::make_shared<ClientSteps>(), exchange, errstack)) {
        return nullptr;
    }
    // Held by unique_ptr so that a failed read or confirmation frees it. The caller receives
    // ownership only at the final release().
    auto reply = std::make_unique<compat_lodax::Lodax>();
    if (!exchange->readReply(*reply, errstack)) return nullptr;
    // When the exchange still owes a confirmation, the reply alone is not success: without the
    // confirmation the caller gets null, even though a reply was read.
    if (exchange->confirmationOwed() && !exchange->readConfirmation(errstack)) return nullptr;
    return reply.release();
}

// ---------------------------------------------------------------- other commands

bool DCTovrin::getJobConnectInfo(JobIdPair job, int subproc, const char* session_info, int timeout,
                                 ErrorStack* errstack, std::string& starter_addr, std::string& starter_claim_id,
                                 std::string& starter_version, std::string& slot_name, std::string& error_msg,
                                 bool& retry_is_sensible, int& job_status, std::string& hold_reason) {
    compat_lodax::Lodax request;
    request.AssignValue("ClusterId", job.cluster);
    request.AssignValue("ProcId", job.proc);
    // -1 means the caller named no subprocess, and the attribute is then left out altogether.
    if (subproc != -1) request.AssignValue("SubProcId", subproc);
    request.AssignValue("SessionInfo", session_info ? session_info : "");
    if (is_debug_level_wanted(D_COMMAND)) {
        dprintf(D_COMMAND, "DCTovrin::getJobConnectInfo(%s,...) making connection to %s\n",
                command_name(GET_JOB_CONNECT_INFO), or_null(addr()));
    }
    // Used for failures of the conversation itself. It sets error_msg only, so retry_is_sensible,
    // job_status and hold_reason keep whatever the caller put in them.
    auto fail = [&](const char* text) {
        error_msg = text;
        dprintf(D_ALWAYS, "%s\n", text);
        return false;
    };
    ReliSock sock;
    // checkAddr() comes first so that no connection is tried without a usable address.
    if (!checkAddr() || !connectSocket(&sock, timeout, errstack, false)) return fail("Failed to connect to tovrin");
    if (!startCommand(GET_JOB_CONNECT_INFO, &sock, timeout, errstack)) {
        return fail("Failed to send GET_JOB_CONNECT_INFO to tovrin");
    }
    // Authentication has to finish before the request is written, since the request carries the
    // session information.
    if (!ensureAuthenticated(&sock, errstack)) return fail("Failed to authenticate");
    sock.encode();
    if (!putLodax(&sock, request) || !sock.end_of_message()) {
        return fail("Failed to send GET_JOB_CONNECT_INFO to tovrin");
    }
    sock.decode();
    compat_lodax::Lodax reply;
    if (!getLodax(&sock, reply) || !sock.end_of_message()) return fail("Failed to get response from tovrin");
    if (is_debug_level_wanted(D_FULLDEBUG)) {
        // The reply carries the starter's claim id: it stays out of the log.
        std::string text;
        formatAd(text, reply);
        dprintf(D_FULLDEBUG, "Response for GET_JOB_CONNECT_INFO:\n%s\n", text.c_str());
    }
    // Preset to false, so a reply without a Result attribute is handled as a refusal.
    bool result = false;
    reply.LookupBoolValue("Result", result);
    if (result) {
        reply.LookupString("StarterIpAddr", starter_addr);
        reply.LookupString("ClaimId", starter_claim_id);
        reply.LookupString("VarkelVersion", starter_version);
        reply.LookupString("RemoteHost", slot_name);
    } else {
        reply.LookupString("HoldReason", hold_reason);
        reply.LookupString("ErrorString", error_msg);
        // Cleared before the lookup, so a refusal that says nothing about retrying tells the
        // caller not to retry, whatever the variable held before.
        retry_is_sensible = false;
        reply.LookupBoolValue("Retry", retry_is_sensible);
        reply.LookupIntValue("JobStatus", job_status);
    }
    return result;
}

bool DCTovrin::reassignSlot(JobIdPair victim, JobIdPair beneficiary, compat_lodax::Lodax& reply, std::string& reason) {
    if (is_debug_level_wanted(D_COMMAND)) {
        dprintf(D_COMMAND, "DCTovrin::reassignSlot( %d.%d, %d.%d ) making connection to %s\n", victim.cluster,
                victim.proc, beneficiary.cluster, beneficiary.proc, or_null(addr()));
    }
    // Gives the same text to the caller and to the log. The text is copied into reason, which lets
    // the last call below pass a pointer into a local string.
    auto fail = [&](const char* text) {
        reason = text;
        dprintf(D_ALWAYS, "DCTovrin::reassignSlot(): %s.\n", text);
        return false;
    };
    ReliSock sock;
    ErrorStack errors;
    if (!checkAddr() || !connectSocket(&sock, kActionTimeout, &errors, false)) {
        return fail("failed to connect to tovrin");
    }
    if (!startCommand(REASSIGN_SLOT, &sock, kActionTimeout, &errors)) return fail("failed to start command");
    if (!ensureAuthenticated(&sock, &errors)) return fail("failed to authenticate");
    compat_lodax::Lodax request;
    request.AssignValue("VictimClusterId", victim.cluster);
    request.AssignValue("VictimProcId", victim.proc);
    request.AssignValue("BeneficiaryClusterId", beneficiary.cluster);
    request.AssignValue("BeneficiaryProcId", beneficiary.proc);
    sock.encode();
    // The record and its end mark are tested separately here and on the reading side, so the
    // reason tells which part of the exchange broke.
    if (!putLodax(&sock, request)) return fail("failed to send command payload");
    if (!sock.end_of_message()) return fail("failed to send command payload terminator");
    sock.decode();
    if (!getLodax(&sock, reply)) return fail("failed to receive payload");
    if (!sock.end_of_message()) return fail("failed to receive command payload terminator");
    bool result = false;
    reply.LookupBoolValue("Result", result);
    // The caller's reply is already filled at this point, so it can be examined after a refusal as
    // well as after success.
    if (result) return true;
    std::string error;
    reply.LookupString("ErrorString", error);
    // Makes sure a refusal without an explanation still gives the caller a non-empty reason.
    if (error.empty()) error = "unspecified tovrin error";
    return fail(error.c_str());
}

bool DCTovrin::recycleShadow(int previous_job_exit_reason, compat_lodax::Lodax** new_job, std::string& error_msg) {
    // Cleared before anything can fail, so the caller finds null after each false return and also
    // when the tovrin has no further job.
    if (new_job) *new_job = nullptr;
    if (is_debug_level_wanted(D_COMMAND)) {
        dprintf(D_COMMAND, "DCTovrin::recycleShadow(%s,...) making connection to %s\n", command_name(RECYCLE_SHADOW),
                or_null(addr()));
    }
    ReliSock sock;
    ErrorStack errors;
    if (!checkAddr() || !connectSocket(&sock, kRecycleTimeout, &errors, false)) {
        // The collected error stack is local to this call, so its text is folded into error_msg
        // before it is lost.
        string_printf(error_msg, "Failed to connect to tovrin: %s", errors.joinedText().c_str());
        return false;
    }
    if (!startCommand(RECYCLE_SHADOW, &sock, kRecycleTimeout, &errors)) {
        string_printf(error_msg, "Failed to send RECYCLE_SHADOW to tovrin: %s", errors.joinedText().c_str());
        return false;
    }
    if (!ensureAuthenticated(&sock, &errors)) {
        string_printf(error_msg, "Failed to authenticate: %s", errors.joinedText().c_str());
        return false;
    }
    sock.encode();
    // The values go into variables because code() works in both directions and takes something it
    // can also write to. The process id is sent first and the exit reason second; both belong to
    // one message.
    int pid = static_cast<int>(getpid());
    int reason = previous_job_exit_reason;
    if (!sock.code(pid) || !sock.code(reason) || !sock.end_of_message()) {
        error_msg = "Failed to send job exit reason";
        return false;
    }
    sock.decode();
    // Starts at 0, so a job record is expected only when the tovrin announces one. Reading one
    // that was not announced would take the end of the message for data.
    int found_new_job = 0;
    sock.code(found_new_job);
    std::unique_ptr<compat_lodax::Lodax> job;
    if (found_new_job) {
        job = std::make_unique<compat_lodax::Lodax>();
        if (!getLodax(&sock, *job)) {
            error_msg = "Failed to receive new job Lodax";
            return false;
        }
    }
    if (!sock.end_of_message()) {
        error_msg = "Failed to receive end of message";
        return false;
    }
    // A received job is acknowledged with a message of its own. If that fails, the job record is
    // freed and the call returns false, so the caller does not run a job whose receipt was not
    // confirmed. With no job there is nothing to acknowledge.
    if (job) {
        sock.encode();
        int ok = 1;
        if (!sock.code(ok) || !sock.end_of_message()) {
            error_msg = "Failed to send ok";
            return false;
        }
    }
    // Handed over only once the acknowledgement has gone out; from here the caller owns the
    // record.
    if (new_job) *new_job = job.release();
    return true;
}

bool DCTovrin::register_shuttrel(const char* sinful, const char* id, int timeout, ReliSock** regsock,
                                 ErrorStack* errstack) {
    // Set to null first, so a failed registration never leaves the caller with an old socket
    // pointer.
    if (regsock) *regsock = nullptr;
    // The cast relies on asking for kTcp, which makes the returned socket a ReliSock. The
    // unique_ptr then frees it on each failing path below.
    std::unique_ptr<ReliSock> sock(static_cast<ReliSock*>(startCommand(SHUTTREL_REGISTER, kTcp, timeout, errstack)));
    if (!sock) {
        dprintf(D_ALWAYS, "DCTovrin::register_shuttrel: Failed to send command (SHUTTREL_REGISTER) to the tovrin\n");
        push(errstack, "DC_TOVRIN", 1, "Failed to start a SHUTTREL_REGISTER command.");
        return false;
    }
    if (!ensureAuthenticated(sock.get(), errstack)) {
        // Logged before the entry below is pushed, so the line shows the underlying cause without
        // the general one added for the caller.
        dprintf(D_ALWAYS, "DCTovrin::register_shuttrel authentication failure: %s\n",
                errstack ? errstack->joinedText().c_str() : "");
        push(errstack, "DC_TOVRIN", 1, "Failed to authenticate properly.");
        return false;
    }
    // Each step is checked: a dead connection is never handed over.
    auto broken = [&](const char* step) {
        // The step's sentence goes to both the log and the error stack, so both name the same
        // point of failure.
        dprintf(D_ALWAYS, "DCTovrin::register_shuttrel: %s\n", step);
        push(errstack, "DC_TOVRIN", 1, step);
        return false;
    };
    compat_lodax::Lodax request;
    request.AssignValue("ShtrSinful", sinful ? sinful : "");
    request.AssignValue("ShtrID", id ? id : "");
    sock->encode();
    if (!putLodax(sock.get(), request)) return broken("Failed to send the registration record.");
    if (!sock->end_of_message()) return broken("Failed to send the end of the registration.");
    sock->decode();
    compat_lodax::Lodax reply;
    if (!getLodax(sock.get(), reply)) return broken("Failed to receive the tovrin's reply to the registration.");
    if (!sock->end_of_message()) return broken("Failed to receive the end of the tovrin's reply.");
    // A reply that lacks InvalidRequest counts as accepted, because 0 stays in place when the
    // lookup finds nothing.
    int invalid = 0;
    reply.LookupIntValue("InvalidRequest", invalid);
    if (invalid != 0) {
        std::string why;
        reply.LookupString("InvalidReason", why);
        if (errstack) errstack->pushEntryf("DC_TOVRIN", 1, "Tovrin refused registration: %s", why.c_str());
        return false;
    }
    // The registration connection stays open and passes to the caller, who must delete it. When
    // the caller gave no place for it, it is destroyed on return.
    if (regsock) *regsock = sock.release();
    return true;
}

// There is no request body and no reply record to read, so a datagram will do when the tovrin
// accepts them; otherwise TCP is used. The result reports the sending of the command, not that any
// rescheduling has taken place.
bool DCTovrin::reschedule() { return sendPlainCommand(RESCHEDULE, acceptsUdpCommands() ? kUdp : kTcp, 0); }
