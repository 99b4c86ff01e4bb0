// Making an extension module at import, shared by lodax and varkel: the
// module's start-up runs in the new module's scope, and an import either
// gives the module whole or fails with the Python error the start-up met.
//
// Invariants: a start-up that raised, or returned with a Python error
// still set (one that a Ctrl-C raised inside a call whose failure went
// unseen), leaves no module behind and the import raises that error (a
// KeyboardInterrupt stays one), never the interpreter's SystemError about
// an unreported exception.
#ifndef PYTHON_BINDINGS_COMMON_MODULE_CREATION_H
#define PYTHON_BINDINGS_COMMON_MODULE_CREATION_H

#include <Python.h>

#include <functional>

// The new module of `definition`, started by `start_up`, or null with the
// Python error set.  `definition` lives as long as the process.
PyObject* CreateExtensionModule(PyModuleDef& definition, const std::function<void()>& start_up);

#endif
