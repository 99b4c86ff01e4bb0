// Differential fuzzing of the submit engine's replayed keyword steps.  The
// input makes a submit description out of keywords the engine reads (most
// of them read by replayable steps, with values that reference the job's
// live values, other keys, the environment, random functions and the
// configuration) and a history of jobs: their cluster, proc, item, row and
// step, and before each job a few changes of the engine's inputs (a value
// set or unset, a configuration value, an environment variable, the remote
// and interactive flags, the directory, the file checks and their
// callback, the target version, the base record, the submit file's name,
// an input file's size, a new base record, a cluster record as a job
// factory gives, an engine field its caller may set).  One engine goes
// through the history replaying steps, building its jobs in batches that
// read the directory once (a batch ends where the directory changes), a
// twin with replay off goes through the same history from the same start,
// reading the directory for every job, and each job's own
// attributes in their order, its whole record, the base record, the
// errors, the keyword named with them and the files given to the check
// callback must be the same, and so must the keys left unused at the end;
// any difference is printed and aborts.  The random functions draw from
// the same seed in both runs.
//
// Everything the target writes (an input file, two working directories)
// lies in the process's temporary directory; the configuration, the
// environment variable and the directory are put back after each input.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.h"
#include "lodax/lodax.h"
#include "varkel_utils/config/config_language.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/strings/random_numbers.h"
#include "varkel_utils/submit/submit_utils.h"
#include "../varkel_utils/submit/built_job_lines.h"

