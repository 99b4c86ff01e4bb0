// Docstrings that help() and editors show first: after a module has
// registered everything, each of its callables' documentation begins with
// one line that says what it does, once (a function object shared by many
// classes, as the library's __reduce__ is, gets it once), followed by the
// author's text.  help() takes the signature from the stubs
// (signatures.h), so a callable with one overload loses the library's
// signature line, written in C++ types; one defined as several overloads
// shows the signatures its stubs give (QuietOverloads below).  The line is
// the first line of the author's text, or, where there is none (or only
// "..."), the summary the module gives for it.  The library's functions
// are shown as methods, not as the builtins they pass for.  The module's
// __all__ lists its public names.
#ifndef PYTHON_BINDINGS_COMMON_DOCSTRINGS_H
#define PYTHON_BINDINGS_COMMON_DOCSTRINGS_H

#include <boost/python/docstring_options.hpp>
#include <boost/python/object.hpp>

#include <cstddef>

// name: "function" for a module function, "Class.member" for a method or
// property of a class of the module.
struct DocSummary {
    const char* name;
    const char* text;
};

// Run once, at the end of the module's start-up, with the module object.
void FinishDocstrings(const boost::python::object& module, const DocSummary* summaries, size_t count);

// A callable defined as several overloads: the binding library would show,
// per overload, its signature (with "argN" for what it takes by position
// only) and its text.  Its overloads are defined while a QuietOverloads
// lives, without texts, which keeps them out of that listing (a class
// defined meanwhile keeps its own text), and its text is given once, after
// them, to DocumentOverloads.  Its documentation is then its line, the
// signatures the module's type stubs give it, and the text.
class QuietOverloads {
    boost::python::docstring_options quiet_{true, false, false};
};

// scope: the class, or the module for a module function.  text may be null.
void DocumentOverloads(const boost::python::object& scope, const char* name, const char* text);

#endif
