// The __signature__ property of the binding library's functions; see
// signatures.h.  What a signature is made of is Python's business (ast,
// inspect), so the reading is Python code run once per process; C++ only
// puts the property on the function type.
#include "python-bindings/common/signatures.h"

#include <Python.h>

#include <boost/python.hpp>
#include <boost/python/object/class_detail.hpp>
#include <cstring>

namespace bp = boost::python;

namespace {

// make_property() returns the property; its getter's add(module, text)
// queues a module's stubs, read when a signature (or a Documentation) is
// first asked for, and documentation(name, text) makes the Documentation of
// a callable defined as several overloads: each of the stubs' definitions
// of it as one line (name and signature), shown in place of the binding
// library's listing of its overloads.
//
// One definition gives its parameters as the stub writes them: names,
// which are positional only, defaults (shown as the stub writes them, "..."
// for "some default") and annotations (shown as written).  A callable
// defined several times (@overload) gets one signature: the parameters of
// its longest definition when the others only leave some off the end, those
// left off taking a default; otherwise, per position, the names of all
// definitions joined with "_or_", positional only.
const char kSignatureReader[] = R"reader(
import ast as _ast
import inspect as _inspect
import re as _re

class _Shown:
    """A default or annotation shown as the stub writes it."""
    __slots__ = ("text",)
    def __init__(self, text):
        self.text = text
    def __repr__(self):
        return self.text

_P = _inspect.Parameter
_SOME_DEFAULT = _Shown("...")

def _shown(node):
    return _P.empty if node is None else _Shown(_ast.unparse(node))

def _private(name):
    return name.startswith("__") and not name.endswith("__")

def _parameters(args):
    positional = args.posonlyargs + args.args
    first_default = len(positional) - len(args.defaults)
    # "__name" is the older way of writing a positional-only "name"; what
    # comes before it (self) is positional only too.
    last_only = max([len(args.posonlyargs) - 1] + [i for i, a in enumerate(positional) if _private(a.arg)])
    rows = []
    for index, arg in enumerate(positional):
        only = index <= last_only
        kind = _P.POSITIONAL_ONLY if only else _P.POSITIONAL_OR_KEYWORD
        default = _shown(args.defaults[index - first_default]) if index >= first_default else _P.empty
        name = arg.arg[2:] if _private(arg.arg) else arg.arg
        rows.append(_P(name, kind, default=default, annotation=_shown(arg.annotation)))
    if args.vararg:
        rows.append(_P(args.vararg.arg, _P.VAR_POSITIONAL, annotation=_shown(args.vararg.annotation)))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        rows.append(_P(arg.arg, _P.KEYWORD_ONLY, default=_shown(default), annotation=_shown(arg.annotation)))
    if args.kwarg:
        rows.append(_P(args.kwarg.arg, _P.VAR_KEYWORD, annotation=_shown(args.kwarg.annotation)))
    return rows

def _optional(parameter):
    if parameter.default is not _P.empty or parameter.kind in (_P.VAR_POSITIONAL, _P.VAR_KEYWORD):
        return parameter
    return parameter.replace(default=_SOME_DEFAULT)

def _merged(definitions):
    longest = max(definitions, key=len)
    shortest = min(len(rows) for rows in definitions)
    names = [p.name for p in longest]
    if all([p.name for p in rows] == names[:len(rows)] for rows in definitions):
        return [p if index < shortest else _optional(p) for index, p in enumerate(longest)]
    merged = []
    for index in range(len(longest)):
        here = [rows[index] for rows in definitions if len(rows) > index]
        joined = "_or_".join(dict.fromkeys(p.name for p in here))
        shown = " | ".join(dict.fromkeys(repr(p.annotation) for p in here if p.annotation is not _P.empty))
        parameter = _P(joined, _P.POSITIONAL_ONLY, annotation=_Shown(shown) if shown else _P.empty)
        merged.append(parameter if index < shortest else _optional(parameter))
    return merged

def _signature(nodes):
    definitions = [_parameters(node.args) for node in nodes]
    returns = " | ".join(dict.fromkeys(_ast.unparse(n.returns) for n in nodes if n.returns is not None))
    parameters = definitions[0] if len(definitions) == 1 else _merged(definitions)
    return _inspect.Signature(parameters, return_annotation=_Shown(returns) if returns else _P.empty)

def _binding_function(value):
    return type(value).__name__ == "function" and type(value).__module__ == "Boost.Python"

# Per function, the signature of each of its definitions in the stubs.
_EACH = {}

def _read(owner, body, table, shown, prefix):
    definitions = {}
    for node in body:
        if isinstance(node, _ast.FunctionDef):
            definitions.setdefault(node.name, []).append(node)
        elif isinstance(node, _ast.ClassDef) and isinstance(vars(owner).get(node.name), type):
            _read(vars(owner)[node.name], node.body, table, shown, prefix + node.name + ".")
    for name, nodes in definitions.items():
        value = vars(owner).get(name)
        if isinstance(value, staticmethod):
            value = value.__func__
        if not _binding_function(value):
            continue
        try:
            table[value] = _signature(nodes)
            _EACH[value] = [_signature([node]) for node in nodes]
            shown[prefix + name] = [name + str(_signature([node])) for node in nodes]
        except (ValueError, TypeError):
            continue  # a definition Python cannot take: no signature, as before
        if name == "__init__" and isinstance(owner, type):
            made = table[value]
            table[owner] = made.replace(parameters=list(made.parameters.values())[1:])

def _outer(annotation):
    """The names a type annotation joins with "|", their own parameters
    left out: "str | dict[str, Any]" gives ["str", "dict"]."""
    text = annotation
    while "[" in text:
        stripped = _re.sub(r"\[[^\[\]]*\]", "", text)
        if stripped == text:
            break
        text = stripped
    return [part.strip().rsplit(".", 1)[-1] for part in text.split("|") if part.strip()]

def _accepts(annotation, value):
    for name in _outer(annotation):
        if name in ("Any", "object") or (name == "None" and value is None):
            return True
        if any(name == kind.__name__ for kind in type(value).__mro__):
            return True
        if (name == "float" and isinstance(value, int)) or (name in ("Iterable", "Sequence") and hasattr(value, "__iter__")):
            return True
        if name == "Mapping" and hasattr(value, "keys"):
            return True
    return False

def _positional(signature):
    return [p for p in signature.parameters.values() if p.kind in (_P.POSITIONAL_ONLY, _P.POSITIONAL_OR_KEYWORD)]

def _misfit(label, candidates, value):
    """"argument LABEL: expected A or B, got T" when no candidate parameter's
    annotation takes the value, else None."""
    shown = [repr(p.annotation) for p in candidates if p.annotation is not _P.empty]
    if not shown or any(_accepts(text, value) for text in shown):
        return None
    names = "_or_".join(dict.fromkeys(p.name for p in candidates))
    expected = " or ".join(dict.fromkeys(name for text in shown for name in _outer(text)))
    return "argument %s (%s): expected %s, got %s" % (label, names, expected, type(value).__name__)

def _complaints(signatures, given, keywords):
    """What of the arguments fits no definition the stubs give, each said
    as Python says it."""
    found = []
    most = max([len(_positional(s)) for s in signatures], default=None)
    if most is not None and len(given) > most and not any(
            p.kind == _P.VAR_POSITIONAL for s in signatures for p in s.parameters.values()):
        found.append("takes at most %d arguments, got %d" % (most, len(given)))
    for index, value in enumerate(given):
        candidates = [_positional(s)[index] for s in signatures if len(_positional(s)) > index]
        found.append(_misfit(str(index + 1), candidates, value))
    for key, value in keywords.items():
        found.append(_misfit(repr(key), [s.parameters[key] for s in signatures if key in s.parameters], value))
    return [complaint for complaint in found if complaint]

def _without_self(signature):
    return signature.replace(parameters=list(signature.parameters.values())[1:])

def _type_error(signatures, text, lines, args, keywords):
    """The message of a TypeError in Python's terms for a call the binding
    library found no overload for: `signatures` are the stubs' definitions
    of the callable, `text` the library's own message, whose second line
    names the callable."""
    called = text.split("\n")[1].strip().partition("(")[0] if text.count("\n") else "function"
    given = list(args)
    if any(list(s.parameters)[:1] == ["self"] for s in signatures) or (not signatures and called[:1].isupper()):
        signatures = [_without_self(s) if list(s.parameters)[:1] == ["self"] else s for s in signatures]
        given = given[1:]  # the instance
    found = _complaints(signatures, given, keywords or {})
    if not found:
        found = ["arguments (%s) fit none of its signatures" % ", ".join(
            [type(v).__name__ for v in given] + ["%s=%s" % (k, type(v).__name__) for k, v in (keywords or {}).items()])]
    shown = called[:-len(".__init__")] if called.endswith(".__init__") else called
    return "\n".join(["%s(): %s" % (shown, "; ".join(found))] + ["    " + line for line in lines(called)])

class Documentation:
    """The documentation of a callable defined as several overloads, put
    together when it is first shown: the line that says what it does, each
    signature the stubs give it, and its author's text indented beneath."""
    __slots__ = ("summary", "text", "_name", "_shown", "_lines")
    def __init__(self, name, text, lines):
        self.summary, self.text, self._name, self._shown, self._lines = "", text, name, None, lines
    def __str__(self):
        if self._shown is None:
            head = [self.summary, ""] if self.summary else []
            body = ["    " + line for line in self.text.split("\n")] if self.text else []
            self._shown = "\n".join(head + self._lines(self._name) + body)
        return self._shown

def make_property():
    waiting, table, shown = [], {}, {}
    def read():
        while waiting:
            module, text = waiting.pop()
            _read(module, _ast.parse(text).body, table, shown[module.__name__], "")
    def signature(function):
        read()
        return table.get(function)
    def lines(name):
        read()
        module, _, qualified = name.partition(":")
        return shown.get(module, {}).get(qualified, [])
    def add(module, text):
        shown.setdefault(module.__name__, {})
        waiting.append((module, text))
    signature.add = add
    def type_error(function, text, args, keywords):
        read()
        def stub_lines(name):
            # A module function is named with its module ("lodax.quote").
            for key in (name, name.partition(".")[2]):
                for module_lines in shown.values():
                    if key in module_lines:
                        return module_lines[key]
            return []
        return _type_error(_EACH.get(function, []), text, stub_lines, args, keywords)
    signature.type_error = type_error
    signature.documentation = lambda name, text: Documentation(name, text, lines)
    signature.Documentation = Documentation
    return property(signature, doc="The signature the module's type stubs give.")
)reader";

