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

#include "lodax/lodax.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"
#include "varkel_utils/config/config_value_parsers.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/submit/submit_utils.h"

namespace {

const char* const kOpSysNames[] = {"OpSys",          "OpSysAndVer", "OpSysLongName",
                                   "OpSysShortName", "OpSysName",   "OpSysLegacy"};
const char kFileSystemClause[] = "(TARGET.FileSystemDomain == MY.FileSystemDomain)";

// A configuration value, else the fallback key's when the first is unset
// or empty; empty when neither has one.
std::string param_with_fallback(const char* key, const char* fallback) {
    MallocText value(key != nullptr ? param_get_string(key) : nullptr);
    if ((!value || value.get()[0] == '\0') && fallback != nullptr) value.reset(param_get_string(fallback));
    return value ? value.get() : "";
}

// True when the record's attribute evaluates on its own (no other
// attribute in scope) to a number not above the limit.
bool evaluates_to_at_most(const compat_lodax::Lodax& record, const char* name, double limit) {
    const lodax::ExprTree* expr = record.Lookup(name);
    if (expr == nullptr) return false;
    compat_lodax::Lodax alone;
    if (!alone.InsertExpr(name, expr->Copy())) return false;
    lodax::Value value;
    double number = 0;
    return alone.EvaluateAttr(name, nullptr, value) && value.IsNumeric(number) && number <= limit;
}

void add_scheme(std::set<std::string>& schemes, const char* text) {
    if (url_scheme_end(text) != nullptr) schemes.insert(url_scheme(text).c_str());
}

}  // namespace

