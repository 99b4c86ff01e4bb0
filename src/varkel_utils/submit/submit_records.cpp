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

int SubmitHash::buildBaseRecord(int64_t submit_time, const char* owner) {
    ownerName = "";
    if (owner != nullptr) ownerName = owner;
    deleteJobRecord();
    baseRecord_.Clear();
    baseCluster_ = 0;
    baseRecord_.SetOwnKind("Job");
    baseRecord_.SetTargetKind("Machine");

    submitTime = submit_time != 0 ? submit_time : clock_services().now();
    baseRecord_.AssignValue("QDate", static_cast<long long>(submitTime));
    baseRecord_.AssignValue("CompletionDate", 0LL);
    if (isRemoteSubmit || ownerName.empty()) {
        baseRecord_.AssignExprText("Owner", "Undefined");
    } else {
        baseRecord_.AssignValue("Owner", ownerName.c_str());
    }
    // No Windows domain exists here, so no NTDomain is published.
    if (param_get_bool("SUBMIT_PUBLISH_WINDOWS_OSVERSIONINFO", false)) publish_windows_version(baseRecord_);

    for (const char* name : kZeroReals) baseRecord_.AssignValue(name, 0.0);
    for (const char* name : kZeroInts) baseRecord_.AssignValue(name, 0LL);
    baseRecord_.AssignValue("ExitBySignal", false);

    AttrNameSet names;
    for (const char* key : {"SUBMIT_ATTRS", "SUBMIT_EXPRS", "SYSTEM_SUBMIT_ATTRS"}) param_names_into_set(key, names);
    for (const std::string& name : names) {
        if (name[0] == '+') {
            submitAttrNames.insert(name.substr(1));
        } else if (starts_with_nocase(name, "MY.")) {
            submitAttrNames.insert(name.substr(3));
        } else {
            MallocText value(param_get_string(name.c_str()));
            if (!value) continue;
            lodax::ExprTree* expr = nullptr;
            if (ParseLodaxExpr(value.get(), expr) != 0 || expr == nullptr || !baseRecord_.InsertExpr(name, expr)) {
                dprintf(D_ALWAYS, "could not insert SUBMIT_ATTR %s. did you forget to quote a string value?\n",
                        name.c_str());
            }
        }
    }

    baseRecord_.AssignValue("VarkelVersion", varkel_version_marker);
    baseRecord_.AssignValue("VarkelPlatform", varkel_platform_marker);
    return abortCode;
}

namespace {

// The decimal text of a number into a live buffer (any int fits).
void write_live_number(char* buffer, int value) {
    *std::to_chars(buffer, buffer + SUBMIT_LIVE_BUFFER_SIZE - 1, value).ptr = '\0';
}

}  // namespace

