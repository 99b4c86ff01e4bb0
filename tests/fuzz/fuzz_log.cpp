// Linked into every fuzz target: the debug log is configured before the
// first input, so what the code under test logs is filtered and written
// (failures only, to standard error) instead of queued for a set-up that a
// fuzzer never makes.
#include "varkel_utils/log/dprintf_setup.h"

namespace {

const bool g_log_configured = [] {
    mark_debug_log_configured();
    return true;
}();

}  // namespace
