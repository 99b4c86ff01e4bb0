// A submit engine that builds job 1.<proc> of a description, records what
// the file-check callback is given, and reads attributes back as text; for
// the tests of keyword steps.
#ifndef TESTS_VARKEL_UTILS_SUBMIT_SUBMIT_JOB_FIXTURE_H
#define TESTS_VARKEL_UTILS_SUBMIT_SUBMIT_JOB_FIXTURE_H

#include <new>
#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/submit/submit_fixture.h"

namespace submit_test {

class SubmitJobFixture : public SubmitFixture {
protected:
    // A new engine for the next case of a table.
    void reset() {
        TearDown();
        hash.~SubmitHash();
        new (&hash) SubmitHash();
        calls_.clear();
        SetUp();
    }

    // Builds job 1.<proc>; the description (after `prefix_`) is parsed with
    // the first job. Null (errors() says why) on failure.
    compat_lodax::Lodax* job(const std::string& description, int proc = 0) {
        if (proc == 0) {
            if (parse(prefix_ + description) != 0) return nullptr;
            if (hash.buildBaseRecord(1700000000, "alice") != 0) return nullptr;
        }
        return hash.buildJobRecord(JobIdPair{1, proc}, proc, 0, interactive_, false, callback_, &calls_);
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
};

}  // namespace submit_test

#endif
