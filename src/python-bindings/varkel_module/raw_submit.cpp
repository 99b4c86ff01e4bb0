// Raw job-record submission and spooling (see the header).  Record
// building and requirement rewriting run with the interpreter lock held;
// each job-queue call (a cluster, a proc, one record's attributes) is its
// own QueueOperation (queue_turn.h) and the spool is one ModuleExchange
// (module_steps.h), its waits for the daemon outside the module lock.  A failure part-way unwinds past the
// submission's ConnectionSentry, whose error end commits nothing.
#include "python-bindings/varkel_module/internal/raw_submit.h"

#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "lodax/operation.h"
#include "lodax/parser.h"
#include "lodax/unparser.h"
#include "platform/ascii_text.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/module_steps.h"
#include "python-bindings/varkel_module/internal/queue_turn.h"
#include "varkel_daemon_client/dc_tovrin.h"
#include "varkel_tovrin.v6/qmgmt_send_stubs.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/jobs/job_record.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/record/compat_lodax.h"

namespace bp = boost::python;

const char kSubmitDoc[] =
    "Submit one or more jobs to the Varkel tovrin. DEPRECATED! Use Submit class instead.\n:param ad: Lodax "
    "describing job cluster.\n:param count: Number of jobs to submit to cluster.\n:param spool: Set to true to "
    "spool files separately.\n:param ad_results: If set to a list, the resulting Lodaxes will be added to the list "
    "post-submit.\n:return: Newly created cluster ID.";
const char kSubmitManyDoc[] =
    "Submit one or more jobs to the Varkel tovrin. DEPRECATED! Use Submit class instead.\n:param cluster_ad: "
    "Lodax describing the job cluster.  All jobs inherit from this base ad.\n:param proc_ads: A list of 2-tuples.  "
    "The tuples have the format (proc_ad, count).  This will result in 'count' jobs being submitted, inheriting "
    "from the proc_ad and cluster_ad.\n:param spool: Set to true to spool files separately.\n:param ad_results: A "
    "list object; the resulting job ads will be appended to this list.\n:return: Newly created cluster ID.";
const char kSpoolDoc[] =
    "Spool a list of given ads to the remote Varkel tovrin.\n:param ads: A python list containing one or more ads "
    "to spool.\n";

