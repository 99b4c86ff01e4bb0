// Raising Python exceptions from the bindings: the error is set with the
// interpreter's error interface and the binding library's error-already-set
// exception unwinds the native frames.  What a module knows beyond the
// message (where and why) goes beside it, as a note that a traceback shows
// below the message and as attributes, so the message stays as it is.
#ifndef PYTHON_BINDINGS_COMMON_PYTHON_ERRORS_H
#define PYTHON_BINDINGS_COMMON_PYTHON_ERRORS_H

#include <Python.h>

#include <functional>
#include <string>

namespace lodax {
class LodaxParser;
}  // namespace lodax

// Raises a Python exception of the type with the text (never returns).
// A module may add what it knows beyond the text (the varkel module: the
// network failure behind it) through the annotator it sets, which runs with
// the new exception pending.
[[noreturn]] void RaisePython(PyObject* type, const char* text);
[[noreturn]] void RaisePython(PyObject* type, const std::string& text);
// The text, then ": " and the cause when there is one: the failure of a
// lookup that only the text would otherwise report (where it looked).
std::string WithCause(const char* text, const char* cause);
// Raises with the parser's last error beside the text: a note "parse error
// near offset N: <reason>" and, where the parser knows the place, the exception's
// `offset` (counted from 1, as Python's own SyntaxError counts).
[[noreturn]] void RaiseUnparsable(PyObject* type, const char* text, const lodax::LodaxParser& parser);
// Lives around one parse and its RaiseUnparsable: the library keeps its last
// error until another replaces it, and a parse may fail without giving one,
// so the error is cleared for the parse and the note gives this parse's
// reason or none.  When the parse set none, the earlier error is the
// library's last again afterwards (lodax.lastError()).
class ParseErrorScope {
public:
    ParseErrorScope();
    ~ParseErrorScope();
    ParseErrorScope(const ParseErrorScope&) = delete;
    ParseErrorScope& operator=(const ParseErrorScope&) = delete;

private:
    int code_;
    std::string message_;
};
// Runs annotate on the pending exception (normalised), which stays pending.
void AnnotatePending(const std::function<void(PyObject*)>& annotate);
// Adds a note (shown below the message in a traceback) to the exception;
// a failure to add it leaves the exception as it was.
void AddNote(PyObject* exception, const std::string& note);
// Sets the attribute to value, whose reference it takes (a null value, or a
// failure to set it, leaves the exception as it was).
void SetAttribute(PyObject* exception, const char* name, PyObject* value);
// Adds a note to the pending exception.
void AddNoteToPending(const std::string& note);
using RaiseAnnotator = void (*)();
void SetRaiseAnnotator(RaiseAnnotator annotator);

#endif
