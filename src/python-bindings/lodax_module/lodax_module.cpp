// Entry of the Python module lodax: registers, in a fixed order, the module
// functions, the record and expression classes, the Parser and Value
// enumerations, the iterator classes, the file and mapping conversions and
// the dict of Python functions that expressions may call.  The module reads
// no configuration and keeps no state besides that dict and its types.  A
// start-up that fails (a Ctrl-C among the causes) leaves no module and
// raises its own error.
#include <boost/python.hpp>
#include <boost/python/raw_function.hpp>

#include "python-bindings/common/docstrings.h"
#include "python-bindings/common/input_stream.h"
#include "python-bindings/common/lodax_registration.h"
#include "python-bindings/common/main_interpreter_module.h"
#include "python-bindings/common/module_functions.h"
#include "python-bindings/common/python_functions.h"
#include "python-bindings/common/record_parsing.h"
#include "python-bindings/common/signatures.h"

namespace bp = boost::python;

namespace {

// What the callables without an author's text do (help() shows the line
// first); members every class shares are summarised in docstrings.cpp.
const DocSummary kLodaxSummaries[] = {
    {"Function", "Make an expression that calls the named function with the given arguments."},
    {"Lodax.__init__", "Make a record: empty, parsed from a text, or filled from a dict."},
    {"Lodax.__getitem__", "Return the attribute's value, evaluated when it is a literal; KeyError when absent."},
    {"Lodax.__setitem__", "Set the attribute to the value, converted to an expression."},
    {"Lodax.__delitem__", "Remove the attribute; a name that is not present changes nothing."},
    {"Lodax.__str__", "Return the record in the expression language's text form."},
    {"Lodax.__repr__", "Return the record in the expression language's text form."},
    {"Lodax.__iter__", "Return an iterator over the attribute names."},
    {"Lodax.keys", "Return the attribute names."},
    {"Lodax.values", "Return the attribute values."},
    {"Lodax.items", "Return the (name, value) pairs of the attributes."},
    {"Lodax.__len__", "Return the number of attributes."},
    {"Lodax.__contains__", "Return True when the record has the attribute."},
    {"ExprTree.__init__", "Make an expression from its text in the expression language."},
    {"ExprTree.__str__", "Return the expression's text."},
    {"ExprTree.__repr__", "Return the expression's text."},
    {"ExprTree.__getitem__",
     "Return the element at an index of a list or the attribute of a record the expression gives."},
    {"ExprTree._get", "Return the element at an index of a list or the attribute of a record the expression gives."},
    {"ExprTree.__bool__", "Evaluate the expression and return its truth value."},
    {"ExprTree.and_", "Return the expression 'this && other'."},
    {"ExprTree.or_", "Return the expression 'this || other'."},
    {"ExprTree.is_", "Return the expression 'this is other' (identical value and type)."},
    {"ExprTree.isnt_", "Return the expression 'this isnt other'."},
    {"ExprTree.__ge__", "Return the expression 'this >= other'."},
    {"ExprTree.__gt__", "Return the expression 'this > other'."},
    {"ExprTree.__le__", "Return the expression 'this <= other'."},
    {"ExprTree.__lt__", "Return the expression 'this < other'."},
    {"ExprTree.__ne__", "Return the expression 'this != other'."},
    {"ExprTree.__eq__", "Return the expression 'this == other'."},
    {"ExprTree.__and__", "Return the expression 'this & other'."},
    {"ExprTree.__rand__", "Return the expression 'other & this'."},
    {"ExprTree.__or__", "Return the expression 'this | other'."},
    {"ExprTree.__ror__", "Return the expression 'other | this'."},
    {"ExprTree.__sub__", "Return the expression 'this - other'."},
    {"ExprTree.__rsub__", "Return the expression 'other - this'."},
    {"ExprTree.__add__", "Return the expression 'this + other'."},
    {"ExprTree.__radd__", "Return the expression 'other + this'."},
    {"ExprTree.__mul__", "Return the expression 'this * other'."},
    {"ExprTree.__rmul__", "Return the expression 'other * this'."},
    {"ExprTree.__div__", "Return the expression 'this / other'."},
    {"ExprTree.__rdiv__", "Return the expression 'other / this'."},
    {"ExprTree.__xor__", "Return the expression 'this ^ other'."},
    {"ExprTree.__rxor__", "Return the expression 'other ^ this'."},
    {"ExprTree.__mod__", "Return the expression 'this % other'."},
    {"ExprTree.__rmod__", "Return the expression 'other % this'."},
    {"ExprTree.__lshift__", "Return the expression 'this << other'."},
    {"ExprTree.__rlshift__", "Return the expression 'other << this'."},
    {"ExprTree.__rshift__", "Return the expression 'this >> other'."},
    {"ExprTree.__rrshift__", "Return the expression 'other >> this'."},
    {"OldLodaxIterator.__next__", "Return the next record of the input; StopIteration at its end."},
    {"LodaxStringIterator.__next__", "Return the next record of the text; StopIteration at its end."},
    {"LodaxFileIterator.__init__", "Make an iterator that has nothing to read."},
    {"LodaxFileIterator.__next__", "Return the next record of the file; StopIteration at its end."},
};

// The module's body, run once per process in the main interpreter.
void RegisterLodaxModule() {
    // The Python signatures stay in the documentation; the C++ ones only
    // clutter help().
    bp::docstring_options documentation(true, true, false);
    // The options object above is a named local because Boost.Python restores the previous
    // settings when it is destroyed; it must live until the last registration below. The
    // registrations also rely on the current scope being the module object, since bp::def and the
    // bp::scope() calls further down act on whatever scope is current. Boost.Python converts a
    // default argument to Python while def runs, so a type used as a default has to be registered
    // before the function that uses it. Check this before moving any line of the list.
    RegisterLibraryFunctions();
    RegisterParserEnum();
    RegisterParsingFunctions();
    RegisterQuoteFunctions();
    RegisterLiteralFunction();
    RegisterFunctionFunction();
    RegisterAttributeFunction();
    // The default for name is None, which is how RegisterPythonFunction can tell that the caller
    // gave no name. The dict set further down need not exist yet, because def only records the
    // function and does not call it.
    bp::def("register", &RegisterPythonFunction, (bp::arg("function"), bp::arg("name") = bp::object()),
            "Register a python function as a Lodax function.");
    RegisterLodaxClass();
    RegisterExprTreeClass();
    RegisterDatetimeSupport();
    RegisterValueEnum();
    RegisterIteratorClasses();
    PyInputStream::RegisterFileConversion();
    RegisterMappingConversion();
    // The leading underscore keeps the dict out of a star import of the module, unless the module
    // defines __all__.
    bp::scope().attr("_registered_functions") = bp::dict();
    bp::scope().attr("__version__") = LibraryVersion();
    // This has to follow the registrations, because the summaries are matched to callables by
    // names such as "Lodax.keys", which must exist by then. The row count is computed from the
    // array itself, so a new row needs no other change; the division works only while
    // kLodaxSummaries is a true array and not a pointer.
    FinishDocstrings(bp::scope(), kLodaxSummaries, sizeof kLodaxSummaries / sizeof kLodaxSummaries[0]);
    // The stub text is an array with static storage, so the pointer remains valid for the reading
    // that happens after this body has returned.
    PublishSignatures(bp::scope(), kLodaxStubText);
}

// Static storage gives the process one such object, and every run of the exec slot passes this
// same one.
MainInterpreterModule g_lodax_module{"lodax", &RegisterLodaxModule};

// Python calls this with the module object it has just created. By the slot's contract zero means
// success, and a nonzero result with an exception set makes the import fail, so the result is
// handed back unchanged.
int ExecLodaxModule(PyObject* module) { return ExecMainInterpreterModule(module, g_lodax_module); }

// There is no creation slot, so Python makes an ordinary module object itself. The {0, nullptr}
// row ends the array; without it Python would read past the end.
PyModuleDef_Slot g_lodax_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&ExecLodaxModule)}, {0, nullptr}};

// The size of 0 asks for no per-module memory; a negative size is refused for a definition that
// has slots. The method table is null because the functions are added by the module's body. Python
// keeps a pointer to this structure, so it must have static storage.
PyModuleDef g_lodax_definition = {PyModuleDef_HEAD_INIT, "lodax", nullptr, 0,      nullptr,
                                  g_lodax_slots,         nullptr, nullptr, nullptr};

}  // namespace

// Returns the definition and not a finished module: the import machinery then creates the module
// and runs the exec slot, so nothing is registered at this point. The function's name must be
// PyInit_ followed by the module's name, or the import does not find it.
PyMODINIT_FUNC PyInit_lodax() { return PyModuleDef_Init(&g_lodax_definition); }
