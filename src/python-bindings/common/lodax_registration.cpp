// Registration of the record and expression classes and the functions that
// build expressions, with their names, argument lists and return ties.
#include "python-bindings/common/lodax_registration.h"

#include <boost/python.hpp>
#include <boost/python/raw_function.hpp>

#include "lodax/operation.h"
#include "lodax/value.h"
#include "python-bindings/common/docstrings.h"
#include "python-bindings/common/module_functions.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/common/internal/return_policies.h"

namespace bp = boost::python;
using Op = lodax::Operation;

namespace {

// Ties each step's result like the record's own accessors do: a value
// reference (or the second member of an item pair) keeps the iterator, and
// so the record, alive.
struct AttributeIteratorReturnPolicy : bp::default_call_policies {
    // ITEMS yields a pair, so the tie goes to its second member, while KEYS and VALUES yield a
    // single object. The null test guards PyTuple_Check, which would read through the pointer; a
    // null result falls to the other policy, which passes it on as null.
    template <class ArgumentPackage>
    static PyObject* postcall(const ArgumentPackage& args, PyObject* result) {
        if (result && PyTuple_Check(result)) {
            return tuple_lodax_value_return_policy::postcall(args, result);
        }
        return lodax_expr_return_policy::postcall(args, result);
    }
};

// Python's iterator protocol wants `__iter__` on the iterator too, so that `for x in
// record.items()` works.
bp::object IterateSelf(bp::object self) { return self; }

// The mode is a template argument, so each instance is a plain function that can be registered
// under its own name. It takes the Python object rather than the native record, which gives the
// iterator something it can hold on to.
template <LodaxAttributeIterator::Mode mode>
LodaxAttributeIterator IterateRecord(bp::object record) {
    return LodaxAttributeIterator(record, mode);
}

// Turns an operator kind into a function of its own for def(). The tree is the left operand: `tree
// - 2` becomes Subtract(tree, 2).
template <Op::OpKind kind>
ExprTreeHolder Forward(const ExprTreeHolder& self, bp::object other) {
    return self.Apply(kind, other);
}

// Python calls the `__r*__` form when the left operand cannot handle the operator, so the tree is
// the right operand here: `5 - tree` becomes Subtract(5, tree). Order matters for subtraction,
// division, modulus and shifts.
template <Op::OpKind kind>
ExprTreeHolder Reflected(const ExprTreeHolder& self, bp::object other) {
    return self.ApplyReflected(kind, other);
}

// A broad test: lists and strings pass PyMapping_Check as well. Whether the contents can fill a
// record only shows when MappingConstruct runs.
void* MappingConvertible(PyObject* object) { return PyMapping_Check(object) ? object : nullptr; }

void MappingConstruct(PyObject* object, bp::converter::rvalue_from_python_stage1_data* data) {
    // The record is built inside the storage that Boost.Python reserves for the converted
    // argument, so nothing here is allocated for the wrapper itself.
    void* storage = reinterpret_cast<bp::converter::rvalue_from_python_storage<LodaxWrapper>*>(data)->storage.bytes;
    LodaxWrapper* record = new (storage) LodaxWrapper();
    try {
        // The caller keeps its reference to object; borrowed() makes the handle take one of its
        // own, since releasing the caller's would free the mapping too early.
        record->Update(bp::object(bp::handle<>(bp::borrowed(object))));
    } catch (...) {
        // Boost.Python destroys the record only once data->convertible points at the storage,
        // which has not happened yet, so a failed Update must destroy it here.
        record->~LodaxWrapper();
        throw;
    }
    // Set last: from here on Boost.Python owns the record and destroys it when the call is over.
    data->convertible = storage;
}

// A function pointer does not carry Evaluate's default argument, so each argument count gets its
// own function.
bp::object Evaluate0(const ExprTreeHolder& self) { return self.Evaluate(); }
bp::object Evaluate1(const ExprTreeHolder& self, bp::object scope) { return self.Evaluate(scope); }

}  // namespace

void RegisterLiteralFunction() { bp::def("Literal", &MakeLiteral, "Convert a python object to a Lodax literal."); }

// The minimum of 1 makes Boost.Python refuse `Function()` before MakeFunctionCall runs, so
// args[0], the function name, exists there.
void RegisterFunctionFunction() { bp::def("Function", bp::raw_function(&MakeFunctionCall, 1)); }

