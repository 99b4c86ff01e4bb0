// The job's Requirements and Rank.  The user's requirement is completed
// with a clause for everything the job needs that the user's text does not
// mention: platform, disk, memory, cores, custom resources, the tool
// daemon, the encrypted execute directory, MPI, file transfer or a shared
// file system with the transfer plugins its URLs need, deferral and
// run-as-owner; virtual-machine jobs get the hypervisor clauses of
// addVmRequirementClauses.
//
// "Mentioned" means: among the text's target references (what a record
// holding only RequestMemory and CkptArch cannot resolve, and every TARGET.
// reference), compared case-insensitively.  Grid jobs get no clauses.
#include <set>
#include <string>

#include "lodax/attribute_reference.h"
#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/operation.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"
#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/config_value_parsers.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/submit/submit_utils.h"

namespace {

const char* const kOpSysNames[] = {"OpSys",          "OpSysAndVer", "OpSysLongName",
                                   "OpSysShortName", "OpSysName",   "OpSysLegacy"};
const char kFileSystemClause[] = "(TARGET.FileSystemDomain == MY.FileSystemDomain)";

// A configuration value, else the fallback key's when the first is unset
// or empty; empty when neither has one.
std::string param_with_fallback(SubmitHash& hash, const char* key, const char* fallback) {
    MallocText value(key != nullptr ? hash.configValue(key) : nullptr);
    if ((!value || value.get()[0] == '\0') && fallback != nullptr) value.reset(hash.configValue(fallback));
    return value ? value.get() : "";
}

// True when the record's attribute evaluates on its own (no other
// attribute in scope) to a number not above the limit.
bool evaluates_to_at_most(const lodax::ExprTree& expr, const char* name, double limit) {
    compat_lodax::Lodax alone;
    if (!alone.InsertExpr(name, expr.Copy())) return false;
    lodax::Value value;
    double number = 0;
    return alone.EvaluateAttr(name, nullptr, value) && value.IsNumeric(number) && number <= limit;
}

// Functions whose result their arguments alone fix (no clock, no random
// numbers, no other attribute read through a text).
const char* const kSteadyFunctions[] = {"isundefined", "iserror", "isstring", "isinteger", "isreal",    "isboolean",
                                        "int",         "real",    "floor",    "ceil",      "ceiling",   "round",
                                        "min",         "max",     "pow",      "quantize",  "ifThenElse"};

bool is_steady_function(const std::string& name) {
    for (const char* steady : kSteadyFunctions) {
        if (ascii_stricmp(name.c_str(), steady) == 0) return true;
    }
    return false;
}

// True when evaluating the expression alone gives the same value every
// time (under the same evaluation rules and step limit): literals,
// references, operators and steady functions only.
bool evaluates_steadily(const lodax::ExprTree* expr) {
    if (expr == nullptr) return true;
    switch (expr->NodeKind()) {
        case lodax::ExprTree::LITERAL_NODE: return true;
        case lodax::ExprTree::ATTRREF_NODE: {
            lodax::ExprTree* scope = nullptr;
            std::string name;
            bool absolute = false;
            static_cast<const lodax::AttributeReference*>(expr)->GetParts(scope, name, absolute);
            // Under the older rules CurrentTime is the clock.
            return lodax::ScopeWordOf(name) != lodax::kScopeWordCurrentTime && evaluates_steadily(scope);
        }
        case lodax::ExprTree::OP_NODE: {
            lodax::Operation::OpKind kind = lodax::Operation::NoOp;
            lodax::ExprTree *first = nullptr, *second = nullptr, *third = nullptr;
            static_cast<const lodax::Operation*>(expr)->GetParts(kind, first, second, third);
            return evaluates_steadily(first) && evaluates_steadily(second) && evaluates_steadily(third);
        }
        case lodax::ExprTree::FN_CALL_NODE: {
            std::string name;
            lodax::ArgumentList arguments;
            static_cast<const lodax::FunctionCall*>(expr)->GetParts(name, arguments);
            if (!is_steady_function(name)) return false;
            for (const lodax::ExprTree* argument : arguments) {
                if (!evaluates_steadily(argument)) return false;
            }
            return true;
        }
        default: return false;
    }
}

void add_scheme(std::set<std::string>& schemes, const char* text) {
    if (url_scheme_end(text) != nullptr) schemes.insert(url_scheme(text).c_str());
}

}  // namespace

