// The configuration-stop hook of the varkel module; see config_errors.h.
#include "python-bindings/varkel_module/internal/config_errors.h"

#include <string>

#include "varkel_utils/log/fatal_error.h"

namespace {

void ThrowConfigStop(const char* message) {
    throw ConfigStop(message ? std::string(message) : std::string("configuration error"));
}

}  // namespace

void InstallConfigStopHook() { set_config_fatal_hook(&ThrowConfigStop); }
