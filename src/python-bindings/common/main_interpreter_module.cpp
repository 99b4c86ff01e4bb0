// The execution step of a module that lives in the main interpreter only;
// see main_interpreter_module.h.
#include "python-bindings/common/main_interpreter_module.h"

#include <boost/python.hpp>

#include <cstring>

namespace bp = boost::python;

namespace {

// What an import sets for each module object of its own.
bool OwnedByTheImport(PyObject* key) {
    static const char* const kOwn[] = {"__name__", "__spec__", "__loader__", "__file__", "__package__"};
    const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (text == nullptr) return false;
    for (const char* own : kOwn) {
        if (std::strcmp(text, own) == 0) return true;
    }
    return false;
}

int CopyFirstNames(PyObject* module, PyObject* first_names) {
    PyObject* names = PyModule_GetDict(module);
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(first_names, &position, &key, &value)) {
        if (OwnedByTheImport(key)) continue;
        if (PyDict_SetItem(names, key, value) < 0) return -1;
    }
    return 0;
}

}  // namespace

int ExecMainInterpreterModule(PyObject* module, MainInterpreterModule& entry) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "the module %s cannot be imported in a subinterpreter: its types and locks belong to the "
                     "whole process; import it in the main interpreter",
                     entry.name);
        return -1;
    }
    if (entry.first_names) return CopyFirstNames(module, entry.first_names);
    bool failed = false;
    {
        bp::object owner{bp::handle<>(bp::borrowed(module))};
        bp::scope current(owner);
        // A Python error still set counts too: a Ctrl-C met inside a call
        // whose failure went unseen fails the import as KeyboardInterrupt,
        // never as the interpreter's SystemError about an unreported
        // exception.
        failed = bp::handle_exception(entry.body) || PyErr_Occurred() != nullptr;
    }
    if (failed) return -1;
    PyObject* names = PyModule_GetDict(module);
    Py_INCREF(names);
    entry.first_names = names;
    return 0;
}
