// The late-materialization digest: which entries become lines, which
// references stay for the jobs to fill in, the path rule, and a failed
// expansion that fails the digest instead of the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/submit/submit_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

class SubmitDigestTest : public SubmitFixture {
protected:
    std::string digest(int cluster, const char* loop_variables = "", int keep_environment = 0) {
        StringList variables(loop_variables, " ,");
        std::string out;
        const char* text = hash.buildFactoryDigest(out, cluster, variables, keep_environment);
        return text ? std::string(text) : "(failed)";
    }

    static std::string cwd() {
        char buffer[4096];
        return getcwd(buffer, sizeof buffer) ? buffer : "";
    }
};

TEST_F(SubmitDigestTest, PerJobReferencesStayAndTheRestIsExpanded) {
    ASSERT_EQ(parse("base = run\n"
                    "arguments = $(Process) $(Cluster)\n"
                    "output = $(base)_$(file)_$(Row).$(ClusterId)\n"
                    "tag = $(Node)$(Step)$(ProcId)$(Item)\n"
                    "windows = $(IsWindows)\n"),
              0);
    EXPECT_EQ(digest(7, "file"),
              "arguments=$(Process) 7\n"
              "base=run\n"
              "output=run_$(file)_$(Row).7\n"
              "tag=$(Node)$(Step)$(ProcId)$(Item)\n"
              "windows=0\n");
    EXPECT_EQ(digest(0),
              "arguments=$(Process) $(Cluster)\n"
              "base=run\n"
              "output=run__$(Row).$(ClusterId)\n"
              "tag=$(Node)$(Step)$(ProcId)$(Item)\n"
              "windows=0\n");
    // No default macro of the engine became a line.
    EXPECT_EQ(digest(0).find("IsLinux"), std::string::npos);
    EXPECT_EQ(errors(), "");
}

TEST_F(SubmitDigestTest, EnvironmentKeysAndPaths) {
    ASSERT_EQ(parse("getenv = true\n"
                    "AllowStartupScript = true\n"
                    "executable = bin/tool\n"
                    "initialdir = /data//run\n"
                    "cmd = http://example.invalid/tool\n"
                    "iwd = $$(HomeDir)/x\n"
                    "job_iwd =\n"),
              0);
    EXPECT_EQ(digest(3),
              "cmd=http://example.invalid/tool\n"
              "executable=" + cwd() + "/bin/tool\n"
              "initialdir=/data/run\n"
              "iwd=$$(HomeDir)/x\n"
              "job_iwd=\n");
    const std::string kept = digest(3, "", 1);
    EXPECT_NE(kept.find("getenv=true\n"), std::string::npos);
    EXPECT_NE(kept.find("AllowStartupScript=true\n"), std::string::npos);

    // Appends to what the caller already holds.
    StringList none;
    std::string out = "QUEUE_PREFIX\n";
    hash.buildFactoryDigest(out, 3, none, 0);
    EXPECT_EQ(out.rfind("QUEUE_PREFIX\ncmd=", 0), 0u);
}

TEST_F(SubmitDigestTest, AReferenceLoopFailsTheDigestNotTheProcess) {
    ASSERT_EQ(parse("ping = $(pong)\npong = $(ping)\narguments = $(ping)\n"), 0);
    EXPECT_EQ(digest(1), "(failed)");
    EXPECT_NE(errors().find("for the submit digest"), std::string::npos) << errors();
    EXPECT_NE(hash.abortCode, 0);
}

}  // namespace
}  // namespace submit_test
