// The process-wide table of framework services; see framework_services.h.
#include "varkel_daemon_core.v6/framework_services.h"

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/daemon_keep_alive.h"

namespace {

FrameworkServices& table() {
    static FrameworkServices* services = [] {
        auto* made = new FrameworkServices;
        made->shared_port_wanted = framework_shared_port_wanted;
        made->make_shared_port_endpoint = make_framework_shared_port_endpoint;
        made->reconfig_keep_alive = [] {
            if (daemon_core_instance) daemon_core_instance->keepAlive().applyConfig();
        };
        return made;
    }();
    return *services;
}

}  // namespace

FrameworkServices set_framework_services(const FrameworkServices& services) {
    FrameworkServices old = table();
    table() = services;
    return old;
}

const FrameworkServices& framework_services() { return table(); }
