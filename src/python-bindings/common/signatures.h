// inspect.signature() and help() for the binding library's functions: its
// function objects carry no signature Python can read and take no new
// attributes, so the function type gets one property, __signature__, which
// answers from the module's type stubs (the same text the package ships as
// lodax.pyi / varkel.pyi).  The stubs are read on the first question, not at
// import.  A callable the stubs do not name has no signature (None), as
// before.
#ifndef PYTHON_BINDINGS_COMMON_SIGNATURES_H
#define PYTHON_BINDINGS_COMMON_SIGNATURES_H

#include <boost/python/object.hpp>

// Run once, at the end of the module's start-up, with the module object and
// its stubs' text.  Both modules share the one property; each adds its own.
// The stubs' texts, compiled in from stubs/<module>.pyi; each module
// defines its own.
extern const char kLodaxStubText[];
extern const char kVarkelStubText[];

void PublishSignatures(const boost::python::object& module, const char* stub_text);

#endif
