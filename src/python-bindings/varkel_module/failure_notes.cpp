// The network failure behind an exception; see failure_notes.h.
#include "python-bindings/varkel_module/failure_notes.h"

#include <Python.h>

#include <string>

#include "python-bindings/common/python_conversion.h"
#include "varkel_io/messaging/network_failure.h"

namespace {

// Sets one text attribute, decoded leniently.
void SetTextAttribute(PyObject* exception, const char* name, const std::string& text) {
    SetAttribute(exception, name, PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

void NoteNetworkFailure() {
    const NetworkFailure* failure = last_network_failure();
    if (!failure) return;
    const NetworkFailure taken = *failure;
    clear_network_failure();
    AnnotatePending([&taken](PyObject* exception) {
        AddNote(exception, taken.text());
        SetTextAttribute(exception, "address", taken.peer);
        SetTextAttribute(exception, "operation", taken.operation);
        SetTextAttribute(exception, "cause", taken.cause);
    });
}

}  // namespace

void InstallFailureNotes() { SetRaiseAnnotator(NoteNetworkFailure); }

void ForgetNetworkFailure() { clear_network_failure(); }
