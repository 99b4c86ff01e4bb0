// Job record building: the base record, the per-job records with their
// chaining, the folding of a cluster's first job into the base record, and
// the step table.
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>

#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "platform/clock_seam.h"
#include "platform/os_version_info.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/submit/submit_utils.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// Whether a step may be replayed for a later job from a logged run (the
// conditions are in submit_replay.cpp) or runs for every job.
constexpr bool kReplayable = true;
constexpr bool kRunEveryJob = false;

}  // namespace

// The rows run from top to bottom, once through for each job, so a row's place decides which
// attributes and engine state earlier steps have already set. The directory step comes first,
// ahead of the steps that name files, and applySubmitAttrs comes after all the others. The flag
// beside a method belongs to that method and must move with it.
const SubmitHash::KeywordStepRow SubmitHash::kKeywordSteps[] = {
    {&SubmitHash::applyInitialDir, kRunEveryJob},
    {&SubmitHash::applyExecutable, kRunEveryJob},
    {&SubmitHash::applyHostCounts, kReplayable},
    {&SubmitHash::applyDescription, kReplayable},
    {&SubmitHash::applyMachineCount, kReplayable},
    {&SubmitHash::applyHold, kReplayable},
    {&SubmitHash::applyPriority, kReplayable},
    {&SubmitHash::applyNiceUser, kReplayable},
    {&SubmitHash::applyMaxJobRetirementTime, kReplayable},
    {&SubmitHash::applyEnvironment, kRunEveryJob},
    {&SubmitHash::applyNotification, kReplayable},
    {&SubmitHash::applyWantRemoteIO, kReplayable},
    {&SubmitHash::applyNotifyUser, kReplayable},
    {&SubmitHash::applyEmailAttributes, kReplayable},
    {&SubmitHash::applyRemoteInitialDir, kReplayable},
    {&SubmitHash::applyExitRequirements, kReplayable},
    {&SubmitHash::applyOutputDestination, kReplayable},
    {&SubmitHash::applyWantGracefulRemoval, kReplayable},
    {&SubmitHash::applyJobMaxVacateTime, kReplayable},
    {&SubmitHash::applyUserLogs, kReplayable},
    {&SubmitHash::applyCoreSize, kReplayable},
    {&SubmitHash::applyRank, kReplayable},
    {&SubmitHash::applyStdin, kReplayable},
    {&SubmitHash::applyStdout, kReplayable},
    {&SubmitHash::applyStderr, kReplayable},
    {&SubmitHash::applyFileRemaps, kReplayable},
    {&SubmitHash::applyFetchFiles, kReplayable},
    {&SubmitHash::applyCompressFiles, kReplayable},
    {&SubmitHash::applyAppendFiles, kReplayable},
    {&SubmitHash::applyLocalFiles, kReplayable},
    {&SubmitHash::applyEncryptExecuteDir, kReplayable},
    {&SubmitHash::applyToolDaemon, kReplayable},
    {&SubmitHash::applyFileTransfer, kReplayable},
    {&SubmitHash::applyRunAsOwner, kRunEveryJob},
    {&SubmitHash::applyLoadProfile, kReplayable},
    {&SubmitHash::applyFileEncryption, kReplayable},
    {&SubmitHash::applyImageSize, kReplayable},
    {&SubmitHash::applyCustomRequests, kRunEveryJob},
    {&SubmitHash::applySimpleExpressions, kReplayable},
    {&SubmitHash::applyCronTab, kReplayable},
    {&SubmitHash::applyDeferral, kReplayable},
    {&SubmitHash::applyExitPolicy, kReplayable},
    {&SubmitHash::applyRequirements, kReplayable},
    {&SubmitHash::applyJobLease, kReplayable},
    {&SubmitHash::applyRemoteAttributes, kRunEveryJob},
    {&SubmitHash::applyJobMachineAttrs, kReplayable},
    {&SubmitHash::applyPeriodicHold, kReplayable},
    {&SubmitHash::applyPeriodicRemove, kReplayable},
    {&SubmitHash::applyNoopJob, kReplayable},
    {&SubmitHash::applyLeaveInQueue, kReplayable},
    {&SubmitHash::applyArguments, kRunEveryJob},
    {&SubmitHash::applyGridResource, kRunEveryJob},
    {&SubmitHash::applyProxy, kReplayable},
    {&SubmitHash::applyMatchListLength, kReplayable},
    {&SubmitHash::applyDagNodeName, kReplayable},
    {&SubmitHash::applyTessanJobId, kReplayable},
    {&SubmitHash::applyJarFiles, kReplayable},
    {&SubmitHash::applyJavaVMArgs, kReplayable},
    {&SubmitHash::applyParallelScripts, kReplayable},
    {&SubmitHash::applyConcurrencyLimits, kReplayable},
    {&SubmitHash::applyAccountingGroup, kRunEveryJob},
    {&SubmitHash::applyVM, kRunEveryJob},
    {&SubmitHash::applySubmitEventNotes, kReplayable},
    {&SubmitHash::applySubmitEventUserNotes, kReplayable},
    {&SubmitHash::applyStackSize, kReplayable},
    {&SubmitHash::expandTransferInput, kRunEveryJob},
    {&SubmitHash::applySubmitAttrs, kRunEveryJob},
};
// Taken from the array itself, so a row added or removed above changes the loop in buildJobRecord
// without a second edit.
const int SubmitHash::kKeywordStepCount = sizeof(kKeywordSteps) / sizeof(kKeywordSteps[0]);

