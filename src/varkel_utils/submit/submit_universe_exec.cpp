// The keyword steps that decide what a job runs and how: its universe (with
// the grid and virtual-machine types), its executable or docker image, its
// arguments and its environment.  Arguments and environment go to the job
// record in the newest syntax the receiving job queue reads, and stay in V1
// when the description gave them in V1.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ascii_text.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/strings/wrapped_words.h"
#include "varkel_utils/submit/internal/submit_env_filter.h"
#include "varkel_utils/submit/submit_utils.h"
#include "varkel_utils/tables/enum_names.h"
#include "varkel_utils/tables/universe.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// The grid types a grid_resource may begin with, kept as written.
const char* const kGridTypes[] = {"gt2",    "gt5",       "blah", "batch", "pbs",   "sge",     "lsf",   "nqs",  "naregi",
                                  "varkel", "nordugrid", "ec2",  "gce",   "azure", "unicore", "boinc", "cream"};

// Grid types whose jobs name no executable of their own to check or send.
const char* const kGridTypesWithoutExecutable[] = {"ec2", "gce", "azure", "boinc"};

// The array length is deduced from the argument, so a name can be added to either grid table
// without touching a count here.
template <size_t N>
bool is_one_of(const char* text, const char* const (&names)[N]) {
    // The comparison ignores case, so "EC2" matches "ec2". Callers get only yes or no, and the
    // text they hold keeps its own spelling.
    for (const char* name : names) {
        if (ascii_stricmp(text, name) == 0) return true;
    }
    return false;
}

const char kVmCheckpointNetworkingConflict[] =
    "\nERROR: You explicitly requested both VM checkpoint and VM networking. However, VM networking is currently "
    "conflict with VM checkpoint. If you still want to use both VM networking and VM checkpoint, you explicitly "
    "must define \"when_to_transfer_output = ON_EXIT_OR_EVICT\"\n";

// Must equal the number transfer_output_when_from_name gives for ON_EXIT_OR_EVICT. The header's
// kOutputOnExitOrEvict has the same value.
const int kWhenToTransferOnExitOrEvict = 2;

// Reads `<keyword>` (V1 or quoted V2) and `<keyword>2` (quoted V2); giving
// both needs `allow_<keyword>_v1`.  False after an error.
// A keyword given in either syntax: its V1 name and alias, its V2 twin
// and the key that allows both (literals, which the engine's kept lookups
// match by their addresses).
struct BothSyntaxes {
    const char* keyword;
    const char* alias;
    // Has no alias: the V2 text is looked up under this one name.
    const char* v2_key;
    const char* allow_key;
};
const BothSyntaxes kArgumentSyntaxes = {"arguments", "Args", "arguments2", "allow_arguments_v1"};
const BothSyntaxes kEnvironmentSyntaxes = {"environment", "Env", "environment2", "allow_environment_v1"};

// Null in v1_text or v2_text means that syntax was not given. Both texts are owned by the caller's
// MallocText objects, so pointers taken from them last as long as those objects do.
bool read_both_syntaxes(SubmitHash& hash, const BothSyntaxes& keys, MallocText& v1_text, MallocText& v2_text) {
    v1_text.reset(hash.expandedValue(keys.keyword, keys.alias));
    v2_text.reset(hash.expandedValue(keys.v2_key));
    // A failed lookup also answers null, so only abortCode tells a failure from an absent key.
    // Without this test a bad expansion would pass as "not given".
    if (hash.abortCode) return false;
    return check_both_argument_syntaxes(hash, keys.keyword, keys.v2_key, keys.allow_key, v1_text != nullptr,
                                        v2_text != nullptr);
}

}  // namespace

bool check_both_argument_syntaxes(SubmitHash& hash, const char* v1_key, const char* v2_key, const char* allow_key,
                                  bool v1_given, bool v2_given) {
    if (!v1_given || !v2_given) return true;
    // The permission is looked up only once both syntaxes are known to be present, and an unset
    // key counts as false.
    const bool allow_v1 = hash.boolValue(allow_key, nullptr, false);
    if (hash.abortCode) return false;
    if (allow_v1) return true;
    hash.addError(stderr,
                  "If you wish to specify both '%s' and\n'%s' for maximal compatibility with different\n"
                  "versions of Varkel, then you must also specify\n%s=true.\n",
                  v1_key, v2_key, allow_key);
    hash.abortCode = 1;
    return false;
}

