// The table of services the configuration calls upward through; see
// config_services.h.  The stand-ins answer as a build without the service.
#include "varkel_utils/config/config_services.h"

#include <cerrno>

#include "platform/seam.h"

namespace {

FILE* no_command(const char*, std::string& error, bool& split_failed) {
    split_failed = false;
    errno = ENOSYS;
    error = "no program runner is installed";
    return nullptr;
}
int no_finish(FILE* stream) {
    if (stream != nullptr) fclose(stream);
    return -1;
}
bool no_version(int&, int&, int&) { return false; }
bool no_version_text(const char*, int&) { return false; }
const char* empty_text() { return ""; }
void nothing_above() {}

// Filled at start-up (and by a daemon's main) before the configuration is
// read; read without a lock.
Seam<ConfigServices>& table() {
    static Seam<ConfigServices> services(ConfigServices{no_command, no_finish, no_version, no_version_text, empty_text,
                                                        empty_text, nothing_above, nullptr});
    return services;
}

}  // namespace

const ConfigServices& config_services() { return table().get(); }

ConfigServices set_config_services(const ConfigServices& services) { return table().set(services); }

ConfigServices merge_config_services(const ConfigServices& s) {
    using S = ConfigServices;
    return table().set(merge_entries(table().get(), s, &S::start_command, &S::finish_command, &S::build_version,
                                     &S::compare_version_text, &S::version_text, &S::platform_text, &S::config_loaded,
                                     &S::public_sinful));
}

void reset_config_services() { table().reset(); }

const char* daemon_core_public_sinful() {
    const char* (*sinful)() = config_services().public_sinful;
    return sinful ? sinful() : nullptr;
}
