// Keyword steps replayed for later jobs: the steps of the replayable set
// read only the engine's kept lookups, kept configuration values and the
// fields of ReplayInputs, and write only through the writers.  A run of one
// that read nothing but kept answers, reported nothing and set no abort is
// logged as its writer calls; a later job whose macro set, configuration
// and inputs are where they were gets those calls again (the same calls, so
// the comparison with the parent record and the order come out as the
// step's own), and the step runs again whenever any of them moved.
//
// A step that reads the directory, a file, the check callback, the job's
// id or any other engine field, or that reports, prints or keeps anything
// outside the record, is not in the set.  One that reads the job record
// does so through jobHas, jobBool, jobString or evaluatesToAtMost: each
// read of a logged run is noted with its answer, and a replay reads each
// again before it replays the writes (a read made after the step's own
// first write drops the log).
#include <algorithm>
#include <cstdio>

#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/submit/submit_utils.h"

// The steps the step table marks replayable each read lookups,
// configuration values and at most the fields of ReplayInputs: the universe, the remote and interactive flags, whether
// files are checked, the target version, the submission time, the warned
// flags of the lease and notify_user warnings, and the image-size step's
// inputs.  The tool-daemon step also keeps the daemon's
// command and input on the engine: texts its lookups fix, so that the
// texts a run left are the ones a replay would set (any run of the step
// records a log anew).  A nice user's step reads the job record, and is
// replayed only from a run that was not for one; the image-size step
// reads the executable's size kept on the engine (an input, with the
// transfer inputs' size and whether the proc number is below 1) and reads
// the job record and the file only for a first proc or an unknown size.
// The
// streams and the event logs are replayed only from a run that read no
// path or file (a stream of /dev/null or none, no event log): any such
// read moves outside_reads_.  The requirements step reads the job record
// through the noted reads, and the Docker flag, the warned flags of the
// disk and memory warnings, the run-as-owner host and the names of the
// text requests: a replay finds them where the logged run did, and sets
// lastRequirements as the run left it.  The file-transfer step reads the
// job record through the noted reads (its reads after its first write,
// those of a tool daemon's inputs and of the streams renamed for an older
// queue, drop the log), and whether a tool daemon's files are kept on the
// engine; any input or output file it names, and the search for an MPI
// job's library, are outside reads.  The transfer inputs' size it leaves is
// one of ReplayInputs: a logged run left it where it found it, so a replay,
// which runs only with it there, leaves it as the run would.  The deferral
// step reads the cron and deferral attributes through jobHas; a deferral
// value it writes is checked by evaluating it in the job record, an
// outside read.  The proxy step reads the grid type and the proxy password
// (which it sets from the description when there is none: a run that sets
// it is not logged); the proxy file's path and the default proxy are
// outside reads.  The host-count step reads the universe; the caller's
// check of the executable it makes (whether there is one is an input) is an
// outside read.
bool SubmitHash::is_replayable_step(int index) { return kKeywordSteps[index].replayable; }

SubmitHash::ReplayInputs SubmitHash::replayInputs() const {
    return ReplayInputs{jobUniverse,      isRemoteSubmit,   isInteractive,       warnedLeaseDuration,
                        warnedNotifyUser, skipFileChecks,   target_generation_,  job_id_.proc < 1,
                        submitTime,       executableSizeKb, transferInputSizeKb, fileCheckCallback != nullptr};
}

void SubmitHash::noteTargetVersion() {
    if (last_target_version_ == targetVersion) return;
    last_target_version_ = targetVersion;
    ++target_generation_;
}

// What a log is checked against is read again only after a step ran: a
// replay changes none of it.  index 0 begins a job.
void SubmitHash::runKeywordStep(int index) {
    if (step_logs_.empty()) {
        step_logs_.resize(static_cast<size_t>(kKeywordStepCount));
        for (int i = 0; i < kKeywordStepCount; ++i) {
            StepLog& log = step_logs_[static_cast<size_t>(i)];
            log.replayable = is_replayable_step(i);
            log.requirements = kKeywordSteps[i].step == &SubmitHash::applyRequirements;
            log.file_transfer = kKeywordSteps[i].step == &SubmitHash::applyFileTransfer;
            log.proxy = kKeywordSteps[i].step == &SubmitHash::applyProxy;
        }
    }
    if (index == 0) {
        readings_.known = false;
        noteTargetVersion();
    }
    StepLog& log = step_logs_[static_cast<size_t>(index)];
    if (abortCode != 0 || !log.replayable || !step_replay_) {
        readings_.known = false;
        (this->*kKeywordSteps[index].step)();
        return;
    }
    if (!readings_.known) refreshReadings();
    if (log.valid && readingsMatch(log) && logStillHolds(log)) {
        replayKeywordStep(log);
        return;
    }
    readings_.known = false;
    recordKeywordStep(index, log);
}