namespace {

const char* const kZeroReals[] = {"RemoteWallClockTime",   "LocalUserCpu", "LocalSysCpu",
                                  "RemoteUserCpu",         "RemoteSysCpu", "CumulativeRemoteUserCpu",
                                  "CumulativeRemoteSysCpu"};
const char* const kZeroInts[] = {"ExitStatus",
                                 "NumCkpts",
                                 "NumJobStarts",
                                 "NumJobCompletions",
                                 "NumRestarts",
                                 "NumSystemHolds",
                                 "CommittedTime",
                                 "CommittedSlotTime",
                                 "CumulativeSlotTime",
                                 "TotalSuspensions",
                                 "LastSuspensionTime",
                                 "CumulativeSuspensionTime",
                                 "CommittedSuspensionTime"};

}  // namespace

// Tries the extended query first and falls back to the basic one. A basic answer yields just the
// major, minor and build numbers; the service pack and product type are published only after an
// extended answer. When both queries fail the record is left as it was and the failure goes to the
// debug log.
void publish_windows_version(lodax::Lodax& record) {
    platform::OsVersionInfo info;
    bool extended = platform::query_os_version_extended(info);
    if (!extended && !platform::query_os_version_basic(info)) {
        dprintf(D_FULLDEBUG, "Submit: failed to get Windows version information\n");
        return;
    }
    record.InsertLiteral("WindowsMajorVersion", static_cast<long long>(info.major));
    record.InsertLiteral("WindowsMinorVersion", static_cast<long long>(info.minor));
    record.InsertLiteral("WindowsBuildNumber", static_cast<long long>(info.build));
    if (extended) {
        record.InsertLiteral("WindowsServicePackMajorVersion", static_cast<long long>(info.service_pack_major));
        record.InsertLiteral("WindowsServicePackMinorVersion", static_cast<long long>(info.service_pack_minor));
        record.InsertLiteral("WindowsProductType", static_cast<long long>(info.product_type));
    }
}

// A universe not listed here, including a value outside the known ones, answers false.
bool universe_transfers_files(int universe) {
    switch (universe) {
        case kUniverseVanilla:
        case kUniverseMpi:
        case kUniverseJava:
        case kUniverseParallel:
        case kUniverseVm: return true;
        default: return false;
    }
}

