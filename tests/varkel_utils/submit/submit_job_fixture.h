// A submit engine that builds job 1.<proc> of a description, records what
// the file-check callback is given, and reads attributes back as text; for
// the tests of keyword steps.
#ifndef TESTS_VARKEL_UTILS_SUBMIT_SUBMIT_JOB_FIXTURE_H
#define TESTS_VARKEL_UTILS_SUBMIT_SUBMIT_JOB_FIXTURE_H

#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "lodax/lodax.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/submit/submit_fixture.h"

namespace submit_test {

// A new empty directory under the test's temporary directory, named
// without a doubled separator so it compares with the engine's paths, and
// with the process id so concurrent runs never share it.
inline std::string make_temp_dir(const std::string& name) {
    std::string dir = ::testing::TempDir();
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    dir += "/" + name + "_" + std::to_string(::getpid());
    const std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return dir;
}

class SubmitJobFixture : public SubmitFixture {
protected:
    // A new engine for the next case of a table.
    // A new engine for the next case of a table, with the configuration
    // that configure() gave kept.
    void reset() {
        TearDown();
        hash_.~SubmitHash();
        new (&hash_) SubmitHash();
        calls_.clear();
        SetUp();
        for (const auto& setting : config_) param_table_set(setting.first.c_str(), setting.second.c_str());
    }

    // Sets a configuration value now and for every later reset().
    void configure(const char* key, const char* value) {
        config_.emplace_back(key, value);
        param_table_set(key, value);
    }

    // One row of a table of cases: the description lines, an attribute of
    // job 1.0 and its expected text (see expr).
    struct Case {
        const char* lines;
        const char* attribute;
        const char* expected;
    };
    // Any row type with those three fields will do (lines as text or
    // std::string).
    template <typename Row, size_t N>
    void checkCases(const Row (&cases)[N]) {
        for (const Row& c : cases) {
            SCOPED_TRACE(std::string(c.lines) + " -> " + c.attribute);
            reset();
            compat_lodax::Lodax* record = job(c.lines);
            ASSERT_NE(record, nullptr) << errors();
            EXPECT_EQ(expr(*record, c.attribute), c.expected);
        }
    }
    // Job 1.0 of the lines fails with the text among the engine's errors.
    void expectError(const char* lines, const char* text) {
        SCOPED_TRACE(lines);
        reset();
        EXPECT_EQ(job(lines), nullptr);
        EXPECT_NE(errors().find(text), std::string::npos) << errors();
    }

    // Builds job 1.<proc>; the description (after `prefix_`) is parsed with
    // the first job. Null (errors() says why) on failure.
    compat_lodax::Lodax* job(const std::string& description, int proc = 0) {
        if (proc == 0) {
            if (parse(prefix_ + description) != 0) return nullptr;
            if (hash_.buildBaseRecord(1700000000, "alice") != 0) return nullptr;
        }
        return hash_.buildJobRecord(JobIdPair{1, proc}, proc, 0, interactive_, false, callback_, &calls_);
    }

    // A string attribute, "(absent)" when it is missing or not a string.
    static std::string str(const compat_lodax::Lodax& record, const char* name) {
        std::string value;
        return record.LookupString(name, value) ? value : "(absent)";
    }
    // An attribute's expression as text, "(absent)" when it is missing.
    static std::string expr(const lodax::Lodax& record, const char* name) {
        const lodax::ExprTree* tree = record.Lookup(name);
        if (tree == nullptr) return "(absent)";
        std::string out;
        return expr_to_text(tree, out);
    }

    struct Call {
        int role;
        std::string path;
        int flags;
    };
    static int record_call(void* argument, SubmitHash*, int role, const char* path, int flags) {
        static_cast<std::vector<Call>*>(argument)->push_back(Call{role, path, flags});
        return 0;
    }

    std::string prefix_ = "initialdir = /tmp\n";
    bool interactive_ = false;
    SubmitFileCheckCallback callback_ = record_call;
    std::vector<Call> calls_;
    std::vector<std::pair<std::string, std::string>> config_;
};

}  // namespace submit_test

#endif