namespace {

// Put into a spooled job's record by MakeSpoolHold. With JobStatus 4 and a CompletionDate of 1000
// it is true while time() is below 865000 and false from then on; an undefined or zero
// CompletionDate keeps it true for as long as the status is 4.
const char kLeaveJobInQueue[] =
    "JobStatus == 4 && ( CompletionDate=?= UNDEFINED || CompletionDate == 0 || ((time() - CompletionDate) < "
    "864000))";

// Serves two ends: the attribute values sent to the job queue, and the text MakeRequirements
// searches for attribute names.
std::string OldSyntaxText(const lodax::ExprTree* tree) {
    lodax::LodaxUnParser unparser;
    unparser.SetOldSyntax(true);
    std::string text;
    unparser.Print(text, tree);
    return text;
}

// result && clause; RuntimeError with the message when either step fails.
void JoinClause(std::unique_ptr<lodax::ExprTree>& result, const std::string& clause, const char* message) {
    lodax::LodaxParser parser;
    std::unique_ptr<lodax::ExprTree> parsed(parser.ParseExpressionText(clause, true));
    if (!parsed) RaisePython(PyExc_RuntimeError, message);
    // The new node takes over both operands. They are released from their owners only after it
    // exists, so a failed join still frees both trees, and a successful one does not free them
    // twice.
    lodax::ExprTree* joined = lodax::Operation::Create(lodax::Operation::LogicalAnd, result.get(), parsed.get());
    if (!joined) RaisePython(PyExc_RuntimeError, message);
    result.release();
    parsed.release();
    result.reset(joined);
}

// The attributes the record holds itself, sent in its order in one queue
// operation; the first refused raises ValueError with its name.
void SendAttributes(int cluster, int proc, const lodax::Lodax& record) {
    // Looks at the record's own attributes, since those are the ones sent below. The check stands
    // before the loop so that nothing of the record goes out before the connection is known to be
    // encrypted.
    if (record.LookupLocal(kProxyPasswordAttribute)) RequireEncryptedQueueConnection();
    std::string refused;
    {
        // The block ends the queue operation before the error is raised; inside it the loop just
        // notes the refused name and stops.
        QueueOperation operation;
        for (const auto& attribute : record) {
            const std::string text = OldSyntaxText(attribute.second);
            // The set is sent without waiting for an acknowledgement, so -1 covers what fails on
            // the spot. The daemon's own refusals come out at the disconnect in SubmitMany.
            if (QueueSetAttribute(cluster, proc, attribute.first.c_str(), text.c_str(), kSetAttributeNoAck) == -1) {
                refused = attribute.first;
                break;
            }
        }
    }
    if (!refused.empty()) RaisePython(PyExc_ValueError, refused);
}

// The reference points into the Python object's wrapper, so it must not outlive that object; the
// callers copy the record within the same statement. An object that is not a record raises
// TypeError.
const LodaxWrapper& RecordOf(const bp::object& object) { return bp::extract<const LodaxWrapper&>(object); }

// Builds the cluster's full record in memory, sends it, and leaves it in cluster_record for the
// procs to inherit from.
int SubmitCluster(ConnectionSentry& sentry, compat_lodax::Lodax& cluster_record, bool spool) {
    const int cluster = sentry.newCluster();
    if (cluster < 0) RaisePython(PyExc_RuntimeError, "Failed to create new cluster.");
    std::unique_ptr<compat_lodax::Lodax> job(make_default_job_record(nullptr, 5, "/bin/echo"));
    if (!job) RaisePython(PyExc_RuntimeError, "Failed to create a new job ad.");
    char cwd[4096];
    // When getcwd fails, for instance because the path does not fit the buffer, the submission
    // goes on without setting Iwd here.
    if (getcwd(cwd, sizeof cwd)) job->InsertLiteral("Iwd", static_cast<const char*>(cwd));
    // Absorbed before the transfer kind and the requirements are worked out, so both are read from
    // the defaults and the caller's record combined.
    job->AbsorbRecord(cluster_record);
    const int kind = ShouldTransferFilesKind(*job);
    // MakeRequirements works on a copy, so the expression being read stays intact until its
    // replacement is inserted.
    job->InsertExpr("Requirements", MakeRequirements(*job, job->Lookup("Requirements"), kind));
    if (spool) MakeSpoolHold(*job);
    // No proc exists yet; -1 in the proc's place sends these as the cluster's attributes.
    SendAttributes(cluster, -1, *job);
    // The caller's copy becomes the completed record, because SubmitMany chains the proc records
    // to it.
    cluster_record = *job;
    return cluster;
}

// Creates count procs from one record, which must already be chained to the cluster's. The
// requirements and the hold are prepared once, before the loop; a count of zero or less creates no
// proc.
void SubmitProcs(ConnectionSentry& sentry, int cluster, compat_lodax::Lodax& proc_record, int count, bool spool,
                 bp::object ad_results) {
    if (const lodax::ExprTree* requirements = proc_record.Lookup("Requirements")) {
        const int kind = ShouldTransferFilesKind(proc_record);
        proc_record.InsertExpr("Requirements", MakeRequirements(proc_record, requirements, kind));
    }
    if (spool) MakeSpoolHold(proc_record);
    // Anything but a list, None included, turns collecting off without an error.
    const bool collecting = PyList_Check(ad_results.ptr());
    for (int i = 0; i < count; ++i) {
        const int proc = sentry.newProc();
        if (proc < 0) RaisePython(PyExc_RuntimeError, "Failed to create new proc id.");
        // The same record serves every pass, so both ids are overwritten before it is sent. With
        // count 3 it goes out three times, differing in ProcId.
        proc_record.InsertLiteral("ClusterId", static_cast<long long>(cluster));
        proc_record.InsertLiteral("ProcId", static_cast<long long>(proc));
        SendAttributes(cluster, proc, proc_record);
        if (collecting) {
            // A new wrapper per proc, since the next pass overwrites ProcId in proc_record.
            auto result = boost::make_shared<LodaxWrapper>();
            result->AssignFromChain(proc_record);
            ad_results.attr("append")(bp::object(result));
        }
    }
}

// Tells SubmitMany whether the connection must be encrypted, which has to be known before it is
// opened.
bool MentionsAnyRecord(const bp::list& elements, const lodax::Lodax& cluster) {
    if (cluster.Lookup(kProxyPasswordAttribute)) return true;
    for (bp::ssize_t i = 0; i < bp::len(elements); ++i) {
        // An element whose first item is not a record is passed over here; RecordOf raises for it
        // when its turn to be submitted comes.
        bp::extract<const LodaxWrapper&> record(elements[i][0]);
        if (record.check() && record().Lookup(kProxyPasswordAttribute)) return true;
    }
    return false;
}

}  // namespace

