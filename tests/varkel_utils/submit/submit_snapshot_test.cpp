// One description that gives every keyword step of the record builder
// something to write, pinned as reviewed golden records (the cluster record
// and the second job's own lines), and a table that names, for each step in
// the builder's order, an attribute the step writes for that description: a
// step that writes nothing fails the table.
#include <gtest/gtest.h>

#include <string>

#include "lodax/lodax.h"
#include "varkel_utils/submit/submit_golden.h"
#include "varkel_utils/submit/submit_job_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

// A virtual-machine job: the machine's files are not there (the initial
// directory is a new empty one) and the file checks are off, so the
// records are the same on every host.
const char kVmDescription[] =
    "ARCH = X86_64\n"
    "OPSYS = LINUX\n"
    "universe = vm\n"
    "executable = machine-$(Process)\n"
    "vm_type = KVM\n"
    "vm_memory = 512\n"
    "vm_vcpus = 2\n"
    "vm_networking = true\n"
    "vm_networking_type = nat\n"
    "vm_vnc = true\n"
    "vm_disk = disk$(Process).img:vda:w:qcow2\n"
    "vm_macaddr = 00:16:3e:00:00:0$(Process)\n"
    "description = snapshot job $(Process)\n"
    "batch_name = snapshot\n"
    "WantParallelScheduling = true\n"
    "machine_count = 1\n"
    "hold = false\n"
    "priority = 5\n"
    "nice_user = false\n"
    "max_job_retirement_time = 300\n"
    "environment = \"A=1 B=$(Process)\"\n"
    "notification = never\n"
    "want_remote_io = false\n"
    "notify_user = someone@example.org\n"
    "email_attributes = Owner, JobPrio\n"
    "remote_initialdir = /scratch\n"
    "output_destination = file:///results\n"
    "want_graceful_removal = true\n"
    "job_max_vacate_time = 60\n"
    "log = job.log\n"
    "core_size = 0\n"
    "rank = Memory\n"
    "file_remaps = \"a=b\"\n"
    "fetch_files = fetched.txt\n"
    "compress_files = packed.txt\n"
    "append_files = appended.txt\n"
    "local_files = local.txt\n"
    "encrypt_execute_directory = true\n"
    "tool_daemon_cmd = td\n"
    "tool_daemon_input = td.in\n"
    "tool_daemon_args = -v\n"
    "transfer_input_files = data.txt\n"
    "run_as_owner = true\n"
    "load_profile = true\n"
    "encrypt_input_files = secret.txt\n"
    "image_size = 1000\n"
    "request_gpus = 1\n"
    "next_job_start_delay = 10\n"
    "cron_minute = 0\n"
    "on_exit_remove = ExitCode == 0\n"
    "requirements = Memory > 100\n"
    "job_lease_duration = 1200\n"
    "Remote_universe = vanilla\n"
    "job_machine_attrs = Machine\n"
    "periodic_hold = NumJobStarts > 10\n"
    "periodic_remove = NumJobStarts > 5\n"
    "noop_job = false\n"
    "leave_in_queue = false\n"
    "arguments = -boot $(Process)\n"
    "x509userproxy = proxy.pem\n"
    "MyProxyHost = myproxy.example.org\n"
    "MyProxyPassword = \"pa#ss\"\n"
    "match_list_length = 3\n"
    "dag_node_name = node$(Process)\n"
    "tessan_job_id = 42\n"
    "jar_files = lib.jar\n"
    "java_vm_args = -Xmx64m\n"
    "parallel_script_shadow = shadow.sh\n"
    "parallel_script_starter = starter.sh\n"
    "concurrency_limits = license\n"
    "accounting_group = group_a\n"
    "submit_event_notes = notes\n"
    "submit_event_user_notes = user notes\n"
    "stack_size = 1024\n"
    "+Site = \"lab\"\n";

// The grid step writes only for grid jobs, which cannot be vm jobs too.
const char kGridDescription[] =
    "universe = grid\n"
    "executable = instance\n"
    "grid_resource = ec2 https://ec2.example.org\n"
    "ec2_access_key_id = access.key\n"
    "ec2_secret_access_key = secret.key\n"
    "ec2_ami_id = ami-1\n"
    "ec2_tag_Owner = bob\n"
    "ec2_parameter_names = a.b\n"
    "ec2_parameter_a_b = 1\n";

// Holds the setup that both tests share, so that the two descriptions above build the same records
// on every run. What the configuration could change is set here, and the one value that differs
// between runs, the new directory's name, is masked by snapshot() before a comparison. One test
// pins the full text of the records; the other ties each builder step to an attribute, so that a
// step which stops writing is named directly.
class SubmitSnapshotTest : public SubmitJobFixture {
protected:
    // prefix_ is assigned and not appended to, because each description brings its own executable
    // and needs just the initial directory in front.
    SubmitSnapshotTest() {
        // With no callback there is nobody to refuse a file, so names such as proxy.pem and
        // data.txt can stay in the description although the directory is empty.
        callback_ = nullptr;
        configure("PEMROD_HOST", "creds.example.org");
        configure("FILESYSTEM_DOMAIN", "example.org");
        // SUBMIT_ATTRS names a setting and the setting of that name gives the value. Without both,
        // applySubmitAttrs would have nothing to write and its table row would fail. The inner
        // quotes make the value a string expression; a bare main would be a reference to an
        // attribute.
        configure("SUBMIT_ATTRS", "Pool");
        configure("Pool", "\"main\"");
        // The directory must exist before prefix_ is put together, as its path goes into the
        // initialdir line that comes ahead of every description.
        iwd_ = make_temp_dir("snapshot");
        prefix_ = "initialdir = " + iwd_ + "\n";
    }

