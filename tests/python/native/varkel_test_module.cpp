// The test tree's build of the Python module varkel: the whole module, as
// the deliverable makes it, plus module functions through which the Python
// tests drive what no class of the module exposes.  It is written into the
// test modules' folder and never installed, so the deliverable carries
// none of them (one of them answers the process's pool password).
//
// _test_guarded_sleep is a blocking library call under the module lock
// that reports what the library saw during it; _test_set_context and
// _test_clear_context stand in for a security context's `with` block;
// _test_noop is an empty call with or without the lock;
// _test_record_round_trip and _test_evaluate carry a record through this
// module's own record layer and expression library; _test_fetch_count runs
// a job query through VarkelQ::fetchAndProcess alone, counting the records
// (the benchmarks' base line for the module's own query readers);
// _test_mark_debug_log_configured ends the queueing of log messages as the
// daemon-commands registrar does at import; _test_build_job_records builds
// the records Submit.jobs would hand out, with the same engine set-up,
// without making any of them a Python object, in one batch that reads the
// directory once, as Submit.queue's direct path does (the benchmarks' base
// line for Submit.jobs); _test_job_record_texts prints, in the same set-up,
// each record the engine builds (its own attributes in the record's order,
// the cluster's base record before a cluster's first job), job by job as
// Submit.jobs or in that batch, so any change of the engine's output shows;
// _test_set_queue_record_send_flags sets the flags Submit.queue sends job records with (the
// benchmarks compare unacknowledged sends with acknowledged ones);
// _test_materialize_jobs makes the jobs of a late submission from its
// digest and cluster record as a job-queue daemon makes them, so the two
// roads of a submission can be compared job by job;
// _test_hold_event_log_read_lock holds the lock every job event log reads
// under, as a read in progress does, until a file appears;
// _test_hold_debug_log_write writes one debug-log line that stops in the
// middle (inside the log's section, the write marked in progress) until
// told to go on, so a fork can be made while another thread holds the log.
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lodax/lodax.h"
#include "varkel_utils/security/key_cache.h"
#include "varkel_io/security/sec_man.h"
#include "platform/clock_seam.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/event_log_read_lock.h"
#include "python-bindings/varkel_module/job_actions.h"
#include "python-bindings/varkel_module/varkel_entry.h"
#include "python-bindings/varkel_module/simulated_jobs.h"  // with the item steppers
#include "python-bindings/varkel_module/submit_object.h"
#include "varkel_utils/config/config_language.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/pymodule/thread_context.h"
#include "varkel_utils/query/varkel_q.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/submit/submit_queue.h"
#include "varkel_utils/tables/version_stamp.h"
#include "varkel_io/security/sec_man.h"

namespace bp = boost::python;

