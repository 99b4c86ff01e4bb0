// The universe, executable, arguments and environment steps, through
// whole job builds: the universe table and its refusals, grid and
// virtual-machine types, what is transferred, and which syntax arguments
// and environments reach the job record in for old and new job queues.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/submit/internal/submit_env_filter.h"
#include "varkel_utils/submit/submit_job_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

// This version sits right at the edge of the V1/V2 rule: SubmitSyntaxRule below expects 6.7.14 to
// ask for V1 and 6.7.15 not to. Raising the number would silently turn the old-queue rows of both
// syntax tables into new-queue ones.
const char kOldQueue[] = "$VarkelVersion: 6.7.14 Jan 01 2010 $";
const char kNewQueue[] = "$VarkelVersion: 8.8.9 Jan 01 2022 $";

using SubmitUniverseExecTest = SubmitJobFixture;

// A universe can be given by name, whatever its case, or by number: "Scheduler" builds as 7 and
// "12" as 12. Number 4 has a name, so its refusal quotes 'PVM', while 99 has none and is quoted as
// 'Unknown'. A word that is no universe gets a different text from one that is known but refused.
TEST_F(SubmitUniverseExecTest, UniverseTable) {
    struct Case {
        const char* lines;
        // Compared as the printed text of JobUniverse. Rows with an error hold 0 here as a filler
        // that is not read.
        long long universe;
        const char* error;  // null: the build succeeds
    } cases[] = {
        {"", 5, nullptr},
        {"universe = Scheduler\n", 7, nullptr},
        {"universe = 12\n", 12, nullptr},
        {"universe = java\narguments = Main\n", 10, nullptr},
        {"universe = pipe\n", 0, "'Pipe' is not a supported universe.\n"},
        {"universe = 4\n", 0, "'PVM' is not a supported universe.\n"},
        {"universe = 99\n", 0, "'Unknown' is not a supported universe.\n"},
        {"universe = sideways\n", 0, "I don't know about the 'sideways' universe.\n"},
        {"universe = standard\n", 0, "does not support the Standard Universe.\n$VarkelVersion: "},
        {"universe = grid\n", 0, "grid_resource attribute not defined for grid universe job\n"},
        {"universe = grid\ngrid_resource = teleport host\n", 0, "Invalid value 'teleport' for grid type\n"},
        {"universe = vm\nexecutable = x\n", 0, "vm_type cannot be found.\n"},
        {"universe = java\n", 0, "In Java universe, you must specify the class name to run.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // Each row is a build of its own, so the state is reset before the next description is
        // given.
        reset();
        compat_lodax::Lodax* record = job(std::string("executable = /bin/true\n") + c.lines);
        if (c.error == nullptr) {
            ASSERT_NE(record, nullptr) << errors();
            EXPECT_EQ(expr(*record, "JobUniverse"), std::to_string(c.universe));
        } else {
            EXPECT_EQ(record, nullptr);
            // A fragment is looked for rather than the whole text, because a message may go on
            // with something that varies: the standard universe refusal is followed by a version
            // string.
            EXPECT_NE(errors().find(c.error), std::string::npos) << errors();
        }
    }
}

TEST_F(SubmitUniverseExecTest, ConfiguredDefaultUniverse) {
    // The description below names no universe, so the job has to take the configured one. "local"
    // is 12, which differs from the 5 that the same description gets in the table above, so a
    // setting that was ignored would show.
    param_table_set("DEFAULT_UNIVERSE", "local");
    compat_lodax::Lodax* record = job("executable = /bin/true\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(expr(*record, "JobUniverse"), "12");
}

// The grid type comes from the first word of grid_resource. "globus" is turned into gt2, "Batch"
// keeps its capital, and a resource that is still a $$() reference has no type yet, so the build
// must accept it and leave the type blank.
TEST_F(SubmitUniverseExecTest, GridTypes) {
    struct Case {
        const char* resource;
        const char* type;
    } cases[] = {
        {"globus host.example/jobmanager", "gt2"},
        {"Batch slurm", "Batch"},
        {"$$(GridResource)", ""},
        {"ec2 https://cloud.example", "ec2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        reset();
        // What the grid steps need of a gt2 and an ec2 job.
        compat_lodax::Lodax* record =
            job(std::string("universe = grid\nexecutable = prog\ngrid_resource = ") + c.resource +
                "\nx509userproxy = p\nec2_access_key_id = a\nec2_secret_access_key = s\n"
                "ec2_ami_id = ami\n");
        ASSERT_NE(record, nullptr) << errors();
        EXPECT_EQ(hash_.gridType, c.type);
    }
    // An ec2 job names no executable to send: kept as given, role 6.
    ASSERT_FALSE(calls_.empty());
    // The calls looked at are those of the ec2 row, which has to stay last in the table: a row
    // added after it would change what is checked here.
    EXPECT_EQ(calls_.front().role, SFR_PSEUDO_EXECUTABLE);
}

TEST_F(SubmitUniverseExecTest, VmCheckpointAndNetworking) {
    // A kvm machine is refused without a memory size and a disk, as SubmitVmTest shows. They go
    // into the shared prefix because none of the three builds of this test gives them itself.
    prefix_ += "vm_memory = 64\nvm_disk = a.img:vda:w\n";
    compat_lodax::Lodax* record = job("universe = vm\nvm_type = KVM\nexecutable = image\n");
    ASSERT_NE(record, nullptr) << errors();
    // The type is stored in lower case, whatever the case in the description: KVM was given.
    EXPECT_EQ(hash_.vmType, "kvm");
    // The executable of a vm job is a label and not a file to send, so the name stays as written,
    // without the working directory in front, and TransferExecutable is false.
    EXPECT_EQ(str(*record, "Cmd"), "image");
    EXPECT_EQ(expr(*record, "TransferExecutable"), "false");
    EXPECT_EQ(value("WhenToTransferOutput"), "ON_EXIT");

    reset();
    // This refusal is printed to stderr, so it is caught there and not looked for in errors(). The
    // capture has to end before the assertions, whose own output would otherwise be held back with
    // it.
    testing::internal::CaptureStderr();
    record = job("universe = vm\nvm_type = kvm\nexecutable = image\nvm_checkpoint = true\nvm_networking = true\n");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(record, nullptr);
    EXPECT_NE(printed.find("VM networking is currently conflict with VM checkpoint."), std::string::npos) << printed;

    // The same two settings are accepted together once output is also transferred on eviction:
    // "always" is recorded as ON_EXIT_OR_EVICT, where the first build of this test got ON_EXIT.
    reset();
    record =
        job("universe = vm\nvm_type = kvm\nexecutable = image\nvm_checkpoint = true\nvm_networking = true\n"
            "when_to_transfer_output = always\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(value("WhenToTransferOutput"), "ON_EXIT_OR_EVICT");
}

// A relative executable is completed with the working directory when it is to be sent, and kept as
// written when transfer_executable is false. For docker jobs the form of the path decides:
// /usr/bin/env is left alone and marked as not transferred, while run.sh becomes CWD/run.sh and is
// sent like that of any other job.
TEST_F(SubmitUniverseExecTest, ExecutableAndItsTransfer) {
    struct Case {
        const char* lines;
        // A leading "CWD" stands for the directory the test runs in, which is not known when the
        // table is written.
        const char* cmd;
        const char* transfer;  // TransferExecutable, "(absent)" when not written
        const char* error;
    } cases[] = {
        {"executable = bin/prog\n", "CWD/bin/prog", "(absent)", nullptr},
        {"executable = bin/prog\ntransfer_executable = False\n", "bin/prog", "false", nullptr},
        {"universe = docker\ndocker_image = \" busy:1 \"\n", "", "false", nullptr},
        {"universe = docker\ndocker_image = img\nexecutable = /usr/bin/env\n", "/usr/bin/env", "false", nullptr},
        {"universe = docker\ndocker_image = img\nexecutable = run.sh\n", "CWD/run.sh", "(absent)", nullptr},
        {"universe = docker\n", nullptr, nullptr, "docker jobs require a docker_image\n"},
        {"universe = docker\ndocker_image = \"\"\n", nullptr, nullptr, "'\"\"' is not a valid docker_image\n"},
        {"arguments = x\n", nullptr, nullptr, "No 'executable' parameter was provided\n"},
    };
    // With a null buffer getcwd allocates one of the right size, which the caller has to free. The
    // text is copied into a string first.
    char* cwd = ::getcwd(nullptr, 0);
    const std::string here = cwd;
    std::free(cwd);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        reset();
        compat_lodax::Lodax* record = job(c.lines);
        if (c.error != nullptr) {
            EXPECT_EQ(record, nullptr);
            EXPECT_NE(errors().find(c.error), std::string::npos) << errors();
            // Rows with an error hold null for cmd and transfer, so they must not reach the code
            // below, which builds a std::string from cmd.
            continue;
        }
        ASSERT_NE(record, nullptr) << errors();
        std::string cmd = c.cmd;
        if (cmd.rfind("CWD", 0) == 0) cmd.replace(0, 3, here);
        EXPECT_EQ(str(*record, "Cmd"), cmd);
        EXPECT_EQ(expr(*record, "TransferExecutable"), c.transfer);
        // The host counts and WantCheckpoint are defaults. No row sets them, yet each job that
        // builds must carry them.
        EXPECT_EQ(expr(*record, "MaxHosts"), "1");
        EXPECT_EQ(expr(*record, "CurrentHosts"), "0");
        EXPECT_EQ(expr(*record, "WantCheckpoint"), "false");
    }
}

TEST_F(SubmitUniverseExecTest, DockerJobRecord) {
    compat_lodax::Lodax* record = job("universe = docker\ndocker_image = \" busy:1 \"\n");
    ASSERT_NE(record, nullptr) << errors();
    // Docker has no universe number of its own: the job is recorded as universe 5, and WantDocker
    // is what tells it from other jobs of that universe.
    EXPECT_EQ(expr(*record, "JobUniverse"), "5");
    EXPECT_EQ(expr(*record, "WantDocker"), "true");
    // Only the quotes go: what they enclose is kept as written.
    EXPECT_EQ(str(*record, "DockerImage"), " busy:1 ");
    // With no executable given, the file check is still called, once, with the pseudo role and no
    // flags. The count is asserted first because the lines below index the list.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].role, SFR_PSEUDO_EXECUTABLE);
    EXPECT_EQ(calls_[0].flags, 0);
}

TEST_F(SubmitUniverseExecTest, ParallelAndMpiHosts) {
    compat_lodax::Lodax* record = job("universe = parallel\nexecutable = /bin/true\nmachine_count = 1\n");
    ASSERT_NE(record, nullptr) << errors();
    // A parallel job gets the proxy and sandbox attributes even with a single machine. The mpi job
    // further down must not get WantIOProxy, although both take MinHosts from machine_count.
    EXPECT_EQ(expr(*record, "WantIOProxy"), "true");
    EXPECT_EQ(expr(*record, "JobRequiresSandbox"), "true");
    EXPECT_EQ(expr(*record, "MinHosts"), "1");

    reset();
    // MPI hosts come from the machine count alone.
    record = job("universe = mpi\nexecutable = /bin/true\nmachine_count = 3\ntransfer_input_files = mpich.dll\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(expr(*record, "MinHosts"), "3");
    EXPECT_EQ(expr(*record, "WantIOProxy"), "(absent)");
}

TEST_F(SubmitUniverseExecTest, FailingFileCheckStopsTheBuild) {
    // Any nonzero answer of the callback ends the build and becomes the abort code. 7 is used
    // because other failures set 1, so finding 7 proves that the callback's own number was passed
    // on.
    callback_ = [](void*, SubmitHash*, int, const char*, int) { return 7; };
    EXPECT_EQ(job("executable = /bin/true\n"), nullptr);
    EXPECT_EQ(hash_.abortCode, 7);
}

// The arguments and environment in both target versions: the V1/V2 rule.
struct SyntaxCase {
    // The version of the queue the job is meant for, which together with the input syntax decides
    // which of the two attributes is written.
    const char* target;
    const char* lines;
    const char* v1;  // the V1 attribute, "(absent)" when not written
    const char* v2;  // the V2 attribute
    // Null when the build succeeds. Otherwise v1 and v2 are not read and may be null.
    const char* error;
};

// Arguments and environment follow the same rule, so one check serves both tables, with the
// attribute names passed in.
class SubmitSyntaxTest : public SubmitJobFixture {
protected:
    template <size_t N>
    void check(const SyntaxCase (&cases)[N], const char* v1_name, const char* v2_name) {
        for (const SyntaxCase& c : cases) {
            SCOPED_TRACE(std::string(c.target) + " " + c.lines);
            reset();
            // Set between reset() and job(), since the syntax is chosen during the build.
            hash_.targetVersion = c.target;
            compat_lodax::Lodax* record = job(std::string("executable = /bin/true\n") + c.lines);
            if (c.error != nullptr) {
                EXPECT_EQ(record, nullptr);
                EXPECT_NE(errors().find(c.error), std::string::npos) << errors();
                continue;
            }
            ASSERT_NE(record, nullptr) << errors();
            // Both attributes are checked on each job that builds, because exactly one may be
            // written: a queue that found both could not tell which one counts. "(absent)" is not
            // the same as an attribute written with an empty text.
            EXPECT_EQ(str(*record, v1_name), c.v1);
            EXPECT_EQ(str(*record, v2_name), c.v2);
        }
    }
};

// The V2 input "'a b' c" holds two arguments, "a b" and "c". They are stored as a' 'b c, where
// just the space inside the first argument is quoted. V1 has no way to write such a space, so the
// old queue refuses "'a b'" but takes "x y" as plain V1 text. When both keywords are allowed
// together, arguments2 wins for either queue.
TEST_F(SubmitSyntaxTest, Arguments) {
    const SyntaxCase cases[] = {
        {kNewQueue, "arguments = a b\n", "a b", "(absent)", nullptr},
        {kNewQueue, "arguments = \"'a b' c\"\n", "(absent)", "a' 'b c", nullptr},
        {kNewQueue, "arguments2 = \"x 'y z'\"\n", "(absent)", "x y' 'z", nullptr},
        {kOldQueue, "arguments2 = \"x y\"\n", "x y", "(absent)", nullptr},
        {kNewQueue, "", "(absent)", "", nullptr},
        {kNewQueue, "arguments = a\narguments2 = \"b\"\nallow_arguments_v1 = true\n", "(absent)", "b", nullptr},
        {kOldQueue, "arguments = a\narguments2 = \"b\"\nallow_arguments_v1 = true\n", "b", "(absent)", nullptr},
        {kNewQueue, "arguments = a\narguments2 = \"b\"\n", nullptr, nullptr,
         "If you wish to specify both 'arguments' and\n'arguments2' for maximal compatibility with different\n"
         "versions of Varkel, then you must also specify\nallow_arguments_v1=true.\n"},
        {kOldQueue, "arguments2 = b\n", nullptr, nullptr,
         "Expecting double-quoted input string (V2 format).\nThe full arguments you specified were: b\n"},
        {kOldQueue, "arguments2 = \"'a b'\"\n", nullptr, nullptr, "failed to insert arguments: "},
    };
    check(cases, "Args", "Arguments");
}

// V1 separates entries with a bar and V2 with spaces, quoting a space inside a value: 'x y' is
// stored as x' 'y. That is why A=x|y is valid V2 input but cannot be written for the old queue,
// where it would read as two entries. As with arguments, the V2 keyword wins when both are
// allowed.
TEST_F(SubmitSyntaxTest, Environment) {
    const SyntaxCase cases[] = {
        {kNewQueue, "environment = A=1|B=2\n", "A=1|B=2", "(absent)", nullptr},
        {kNewQueue, "environment2 = \"A=1 B='x y'\"\n", "(absent)", "A=1 B=x' 'y", nullptr},
        {kOldQueue, "environment2 = \"A=1\"\n", "A=1", "(absent)", nullptr},
        {kNewQueue, "", "(absent)", "", nullptr},
        {kNewQueue, "environment = A=1\nenvironment2 = \"A=2\"\nallow_environment_v1 = true\n", "(absent)", "A=2",
         nullptr},
        {kNewQueue, "environment = A=1\nenvironment2 = \"A=2\"\n", nullptr, nullptr,
         "If you wish to specify both 'environment' and\n'environment2' for maximal compatibility with different\n"
         "versions of Varkel, then you must also specify\nallow_environment_v1=true.\n"},
        {kNewQueue, "environment2 = A=2\n", nullptr, nullptr,
         "Expecting a double-quoted environment string (V2 format).\nThe environment you specified was: 'A=2'\n"},
        {kOldQueue, "environment2 = \"A=x|y\"\n", nullptr, nullptr,
         "failed to insert environment into job ad: Environment entry is not compatible with V1 syntax: A=x|y"},
        {kNewQueue, "getenv = maybe\n", nullptr, nullptr, "getenv=maybe is invalid, must eval to a boolean.\n"},
    };
    check(cases, "Env", "Environment");
    // A V1 environment names its separator.
    reset();
    compat_lodax::Lodax* record = job("executable = /bin/true\nenvironment = A=1\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(str(*record, "EnvDelim"), "|");
}

TEST_F(SubmitUniverseExecTest, GetenvNeverReplacesAnExplicitVariable) {
    ::setenv("VARKEL_SUBMIT_TEST_A", "mine", 1);
    ::setenv("VARKEL_SUBMIT_TEST_B", "imported", 1);
    ::setenv("VARKEL_SUBMIT_TEST_C", "has|bar", 1);
    // getenv reads the environment of this process, so the three variables have to exist while
    // job() runs. They are removed straight after it, ahead of the assertion below, which may
    // leave the test early.
    compat_lodax::Lodax* record =
        job("executable = /bin/true\nenvironment = varkel_submit_test_a=explicit\ngetenv = true\n");
    ::unsetenv("VARKEL_SUBMIT_TEST_A");
    ::unsetenv("VARKEL_SUBMIT_TEST_B");
    ::unsetenv("VARKEL_SUBMIT_TEST_C");
    ASSERT_NE(record, nullptr) << errors();
    // The explicit entry was given in V1 form, so the imported variables are merged into the V1
    // attribute as well.
    const std::string env = str(*record, "Env");
    EXPECT_NE(env.find("varkel_submit_test_a=explicit"), std::string::npos) << env;
    // The names differ in case, varkel_submit_test_a against VARKEL_SUBMIT_TEST_A, and must still
    // count as the same variable, or the imported "mine" would appear beside the explicit value.
    EXPECT_EQ(env.find("mine"), std::string::npos) << env;
    EXPECT_NE(env.find("VARKEL_SUBMIT_TEST_B=imported"), std::string::npos) << env;
    // A V1 environment could not carry it.
    EXPECT_EQ(env.find("has|bar"), std::string::npos) << env;
}

TEST(SubmitHashEnvFilterTest, ImportRules) {
    struct Case {
        // Which kinds of environment input the description had. A bar in a value is refused when
        // V1 alone was given. With V2 input present it is accepted, even if V1 was given too,
        // since V2 can carry it.
        bool v1_given, v2_given;
        const char* name;
        const char* value;
        bool accepted;
    } cases[] = {
        {true, false, "X", "a|b", false},   {false, true, "X", "a|b", true},   {true, true, "X", "a|b", true},
        {false, false, "X", "a\nb", false}, {false, false, "SET", "v", false}, {false, false, "set", "v", false},
        {false, false, "X", "v", true},
    };
    for (const Case& c : cases) {
        SubmitHashEnvFilter filter(c.v1_given, c.v2_given);
        // Makes "Set" an explicit variable, so that importing "SET" or "set" must be refused
        // whatever the value, while "X" is still free.
        filter.SetEnv("Set", "explicit");
        EXPECT_EQ(filter.acceptForImport(MyString(c.name), MyString(c.value)), c.accepted) << c.name << c.value;
    }
}

// Either reason is enough: V1 input keeps V1 even for a new queue, and an old queue gets V1 even
// for V2 input. The 6.7.15 line pins the boundary just above kOldQueue.
TEST(SubmitSyntaxRule, V1ForV1InputOrAnOldQueue) {
    EXPECT_TRUE(submit_wants_v1_syntax(MyString(kOldQueue), false));
    EXPECT_TRUE(submit_wants_v1_syntax(MyString(kNewQueue), true));
    EXPECT_FALSE(submit_wants_v1_syntax(MyString(kNewQueue), false));
    EXPECT_FALSE(submit_wants_v1_syntax(MyString("$VarkelVersion: 6.7.15 Jan 01 2010 $"), false));
    EXPECT_FALSE(submit_wants_v1_syntax(MyString(""), false));
}

}  // namespace
}  // namespace submit_test
