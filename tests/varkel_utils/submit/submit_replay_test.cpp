// Keyword steps replayed for later jobs: one engine builds several jobs
// while an input changes between two of them (a value of the description,
// the configuration, an environment variable a live function reads, the
// item or step of the job, the remote or interactive flag, the directory,
// the cluster), and each job's whole record (its own attributes over the
// base record's), its errors and the keyword named with them must equal
// what a twin engine that replays no step builds through the same history
// (its own attributes in their order, the base record, the errors and the
// keyword named with them), and, where the whole record does not depend on
// the jobs before, what a fresh engine given the inputs as they stand
// builds for that job as its first.  A step replayed from a log whose
// inputs moved fails here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/submit/built_job_lines.h"
#include "varkel_utils/submit/submit_fixture.h"
#include "varkel_utils/submit/submit_job_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace replay_test {
namespace {

using Built = BuiltJob;

// The inputs of a job besides the engine's description and configuration.
struct JobInputs {
    int cluster = 1;
    int proc = 0;
    int item_index = 0;
    int step = 0;
    bool remote = false;
    bool interactive = false;
    const char* item = "apple";
};

// An engine given a description, building jobs one after another.
class Engine {
public:
    Engine(const std::string& description, bool replay = true) {
        parsed_ = load_description(hash_, source_, description, replay);
    }

    SubmitHash& hash() { return hash_; }

    Built build(const JobInputs& job) {
        EXPECT_TRUE(parsed_);
        item_ = job.item;
        hash_.setLiveVariable("Item", item_.c_str(), false);
        return build_job(hash_, JobIdPair{job.cluster, job.proc}, job.item_index, job.step, job.interactive, job.remote,
                         nullptr, nullptr);
    }

private:
    SubmitHash hash_;
    MacroSource source_{};
    std::string item_;
    bool parsed_ = false;
};

// One case: a description, the jobs one engine builds, and what changes
// before the job of index change_before (given the engine, so that a
// change of the description reaches it; a fresh engine gets it too);
// prepare, when given, is done to every engine once its base record is
// made.
struct ReplayCase {
    const char* name;
    std::string description;
    std::function<void(SubmitHash&)> change;
    std::vector<JobInputs> jobs;
    size_t change_before;
    std::function<void(SubmitHash&)> prepare = nullptr;
};

class SubmitReplayTest : public SubmitFixture {
protected:
    void TearDown() override {
        unsetenv("VARKEL_REPLAY_TEST_LIMIT");
        SubmitFixture::TearDown();
    }

    // Runs the case on one engine, then from the same starting state on a
    // twin that replays nothing; then, for each job, a fresh engine from
    // the starting state with the change made when the job came after it.
    // (A new engine moves the configuration's change count: none is made
    // while the first builds its jobs, so that its steps are replayed.)
    // same_reports is false where the engine warns once and a fresh engine
    // warns again; fresh is false where a later job's whole record keeps
    // what the cluster's first job wrote; start puts back what the change
    // changed outside the engine beyond the configuration and the
    // environment.
    void check(const ReplayCase& c, bool same_reports = true, const std::function<void()>& start = nullptr,
               bool fresh_equal = true) {
        SCOPED_TRACE(c.name);
        const std::vector<Built> got = run(c, true, start);
        const std::vector<Built> twin = run(c, false, start);
        for (size_t i = 0; i < c.jobs.size(); ++i) {
            SCOPED_TRACE("job " + std::to_string(i) + " against the twin");
            EXPECT_EQ(got[i].own, twin[i].own);
            EXPECT_EQ(got[i].base, twin[i].base);
            EXPECT_EQ(got[i].record, twin[i].record);
            EXPECT_EQ(got[i].errors, twin[i].errors);
            EXPECT_EQ(got[i].keyword, twin[i].keyword);
        }
        for (size_t i = 0; fresh_equal && i < c.jobs.size(); ++i) {
            SCOPED_TRACE("job " + std::to_string(i));
            begin(start);
            Engine fresh(c.description);
            if (c.prepare) c.prepare(fresh.hash());
            if (i >= c.change_before) c.change(fresh.hash());
            const Built want = fresh.build(c.jobs[i]);
            EXPECT_EQ(got[i].record, want.record);
            if (same_reports) {
                EXPECT_EQ(got[i].errors, want.errors);
            }
            EXPECT_EQ(got[i].keyword, want.keyword);
        }
    }