namespace {

const char kEnvName[] = "VARKEL_REPLAY_FUZZ_VALUE";

// What a keyword takes: a number or expression, a boolean, a text, a file,
// a name of a fixed set.
enum ValueKind { kNumber, kBool, kText, kFile, kNotification, kUniverse };

struct Keyword {
    const char* key;
    ValueKind kind;
};

// Keywords of the description: first those the replayable steps read, then
// the others a job reads, then free keys the values reference.
const Keyword kKeys[] = {{"priority", kNumber},
                         {"hold", kBool},
                         {"description", kText},
                         {"machine_count", kNumber},
                         {"max_job_retirement_time", kNumber},
                         {"notification", kNotification},
                         {"want_remote_io", kBool},
                         {"notify_user", kText},
                         {"email_attributes", kText},
                         {"remote_initialdir", kFile},
                         {"output_destination", kText},
                         {"want_graceful_removal", kNumber},
                         {"job_max_vacate_time", kNumber},
                         {"core_size", kNumber},
                         {"file_remaps", kText},
                         {"fetch_files", kFile},
                         {"compress_files", kFile},
                         {"append_files", kFile},
                         {"local_files", kFile},
                         {"encrypt_execute_directory", kBool},
                         {"load_profile", kBool},
                         {"encrypt_input_files", kFile},
                         {"dont_encrypt_output_files", kFile},
                         {"next_job_start_delay", kNumber},
                         {"keep_claim_idle", kNumber},
                         {"job_ad_information_attrs", kText},
                         {"max_idle", kNumber},
                         {"cron_minute", kText},
                         {"cron_hour", kNumber},
                         {"cron_window", kNumber},
                         {"cron_prep_time", kNumber},
                         {"on_exit_remove", kNumber},
                         {"on_exit_hold", kNumber},
                         {"on_exit_hold_reason", kText},
                         {"max_retries", kNumber},
                         {"success_exit_code", kNumber},
                         {"retry_until", kNumber},
                         {"job_lease_duration", kNumber},
                         {"job_machine_attrs", kText},
                         {"job_machine_attrs_history_length", kNumber},
                         {"periodic_hold", kNumber},
                         {"periodic_hold_reason", kText},
                         {"periodic_release", kNumber},
                         {"periodic_remove", kNumber},
                         {"noop_job", kNumber},
                         {"noop_job_exit_code", kNumber},
                         {"leave_in_queue", kNumber},
                         {"match_list_length", kNumber},
                         {"dag_node_name", kText},
                         {"tessan_job_id", kNumber},
                         {"tessan_log", kFile},
                         {"jar_files", kFile},
                         {"parallel_script_shadow", kFile},
                         {"concurrency_limits", kText},
                         {"concurrency_limits_expr", kText},
                         {"submit_event_notes", kText},
                         {"submit_event_user_notes", kText},
                         {"stack_size", kNumber},
                         {"tool_daemon_cmd", kFile},
                         {"tool_daemon_input", kFile},
                         {"tool_daemon_args", kText},
                         {"tool_daemon_output", kFile},
                         {"java_vm_args", kText},
                         {"java_vm_arguments", kText},
                         {"rank", kNumber},
                         {"nice_user", kBool},
                         {"image_size", kNumber},
                         {"input", kFile},
                         {"output", kFile},
                         {"error", kFile},
                         {"stream_output", kBool},
                         {"transfer_output", kBool},
                         {"log", kFile},
                         {"log_xml", kBool},
                         {"batch_name", kText},
                         {"request_memory", kNumber},
                         // read by steps that always run
                         {"universe", kUniverse},
                         {"executable", kFile},
                         {"initialdir", kFile},
                         {"arguments", kText},
                         {"environment", kText},
                         {"getenv", kBool},
                         {"request_cpus", kNumber},
                         {"request_disk", kNumber},
                         {"requirements", kNumber},
                         {"transfer_input_files", kFile},
                         {"should_transfer_files", kText},
                         {"when_to_transfer_output", kText},
                         {"transfer_output_files", kFile},
                         {"accounting_group", kText},
                         {"skip_filechecks", kBool},
                         {"+FzAttr", kNumber},
                         {"MY.FzOther", kText},
                         {"deferral_time", kNumber},
                         {"run_as_owner", kBool},
                         {"request_gpus", kText},
                         {"encrypt_output_files", kFile},
                         {"transfer_input", kBool},
                         {"transfer_output_remaps", kText},
                         {"max_transfer_input_mb", kNumber},
                         // referenced by values
                         {"fz_a", kNumber},
                         {"fz_b", kBool},
                         {"fz_list", kText},
                         {"Item", kText}};

// Values most keywords take (numbers, booleans, expressions, references
// that expand to them), then texts of all kinds.
const char* const kNumbers[] = {"1",
                                "0",
                                "3",
                                "-2",
                                "20",
                                "5",
                                "60",
                                "1024",
                                "true",
                                "false",
                                "$(Process)",
                                "$(Cluster)",
                                "$(Row)",
                                "$(Step)",
                                "$(fz_a)",
                                "$(fz_b)",
                                "$(fz_a:7)",
                                "$(FZ_CONFIG)",
                                "$(FZ_CONFIG:2)",
                                "$(Process) * 100",
                                "$(Step) + $(Row)",
                                "$ENV(VARKEL_REPLAY_FUZZ_VALUE:4)",
                                "$RANDOM_INTEGER(1, 9)",
                                "$RANDOM_INTEGER(5, 5)",
                                "$RANDOM_CHOICE(1,2,3)",
                                "$INT(fz_a)",
                                "$REAL(fz_b)",
                                "$CHOICE(Process,1,2,3,4,5,6,7,8,9)",
                                "$EVAL(fz_a)",
                                "NumJobStarts > 3",
                                "ifThenElse($(Process) > 1, 5, 6)",
                                "$$(Memory)",
                                "Cpus * 2",
                                "Memory",
                                "TARGET.Disk > 5",
                                "TARGET.Memory > 1 && HasX",
                                "ifThenElse(time() > 0, 1, 4)"};

const char* const kTexts[] = {"yes",
                              "never",
                              "always",
                              "complete",
                              "error",
                              "$(Item)",
                              "$(Node)",
                              "n$(Process)",
                              "node_$(Item)",
                              "row $(Row)",
                              "$ENV(VARKEL_REPLAY_FUZZ_VALUE)",
                              "$RANDOM_CHOICE(a,b,c)",
                              "$SUBSTR(Item,1)",
                              "$CHOICE(fz_list,x,y)",
                              "\"quoted\"",
                              "a,b:c",
                              "beta,alpha",
                              "alpha:2",
                              "/dev/null",
                              "out.txt",
                              "job.log",
                              "err_$(Process).txt",
                              "work",
                              "@TOP@",
                              "@TOP@/a",
                              "/bin/true",
                              "/bin/sh",
                              "-Xmx1g -Dx=1",
                              "\"-v 'a b'\"",
                              "*/5",
                              "a@b.c",
                              "2G",
                              "$(SUBMIT_FILE)",
                              "$(DOLLAR)x",
                              "",
                              "vanilla",
                              "local",
                              "scheduler",
                              "java",
                              "parallel",
                              "@TOP@/data.bin",
                              "/bin/true,@TOP@/data.bin",
                              "data.bin",
                              "fz1,fz2",
                              "x=1 y=2",
                              "A=1;B=2",
                              "FzAttr",
                              "MY.x",
                              "1 +",
                              "$(fz_list)",
                              "$(Process:)",
                              "gsiftp://host/out"};

const char* const kBools[] = {"true",
                              "false",
                              "TRUE",
                              "False",
                              "$(fz_b)",
                              "$RANDOM_CHOICE(true,false)",
                              "$CHOICE(Step,true,false,true)",
                              "$ENV(VARKEL_REPLAY_FUZZ_VALUE:false)"};

const char* const kFiles[] = {"out.txt",
                              "/dev/null",
                              "NUL",
                              "err_$(Process).txt",
                              "job.log",
                              "data.bin",
                              "@TOP@/data.bin",
                              "gsiftp://host/out",
                              "work",
                              "@TOP@/a",
                              "/bin/true",
                              "in_$(Item)",
                              "$(fz_list)",
                              "fz1,fz2",
                              "$(Cluster).$(Process).log"};

const char* const kNotifications[] = {"never", "Always", "complete", "ERROR", "$(fz_list)", "sometimes"};

const char* const kUniverses[] = {"vanilla", "local", "scheduler", "java",      "parallel",
                                  "grid",    "vm",    "standard",  "$(fz_list)"};

// Configuration keys the steps read.  A configuration value that is not of
// its type, or whose macro cannot be expanded, is fatal by design: the
// values come from pools (none reads the environment variable, whose
// value may refer to itself).
enum ConfigKind { kConfigText, kConfigInt, kConfigBool };

struct ConfigKey {
    const char* key;
    ConfigKind kind;
};

const ConfigKey kConfigKeys[] = {{"DEFAULT_JOB_MAX_RETRIES", kConfigInt},
                                 {"ENABLE_DEPRECATION_WARNINGS", kConfigBool},
                                 {"JOB_DEFAULT_NOTIFICATION", kConfigText},
                                 {"JOB_DEFAULT_LEASE_DURATION", kConfigText},
                                 {"DEFAULT_IO_BUFFER_SIZE", kConfigText},
                                 {"JOB_DEFAULT_REQUESTCPUS", kConfigText},
                                 {"JOB_DEFAULT_REQUESTMEMORY", kConfigText},
                                 {"DEFAULT_RANK", kConfigText},
                                 {"DEFAULT_RANK_VANILLA", kConfigText},
                                 {"APPEND_RANK", kConfigText},
                                 {"APPEND_REQUIREMENTS", kConfigText},
                                 {"APPEND_REQ_VANILLA", kConfigText},
                                 {"PEMROD_HOST", kConfigText},
                                 {"TOVRIN_INTERVAL", kConfigText},
                                 {"DEFAULT_UNIVERSE", kConfigText},
                                 {"FILESYSTEM_DOMAIN", kConfigText},
                                 {"UID_DOMAIN", kConfigText},
                                 {"SUBMIT_DEFAULT_SHOULD_TRANSFER_FILES", kConfigText},
                                 {"SUBMIT_ATTRS", kConfigText},
                                 {"FZ_CONFIG", kConfigText}};

const char* const kConfigNumbers[] = {"0", "1", "4", "9"};

const char* const kConfigValues[] = {"$RANDOM_INTEGER(1, 3)",
                                     "a,b:c",
                                     "",
                                     "1",
                                     "4",
                                     "9",
                                     "2400",
                                     "ALWAYS",
                                     "NEVER",
                                     "Memory",
                                     "Cpus * 2",
                                     "vanilla",
                                     "local",
                                     "YES",
                                     "IF_NEEDED",
                                     "true",
                                     "FzAttr",
                                     "10",
                                     "0",
                                     "$(Process)",
                                     "example.net"};

const char* const kItems[] = {"apple", "pear", "plum", "", "a b", "$(Process)", "12"};

const char* const kTargetVersions[] = {"", "$VarkelVersion: 6.6.0 Jan 01 2005 $",
                                       "$VarkelVersion: 8.1.0 Jan 01 2020 $"};

// The nine before the last two are read by the requirements step, the last
// two by the file-transfer step (a flag, and a list a tool daemon's files
// join).
const char* const kBaseAttributes[] = {"JobPrio",
                                       "MaxJobRetirementTime",
                                       "NiceUser",
                                       "OnExitRemove",
                                       "Iwd",
                                       "RequestCpus",
                                       "RequestDisk",
                                       "ToolDaemonCmd",
                                       "CronHour",
                                       "DeferralTime",
                                       "EncryptInputFiles",
                                       "DontEncryptOutputFiles",
                                       "EncryptExecuteDirectory",
                                       "ShouldTransferFiles",
                                       "TransferIn",
                                       "TransferInput"};

const char* const kConditions[] = {"if defined fz_a", "if $(fz_b)",           "if true",
                                   "if false",        "elif defined fz_list", "else"};

template <typename T, size_t N>
const T& pick_row(FuzzedDataProvider& input, const T (&pool)[N]) {
    return pool[input.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

template <size_t N>
const char* pick(FuzzedDataProvider& input, const char* const (&pool)[N]) {
    return pick_row(input, pool);
}

// The process's temporary directory with its two working directories.
struct Places {
    std::string top;
    std::string dirs[2];
    std::string start;  // the directory the process began in
};

const Places& places() {
    static const Places made = [] {
        Places p;
        p.top = fuzz_temp_dir();
        char buffer[4096];
        if (::getcwd(buffer, sizeof(buffer)) == nullptr) abort();
        p.start = buffer;
        for (int i = 0; i < 2; ++i) {
            p.dirs[i] = p.top + (i == 0 ? "/a" : "/b");
            std::filesystem::create_directories(p.dirs[i] + "/work");
        }
        return p;
    }();
    return made;
}

std::string with_places(std::string text) {
    for (size_t at; (at = text.find("@TOP@")) != std::string::npos;) text.replace(at, 5, places().top);
    return text;
}

std::string value_text(FuzzedDataProvider& input);

// Raw bytes on one line, naming no path outside the temporary directory
// and reading no environment variable (HOME would name one): a directory's
// size is read with everything under it, and the directories the machine's
// other work fills change from one run to the next and take minutes.
std::string raw_text(FuzzedDataProvider& input) {
    std::string raw = input.ConsumeRandomLengthString(24);
    for (char& c : raw) {
        if (c == '\n' || c == '\r' || c == '\0') c = ' ';
        if (c == '/' || c == '.') c = '_';
    }
    for (size_t at = 0; (at = raw.find('$', at)) != std::string::npos;) {
        ++at;
        if (raw.size() - at >= 3 && std::toupper(static_cast<unsigned char>(raw[at])) == 'E' &&
            std::toupper(static_cast<unsigned char>(raw[at + 1])) == 'N' &&
            std::toupper(static_cast<unsigned char>(raw[at + 2])) == 'V') {
            raw[at] = '_';
        }
    }
    return raw;
}

// A value of the kind a keyword takes.
std::string value_of_kind(FuzzedDataProvider& input, ValueKind kind) {
    switch (kind) {
        case kNumber: return pick(input, kNumbers);
        case kBool: return pick(input, kBools);
        case kText: return with_places(pick(input, kTexts));
        case kFile: return with_places(pick(input, kFiles));
        case kNotification: return pick(input, kNotifications);
        case kUniverse: return pick(input, kUniverses);
    }
    return "";
}

// A value of the keyword's kind mostly, else from the pools, two of them
// joined, or raw bytes on one line.
std::string value_for(FuzzedDataProvider& input, const Keyword& keyword) {
    if (input.ConsumeIntegralInRange(0, 3) != 0) return value_of_kind(input, keyword.kind);
    return value_text(input);
}

// A value from the pools, two of them joined, or raw bytes on one line.
std::string value_text(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 5)) {
        case 0:
        case 1: return pick(input, kNumbers);
        case 2: return with_places(pick(input, kTexts));
        case 3: {
            std::string first = pick(input, kNumbers);
            return first + input.PickValueInArray({"", " + ", ",", "_", " && "}) + pick(input, kNumbers);
        }
        default: return raw_text(input);
    }
}

// ------------------------------------------------------------ the plan

enum ChangeKind {
    kSetValue,
    kUnsetValue,
    kSetConfig,
    kUnsetConfig,
    kSetEnv,
    kUnsetEnv,
    kRemote,
    kInteractive,
    kOtherDirectory,
    kFileChecks,
    kTargetVersion,
    kBaseAttribute,
    kRenameSubmitFile,
    kInputFileSize,
    kNewBaseRecord,
    kClusterRecord,
    kCheckCallback,
    kEngineField,
    kChangeKinds
};

struct Change {
    ChangeKind kind;
    std::string key;
    std::string value;
    int number = 0;
};

struct JobInputs {
    int cluster = 1;
    int proc = 0;
    int item_index = 0;
    int step = 0;
    std::string item = "apple";
    std::vector<Change> changes;  // made before the job
};

struct Plan {
    std::string description;
    std::vector<JobInputs> jobs;
};

// Lines of "key = value", and now and then a conditional; every open
// conditional is closed at the end.
std::string description_text(FuzzedDataProvider& input) {
    std::string text = "executable = /bin/true\n";
    int open = 0;
    const int lines = input.ConsumeIntegralInRange(1, 20);
    for (int i = 0; i < lines && input.remaining_bytes() > 0; ++i) {
        const int kind = input.ConsumeIntegralInRange(0, 15);
        if (kind == 0) {
            const std::string condition = pick(input, kConditions);
            if (condition.compare(0, 3, "if ") == 0) {
                ++open;
            } else if (open == 0) {
                continue;
            }
            text += condition + "\n";
        } else if (kind == 1 && open > 0) {
            text += "endif\n";
            --open;
        } else {
            const Keyword& keyword = pick_row(input, kKeys);
            text += std::string(keyword.key) + " = " + value_for(input, keyword) + "\n";
        }
    }
    for (; open > 0; --open) text += "endif\n";
    return text;
}

Change change_of(FuzzedDataProvider& input) {
    Change change;
    change.kind = static_cast<ChangeKind>(input.ConsumeIntegralInRange<int>(0, kChangeKinds - 1));
    switch (change.kind) {
        case kSetValue: {
            const Keyword& keyword = pick_row(input, kKeys);
            change.key = keyword.key;
            change.value = value_for(input, keyword);
            break;
        }
        case kUnsetValue: change.key = pick_row(input, kKeys).key; break;
        case kSetConfig: {
            const ConfigKey& key = pick_row(input, kConfigKeys);
            change.key = key.key;
            if (key.kind == kConfigInt) {
                change.value = pick(input, kConfigNumbers);
            } else if (key.kind == kConfigBool) {
                change.value = input.ConsumeBool() ? "true" : "false";
            } else {
                change.value = pick(input, kConfigValues);
            }
            break;
        }
        case kUnsetConfig: change.key = pick_row(input, kConfigKeys).key; break;
        case kSetEnv: change.value = input.ConsumeBool() ? pick(input, kNumbers) : value_text(input); break;
        case kFileChecks: change.number = input.ConsumeBool(); break;
        case kTargetVersion: change.value = pick(input, kTargetVersions); break;
        case kBaseAttribute:
            change.key = pick(input, kBaseAttributes);
            change.number = input.ConsumeIntegralInRange(-1, 9);
            break;
        case kInputFileSize: change.number = input.ConsumeIntegralInRange(0, 600); break;
        case kNewBaseRecord: change.number = input.ConsumeIntegralInRange(0, 3); break;
        case kClusterRecord: change.number = input.ConsumeIntegralInRange(0, 2); break;
        case kEngineField: change.number = input.ConsumeIntegralInRange(0, 6); break;
        default: break;
    }
    return change;
}

// The next job: the next proc of the cluster, now and then another proc
// or the first of a new cluster.
JobInputs next_job(FuzzedDataProvider& input, const JobInputs* before) {
    JobInputs job;
    if (before != nullptr) {
        job.cluster = before->cluster;
        job.proc = before->proc + 1;
        job.item = before->item;
        job.item_index = before->item_index + 1;
        job.step = before->step;
    }
    // Most jobs come with no change, so that steps are replayed.
    const int changes = input.ConsumeIntegralInRange(-4, 3);
    for (int i = 0; i < changes; ++i) job.changes.push_back(change_of(input));
    switch (input.ConsumeIntegralInRange(0, 15)) {
        case 0:
            job.cluster += 1;
            job.proc = 0;
            break;
        case 1: job.proc = input.ConsumeIntegralInRange(0, 4); break;
        case 2: job.item = pick(input, kItems); break;
        case 3: job.step = input.ConsumeIntegralInRange(0, 2); break;
        case 4: job.item_index = input.ConsumeIntegralInRange(0, 3); break;
        default: break;
    }
    return job;
}

Plan plan_of(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    Plan plan;
    plan.description = description_text(input);
    const int jobs = input.ConsumeIntegralInRange(2, 10);
    for (int i = 0; i < jobs; ++i) {
        plan.jobs.push_back(next_job(input, plan.jobs.empty() ? nullptr : &plan.jobs.back()));
    }
    return plan;
}

// ------------------------------------------------------------ one job's build

struct Built : submit_test::BuiltJob {
    std::string checks;  // the files given to the check callback

