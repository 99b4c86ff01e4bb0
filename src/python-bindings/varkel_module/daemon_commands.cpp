// Registrar 6 of the varkel module: daemon-control commands sent to a daemon
// described by a location record (send_command), keep-alives on behalf of
// a process (send_alive), the program identity (set_subsystem) and the
// library's debug log (enable_debug, enable_log, log); with the three
// enumerations they take.  It ends by giving the process the tool identity
// when it has none and by marking the debug log configured.
//
// Invariants:
// - every network step runs under its own ModuleCallLock (send_command's
//   exchange is DaemonControlClient's, run through ModuleSteps: one lock
//   per step, the target's sending included, since it may wait for the
//   peer; send_alive one ModuleExchange, its waits outside the lock); each step of a command waits at most the
//   command's deadline (DAEMON_COMMAND_TIMEOUT);
// - the identity and the debug log are process-wide and changed only here
//   and by reload_config; the configuration they read is read under the
//   configuration's critical section (ConfigGuard), so a network call in
//   another thread never holds them up, and the log's outputs change under
//   the log's own section.
#include <boost/python.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lodax/lodax.h"
#include "python-bindings/common/docstrings.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/interpreter_unlocked.h"
#include "python-bindings/varkel_module/internal/module_steps.h"
#include "python-bindings/varkel_module/internal/registrars.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/daemon_control_client.h"
#include "varkel_daemon_client/dc_message.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/classy_counted_ptr.h"
#include "varkel_utils/tables/command_numbers.h"

namespace bp = boost::python;

namespace {

// The daemon-control commands of the command table.
enum DaemonCommands {
    DaemonsOn = DAEMONS_ON,
    DaemonsOff = DAEMONS_OFF,
    DaemonsOffFast = DAEMONS_OFF_FAST,
    DaemonsOffPeaceful = DAEMONS_OFF_PEACEFUL,
    DaemonOn = DAEMON_ON,
    DaemonOff = DAEMON_OFF,
    DaemonOffFast = DAEMON_OFF_FAST,
    DaemonOffPeaceful = DAEMON_OFF_PEACEFUL,
    OffGraceful = DC_OFF_GRACEFUL,
    OffPeaceful = DC_OFF_PEACEFUL,
    OffFast = DC_OFF_FAST,
    OffForce = DC_OFF_FORCE,
    SetPeacefulShutdown = DC_SET_PEACEFUL_SHUTDOWN,
    SetForceShutdown = DC_SET_FORCE_SHUTDOWN,
    Reconfig = DC_RECONFIG_FULL,
    Restart = RESTART,
    RestartPeaceful = RESTART_PEACEFUL,
};

// The type of the Python enumeration; its members are the debug log's own
// categories and flag bits.
enum LogLevel : int32_t {};
constexpr LogLevel Level(int value) { return static_cast<LogLevel>(value); }
// Terse is no verbosity bit at all; Verbose the lowest of the verbosity bits.
constexpr int kTerse = 0;
constexpr int kVerbose = 0x100;

// The string value of an attribute of a record from Python.
bool StringAttribute(const lodax::Lodax& record, const char* name, std::string& out) {
    lodax::Value value;
    return record.EvalAttribute(name, value) && value.IsStringValue(out);
}

// The command's exchange is DaemonControlClient's; a location refused
// before anything was located raises ValueError, any later failure
// RuntimeError.
void SendCommand(const lodax::Lodax& ad, DaemonCommands dc, const std::string& target) {
    ModuleSteps steps;
    const DaemonControlResult result = DaemonControlClient(ad).send(static_cast<int>(dc), target, steps);
    if (result.ok()) return;
    if (result.kind == DaemonControlResult::kUnknownRecordType) {
        std::string type_text;
        StringAttribute(ad, "MyType", type_text);
        printf("ad type %s.\n", type_text.c_str());
    }
    RaisePython(result.kind == DaemonControlResult::kFailed ? PyExc_RuntimeError : PyExc_ValueError, result.text);
}

void SendCommandNoTarget(const lodax::Lodax& ad, DaemonCommands dc) { SendCommand(ad, dc, std::string()); }

// The parent's contact string from VARKEL_INHERIT: its second word.
std::string InheritedParentAddress() {
    const char* inherit = getenv("VARKEL_INHERIT");
    if (inherit == nullptr) {
        RaisePython(PyExc_RuntimeError, "No location specified and $VARKEL_INHERIT not in Unix environment.");
    }
    bp::list words = bp::extract<bp::list>(bp::str(inherit).attr("split")());
    if (bp::len(words) < 2) RaisePython(PyExc_RuntimeError, "$VARKEL_INHERIT Unix environment variable malformed.");
    return bp::extract<std::string>(words[1]);
}

void SendAlive(bp::object ad, bp::object pid, bp::object timeout) {
    std::string address;
    if (ad.is_none()) {
        address = InheritedParentAddress();
    } else {
        const lodax::Lodax& record = bp::extract<const lodax::Lodax&>(ad);
        if (!StringAttribute(record, "MyAddress", address)) {
            RaisePython(PyExc_ValueError, "Address not available in location Lodax.");
        }
    }
    const int process = pid.is_none() ? static_cast<int>(getpid()) : bp::extract<int>(pid)();
    int hang_time = 0;
    if (timeout.is_none()) {
        LibraryGuard guard;
        hang_time = param_get_int("NOT_RESPONDING_TIMEOUT", 3600);
    } else {
        hang_time = bp::extract<int>(timeout);
    }
    if (hang_time < 1) hang_time = 1;

    classy_counted_ptr<Daemon> daemon(new Daemon(DAEMON_ANY, address.c_str(), nullptr));
    classy_counted_ptr<ChildAliveMsg> message(new ChildAliveMsg(process, hang_time, 0, 0.0, true));
    {
        ModuleExchange lock;
        daemon->sendMessageAndWait(classy_counted_ptr<DCMsg>(message.get()));
    }
    if (message->deliveryStatus() != DCMsg::STATUS_DELIVERED) {
        RaisePython(PyExc_RuntimeError, "Failed to deliver keepalive message.");
    }
}

void SetSubsystem(const std::string& subsystem, SubsystemType type) { set_subsystem_identity(subsystem.c_str(), type); }

void EnableDebug() {
    ConfigGuard guard;
    set_debug_log_module_flag();
    configure_debug_log_for_tool(subsystem_config_name(), nullptr);
}

void EnableLog() {
    ConfigGuard guard;
    set_debug_log_module_flag();
    configure_debug_log(subsystem_config_name(), nullptr, 0);
}

// The level is taken as a plain integer: members combined with "|" are
// integers, not members.
void Log(int level, const std::string& message) { LogLineUnlocked(level, message); }

}  // namespace

