// The Python function library: its table and entry, the pre-import of the
// allowed modules, and python_invoke.
//
// Invariants: no Python object outlives the interpreter lock that was taken
// for it (each call into Python is one function run between
// PyGILState_Ensure and PyGILState_Release); no Python error is left pending
// when a call returns to the host; the error text is written only through
// the host's last-error record, keeping its error number.
#include "python-bindings/pyfuncs/internal/python_function_library.h"

#include <Python.h>
#include <dlfcn.h>

#include <boost/python.hpp>
#include <cstdlib>
#include <string>

#include "lodax/expr_tree.h"
#include "lodax/library_state.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/common/python_functions.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/string_list.h"

namespace bp = boost::python;

const lodax::FunctionLibraryEntry python_function_table[] = {
    {"python_invoke", &python_invoke, 0},
    {"", nullptr, 0},
};

namespace {

const char kModulesKey[] = "LODAX_USER_PYTHON_MODULES";
const char kModuleDelimiters[] = " ,";

void SetErrorText(const std::string& text) { lodax::SetLibraryError(lodax::LastErrorCode(), text); }

// An interpreter we start lives in a library the host may have loaded us
// privately; extension modules it imports later look the interpreter up in
// the process's global scope, so its symbols are made global.
void MakeInterpreterSymbolsGlobal() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&Py_InitializeEx), &info) == 0 || info.dli_fname == nullptr) {
        return;
    }
    if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL) == nullptr) {
        dprintf(D_ALWAYS, "Cannot make the Python interpreter's symbols global: %s\n", dlerror());
    }
}

// Starts the interpreter, named after the batch system's Python module and
// without its signal handlers (the host keeps its own), and releases its
// lock, so every later call takes the lock the same way on any thread.
// The legacy start is kept on purpose: it leaves the host's environment and
// C stdio alone, which the defaults of the configuration-structure start
// (locale coercion through LC_CTYPE, stdio set-up) do not.
bool StartInterpreterUnlessRunning() {
    if (Py_IsInitialized()) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    static wchar_t program_name[] = L"varkel";
    Py_SetProgramName(program_name);
#pragma GCC diagnostic pop
    Py_InitializeEx(0);
    MakeInterpreterSymbolsGlobal();
    PyEval_SaveThread();
    return true;
}

// Takes over a new reference; None for null.
bp::object Owned(PyObject* reference) { return reference ? bp::object(bp::handle<>(reference)) : bp::object(); }

// The pending exception as traceback.format_exception lays it out, its
// lines joined with a line feed; clears it.
std::string FormatPythonException() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // An exception set from C is often only a type and an argument; the
    // formatter needs the exception object itself.
    PyErr_NormalizeException(&type, &value, &traceback);
    bp::object type_object = Owned(type);
    bp::object value_object = Owned(value);
    bp::object traceback_object = Owned(traceback);
    bp::object lines = bp::import("traceback").attr("format_exception")(type_object, value_object, traceback_object);
    return bp::extract<std::string>(bp::str("\n").join(lines))();
}

// The formatted pending exception, or, when formatting fails in turn, the
// text of an unknown failure; no Python error is left pending either way.
std::string TakePythonException() {
    try {
        return FormatPythonException();
    } catch (const bp::error_already_set&) {
        PyErr_Clear();
    } catch (...) {
    }
    return "Unknown C++ exception caught.";
}

bool report_invoke_problem(const char* message, const lodax::ExprTree* argument, lodax::Value& result) {
    result.SetError();
    std::string text = message;
    text += "  Problem expression: ";
    lodax::LodaxUnParser().Print(text, argument);
    SetErrorText(text);
    return false;
}

// What is said of a name argument that cannot be evaluated, or not to a
// string.
struct NameArgument {
    const char* unevaluable;
    const char* not_string;
};
const NameArgument kModuleArgument = {"Unable to evaluate first argument.",
                                      "Unable to evaluate first argument to string."};
const NameArgument kFunctionArgument = {"Unable to evaluate second argument.",
                                        "Unable to evaluate second argument to string."};

// Evaluates the module or function-name argument in the call's context.
bool EvaluateNameArgument(const lodax::ExprTree* argument, const NameArgument& problems, lodax::EvalContext& context,
                          std::string& name, lodax::Value& result) {
    lodax::Value value;
    if (!argument->EvaluateInState(context, value)) {
        return report_invoke_problem(problems.unevaluable, argument, result);
    }
    if (!value.IsStringValue(name)) {
        return report_invoke_problem(problems.not_string, argument, result);
    }
    return true;
}

