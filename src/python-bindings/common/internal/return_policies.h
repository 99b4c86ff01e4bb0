// Post-call policies that tie an expression handed out by reference (or a
// record) to the object it came from, so the owner of the expression lives
// as long as the Python object that refers into it.
//
// Invariants: only ExprTree and Lodax results (or their subclasses) are
// tied; the tie keeps the call's first argument alive until the result is
// collected; when the tie cannot be made, the result is released and the
// call fails with the pending error.
#ifndef PYTHON_BINDINGS_COMMON_RETURN_POLICIES_H
#define PYTHON_BINDINGS_COMMON_RETURN_POLICIES_H

#include <Python.h>

#include <boost/python/default_call_policies.hpp>

// Ties result to patient when result is an ExprTree or a Lodax; false with
// a Python error pending when the tie fails.
bool TieExpressionResult(PyObject* result, PyObject* patient);

struct lodax_expr_return_policy : boost::python::default_call_policies {
    template <class ArgumentPackage>
    static PyObject* postcall(const ArgumentPackage& args, PyObject* result) {
        if (!result) return nullptr;
        if (!TieExpressionResult(result, PyTuple_GET_ITEM(args, 0))) {
            Py_DECREF(result);
            return nullptr;
        }
        return result;
    }
};

struct tuple_lodax_value_return_policy : boost::python::default_call_policies {
    template <class ArgumentPackage>
    static PyObject* postcall(const ArgumentPackage& args, PyObject* result) {
        if (!result) return nullptr;
        if (PyTuple_Check(result) && PyTuple_GET_SIZE(result) > 1 &&
            !TieExpressionResult(PyTuple_GET_ITEM(result, 1), PyTuple_GET_ITEM(args, 0))) {
            Py_DECREF(result);
            return nullptr;
        }
        return result;
    }
};

#endif