// The epoch moves only when a reading differs from the one before, so a
// log found equal to the readings once is not compared again until then.
void SubmitHash::refreshReadings() {
    const KeptState state = keptState();
    const uint64_t config_count = config_change_count();
    const ReplayInputs inputs = replayInputs();
    if (readings_.epoch == 0 || !(state == readings_.state) || config_count != readings_.config_count ||
        !(inputs == readings_.inputs)) {
        readings_.state = state;
        readings_.config_count = config_count;
        readings_.inputs = inputs;
        readings_.epoch = ++readings_epochs_;
    }
    readings_.known = true;
}

bool SubmitHash::readingsMatch(StepLog& log) {
    if (log.matched_epoch == readings_.epoch) return true;
    if (!(log.state == readings_.state && log.config_count == readings_.config_count &&
          log.inputs == readings_.inputs)) {
        return false;
    }
    log.matched_epoch = readings_.epoch;
    return true;
}

// The step's own fields and the job record's answers, as the logged run
// found them.
bool SubmitHash::logStillHolds(const StepLog& log) {
    if (log.requirements && !requirementsFieldsHold(log.fields)) return false;
    if (log.file_transfer && log.tool_daemon_files != hasToolDaemonFiles()) return false;
    if (log.proxy && !proxyFieldsHold(log)) return false;
    if (readsStillViaBase(log)) return true;
    for (const RecordRead& read : log.reads) {
        if (!recordReadHolds(read)) return false;
    }
    return true;
}

// Whether the reads all hold as recordReadHolds finds each through the
// base record, in one test: the base record at the count they saw, the
// job record holding no attribute of its own, the same evaluation rules.
void SubmitHash::noteReadsViaBase(StepLog& log) {
    log.reads_via_base = !log.reads.empty();
    if (!log.reads_via_base) return;
    const RecordRead& first = log.reads.front();
    for (const RecordRead& read : log.reads) {
        if (!read.via_base || read.base_count != first.base_count || read.old_rules != first.old_rules ||
            read.step_limit != first.step_limit) {
            log.reads_via_base = false;
        }
    }
    if (!log.reads_via_base) return;
    log.base_count = first.base_count;
    log.old_rules = first.old_rules;
    log.step_limit = first.step_limit;
}

bool SubmitHash::readsStillViaBase(const StepLog& log) const {
    return log.reads_via_base && log.base_count == base_record_.ChangeCount() && proc_record_->size() == 0 &&
           proc_record_->ChainedParent() == &base_record_ && base_record_.ChainedParent() == nullptr &&
           log.old_rules == lodax::OldRecordSemantics() && log.step_limit == lodax::EvaluationStepLimit();
}

// Runs the step with its writer calls logged; the log is kept only when
// every read of the run was a kept answer and the run reported nothing.
void SubmitHash::recordKeywordStep(int index, StepLog& log) {
    log.valid = false;
    log.matched_epoch = 0;
    log.writes.clear();
    log.reads.clear();
    if (log.requirements) keepRequirementsFields(log.fields);
    log.tool_daemon_files = hasToolDaemonFiles();
    if (log.proxy) {
        log.grid_type = gridType.c_str();
        log.proxy_password = myProxyPassword.c_str();
    }
    log.state = keptState();
    log.config_count = config_change_count();
    log.inputs = replayInputs();
    const uint32_t unkept_before = unkept_reads_;
    const uint32_t outside_before = outside_reads_;
    const uint32_t messages_before = messages_added_;
    const uint32_t notes_before = keyword_notes_;
    struct Recording {
        StepLog*& at;
        Recording(StepLog*& recording, StepLog& log) : at(recording) { at = &log; }
        ~Recording() { at = nullptr; }
    };
    {
        Recording recording(recording_, log);
        (this->*kKeywordSteps[index].step)();
    }
    if (abortCode != 0 || unkept_reads_ != unkept_before || outside_reads_ != outside_before ||
        messages_added_ != messages_before || !(log.state == keptState()) ||
        log.config_count != config_change_count() || !(log.inputs == replayInputs()) ||
        (log.requirements && !requirementsFieldsHold(log.fields)) || log.tool_daemon_files != hasToolDaemonFiles() ||
        (log.proxy && !proxyFieldsHold(log))) {
        log.writes.clear();
        log.reads.clear();
        return;
    }
    if (log.requirements) log.last_requirements = lastRequirements.c_str();
    log.notes_keyword = keyword_notes_ != notes_before;
    log.keyword_fixed = last_keyword_fixed_;
    log.keyword_read = last_keyword_fixed_ != nullptr ? std::string() : last_keyword_read_;
    noteReadsViaBase(log);
    log.valid = true;
}

