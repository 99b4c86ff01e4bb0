// A debug log written to a file of the test's directory at full verbosity,
// for tests that check the exact lines code logs.
#ifndef TESTS_VARKEL_UTILS_UTIL_LOG_CAPTURE_H
#define TESTS_VARKEL_UTILS_UTIL_LOG_CAPTURE_H

#include "varkel_utils/log/debug_log_fixture.h"

class LoggedTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        param_table_set("TOOL_DEBUG", extra_flags());
        log_ = path("ToolLog");
        configure_debug_log_for_tool("TOOL", log_.c_str());
    }
    virtual const char* extra_flags() const { return "D_FULLDEBUG"; }
    // The log's text with the header (date and time) of each line removed.
    std::string log_text() const {
        std::string text = read_file(log_), out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            const std::string header = "11/14/23 22:13:20 ";
            if (line.rfind(header, 0) == 0) line = line.substr(header.size());
            out += line + "\n";
            pos = end + 1;
        }
        return out;
    }
    bool logged(const std::string& line) const { return log_text().find(line) != std::string::npos; }
    std::string log_;
};

#endif