    // The golden text with the initial directory written as $(IWD).
    std::string snapshot(const lodax::Lodax& record) const {
        std::string text = golden_text(record);
        // With iwd_ as /tmp/a, the text /tmp/a/disk0.img becomes $(IWD)/disk0.img. The search goes
        // on from the start of the inserted text, so the loop ends only if iwd_ is not empty and
        // does not occur in $(IWD) itself.
        for (size_t at = text.find(iwd_); at != std::string::npos; at = text.find(iwd_, at)) {
            text.replace(at, iwd_.size(), "$(IWD)");
        }
        return text;
    }

    // Set once by the constructor. It must stay the same path as in the initialdir line, or
    // snapshot() would leave the real directory in the golden text.
    std::string iwd_;
};

TEST_F(SubmitSnapshotTest, GoldenRecordsOfEveryStep) {
    reset();
    compat_lodax::Lodax* proc0 = job(kVmDescription);
    ASSERT_NE(proc0, nullptr) << errors();
    // There is no reset() before this call and no new lines are given, so the second job comes
    // from the description already parsed for the first, with process number 1.
    compat_lodax::Lodax* proc1 = job("", 1);
    ASSERT_NE(proc1, nullptr) << errors();
    // The base record belongs to the engine, so it has to be read before the reset() below starts
    // the grid build.
    check_golden("every_step_cluster.txt", snapshot(hash_.baseRecord()));
    check_golden("every_step_proc1.txt", snapshot(*proc1));

    // Clears the vm description; otherwise its universe and keywords would mix with those of the
    // grid job.
    reset();
    compat_lodax::Lodax* grid = job(kGridDescription);
    ASSERT_NE(grid, nullptr) << errors();
    check_golden("grid_cluster.txt", snapshot(hash_.baseRecord()));
}