bool parse_submit_arguments(const char* v1_text, const char* v2_text, ArgumentList& arguments, MyString& error,
                            bool& input_was_v1) {
    // Set before any parsing, so the caller gets a definite answer on each return path, including
    // the one where nothing was given.
    input_was_v1 = false;
    // The V1 syntax has to be chosen before any text is added, because the V1 branch below parses
    // by it.
    arguments.setV1SyntaxToCurrentPlatform();
    // V2 text wins outright: when both are given, the V1 text is not parsed and input_was_v1 stays
    // false.
    if (v2_text != nullptr) return arguments.addFromV2QuotedText(v2_text, &error);
    if (v1_text == nullptr) return true;
    // The V1 keyword may hold either syntax. Plain a b counts as V1 and sets the flag, while a
    // value IsV2QuotedString accepts leaves it false, so the job can still be written in V2.
    input_was_v1 = !IsV2QuotedString(v1_text);
    return arguments.addFromV1OrQuotedText(v1_text, &error);
}

const VersionStamp& submit_target_stamp(const MyString& target_version) {
    // Every job of a submission asks about the same target: the stamp of
    // the last text asked about is kept.
    thread_local std::string last_target;
    thread_local std::unique_ptr<VersionStamp> stamp;
    const char* text = target_version.empty() ? "" : target_version.c_str();
    // The null test matters on a thread's first call: last_target starts empty and would match an
    // empty target version before any stamp exists.
    if (stamp != nullptr && last_target == text) return *stamp;
    // An empty target is passed as null, not as "", to ask for this build's own version. Replacing
    // the stamp destroys the previous one, so a reference from an earlier call with another text
    // must not be used after this.
    stamp.reset(new VersionStamp(target_version.empty() ? nullptr : text));
    last_target = text;
    return *stamp;
}

bool submit_wants_v1_syntax(const MyString& target_version, bool input_was_v1) {
    // V1 input settles the matter without looking at the target, so a recent queue still gets V1
    // when the description used it.
    if (input_was_v1) return true;
    return ArgumentList::peerRequiresV1(&submit_target_stamp(target_version));
}

bool SubmitHashEnvFilter::acceptForImport(const MyString& name, const MyString& value) {
    // When only the V1 keyword was given, the environment will be written as V1 with '|' between
    // entries, so a value that form cannot carry is left out here instead of failing the whole
    // conversion later.
    if (v1Given && !v2Given && !Env::isSafeV1Value(value.c_str(), '|')) return false;
    if (!Env::isSafeV2Value(value.c_str())) return false;
    // A name already set is refused, whatever its case, so values from the description or the
    // cluster win over those of the submitting process.
    return !isSetIgnoringCase(name);
}

// ---------------------------------------------------------------- universe