int SubmitHash::applyRequirements() {
    if (abortCode) return abortCode;
    std::string text;
    if (MallocText given{expandedValue("requirements")}) text = std::string("(") + given.get() + ")";

    const char* append_key = jobUniverse == kUniverseVanilla ? "APPEND_REQ_VANILLA"
                             : jobUniverse == kUniverseVm    ? "APPEND_REQ_VM"
                                                             : nullptr;
    MallocText append(append_key != nullptr ? param_get_string(append_key) : nullptr);
    if (!append) append.reset(param_get_string("APPEND_REQUIREMENTS"));
    if (append) text += (text.empty() ? "(" : " && (") + std::string(append.get()) + ")";

    if (jobUniverse == kUniverseGrid) {
        if (text.empty()) text = "TRUE";
        lastRequirements = text.c_str();
        writeJobExpr("Requirements", text.c_str());
        return abortCode;
    }

    lodax::AttrNameSet references;
    if (!text.empty()) {
        compat_lodax::Lodax resolvable;
        resolvable.AssignValue("RequestMemory", 0LL);
        resolvable.AssignValue("CkptArch", 0LL);
        lodax::AttrNameSet internal;
        collect_expr_references(text.c_str(), &resolvable, &internal, &references);
    }
    auto mentioned = [&references](const char* name) { return references.count(name) != 0; };
    const bool transfers = universe_transfers_files(jobUniverse);
    bool mentions_arch = mentioned("Arch") || isDockerJob;
    bool mentions_opsys = isDockerJob;
    for (const char* name : kOpSysNames) mentions_opsys = mentions_opsys || mentioned(name);
    const bool mentions_disk = mentioned("Disk");
    const bool mentions_memory = mentioned("Memory");

    auto add_and = [&text](const std::string& clause) { text += (text.empty() ? "" : " && ") + clause; };
    MallocText arch(expandedValue("ARCH"));
    MallocText opsys(expandedValue("OPSYS"));
    const std::string arch_clause = std::string("(TARGET.Arch == \"") + (arch ? arch.get() : "") + "\")";
    if (jobUniverse == kUniverseJava) {
        add_and("TARGET.HasJava");
    } else if (jobUniverse == kUniverseVm) {
        if (!mentions_arch) add_and(arch_clause);
        if (!mentioned("HasVM")) text += "&& (TARGET.HasVM =?= true)";
        if (!mentioned("VM_Type")) text += " && (TARGET.VM_Type == MY.JobVMType)";
        if (!mentioned("VM_AvailNum")) text += " && (TARGET.VM_AvailNum > 0)";
    } else if (isDockerJob) {
        add_and("TARGET.HasDocker");
    } else {
        if (!mentions_arch) add_and(arch_clause);
        if (!mentions_opsys) text += std::string(" && (TARGET.OpSys == \"") + (opsys ? opsys.get() : "") + "\")";
    }

    const bool has_request_disk = procRecord_->Lookup("RequestDisk") != nullptr;
    if (!mentions_disk) {
        if (has_request_disk) {
            if (!evaluates_to_at_most(*procRecord_, "RequestDisk", 0)) text += " && (TARGET.Disk >= RequestDisk)";
        } else {
            text += jobUniverse == kUniverseVm ? " && (TARGET.TotalDisk >= DiskUsage)" : " && (TARGET.Disk >= DiskUsage)";
        }
    } else if (jobUniverse != kUniverseVm) {
        if (has_request_disk) text += " && (TARGET.Disk >= RequestDisk)";
        if (!warnedDiskRequirement && param_get_bool("ENABLE_DEPRECATION_WARNINGS", false)) {
            addWarning(stderr,
                       "Your Requirements expression refers to TARGET.Disk. This is obsolete. Set request_disk and "
                       "varkel_submit will modify the Requirements expression as needed.\n");
            warnedDiskRequirement = true;
        }
    }

    if (jobUniverse != kUniverseVm) {
        if (procRecord_->Lookup("RequestMemory") != nullptr &&
            !evaluates_to_at_most(*procRecord_, "RequestMemory", 1)) {
            text += " && (TARGET.Memory >= RequestMemory)";
        }
        if (mentions_memory && !warnedMemoryRequirement && param_get_bool("ENABLE_DEPRECATION_WARNINGS", false)) {
            addWarning(stderr,
                       "your Requirements expression refers to TARGET.Memory. This is obsolete. Set request_memory "
                       "and varkel_submit will modify the Requirements expression as needed.\n");
            warnedMemoryRequirement = true;
        }
    }

    if (!mentioned("Cpus") && procRecord_->Lookup("RequestCpus") != nullptr &&
        !evaluates_to_at_most(*procRecord_, "RequestCpus", 1)) {
        text += " && (TARGET.Cpus >= RequestCpus)";
    }

    for (const std::string& key : customRequestKeys()) {
        // A request that expands to nothing was not written, so it gets no clause.
        MallocText expanded(expandedValue(key.c_str()));
        if (!expanded) continue;
        const std::string tag = key.substr(8);
        if (stringRequestNames.count(tag) != 0) {
            text += " && regexp(Request" + tag + ", TARGET." + tag + ")";
            continue;
        }
        const char* raw = macro_lookup(key.c_str(), macroSet(), lookupContext());
        double number = 0;
        if (raw != nullptr && parse_config_double(raw, number, nullptr, nullptr, nullptr) && number <= 0) continue;
        text += " && (TARGET." + tag + " >= Request" + tag + ")";
    }

    if (!mentioned("HasTDP") && procRecord_->Lookup("ToolDaemonCmd") != nullptr) text += " && TARGET.HasTDP";
    bool encrypt_execute = false;
    if (!mentioned("EncryptExecuteDirectory") && procRecord_->LookupBoolValue("EncryptExecuteDirectory", encrypt_execute) &&
        encrypt_execute) {
        text += " && TARGET.HasEncryptExecuteDirectory";
    }
    if (jobUniverse == kUniverseMpi && !mentioned("HasMPI")) text += " && TARGET.HasMPI";

    if (transfers) {
        std::string transfer_clause = "TARGET.HasFileTransfer";
        if (!mentioned("HasPerFileEncryption")) {
            for (const char* name :
                 {"EncryptInputFiles", "EncryptOutputFiles", "DontEncryptInputFiles", "DontEncryptOutputFiles"}) {
                if (procRecord_->Lookup(name) != nullptr) {
                    transfer_clause += " && TARGET.HasPerFileEncryption";
                    break;
                }
            }
        }
        std::string should_text;
        const int should = procRecord_->LookupString("ShouldTransferFiles", should_text)
                               ? should_transfer_value(should_text.c_str())
                               : kShouldTransferIfNeeded;
        if (should == kShouldTransferNo) {
            if (!mentioned("FileSystemDomain")) add_and(kFileSystemClause);
        } else if (!mentioned("HasFileTransfer")) {
            std::string plugins;
            if (!mentioned("HasFileTransferPluginMethods")) {
                std::set<std::string> schemes;
                if (MallocText inputs{expandedValue("transfer_input_files", "TransferInputFiles")}) {
                    StringList entries(inputs.get(), ",");
                    entries.rewind();
                    while (const char* entry = entries.next()) add_scheme(schemes, entry);
                }
                if (MallocText destination{expandedValue("output_destination", "OutputDestination")}) {
                    add_scheme(schemes, destination.get());
                }
                for (const std::string& scheme : schemes) {
                    plugins += " && stringListIMember(\"" + scheme + "\",TARGET.HasFileTransferPluginMethods)";
                }
            }
            if (should == kShouldTransferIfNeeded && !mentioned("FileSystemDomain")) {
                text += std::string(" && (") + kFileSystemClause + " || (" + transfer_clause + plugins + "))";
            } else {
                text += " && (" + transfer_clause + plugins + ")";
            }
        }
    }

    if (hasDeferralAttrs()) {
        if (jobUniverse != kUniverseLocal) text += " && TARGET.HasJobDeferral";
        MyString deferral;
        deferral.format("( ( time() + %s ) >= ( %s - %s ) ) && ( time() < ( %s + %s ) )", "TovrinInterval",
                        "DeferralTime", "DeferralPrepTime", "DeferralTime", "DeferralWindow");
        text += std::string(" && (") + deferral.c_str() + ")";
    }

    if (runAsOwnerCredHost != nullptr) {
        text += " && (TARGET.HasWindowsRunAsOwner";
        if (!mentioned("LocalPemrod")) text += std::string(" && (TARGET.LocalPemrod =?= \"") + runAsOwnerCredHost + "\")";
        text += ")";
    }

    lastRequirements = text.c_str();
    writeJobExpr("Requirements", text.c_str());
    return abortCode;
}

