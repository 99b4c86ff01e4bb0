// The Tovrin methods that change jobs already queued: act, edit,
// reschedule, retrieve and refreshGSIProxy, and the enumeration JobAction.
//
// Each daemon or job-queue call runs under its own ModuleCallLock;
// retrieve's and refreshGSIProxy's are ModuleExchanges (module_steps.h),
// whose waits for the daemon run outside it.  act starts the command and sends the request under the lock, then
// waits for each reply with no lock held (JobActionExchange), for the
// daemon may be serving another thread's job-queue session that needs the
// lock to send its next operation.  Arguments are converted and results
// built with the interpreter lock held.  edit works over a
// ConnectionSentry: alone it opens, commits and closes the connection;
// inside a Transaction its sets take effect when that ends.  Each of its
// sets is one QueueOperation (queue_turn.h).
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <strings.h>

#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lodax/unparser.h"
#include "python-bindings/common/expr_tree_holder.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/job_actions.h"
#include "python-bindings/varkel_module/internal/module_steps.h"
#include "python-bindings/varkel_module/internal/query_iterators.h"
#include "python-bindings/varkel_module/internal/queue_turn.h"
#include "python-bindings/varkel_module/internal/tovrin_connection.h"
#include "varkel_daemon_client/daemon_deadline.h"
#include "varkel_daemon_client/dc_tovrin.h"
#include "varkel_daemon_client/dc_tovrin_action.h"
#include "varkel_tovrin.v6/qmgmt_send_stubs.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"

namespace bp = boost::python;

namespace {

// The result attributes of act and the reply attributes they come from.
const std::pair<const char*, const char*> kActResult[] = {
    {"TotalError", "result_total_0"},       {"TotalSuccess", "result_total_1"},
    {"TotalNotFound", "result_total_2"},    {"TotalBadStatus", "result_total_3"},
    {"TotalAlreadyDone", "result_total_4"}, {"TotalPermissionDenied", "result_total_5"},
    {"TotalJobAds", "TotalJobAds"},         {"TotalChangedAds", "ActionResult"},
};

std::string Text(const bp::object& value) { return bp::extract<std::string>(value)(); }

// A job id that is not two whole numbers joined by a dot, named in full
// (the part that failed alone would not say which id of a list it was).
[[noreturn]] void RaiseInvalidId(const bp::object& id) {
    RaisePython(PyExc_ValueError, "Invalid ID: \"" + Text(bp::str(id)) + "\" is not CLUSTER.PROC");
}

// One part of a job id "CLUSTER.PROC" as the 32-bit number the queue
// knows: Python's int() of the text, refused when it is no whole number or
// out of range, where narrowing would name another job.
int IdPart(const bp::object& id, const bp::object& text) {
    PyObject* parsed = PyNumber_Long(text.ptr());
    if (parsed == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) bp::throw_error_already_set();
        PyErr_Clear();
        RaiseInvalidId(id);
    }
    bp::object number{bp::handle<>(parsed)};
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) bp::throw_error_already_set();
    if (overflow != 0 || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        RaisePython(PyExc_OverflowError, "Job ID part out of range: " + Text(bp::str(text)));
    }
    return static_cast<int>(value);
}

// The jobs a call names: a text is a constraint (true, in `constraint`);
// otherwise each item of the sequence, by index from 0, goes to `each`.
template <class Each>
bool ReadJobSpec(const bp::object& job_spec, std::string& constraint, Each each) {
    bp::extract<std::string> text(job_spec);
    if (text.check()) {
        constraint = text();
        return true;
    }
    const long count = bp::len(job_spec);
    for (long i = 0; i < count; ++i) each(bp::object(job_spec[i]));
    return false;
}

// A reply to a job action that lacks one of the totals the result holds:
// a daemon that does not count its actions, not a fault of the caller.
// The missing key's KeyError, which says so after the key.
[[noreturn]] void RaiseMissingTotal(const std::string& address, const char* name, const char* source) {
    RaisePython(PyExc_KeyError, std::string(source) + " (the tovrin at " + address +
                                    " replied to the job action without its totals, so it has no " + name + ")");
}

// The totals of a job action's reply under the names the result gives
// them; a reply without them raises.
bp::object ActionTotals(const compat_lodax::Lodax& reply, const std::string& address) {
    bp::object copy(boost::make_shared<LodaxWrapper>(reply));
    bp::object result(boost::make_shared<LodaxWrapper>());
    for (const auto& [name, source] : kActResult) {
        if (reply.Lookup(source) == nullptr) RaiseMissingTotal(address, name, source);
        result[name] = copy[source];
    }
    return result;
}

// The actions the module offers; clearing dirty attributes stays internal.
bool ActsFromPython(JobAction action) {
    switch (action) {
        case JA_HOLD_JOBS:
        case JA_RELEASE_JOBS:
        case JA_REMOVE_JOBS:
        case JA_REMOVE_X_JOBS:
        case JA_SUSPEND_JOBS:
        case JA_CONTINUE_JOBS:
        case JA_VACATE_JOBS:
        case JA_VACATE_FAST_JOBS: return true;
        default: return false;
    }
}