// A read of the job record (see noteRecordRead).
bool SubmitHash::evaluatesToAtMost(const char* name, double limit) {
    bool steady = false;
    const bool answer = boundAnswer(name, limit, steady);
    if (RecordRead* read = noteRecordRead(RecordRead::kAtMost, name)) {
        read->limit = limit;
        read->answer = answer;
        noteBaseAnswer(*read, steady);
    }
    return answer;
}

// The answer for an expression equal to the last one evaluated for the
// name is kept while the configuration is unchanged, when evaluating it
// alone gives the same value every time (steady: absent, or such an
// expression).
bool SubmitHash::boundAnswer(const char* name, double limit, bool& steady) {
    steady = true;
    const lodax::ExprTree* found = proc_record_->Lookup(name);
    if (found == nullptr) return false;
    const lodax::ExprTree* expr = skip_expr_envelope(found);
    const uint64_t count = config_change_count();
    KeptBound* kept = nullptr;
    for (KeptBound& bound : kept_bounds_) {
        if (bound.name == name && bound.limit == limit) kept = &bound;
    }
    const bool old_rules = lodax::OldRecordSemantics();
    const long long step_limit = lodax::EvaluationStepLimit();
    if (kept != nullptr && kept->change_count == count && kept->old_rules == old_rules &&
        kept->step_limit == step_limit && kept->expr->StructurallyEqual(expr)) {
        return kept->answer;
    }
    const bool answer = evaluates_to_at_most(*found, name, limit);
    steady = evaluates_steadily(expr);
    if (!steady) return answer;
    std::unique_ptr<lodax::ExprTree> copy(expr->Copy());
    if (!copy) return answer;
    if (kept == nullptr) {
        kept_bounds_.emplace_back();
        kept = &kept_bounds_.back();
        kept->name = name;
        kept->limit = limit;
    }
    kept->change_count = count;
    kept->old_rules = old_rules;
    kept->step_limit = step_limit;
    kept->expr = std::move(copy);
    kept->answer = answer;
    return answer;
}

// The state of one run of applyRequirements: the text built so far and
// the target references of the user's part of it.
class SubmitHash::RequirementsSteps {
public:
    explicit RequirementsSteps(SubmitHash& hash) : h_(hash) {}
    int run();

private:
    void readUserText();
    void collectReferences();
    bool mentioned(const char* name) const { return references_.count(name) != 0; }
    void addAnd(const std::string& clause) { text_ += (text_.empty() ? "" : " && ") + clause; }
    void addPlatformClauses();
    void addDiskClause();
    void addMemoryClause();
    void addCpusClause();
    void addCustomResourceClauses();
    void addFeatureClauses();
    void addFileTransferClause();
    std::string pluginMethodClauses() const;
    void addDeferralClause();
    void addRunAsOwnerClause();
    int write();

    SubmitHash& h_;
    std::string text_;
    bool user_given_ = false;
    lodax::AttrNameSet references_;
};

int SubmitHash::RequirementsSteps::run() {
    readUserText();
    if (h_.jobUniverse == kUniverseGrid) {
        if (text_.empty()) text_ = "TRUE";
        return write();
    }
    collectReferences();
    addPlatformClauses();
    addDiskClause();
    addMemoryClause();
    addCpusClause();
    addCustomResourceClauses();
    addFeatureClauses();
    if (universe_transfers_files(h_.jobUniverse)) addFileTransferClause();
    addDeferralClause();
    addRunAsOwnerClause();
    return write();
}

// The user's requirements and the configured text appended to them.
void SubmitHash::RequirementsSteps::readUserText() {
    if (MallocText given{h_.expandedValue("requirements")}) {
        text_ = std::string("(") + given.get() + ")";
        user_given_ = true;
    }
    const char* append_key = h_.jobUniverse == kUniverseVanilla ? "APPEND_REQ_VANILLA"
                             : h_.jobUniverse == kUniverseVm    ? "APPEND_REQ_VM"
                                                                : nullptr;
    MallocText append(append_key != nullptr ? h_.configValue(append_key) : nullptr);
    if (!append) append.reset(h_.configValue("APPEND_REQUIREMENTS"));
    if (append) text_ += (text_.empty() ? "(" : " && (") + std::string(append.get()) + ")";
}

