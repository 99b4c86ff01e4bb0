// Docstrings that help() and editors show first: after a module has
// registered everything, each of its callables' documentation begins with
// one line that says what it does, followed by the binding library's own
// layout (each overload's Python signature and its author's text, kept as
// written).  The line is the first line of the author's text, or, where
// there is none (or only "..."), the summary the module gives for it.
// The module's __all__ lists its public names.
#ifndef PYTHON_BINDINGS_COMMON_DOCSTRINGS_H
#define PYTHON_BINDINGS_COMMON_DOCSTRINGS_H

#include <boost/python/object.hpp>

#include <cstddef>

// name: "function" for a module function, "Class.member" for a method or
// property of a class of the module.
struct DocSummary {
  const char* name;
  const char* text;
};

// Run once, at the end of the module's start-up, with the module object.
void FinishDocstrings(const boost::python::object& module, const DocSummary* summaries,
                      size_t count);

#endif
