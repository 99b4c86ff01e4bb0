// Registration of the record and expression classes, the Value enumeration,
// the date-time support and the expression-building module functions, one
// function per step, so a module can run them in the order it needs around
// its own registrations.  Each runs with the module being built as the
// current Boost.Python scope.
//
// Invariants: the classes are registered once per process (the converter
// registry is shared by every module that links this code); a module that
// only uses the types finds them through the registry and registers
// nothing.
#ifndef PYTHON_BINDINGS_COMMON_LODAX_REGISTRATION_H
#define PYTHON_BINDINGS_COMMON_LODAX_REGISTRATION_H

#include <boost/python/class.hpp>
#include <boost/shared_ptr.hpp>

#include "python-bindings/common/expr_tree_holder.h"
#include "python-bindings/common/lodax_wrapper.h"

using LodaxClass = boost::python::class_<LodaxWrapper, boost::shared_ptr<LodaxWrapper>>;
using ExprTreeClass = boost::python::class_<ExprTreeHolder>;

// The module functions Literal, Function and Attribute.
void RegisterLiteralFunction();
void RegisterFunctionFunction();
void RegisterAttributeFunction();
// Class Lodax with its constructors, pickling and methods, in the order
// Python lists them; the caller may add more.
LodaxClass RegisterLodaxClass();
// Class ExprTree with its constructor, pickling and methods, in the order
// Python lists them; the caller may add more.
ExprTreeClass RegisterExprTreeClass();
// The date-time interface the conversions need.  The conversion of a
// shared record pointer into a Lodax object needs no step of its own: the
// class registration installs it, and a second one would only be ignored
// with a warning.
void RegisterDatetimeSupport();
// Enumeration Value with Error and Undefined.
void RegisterValueEnum();
// Any object that passes the mapping check converts to a LodaxWrapper (an
// empty record updated from it), after every other conversion of the type.
void RegisterMappingConversion();

#endif