    bool operator==(const Built& o) const {
        return record == o.record && own == o.own && base == o.base && errors == o.errors && keyword == o.keyword &&
               checks == o.checks;
    }
};

int note_check(void* argument, SubmitHash*, int role, const char* path, int flags) {
    *static_cast<std::string*>(argument) += std::to_string(role) + " " + path + " " + std::to_string(flags) + "\n";
    return 0;
}

// An engine given a description, building jobs one after another, with
// what the changes set between them.
class Engine {
public:
    Engine(const std::string& description, bool replay) {
        parsed_ = submit_test::load_description(hash_, source_, description, replay);
    }

    bool parsed() const { return parsed_; }
    SubmitHash& hash() { return hash_; }

    void change(const Change& c) {
        switch (c.kind) {
            case kSetValue: hash_.setParam(c.key.c_str(), c.value.c_str()); return;
            case kUnsetValue: hash_.setParam(c.key.c_str(), ""); return;
            case kSetConfig: param_table_set(c.key.c_str(), c.value.c_str()); return;
            case kUnsetConfig: param_table_set(c.key.c_str(), nullptr); return;
            case kSetEnv: setenv(kEnvName, c.value.c_str(), 1); return;
            case kUnsetEnv: unsetenv(kEnvName); return;
            case kRemote: remote_ = !remote_; return;
            case kInteractive: interactive_ = !interactive_; return;
            case kOtherDirectory:
                directory_ = 1 - directory_;
                if (::chdir(places().dirs[directory_].c_str()) != 0) abort();
                return;
            case kFileChecks: hash_.setParam("skip_filechecks", c.number ? "true" : "false"); return;
            case kTargetVersion: hash_.targetVersion = c.value.c_str(); return;
            case kBaseAttribute: change_base(c); return;
            case kRenameSubmitFile: hash_.setSubmitFileName("other.sub", renamed_); return;
            case kInputFileSize: write_input_file(static_cast<size_t>(c.number) * 1024); return;
            case kNewBaseRecord: hash_.buildBaseRecord(1700000000 + c.number, "alice"); return;
            case kClusterRecord: use_cluster_record(c.number); return;
            case kCheckCallback: callback_ = !callback_; return;
            case kEngineField: change_field(c.number); return;
            case kChangeKinds: return;
        }
    }

