// The process-wide table of framework services; see framework_services.h.
#include "varkel_daemon_core.v6/framework_services.h"

#include "platform/seam.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/daemon_keep_alive.h"

namespace {

FrameworkServices framework_defaults() {
    FrameworkServices made;
    made.shared_port_wanted = framework_shared_port_wanted;
    made.make_shared_port_endpoint = make_framework_shared_port_endpoint;
    made.reconfig_keep_alive = [] {
        if (daemon_core_instance) daemon_core_instance->keepAlive().applyConfig();
    };
    return made;
}

// Left alive at exit: a daemon's teardown may still call through it.
Seam<FrameworkServices>& table() {
    static auto* services = new Seam<FrameworkServices>(framework_defaults());
    return *services;
}

}  // namespace

FrameworkServices set_framework_services(const FrameworkServices& services) { return table().set(services); }

const FrameworkServices& framework_services() { return table().get(); }