void SubmitHash::replayKeywordStep(StepLog& log) {
    if (log.requirements && log.last_requirements != lastRequirements.c_str()) {
        lastRequirements = log.last_requirements.c_str();
    }
    for (LoggedWrite& write : log.writes) {
        replayWrite(write);
        if (abortCode != 0) return;
    }
    if (!log.notes_keyword) return;
    last_keyword_fixed_ = log.keyword_fixed;
    if (log.keyword_fixed == nullptr) last_keyword_read_ = log.keyword_read;
}

// A write that equalled the base record's value, while the job's record is
// chained to the base record and that record has not changed since, only
// lets the base record's value show again, as the writer would.  (The base
// record is the engine's own: no other record can take its address, and
// every change of it moves its count.)
void SubmitHash::replayWrite(LoggedWrite& write) {
    const bool on_base = proc_record_->ChainedParent() == &base_record_ && base_record_.ChainedParent() == nullptr;
    if (on_base && write.equals_base && write.base_count == base_record_.ChangeCount()) {
        // A record without attributes of its own has none to drop (the
        // steps before the arguments mostly leave it so).
        if (proc_record_->size() != 0) proc_record_->RemoveChainedDuplicate(write.name, false);
        return;
    }
    job_delta_->clearShowedParent();
    callWriter(write);
    write.equals_base = on_base && job_delta_->showedParent();
    write.base_count = base_record_.ChangeCount();
}

void SubmitHash::callWriter(const LoggedWrite& write) {
    const char* name = write.name.c_str();
    switch (write.kind) {
        case LoggedWrite::kString: writeJobString(name, write.text.c_str()); return;
        case LoggedWrite::kInt: writeJobInt(name, write.number); return;
        case LoggedWrite::kReal: writeJobReal(name, write.real); return;
        case LoggedWrite::kBool: writeJobBool(name, write.number != 0); return;
        case LoggedWrite::kExpr:
            // As writeJobExpr does with the tree it parsed from the text.
            if (!job_delta_->insertCopy(name, *write.tree)) {
                addError(stderr, "Unable to insert expression: %s = %s\n", name, write.text.c_str());
                abortCode = 1;
            }
            return;
    }
}

SubmitHash::LoggedWrite* SubmitHash::logWrite(LoggedWrite::Kind kind, const char* name) {
    // A write without a name is never replayed.
    if (name == nullptr) ++unkept_reads_;
    recording_->writes.emplace_back();
    LoggedWrite& write = recording_->writes.back();
    write.kind = kind;
    write.name = name != nullptr ? name : "";
    return &write;
}

// ---------------------------------------------------------------- the job record's reads

bool SubmitHash::jobHas(const char* name) {
    const bool found = proc_record_->Lookup(name) != nullptr;
    if (RecordRead* read = noteRecordRead(RecordRead::kPresent, name)) {
        read->answer = found;
        noteBaseAnswer(*read, true);
    }
    return found;
}

namespace {

// Evaluating the expression in any record gives the same value.
bool is_literal(const lodax::ExprTree* expr) {
    const lodax::ExprTree* inner = skip_expr_envelope(expr);
    return inner == nullptr || inner->NodeKind() == lodax::ExprTree::LITERAL_NODE;
}

}  // namespace

