// InterpreterUnlocked: lets go of the Python interpreter lock for the
// scope of one wait that touches nothing of Python (a socket wait, a sleep,
// a file lock, an event-log read) and takes it back at the end.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_INTERPRETER_UNLOCKED_H
#define PYTHON_BINDINGS_VARKEL_MODULE_INTERPRETER_UNLOCKED_H

#include <Python.h>

class InterpreterUnlocked {
public:
    InterpreterUnlocked() : state_(PyEval_SaveThread()) {}
    ~InterpreterUnlocked() { PyEval_RestoreThread(state_); }
    InterpreterUnlocked(const InterpreterUnlocked&) = delete;
    InterpreterUnlocked& operator=(const InterpreterUnlocked&) = delete;

private:
    PyThreadState* state_;
};

#endif