// Starts a new submission: drops the previous job record, empties the base record and fills it
// with what the jobs share before any keyword step runs. buildJobRecord later copies this record
// or chains to it. A null owner counts as an empty name.
int SubmitHash::buildBaseRecord(int64_t submit_time, const char* owner) {
    ownerName = "";
    if (owner != nullptr) ownerName = owner;
    // Must come before the base record is cleared, since the last job record may be chained to it
    // as its parent.
    deleteJobRecord();
    base_record_.Clear();
    // Zero means that no job has been folded into the base record yet, so buildJobRecord will not
    // chain a job to it until foldJobIntoBase has run.
    base_cluster_ = 0;
    base_record_.SetOwnKind("Job");
    base_record_.SetTargetKind("Machine");

    // A submit_time of 0 asks for the current time. The result is kept in submitTime as well, so
    // the engine and QDate agree.
    submitTime = submit_time != 0 ? submit_time : clock_services().now();
    base_record_.AssignValue("QDate", static_cast<long long>(submitTime));
    base_record_.AssignValue("CompletionDate", 0LL);
    // Owner is then the expression Undefined, not an empty string, so the attribute exists but
    // carries no value.
    if (isRemoteSubmit || ownerName.empty()) {
        base_record_.AssignExprText("Owner", "Undefined");
    } else {
        base_record_.AssignValue("Owner", ownerName.c_str());
    }
    // No Windows domain exists here, so no NTDomain is published.
    if (param_get_bool("SUBMIT_PUBLISH_WINDOWS_OSVERSIONINFO", false)) publish_windows_version(base_record_);

    for (const char* name : kZeroReals) base_record_.AssignValue(name, 0.0);
    for (const char* name : kZeroInts) base_record_.AssignValue(name, 0LL);
    base_record_.AssignValue("ExitBySignal", false);

    // The three configuration lists are merged into one set first, so a name that stands in
    // several of them is handled once.
    AttrNameSet names;
    for (const char* key : {"SUBMIT_ATTRS", "SUBMIT_EXPRS", "SYSTEM_SUBMIT_ATTRS"}) param_names_into_set(key, names);
    for (const std::string& name : names) {
        // A prefixed name is only noted here, without its prefix, and nothing goes into the base
        // record: "+Project" gives substr(1), "Project", and "MY.Project" gives substr(3), also
        // "Project". An unprefixed name is looked up in the configuration straight away.
        if (name[0] == '+') {
            submitAttrNames.insert(name.substr(1));
        } else if (starts_with_nocase(name, "MY.")) {
            submitAttrNames.insert(name.substr(3));
        } else {
            MallocText value(param_get_string(name.c_str()));
            // A listed name with no configured value is passed over without a message.
            if (!value) continue;
            lodax::ExprTree* expr = nullptr;
            // The tests run left to right, so InsertExpr is reached only with a parsed, non-null
            // expression. A failure is logged and the loop goes on to the next name; it does not
            // set abortCode.
            if (ParseLodaxExpr(value.get(), expr) != 0 || expr == nullptr || !base_record_.InsertExpr(name, expr)) {
                dprintf(D_ALWAYS, "could not insert SUBMIT_ATTR %s. did you forget to quote a string value?\n",
                        name.c_str());
            }
        }
    }

    base_record_.AssignValue("VarkelVersion", kVarkelVersionMarker);
    base_record_.AssignValue("VarkelPlatform", kVarkelPlatformMarker);
    return abortCode;
}

namespace {

// The decimal text of a number into a live buffer (any int fits).
void write_live_number(char* buffer, int value) {
    *std::to_chars(buffer, buffer + SUBMIT_LIVE_BUFFER_SIZE - 1, value).ptr = '\0';
}

}  // namespace

void SubmitHash::setLiveBuffers(int cluster, int proc, int item_index, int step) {
    // Emptied for every job, because buildJobRecord writes the node marker only for the parallel
    // and MPI universes; otherwise a marker from an earlier job would stay.
    live_node_[0] = '\0';
    write_live_number(live_cluster_, cluster);
    write_live_number(live_process_, proc);
    write_live_number(live_row_, item_index);
    write_live_number(live_step_, step);
}

