// Linked into every fuzz target.  A target starts as a test program does
// (start_test_program), and its debug log is configured before the first
// input, so what the code under test logs is filtered and written
// (failures only, to standard error) instead of queued for a set-up that a
// fuzzer never makes.  Targets that need files share one temporary
// directory, removed at exit.
#include "fuzz_support.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "varkel_daemon_core.v6/test_startup.h"
#include "varkel_utils/log/dprintf_setup.h"

namespace {

const bool g_started = [] {
    start_test_program();
    mark_debug_log_configured();
    return true;
}();

std::string g_temp_dir;

void remove_temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(g_temp_dir, ignored);
}

}  // namespace

const std::string& fuzz_temp_dir() {
    static const bool made = [] {
        char pattern[] = "/tmp/varkel_fuzz_XXXXXX";
        if (!mkdtemp(pattern)) abort();
        g_temp_dir = pattern;
        atexit(remove_temp_dir);
        return true;
    }();
    (void)made;
    return g_temp_dir;
}
