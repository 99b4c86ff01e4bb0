// The framework fixture's reset (see the header).
#include "varkel_daemon_core.v6/framework_fixture.h"

#include <sys/resource.h>

#include <algorithm>

#include "varkel_daemon_core.v6/daemon_core.h"

void FrameworkTest::reset_framework() {
    delete daemon_core_instance;
    TimerManager::ResetInstanceForTests();
    curr_dataptr = nullptr;
    curr_regdataptr = nullptr;
}

bool FrameworkTest::raise_descriptor_limit(unsigned long needed) {
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * needed);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur >= needed;
}