void SubmitHash::RequirementsSteps::collectReferences() {
    if (text_.empty()) return;
    compat_lodax::Lodax resolvable;
    resolvable.AssignValue("RequestMemory", 0LL);
    resolvable.AssignValue("CkptArch", 0LL);
    lodax::AttrNameSet internal;
    collect_expr_references(text_.c_str(), &resolvable, &internal, &references_);
}

// The machine the job runs on: java, the hypervisor, docker, or the
// architecture and operating system of the submitting machine.
void SubmitHash::RequirementsSteps::addPlatformClauses() {
    const bool mentions_arch = mentioned("Arch") || h_.isDockerJob;
    bool mentions_opsys = h_.isDockerJob;
    for (const char* name : kOpSysNames) mentions_opsys = mentions_opsys || mentioned(name);
    MallocText arch(h_.expandedValue("ARCH"));
    MallocText opsys(h_.expandedValue("OPSYS"));
    const std::string arch_clause = std::string("(TARGET.Arch == \"") + (arch ? arch.get() : "") + "\")";
    if (h_.jobUniverse == kUniverseJava) {
        addAnd("TARGET.HasJava");
    } else if (h_.jobUniverse == kUniverseVm) {
        if (!mentions_arch) addAnd(arch_clause);
        if (!mentioned("HasVM")) text_ += "&& (TARGET.HasVM =?= true)";
        if (!mentioned("VM_Type")) text_ += " && (TARGET.VM_Type == MY.JobVMType)";
        if (!mentioned("VM_AvailNum")) text_ += " && (TARGET.VM_AvailNum > 0)";
    } else if (h_.isDockerJob) {
        addAnd("TARGET.HasDocker");
    } else {
        if (!mentions_arch) addAnd(arch_clause);
        if (!mentions_opsys) text_ += std::string(" && (TARGET.OpSys == \"") + (opsys ? opsys.get() : "") + "\")";
    }
}

void SubmitHash::RequirementsSteps::addDiskClause() {
    const bool has_request_disk = h_.jobHas("RequestDisk");
    if (!mentioned("Disk")) {
        if (has_request_disk) {
            if (!h_.evaluatesToAtMost("RequestDisk", 0)) text_ += " && (TARGET.Disk >= RequestDisk)";
        } else {
            text_ += h_.jobUniverse == kUniverseVm ? " && (TARGET.TotalDisk >= DiskUsage)"
                                                   : " && (TARGET.Disk >= DiskUsage)";
        }
        return;
    }
    if (h_.jobUniverse == kUniverseVm) return;
    if (has_request_disk) text_ += " && (TARGET.Disk >= RequestDisk)";
    if (!h_.warnedDiskRequirement && param_get_bool("ENABLE_DEPRECATION_WARNINGS", true)) {
        h_.addWarning(stderr,
                      "Your Requirements expression refers to TARGET.Disk. This is obsolete. Set request_disk and "
                      "varkel_submit will modify the Requirements expression as needed.\n");
        h_.warnedDiskRequirement = true;
    }
}

void SubmitHash::RequirementsSteps::addMemoryClause() {
    if (h_.jobUniverse == kUniverseVm) return;
    if (h_.jobHas("RequestMemory") && !h_.evaluatesToAtMost("RequestMemory", 1)) {
        text_ += " && (TARGET.Memory >= RequestMemory)";
    }
    if (mentioned("Memory") && !h_.warnedMemoryRequirement && param_get_bool("ENABLE_DEPRECATION_WARNINGS", true)) {
        h_.addWarning(stderr,
                      "your Requirements expression refers to TARGET.Memory. This is obsolete. Set request_memory "
                      "and varkel_submit will modify the Requirements expression as needed.\n");
        h_.warnedMemoryRequirement = true;
    }
}

void SubmitHash::RequirementsSteps::addCpusClause() {
    if (!mentioned("Cpus") && h_.jobHas("RequestCpus") && !h_.evaluatesToAtMost("RequestCpus", 1)) {
        text_ += " && (TARGET.Cpus >= RequestCpus)";
    }
}

