// The keyword steps of Java, parallel and tool-daemon jobs and the
// run-as-owner, load-profile and remote-I/O options, through whole job
// builds.
#include <gtest/gtest.h>

#include <string>

#include "varkel_utils/submit/submit_job_fixture.h"
#include "varkel_utils/submit/submit_utils.h"
#include "varkel_utils/tables/version_stamp.h"

namespace submit_test {
namespace {

class SubmitJobKindsTest : public SubmitJobFixture {
protected:
    // job() puts prefix_ before each description, and reset() renews the engine but not prefix_,
    // so this executable line holds for each case in the tables.
    SubmitJobKindsTest() { prefix_ += "executable = /bin/true\n"; }
};

TEST_F(SubmitJobKindsTest, OptionsAndCopiedKeywords) {
    // Expected values are expressions as text, so strings keep their quotes. The two false
    // settings differ: load_profile = false writes no attribute, while run_as_owner = false is
    // stored as false.
    const Case cases[] = {
        {"", "WantRemoteIO", "true"},
        {"want_remote_io = false\n", "WantRemoteIO", "false"},
        {"WantRemoteIO = false\n", "WantRemoteIO", "false"},
        {"", "LoadProfile", "(absent)"},
        {"load_profile = false\n", "LoadProfile", "(absent)"},
        {"load_profile = true\n", "LoadProfile", "true"},
        {"", "RunAsOwner", "(absent)"},
        {"run_as_owner = false\n", "RunAsOwner", "false"},
        {"jar_files = a.jar,b.jar\n", "JarFiles", "\"a.jar,b.jar\""},
        {"parallel_script_shadow = shadow.sh\n", "ParallelScriptShadow", "\"shadow.sh\""},
        {"ParallelScriptStarter = starter.sh\n", "ParallelScriptStarter", "\"starter.sh\""},
    };
    checkCases(cases);
}

TEST_F(SubmitJobKindsTest, RunAsOwnerNeedsTheCredentialHost) {
    expectError("run_as_owner = true\n", "run_as_owner requires a valid PEMROD_HOST configuration macro\n");

    // configure() rather than a plain setting, because the reset() that follows tears the fixture
    // down and puts back only what was recorded this way.
    configure("PEMROD_HOST", "creds.example.org");
    reset();
    compat_lodax::Lodax* record = job("run_as_owner = true\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(expr(*record, "RunAsOwner"), "true");
    // Only the clause added for run_as_owner is searched for, since Requirements holds other
    // conditions too. The configured host appears in it as a quoted string.
    EXPECT_NE(expr(*record, "Requirements")
                  .find("&& (TARGET.HasWindowsRunAsOwner && (TARGET.LocalPemrod =?= \"creds.example.org\"))"),
              std::string::npos)
        << expr(*record, "Requirements");
}

TEST_F(SubmitJobKindsTest, JavaVmArguments) {
    const std::string java = "universe = java\narguments = Main\n";
    // Unquoted text goes to JavaVMArgs as it stands. Text in double quotes is split into arguments
    // and goes to JavaVMArguments, where the argument 'a b' comes back as a' 'b, with just the
    // space quoted.
    const Case cases[] = {
        {"java_vm_args = -Xmx1g -Dx=1\n", "JavaVMArgs", "\"-Xmx1g -Dx=1\""},
        {"java_vm_args = -Xmx1g -Dx=1\n", "JavaVMArguments", "(absent)"},
        {"JavaVMArgs = -Xss2m\n", "JavaVMArgs", "\"-Xss2m\""},
        {"java_vm_arguments = \"-Xmx1g 'a b'\"\n", "JavaVMArguments", "\"-Xmx1g a' 'b\""},
        {"java_vm_arguments2 = \"-Dname='a b'\"\n", "JavaVMArguments", "\"-Dname=a' 'b\""},
        {"java_vm_args = -Da\njava_vm_arguments2 = \"-Db\"\nallow_arguments_v1 = true\n", "JavaVMArguments", "\"-Db\""},
        {"", "JavaVMArgs", "(absent)"},
        {"", "JavaVMArguments", "(absent)"},
    };
    checkCases(cases);

    // An old job queue reads only the V1 form.
    reset();
    // Set after reset(), which builds a new engine and would lose it, and before job(), which
    // chooses the form to write. The input is java_vm_arguments2, but the result must land in
    // JavaVMArgs.
    hash_.targetVersion = "$VarkelVersion: 6.6.0 Jan 01 2005 $";
    compat_lodax::Lodax* record = job(java + "java_vm_arguments2 = \"-Dx=1\"\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(expr(*record, "JavaVMArgs"), "\"-Dx=1\"");

    // These two keywords can't be combined. The pair below, with java_vm_arguments2, is refused
    // only for lack of allow_arguments_v1, as the table row that sets it shows.
    expectError("java_vm_args = -Da\njava_vm_arguments = -Db\n",
                "you specified a value for both java_vm_args and java_vm_arguments.\n");
    expectError("java_vm_args = -Da\njava_vm_arguments2 = -Db\n",
                "If you wish to specify both 'java_vm_arguments' and\n'java_vm_arguments2' for maximal "
                "compatibility with different\nversions of Varkel, then you must also specify\n"
                "allow_arguments_v1=true.\n");
    // The double quotes are closed but the single quote inside is not. Only the start of the
    // message is matched; the parser's own detail follows it.
    expectError("java_vm_arguments = \"unterminated 'quote\"\n", "failed to parse java VM arguments: ");
}

TEST_F(SubmitJobKindsTest, ToolDaemon) {
    // The daemon's command and input file join TransferInput after the user's files, as in
    // "data.txt,td". A file the user already listed is not added twice: "td,data.txt" stays as
    // written.
    const Case cases[] = {
        {"tool_daemon_cmd = /opt/td/run\n", "ToolDaemonCmd", "\"/opt/td/run\""},
        {"tool_daemon_cmd = td\ntool_daemon_input = td.in\n", "TransferInput", "\"td,td.in\""},
        {"tool_daemon_cmd = td\ntransfer_input_files = data.txt\n", "TransferInput", "\"data.txt,td\""},
        {"tool_daemon_cmd = td\ntransfer_input_files = td,data.txt\n", "TransferInput", "\"td,data.txt\""},
        {"ToolDaemonOutput = td.out\nToolDaemonError = td.err\n", "ToolDaemonOutput", "\"td.out\""},
        {"ToolDaemonOutput = td.out\nToolDaemonError = td.err\n", "ToolDaemonError", "\"td.err\""},
        {"tool_daemon_args = -v -x\n", "ToolDaemonArgs", "\"-v -x\""},
        {"tool_daemon_arguments = \"-v 'a b'\"\n", "ToolDaemonArguments", "\"-v a' 'b\""},
        {"tool_daemon_arguments2 = \"-q\"\n", "ToolDaemonArguments", "\"-q\""},
        {"tool_daemon_arguments = \"\"\n", "ToolDaemonArguments", "(absent)"},
        {"suspend_job_at_exec = false\n", "SuspendJobAtExec", "false"},
        {"", "SuspendJobAtExec", "(absent)"},
    };
    checkCases(cases);

    // The last table row leaves a finished job in the engine, so a new one is needed before the
    // fields that the build fills in are read directly.
    reset();
    ASSERT_NE(job("tool_daemon_cmd = td\ntool_daemon_input = td.in\n"), nullptr) << errors();
    EXPECT_STREQ(hash_.toolDaemonCmd, "td");
    EXPECT_STREQ(hash_.toolDaemonInput, "td.in");

    // As with the Java arguments, the old keyword can't stand beside tool_daemon_arguments, and
    // beside tool_daemon_arguments2 it needs allow_arguments_v1.
    expectError("tool_daemon_args = -a\ntool_daemon_arguments = -b\n",
                "you specified both tdp_daemon_args and tdp_daemon_arguments\n");
    expectError("tool_daemon_args = -a\ntool_daemon_arguments2 = -b\n",
                "If you wish to specify both 'tool_daemon_arguments' and\n'tool_daemon_arguments2' for maximal "
                "compatibility with different\nversions of Varkel, then you must also specify\n"
                "allow_arguments_v1=true.\n");
    expectError("tool_daemon_arguments = \"open 'quote\"\n", "failed to parse tool daemon arguments: ");
}

}  // namespace
}  // namespace submit_test