    static std::vector<Built> run(const ReplayCase& c, bool replay, const std::function<void()>& start) {
        begin(start);
        Engine engine(c.description, replay);
        if (c.prepare) c.prepare(engine.hash());
        std::vector<Built> built;
        for (size_t i = 0; i < c.jobs.size(); ++i) {
            if (i == c.change_before) c.change(engine.hash());
            built.push_back(engine.build(c.jobs[i]));
        }
        return built;
    }

    // The configuration, environment and directory a case starts from.
    static void begin(const std::function<void()>& start) {
        param_table_clear();
        reset_platform_macros();
        unsetenv("VARKEL_REPLAY_TEST_LIMIT");
        if (start) start();
    }
};

std::vector<JobInputs> procs(int count) {
    std::vector<JobInputs> jobs;
    for (int proc = 0; proc < count; ++proc) {
        JobInputs job;
        job.proc = proc;
        jobs.push_back(job);
    }
    return jobs;
}

const char kBase[] = "initialdir = /\nexecutable = /bin/true\n";

std::function<void(SubmitHash&)> set_value(const char* key, const char* value) {
    return [key, value](SubmitHash& hash) { hash.setParam(key, value); };
}

std::function<void(SubmitHash&)> set_config(const char* key, const char* value) {
    return [key, value](SubmitHash&) { param_table_set(key, value); };
}

TEST_F(SubmitReplayTest, EveryJobEqualsAFreshEnginesAfterAChangeOfItsInputs) {
    const std::string base = kBase;
    std::vector<JobInputs> items = procs(4);
    items[2].item = "pear";
    items[3].item = "plum";
    std::vector<JobInputs> steps = procs(4);
    for (int i = 0; i < 4; ++i) {
        steps[i].item_index = 10 + i;
        steps[i].step = i % 2;
    }
    std::vector<JobInputs> remote = procs(4);
    remote[2].remote = remote[3].remote = true;
    std::vector<JobInputs> interactive = procs(4);
    interactive[3].interactive = true;
    std::vector<JobInputs> clusters = procs(3);
    JobInputs next_cluster;
    next_cluster.cluster = 2;
    clusters.push_back(next_cluster);
    next_cluster.proc = 1;
    clusters.push_back(next_cluster);

    const ReplayCase cases[] = {
        {"a priority given", base + "priority = 3\n", set_value("priority", "7"), procs(4), 2},
        {"a priority first given", base, set_value("priority", "-2"), procs(4), 2},
        {"a periodic hold given", base, set_value("periodic_hold", "NumJobStarts > 3"), procs(4), 2},
        {"an exit policy retried", base, set_value("max_retries", "4"), procs(4), 3},
        {"a reference's value changes", base + "hold_on = false\nhold = $(hold_on)\n", set_value("hold_on", "true"),
         procs(4), 2},
        {"a description given", base, set_value("description", "the second"), procs(4), 1},
        {"limits from the environment", base + "concurrency_limits = $ENV(VARKEL_REPLAY_TEST_LIMIT)\n",
         [](SubmitHash&) { setenv("VARKEL_REPLAY_TEST_LIMIT", "beta,alpha", 1); }, procs(4), 2},
        {"a random number each job", base + "leave_in_queue = $RANDOM_INTEGER(5, 5)\n",
         set_value("leave_in_queue", "$RANDOM_INTEGER(6, 6) > 0"), procs(4), 2},
        {"the process number", base + "job_machine_attrs = m$(Process)\ndag_node_name = n$(Cluster)\n",
         set_value("stack_size", "$(Process) * 100"), procs(4), 2},
        {"the item", base + "dag_node_name = node_$(Item)\nsubmit_event_notes = row $(Row)\n",
         set_value("tessan_job_id", "12"), items, 3},
        {"the row and step", base + "match_list_length = $(Row)\ncore_size = $(Step)\n",
         set_value("priority", "$(Step)"), steps, 2},
        {"spooled jobs", base, set_value("leave_in_queue", "false"), remote, 3},
        {"an interactive job", base, set_value("batch_name", "\"night\""), interactive, 2},
        {"a notification configured", base, set_config("JOB_DEFAULT_NOTIFICATION", "ALWAYS"), procs(4), 2},
        {"a lease configured", base, set_config("JOB_DEFAULT_LEASE_DURATION", "2400"), procs(4), 2},
        {"a buffer size configured", base, set_config("DEFAULT_IO_BUFFER_SIZE", "1024"), procs(4), 1},
        {"a default request configured", base, set_config("JOB_DEFAULT_REQUESTCPUS", "4"), procs(4), 2},
        {"retries configured", base + "success_exit_code = 3\n", set_config("DEFAULT_JOB_MAX_RETRIES", "9"), procs(4),
         2},
        {"a bad notification", base, set_value("notification", "sometimes"), procs(4), 3},
        {"a bad concurrency limit", base, set_value("concurrency_limits", "a b:x"), procs(4), 3},
        {"a new cluster folds", base, set_value("priority", "5"), clusters, 3},
        {"the submit file renamed", base + "submit_event_notes = from $(SUBMIT_FILE)\n",
         [](SubmitHash& hash) {
             MacroSource renamed{};
             hash.setSubmitFileName("other.sub", renamed);
         },
         procs(4), 2},
        {"the base record changed by its caller", base + "priority = 0\n",
         [](SubmitHash& hash) { hash.baseRecord().AssignValue("JobPrio", 9LL); }, procs(5), 4},
        {"another output file", base + "output = first.txt\n", set_value("output", "out.txt"), procs(5), 3},
        {"an event log given", base, set_value("log", "/tmp/replay_job.log"), procs(5), 3},
        {"files no longer checked", base + "error = err.txt\n", set_value("skip_filechecks", "true"), procs(5), 3},
        {"java arguments given", base + "java_vm_args = -Xmx1g\n", set_value("java_vm_args", "-Xss2m -Dx=1"), procs(5),
         3},
        {"a rank configured", base, set_config("DEFAULT_RANK", "Memory"), procs(5), 3},
        {"a rank given", base + "rank = Cpus\n", set_value("rank", "Cpus * 2"), procs(5), 3},
        {"a nice user", base, set_value("nice_user", "true"), procs(5), 3},
        {"a nice user with a retirement time", base + "nice_user = true\n", set_value("max_job_retirement_time", "60"),
         procs(5), 3},
        {"an image size given", base, set_value("image_size", "2048"), procs(5), 3},
        {"a memory request given", base + "request_memory = 2G\n", set_value("request_memory", "3000"), procs(5), 3},
        {"input files given", base + "transfer_input_files = /bin/true\n",
         set_value("transfer_input_files", "/bin/true,/bin/sh"), procs(5), 3},
        {"the same values again", base + "priority = 4\n", set_value("priority", "4"), procs(4), 2},
    };
    for (const ReplayCase& c : cases) check(c);
    // The file transfer step reads the cluster's transfer list from the
    // base record: only the twin builds the same whole records.
    const ReplayCase from_the_base[] = {
        {"another tool daemon", base + "tool_daemon_cmd = td\ntool_daemon_input = td.in\n",
         set_value("tool_daemon_cmd", "other"), procs(5), 3},
        {"an older job queue", base + "java_vm_arguments = \"-Xmx1g -Dy=2\"\ntool_daemon_arguments = \"-v 'a b'\"\n",
         [](SubmitHash& hash) { hash.targetVersion = "$VarkelVersion: 6.6.0 Jan 01 2005 $"; }, procs(5), 3},
        {"a new cluster of another executable", base, set_value("executable", "/bin/sh"), clusters, 3},
        {"a nice user's retirement time taken from the base record", base + "nice_user = true\n",
         [](SubmitHash& hash) { hash.baseRecord().Delete("MaxJobRetirementTime"); }, procs(5), 3},
        {"another output file, no longer transferred", base + "output = first.txt\n",
         set_value("transfer_output", "false"), procs(5), 3},
    };
    for (const ReplayCase& c : from_the_base) check(c, true, nullptr, false);
    // The warning is given by the first job of each engine only.
    check({"a short lease warned once", base + "job_lease_duration = 5\n", set_value("job_lease_duration", "7"),
           procs(4), 2},
          false);
}

std::function<void(SubmitHash&)> set_base(const char* name, long long value) {
    return [name, value](SubmitHash& hash) { hash.baseRecord().AssignValue(name, value); };
}

std::function<void(SubmitHash&)> set_base_text(const char* name, const char* value) {
    return [name, value](SubmitHash& hash) { hash.baseRecord().AssignValue(name, value); };
}

std::function<void(SubmitHash&)> owner_host(const char* host) {
    return [host](SubmitHash& hash) {
        free(hash.runAsOwnerCredHost);
        hash.runAsOwnerCredHost = host != nullptr ? strdup(host) : nullptr;
    };
}

// The requirements step reads the job record (attributes no step of these
// descriptions writes, put in the base record by its caller), the
// configuration, the description and the engine's fields; a change of any
// of them between two jobs must give the clauses a fresh build gives.
TEST_F(SubmitReplayTest, RequirementsFollowEveryInputTheyRead) {
    const std::string base = kBase;
    const std::string vm =
        "initialdir = /\nuniverse = vm\nexecutable = m\nvm_type = kvm\nvm_memory = 512\nvm_disk = a:b:c\n\n"
        "request_memory = 512\n";
    std::vector<JobInputs> clusters = procs(2);
    for (int proc = 0; proc < 3; ++proc) clusters.push_back(JobInputs{2, proc});
    const ReplayCase cases[] = {
        {"requirements given", base + "requirements = Cpus > 2\n", set_value("requirements", "Cpus > 1"), procs(5), 3},
        {"requirements appended by the configuration", base, set_config("APPEND_REQ_VANILLA", "HasX"), procs(5), 3},
        {"a cpus request given", base, set_value("request_cpus", "4"), procs(5), 3},
        {"a disk request no longer above zero", base + "request_disk = 10\n", set_value("request_disk", "0"), procs(5),
         3},
        {"a custom request given", base + "request_gpus = 2\n", set_value("request_gpus", "0"), procs(5), 3},
        {"an input file's scheme", base, set_value("transfer_input_files", "web://host/a"), procs(5), 3},
        {"a deferral time given", base, set_value("deferral_time", "1700000000"), procs(5), 3},
        {"a tool daemon given", base, set_value("tool_daemon_cmd", "td"), procs(5), 3},
        {"the execute directory encrypted", base, set_value("encrypt_execute_directory", "true"), procs(5), 3},
        {"the platform configured", base, set_config("ARCH", "OTHER"), procs(5), 3},
        {"a new cluster of requirements", base + "requirements = Cpus > $(Cluster)\n", set_value("priority", "1"),
         clusters, 2},
        {"a tool daemon in the base record", base, set_base_text("ToolDaemonCmd", "td"), procs(5), 3},
        {"a cron hour in the base record", base, set_base_text("CronHour", "5"), procs(5), 3},
        {"an encrypted input in the base record", base, set_base_text("EncryptInputFiles", "a.txt"), procs(5), 3},
        {"a cpus request in the base record", base, set_base("RequestCpus", 4), procs(5), 3},
        {"the base record's cpus request within its bound", base, set_base("RequestCpus", 1), procs(5), 3,
         set_base("RequestCpus", 4)},
        {"the base record's disk request no longer above zero", base, set_base("RequestDisk", 0), procs(5), 3,
         set_base("RequestDisk", 100)},
    };
    for (const ReplayCase& c : cases) check(c);
    // A cluster record given (as a job factory gives one) answers the
    // reads in place of the base record, whose count has not moved.
    const auto cluster = std::make_shared<compat_lodax::Lodax>();
    const auto give_cluster = [cluster](SubmitHash& hash) {
        cluster->Clear();
        cluster->AssignValue("Owner", "alice");
        cluster->AssignValue("ClusterId", 1LL);
        cluster->AssignValue("ProcId", -1LL);
        cluster->AssignValue("QDate", 1700000000LL);
        cluster->AssignValue("Iwd", "/");
        cluster->AssignValue("ToolDaemonCmd", "td");
        hash.setClusterRecord(cluster.get());
    };
    check({"a cluster record holding a tool daemon", base, give_cluster, procs(5), 3}, true, nullptr, false);
    // A later job's record keeps the cluster's first job's
    // WhenToTransferOutput, or a vm job's DiskUsage: only the twin builds
    // the same whole records.  (The vm step extends the requirements the
    // requirements step left for it.)
    const ReplayCase twin_only[] = {
        {"no file transfer", base, set_value("should_transfer_files", "NO"), procs(5), 3},
        {"vm jobs extend the requirements", vm, set_value("priority", "2"), procs(5), 3},
    };
    for (const ReplayCase& c : twin_only) check(c, true, nullptr, false);
    // The engine's own fields, set by its caller: a fresh engine's first
    // job sets them as its description says.
    const ReplayCase fields[] = {
        {"the Docker flag", base, [](SubmitHash& hash) { hash.isDockerJob = true; }, procs(5), 3},
        {"a text request's name", base + "request_gpus = 2\n",
         [](SubmitHash& hash) { hash.stringRequestNames.insert("gpus"); }, procs(5), 3},
        {"a run-as-owner host", base, owner_host("cred.example"), procs(5), 3},
        {"a run-as-owner host changed", base, owner_host("other.example"), procs(5), 3, owner_host("cred.example")},
        {"an empty run-as-owner host dropped", base, owner_host(nullptr), procs(5), 3, owner_host("")},
    };
    for (const ReplayCase& c : fields) check(c, true, nullptr, false);
    // The deprecation warnings are given once an engine, unless the caller
    // clears the flag.
    const auto warnings_on = [] { param_table_set("ENABLE_DEPRECATION_WARNINGS", "true"); };
    const ReplayCase warned[] = {
        {"the disk warning's flag cleared", base + "requirements = TARGET.Disk > 5\n",
         [](SubmitHash& hash) { hash.warnedDiskRequirement = false; }, procs(5), 3},
        {"the memory warning's flag cleared", base + "requirements = TARGET.Memory > 5\n",
         [](SubmitHash& hash) { hash.warnedMemoryRequirement = false; }, procs(5), 3},
    };
    for (const ReplayCase& c : warned) check(c, false, warnings_on, false);
}

std::function<void(SubmitHash&)> set_base_bool(const char* name, bool value) {
    return [name, value](SubmitHash& hash) { hash.baseRecord().AssignValue(name, value); };
}

// The file-transfer step reads the job record (whether the standard input
// travels, the input list a tool daemon's files join), the configuration,
// the description and whether a tool daemon's files are kept; it leaves
// the transfer inputs' size, which the image-size step reads.  A change
// of any of them between two jobs must give what a fresh build gives.
TEST_F(SubmitReplayTest, FileTransferFollowsEveryInputItReads) {
    const std::string base = kBase;
    const std::string input = base + "input = /bin/true\n";
    const std::string daemon = base + "tool_daemon_cmd = /bin/true\n";
    const std::string older_queue_output = base + "output = logs/out.txt\ntransfer_output = false\n";
    const auto older_queue = [](bool streamed) {
        return [streamed](SubmitHash& hash) {
            hash.targetVersion = "$VarkelVersion: 6.6.0 Jan 01 2005 $";
            hash.baseRecord().AssignValue("StreamOut", streamed);
        };
    };
    const ReplayCase cases[] = {
        {"files transferred by configuration", base, set_config("SUBMIT_DEFAULT_SHOULD_TRANSFER_FILES", "YES"),
         procs(5), 3},
        {"a file system domain configured", base, set_config("FILESYSTEM_DOMAIN", "pool.example"), procs(5), 3},
        {"output sent at eviction", base, set_value("when_to_transfer_output", "ON_EXIT_OR_EVICT"), procs(5), 3},
        {"a transfer limit given", base, set_value("max_transfer_input_mb", "$(Process) + 5"), procs(5), 3},
        {"output remaps given", base, set_value("transfer_output_remaps", "\"a=b\""), procs(5), 3},
        {"an output list given", base, set_value("transfer_output_files", "out.txt"), procs(5), 3},
        {"a java job", base + "universe = java\narguments = Main\n", set_value("jar_files", "a.jar"), procs(5), 3},
        // The standard input travels once its flag in the base record is
        // true: its size joins the transfer inputs' (the job's DiskUsage).
        {"the standard input transferred by the base record", input, set_base_bool("TransferIn", true), procs(5), 3,
         set_base_bool("TransferIn", false)},
        {"the standard input's flag dropped from the base record", input,
         [](SubmitHash& hash) { hash.baseRecord().Delete("TransferIn"); }, procs(5), 3,
         set_base_bool("TransferIn", false)},
        {"the standard input no longer transferred", input, set_base_bool("TransferIn", false), procs(5), 3},
    };
    for (const ReplayCase& c : cases) check(c);
    // A later job's record keeps the cluster's first job's
    // WhenToTransferOutput, TransferInput or TransferOutputRemaps: only
    // the twin builds the same whole records.
    const ReplayCase twin_only[] = {
        {"transfer turned off", base, set_value("should_transfer_files", "NO"), procs(5), 3},
        // An older job queue gets the output under a fixed name unless the
        // base record says it is streamed.
        {"the output streamed by the base record", older_queue_output, set_base_bool("StreamOut", true), procs(5), 3,
         older_queue(false)},
        {"the output no longer streamed by the base record", older_queue_output, set_base_bool("StreamOut", false),
         procs(5), 3, older_queue(true)},
        // The tool daemon's command is listed in the base record's input
        // list, then no longer: the step adds it and counts its size.
        {"the base record's input list without the tool daemon", daemon, set_base_text("TransferInput", "other"),
         procs(5), 3, set_base_text("TransferInput", "/bin/true")},
        {"the tool daemon's command listed in the base record", daemon, set_base_text("TransferInput", "/bin/true"),
         procs(5), 3, set_base_text("TransferInput", "other")},
    };
    for (const ReplayCase& c : twin_only) check(c, true, nullptr, false);
}

// The deferral step reads the cron and deferral attributes of the job
// record (the description's, or the base record's put there by its
// caller), the description, the configuration and the universe, and
// checks a deferral value it writes by evaluating it in the job record.
TEST_F(SubmitReplayTest, DeferralFollowsEveryInputItReads) {
    const std::string base = kBase;
    const std::string cron = base + "cron_minute = 5\n";
    // The item gives the fourth job a cron minute of its own, where the
    // jobs before had none (nor had the base record).
    std::vector<JobInputs> items = procs(5);
    for (JobInputs& job : items) job.item = "";
    items[3].item = items[4].item = "7";
    const ReplayCase cases[] = {
        {"a cron minute from the item", base + "cron_minute = $(Item)\n", [](SubmitHash&) {}, items, 3},
        {"a cron minute given", base, set_value("cron_minute", "5"), procs(5), 3},
        {"a cron window given", cron, set_value("cron_window", "30"), procs(5), 3},
        {"a deferral window given", cron, set_value("deferral_window", "40"), procs(5), 3},
        {"a prep time given", cron, set_value("cron_prep_time", "60"), procs(5), 3},
        {"a bad prep time given", cron, set_value("deferral_prep_time", "-5"), procs(4), 3},
        {"a deferral time given", base, set_value("deferral_time", "1700000000"), procs(5), 3},
        {"the interval configured", cron, set_config("TOVRIN_INTERVAL", "600"), procs(5), 3},
        {"a deferral time in the base record", base, set_base("DeferralTime", 1700000000), procs(5), 3},
        {"a cron day in the base record", base, set_base_text("CronDayOfWeek", "1"), procs(5), 3},
        // The window is an expression of the record: valid while the base
        // record's value is not negative.
        {"a window the base record makes invalid", cron + "cron_window = WindowLength\n", set_base("WindowLength", -1),
         procs(4), 3, set_base("WindowLength", 30)},
        {"a scheduler job deferred", "initialdir = /\nexecutable = /bin/true\nuniverse = scheduler\n",
         set_value("cron_minute", "1"), procs(4), 3},
    };
    for (const ReplayCase& c : cases) check(c);
    // The base record keeps the deferral attributes the cluster's first
    // job wrote: only the twin builds the same whole records.
    check(
        {"a cron month dropped from the base record", base,
         [](SubmitHash& hash) { hash.baseRecord().Delete("CronMonth"); }, procs(5), 3, set_base_text("CronMonth", "2")},
        true, nullptr, false);
}

// The proxy step reads the description, the universe and grid type, and
// the proxy password kept on the engine (taken from the description while
// there is none); the proxy file's path and the default proxy are
// outside reads.
TEST_F(SubmitReplayTest, ProxyFollowsEveryInputItReads) {
    const std::string base = kBase;
    const std::string batch = "initialdir = /\nuniverse = grid\nexecutable = /bin/true\ngrid_resource = batch pbs\n";
    const ReplayCase cases[] = {
        {"a proxy file given", base, set_value("x509userproxy", "/tmp/job.proxy"), procs(5), 3},
        {"a proxy asked for", base, set_value("use_x509userproxy", "true"), procs(4), 3},
        {"a credential lifetime given", base, set_value("delegate_job_gsi_credentials_lifetime", "3600"), procs(5), 3},
        {"a bad credential lifetime", base, set_value("delegate_job_gsi_credentials_lifetime", "soon"), procs(4), 3},
        {"a proxy server given", base, set_value("MyProxyHost", "proxy.example"), procs(5), 3},
        {"a refresh threshold given", base, set_value("MyProxyRefreshThreshold", "600"), procs(5), 3},
    };
    for (const ReplayCase& c : cases) check(c);
    // The password stays on the engine once read, the grid type is the
    // cluster's: a fresh engine reads the description's as it stands.
    const ReplayCase kept[] = {
        {"a grid type that needs a proxy", batch, set_value("grid_resource", "gt2 host/jobmanager"), procs(4), 3},
        {"a password given", base, set_value("MyProxyPassword", "\"first\""), procs(5), 3},
        {"a password changed", base + "MyProxyPassword = first\n", set_value("MyProxyPassword", "second"), procs(5), 3},
        {"the password set by the caller", base, [](SubmitHash& hash) { hash.myProxyPassword = "other"; }, procs(5), 3},
        {"the password cleared by the caller", base + "MyProxyPassword = first\n",
         [](SubmitHash& hash) { hash.myProxyPassword = ""; }, procs(5), 3},
        {"the grid type set by the caller", batch, [](SubmitHash& hash) { hash.gridType = "gt2"; }, procs(5), 3},
    };
    for (const ReplayCase& c : kept) check(c, true, nullptr, false);
}

// The caller's check of the executable, given from the fourth job on, is
// made for every job that has one, with what the executable step found;
// the fifth job's check refuses it.
TEST_F(SubmitReplayTest, TheExecutableCheckIsMadeForEveryJobGivenOne) {
    struct Checks {
        std::vector<std::string> seen;
    };
    const SubmitFileCheckCallback check_executable = [](void* argument, SubmitHash*, int role, const char* path,
                                                        int flags) {
        auto* checks = static_cast<Checks*>(argument);
        checks->seen.push_back(std::to_string(role) + " " + path + " " + std::to_string(flags));
        return checks->seen.size() == 2 ? 7 : 0;
    };
    const auto run_jobs = [&](bool replay, Checks& checks) {
        SubmitHash hash;
        MacroSource source{};
        EXPECT_TRUE(load_description(hash, source, std::string(kBase) + "priority = 2\n", replay));
        std::vector<Built> built;
        for (int proc = 0; proc < 5; ++proc) {
            const bool checked = proc >= 3;
            built.push_back(build_job(hash, JobIdPair{1, proc}, 0, 0, false, false,
                                      checked ? check_executable : nullptr, checked ? &checks : nullptr));
        }
        return built;
    };
    Checks got_checks;
    Checks twin_checks;
    const std::vector<Built> got = run_jobs(true, got_checks);
    const std::vector<Built> twin = run_jobs(false, twin_checks);
    EXPECT_EQ(got_checks.seen, twin_checks.seen);
    ASSERT_EQ(got_checks.seen.size(), 2u);
    EXPECT_EQ(got_checks.seen[0], got_checks.seen[1]);
    EXPECT_NE(got_checks.seen[0].find(" /bin/true 1"), std::string::npos) << got_checks.seen[0];
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        EXPECT_EQ(got[i].record, twin[i].record);
        EXPECT_EQ(got[i].own, twin[i].own);
        EXPECT_EQ(got[i].errors, twin[i].errors);
    }
    EXPECT_TRUE(got[4].record.empty());
    EXPECT_FALSE(got[3].record.empty());
}