// A clause per custom resource request: a match for a text request, a
// minimum for a number above 0.
void SubmitHash::RequirementsSteps::addCustomResourceClauses() {
    for (const std::string& key : h_.customRequestKeys()) {
        // A request that expands to nothing was not written, so it gets no clause.
        MallocText expanded(h_.expandedValue(key.c_str()));
        if (!expanded) continue;
        const std::string tag = key.substr(8);
        if (h_.stringRequestNames.count(tag) != 0) {
            text_ += " && regexp(Request" + tag + ", TARGET." + tag + ")";
            continue;
        }
        const char* raw = macro_lookup(key.c_str(), h_.macroSet(), h_.lookupContext());
        double number = 0;
        if (raw != nullptr && parse_config_double(raw, number, nullptr, nullptr, nullptr) && number <= 0) continue;
        text_ += " && (TARGET." + tag + " >= Request" + tag + ")";
    }
}

// The tool daemon, the encrypted execute directory and MPI.
void SubmitHash::RequirementsSteps::addFeatureClauses() {
    if (!mentioned("HasTDP") && h_.jobHas("ToolDaemonCmd")) text_ += " && TARGET.HasTDP";
    bool encrypt_execute = false;
    if (!mentioned("EncryptExecuteDirectory") && h_.jobBool("EncryptExecuteDirectory", encrypt_execute) &&
        encrypt_execute) {
        text_ += " && TARGET.HasEncryptExecuteDirectory";
    }
    if (h_.jobUniverse == kUniverseMpi && !mentioned("HasMPI")) text_ += " && TARGET.HasMPI";
}

// A shared file system, file transfer (with per-file encryption and the
// plugins the URLs need), or either where IF_NEEDED allows both.
void SubmitHash::RequirementsSteps::addFileTransferClause() {
    std::string transfer_clause = "TARGET.HasFileTransfer";
    if (!mentioned("HasPerFileEncryption")) {
        for (const char* name :
             {"EncryptInputFiles", "EncryptOutputFiles", "DontEncryptInputFiles", "DontEncryptOutputFiles"}) {
            if (h_.jobHas(name)) {
                transfer_clause += " && TARGET.HasPerFileEncryption";
                break;
            }
        }
    }
    std::string should_text;
    const int should = h_.jobString("ShouldTransferFiles", should_text) ? should_transfer_value(should_text.c_str())
                                                                        : kShouldTransferIfNeeded;
    if (should == kShouldTransferNo) {
        if (!mentioned("FileSystemDomain")) addAnd(kFileSystemClause);
        return;
    }
    if (mentioned("HasFileTransfer")) return;
    const std::string plugins = mentioned("HasFileTransferPluginMethods") ? "" : pluginMethodClauses();
    if (should == kShouldTransferIfNeeded && !mentioned("FileSystemDomain")) {
        text_ += std::string(" && (") + kFileSystemClause + " || (" + transfer_clause + plugins + "))";
    } else {
        text_ += " && (" + transfer_clause + plugins + ")";
    }
}

// A plugin method per URL scheme among the inputs and the output
// destination.
std::string SubmitHash::RequirementsSteps::pluginMethodClauses() const {
    std::set<std::string> schemes;
    if (MallocText inputs{h_.expandedValue("transfer_input_files", "TransferInputFiles")}) {
        StringList entries(inputs.get(), ",");
        entries.rewind();
        while (const char* entry = entries.next()) add_scheme(schemes, entry);
    }
    if (MallocText destination{h_.expandedValue("output_destination", "OutputDestination")}) {
        add_scheme(schemes, destination.get());
    }
    std::string plugins;
    for (const std::string& scheme : schemes) {
        plugins += " && stringListIMember(\"" + scheme + "\",TARGET.HasFileTransferPluginMethods)";
    }
    return plugins;
}

void SubmitHash::RequirementsSteps::addDeferralClause() {
    if (!h_.hasDeferralAttrs()) return;
    if (h_.jobUniverse != kUniverseLocal) text_ += " && TARGET.HasJobDeferral";
    MyString deferral;
    deferral.format("( ( time() + %s ) >= ( %s - %s ) ) && ( time() < ( %s + %s ) )", "TovrinInterval", "DeferralTime",
                    "DeferralPrepTime", "DeferralTime", "DeferralWindow");
    text_ += std::string(" && (") + deferral.c_str() + ")";
}