int SubmitHash::applyUniverse() {
    if (abortCode) return abortCode;
    MallocText text(expandedValue("universe", "JobUniverse"));
    // The configured default is consulted only when the description names no universe. With
    // neither, the job becomes vanilla below.
    if (!text) text.reset(configValue("DEFAULT_UNIVERSE"));

    // The engine builds many jobs, so what the previous job left in these fields is cleared before
    // the new universe is settled. applyExecutable reads isDockerJob and gridType.
    isDockerJob = false;
    jobUniverse = 0;
    gridType = "";
    vmType = "";

    if (text) {
        jobUniverse = universeFromText(text.get());
        // Docker is tried only after the name lookup answers 0. For "docker" the job ends up with
        // universe 5 (vanilla) and isDockerJob true, and it is this flag that later steps must
        // test.
        if (jobUniverse == 0 && ascii_stricmp(text.get(), "docker") == 0) {
            jobUniverse = kUniverseVanilla;
            isDockerJob = true;
        }
    } else {
        jobUniverse = kUniverseVanilla;
    }
    writeJobInt("JobUniverse", jobUniverse);

    switch (jobUniverse) {
        case kUniverseScheduler:
        case kUniverseMpi:
        case kUniverseJava:
        case kUniverseParallel:
        case kUniverseLocal: return abortCode;
        case kUniverseVanilla:
            if (isDockerJob) writeJobBool("WantDocker", true);
            return abortCode;
        case kUniverseStandard:
            addError(stderr,
                     "You are trying to submit a \"%s\" job to Varkel. However, this installation of Varkel does "
                     "not support the Standard Universe.\n%s\n%s\n",
                     text ? text.get() : "", kVarkelVersionMarker, kVarkelPlatformMarker);
            abortCode = 1;
            return abortCode;
        case kUniverseGrid: {
            gridType = expandedValueAsMyString("grid_resource", "GridResource");
            if (gridType.empty()) {
                addError(stderr, "%s attribute not defined for grid universe job\n", "grid_resource");
                abortCode = 1;
                return abortCode;
            }
            // A resource that names a match-time reference has no type yet.
            if (std::strncmp(gridType.c_str(), "$$(", 3) == 0) {
                gridType = "";
            } else {
                // Only the first word is the type: for "gt2 host/manager" strcspn gives 3 and
                // gridType becomes "gt2". Text without a blank is kept whole.
                const size_t blank = std::strcspn(gridType.c_str(), " \t");
                gridType.truncate(static_cast<int>(blank));
            }
            // An empty type is accepted unchecked. applyExecutable then finds it in no list and
            // treats the job as one that has an executable.
            if (gridType.empty()) return abortCode;
            if (ascii_stricmp(gridType.c_str(), "globus") == 0) {
                // The old name is mapped before the table check, which does not list it. Other
                // accepted types keep the case they were written in, so comparisons with gridType
                // must ignore case.
                gridType = "gt2";
            } else if (!is_one_of(gridType.c_str(), kGridTypes)) {
                addError(stderr,
                         "Invalid value '%s' for grid type\nMust be one of: gt2, gt5, pbs, lsf, sge, nqs, varkel, "
                         "nordugrid, unicore, ec2, gce, azure, cream, or boinc\n",
                         gridType.c_str());
                abortCode = 1;
            }
            return abortCode;
        }
        case kUniverseVm: {
            vmType = expandedValueAsMyString("vm_type", "JobVMType");
            if (vmType.empty()) {
                addError(stderr,
                         "vm_type cannot be found.\nPlease specify vm_type for vm universe in your submit "
                         "description file.\n");
                abortCode = 1;
                return abortCode;
            }
            vmType.toLower();
            // Networking is looked up only if checkpointing is on, since the two matter only in
            // combination. abortCode is tested after each lookup because the default answer alone
            // would hide a failure.
            const bool checkpoint = boolValue("vm_checkpoint", "JobVMCheckpoint", false);
            if (abortCode) return abortCode;
            if (checkpoint) {
                const bool networking = boolValue("vm_networking", "JobVMNetworking", false);
                if (abortCode) return abortCode;
                if (networking) {
                    MallocText when(expandedValue("WhenToTransferOutput", "when_to_transfer_output"));
                    // A missing value counts as a conflict too: with both features on, the
                    // description itself must say ON_EXIT_OR_EVICT. This has to be read before the
                    // setParam calls below put that value in place.
                    if (!when || transfer_output_when_from_name(when.get()) != kWhenToTransferOnExitOrEvict) {
                        print_wrapped_words(kVmCheckpointNetworkingConflict, stderr, 78);
                        abortCode = 1;
                        return abortCode;
                    }
                }
                // These are set as submit parameters, not written to the job record. Checkpointing
                // selects ON_EXIT_OR_EVICT, and its absence ON_EXIT.
                setParam("ShouldTransferFiles", "YES");
                setParam("WhenToTransferOutput", "ON_EXIT_OR_EVICT");
            } else {
                setParam("ShouldTransferFiles", "YES");
                setParam("WhenToTransferOutput", "ON_EXIT");
            }
            return abortCode;
        }
        default:
            // Zero means the name was not recognised. Any other number reaching this point is a
            // known universe with no case above, so it is reported by its display name.
            if (text && jobUniverse == 0) {
                addError(stderr, "I don't know about the '%s' universe.\n", text.get());
            } else {
                addError(stderr, "'%s' is not a supported universe.\n", universe_display_name(jobUniverse));
            }
            abortCode = 1;
            return abortCode;
    }
}

