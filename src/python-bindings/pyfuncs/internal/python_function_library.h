// The Python function library: a plugin that a host evaluating expressions
// loads to give them python_invoke, a call into a function of a Python
// module that the configuration allows.
//
// Invariants: the plugin holds no expression library, configuration or
// utilities of its own; those references are resolved against the host that
// loads it, so the allow-list is the host's configuration and the error text
// is the host's expression-library last error.  Every call into Python takes
// the interpreter lock itself, so the host may evaluate on any thread.  The
// interpreter is started at most once, only when none runs, and never shut
// down.
#ifndef PYTHON_BINDINGS_PYFUNCS_PYTHON_FUNCTION_LIBRARY_H
#define PYTHON_BINDINGS_PYFUNCS_PYTHON_FUNCTION_LIBRARY_H

#include <string>

#include "lodax/function_call.h"

#define VARKEL_PYFUNCS_EXPORT __attribute__((visibility("default")))

extern "C" {

// The rows the host registers, up to the one with an empty name and no
// handler.  Built when the library is loaded.
VARKEL_PYFUNCS_EXPORT extern const lodax::FunctionLibraryEntry python_function_table[];

// Starts the interpreter unless one runs, then answers the table.  The host
// calls it once after loading the library.
VARKEL_PYFUNCS_EXPORT const lodax::FunctionLibraryEntry* python_function_table_entry();

// Imports every allowed module; one that fails to import is logged and
// skipped, with no Python error left pending.
VARKEL_PYFUNCS_EXPORT void preimport_user_python_modules();

// python_invoke(module, function, arguments...).  Fails the evaluation for
// a bad call or a module or function it may not call; a failure inside
// Python gives ERROR with the formatted exception as the error text and lets
// the evaluation go on.
VARKEL_PYFUNCS_EXPORT bool python_invoke(const char* name, const lodax::ArgumentList& arguments,
                                         lodax::EvalContext& context, lodax::Value& result);
}

// The allow-list as configured; false when it is not set.  The one place
// the library reads its configuration.
bool ReadAllowedModules(std::string& modules);

#endif
