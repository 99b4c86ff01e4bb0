// The start-up of a test program; see test_startup.h.
#include "varkel_daemon_core.v6/test_startup.h"

#include <mutex>

#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_io/security/security_services.h"

void start_test_program() {
    static std::once_flag once;
    std::call_once(once, [] {
        install_security_services();
        install_runtime_statistics_hooks();
    });
}