// Returns the kind that MakeRequirements takes: 1 for "NO", 2 for "YES", 3 for anything else,
// including a missing or non-text value. The comparison is case-sensitive, so "yes" gives 3.
int ShouldTransferFilesKind(const lodax::Lodax& job) {
    std::string value;
    if (!job.EvalAttributeText("ShouldTransferFiles", value)) return 3;
    if (value == "NO") return 1;
    if (value == "YES") return 2;
    return 3;
}

// Returns a new tree that the caller owns and leaves the given one unchanged. For "Memory > 10",
// kind 2 and a job with RequestCpus it adds the OPSYS, ARCH, HasFileTransfer and Cpus clauses.
// Each added clause contains the name it is tested by, so a second run over the result with the
// same kind adds nothing, which matters when a proc's requirements were already completed.
lodax::ExprTree* MakeRequirements(const lodax::Lodax& job, const lodax::ExprTree* requirements, int kind) {
    const char* const kNoCopy = "Unable to create copy of requirements expression.";
    if (!requirements) RaisePython(PyExc_RuntimeError, kNoCopy);
    // The text is taken once, from the expression as given, so clauses joined below do not affect
    // the later tests.
    const std::string text = OldSyntaxText(requirements);
    std::unique_ptr<lodax::ExprTree> result(requirements->Copy());
    if (!result) RaisePython(PyExc_RuntimeError, kNoCopy);
    // Deliberately loose: a longer word holding the name (CkptArch) counts.
    auto mentioned = [&text](const char* name) { return strcasestr(text.c_str(), name) != nullptr; };
    // True when the job has the attribute and its requirements do not mention it yet; without the
    // first test a clause would refer to a request the job never made.
    auto wanted = [&job, &mentioned](const char* name) { return job.Lookup(name) && !mentioned(name); };

    std::string opsys;
    // Read even when the expression already mentions OpSys, so a missing setting fails the
    // submission either way. ARCH is treated alike.
    if (!param_get_string(opsys, "OPSYS")) RaisePython(PyExc_RuntimeError, "Unable to determine OPSYS param value.");
    if (!mentioned("OpSys")) {
        JoinClause(result, "TARGET.OPSYS == \"" + opsys + "\"", "Unable to add OPSYS requirements.");
    }
    std::string arch;
    if (!param_get_string(arch, "ARCH")) RaisePython(PyExc_RuntimeError, "Unable to determine ARCH param value.");
    if (!mentioned("Arch")) JoinClause(result, "TARGET.ARCH == \"" + arch + "\"", "Unable to add ARCH requirements.");
    // At most one of the three kind clauses applies: 1 asks for a shared file system domain, 2 for
    // file transfer, and 3 accepts either.
    if (kind == 1 && !mentioned("FileSystemDomain")) {
        JoinClause(result, "TARGET.FileSystemDomain == MY.FileSystemDomain",
                   "Unable to add FILE_SYSTEM_DOMAIN requirements.");
    }
    if (kind == 2 && !mentioned("HasFileTransfer")) {
        JoinClause(result, "TARGET.HasFileTransfer", "Unable to add HAS_FILE_TRANSFER requirements.");
    }
    if (kind == 3 && !mentioned("HasFileTransfer")) {
        JoinClause(result, "(TARGET.HasFileTransfer || (TARGET.FileSystemDomain == MY.FileSystemDomain))",
                   "Unable to add HAS_FILE_TRANSFER requirements.");
    }
    if (wanted("RequestDisk")) {
        JoinClause(result, "TARGET.Disk >= RequestDisk", "Unable to add REQUEST_DISK requirements.");
    }
    if (wanted("RequestMemory")) {
        JoinClause(result, "TARGET.Memory >= RequestMemory", "Unable to add REQUEST_MEMORY requirements.");
    }
    if (wanted("RequestCpus")) {
        JoinClause(result, "TARGET.Cpus >= RequestCpus", "Unable to add REQUEST_CPUS requirements.");
    }
    if (wanted("RequestGPUs")) {
        JoinClause(result, "TARGET.Gpus >= RequestGPUs", "Unable to add REQUEST_GPUS requirements.");
    }
    return result.release();
}