void RegisterAttributeFunction() {
    bp::def("Attribute", &MakeAttributeReference, "Convert a string to a Lodax reference.");
}

namespace {

// An empty record, one parsed from a text and one filled from a dict.
LodaxClass LodaxWithConstructors() {
    QuietOverloads quiet;
    LodaxClass cls("Lodax", "A lodax.", bp::init<>());
    // Boost.Python tries the overload registered last first: dict, then string, then no argument.
    // The bp::dict overload matches only dict and its subclasses, not other mappings.
    cls.def(bp::init<const std::string&>()).def(bp::init<bp::dict>());
    return cls;
}

}  // namespace

LodaxClass RegisterLodaxClass() {
    LodaxClass cls = LodaxWithConstructors();
    DocumentOverloads(cls, "__init__", nullptr);
    // `__getitem__` and lookup carry the tie because they can hand out expressions whose parent
    // scope is this record. The iterators need none here, as IterateRecord gives them the record
    // object. `__iter__` shares the KEYS instance with keys, so looping over a record gives names,
    // as with a dict.
    cls.def_pickle(LodaxPickleSuite())
        .def("__delitem__", &LodaxWrapper::DelItem)
        .def("__getitem__", &LodaxWrapper::GetItem, lodax_expr_return_policy())
        .def("eval", &LodaxWrapper::Eval, "Evaluate the Lodax attribute to a python object.")
        .def("__setitem__", &LodaxWrapper::SetItem)
        .def("__str__", &LodaxWrapper::Str)
        .def("__repr__", &LodaxWrapper::Repr)
        .def("__iter__", &IterateRecord<LodaxAttributeIterator::KEYS>)
        .def("keys", &IterateRecord<LodaxAttributeIterator::KEYS>)
        .def("values", &IterateRecord<LodaxAttributeIterator::VALUES>)
        .def("items", &IterateRecord<LodaxAttributeIterator::ITEMS>)
        .def("__len__", &LodaxWrapper::Length)
        .def("__contains__", &LodaxWrapper::Contains)
        .def("lookup", &LodaxWrapper::LookupExpr, lodax_expr_return_policy(),
             "Lookup an attribute and return a Lodax expression.  This method will not attempt to "
             "evaluate it to a python object.")
        .def("printOld", &LodaxWrapper::PrintOld, "Serialize this Lodax as a string in the \"old Lodax\" format.")
        .def("printJson", &LodaxWrapper::PrintJson, "Serialize this Lodax as a string in JSON format.");
    {
        QuietOverloads quiet;
        // Both argument counts need the policy; an overload without it would return an untied
        // expression.
        cls.def("get", &LodaxWrapper::Get, lodax_expr_return_policy())
            .def("get", &LodaxWrapper::Get1, lodax_expr_return_policy())
            .def("setdefault", &LodaxWrapper::SetDefault, lodax_expr_return_policy())
            .def("setdefault", &LodaxWrapper::SetDefault1, lodax_expr_return_policy());
    }
    DocumentOverloads(cls, "get", "Retrieve a value from the Lodax");
    DocumentOverloads(cls, "setdefault", "Set a default value for a Lodax");
    cls.def("update", &LodaxWrapper::Update, "Copy the contents of a given Lodax into the current object")
        .def("flatten", &LodaxWrapper::Flatten, "Partially evaluate a given expression.")
        .def("matches", &LodaxWrapper::Matches, "Returns true if this ad matches the given Lodax")
        .def("symmetricMatch", &LodaxWrapper::SymmetricMatch,
             "Returns true if this ad and the given ad match each other")
        .def("externalRefs", &LodaxWrapper::ExternalRefs,
             "Returns the references of the given expression which are not in this Lodax")
        .def("internalRefs", &LodaxWrapper::InternalRefs,
             "Returns the references of the given expression which are in this Lodax.");

    // The iterator type lives inside the class, not in the module namespace.
    bp::scope inside(cls);
    // With no_init Python cannot construct one; iterators come from IterateRecord alone. The class
    // must be registered before keys, values or items is called, or their result has no conversion
    // to Python.
    bp::class_<LodaxAttributeIterator>("_AttributeIterator", bp::no_init)
        .def("__next__", &LodaxAttributeIterator::Next, AttributeIteratorReturnPolicy())
        .def("__iter__", &IterateSelf);
    // The scope object ends here, so later definitions land in the enclosing scope again.
    return cls;
}

