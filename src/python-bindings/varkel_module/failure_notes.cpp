// The network failure behind an exception; see failure_notes.h.
#include "python-bindings/varkel_module/internal/failure_notes.h"

#include <Python.h>

#include <string>

#include "python-bindings/common/python_conversion.h"
#include "varkel_io/messaging/network_failure.h"

namespace {

// Sets one text attribute, decoded leniently.
void SetTextAttribute(PyObject* exception, const char* name, const std::string& text) {
    SetAttribute(exception, name, PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// A one-text message that does not give the cause already (naming the peer
// or not) gets the failure appended, so the text alone says where and why;
// its first words stay.
void AppendToMessage(PyObject* exception, const NetworkFailure& failure) {
    PyObject* args = PyObject_GetAttrString(exception, "args");
    if (!args) {
        PyErr_Clear();
        return;
    }
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 && PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
        const char* text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 0));
        const bool told = text && std::string(text).find(failure.cause) != std::string::npos &&
                          std::string(text).find(failure.peer) != std::string::npos;
        if (text && !told) {
            std::string message = text;
            if (!message.empty() && message.back() != ' ' && message.back() != '=') message += ' ';
            message += "(" + failure.text() + ")";
            PyObject* longer = Py_BuildValue(
                "(N)", PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
            if (!longer || PyObject_SetAttrString(exception, "args", longer) != 0) PyErr_Clear();
            Py_XDECREF(longer);
        }
        if (!text) PyErr_Clear();
    }
    Py_DECREF(args);
}

void NoteNetworkFailure() {
    const NetworkFailure* failure = last_network_failure();
    if (!failure) return;
    const NetworkFailure taken = *failure;
    clear_network_failure();
    AnnotatePending([&taken](PyObject* exception) {
        AppendToMessage(exception, taken);
        AddNote(exception, taken.text());
        SetTextAttribute(exception, "address", taken.peer);
        SetTextAttribute(exception, "operation", taken.operation);
        SetTextAttribute(exception, "cause", taken.cause);
    });
}

}  // namespace

void InstallFailureNotes() { SetRaiseAnnotator(NoteNetworkFailure); }

void ForgetNetworkFailure() { clear_network_failure(); }
