// The __signature__ property of the binding library's functions; see
// signatures.h.  What a signature is made of is Python's business (ast,
// inspect), so the reading is Python code run once per process; C++ only
// puts the property on the function type.
#include "python-bindings/common/signatures.h"

#include <Python.h>

#include <boost/python.hpp>
#include <boost/python/object/class_detail.hpp>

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
            shown[prefix + name] = [name + str(_signature([node])) for node in nodes]
        except (ValueError, TypeError):
            continue  # a definition Python cannot take: no signature, as before
        if name == "__init__" and isinstance(owner, type):
            made = table[value]
            table[owner] = made.replace(parameters=list(made.parameters.values())[1:])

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
  if (PyDict_SetItemString(type->tp_dict, "__signature__", property.ptr()) != 0)
    bp::throw_error_already_set();
  PyType_Modified(type);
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

bp::object StubDocumentation(const std::string& module_name, const std::string& qualified,
                             const std::string& text) {
  return Reader().attr("documentation")(module_name + ":" + qualified, text);
}

bool IsStubDocumentation(const bp::object& doc) {
  if (doc.is_none() || PyUnicode_Check(doc.ptr())) return false;
  const bp::object documentation = Reader().attr("Documentation");
  return PyObject_IsInstance(doc.ptr(), documentation.ptr()) == 1;
}
