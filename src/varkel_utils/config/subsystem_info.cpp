// The process-wide program identity (see subsystem_info.h).
#include "varkel_utils/config/subsystem_info.h"

#include "varkel_utils/config/param_info.h"

namespace {
SubsystemInfo& identity() {
    static SubsystemInfo info("TOOL");
    static const bool announced = (param_fill_log_settings(), true);
    (void)announced;
    return info;
}
}  // namespace

SubsystemInfo* get_mySubSystem() { return &identity(); }

const char* subsystem_config_name() { return identity().getConfigName(); }

void reset_mySubSystem() { identity() = SubsystemInfo("TOOL"); }
