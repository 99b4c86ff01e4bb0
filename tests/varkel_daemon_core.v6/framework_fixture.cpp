// The framework fixture's reset (see the header).
#include "varkel_daemon_core.v6/framework_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "varkel_daemon_core.v6/daemon_core.h"

// Resets the process-wide framework objects between tests, builds a framework that reaps children,
// and asks the system about this process. The old instance is deleted before the timer manager is
// reset, and the data slots are cleared so that neither keeps a pointer from the last framework.
void FrameworkTest::reset_framework() {
    delete daemon_core_instance;
    TimerManager::ResetInstanceForTests();
    curr_dataptr = nullptr;
    curr_regdataptr = nullptr;
}

namespace {
void bounding_tick() {}
}  // namespace

DaemonCore* FrameworkTest::make_child_watching_framework(int command_limit) {
    auto* dc = new DaemonCore(command_limit);
    if (!dc->InitAsyncPipe()) return nullptr;
    dc->Register_Signal(DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS",
                        static_cast<SignalHandlerMethod>(&DaemonCore::HandleDC_SERVICEWAITPIDS),
                        "HandleDC_SERVICEWAITPIDS()", dc);
    dc->Register_Timer(1, 1, bounding_tick, "tick");
    return dc;
}

bool FrameworkTest::raise_descriptor_limit(unsigned long needed) {
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < needed) {
        // Twice the need, capped at the hard limit: 1000 needed under a hard limit of 1500 asks
        // for 1500.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * needed);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur >= needed;
}

std::string FrameworkTest::self_exe() {
    char path[PATH_MAX] = {};
    // readlink writes no terminator, so its count gives the length.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

size_t open_descriptors() {
    // The count includes the descriptor that the directory walk itself holds.
    size_t n = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}