compat_lodax::Lodax* SubmitHash::buildJobRecord(const JobIdPair& id, int item_index, int step, bool interactive,
                                                bool remote, SubmitFileCheckCallback callback,
                                                void* callback_argument) {
    // Every path of a job is made from the directory as it was when the
    // job began, read once rather than once a path; a later job, or a path
    // made outside a job, reads it again.  In a batch (DirectoryForBatch)
    // a later job keeps it, unless a file-check callback, which may change
    // directory, runs in either job.
    struct CwdForOneJob {
        SubmitHash& engine;
        const bool own_read;
        // Outside a batch own_read is true for every job, so the directory is read afresh. Inside
        // a batch it is true only for a job with a callback: if jobs 0 and 2 have none and job 1
        // has one, job 1 discards the reading on entry and again on exit, and job 2 reads anew.
        CwdForOneJob(SubmitHash& building, bool calls_back)
            : engine(building), own_read(!building.cwd_for_batch_ || calls_back) {
            if (own_read) engine.cwd_read_ = false;
            engine.cwd_kept_ = true;
        }
        // Runs on each way out of buildJobRecord, the abort return included, so cwd_kept_ never
        // outlasts the job.
        ~CwdForOneJob() {
            engine.cwd_kept_ = false;
            if (own_read) engine.cwd_read_ = false;
        }
    } cwd_for_one_job(*this, callback != nullptr);
    job_id_ = id;
    isInteractive = interactive;
    isRemoteSubmit = remote;
    fileCheckCallback = callback;
    fileCheckArgument = callback_argument;
    setLiveBuffers(id.cluster, id.proc, item_index, step);

    // The record returned for the previous job dies here; a caller must be done with that pointer
    // before asking for the next job.
    deleteJobRecord();

    // The universe is worked out for the first job of a cluster, or whenever it is still unknown;
    // later jobs keep the value in jobUniverse.
    if (jobUniverse <= 0 || id.proc <= 0) {
        // applyUniverse writes through proc_record_ and job_delta_, so both are lent a scratch
        // record for the call. What it wrote is then absorbed into the base record before the real
        // job record is copied from or chained to it.
        std::unique_ptr<compat_lodax::Lodax> universe_record(new compat_lodax::Lodax());
        std::unique_ptr<DeltaLodax> universe_delta(new DeltaLodax(universe_record.get()));
        proc_record_ = universe_record.get();
        job_delta_ = universe_delta.get();
        applyUniverse();
        base_record_.AbsorbRecord(*universe_record);
        if (cluster_record_ != nullptr) {
            long long universe = 0;
            // The cluster record is touched only when its JobUniverse is missing or differs. If
            // both are 5, say, it stays as the caller gave it.
            if (!cluster_record_->LookupIntValue("JobUniverse", universe) || universe != jobUniverse) {
                cluster_record_->AbsorbRecord(*universe_record);
            }
        }
        // The unique_ptrs still own these objects. Left in place, the pointers would dangle after
        // this block and deleteJobRecord would delete them a second time.
        proc_record_ = nullptr;
        job_delta_ = nullptr;
    }

    if (jobUniverse == kUniverseParallel) {
        std::snprintf(live_node_, SUBMIT_LIVE_BUFFER_SIZE, "%s", kSubmitParallelNodeMarker);
    } else if (jobUniverse == kUniverseMpi) {
        std::snprintf(live_node_, SUBMIT_LIVE_BUFFER_SIZE, "%s", kSubmitMpiNodeMarker);
    }

    // With a cluster record, every job chains to it. Without one, a job with proc above 0 chains
    // to the base record once a first job has been folded in, and holds only its own attributes.
    // Otherwise, as for proc 0, the job starts as a full copy of the base record.
    if (cluster_record_ != nullptr) {
        proc_record_ = new compat_lodax::Lodax();
        proc_record_->ChainToParent(cluster_record_);
    } else if (id.proc > 0 && base_cluster_ != 0) {
        proc_record_ = new compat_lodax::Lodax();
        proc_record_->ChainToParent(&base_record_);
    } else {
        proc_record_ = new compat_lodax::Lodax(base_record_);
    }
    job_delta_ = new DeltaLodax(proc_record_);

    skipFileChecks = boolValue("skip_filechecks", nullptr, false);

    for (int index = 0; index < kKeywordStepCount; ++index) runKeywordStep(index);

    // Tested once, after the loop. The half-built record is deleted and the caller gets null.
    if (abortCode) {
        deleteJobRecord();
        return nullptr;
    }

    // A chained job that would merely inherit JobStatus gets its own copy, so that the status can
    // differ from job to job. One that set it itself keeps its value.
    if (lodax::Lodax* parent = proc_record_->ChainedParent()) {
        if (proc_record_->LookupLocal("JobStatus") == nullptr && parent->Lookup("JobStatus") != nullptr) {
            // An unchained job of a cluster not yet folded becomes the source of the shared
            // attributes. With base_cluster_ 0 and job 12.0, the fold runs and base_cluster_
            // becomes 12, so job 12.1 is chained.
            proc_record_->CopyAttributeFrom("JobStatus", parent);
        }
    } else if (cluster_record_ == nullptr && job_id_.cluster != base_cluster_) {
        foldJobIntoBase(job_id_.cluster, proc_record_);
    }
    // The engine keeps ownership: the record lives until the next buildJobRecord, buildBaseRecord
    // or setClusterRecord call.
    return proc_record_;
}

