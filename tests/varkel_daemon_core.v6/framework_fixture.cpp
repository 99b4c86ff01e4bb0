// The framework fixture's reset (see the header).
#include "varkel_daemon_core.v6/framework_fixture.h"

#include "varkel_daemon_core.v6/daemon_core.h"

void FrameworkTest::reset_framework() {
    delete daemon_core_instance;
    TimerManager::ResetInstanceForTests();
    curr_dataptr = nullptr;
    curr_regdataptr = nullptr;
}