// A relative initial directory follows the directory each job is built in,
// and the replayed steps around it keep their values.
TEST_F(SubmitReplayTest, EachJobOfADirectoryChangeEqualsAFreshEngines) {
    CwdRestore restore;
    const std::string top = make_temp_dir("replay_dirs");
    ASSERT_EQ(std::system(("mkdir -p '" + top + "/a/work' '" + top + "/b/work'").c_str()), 0);
    const std::string first = top + "/a";
    const ReplayCase c{"a directory change", "initialdir = work\nexecutable = /bin/true\npriority = 2\nlog = job.log\n",
                       [top](SubmitHash&) { EXPECT_EQ(::chdir((top + "/b").c_str()), 0); }, procs(4), 2};
    check(c, true, [first] { EXPECT_EQ(::chdir(first.c_str()), 0); });
}

// One engine's five jobs, from directory `a`: those before batch_end in a
// batch (DirectoryForBatch), a change to directory `b` before the job of
// index change_before, and the job of index callback_job given a file check
// that changes to `b` when callback_moves, else checks nothing.
struct BatchRun {
    int batch_end;
    int change_before;
    int callback_job;
    bool callback_moves;
};

std::vector<Built> run_batch(const std::string& description, bool replay, const BatchRun& run, const std::string& a,
                             const std::string& b) {
    const SubmitFileCheckCallback move_to_b = [](void* argument, SubmitHash*, int, const char*, int) {
        return ::chdir(static_cast<const std::string*>(argument)->c_str()) == 0 ? 0 : 1;
    };
    const SubmitFileCheckCallback check_nothing = [](void*, SubmitHash*, int, const char*, int) { return 0; };
    std::string b_path = b;
    EXPECT_EQ(::chdir(a.c_str()), 0);
    SubmitHash hash;
    MacroSource source{};
    EXPECT_TRUE(load_description(hash, source, description, replay));
    std::vector<Built> built;
    std::optional<SubmitHash::DirectoryForBatch> batch;
    if (run.batch_end > 0) batch.emplace(hash);
    for (int proc = 0; proc < 5; ++proc) {
        if (proc == run.batch_end) batch.reset();
        if (proc == run.change_before) {
            EXPECT_EQ(::chdir(b.c_str()), 0);
        }
        const bool checked = proc == run.callback_job;
        const SubmitFileCheckCallback callback = run.callback_moves ? move_to_b : check_nothing;
        built.push_back(build_job(hash, JobIdPair{1, proc}, 0, 0, false, false, checked ? callback : nullptr,
                                  checked ? &b_path : nullptr));
    }
    return built;
}

