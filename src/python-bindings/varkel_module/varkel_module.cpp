// The making of the Python module varkel (varkel_entry.h), which its
// entries call.  It imports lodax first, so that the
// record and expression types (Lodax, ExprTree) are in Boost.Python's
// shared converter registry before any registrar refers to them; then it
// runs the twelve registrars in their fixed order, defines
// enable_lodax_extensions, and runs the entry's extra registrar (the test
// build's, never the deliverable's).
//
// Before the first registrar reads the configuration, the module lock gets
// its services and configuration stops become Python exceptions, so no
// configured value can end the interpreter, not even at import.  A failed
// import (lodax missing, a registrar raising) leaves no varkel module
// behind, and may be tried again.
#include <boost/python.hpp>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "python-bindings/common/lodax_registration.h"
#include "python-bindings/common/main_interpreter_module.h"
#include "python-bindings/common/signatures.h"
#include "python-bindings/varkel_module/internal/config_errors.h"
#include "python-bindings/varkel_module/internal/ctrl_c.h"
#include "python-bindings/varkel_module/internal/docstring_summaries.h"
#include "python-bindings/varkel_module/internal/failure_notes.h"
#include "python-bindings/varkel_module/internal/module_lock.h"
#include "python-bindings/varkel_module/internal/registrars.h"
#include "python-bindings/varkel_module/varkel_entry.h"
#include "varkel_utils/config/config_reader.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_programs/program_startup.h"
#include "varkel_utils/lodax_ext/lodax_reconfig.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/tables/version_stamp.h"

namespace bp = boost::python;

namespace {

// Configures the expression library from the configuration (strict
// evaluation, the expression cache, user libraries, the record layer's
// functions) and puts the deprecation-warning filter for "Lodax
// Deprecation:" messages at the front of the interpreter's filters.
void EnableLodaxExtensions() {
    const char* action = nullptr;
    {
        // Other threads' guarded calls read these settings.
        LibraryGuard guard;
        lodax_ext::reconfig_lodax_library();
        action = param_get_bool("ENABLE_DEPRECATION_WARNINGS", true) ? "default" : "ignore";
    }
    bp::object warnings = bp::import("warnings");
    bp::object category(bp::handle<>(bp::borrowed(PyExc_DeprecationWarning)));
    warnings.attr("filterwarnings")(action, "Lodax Deprecation:.*", category, ".*");
}

// The version number of the marker ("$VarkelVersion: 8.8.9 <build> $"):
// the one version of the modules and of the package.
std::string VersionNumber() {
    const std::string marker = kVarkelVersionMarker;
    const std::string prefix = "$VarkelVersion: ";
    const std::size_t end = marker.find(' ', prefix.size());
    return marker.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
}

// The start-up body, run with the new module as the current scope.
// Installed below a prefix other than /usr, the module's defaults name that
// prefix's files: the module in the prefix's site directory
// (VARKEL_PYTHON_SITE_DIR, relative to the prefix) makes the prefix the
// configuration's RELEASE_DIR.  Anywhere else (a build folder) the
// compiled default stands.
void DetectInstallPrefix() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&DetectInstallPrefix), &info) == 0 || info.dli_fname == nullptr) return;
    std::unique_ptr<char, decltype(&std::free)> real(realpath(info.dli_fname, nullptr), &std::free);
    if (!real) return;
    const std::string file(real.get());
    const std::string dir = file.substr(0, file.rfind('/'));
    const std::string site = std::string("/") + VARKEL_PYTHON_SITE_DIR;
    if (dir.size() <= site.size() || dir.compare(dir.size() - site.size(), site.size(), site) != 0) return;
    set_detected_release_dir(dir.substr(0, dir.size() - site.size()));
}

void StartUp(void (*extra_registrar)()) {
    // The Python signatures stay in the documentation; the C++ ones only
    // clutter help().
    bp::docstring_options documentation(true, true, false);
    bp::scope().attr("__doc__") = "Utilities for interacting with the Varkel system.";
    bp::scope().attr("__version__") = VersionNumber();

    PyObject* lodax_module = PyImport_ImportModule("lodax");
    if (lodax_module == nullptr) bp::throw_error_already_set();
    Py_DECREF(lodax_module);
    // This module's copy of the value conversions has its own pointer to
    // the date-time interface, which lodax's import does not fill in.
    RegisterDatetimeSupport();

    // The library host's seams, then the ones this module fills itself.
    start_library_host();
    InstallModuleLockServices();
    InstallFailureNotes();
    InstallConfigStopHook();
    InstallCtrlCCheck();

    DetectInstallPrefix();
    RegisterConfiguration();
    RegisterKindEnums();
    RegisterCollector();
    RegisterNegotiator();
    RegisterJobQueue();
    RegisterDaemonCommands();
    RegisterSecurity();
    RegisterJobEventLog();
    RegisterEventReadingAndLocks();
    RegisterClaims();
    RegisterExecuteMachine();
    RegisterBulkQueries();

    bp::def("enable_lodax_extensions", &EnableLodaxExtensions,
            "Register the Varkel-specific extensions to the Lodax library.");

    if (extra_registrar) extra_registrar();
    FinishVarkelDocstrings(bp::scope());
    PublishSignatures(bp::scope(), kVarkelStubText);
}

// The extra registrar of the entry that made the module (the test tree's).
void (*g_extra_registrar)() = nullptr;

void StartUpWithExtra() { StartUp(g_extra_registrar); }

MainInterpreterModule g_varkel_module{"varkel", &StartUpWithExtra};

int ExecVarkelModule(PyObject* module) { return ExecMainInterpreterModule(module, g_varkel_module); }

PyModuleDef_Slot g_varkel_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&ExecVarkelModule)}, {0, nullptr}};

PyModuleDef g_varkel_definition = {PyModuleDef_HEAD_INIT, "varkel", nullptr, 0,      nullptr,
                                   g_varkel_slots,        nullptr,  nullptr, nullptr};

}  // namespace

// A start-up that raises gives the interpreter no module at all (the
// exception set), so a failed import leaves nothing behind and may be
// tried again.
PyObject* CreateVarkelModule(void (*extra_registrar)()) {
    g_extra_registrar = extra_registrar;
    return PyModuleDef_Init(&g_varkel_definition);
}