// Changes the record in memory; the hold reaches the queue when SendAttributes sends the record,
// so this must run before that.
void MakeSpoolHold(lodax::Lodax& job) {
    if (!job.InsertLiteral("JobStatus", 5LL)) RaisePython(PyExc_RuntimeError, "Unable to set job to hold.");
    if (!job.InsertLiteral("HoldReason", "Spooling input data files")) {
        RaisePython(PyExc_RuntimeError, "Unable to set job hold reason.");
    }
    if (!job.InsertLiteral("HoldReasonCode", 16LL)) RaisePython(PyExc_RuntimeError, "Unable to set job hold code.");
    // Inserted as an expression and not as a string literal, so it is evaluated against the job's
    // state at the time it is asked for.
    if (!job.InsertExprText("LeaveJobInQueue", kLeaveJobInQueue)) {
        RaisePython(PyExc_RuntimeError, "Unable to set LeaveJobInQueue");
    }
    RemapForSpool(job, "Out", "StreamOut", "_varkel_stdout");
    RemapForSpool(job, "Err", "StreamErr", "_varkel_stderr");
}

// Gives the output a plain working name and records the real path as a remap. An Out of
// "/data/a;b/log" becomes "_varkel_stdout", and TransferOutputRemaps gains
// "_varkel_stdout=/data/a\;b/log". A missing path, /dev/null or a streamed output is left alone.
void RemapForSpool(lodax::Lodax& job, const char* file_attr, const char* stream_attr, const char* working_name) {
    bool streaming = false;
    if (!job.EvalAttributeBool(stream_attr, streaming)) streaming = false;
    std::string path;
    if (!job.EvalAttributeText(file_attr, path) || path == "/dev/null" || streaming) return;
    // A path without a directory part needs no remap. This also makes a second run harmless:
    // "_varkel_stdout" from an earlier run is equal to its own basename.
    if (std::strcmp(path_basename(path.c_str()), path.c_str()) == 0) return;
    // The remap list reads a target up to an unescaped ";", drops tabs and
    // line feeds and trims blanks at both ends; a target ending in "\"
    // would escape the next rule's ";".  A path the list cannot carry is
    // refused rather than changed.
    const bool carried = path.find_first_of("\t\n") == std::string::npos && path.back() != '\\' &&
                         !ascii_isspace(static_cast<unsigned char>(path.front())) &&
                         !ascii_isspace(static_cast<unsigned char>(path.back()));
    // Raised before the first insert below, so a refused path leaves the file attribute and the
    // remaps as they were.
    if (!carried) RaisePython(PyExc_RuntimeError, "Unable to add file to remap.");
    std::string escaped;
    for (char c : path) {
        if (c == ';') escaped += '\\';
        escaped += c;
    }
    if (!job.InsertLiteral(file_attr, working_name)) RaisePython(PyExc_RuntimeError, "Unable to add file to remap.");
    std::string remaps;
    // Remaps already in the record are kept in front: "x=y" becomes "x=y;" followed by the new
    // rule. A missing or non-text value starts an empty list.
    if (!job.EvalAttributeText("TransferOutputRemaps", remaps)) remaps.clear();
    if (!remaps.empty()) remaps += ";";
    remaps += std::string(working_name) + "=" + escaped;
    if (!job.InsertLiteral("TransferOutputRemaps", remaps))
        RaisePython(PyExc_RuntimeError, "Unable to rewrite remaps.");
}