namespace {

std::optional<std::string> OptionalText(bp::object value) {
    if (value.is_none()) return std::nullopt;
    return std::string(bp::extract<std::string>(value));
}

bp::object TextOrNone(const std::optional<std::string>& text) {
    return text ? bp::object(bp::str(*text)) : bp::object();
}

// What a guarded call saw of the process-wide settings.
struct Seen {
    std::vector<std::optional<std::string>> config;
    std::optional<std::string> proxy_variable;
    std::string tag;
    std::string pool_password;
    // On the clock Python's time.monotonic reads.
    double entered = 0;
    double left = 0;
};

double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bp::dict GuardedSleep(int milliseconds, bp::list config_names, bool fail) {
    std::vector<std::string> names;
    for (long i = 0; i < bp::len(config_names); ++i) names.push_back(bp::extract<std::string>(config_names[i]));
    Seen seen;
    {
        ModuleCallLock lock;
        seen.entered = MonotonicSeconds();
        clock_services().sleep_ms(milliseconds);
        for (const std::string& name : names) {
            std::unique_ptr<char, decltype(&free)> value(param_get_string(name.c_str()), &free);
            seen.config.push_back(value ? std::optional<std::string>(value.get()) : std::nullopt);
        }
        const char* proxy = getenv("X509_USER_PROXY");
        if (proxy) seen.proxy_variable = proxy;
        seen.tag = SecMan::currentTag();
        seen.pool_password = pool_password();
        seen.left = MonotonicSeconds();
        if (fail) throw std::runtime_error("the guarded call failed");
    }
    bp::dict result;
    bp::dict config;
    for (size_t i = 0; i < names.size(); ++i) config[names[i]] = TextOrNone(seen.config[i]);
    result["config"] = config;
    result["X509_USER_PROXY"] = TextOrNone(seen.proxy_variable);
    result["tag"] = seen.tag;
    result["pool_password"] = seen.pool_password;
    result["entered"] = seen.entered;
    result["left"] = seen.left;
    return result;
}

void SetContext(bp::object tag, bp::object password, bp::object credential, bp::dict config) {
    auto context = std::make_shared<ModuleThreadContext>();
    context->tag = OptionalText(tag);
    context->pool_password = OptionalText(password);
    context->credential_path = OptionalText(credential);
    bp::list pairs = config.items();
    for (long i = 0; i < bp::len(pairs); ++i) {
        std::string key = bp::extract<std::string>(pairs[i][0]);
        std::optional<std::string> value = OptionalText(pairs[i][1]);
        context->overrides.set(key, value ? value->c_str() : nullptr);
    }
    set_thread_context(std::move(context));
}

void ClearContext() { set_thread_context(nullptr); }

// The cost of the lock alone: the same empty call with and without it.
void Noop(bool guarded) {
    if (guarded) {
        ModuleCallLock lock;
    }
}

// Through the record layer and back, as the module's classes hand records
// out: a new Lodax that Python owns.
boost::shared_ptr<LodaxWrapper> RecordRoundTrip(const lodax::Lodax& record) {
    compat_lodax::Lodax carried(record);
    carried.InsertLiteral("CarriedBy", std::string("varkel"));
    return boost::make_shared<LodaxWrapper>(carried);
}

// An attribute evaluated by this module's own expression library.
bp::object Evaluate(const lodax::Lodax& record, const std::string& name) {
    lodax::Value value;
    const lodax::ExprTree* expr = record.Lookup(name);
    if (expr == nullptr || !record.EvalAttribute(name, value)) {
        PyErr_SetString(PyExc_KeyError, name.c_str());
        bp::throw_error_already_set();
    }
    return convert_value_to_python(value);
}

bool CountRecord(void* count, compat_lodax::Lodax*) {
    ++*static_cast<long*>(count);
    return true;
}

// The records of a job query (every job, all attributes), read and dropped
// one by one; the query's result code as a negative number on failure.
// The sessions of the default cache and the command map's keys.
bp::tuple SessionCounts() {
    size_t sessions = 0, keys = 0;
    {
        ModuleCallLock lock;
        sessions = process_key_cache().count();
        keys = SecMan::commandMapSize();
    }
    return bp::make_tuple(sessions, keys);
}

long FetchCount(const std::string& address) {
    long count = 0;
    int result = 0;
    {
        ModuleCallLock lock;
        VarkelQ query;
        StringList projection(nullptr, "\n");
        ErrorStack errors;
        result = query.fetchAndProcess(address.c_str(), projection, 0, -1, &CountRecord, &count, 2, &errors);
    }
    return result == 0 ? count : -result;
}

// The records of Submit.jobs(count) over the description, built and
// dropped one by one: answers how many.
long BuildJobRecords(Submit& submit, int count) {
    SimulatedJobs jobs(submit, JobIdPair{1, 0}, count, bp::object(), false, static_cast<int64_t>(time(nullptr)),
                       "bench");
    return jobs.BuildAll([](const compat_lodax::Lodax&, const SteppedJob&) {});
}

// One line per attribute the record holds itself, in the record's order,
// with this build's version marker written as $(VARKEL_VERSION) so the
// texts do not change with the build date.
std::string OwnLines(const lodax::Lodax& record) {
    std::string text;
    std::string value;
    for (const auto& entry : record) {
        value.clear();
        text += entry.first + " = " + expr_to_text(entry.second, value) + "\n";
    }
    const std::string marker = kVarkelVersionMarker;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        text.replace(at, marker.size(), "$(VARKEL_VERSION)");
    }
    return text;
}