void SubmitHash::RequirementsSteps::addRunAsOwnerClause() {
    const char* host = h_.runAsOwnerCredHost;
    if (host == nullptr) return;
    text_ += " && (TARGET.HasWindowsRunAsOwner";
    if (!mentioned("LocalPemrod")) text_ += std::string(" && (TARGET.LocalPemrod =?= \"") + host + "\")";
    text_ += ")";
}

// The clauses added are well formed: an expression that does not parse is
// the user's requirements' fault, not that of the setting read last for a
// clause, and the failure names that keyword.
int SubmitHash::RequirementsSteps::write() {
    h_.lastRequirements = text_.c_str();
    const bool first_failure = h_.failed_keyword_.empty();
    if (h_.writeJobExpr("Requirements", text_.c_str()) != 0 && first_failure && user_given_) {
        h_.failed_keyword_ = "requirements";
    }
    return h_.abortCode;
}

int SubmitHash::applyRequirements() {
    if (abortCode) return abortCode;
    return RequirementsSteps(*this).run();
}

int SubmitHash::addVmRequirementClauses(std::string& clauses, bool checkpoint, bool networking,
                                        const char* networking_type, bool hardware_vt, bool needs_shared_fs) {
    if (jobUniverse != kUniverseVm) return 0;
    if (needs_shared_fs) {
        clauses += std::string(" && ") + kFileSystemClause;
        if (proc_record_->Lookup("FileSystemDomain") == nullptr) {
            MallocText domain(configValue("FILESYSTEM_DOMAIN"));
            if (!writeJobString("FileSystemDomain", domain ? domain.get() : "")) return abortCode;
        }
    }
    if (ascii_stricmp(vmType.c_str(), "xen") != 0) clauses += " && (TARGET.TotalMemory >= MY.JobVMMemory)";
    clauses += " && (TARGET.VM_Memory >= MY.JobVMMemory)";
    if (hardware_vt) clauses += " && (TARGET.VM_HardwareVT)";
    if (networking) {
        clauses += " && (TARGET.VM_Networking)";
        if (networking_type != nullptr && networking_type[0] != '\0') {
            clauses +=
                std::string(" && ( stringListIMember(\"") + networking_type + "\",TARGET.VM_Networking_Types,\",\")) ";
        }
    }
    if (checkpoint) {
        clauses += " && ((MY.CkptArch == Arch) || (MY.CkptArch =?= UNDEFINED))";
        clauses +=
            " && ((MY.VM_CkptMac =?= UNDEFINED) || (TARGET.VM_All_Guest_Macs =?= UNDEFINED) || "
            "( stringListIMember(MY.VM_CkptMac, TARGET.VM_All_Guest_Macs, \",\") == FALSE )) ";
    }
    return abortCode;
}

int SubmitHash::applyRank() {
    if (abortCode) return abortCode;
    MallocText preferences(expandedValue("preferences"));
    MallocText rank(expandedValue("rank"));
    const bool vanilla = jobUniverse == kUniverseVanilla;
    const std::string default_rank = vanilla ? param_with_fallback(*this, "DEFAULT_RANK_VANILLA", "DEFAULT_RANK")
                                             : param_with_fallback(*this, "DEFAULT_RANK", nullptr);
    const std::string append = vanilla ? param_with_fallback(*this, "APPEND_RANK_VANILLA", "APPEND_RANK")
                                       : param_with_fallback(*this, "APPEND_RANK", nullptr);
    if (preferences && rank) {
        addError(stderr, "preferences and rank may not both be specified for a job\n");
        abortCode = 1;
        return abortCode;
    }
    std::string text;
    if (!append.empty() && (preferences || rank || !default_rank.empty())) text = "(";
    if (preferences) {
        text += preferences.get();
    } else if (rank) {
        text += rank.get();
    } else {
        text += default_rank;
    }
    if (!append.empty()) text += (text.empty() ? "(" : ") + (") + append + ")";
    if (text.empty()) {
        writeJobReal("Rank", 0.0);
    } else {
        writeJobExpr("Rank", text.c_str());
    }
    return abortCode;
}