bool FailInvoke(const std::string& text, lodax::Value& result) {
    result.SetError();
    SetErrorText(text);
    return false;
}

bool IsAllowedModule(const std::string& allowed, const std::string& module) {
    StringList names(allowed.c_str(), kModuleDelimiters);
    return names.contains(module.c_str());
}

// The call proper, with the interpreter lock held: every Python object it
// makes is gone before it returns.
void CallAllowedFunction(const std::string& module, const std::string& function_name,
                         const lodax::ArgumentList& arguments, lodax::EvalContext& context, lodax::Value& result) {
    // Conversions of times need the interpreter's date-time interface, which
    // the lodax module imports for its own copy of this code but not ours.
    static bool datetime_ready = false;
    if (!datetime_ready) {
        ImportDatetimeInterface();
        if (PyErr_Occurred()) bp::throw_error_already_set();
        datetime_ready = true;
    }
    bp::object function = bp::import(module.c_str()).attr(function_name.c_str());
    bp::list positional = PositionalArguments(arguments, 2);
    bp::dict keywords = StateKeywords(function_accepts_state_keyword(function), context);
    // Called directly, so a traceback starts in the function itself.
    bp::tuple call_arguments(positional);
    bp::object returned{bp::handle<>(PyObject_Call(function.ptr(), call_arguments.ptr(), keywords.ptr()))};
    StorePythonResult(returned, context, result);
}

}  // namespace

bool ReadAllowedModules(std::string& modules) { return param_get_string(modules, kModulesKey, nullptr); }

const lodax::FunctionLibraryEntry* python_function_table_entry() {
    static const bool started = StartInterpreterUnlessRunning();
    (void)started;
    return python_function_table;
}

void preimport_user_python_modules() {
    std::string allowed;
    if (!ReadAllowedModules(allowed)) return;
    if (!Py_IsInitialized()) {
        dprintf(D_ALWAYS, "Python modules not imported: no Python interpreter runs\n");
        return;
    }
    StringList names(allowed.c_str(), kModuleDelimiters);
    PyGILState_STATE lock = PyGILState_Ensure();
    names.rewind();
    while (const char* name = names.next()) {
        PyObject* module = PyImport_ImportModule(name);
        if (module != nullptr) {
            Py_DECREF(module);
            continue;
        }
        std::string text = TakePythonException();
        dprintf(D_ALWAYS, "Failed to import Python module %s: %s\n", name, text.c_str());
    }
    PyGILState_Release(lock);
}

bool python_invoke(const char* name, const lodax::ArgumentList& arguments, lodax::EvalContext& context,
                   lodax::Value& result) {
    if (arguments.size() < 2) {
        return FailInvoke(std::string("Invalid number of arguments passed to ") + name + "; " +
                              std::to_string(arguments.size()) + " given, at least 2 required.",
                          result);
    }

    std::string module;
    if (!EvaluateNameArgument(arguments[0], kModuleArgument, context, module, result)) return false;

    std::string allowed;
    if (!ReadAllowedModules(allowed)) {
        return FailInvoke("LODAX_USER_PYTHON_MODULES config option is not set.", result);
    }
    if (!IsAllowedModule(allowed, module)) {
        return FailInvoke("Requested module " + module + " is not in the list of LODAX_USER_PYTHON_MODULES.", result);
    }

    std::string function_name;
    if (!EvaluateNameArgument(arguments[1], kFunctionArgument, context, function_name, result)) {
        return false;
    }
    // Private names are the module's own business: only its public
    // functions are offered to expressions.
    if (!function_name.empty() && function_name[0] == '_') {
        return FailInvoke("Function names starting with underscore are forbidden (" + function_name + ").", result);
    }

    PyGILState_STATE lock = PyGILState_Ensure();
    try {
        CallAllowedFunction(module, function_name, arguments, context, result);
    } catch (const bp::error_already_set&) {
        result.SetError();
        if (PyErr_Occurred()) SetErrorText(TakePythonException());
    } catch (...) {
        PyErr_Clear();
        result.SetError();
        SetErrorText("Unknown C++ exception caught.");
    }
    PyGILState_Release(lock);
    return true;
}