bp::object MakeProperty() {
    bp::dict space;
    space["__builtins__"] = bp::import("builtins");
    bp::exec(kSignatureReader, space, space);
    return space["make_property"]();
}

void Put(PyTypeObject* type, const bp::object& property) {
    if (PyDict_SetItemString(type->tp_dict, "__signature__", property.ptr()) != 0) bp::throw_error_already_set();
    PyType_Modified(type);
}

bp::object Reader();

// The binding library's own call of its functions, which the one below
// wraps.
ternaryfunc binding_call = nullptr;

// The type-error message of the stubs' reader for the call, or null (the
// Python error set) when it cannot say one.
PyObject* PythonTermsOf(PyObject* function, PyObject* text, PyObject* args, PyObject* keywords) {
    try {
        bp::object maker = Reader().attr("type_error");
        return PyObject_CallFunctionObjArgs(maker.ptr(), function, text, args, keywords ? keywords : Py_None, nullptr);
    } catch (const bp::error_already_set&) {
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "no message");
        return nullptr;
    }
}

// Raises a TypeError with the message (whose reference it takes) in place
// of the library's error (whose reference it takes too), which stays its
// context, not shown in a traceback, for whoever wants the library's own
// listing of the overloads.
void RaiseInPlaceOf(PyObject* message, PyObject* library_error) {
    PyErr_SetObject(PyExc_TypeError, message);
    Py_DECREF(message);
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && library_error != nullptr) {
        PyException_SetContext(value, library_error);
        library_error = nullptr;
        if (PyObject_SetAttrString(value, "__suppress_context__", Py_True) != 0) PyErr_Clear();
    }
    Py_XDECREF(library_error);
    PyErr_Restore(type, value, traceback);
}

