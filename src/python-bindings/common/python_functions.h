// Python functions callable from expressions: the module function register
// and the one handler that every registered name shares.
//
// Invariants: the callables live in the lodax module's dict
// _registered_functions, read anew at every call; the handler takes the
// interpreter lock itself, so an expression may call a registered function
// from any thread; it always answers success, a failure making the call's
// value ERROR with the Python exception left pending for whoever started the
// evaluation.  The value it produces owns what it refers to.
#ifndef PYTHON_BINDINGS_COMMON_PYTHON_FUNCTIONS_H
#define PYTHON_BINDINGS_COMMON_PYTHON_FUNCTIONS_H

#include <boost/python/object.hpp>

#include "lodax/function_call.h"

// register(function, name=None).
void RegisterPythonFunction(boost::python::object function, boost::python::object name);

bool registered_function_handler(const char* name, const lodax::ArgumentList& arguments,
                                 lodax::EvalContext& context, lodax::Value& result);

// True when the callable takes the keyword state: a positional-or-keyword
// parameter named state, or a parameter collecting arbitrary keywords.
bool function_accepts_state_keyword(boost::python::object function);

#endif