// ---------------------------------------------------------------- executable

int SubmitHash::applyExecutable() {
    if (abortCode) return abortCode;
    // For these jobs Cmd is recorded just as given, without path resolution or a network path
    // check, and TransferExecutable is written as false.
    bool ignore_executable = jobUniverse == kUniverseVm ||
                             (jobUniverse == kUniverseGrid && is_one_of(gridType.c_str(), kGridTypesWithoutExecutable));
    int role = ignore_executable ? SFR_PSEUDO_EXECUTABLE : SFR_EXECUTABLE;

    if (isDockerJob) {
        MallocText image(expandedValue("docker_image", "DockerImage"));
        if (!image) {
            addError(stderr, "docker jobs require a docker_image\n");
            abortCode = 1;
            return abortCode;
        }
        // trim_and_unquote edits the buffer in place, so the original text is copied first for the
        // error message to quote.
        const std::string given = image.get();
        const char* trimmed = trim_and_unquote(image.get());
        if (trimmed[0] == '\0') {
            addError(stderr, "'%s' is not a valid docker_image\n", given.c_str());
            abortCode = 1;
            return abortCode;
        }
        writeJobString("DockerImage", trimmed);
        // Only the role changes here; ignore_executable stays false. A docker job with executable
        // = run.sh therefore still has its path resolved and the file transferred, unless a branch
        // below turns that off.
        role = SFR_PSEUDO_EXECUTABLE;
    }

    MallocText executable(expandedValue("executable", "Cmd"));
    if (!executable) {
        if (!isDockerJob) {
            addError(stderr, "No '%s' parameter was provided\n", "executable");
            abortCode = 1;
            return abortCode;
        }
        // A docker job may leave out the executable. Cmd is then written as an empty string and
        // nothing is transferred.
        ignore_executable = true;
        role = SFR_PSEUDO_EXECUTABLE;
    }
    const char* given = executable ? executable.get() : "";
    MyString path = given;

    bool transfer = true;
    MallocText transfer_text(expandedValue("transfer_executable", "TransferExecutable"));
    if (transfer_text) {
        // Only the first character counts: F or f turns the transfer off, and any other text
        // leaves it on.
        transfer = transfer_text.get()[0] != 'F' && transfer_text.get()[0] != 'f';
        if (!transfer) writeJobBool("TransferExecutable", false);
        // A request to transfer is overridden when there is no executable to send. If transfer was
        // already turned off, neither branch runs and the path stays as given.
        if (ignore_executable && transfer) {
            writeJobBool("TransferExecutable", false);
            transfer = false;
        } else if (transfer) {
            path = fullPath(given, false);
        }
    } else if (isDockerJob && given[0] == '/') {
        // An image's own program is already where the job runs.
        writeJobBool("TransferExecutable", false);
        // For executable = /bin/sh in a docker job, Cmd stays "/bin/sh". An explicit
        // transfer_executable takes the branch above instead, so this applies only when the key is
        // absent.
        transfer = false;
        ignore_executable = true;
    } else if (ignore_executable) {
        writeJobBool("TransferExecutable", false);
        transfer = false;
    } else {
        path = fullPath(given, false);
    }

    // The path is passed by reference and may be changed, so this must come before Cmd is written.
    if (!ignore_executable) checkNetworkPath(path);
    writeJobString("Cmd", path.c_str());
    // What the caller's check of the executable is given (applyHostCounts).
    executableRole_ = role;
    executableTransfer_ = transfer;
    // Copied, since the buffer behind given is freed on return while applyHostCounts reads the
    // name later. It is kept only when there is a callback to receive it.
    if (fileCheckCallback != nullptr) executableGiven_ = given;
    return abortCode;
}