    Built build(const JobInputs& job) {
        item_ = job.item;
        hash_.setLiveVariable("Item", item_.c_str(), false);
        Built built;
        // The callback notes into built.checks while the job is built.
        static_cast<submit_test::BuiltJob&>(built) =
            submit_test::build_job(hash_, JobIdPair{job.cluster, job.proc}, job.item_index, job.step, interactive_,
                                   remote_, callback_ ? note_check : nullptr, callback_ ? &built.checks : nullptr);
        return built;
    }

    // The warnings of the keys no job read, as their use counts stand.
    Built unused_keys() {
        const std::string before = hash_.errorStack()->joinedText(true);
        hash_.warnUnusedVariables(nullptr, "varkel_submit");
        Built built;
        built.errors = submit_test::errors_since(hash_, before);
        return built;
    }

    static void write_input_file(size_t bytes) {
        std::ofstream out(places().top + "/data.bin", std::ios::binary | std::ios::trunc);
        out << std::string(bytes, 'x');
    }

private:
    // 0: none; 1: a new cluster record as a job factory's; 2: the cluster
    // record given what the last job holds of its own, as a factory keeps
    // what the steps wrote.
    void use_cluster_record(int how) {
        if (how == 0) {
            hash_.setClusterRecord(nullptr);
            return;
        }
        // A factory's record always holds its directory: without one, the
        // executable would be found from the root of the file system.
        if (how == 1 || cluster_.LookupLocal("Iwd") == nullptr) {
            cluster_.Clear();
            cluster_.AssignValue("Owner", "alice");
            cluster_.AssignValue("ClusterId", 1LL);
            cluster_.AssignValue("ProcId", -1LL);
            cluster_.AssignValue("QDate", 1700000000LL);
            cluster_.AssignValue("Iwd", places().dirs[0].c_str());
        }
        if (how == 2 && hash_.procRecord() != nullptr) {
            std::vector<std::string> names;
            for (const auto& entry : *hash_.procRecord()) {
                if (entry.first != "ProcId" && entry.first != "Iwd") names.push_back(entry.first);
            }
            for (const std::string& name : names) cluster_.CopyAttributeFrom(name.c_str(), hash_.procRecord());
        }
        hash_.setClusterRecord(&cluster_);
    }

