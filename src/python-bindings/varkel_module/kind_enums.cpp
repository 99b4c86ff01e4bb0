// Registrar 2 of the varkel module: the daemon kinds (DaemonTypes) and the
// record kinds (AdTypes) as Python enumerations.  Members are reached as
// attributes of the enumeration, never exported into the module; the ones
// named None are reached with getattr.  A kind without a member can still
// be made from an integer and passes through unchanged.
#include <boost/python.hpp>

#include "python-bindings/varkel_module/internal/registrars.h"
#include "varkel_daemon_client/daemon_types.h"
#include "varkel_daemon_client/record_kinds.h"

namespace bp = boost::python;

void RegisterKindEnums() {
    bp::enum_<daemon_t>("DaemonTypes")
        .value("None", DAEMON_NONE)
        .value("Any", DAEMON_ANY)
        .value("Master", DAEMON_MASTER)
        .value("Tovrin", DAEMON_TOVRIN)
        .value("Malvek", DAEMON_MALVEK)
        .value("Collector", DAEMON_COLLECTOR)
        .value("Negotiator", DAEMON_NEGOTIATOR)
        .value("HAD", DAEMON_HAD)
        .value("Generic", DAEMON_GENERIC)
        .value("Pemrod", DAEMON_PEMROD);

    bp::enum_<AdTypes>("AdTypes")
        .value("None", RK_NONE)
        .value("Any", RK_ANY)
        .value("Generic", RK_GENERIC)
        .value("Malvek", RK_MACHINE)
        .value("MalvekPrivate", RK_MACHINE_PRIVATE)
        .value("Tovrin", RK_SCHEDULER)
        .value("Master", RK_DAEMON_MASTER)
        .value("Collector", RK_COLLECTOR)
        .value("Negotiator", RK_NEGOTIATOR)
        .value("Submitter", RK_SUBMITTER)
        .value("Grid", RK_GRID)
        .value("HAD", RK_HAD)
        .value("License", RK_LICENSE)
        .value("Pemrod", RK_PEMROD)
        .value("Defrag", RK_DEFRAG)
        .value("Accounting", RK_ACCOUNTING);
}