// The host counts and the remote-call flags the universe gives, then the
// caller's check of the executable (a read no replay may take for
// unchanged).
int SubmitHash::applyHostCounts() {
    if (abortCode) return abortCode;
    // An MPI job gets no host counts from this step; every other universe starts with exactly one
    // host.
    if (jobUniverse != kUniverseMpi) {
        writeJobInt("MinHosts", 1);
        writeJobInt("MaxHosts", 1);
    }
    if (jobUniverse == kUniverseParallel) {
        writeJobBool("WantIOProxy", true);
        writeJobBool("JobRequiresSandbox", true);
    }
    writeJobInt("CurrentHosts", 0);

    // The range runs from 7 (scheduler) to 13 (vm) and so relies on the universe numbers staying
    // contiguous. Vanilla, 5, lies outside it and is tested by itself.
    if (jobUniverse == kUniverseVanilla || (jobUniverse >= kUniverseScheduler && jobUniverse <= kUniverseVm)) {
        writeJobBool("WantRemoteSyscalls", false);
        writeJobBool("WantCheckpoint", false);
    } else {
        addError(stderr, "Unknown universe %d (%s)\n", jobUniverse, universe_name(jobUniverse));
        abortCode = 1;
        return abortCode;
    }

    if (fileCheckCallback != nullptr) {
        noteOutsideRead();
        // For the executable the callback gets the name as the description gave it, not the
        // resolved path, and its flags argument carries 1 for transferred or 0 for not, instead of
        // open flags.
        const int result = fileCheckCallback(fileCheckArgument, this, executableRole_, executableGiven_.c_str(),
                                             executableTransfer_ ? 1 : 0);
        // The callback's own non-zero result becomes abortCode, so the caller sees its code
        // unchanged and the later steps stop.
        if (result != 0) abortCode = result;
    }
    return abortCode;
}

// ---------------------------------------------------------------- arguments

int SubmitHash::applyArguments() {
    if (abortCode) return abortCode;
    MallocText args1;
    MallocText args2;
    if (!read_both_syntaxes(*this, kArgumentSyntaxes, args1, args2)) return abortCode;

    ArgumentList arguments;
    MyString error;
    bool input_was_v1 = false;
    // May be null when no arguments were given. That is harmless to the message below, as parsing
    // succeeds when both texts are null.
    const char* given = args2 ? args2.get() : args1.get();
    if (!parse_submit_arguments(args1.get(), args2.get(), arguments, error, input_was_v1)) {
        addError(stderr, "%s\nThe full arguments you specified were: %s\n",
                 error.empty() ? "ERROR in arguments." : error.c_str(), given);
        abortCode = 1;
        return abortCode;
    }

    MyString text;
    MyString conversion_error;
    bool converted = true;
    // The attribute name tells readers the syntax: V1 text goes to Args and V2 text to Arguments.
    // Exactly one of them is written here, even for an empty list.
    if (submit_wants_v1_syntax(targetVersion, input_was_v1)) {
        converted = arguments.toV1Text(&text, &conversion_error);
        writeJobString("Args", text.c_str());
    } else {
        converted = arguments.toV2Text(&text, &conversion_error);
        writeJobString("Arguments", text.c_str());
    }
    if (!converted) {
        addError(stderr, "failed to insert arguments: %s\n", conversion_error.c_str());
        abortCode = 1;
        return abortCode;
    }

    // Counts parsed arguments, not text, so a value that parses to no arguments is refused like a
    // missing one.
    if (jobUniverse == kUniverseJava && arguments.size() == 0) {
        addError(stderr,
                 "In Java universe, you must specify the class name to run.\nExample:\n\narguments = MyClass\n\n");
        abortCode = 1;
    }
    return abortCode;
}

// ---------------------------------------------------------------- environment

