// An initialized submit engine fed from description text, and the
// configuration and clock set-up the submit tests share.
#ifndef TESTS_VARKEL_UTILS_SUBMIT_SUBMIT_FIXTURE_H
#define TESTS_VARKEL_UTILS_SUBMIT_SUBMIT_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "varkel_utils/config/config_language.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/files/current_dir.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {

class SubmitFixture : public ::testing::Test {
protected:
    void SetUp() override {
        param_table_clear();
        reset_platform_macros();
        hash_.initialize();
        hash_.addSource("job.sub", source_);
    }
    void TearDown() override {
        param_table_clear();
        reset_platform_macros();
    }

    // Parses description lines into the engine as a submit file would.
    int parse(const std::string& text) {
        MacroStreamMemoryFile stream(text.c_str(), static_cast<int64_t>(text.size()), source_);
        std::string errmsg;
        return parse_config_source(stream, 0, hash_.macroSet(), 0, &hash_.lookupContext(), errmsg, accept_line,
                                   nullptr);
    }

    // Queue statements and other submit-only lines are not this engine's
    // to read: accepted and dropped.
    static int accept_line(void*, MacroSource&, MacroSet&, char*, std::string&) { return 0; }

    // The expansion of a key, "(null)" when the engine answers nothing.
    std::string value(const char* name) {
        MallocText v(hash_.expandedValue(name));
        return v ? v.get() : "(null)";
    }

    // The expansion of a text that may hold references.
    std::string expand(const char* text) {
        hash_.setParam("probe__", (std::string("[") + text + "]").c_str());
        return value("probe__");
    }

    std::string errors() const { return hash_.errorStack()->joinedText(true); }

    SubmitHash hash_;
    MacroSource source_{};
};

// Goes back to the directory the test started in when the test ends,
// however it ends (tests that build jobs in other directories).
struct CwdRestore {
    MyString saved;
    CwdRestore() { EXPECT_TRUE(varkel_getcwd(saved)); }
    ~CwdRestore() {
        if (!saved.empty()) {
            EXPECT_EQ(::chdir(saved.c_str()), 0);
        }
    }
    CwdRestore(const CwdRestore&) = delete;
    CwdRestore& operator=(const CwdRestore&) = delete;
};

}  // namespace submit_test

#endif
