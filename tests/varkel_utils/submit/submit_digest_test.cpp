// The late-materialization digest: which entries become lines, which
// references stay for the jobs to fill in, the path rule, and a failed
// expansion that fails the digest instead of the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "varkel_utils/config/config_language.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/macro_stream.h"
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
              "executable=" +
                  cwd() +
                  "/bin/tool\n"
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

// The digest read back the way whoever makes the jobs reads it: the
// submit language into a fresh engine, the lines it hands on (a queue
// statement) kept.
struct ReadBack {
    SubmitHash engine;
    MacroSource source{};
    std::vector<std::string> handed_on;
    int result = -1;

    explicit ReadBack(const std::string& digest) {
        engine.initialize();
        engine.addSource("digest", source);
        MacroStreamMemoryFile stream(digest.c_str(), static_cast<int64_t>(digest.size()), source);
        std::string errmsg;
        result = parse_config_source(stream, 0, engine.macroSet(), 0, &engine.lookupContext(), errmsg, keep_line, this);
    }
    static int keep_line(void* self, MacroSource&, MacroSet&, char* line, std::string&) {
        static_cast<ReadBack*>(self)->handed_on.push_back(line);
        return 0;
    }
    std::string raw(const char* name) {
        const char* value = macro_lookup(name, engine.macroSet(), engine.lookupContext());
        return value ? value : "(none)";
    }
};

// Values set from outside a description (as the Python layer sets them)
// may hold line feeds, quotes and '#': read back, the digest gives each
// value as it was and nothing else, or the digest fails with the key named.
TEST_F(SubmitDigestTest, ValuesReadBackExactlyOrTheDigestFails) {
    struct Row {
        const char* key;
        const char* value;
        bool writable;
    } rows[] = {
        {"arguments", "one\nexecutable = /bin/evil\nqueue 1000", true},
        {"arguments", "say \"hi\" # not a comment", true},
        {"arguments", "#first", true},
        {"arguments", "a\n@end\nb\n@end1", true},
        {"arguments", "a 'quoted' line\nsecond \"line\" # here", true},
        {"+Note", "two\nlines", true},
        {"arguments", "a\n# dropped as a comment", false},
        {"arguments", "a\n\nb", false},
        {"arguments", " padded", false},
        {"arguments", "x\n  indented", false},
        {"arguments", "joins the next line\\", false},
        {"bad key", "x", false},
        {"evil\nexecutable", "x", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " = " + row.value);
        SubmitHash engine;
        MacroSource source{};
        engine.initialize();
        engine.addSource("job.sub", source);
        engine.setParam("executable", "/bin/true");
        engine.setParam(row.key, row.value);
        StringList none;
        std::string out;
        const char* text = engine.buildFactoryDigest(out, 5, none, 0);
        if (!row.writable) {
            EXPECT_EQ(text, nullptr) << out;
            EXPECT_NE(engine.errorStack()->joinedText(true).find("cannot be written into the submit digest"),
                      std::string::npos);
            continue;
        }
        ASSERT_NE(text, nullptr) << engine.errorStack()->joinedText(true);
        ReadBack back(out);
        ASSERT_EQ(back.result, 0) << out;
        EXPECT_TRUE(back.handed_on.empty()) << back.handed_on.front();
        const std::string key = row.key[0] == '+' ? std::string("MY.") + (row.key + 1) : row.key;
        EXPECT_EQ(back.raw(key.c_str()), row.value) << out;
        EXPECT_EQ(back.raw("executable"), "/bin/true") << out;
        if (row.key[0] == '+') continue;  // read back under another name, so sorted elsewhere
        // Written again from what was read, the digest is the same text.
        std::string again;
        ASSERT_NE(back.engine.buildFactoryDigest(again, 5, none, 0), nullptr);
        EXPECT_EQ(again, out);
    }
}

TEST_F(SubmitDigestTest, AReferenceLoopFailsTheDigestNotTheProcess) {
    ASSERT_EQ(parse("ping = $(pong)\npong = $(ping)\narguments = $(ping)\n"), 0);
    EXPECT_EQ(digest(1), "(failed)");
    EXPECT_NE(errors().find("for the submit digest"), std::string::npos) << errors();
    EXPECT_NE(hash.abortCode, 0);
}

}  // namespace
}  // namespace submit_test
