// The network failure behind an exception; see failure_notes.h.
#include "python-bindings/varkel_module/failure_notes.h"

#include <Python.h>

#include <string>

#include "python-bindings/common/python_conversion.h"
#include "varkel_io/messaging/network_failure.h"

namespace {

// Sets one attribute; a failure to set it leaves the exception as it was.
void SetTextAttribute(PyObject* exception, const char* name, const std::string& text) {
    PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!value || PyObject_SetAttrString(exception, name, value) != 0) PyErr_Clear();
    Py_XDECREF(value);
}

void AddNote(PyObject* exception, const std::string& text) {
    PyObject* done = PyObject_CallMethod(exception, "add_note", "s", text.c_str());
    if (!done) PyErr_Clear();
    Py_XDECREF(done);
}

void NoteNetworkFailure() {
    const NetworkFailure* failure = last_network_failure();
    if (!failure) return;
    const NetworkFailure taken = *failure;
    clear_network_failure();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value) {
        AddNote(value, taken.text());
        SetTextAttribute(value, "address", taken.peer);
        SetTextAttribute(value, "operation", taken.operation);
        SetTextAttribute(value, "cause", taken.cause);
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace

void InstallFailureNotes() { SetRaiseAnnotator(NoteNetworkFailure); }

void ForgetNetworkFailure() { clear_network_failure(); }