SubmitHash::DirectoryForBatch::DirectoryForBatch(SubmitHash& engine) : engine_(engine) {
    engine_.cwd_for_batch_ = true;
    // Discards a reading made before the batch, so its first job reads the current directory.
    engine_.cwd_read_ = false;
}

SubmitHash::DirectoryForBatch::~DirectoryForBatch() {
    engine_.cwd_for_batch_ = false;
    engine_.cwd_read_ = false;
}

// Moves a first job's attributes into the base record and leaves the job with ProcId, and
// JobStatus if it had one, chained to that base. The job still answers the same lookups through
// its parent. Refused when a cluster record is in use or the record is null.
bool SubmitHash::foldJobIntoBase(int cluster, compat_lodax::Lodax* record) {
    if (cluster_record_ != nullptr || record == nullptr) return false;
    record->DetachChain();
    long long proc = -1;
    // With the chain detached, only the job's own ProcId counts. A missing or negative one ends
    // the fold before the base record changes.
    if (!record->LookupIntValue("ProcId", proc) || proc < 0) return false;
    long long status = 1;
    const bool has_status = record->LookupIntValue("JobStatus", status);

    base_record_.AbsorbRecord(*record);
    // The two per-job values were read beforehand because this empties the record.
    record->Clear();
    record->AssignValue("ProcId", proc);
    if (has_status) record->AssignValue("JobStatus", status);

    // ProcId came along with the absorbed attributes and must not stay, or later jobs chained to
    // the base would inherit the first job's number.
    base_record_.Delete("ProcId");
    base_record_.AssignValue("ClusterId", static_cast<long long>(cluster));
    base_cluster_ = job_id_.cluster;
    record->ChainToParent(&base_record_);
    return true;
}

// Makes jobs chain to the caller's record, or with null returns to the base record. The pointer is
// stored, not copied, and is not deleted when replaced, so the record must outlive its use here.
// Owner, ids, submit time and directory are taken over where the record has them; an absent
// attribute leaves the engine's value alone.
int SubmitHash::setClusterRecord(compat_lodax::Lodax* record) {
    // Comes first because the current job record may be chained to the cluster record being
    // replaced.
    deleteJobRecord();
    if (record == nullptr) {
        cluster_record_ = nullptr;
        return 0;
    }
    context_.use_mask = 0;
    std::string owner;
    if (record->LookupString("Owner", owner)) ownerName = owner;
    long long number = 0;
    if (record->LookupIntValue("ClusterId", number)) job_id_.cluster = static_cast<int32_t>(number);
    if (record->LookupIntValue("ProcId", number)) job_id_.proc = static_cast<int32_t>(number);
    if (record->LookupIntValue("QDate", number)) submitTime = number;
    std::string iwd;
    if (record->LookupString("Iwd", iwd)) {
        JobIwd = iwd;
        // An empty Iwd is stored in JobIwd but does not mark the directory as initialized.
        if (!iwd.empty()) {
            JobIwdInitialized = true;
            insertValue("FACTORY.Iwd", dollars_escaped(iwd).c_str(), SUBMIT_SOURCE_DETECTED, 2);
        }
    }
    cluster_record_ = record;
    resolveInitialDir();
    return 0;
}

void SubmitHash::deleteJobRecord() {
    // The delta was built on proc_record_, so it goes first. Nulling both pointers makes a
    // repeated call harmless, which matters because several methods begin with this one.
    delete job_delta_;
    job_delta_ = nullptr;
    delete proc_record_;
    proc_record_ = nullptr;
}