// A batch reads the directory for its first job only: each of its jobs
// equals the job of a twin that replays nothing and reads the directory
// for every job, built as though the directory had not changed inside the
// batch.  A change inside the batch reaches a job given a file check
// (which may change directory itself) and every job after that one, and
// the jobs after the batch.
TEST_F(SubmitReplayTest, ABatchBuildsEveryJobFromTheDirectoryItBeganIn) {
    CwdRestore restore;
    const std::string top = make_temp_dir("replay_batch");
    const std::string a = top + "/a";
    const std::string b = top + "/b";
    ASSERT_EQ(std::system(("mkdir -p '" + a + "/work' '" + b + "/work' && touch '" + a + "/in.txt' '" + b +
                           "/in.txt' '" + a + "/work/in.txt' '" + b + "/work/in.txt'")
                              .c_str()),
              0);
    const std::string descriptions[] = {
        "executable = /bin/true\npriority = 2\n",
        "initialdir = work\nexecutable = /bin/true\npriority = 2\nlog = job.log\n",
        "executable = /bin/true\noutput = out.$(Process)\nerror = err\nlog = job.log\n"
        "transfer_input_files = in.txt\nshould_transfer_files = yes\n",
    };
    const int none = -1;
    const struct {
        const char* name;
        BatchRun batch;
        BatchRun twin;
    } cases[] = {
        {"a batch of every job", {5, none, none, false}, {0, none, none, false}},
        {"a change inside the batch", {4, 2, none, false}, {0, 4, none, false}},
        {"a check that changes directory", {5, none, 2, true}, {0, none, 2, true}},
        {"a change, then a job with a check", {5, 2, 3, false}, {0, 3, 3, false}},
    };
    for (const std::string& description : descriptions) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ": " + description);
            const std::vector<Built> got = run_batch(description, true, c.batch, a, b);
            const std::vector<Built> twin = run_batch(description, false, c.twin, a, b);
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE("job " + std::to_string(i));
                EXPECT_FALSE(got[i].record.empty()) << got[i].errors;
                EXPECT_EQ(got[i].record, twin[i].record);
                EXPECT_EQ(got[i].own, twin[i].own);
                EXPECT_EQ(got[i].base, twin[i].base);
                EXPECT_EQ(got[i].errors, twin[i].errors);
                EXPECT_EQ(got[i].keyword, twin[i].keyword);
            }
        }
        // The directory shows in every record: a job that took the change
        // inside the batch would differ.
        const std::vector<Built> got = run_batch(description, true, {4, 2, none, false}, a, b);
        const std::vector<Built> seen = run_batch(description, false, {0, 2, none, false}, a, b);
        EXPECT_NE(got[2].record, seen[2].record);
    }
}

// An input file that grows between two jobs changes the disk usage the
// image-size step writes, with no value of the description changed.
TEST_F(SubmitReplayTest, EachJobOfAGrowingInputFileEqualsAFreshEngines) {
    const std::string dir = make_temp_dir("replay_input");
    const std::string input = dir + "/data.bin";
    const auto write_input = [input](size_t bytes) {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out << std::string(bytes, 'x');
    };
    const ReplayCase c{"a growing input file", std::string(kBase) + "transfer_input_files = " + input + "\n",
                       [write_input](SubmitHash&) { write_input(300 * 1024); }, procs(5), 3};
    check(c, true, [write_input] { write_input(10); });
}

}  // namespace
}  // namespace replay_test
}  // namespace submit_test