    void change_base(const Change& c) {
        if (c.number < 0) {
            hash_.baseRecord().Delete(c.key);
        } else if (c.key == "TransferIn") {
            hash_.baseRecord().AssignValue(c.key.c_str(), c.number % 2 == 1);
        } else if (c.key == "TransferInput") {
            const std::string list = with_places(kFiles[static_cast<size_t>(c.number) % std::size(kFiles)]);
            hash_.baseRecord().AssignValue(c.key.c_str(), list.c_str());
        } else {
            hash_.baseRecord().AssignValue(c.key.c_str(), static_cast<long long>(c.number));
        }
    }

    // The engine's fields its caller may set that the requirements step
    // reads: the Docker flag, the deprecation warnings' flags, the
    // run-as-owner host and the names of the text requests.
    void change_field(int which) {
        switch (which) {
            case 0: hash_.isDockerJob = !hash_.isDockerJob; return;
            case 1: hash_.warnedDiskRequirement = !hash_.warnedDiskRequirement; return;
            case 2: hash_.warnedMemoryRequirement = !hash_.warnedMemoryRequirement; return;
            case 3:
            case 4:
                free(hash_.runAsOwnerCredHost);
                hash_.runAsOwnerCredHost = which == 3 ? strdup("cred.example") : nullptr;
                return;
            case 5: hash_.stringRequestNames.insert("gpus"); return;
            default: hash_.stringRequestNames.clear(); return;
        }
    }