// Works in three stages: the table must have as many rows as the builder has steps, the rows must
// follow the builder's order, and each named attribute must be found in a job built from the
// matching description. A new step therefore needs a row here and, as a rule, a line in one of the
// descriptions that makes it write.
TEST_F(SubmitSnapshotTest, EveryStepWritesWhatOnlyItWrites) {
    // Choose an attribute that no other step writes, or the row would still pass when its own step
    // does nothing. Some rows rest on defaults and not on a keyword of their own: In, Out and Err
    // are written although a vm job may not name its streams, and DeferralWindow follows from
    // cron_minute.
    const struct {
        // Compared with the builder's own entry at the same index, so the position of a row
        // matters as much as its content.
        SubmitHash::KeywordStep step;
        // Null marks a step that writes nothing by design; the lookup loop skips it, and its
        // refusal is checked separately.
        const char* attribute;
        // Picks the description the row is checked against: true for the grid job, false for the
        // vm job.
        bool grid;
    } rows[] = {
        {&SubmitHash::applyInitialDir, "Iwd", false},
        {&SubmitHash::applyExecutable, "Cmd", false},
        {&SubmitHash::applyHostCounts, "WantCheckpoint", false},
        {&SubmitHash::applyDescription, "JobDescription", false},
        {&SubmitHash::applyMachineCount, "WantParallelScheduling", false},
        {&SubmitHash::applyHold, "EnteredCurrentStatus", false},
        {&SubmitHash::applyPriority, "JobPrio", false},
        {&SubmitHash::applyNiceUser, "NiceUser", false},
        {&SubmitHash::applyMaxJobRetirementTime, "MaxJobRetirementTime", false},
        {&SubmitHash::applyEnvironment, "Environment", false},
        {&SubmitHash::applyNotification, "JobNotification", false},
        {&SubmitHash::applyWantRemoteIO, "WantRemoteIO", false},
        {&SubmitHash::applyNotifyUser, "NotifyUser", false},
        {&SubmitHash::applyEmailAttributes, "EmailAttributes", false},
        {&SubmitHash::applyRemoteInitialDir, "RemoteIwd", false},
        {&SubmitHash::applyExitRequirements, nullptr, false},  // only refuses its keyword
        {&SubmitHash::applyOutputDestination, "OutputDestination", false},
        {&SubmitHash::applyWantGracefulRemoval, "WantGracefulRemoval", false},
        {&SubmitHash::applyJobMaxVacateTime, "JobMaxVacateTime", false},
        {&SubmitHash::applyUserLogs, "UserLog", false},
        {&SubmitHash::applyCoreSize, "CoreSize", false},
        {&SubmitHash::applyRank, "Rank", false},
        {&SubmitHash::applyStdin, "In", false},
        {&SubmitHash::applyStdout, "Out", false},
        {&SubmitHash::applyStderr, "Err", false},
        {&SubmitHash::applyFileRemaps, "FileRemaps", false},
        {&SubmitHash::applyFetchFiles, "FetchFiles", false},
        {&SubmitHash::applyCompressFiles, "CompressFiles", false},
        {&SubmitHash::applyAppendFiles, "AppendFiles", false},
        {&SubmitHash::applyLocalFiles, "LocalFiles", false},
        {&SubmitHash::applyEncryptExecuteDir, "EncryptExecuteDirectory", false},
        {&SubmitHash::applyToolDaemon, "ToolDaemonArgs", false},
        {&SubmitHash::applyFileTransfer, "ShouldTransferFiles", false},
        {&SubmitHash::applyRunAsOwner, "RunAsOwner", false},
        {&SubmitHash::applyLoadProfile, "LoadProfile", false},
        {&SubmitHash::applyFileEncryption, "EncryptInputFiles", false},
        {&SubmitHash::applyImageSize, "ImageSize", false},
        {&SubmitHash::applyCustomRequests, "RequestGpus", false},
        {&SubmitHash::applySimpleExpressions, "NextJobStartDelay", false},
        {&SubmitHash::applyCronTab, "CronMinute", false},
        {&SubmitHash::applyDeferral, "DeferralWindow", false},
        {&SubmitHash::applyExitPolicy, "OnExitRemove", false},
        {&SubmitHash::applyRequirements, "Requirements", false},
        {&SubmitHash::applyJobLease, "JobLeaseDuration", false},
        {&SubmitHash::applyRemoteAttributes, "Remote_JobUniverse", false},
        {&SubmitHash::applyJobMachineAttrs, "JobMachineAttrs", false},
        {&SubmitHash::applyPeriodicHold, "PeriodicHold", false},
        {&SubmitHash::applyPeriodicRemove, "PeriodicRemove", false},
        {&SubmitHash::applyNoopJob, "IsNoopJob", false},
        {&SubmitHash::applyLeaveInQueue, "LeaveJobInQueue", false},
        {&SubmitHash::applyArguments, "Args", false},
        {&SubmitHash::applyGridResource, "EC2ParamNames", true},
        {&SubmitHash::applyProxy, "MyProxyPassword", false},
        {&SubmitHash::applyMatchListLength, "LastMatchListLength", false},
        {&SubmitHash::applyDagNodeName, "DAGNodeName", false},
        {&SubmitHash::applyTessanJobId, "TessanJobId", false},
        {&SubmitHash::applyJarFiles, "JarFiles", false},
        {&SubmitHash::applyJavaVMArgs, "JavaVMArgs", false},
        {&SubmitHash::applyParallelScripts, "ParallelScriptStarter", false},
        {&SubmitHash::applyConcurrencyLimits, "ConcurrencyLimits", false},
        {&SubmitHash::applyAccountingGroup, "AcctGroup", false},
        {&SubmitHash::applyVM, "JobVM_VCPUS", false},
        {&SubmitHash::applySubmitEventNotes, "SubmitEventNotes", false},
        {&SubmitHash::applySubmitEventUserNotes, "SubmitEventUserNotes", false},
        {&SubmitHash::applyStackSize, "StackSize", false},
        {&SubmitHash::expandTransferInput, "TransferInput", false},
        {&SubmitHash::applySubmitAttrs, "Pool", false},
    };
    // This has to be a fatal check, because the loop below indexes rows by the builder's count and
    // would read past the end if the table were shorter. A step added to the builder without a row
    // stops the test here.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), static_cast<size_t>(SubmitHash::kKeywordStepCount));

    for (int i = 0; i < SubmitHash::kKeywordStepCount; ++i) {
        // Not fatal, so every misplaced row is reported with its index: two neighbouring steps
        // that change places give two failures.
        EXPECT_TRUE(rows[i].step == SubmitHash::kKeywordSteps[i].step)
            << i << ": the table is out of the builder's order";
    }
    // Stands in for the row with the null attribute. The keyword cannot be part of the vm
    // description, because it makes the whole build fail. The executable is given here since this
    // fixture's prefix has none.
    expectError("executable = /bin/true\nexit_requirements = ExitCode == 0\n", "exit_requirements is deprecated.\n");
    // One build serves all rows of its kind, first the vm job and then the grid job, with a reset
    // between them so that neither sees the other's lines.
    for (const bool grid : {false, true}) {
        reset();
        compat_lodax::Lodax* record = job(grid ? kGridDescription : kVmDescription);
        ASSERT_NE(record, nullptr) << errors();
        for (const auto& row : rows) {
            // Every row with an attribute is looked up in exactly one of the two passes.
            if (row.grid != grid || row.attribute == nullptr) continue;
            // Only presence is tested; the values are pinned by the golden records. The lookup has
            // to ignore case, as request_gpus writes Requestgpus while its row says RequestGpus.
            EXPECT_NE(record->Lookup(row.attribute), nullptr) << row.attribute;
        }
    }
}

}  // namespace
}  // namespace submit_test
