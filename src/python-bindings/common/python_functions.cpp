// register and registered_function_handler: calling a Python callable from
// an expression of the language.
#include "python-bindings/common/python_functions.h"

#include <boost/python.hpp>
#include <cstdint>
#include <memory>

#include "lodax/expr_tree.h"
#include "lodax/lodax.h"
#include "lodax/value.h"
#include "python-bindings/common/expr_tree_holder.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"

namespace bp = boost::python;

namespace {

const int kVarKeywordsFlag = 0x08;

bp::object RegisteredFunctions() { return bp::import("lodax").attr("_registered_functions"); }

// function(*positional, **keywords), through the expression the call is
// made with.
bp::object CallWithArguments(bp::object function, bp::list positional, bp::dict keywords) {
    bp::object call = bp::eval("lambda f,a,kw: f(*a,**kw)");
    return call(function, positional, keywords);
}

// The call proper, with the interpreter lock held: every Python object it
// makes is gone before the lock is released.
void CallRegistered(const char* name, const lodax::ArgumentList& arguments, lodax::EvalContext& context,
                    lodax::Value& result) {
    bp::object function = RegisteredFunctions()[bp::str(name)];
    bool wants_state = function_accepts_state_keyword(function);
    bp::list positional = PositionalArguments(arguments, 0);
    bp::dict keywords = StateKeywords(wants_state, context);
    StorePythonResult(CallWithArguments(function, positional, keywords), context, result);
}

}  // namespace

void RegisterPythonFunction(bp::object function, bp::object name) {
    if (name.is_none()) name = function.attr("__name__");
    std::string text = bp::extract<std::string>(name)();
    RegisteredFunctions()[name] = function;
    lodax::FunctionCall::RegisterFunction(text, &registered_function_handler);
}

bool registered_function_handler(const char* name, const lodax::ArgumentList& arguments, lodax::EvalContext& context,
                                 lodax::Value& result) {
    PyGILState_STATE lock = PyGILState_Ensure();
    try {
        // An earlier call of this evaluation failed: its exception is the one
        // the caller gets, and Python must not be entered with it pending.
        if (PyErr_Occurred()) {
            result.SetError();
        } else {
            CallRegistered(name, arguments, context, result);
        }
    } catch (const bp::error_already_set&) {
        // Left pending for the Python code that started the evaluation.
        result.SetError();
    } catch (...) {
        result.SetError();
    }
    PyGILState_Release(lock);
    return true;
}

bp::list PositionalArguments(const lodax::ArgumentList& arguments, size_t first) {
    bp::list positional;
    for (size_t i = first; i < arguments.size(); ++i) {
        ExprTreeHolder reference(arguments[i], false);
        if (reference.IsValueLike()) {
            positional.append(reference.Evaluate());
        } else {
            positional.append(ExprTreeHolder(reference.GetCopy(), true));
        }
    }
    return positional;
}

bp::dict StateKeywords(bool wants_state, lodax::EvalContext& context) {
    bp::dict keywords;
    if (wants_state && context.current) {
        boost::shared_ptr<LodaxWrapper> state(new LodaxWrapper());
        if (!CopyRecordForPython(*state, *context.current)) throw std::bad_alloc();
        keywords["state"] = state;
    }
    return keywords;
}

void StorePythonResult(bp::object returned, lodax::EvalContext& context, lodax::Value& result) {
    // The value may refer into the converted tree (a list or a record): it
    // then keeps the tree alive, and the tree goes with the last such value.
    std::shared_ptr<lodax::ExprTree> converted(convert_python_to_exprtree(returned));
    if (!converted || !converted->EvaluateInState(context, result)) {
        RaisePython(PyExc_ValueError, "Unable to convert python function result to Lodax value");
    }
    result.Anchor(converted);
}

bool function_accepts_state_keyword(bp::object function) {
    bp::object code = function.attr("__code__");
    bp::object names = code.attr("co_varnames");
    int64_t count = bp::extract<int64_t>(code.attr("co_argcount"))();
    for (int64_t i = 0; i < count; ++i) {
        if (bp::extract<std::string>(names[i])() == "state") return true;
    }
    int32_t flags = bp::extract<int32_t>(code.attr("co_flags"))();
    return (flags & kVarKeywordsFlag) != 0;
}