ExprTreeClass RegisterExprTreeClass() {
    ExprTreeClass cls("ExprTree", "An expression in the Lodax language", bp::init<const std::string&>());
    const char* eval_doc = "Evalaute the expression, possibly within context of a Lodax";
    // GetItem may return any Python object, Subscript an ExprTree in every case; the policy ties
    // only ExprTree and Lodax results, so it fits both.
    cls.def_pickle(ExprTreePickleSuite())
        .def("__str__", &ExprTreeHolder::Str)
        .def("__repr__", &ExprTreeHolder::Repr)
        .def("__getitem__", &ExprTreeHolder::GetItem, lodax_expr_return_policy())
        .def("_get", &ExprTreeHolder::Subscript, lodax_expr_return_policy());
    {
        QuietOverloads quiet;
        cls.def("eval", &Evaluate0).def("eval", &Evaluate1);
    }
    DocumentOverloads(cls, "eval", eval_doc);
    // Comparisons build expressions instead of answering, so `if a == b` evaluates the new tree
    // through `__bool__`, while sameAs answers directly. Python's `and`, `or` and `is` cannot be
    // overloaded, hence the named methods. Comparisons need no reflected form: for `3 < tree`
    // Python calls `tree.__gt__(3)`.
    cls.def("__bool__", &ExprTreeHolder::Bool)
        .def("sameAs", &ExprTreeHolder::SameAs, "Returns true if given ExprTree is same as this one.")
        .def("and_", &Forward<Op::LogicalAnd>)
        .def("or_", &Forward<Op::LogicalOr>)
        .def("is_", &Forward<Op::MetaEqual>)
        .def("isnt_", &Forward<Op::MetaNotEqual>)
        .def("__int__", &ExprTreeHolder::Int, "Converts expression to an integer (evaluating as necessary).")
        .def("__float__", &ExprTreeHolder::Float, "Converts expression to a float (evaluating as necessary).")
        .def("__ge__", &Forward<Op::GreaterOrEqual>)
        .def("__gt__", &Forward<Op::GreaterThan>)
        .def("__le__", &Forward<Op::LessOrEqual>)
        .def("__lt__", &Forward<Op::LessThan>)
        .def("__ne__", &Forward<Op::NotEqual>)
        .def("__eq__", &Forward<Op::Equal>)
        .def("__and__", &Forward<Op::BitwiseAnd>)
        .def("__rand__", &Reflected<Op::BitwiseAnd>)
        .def("__or__", &Forward<Op::BitwiseOr>)
        .def("__ror__", &Reflected<Op::BitwiseOr>)
        .def("__sub__", &Forward<Op::Subtract>)
        .def("__rsub__", &Reflected<Op::Subtract>)
        .def("__add__", &Forward<Op::Add>)
        .def("__radd__", &Reflected<Op::Add>)
        .def("__mul__", &Forward<Op::Multiply>)
        .def("__rmul__", &Reflected<Op::Multiply>)
        .def("__div__", &Forward<Op::Divide>)
        .def("__rdiv__", &Reflected<Op::Divide>)
        .def("__xor__", &Forward<Op::BitwiseXor>)
        .def("__rxor__", &Reflected<Op::BitwiseXor>)
        .def("__mod__", &Forward<Op::Modulus>)
        .def("__rmod__", &Reflected<Op::Modulus>)
        .def("__lshift__", &Forward<Op::LeftShift>)
        .def("__rlshift__", &Reflected<Op::LeftShift>)
        .def("__rshift__", &Forward<Op::RightShift>)
        .def("__rrshift__", &Reflected<Op::RightShift>);
    return cls;
}

void RegisterDatetimeSupport() {
    ImportDatetimeInterface();
    // The import gives no result to test, so a failure is seen only as a pending Python error,
    // which must be raised before other Python calls are made.
    if (PyErr_Occurred()) bp::throw_error_already_set();
}

void RegisterValueEnum() {
    bp::enum_<lodax::Value::ValueType>("Value")
        .value("Error", lodax::Value::ERROR_VALUE)
        .value("Undefined", lodax::Value::UNDEFINED_VALUE);
}

void RegisterMappingConversion() {
    // A real Lodax argument is found before this converter is tried and is used without a copy.
    // Another mapping becomes a temporary record for the length of the call, so changes to it do
    // not reach the caller's mapping.
    bp::converter::registry::push_back(&MappingConvertible, &MappingConstruct, bp::type_id<LodaxWrapper>());
}