// Waits for the exchange's next reply with no lock held; true once it has
// arrived whole.
bool ReplyArrived(JobActionExchange& exchange, int seconds) {
    return WaitForMessage(exchange.watch(), seconds, [&] { return exchange.arrival(); }) == MessageArrival::kWhole;
}

// The action's conversation: the start and the request under the module
// lock, each reply waited for with no lock held and read (the consent sent
// with it) in a quick step, so another thread's open job-queue session can
// send its operations meanwhile.  The daemon's reply, or null.
std::unique_ptr<compat_lodax::Lodax> RunAction(const std::string& address, const compat_lodax::Lodax& request,
                                               int seconds, const std::shared_ptr<ModuleSteps>& steps) {
    std::unique_ptr<JobActionExchange> exchange;
    if (!JobActionExchange::open(address, request, seconds, steps, exchange, nullptr)) return nullptr;
    auto reply = std::make_unique<compat_lodax::Lodax>();
    if (!ReplyArrived(*exchange, seconds) || !exchange->readReply(*reply, nullptr)) return nullptr;
    if (exchange->confirmationOwed() && !(ReplyArrived(*exchange, seconds) && exchange->readConfirmation(nullptr))) {
        return nullptr;
    }
    return reply;
}

}  // namespace

bp::object ActOnJobs(const std::shared_ptr<TovrinConnection>& tovrin, JobAction action, bp::object job_spec,
                     bp::object reason) {
    if (reason.is_none()) reason = bp::str("Python-initiated action");
    std::string constraint;
    StringList ids(nullptr, " ,");
    const bool by_constraint =
        ReadJobSpec(job_spec, constraint, [&](const bp::object& item) { ids.append(Text(item).c_str()); });

    if (!ActsFromPython(action)) RaisePython(PyExc_NotImplementedError, "Job action not implemented.");
    // The reason and the attribute it travels in; vacates carry none (the
    // action code tells a fast vacate), a hold may add its subcode.
    std::string reason_text, hold_code;
    const char* reason_attr = job_action_reason_attribute(action);
    const char* code_attr = nullptr;
    if (reason_attr) {
        const char* subcode_attr = job_action_reason_code_attribute(action);
        if (subcode_attr && PyTuple_Check(reason.ptr())) {
            if (bp::len(reason) != 2) {
                RaisePython(PyExc_ValueError, "Hold action requires (hold string, hold code) tuple as the reason.");
            }
            reason_text = Text(reason[0]);
            hold_code = Text(reason[1]);
            code_attr = subcode_attr;
        } else {
            reason_text = Text(reason);
        }
    }

    compat_lodax::Lodax request;
    const DCTovrin::ActionWanted wanted{action,
                                        by_constraint ? constraint.c_str() : nullptr,
                                        by_constraint ? nullptr : &ids,
                                        reason_attr ? reason_text.c_str() : nullptr,
                                        reason_attr,
                                        code_attr ? hold_code.c_str() : nullptr,
                                        code_attr,
                                        AR_TOTALS};
    if (!DCTovrin::makeActionRequest(wanted, request, nullptr)) {
        RaisePython(PyExc_RuntimeError, "Error when performing action on the tovrin.");
    }
    auto steps = std::make_shared<ModuleSteps>();
    const DaemonDeadline deadline(kQueueDeadlineSetting, kQueueDeadlineDefault, *steps);
    std::unique_ptr<compat_lodax::Lodax> reply = RunAction(tovrin->address, request, deadline.seconds(), steps);
    if (!reply) {
        RaisePython(PyExc_RuntimeError, deadline.failure("Error when performing action on the tovrin.",
                                                         "tovrin at " + tovrin->address, "the job action"));
    }

    return ActionTotals(*reply, tovrin->address);
}

void EditJobs(const std::shared_ptr<TovrinConnection>& tovrin, bp::object job_spec, const std::string& attr,
              bp::object value) {
    std::string constraint;
    std::vector<std::pair<int, int>> jobs;
    const bool by_constraint = ReadJobSpec(job_spec, constraint, [&](const bp::object& item) {
        if (!PyUnicode_Check(item.ptr())) RaisePython(PyExc_TypeError, "Job ID must be a string (CLUSTER.PROC)");
        bp::object parts = item.attr("split")(".");
        if (bp::len(parts) != 2) RaiseInvalidId(item);
        const int cluster = IdPart(item, parts[0]);
        const int proc = IdPart(item, parts[1]);
        jobs.emplace_back(cluster, proc);
    });

    std::string value_text;
    bp::extract<ExprTreeHolder&> expr(value);
    if (expr.check()) {
        lodax::LodaxUnParser printer;
        printer.Print(value_text, expr().Get());
    } else {
        value_text = Text(value);
    }

    const bool secret = strcasecmp(attr.c_str(), kProxyPasswordAttribute) == 0;
    ConnectionSentry sentry(tovrin, false, 0, false, secret);
    if (secret) RequireEncryptedQueueConnection();
    if (by_constraint) {
        int result = 0;
        {
            QueueOperation operation;
            result = QueueSetAttributeWhere(constraint.c_str(), attr.c_str(), value_text.c_str(), kSetAttributeNoAck);
        }
        if (result == -1) RaisePython(PyExc_RuntimeError, "Unable to edit jobs matching constraint");
    } else {
        for (const auto& [cluster, proc] : jobs) {
            int result = 0;
            {
                QueueOperation operation;
                result = QueueSetAttribute(cluster, proc, attr.c_str(), value_text.c_str(), kSetAttributeNoAck);
            }
            if (result == -1) RaisePython(PyExc_RuntimeError, "Unable to edit job");
        }
    }
    // The sets carry no acknowledgement: a refusal surfaces at this commit.
    sentry.disconnect();
}