// The texts of the records Submit.jobs(count) would hand out, built by the
// engine alone with a fixed submission time and owner; after a cluster's
// first job (whose attributes the cluster record takes), that record.
// With batch, the records are built as _test_build_job_records builds them.
bp::list JobRecordTexts(Submit& submit, int count, long long qdate, const std::string& owner, bool batch) {
    SimulatedJobs jobs(submit, JobIdPair{1, 0}, count, bp::object(), false, qdate, owner);
    std::vector<std::string> texts;
    auto keep = [&](const compat_lodax::Lodax& record, const SteppedJob& job) {
        texts.push_back("job " + std::to_string(job.id.proc) + "\n" + OwnLines(record));
        if (job.first) texts.push_back("base\n" + OwnLines(jobs.engine().baseRecord()));
    };
    if (batch) {
        jobs.BuildAll(keep);
    } else {
        SteppedJob job;
        while (const compat_lodax::Lodax* record = jobs.next(job)) keep(*record, job);
    }
    bp::list listed;
    for (const std::string& text : texts) listed.append(text);
    return listed;
}

[[noreturn]] void RaiseText(const std::string& text) {
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    bp::throw_error_already_set();
    __builtin_unreachable();
}

// The digest's QUEUE line is handed on by the submit language; its
// arguments are kept.
int KeepQueueArguments(void* arguments, MacroSource&, MacroSet&, char* line, std::string&) {
    const char* rest = is_queue_statement(line);
    if (rest == nullptr) return -1;
    *static_cast<std::string*>(arguments) = rest;
    return 0;
}

// The jobs of a late submission as a job-queue daemon makes them: the
// digest read back with the submit language into a fresh engine, the
// cluster's record attached as the daemon attaches the one it holds, then
// one record per step of the digest's QUEUE line (its items read from the
// file it names), each with the cluster record under it.
bp::list MaterializeJobs(const std::string& digest, const lodax::Lodax& cluster_record, int cluster) {
    SubmitHash engine;
    engine.initialize();
    engine.skipFileOpenTests = true;
    MacroSource source{};
    engine.addSource("digest", source);
    MacroStreamMemoryFile stream(digest.c_str(), static_cast<int64_t>(digest.size()), source);
    std::string arguments;
    std::string error;
    if (parse_config_source(stream, 0, engine.macroSet(), 0, &engine.lookupContext(), error, KeepQueueArguments,
                            &arguments) != 0) {
        RaiseText("the digest does not read back: " + error);
    }
    compat_lodax::Lodax parent(cluster_record);
    engine.setClusterRecord(&parent);
    QueueArgsStepper stepper(engine);
    MacroStreamMemoryFile no_inline_items("", 0, source);
    if (stepper.beginWithArgs(JobIdPair{cluster, 0}, arguments.c_str()) != 0 ||
        stepper.loadItems(no_inline_items, error) < 0) {
        RaiseText("the digest's queue line does not read: " + arguments + " " + error);
    }
    bp::list jobs;
    SteppedJob job;
    while (stepper.step(job) > 0) {
        const compat_lodax::Lodax* record =
            engine.buildJobRecord(job.id, job.item_index, job.step, false, false, nullptr, nullptr);
        if (record == nullptr) RaiseText("no job record: " + engine.errorStack()->joinedText(true));
        auto made = boost::make_shared<LodaxWrapper>();
        made->UpdateFromChain(*record);
        jobs.append(made);
    }
    engine.setClusterRecord(nullptr);
    return jobs;
}

