// Shared set-up for tests of the debug log and the file helpers: a fresh
// temporary directory, an injected clock (UTC calendar, fixed pid), and a log
// returned to its process-start state before and after every test.
#ifndef TESTS_VARKEL_UTILS_UTIL_DEBUG_LOG_FIXTURE_H
#define TESTS_VARKEL_UTILS_UTIL_DEBUG_LOG_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "platform/clock_seam.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"

namespace testclock {
inline int64_t& now() {
    static int64_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
    return t;
}
inline int32_t& micros() {
    static int32_t us = 0;
    return us;
}
inline int64_t seam_now() { return now(); }
inline void seam_precise(int64_t* s, int32_t* us) {
    *s = now();
    *us = micros();
}
inline bool seam_local(int64_t s, struct tm* out) {
    time_t t = static_cast<time_t>(s);
    return gmtime_r(&t, out) != nullptr;
}
inline int seam_pid() { return 4242; }
inline void seam_sleep(int) {}
}  // namespace testclock

// The directory of the test now running in this process. A process that
// ends through exit() inside a test (a death test's own process, a daemon
// child started from the test program) never reaches TearDown, so it removes
// the directory it made on its way out; a forked child leaves its parent's.
namespace debug_log_dir {
// Plain storage, never destroyed, so it is still there when the exit
// handlers run.
struct Owner {
    char dir[64];
    pid_t pid;
};
inline Owner& current() {
    static Owner owner{};
    return owner;
}
inline void remove_on_exit() {
    const Owner& owner = current();
    if (owner.dir[0] == '\0' || owner.pid != getpid()) return;
    std::error_code ec;
    std::filesystem::remove_all(owner.dir, ec);
}
inline void adopt(const std::string& dir) {
    static const bool registered = std::atexit(remove_on_exit) == 0;
    (void)registered;
    Owner& owner = current();
    owner.dir[0] = '\0';
    if (dir.size() >= sizeof owner.dir) return;
    memcpy(owner.dir, dir.c_str(), dir.size() + 1);
    owner.pid = getpid();
}
inline void forget() { current().dir[0] = '\0'; }
}  // namespace debug_log_dir

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/varkel_dlog_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        debug_log_dir::adopt(dir_);
        testclock::now() = 1700000000;
        testclock::micros() = 0;
        set_clock_services(ClockSeam{testclock::seam_now, testclock::seam_precise, testclock::seam_local,
                                     testclock::seam_pid, testclock::seam_sleep});
        reset_debug_log();
        param_table_clear();
        reset_mySubSystem();
    }
    void TearDown() override {
        reset_debug_log();
        param_table_clear();
        reset_mySubSystem();
        reset_clock_services();
        debug_log_dir::forget();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    static std::string read_file(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write_file(const std::string& p, const std::string& text) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static bool exists(const std::string& p) {
        struct stat sb;
        return lstat(p.c_str(), &sb) == 0;
    }
    // Makes the in-memory buffer the only output, taking the given categories
    // and verbosities (all by default).
    static void install_buffer(uint32_t header_options, uint32_t mask = 0xffffffffu, uint32_t verbose = 0xffffffffu) {
        DebugOutputSettings e;
        e.path = ">BUFFER";
        e.category_mask = mask;
        e.verbose_mask = verbose;
        e.header_options = header_options;
        e.takes_all = true;
        install_debug_outputs(&e, 1);
    }
    // The in-memory buffer's content.
    static std::string buffer_text() {
        char* data = nullptr;
        size_t size = 0;
        FILE* mem = open_memstream(&data, &size);
        dump_debug_buffer(mem, false);
        fclose(mem);
        std::string text(data, size);
        free(data);
        return text;
    }

    std::string dir_;
};

// The debug log of the tool "TOOL" written to the file "log" of the test's
// directory at the default verbosity, for tests that look for what is
// logged whatever the level.
class ToolLogTest : public DebugLogTest {
protected:
    std::string log_path() { return path("log"); }
    void SetUp() override {
        DebugLogTest::SetUp();
        configure_debug_log_for_tool("TOOL", log_path().c_str());
    }
};

#endif