bool SubmitHash::jobBool(const char* name, bool& value) {
    const bool found = proc_record_->LookupBoolValue(name, value);
    if (RecordRead* read = noteRecordRead(RecordRead::kBool, name)) {
        read->answer = found;
        read->value = found && value;
        noteBaseAnswer(*read, is_literal(proc_record_->Lookup(name)));
    }
    return found;
}

bool SubmitHash::jobString(const char* name, std::string& value) {
    const bool found = proc_record_->LookupString(name, value);
    if (RecordRead* read = noteRecordRead(RecordRead::kString, name)) {
        read->answer = found;
        if (found) read->text = value;
        noteBaseAnswer(*read, is_literal(proc_record_->Lookup(name)));
    }
    return found;
}

// The job record holds no attribute of the name and is chained to the
// base record alone: the base record answers for it.
bool SubmitHash::answeredByBase(const std::string& name) const {
    return proc_record_->ChainedParent() == &base_record_ && base_record_.ChainedParent() == nullptr &&
           (proc_record_->size() == 0 || proc_record_->LookupLocal(name) == nullptr);
}

// fixed_by_expression: the answer follows from the expression found (or
// its absence) alone.  The base record is the engine's own: no other record
// can take its address, and every change of it moves its count.
void SubmitHash::noteBaseAnswer(RecordRead& read, bool fixed_by_expression) {
    read.via_base = fixed_by_expression && answeredByBase(read.name);
    read.base_count = base_record_.ChangeCount();
    read.old_rules = lodax::OldRecordSemantics();
    read.step_limit = lodax::EvaluationStepLimit();
}

// Null when no run is logged.  A read after the step's own first write
// would be checked at a replay before that write: the run is not kept.
SubmitHash::RecordRead* SubmitHash::noteRecordRead(RecordRead::Kind kind, const char* name) {
    if (recording_ == nullptr) return nullptr;
    if (!recording_->writes.empty()) {
        noteOutsideRead();
        return nullptr;
    }
    recording_->reads.emplace_back();
    RecordRead& read = recording_->reads.back();
    read.kind = kind;
    read.name = name;
    return &read;
}

bool SubmitHash::recordReadHolds(const RecordRead& read) {
    if (read.via_base && read.base_count == base_record_.ChangeCount() && answeredByBase(read.name) &&
        (read.kind != RecordRead::kAtMost ||
         (read.old_rules == lodax::OldRecordSemantics() && read.step_limit == lodax::EvaluationStepLimit()))) {
        return true;
    }
    const char* name = read.name.c_str();
    switch (read.kind) {
        case RecordRead::kPresent: return (proc_record_->Lookup(name) != nullptr) == read.answer;
        case RecordRead::kBool: {
            bool value = false;
            const bool found = proc_record_->LookupBoolValue(name, value);
            return found == read.answer && (found && value) == read.value;
        }
        case RecordRead::kString: {
            std::string text;
            const bool found = proc_record_->LookupString(name, text);
            return found == read.answer && (!found || text == read.text);
        }
        case RecordRead::kAtMost: return evaluatesToAtMost(name, read.limit) == read.answer;
    }
    return false;
}

bool SubmitHash::proxyFieldsHold(const StepLog& log) const {
    return log.grid_type == gridType.c_str() && log.proxy_password == myProxyPassword.c_str();
}

void SubmitHash::keepRequirementsFields(RequirementsFields& fields) const {
    fields.docker = isDockerJob;
    fields.warned_disk = warnedDiskRequirement;
    fields.warned_memory = warnedMemoryRequirement;
    fields.has_owner_host = runAsOwnerCredHost != nullptr;
    fields.owner_host = runAsOwnerCredHost != nullptr ? runAsOwnerCredHost : "";
    fields.string_requests = stringRequestNames;
}

bool SubmitHash::requirementsFieldsHold(const RequirementsFields& fields) const {
    if (fields.docker != isDockerJob || fields.warned_disk != warnedDiskRequirement ||
        fields.warned_memory != warnedMemoryRequirement || fields.has_owner_host != (runAsOwnerCredHost != nullptr)) {
        return false;
    }
    if (runAsOwnerCredHost != nullptr && fields.owner_host != runAsOwnerCredHost) return false;
    return fields.string_requests.size() == stringRequestNames.size() &&
           std::equal(fields.string_requests.begin(), fields.string_requests.end(), stringRequestNames.begin());
}