// A call that matches none of a function's overloads raises the library's
// ArgumentError, which lists the overloads in C++ types: a TypeError in
// Python's terms (which argument, what the stubs expect, the signatures the
// stubs give) takes its place.  Where no such message can be made, the
// library's stands; a Ctrl-C met meanwhile wins.
PyObject* CallInPythonTerms(PyObject* function, PyObject* args, PyObject* keywords) {
    PyObject* result = binding_call(function, args, keywords);
    if (result != nullptr) return result;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // The library's exception class is made at run time: its name is its
    // own, without the module's.
    if (type == nullptr || !PyType_Check(type) ||
        std::strcmp(reinterpret_cast<PyTypeObject*>(type)->tp_name, "ArgumentError") != 0) {
        PyErr_Restore(type, value, traceback);
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* text = PyObject_Str(value);
    PyObject* message = text != nullptr ? PythonTermsOf(function, text, args, keywords) : nullptr;
    Py_XDECREF(text);
    if (message == nullptr && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return nullptr;
    }
    if (message == nullptr) {
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    RaiseInPlaceOf(message, value);
    return nullptr;
}

void CallFunctionsInPythonTerms(PyTypeObject* function_type) {
    if (function_type->tp_call == &CallInPythonTerms) return;
    binding_call = function_type->tp_call;
    function_type->tp_call = &CallInPythonTerms;
}

// The property already on the function type (another of our modules put it
// there), or a new one put there now.  The classes' type gets the same one:
// inspect passes over the binding library's __init__ (it passes itself off
// as a builtin), but asks a class for its __signature__ first.
bp::object SignatureProperty(PyTypeObject* function_type) {
    PyObject* present = PyDict_GetItemString(function_type->tp_dict, "__signature__");
    if (present != nullptr && PyObject_TypeCheck(present, &PyProperty_Type)) {
        return bp::object(bp::handle<>(bp::borrowed(present)));
    }
    bp::object property = MakeProperty();
    Put(function_type, property);
    CallFunctionsInPythonTerms(function_type);
    Put(reinterpret_cast<PyTypeObject*>(bp::objects::class_metatype().get()), property);
    return property;
}

// The reader: the getter of the property on the binding library's
// function type (any function made by the library shows that type).
bp::object Reader() {
    bp::object any_function = bp::make_function(+[]() {});
    return SignatureProperty(Py_TYPE(any_function.ptr())).attr("fget");
}

}  // namespace

void PublishSignatures(const bp::object& module, const char* stub_text) {
    Reader().attr("add")(module, bp::str(stub_text));
}

bp::object StubDocumentation(const std::string& module_name, const std::string& qualified, const std::string& text) {
    return Reader().attr("documentation")(module_name + ":" + qualified, text);
}

bool IsStubDocumentation(const bp::object& doc) {
    if (doc.is_none() || PyUnicode_Check(doc.ptr())) return false;
    const bp::object documentation = Reader().attr("Documentation");
    return PyObject_IsInstance(doc.ptr(), documentation.ptr()) == 1;
}
