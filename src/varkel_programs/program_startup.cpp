// The start-up of each kind of program; see program_startup.h.
#include "varkel_programs/program_startup.h"

#include <mutex>
#include <unistd.h>

#include "brx/brx_client.h"
#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_io/security/security_services.h"
#include "varkel_pidvane/proc_family_direct.h"
#include "varkel_utils/daemon/my_popen.h"
#include "varkel_utils/query/collector_location.h"

void start_library_host() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A client has no daemon account: the programs it starts with
        // privileges dropped (the URL transfer plugins among them) run as
        // the account that runs the client, root included.
        set_popen_daemon_user(::getuid(), ::getgid());
        install_security_services();
        install_broker_client_route();
        install_collector_location_query();
    });
}

void start_daemon_program() {
    static std::once_flag once;
    std::call_once(once, [] {
        install_security_services();
        install_runtime_statistics_hooks();
        install_broker_services();
        install_proc_family_maker();
    });
}