void SubmitHash::setLiveBuffers(int cluster, int proc, int item_index, int step) {
    liveNode_[0] = '\0';
    write_live_number(liveCluster_, cluster);
    write_live_number(liveProcess_, proc);
    write_live_number(liveRow_, item_index);
    write_live_number(liveStep_, step);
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
        CwdForOneJob(SubmitHash& building, bool calls_back)
            : engine(building), own_read(!building.cwdForBatch_ || calls_back) {
            if (own_read) engine.cwdRead_ = false;
            engine.cwdKept_ = true;
        }
        ~CwdForOneJob() {
            engine.cwdKept_ = false;
            if (own_read) engine.cwdRead_ = false;
        }
    } cwd_for_one_job(*this, callback != nullptr);
    jobId_ = id;
    isInteractive = interactive;
    isRemoteSubmit = remote;
    fileCheckCallback = callback;
    fileCheckArgument = callback_argument;
    setLiveBuffers(id.cluster, id.proc, item_index, step);

    deleteJobRecord();

    if (jobUniverse <= 0 || id.proc <= 0) {
        std::unique_ptr<compat_lodax::Lodax> universe_record(new compat_lodax::Lodax());
        std::unique_ptr<DeltaLodax> universe_delta(new DeltaLodax(universe_record.get()));
        procRecord_ = universe_record.get();
        jobDelta_ = universe_delta.get();
        applyUniverse();
        baseRecord_.AbsorbRecord(*universe_record);
        if (clusterRecord_ != nullptr) {
            long long universe = 0;
            if (!clusterRecord_->LookupIntValue("JobUniverse", universe) || universe != jobUniverse) {
                clusterRecord_->AbsorbRecord(*universe_record);
            }
        }
        procRecord_ = nullptr;
        jobDelta_ = nullptr;
    }

    if (jobUniverse == kUniverseParallel) {
        std::snprintf(liveNode_, SUBMIT_LIVE_BUFFER_SIZE, "%s", submit_parallel_node_marker);
    } else if (jobUniverse == kUniverseMpi) {
        std::snprintf(liveNode_, SUBMIT_LIVE_BUFFER_SIZE, "%s", submit_mpi_node_marker);
    }

    if (clusterRecord_ != nullptr) {
        procRecord_ = new compat_lodax::Lodax();
        procRecord_->ChainToParent(clusterRecord_);
    } else if (id.proc > 0 && baseCluster_ != 0) {
        procRecord_ = new compat_lodax::Lodax();
        procRecord_->ChainToParent(&baseRecord_);
    } else {
        procRecord_ = new compat_lodax::Lodax(baseRecord_);
    }
    jobDelta_ = new DeltaLodax(procRecord_);

    skipFileChecks = boolValue("skip_filechecks", nullptr, false);

    for (int index = 0; index < kKeywordStepCount; ++index) runKeywordStep(index);

    if (abortCode) {
        deleteJobRecord();
        return nullptr;
    }

    if (lodax::Lodax* parent = procRecord_->ChainedParent()) {
        if (procRecord_->LookupLocal("JobStatus") == nullptr && parent->Lookup("JobStatus") != nullptr) {
            procRecord_->CopyAttributeFrom("JobStatus", parent);
        }
    } else if (clusterRecord_ == nullptr && jobId_.cluster != baseCluster_) {
        foldJobIntoBase(jobId_.cluster, procRecord_);
    }
    return procRecord_;
}

SubmitHash::DirectoryForBatch::DirectoryForBatch(SubmitHash& engine) : engine_(engine) {
    engine_.cwdForBatch_ = true;
    engine_.cwdRead_ = false;
}

SubmitHash::DirectoryForBatch::~DirectoryForBatch() {
    engine_.cwdForBatch_ = false;
    engine_.cwdRead_ = false;
}

bool SubmitHash::foldJobIntoBase(int cluster, compat_lodax::Lodax* record) {
    if (clusterRecord_ != nullptr || record == nullptr) return false;
    record->DetachChain();
    long long proc = -1;
    if (!record->LookupIntValue("ProcId", proc) || proc < 0) return false;
    long long status = 1;
    const bool has_status = record->LookupIntValue("JobStatus", status);

    baseRecord_.AbsorbRecord(*record);
    record->Clear();
    record->AssignValue("ProcId", proc);
    if (has_status) record->AssignValue("JobStatus", status);

    baseRecord_.Delete("ProcId");
    baseRecord_.AssignValue("ClusterId", static_cast<long long>(cluster));
    baseCluster_ = jobId_.cluster;
    record->ChainToParent(&baseRecord_);
    return true;
}

int SubmitHash::setClusterRecord(compat_lodax::Lodax* record) {
    deleteJobRecord();
    if (record == nullptr) {
        clusterRecord_ = nullptr;
        return 0;
    }
    context_.use_mask = 0;
    std::string owner;
    if (record->LookupString("Owner", owner)) ownerName = owner;
    long long number = 0;
    if (record->LookupIntValue("ClusterId", number)) jobId_.cluster = static_cast<int32_t>(number);
    if (record->LookupIntValue("ProcId", number)) jobId_.proc = static_cast<int32_t>(number);
    if (record->LookupIntValue("QDate", number)) submitTime = number;
    std::string iwd;
    if (record->LookupString("Iwd", iwd)) {
        JobIwd = iwd;
        if (!iwd.empty()) {
            JobIwdInitialized = true;
            insertValue("FACTORY.Iwd", iwd.c_str(), SUBMIT_SOURCE_DETECTED, 2);
        }
    }
    clusterRecord_ = record;
    resolveInitialDir();
    return 0;
}

void SubmitHash::deleteJobRecord() {
    delete jobDelta_;
    jobDelta_ = nullptr;
    delete procRecord_;
    procRecord_ = nullptr;
}