// Holds the event-log read lock, without the interpreter lock, from the
// moment `held` is made until `release` exists (at most two minutes).
void HoldEventLogReadLock(const std::string& held, const std::string& release) {
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::lock_guard<std::recursive_mutex> reading(EventLogReadLock());
        if (FILE* made = std::fopen(held.c_str(), "w")) std::fclose(made);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    PyEval_RestoreThread(saved);
}

// The thread-id hook of the held write: the log asks it while formatting
// a line's header, inside the section.  Other threads get the answer of the
// hook it replaced.
struct HeldLogWrite {
    int held_fd = -1;
    int release_fd = -1;
    DebugThreadIdHook replaced = nullptr;
};
HeldLogWrite g_held_log_write;
thread_local bool t_holds_log_write = false;

void TransferByte(bool write_it, int fd) {
    char byte = 'x';
    ssize_t done = -1;
    do {
        done = write_it ? write(fd, &byte, 1) : read(fd, &byte, 1);
    } while (done < 0 && errno == EINTR);
}

int StopHoldingWrite() {
    if (!t_holds_log_write) return g_held_log_write.replaced ? g_held_log_write.replaced() : 0;
    TransferByte(true, g_held_log_write.held_fd);
    TransferByte(false, g_held_log_write.release_fd);
    return 0;
}

// Writes a byte to held_fd once inside the write, then waits for one from
// release_fd before the line is finished.  The log must be set up.
void HoldDebugLogWrite(int held_fd, int release_fd) {
    PyThreadState* saved = PyEval_SaveThread();
    g_held_log_write = HeldLogWrite{held_fd, release_fd, set_debug_thread_id_hook(&StopHoldingWrite)};
    t_holds_log_write = true;
    dprintf(D_ALWAYS, "the held line\n");
    t_holds_log_write = false;
    set_debug_thread_id_hook(g_held_log_write.replaced);
    PyEval_RestoreThread(saved);
}

void RegisterTestHooks() {
    bp::def("_test_guarded_sleep", &GuardedSleep,
            (bp::arg("milliseconds"), bp::arg("config_names") = bp::list(), bp::arg("fail") = false));
    bp::def("_test_set_context", &SetContext,
            (bp::arg("tag") = bp::object(), bp::arg("pool_password") = bp::object(),
             bp::arg("credential_path") = bp::object(), bp::arg("config") = bp::dict()));
    bp::def("_test_clear_context", &ClearContext);
    bp::def("_test_noop", &Noop, (bp::arg("guarded")));
    bp::def("_test_record_round_trip", &RecordRoundTrip);
    bp::def("_test_evaluate", &Evaluate);
    bp::def(
        "_test_proxy_expiration", +[](long long now, int lifetime) {
            LibraryGuard guard;
            return static_cast<long long>(ProxyExpirationWanted(static_cast<time_t>(now), lifetime));
        });
    bp::def("_test_fetch_count", &FetchCount);
    bp::def("_test_session_counts", &SessionCounts);
    bp::def("_test_mark_debug_log_configured", &mark_debug_log_configured);
    bp::def("_test_build_job_records", &BuildJobRecords, (bp::arg("submit"), bp::arg("count") = 0));
    bp::def("_test_job_record_texts", &JobRecordTexts,
            (bp::arg("submit"), bp::arg("count") = 0, bp::arg("qdate") = 0, bp::arg("owner") = "owner",
             bp::arg("batch") = false));
    bp::def("_test_materialize_jobs", &MaterializeJobs,
            (bp::arg("digest"), bp::arg("cluster_record"), bp::arg("cluster")));
    bp::def("_test_set_queue_record_send_flags", &SetQueueRecordSendFlags, (bp::arg("flags")));
    bp::def("_test_hold_event_log_read_lock", &HoldEventLogReadLock, (bp::arg("held"), bp::arg("release")));
    bp::def("_test_hold_debug_log_write", &HoldDebugLogWrite, (bp::arg("held_fd"), bp::arg("release_fd")));
}

}  // namespace

PyMODINIT_FUNC PyInit_varkel() { return CreateVarkelModule(&RegisterTestHooks); }
