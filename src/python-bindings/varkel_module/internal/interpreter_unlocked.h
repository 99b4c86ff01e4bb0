// InterpreterUnlocked: lets go of the Python interpreter lock for the
// scope of one wait that touches nothing of Python (a socket wait, a sleep,
// a file lock, an event-log read) and takes it back at the end; and
// LogLineUnlocked, the one way the module writes a debug-log line, as the
// log's output (a full pipe, a slow disk) may block.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_INTERPRETER_UNLOCKED_H
#define PYTHON_BINDINGS_VARKEL_MODULE_INTERPRETER_UNLOCKED_H

#include <Python.h>

#include <string>

#include "varkel_utils/log/dprintf.h"

class InterpreterUnlocked {
public:
    InterpreterUnlocked() : state_(PyEval_SaveThread()) {}
    ~InterpreterUnlocked() { PyEval_RestoreThread(state_); }
    InterpreterUnlocked(const InterpreterUnlocked&) = delete;
    InterpreterUnlocked& operator=(const InterpreterUnlocked&) = delete;

private:
    PyThreadState* state_;
};

// Writes one line (its text, a line feed added) at the level, the
// interpreter lock let go meanwhile.  The caller holds the interpreter lock.
inline void LogLineUnlocked(int level, const std::string& text) {
    InterpreterUnlocked unlocked;
    dprintf(level, "%s\n", text.c_str());
}

#endif