// Submits one cluster with a group of procs per (record, count) pair, all over one connection, and
// returns the cluster's id once the commit has gone through.
int SubmitMany(std::shared_ptr<TovrinConnection> tovrin, bp::object cluster_ad, bp::object proc_ads, bool spool,
               bp::object ad_results) {
    PyObject* iterator = PyObject_GetIter(proc_ads.ptr());
    if (!iterator) {
        // Clears Python's own error for a non-iterable argument so that the ValueError with the
        // clearer message takes its place.
        PyErr_Clear();
        RaisePython(PyExc_ValueError, "Proc ads must be iterator of 2-tuples.");
    }
    // The elements are taken before the connection opens, so that one
    // holding MyProxyPassword asks for an encrypted connection.
    bp::list elements{bp::handle<>(PySequence_List(bp::object(bp::handle<>(iterator)).ptr()))};
    // A copy, because SubmitCluster overwrites it with the completed record; the caller's ad stays
    // as it was.
    compat_lodax::Lodax cluster_record(RecordOf(cluster_ad));
    ConnectionSentry sentry(tovrin, false, 0, false, MentionsAnyRecord(elements, cluster_record));
    const int cluster = SubmitCluster(sentry, cluster_record, spool);
    for (bp::ssize_t i = 0; i < bp::len(elements); ++i) {
        bp::object element = elements[i];
        compat_lodax::Lodax proc_record(RecordOf(element[0]));
        const int count = bp::extract<int>(element[1]);
        // The chain points at the local cluster_record, which outlives the proc records made in
        // this loop. Inherited attributes are found through it but are not sent again with each
        // proc.
        proc_record.ChainToParent(&cluster_record);
        SubmitProcs(sentry, cluster, proc_record, count, spool, ad_results);
    }
    // Comes before the disconnect, while the sentry still has its connection.
    if (param_get_bool("SUBMIT_SEND_RESCHEDULE", true, true, nullptr, nullptr, true)) sentry.reschedule();
    // The commit of a connection of its own, whose refusals of the
    // unacknowledged sets raise here with the daemon's reason.
    sentry.disconnect();
    return cluster;
}

// Runs the single-record form through SubmitMany with one empty proc record, so the jobs take
// their attributes from ad as the cluster record. A count of 3 gives one cluster with three procs.
int SubmitRecord(std::shared_ptr<TovrinConnection> tovrin, bp::object ad, int count, bool spool,
                 bp::object ad_results) {
    bp::list procs;
    procs.append(bp::make_tuple(bp::object(boost::make_shared<LodaxWrapper>()), count));
    return SubmitMany(std::move(tovrin), ad, procs, spool, ad_results);
}

// Copies the records out of Python first, so the exchange below works on C++ data and touches no
// Python object.
void SpoolRecords(const std::string& address, bp::object ads) {
    const bp::ssize_t count = bp::len(ads);
    // records owns the copies and jobs lists plain pointers to them in the same order. The copies
    // are allocated one by one, so the pointers stay valid when records grows.
    std::vector<std::unique_ptr<compat_lodax::Lodax>> records;
    std::vector<compat_lodax::Lodax*> jobs;
    for (bp::ssize_t i = 0; i < count; ++i) {
        records.emplace_back(new compat_lodax::Lodax(RecordOf(ads[i])));
        jobs.push_back(records.back().get());
    }
    // The error stack and the outcome are declared outside the block, so the failure is raised
    // after the exchange has ended.
    ErrorStack errors;
    bool spooled;
    {
        ModuleExchange lock;
        DCTovrin client(address.c_str());
        spooled = client.spoolJobFiles(static_cast<int>(count), jobs.data(), &errors);
    }
    if (!spooled) RaisePython(PyExc_RuntimeError, errors.joinedText(true));
}
