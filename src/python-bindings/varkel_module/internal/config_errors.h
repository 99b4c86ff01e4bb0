// Configuration stops inside the varkel module.  A configured value that
// cannot be used stops a program; in the module it must not end the
// interpreter.  The module installs a fatal-error hook that throws
// ConfigStop with the reader's message instead: it unwinds the library
// (releasing the module lock on the way) and reaches Python as
// RuntimeError, or as ValueError where a value is being converted.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_CONFIG_ERRORS_H
#define PYTHON_BINDINGS_VARKEL_MODULE_CONFIG_ERRORS_H

#include <stdexcept>

class ConfigStop : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Installs the hook (once; later calls do nothing).
void InstallConfigStopHook();

#endif