void RegisterDaemonCommands() {
    bp::enum_<DaemonCommands>("DaemonCommands")
        .value("DaemonsOn", DaemonsOn)
        .value("DaemonsOff", DaemonsOff)
        .value("DaemonsOffFast", DaemonsOffFast)
        .value("DaemonsOffPeaceful", DaemonsOffPeaceful)
        .value("DaemonOn", DaemonOn)
        .value("DaemonOff", DaemonOff)
        .value("DaemonOffFast", DaemonOffFast)
        .value("DaemonOffPeaceful", DaemonOffPeaceful)
        .value("OffGraceful", OffGraceful)
        .value("OffPeaceful", OffPeaceful)
        .value("OffFast", OffFast)
        .value("OffForce", OffForce)
        .value("SetPeacefulShutdown", SetPeacefulShutdown)
        .value("SetForceShutdown", SetForceShutdown)
        .value("Reconfig", Reconfig)
        .value("Restart", Restart)
        // Spelled so: programs written against the module use this name.
        .value("RestartPeacful", RestartPeaceful);

    bp::enum_<SubsystemType>("SubsystemType")
        .value("Master", SUBSYSTEM_TYPE_MASTER)
        .value("Collector", SUBSYSTEM_TYPE_COLLECTOR)
        .value("Negotiator", SUBSYSTEM_TYPE_NEGOTIATOR)
        .value("Tovrin", SUBSYSTEM_TYPE_TOVRIN)
        .value("Shadow", SUBSYSTEM_TYPE_SHADOW)
        .value("Malvek", SUBSYSTEM_TYPE_MALVEK)
        .value("Starter", SUBSYSTEM_TYPE_STARTER)
        .value("MOXT", SUBSYSTEM_TYPE_MOXT)
        .value("Tessan", SUBSYSTEM_TYPE_TESSAN)
        .value("SharedPort", SUBSYSTEM_TYPE_SHARED_PORT)
        .value("Daemon", SUBSYSTEM_TYPE_DAEMON)
        .value("Tool", SUBSYSTEM_TYPE_TOOL)
        .value("Submit", SUBSYSTEM_TYPE_SUBMIT)
        .value("Job", SUBSYSTEM_TYPE_JOB);

    bp::enum_<LogLevel>("LogLevel")
        .value("Always", Level(D_ALWAYS))
        .value("Error", Level(D_ERROR))
        .value("Status", Level(D_STATUS))
        .value("Job", Level(D_JOB))
        .value("Machine", Level(D_MACHINE))
        .value("Config", Level(D_CONFIG))
        .value("Protocol", Level(D_PROTOCOL))
        .value("Priv", Level(D_PRIV))
        .value("DaemonCore", Level(D_DAEMONCORE))
        .value("Security", Level(D_SECURITY))
        .value("Network", Level(D_NETWORK))
        .value("Hostname", Level(D_HOSTNAME))
        .value("Audit", Level(D_AUDIT))
        .value("Terse", Level(kTerse))
        .value("Verbose", Level(kVerbose))
        .value("FullDebug", Level(D_FULLDEBUG))
        .value("SubSecond", Level(D_SUB_SECOND))
        .value("Timestamp", Level(D_TIMESTAMP))
        .value("PID", Level(D_PID))
        .value("NoHeader", Level(D_BARE));

    const char* send_command_doc =
        "Send a command to a Varkel daemon specified by a location Lodax\n"
        ":param ad: An ad specifying the location of the daemon; typically, found by using "
        "Collector.locate(...).\n"
        ":param dc: A command type; must be a member of the enum DaemonCommands.\n"
        ":param target: Some commands require additional arguments; for example, sending DaemonOff to a "
        "master requires one to specify which subsystem to turn off.  If this parameter is given, the daemon "
        "is sent an additional argument.";
    {
        QuietOverloads quiet;
        bp::def("send_command", &SendCommand);
        bp::def("send_command", &SendCommandNoTarget);
    }
    DocumentOverloads(bp::scope(), "send_command", send_command_doc);
    bp::def("send_alive", &SendAlive,
            (bp::arg("ad") = bp::object(), bp::arg("pid") = bp::object(), bp::arg("timeout") = bp::object()),
            "Send a keepalive to a Varkel daemon\n"
            ":param ad: An ad specifying the location of the daemon; typically, found by using "
            "Collector.locate(...).\n"
            ":param pid: A process identifier for the keepalive.  Defaults to None, which indicates to utilize "
            "the value of os.getpid().\n"
            ":param timeout: The number of seconds this keepalive is valid.  After that time, if the "
            "varkel_master has not\nreceived a new .keepalive for this process, it will be terminated.  "
            "Defaults is controlled by the parameter NOT_RESPONDING_TIMEOUT.\n");
    bp::def("set_subsystem", &SetSubsystem, (bp::arg("subsystem"), bp::arg("type") = SUBSYSTEM_TYPE_AUTO),
            "Set the subsystem name for configuration.\n"
            ":param name: The used for the config subsystem.\n"
            ":param type: The daemon type for configuration.  Defaults to Auto, which indicates to determine "
            "the type from the parameter name.\n");
    bp::def("enable_debug", &EnableDebug, "Turn on debug logging output from Varkel.  Logs to stderr.");
    bp::def("enable_log", &EnableLog,
            "Turn on logging output from Varkel.  Logs to the file specified by the parameter TOOL_LOG.");
    bp::def("log", &Log,
            "Log a message to the Varkel logging subsystem.\n"
            ":param level: Log category and formatting indicator; use the LogLevel enum for a list of these "
            "(may be OR'd together).\n"
            ":param msg: String message to log.\n");

    if (get_mySubSystem_if_set() == nullptr) set_subsystem_identity("TOOL", SUBSYSTEM_TYPE_TOOL);
    mark_debug_log_configured();
}