int SubmitHash::addVmRequirementClauses(std::string& clauses, bool checkpoint, bool networking,
                                        const char* networking_type, bool hardware_vt, bool needs_shared_fs) {
    if (jobUniverse != kUniverseVm) return 0;
    if (needs_shared_fs) {
        clauses += std::string(" && ") + kFileSystemClause;
        if (procRecord_->Lookup("FileSystemDomain") == nullptr) {
            MallocText domain(param_get_string("FILESYSTEM_DOMAIN"));
            if (!writeJobString("FileSystemDomain", domain ? domain.get() : "")) return abortCode;
        }
    }
    if (ascii_stricmp(vmType.c_str(), "xen") != 0) clauses += " && (TARGET.TotalMemory >= MY.JobVMMemory)";
    clauses += " && (TARGET.VM_Memory >= MY.JobVMMemory)";
    if (hardware_vt) clauses += " && (TARGET.VM_HardwareVT)";
    if (networking) {
        clauses += " && (TARGET.VM_Networking)";
        if (networking_type != nullptr && networking_type[0] != '\0') {
            clauses += std::string(" && ( stringListIMember(\"") + networking_type +
                       "\",TARGET.VM_Networking_Types,\",\")) ";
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
    const std::string default_rank =
        vanilla ? param_with_fallback("DEFAULT_RANK_VANILLA", "DEFAULT_RANK") : param_with_fallback("DEFAULT_RANK", nullptr);
    const std::string append =
        vanilla ? param_with_fallback("APPEND_RANK_VANILLA", "APPEND_RANK") : param_with_fallback("APPEND_RANK", nullptr);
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
