// inspect.signature() and help() for the binding library's functions: its
// function objects carry no signature Python can read and take no new
// attributes, so the function type gets one property, __signature__, which
// answers from the module's type stubs (the same text the package ships as
// lodax.pyi / varkel.pyi).  The stubs are read on the first question, not at
// import.  A callable the stubs do not name has no signature (None), as
// before.  A call that fits none of a function's overloads raises a
// TypeError in Python's terms (the argument, what the stubs expect, the
// stubs' signatures), not the library's ArgumentError in C++ types.
#ifndef PYTHON_BINDINGS_COMMON_SIGNATURES_H
#define PYTHON_BINDINGS_COMMON_SIGNATURES_H

#include <boost/python/object.hpp>
#include <string>

// Run once, at the end of the module's start-up, with the module object and
// its stubs' text.  Both modules share the one property; each adds its own.
// The stubs' texts, compiled in from stubs/<module>.pyi; each module
// defines its own.
extern const char kLodaxStubText[];
extern const char kVarkelStubText[];

void PublishSignatures(const boost::python::object& module, const char* stub_text);

// The documentation shown for the callable `qualified` ("Class.member" or
// "function") of the module `module_name` that is defined as several
// overloads: an object whose text is made when first shown, from the
// signatures the module's stubs give the callable and the author's `text`
// (empty for none), after the line that its `summary` attribute holds.
// The binding library shows a function's documentation object as text.
boost::python::object StubDocumentation(const std::string& module_name, const std::string& qualified,
                                        const std::string& text);
bool IsStubDocumentation(const boost::python::object& doc);

#endif