    compat_lodax::Lodax cluster_;  // outlives the engine that may point at it
    SubmitHash hash_;
    MacroSource source_{};
    MacroSource renamed_{};
    std::string item_;
    bool parsed_ = false;
    bool remote_ = false;
    bool interactive_ = false;
    bool callback_ = true;  // files checked are given to note_check
    int directory_ = 0;
};

// ------------------------------------------------------------ the two runs

// The configuration, environment, directory and input file a run starts from.
void begin_run() {
    param_table_clear();
    reset_platform_macros();
    unsetenv(kEnvName);
    Engine::write_input_file(10);
    if (::chdir(places().dirs[0].c_str()) != 0) abort();
}

void end_runs() {
    param_table_clear();
    reset_platform_macros();
    unsetenv(kEnvName);
    if (::chdir(places().start.c_str()) != 0) abort();
}

bool changes_directory(const JobInputs& job) {
    for (const Change& c : job.changes) {
        if (c.kind == kOtherDirectory) return true;
    }
    return false;
}

// What each job built, then the warnings of the keys left unused.  The
// replaying run builds its jobs in batches between two changes of
// directory; the twin reads the directory for every job.
std::vector<Built> run(const Plan& plan, bool replay) {
    begin_run();
    seed_random(999);  // a conditional of the description may draw at the parse
    Engine engine(plan.description, replay);
    std::vector<Built> built;
    if (!engine.parsed()) return built;
    std::optional<SubmitHash::DirectoryForBatch> batch;
    for (size_t i = 0; i < plan.jobs.size(); ++i) {
        if (changes_directory(plan.jobs[i])) batch.reset();
        for (const Change& c : plan.jobs[i].changes) engine.change(c);
        if (replay && !batch) batch.emplace(engine.hash());
        seed_random(static_cast<unsigned>(1000 + i));
        built.push_back(engine.build(plan.jobs[i]));
    }
    batch.reset();
    built.push_back(engine.unused_keys());
    return built;
}

void print_plan(const Plan& plan) {
    std::fprintf(stderr, "description:\n%s", plan.description.c_str());
    for (size_t i = 0; i < plan.jobs.size(); ++i) {
        const JobInputs& job = plan.jobs[i];
        std::fprintf(stderr, "job %zu: %d.%d row %d step %d item '%s'\n", i, job.cluster, job.proc, job.item_index,
                     job.step, job.item.c_str());
        for (const Change& c : job.changes) {
            std::fprintf(stderr, "  change %d key '%s' value '%s' number %d\n", static_cast<int>(c.kind), c.key.c_str(),
                         c.value.c_str(), c.number);
        }
    }
}

void print_built(const char* who, const Built& b) {
    std::fprintf(stderr, "--- %s\nown:\n%s\nrecord:\n%s\nbase:\n%s\nerrors:\n%s\nkeyword: '%s'\nchecks:\n%s\n", who,
                 b.own.c_str(), b.record.c_str(), b.base.c_str(), b.errors.c_str(), b.keyword.c_str(),
                 b.checks.c_str());
}

[[noreturn]] void report_difference(const Plan& plan, size_t job, const Built* got, const Built* twin) {
    if (job < plan.jobs.size()) {
        std::fprintf(stderr, "submit_replay_fuzz: job %zu differs from the twin's\n", job);
    } else {
        std::fprintf(stderr, "submit_replay_fuzz: the keys left unused differ from the twin's\n");
    }
    print_plan(plan);
    if (got != nullptr) print_built("replaying engine", *got);
    if (twin != nullptr) print_built("twin", *twin);
    end_runs();
    std::error_code ignored;
    std::filesystem::remove_all(places().top, ignored);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Plan plan = plan_of(data, size);
    const std::vector<Built> got = run(plan, true);
    const std::vector<Built> twin = run(plan, false);
    end_runs();
    for (size_t i = 0; i < got.size() || i < twin.size(); ++i) {
        const Built* a = i < got.size() ? &got[i] : nullptr;
        const Built* b = i < twin.size() ? &twin[i] : nullptr;
        if (a == nullptr || b == nullptr || !(*a == *b)) report_difference(plan, i, a, b);
    }
    return 0;
}
