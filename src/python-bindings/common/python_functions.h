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

#include <boost/python/dict.hpp>
#include <boost/python/list.hpp>
#include <boost/python/object.hpp>
#include <cstddef>

#include "lodax/function_call.h"

// register(function, name=None).
void RegisterPythonFunction(boost::python::object function, boost::python::object name);

bool registered_function_handler(const char* name, const lodax::ArgumentList& arguments, lodax::EvalContext& context,
                                 lodax::Value& result);

// The pieces of a call from an expression into Python, shared with the
// function library's python_invoke; each needs the interpreter lock held.
//
// The arguments from index first on: a value-like one as its Python value
// (evaluated without a scope, never in the call's context), any other as an
// ExprTree owning a deep copy.
boost::python::list PositionalArguments(const lodax::ArgumentList& arguments, size_t first);
// Empty, or "state" holding a copy of the record being evaluated when the
// callable wants it and there is such a record.
boost::python::dict StateKeywords(bool wants_state, lodax::EvalContext& context);
// Converts a callable's result and evaluates it in the context into result;
// ValueError when either fails.  The result keeps the converted tree alive.
void StorePythonResult(boost::python::object returned, lodax::EvalContext& context, lodax::Value& result);

// True when the callable takes the keyword state: a positional-or-keyword
// parameter named state, or a parameter collecting arbitrary keywords.
bool function_accepts_state_keyword(boost::python::object function);

#endif