int SubmitHash::applyEnvironment() {
    if (abortCode) return abortCode;
    MallocText env1;
    MallocText env2;
    if (!read_both_syntaxes(*this, kEnvironmentSyntaxes, env1, env2)) return abortCode;

    SubmitHashEnvFilter env(env1 != nullptr, env2 != nullptr);
    const bool keyword_given = env1 || env2;
    bool input_was_v1 = false;

    // Jobs after the first of a cluster inherit its environment unless
    // they set their own, which then starts from the cluster's.
    const compat_lodax::Lodax* inherited = cluster_record_;
    // Without a cluster record the engine's base record serves, provided it was made for this
    // job's cluster. Zero means no such cluster, so it must not match a job whose cluster is also
    // 0.
    if (inherited == nullptr && base_cluster_ != 0 && base_cluster_ == job_id_.cluster) inherited = &base_record_;
    if (inherited != nullptr) {
        // Nothing is written, leaving the cluster's environment in force. This return comes before
        // getenv is read, so getenv alone does not give such a job its own environment.
        if (!keyword_given) return abortCode;
        std::string text;
        if (inherited->LookupString("Environment", text)) {
            env.absorbV2Text(text.c_str(), nullptr);
        } else if (inherited->LookupString("Env", text)) {
            env.absorbV1Text(text.c_str(), nullptr);
            // An inherited V1 environment makes the output V1 as well, even if this job's own
            // keyword used V2.
            input_was_v1 = true;
        }
    }

    MyString error;
    bool parsed = true;
    const char* given = env2 ? env2.get() : env1.get();
    // Absorbed after the inherited entries, so the job's own settings are applied on top of the
    // cluster's. V2 text is preferred when both are given.
    if (env2) {
        parsed = env.absorbV2QuotedText(env2.get(), &error);
    } else if (env1) {
        // The flag is only ever raised here, never lowered, so a V2 keyword cannot undo what the
        // inherited V1 text set.
        if (!IsV2QuotedString(env1.get())) input_was_v1 = true;
        parsed = env.absorbV1OrV2QuotedText(env1.get(), &error);
    }
    if (!parsed) {
        addError(stderr, "%s\nThe environment you specified was: '%s'\n", error.c_str(), given);
        abortCode = 1;
        return abortCode;
    }

    const bool import_own = boolValue("getenv", "get_env", false);
    if (abortCode) return abortCode;
    // Must follow the absorbing above: acceptForImport refuses names already set, and that is what
    // protects the description's values.
    if (import_own) env.importProcessEnvironment();

    const bool has_env = proc_record_->Lookup("Env") != nullptr;
    const bool has_environment = proc_record_->Lookup("Environment") != nullptr;
    // With no keyword and nothing imported, an environment already in the record is left alone
    // instead of being overwritten by an empty one.
    if (!keyword_given && env.count() == 0 && (has_env || has_environment)) return abortCode;

    const bool v1 = submit_wants_v1_syntax(targetVersion, input_was_v1);
    // A form already in the record is rewritten even when the other is wanted, so the two cannot
    // disagree. If V2 is wanted and Env exists, both Env and Environment are written; if V1 is
    // wanted and Environment is absent, only Env is.
    if (v1 || has_env) {
        // This build keeps '|' between V1 entries on every platform.
        MyString text;
        MyString conversion_error;
        const bool converted = env.toV1Text(&text, &conversion_error, '|');
        writeJobString("Env", text.c_str());
        // Must name the same separator that was passed to toV1Text, since readers split Env by it.
        writeJobString("EnvDelim", "|");
        if (!converted) {
            addError(stderr, "failed to insert environment into job ad: %s\n", conversion_error.c_str());
            abortCode = 1;
            return abortCode;
        }
    }
    if (!v1 || has_environment) {
        MyString text;
        MyString conversion_error;
        const bool converted = env.toV2Text(&text, &conversion_error);
        writeJobString("Environment", text.c_str());
        if (!converted) {
            addError(stderr, "failed to insert environment into job ad: %s\n", conversion_error.c_str());
            abortCode = 1;
        }
    }
    return abortCode;
}
