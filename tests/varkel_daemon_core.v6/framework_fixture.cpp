// The framework fixture's reset (see the header).
#include "varkel_daemon_core.v6/framework_fixture.h"

void FrameworkTest::reset_framework() {
    TimerManager::ResetInstanceForTests();
    curr_dataptr = nullptr;
    curr_regdataptr = nullptr;
}
