// Raising Python exceptions from the bindings; see python_errors.h.
#include "python-bindings/common/internal/python_errors.h"

#include <boost/python.hpp>
#include <functional>
#include <string>

#include "lodax/library_state.h"
#include "lodax/parser.h"

namespace bp = boost::python;

namespace {
// Null until SetRaiseAnnotator is called; RaisePython then raises without annotating.
RaiseAnnotator raise_annotator = nullptr;
}  // namespace

void SetRaiseAnnotator(RaiseAnnotator annotator) { raise_annotator = annotator; }

void RaisePython(PyObject* type, const char* text) {
    // A call that failed because Ctrl-C ended its wait raises the handler's
    // exception (KeyboardInterrupt) instead of the failure.
    if (PyErr_CheckSignals() < 0) bp::throw_error_already_set();
    PyErr_SetString(type, text);
    // Runs only once the exception is set, so that an annotator has a pending exception to work
    // on.
    if (raise_annotator) raise_annotator();
    bp::throw_error_already_set();
    __builtin_unreachable();
}

void RaisePython(PyObject* type, const std::string& text) { RaisePython(type, text.c_str()); }

// A null or empty cause leaves the text alone; "open failed" with cause "no space" gives "open
// failed: no space".
std::string WithCause(const char* text, const char* cause) {
    std::string out = text;
    if (cause && *cause) out.append(": ").append(cause);
    return out;
}

void AnnotatePending(const std::function<void(PyObject*)>& annotate) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching clears the error indicator, so annotate can call into Python. Normalizing makes
    // value a real exception instance, which annotate only borrows: PyErr_Restore takes all three
    // references back.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value) annotate(value);
    PyErr_Restore(type, value, traceback);
}

void AddNote(PyObject* exception, const std::string& note) {
    PyObject* done = PyObject_CallMethod(exception, "add_note", "s", note.c_str());
    // Best effort: exceptions before Python 3.11 have no add_note, and that failure must not
    // replace the error being raised.
    if (!done) PyErr_Clear();
    Py_XDECREF(done);
}

// Takes over the reference to value; null, from a failed creation, just clears that error.
void SetAttribute(PyObject* exception, const char* name, PyObject* value) {
    if (!value || PyObject_SetAttrString(exception, name, value) != 0) PyErr_Clear();
    Py_XDECREF(value);
}

ParseErrorScope::ParseErrorScope() : code_(lodax::LastErrorCode()), message_(lodax::LastErrorMessage()) {
    // Starting from no error means that a message found after the parse came from within this
    // scope.
    lodax::SetLibraryError(0, "");
}

ParseErrorScope::~ParseErrorScope() {
    // The saved error returns only if nothing was recorded meanwhile; a newer one stays.
    if (lodax::LastErrorCode() == 0 && lodax::LastErrorMessage().empty()) {
        lodax::SetLibraryError(code_, message_);
    }
}

void AddNoteToPending(const std::string& note) {
    AnnotatePending([&note](PyObject* exception) { AddNote(exception, note); });
}

void RaiseUnparsable(PyObject* type, const char* text, const lodax::LodaxParser& parser) {
    const int position = parser.ErrorPosition();
    const std::string reason = lodax::LastErrorMessage();
    PyErr_SetString(type, text);
    // Position 4 with reason "bad token" gives "parse error near offset 4: bad token" and an
    // offset attribute of 5; a negative position omits both.
    std::string note = "parse error";
    if (position >= 0) note += " near offset " + std::to_string(position);
    if (!reason.empty()) note += ": " + reason;
    AnnotatePending([&note, position](PyObject* exception) {
        AddNote(exception, note);
        // Python's own SyntaxError counts columns from 1.
        if (position >= 0) SetAttribute(exception, "offset", PyLong_FromLong(position + 1));
    });
    bp::throw_error_already_set();
    __builtin_unreachable();
}