void RetrieveJobs(const std::shared_ptr<TovrinConnection>& tovrin, const std::string& jobs) {
    ErrorStack errors;
    bool ok = false;
    {
        ModuleExchange lock;
        DCTovrin tovrin_client(tovrin->address.c_str());
        ok = tovrin_client.receiveJobSandbox(jobs.c_str(), &errors);
    }
    if (!ok) RaisePython(PyExc_RuntimeError, errors.joinedText(true));
}

time_t ProxyExpirationWanted(time_t now, int lifetime) {
    if (lifetime < 0) lifetime = param_get_int("DELEGATE_JOB_GSI_CREDENTIALS_LIFETIME", 86400);
    return lifetime == 0 ? 0 : now + lifetime;
}

int RefreshProxy(const std::shared_ptr<TovrinConnection>& tovrin, int cluster, int proc, const std::string& filename,
                 int lifetime) {
    const time_t now = time(nullptr);
    bool delegate = true;
    time_t wanted = 0;
    {
        LibraryGuard guard;
        wanted = ProxyExpirationWanted(now, lifetime);
        delegate = param_get_bool("DELEGATE_JOB_GSI_CREDENTIALS", true);
    }
    ErrorStack errors;
    bool ok = false;
    time_t expiration = 0;
    {
        ModuleExchange lock;
        DCTovrin tovrin_client(tovrin->address.c_str());
        ok = delegate
                 ? tovrin_client.delegateGSIcredential(cluster, proc, filename.c_str(), wanted, &expiration, &errors)
                 : tovrin_client.updateGSIcredential(cluster, proc, filename.c_str(), &errors);
    }
    if (!ok) RaisePython(PyExc_RuntimeError, errors.joinedText(true));
    // Without delegation the copy succeeded, but this build cannot read a
    // proxy's expiration: -1 is "lifetime unknown".
    if (!delegate) return -1;
    return static_cast<int>(expiration - now);
}

void RegisterJobActionEnum() {
    bp::enum_<JobAction>("JobAction")
        .value("Hold", JA_HOLD_JOBS)
        .value("Release", JA_RELEASE_JOBS)
        .value("Remove", JA_REMOVE_JOBS)
        .value("RemoveX", JA_REMOVE_X_JOBS)
        .value("Vacate", JA_VACATE_JOBS)
        .value("VacateFast", JA_VACATE_FAST_JOBS)
        .value("Suspend", JA_SUSPEND_JOBS)
        .value("Continue", JA_CONTINUE_JOBS);
}

const char kActDoc[] =
    "Change status of job(s) in the tovrin.\n"
    ":param action: Action to perform; must be from enum JobAction.\n"
    ":param job_spec: Job specification; can either be a list of job IDs or a string specifying a "
    "constraint to match jobs.\n"
    ":return: Number of jobs changed.";
const char kEditDoc[] =
    "Edit one or more jobs in the queue.\n"
    ":param job_spec: Either a list of jobs (CLUSTER.PROC) or a string containing a constraint to "
    "match jobs "
    "against.\n"
    ":param attr: Attribute name to edit.\n"
    ":param value: The new value of the job attribute; should be a string (which will be converted "
    "to a Lodaxes "
    "expression) or a Lodaxes expression.";
const char kRescheduleDoc[] = "Send reschedule command to the tovrin.\n";
const char kRetrieveDoc[] =
    "Retrieve the output sandbox from one or more jobs.\n"
    ":param jobs: A expression string matching the list of job output sandboxes to retrieve.\n";
const char kRefreshProxyDoc[] =
    "Refresh the GSI proxy for a given job\n"
    ":param cluster: Job cluster.\n"
    ":param proc: Job proc.\n"
    ":param filename: Filename of proxy to delegate or upload to job.\n"
    ":param lifetime: Desired lifetime (in seconds) of delegated proxy; 0 indicates to not shorten "
    "the proxy "
    "lifetime.  -1 indicates to use the value of parameter DELEGATE_JOB_GSI_CREDENTIALS_LIFETIME. "
    "NOTE: depending "
    "on the lifetime of the proxy in `filename`, the resulting lifetime may be shorter than the "
    "desired lifetime.\n"
    ":return: Lifetime of the resulting job proxy in seconds; -1 when the lifetime is unknown (the "
    "proxy was "
    "copied, not delegated).";
