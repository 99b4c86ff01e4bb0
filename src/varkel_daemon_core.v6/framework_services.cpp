// The process-wide table of framework services; see framework_services.h.
#include "varkel_daemon_core.v6/framework_services.h"

namespace {

FrameworkServices& table() {
    static FrameworkServices* services = new FrameworkServices;
    return *services;
}

}  // namespace

FrameworkServices set_framework_services(const FrameworkServices& services) {
    FrameworkServices old = table();
    table() = services;
    return old;
}

const FrameworkServices& framework_services() { return table(); }
