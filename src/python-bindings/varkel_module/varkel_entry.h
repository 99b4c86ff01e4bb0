// The making of the varkel module, shared by its entries: the deliverable's
// (varkel_init.cpp) and the test tree's, which adds the registrar of its
// test-only functions.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_VARKEL_ENTRY_H
#define PYTHON_BINDINGS_VARKEL_MODULE_VARKEL_ENTRY_H

#include <Python.h>

// The module's definition, made by multi-phase initialisation
// (main_interpreter_module.h): registered in full (then extra_registrar,
// when given, in its scope) once per process, in the main interpreter.
PyObject* CreateVarkelModule(void (*extra_registrar)());

#endif
