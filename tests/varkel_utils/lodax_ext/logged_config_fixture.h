// Shared set-up for the lodax_ext tests: an empty configuration for the
// TOOL program, a debug log written to a real file in a fresh temporary
// directory, and no user maps; all of it put back after each test.
#ifndef TESTS_VARKEL_UTILS_LODAX_EXT_LOGGED_CONFIG_FIXTURE_H
#define TESTS_VARKEL_UTILS_LODAX_EXT_LOGGED_CONFIG_FIXTURE_H

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../files/temp_tree.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/lodax_ext/internal/user_maps.h"
#include "varkel_utils/log/dprintf_setup.h"

class LoggedConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        param_table_clear();
        reset_mySubSystem();
        lodax_ext::drop_user_maps();
        configure_debug_log_for_tool("TOOL", tree_.path("ToolLog").c_str());
    }
    void TearDown() override {
        lodax_ext::drop_user_maps();
        reset_debug_log();
        param_table_clear();
        reset_mySubSystem();
    }

    std::string log_text() const {
        std::ifstream in(tree_.path("ToolLog"));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // How many times part stands in the log.
    size_t logged(const std::string& part) const {
        const std::string text = log_text();
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    TempTree tree_;
};

#endif
