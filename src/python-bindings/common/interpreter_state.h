// Whether the calling thread holds the Python interpreter lock, asked in a
// way that holds once subinterpreters exist.
//
// PyGILState_Check answers true for every thread, holder or not, as soon
// as any subinterpreter has been created in the process; a thread that
// then let go of a lock it does not hold stops the process.  So the
// answer here compares the thread's own state with the one that holds the
// lock.  The modules live in the main interpreter only (refused elsewhere
// at import, main_interpreter_module.h), so the thread's own state is its
// main one.
#ifndef PYTHON_BINDINGS_COMMON_INTERPRETER_STATE_H
#define PYTHON_BINDINGS_COMMON_INTERPRETER_STATE_H

#include <Python.h>

inline bool ThisThreadHoldsInterpreter() {
    if (!Py_IsInitialized()) return false;
    PyThreadState* own = PyGILState_GetThisThreadState();
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* holder = PyThreadState_GetUnchecked();
#else
    PyThreadState* holder = _PyThreadState_UncheckedGet();
#endif
    return own != nullptr && own == holder;
}

#endif
