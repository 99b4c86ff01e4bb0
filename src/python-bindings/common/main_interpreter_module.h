// The making of a module whose body registers process-wide things (the
// Boost.Python types and converters, the library's seams), so that it can
// live in the main interpreter only.
//
// The module uses multi-phase initialisation, so its execution step runs
// for every interpreter that imports it: an import in a subinterpreter is
// refused with ImportError, however many times and in whatever order the
// interpreters import it.  The body runs once per process; a later module
// object in the main interpreter (an import after the module was taken out
// of sys.modules) gets the first one's names, as a module of single-phase
// initialisation would.  A body that fails (it raised, or returned with a
// Python error still set) leaves nothing behind, the import raises that
// error (a KeyboardInterrupt stays one), and the import may be tried again.
#ifndef PYTHON_BINDINGS_COMMON_MAIN_INTERPRETER_MODULE_H
#define PYTHON_BINDINGS_COMMON_MAIN_INTERPRETER_MODULE_H

#include <Python.h>

struct MainInterpreterModule {
    const char* name;
    // Runs with the new module as the current Boost.Python scope; throws
    // (a C++ or a pending Python error) to fail the import.
    void (*body)();
    // The names of the module the body filled in, once it did.
    PyObject* first_names = nullptr;
};

// The execution step (Py_mod_exec) of such a module: 0, or -1 with the
// Python error set.
int ExecMainInterpreterModule(PyObject* module, MainInterpreterModule& entry);

#endif
