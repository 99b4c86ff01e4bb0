# The lodax module's registered interface: names, docstrings, keywords,
# defaults, enumerations and the classes without Python constructors.
import concurrent.futures
import os
import re
import subprocess
import sys

import pytest

import lodax

# The user text of each overload's docstring, without the signature lines
# that the binding library adds around it (an overload without text has no
# colon after its signature); None for an overload without one.  A callable
# defined as several overloads shows its signatures one per line, its text
# indented beneath the last.
PYTHON = "/usr/bin/python3"
SIGNATURE = re.compile(r"^\S.*\)( -> .*)?( :)?$")


def user_docs(function):
    docs = []
    lines = function.__doc__.split("\n")
    i = 0
    while i < len(lines):
        if SIGNATURE.match(lines[i]):
            body = []
            i += 1
            while i < len(lines) and lines[i].startswith("    ") and lines[i] != "    C++ signature :":
                body.append(lines[i][4:])
                i += 1
            docs.append("\n".join(body) if body else None)
            continue
        i += 1
    return docs


MODULE_FUNCTIONS = [
    ("version", ["Return the version of the linked Lodax library."]),
    ("lastError", ["The last error that occurred in the Lodax library."]),
    ("registerLibrary", ["Register a shared library of Lodax functions."]),
    ("parse", [None, "Parse input into a Lodax.\n:param input: A string or a file pointer.\n"
                     ":return: A Lodax object."]),
    ("parseAds", ["Parse input iterator into an iterator of Lodaxes.\n"
                  ":param input: A string or a file pointer.\n"
                  ":param parser: Which Lodax parser to use.\n"
                  ":return: A iterator which produces Lodax objects."]),
    ("parseOld", ["Parse old Lodax format input into a Lodax.\n"
                  ":param input: A string or a file pointer.\n:return: A Lodax object."]),
    ("parseOldAds", ["Parse a stream of old Lodax format into \nan iterator of Lodax objects\n"
                     ":param input: A string or iterable object.\n"
                     ":return: An iterator of Lodax objects."]),
    ("parseOne", ["Parse entire input into a single Lodax.\nIn the presence of multiple ads or "
                  "blank space, continue to merge ads together until entire string is "
                  "consumed:param input: A string or file pointer.\n"
                  ":param parser: Which Lodax parser to use.\n:return: A Lodax object."]),
    ("parseNext", ["Parse the next Lodax in the input string.\n"
                   "Forwards the input object to point after the consumed Lodax.\n"
                   ":param input: A file-like object.\n:param parser: Which Lodax parser to use.\n"
                   ":return: A Lodax object."]),
    ("quote", ["Convert a python string into a string corresponding Lodax string literal"]),
    ("unquote", ["Convert a python string escaped as a Lodax string back to python"]),
    ("Literal", ["Convert a python object to a Lodax literal."]),
    ("Attribute", ["Convert a string to a Lodax reference."]),
    ("register", ["Register a python function as a Lodax function."]),
]

LODAX_METHOD_DOCS = {
    "eval": "Evaluate the Lodax attribute to a python object.",
    "lookup": "Lookup an attribute and return a Lodax expression.  This method will not "
              "attempt to evaluate it to a python object.",
    "printOld": 'Serialize this Lodax as a string in the "old Lodax" format.',
    "printJson": "Serialize this Lodax as a string in JSON format.",
    "get": "Retrieve a value from the Lodax",
    "setdefault": "Set a default value for a Lodax",
    "update": "Copy the contents of a given Lodax into the current object",
    "flatten": "Partially evaluate a given expression.",
    "matches": "Returns true if this ad matches the given Lodax",
    "symmetricMatch": "Returns true if this ad and the given ad match each other",
    "externalRefs": "Returns the references of the given expression which are not in this Lodax",
    "internalRefs": "Returns the references of the given expression which are in this Lodax.",
}
LODAX_UNDOCUMENTED = ["__init__", "__getinitargs__", "__delitem__", "__getitem__", "__setitem__", "__str__",
                      "__repr__", "__iter__", "keys", "values", "items", "__len__",
                      "__contains__"]

EXPR_METHOD_DOCS = {
    "eval": "Evalaute the expression, possibly within context of a Lodax",
    "sameAs": "Returns true if given ExprTree is same as this one.",
    "__int__": "Converts expression to an integer (evaluating as necessary).",
    "__float__": "Converts expression to a float (evaluating as necessary).",
}
EXPR_UNDOCUMENTED = (
    "__init__ __getinitargs__ __str__ __repr__ __getitem__ _get __bool__ and_ or_ is_ isnt_ "
    "__ge__ __gt__ __le__ __lt__ __ne__ __eq__ __and__ __rand__ __or__ __ror__ __sub__ "
    "__rsub__ __add__ __radd__ __mul__ __rmul__ __div__ __rdiv__ __xor__ __rxor__ __mod__ "
    "__rmod__ __lshift__ __rlshift__ __rshift__ __rrshift__").split()


@pytest.mark.parametrize("name,docs", MODULE_FUNCTIONS)
def test_module_function_docstrings(name, docs):
    assert user_docs(getattr(lodax, name)) == docs


def test_function_is_raw_and_undocumented():
    assert user_docs(lodax.Function) == [None]
    assert repr(lodax.Function("strcat", "a", 1)) == 'strcat("a",1)'
    with pytest.raises(TypeError):
        lodax.Function()


def test_module_namespace_in_registration_order():
    names = [k for k in vars(lodax) if not k.startswith("__")]
    assert names == [
        "version", "lastError", "registerLibrary", "Parser", "parse", "parseAds", "parseOld",
        "parseOldAds", "parseOne", "parseNext", "quote", "unquote", "Literal", "Function",
        "Attribute", "register", "Lodax", "ExprTree", "Value", "OldLodaxIterator",
        "LodaxStringIterator", "LodaxFileIterator", "_registered_functions"]


# Methods in registration order, as the class namespace keeps them; the
# binding library's own entries and the record's nested iterator type are
# left out.
LODAX_METHODS = (
    "__init__ __getinitargs__ __delitem__ __getitem__ eval __setitem__ __str__ __repr__ "
    "__iter__ keys values items __len__ __contains__ lookup printOld printJson get setdefault "
    "update flatten matches symmetricMatch externalRefs internalRefs").split()
EXPR_METHODS = (
    "__init__ __getinitargs__ __str__ __repr__ __getitem__ _get eval __bool__ sameAs and_ or_ "
    "is_ isnt_ __int__ __float__ __ge__ __gt__ __le__ __lt__ __ne__ __eq__ __and__ __rand__ "
    "__or__ __ror__ __sub__ __rsub__ __add__ __radd__ __mul__ __rmul__ __div__ __rdiv__ "
    "__xor__ __rxor__ __mod__ __rmod__ __lshift__ __rlshift__ __rshift__ __rrshift__").split()
BINDING_ENTRIES = {"__module__", "__doc__", "__reduce__", "__instance_size__",
                   "__safe_for_unpickling__", "_AttributeIterator"}


def test_class_methods_in_registration_order():
    assert [k for k in vars(lodax.Lodax) if k not in BINDING_ENTRIES] == LODAX_METHODS
    assert [k for k in vars(lodax.ExprTree) if k not in BINDING_ENTRIES] == EXPR_METHODS


def test_module_has_no_docstring():
    assert lodax.__doc__ is None


def test_class_docstrings_and_methods():
    assert lodax.Lodax.__doc__ == "A lodax."
    assert lodax.ExprTree.__doc__ == "An expression in the Lodax language"
    for cls, documented, undocumented in (
            (lodax.Lodax, LODAX_METHOD_DOCS, LODAX_UNDOCUMENTED),
            (lodax.ExprTree, EXPR_METHOD_DOCS, EXPR_UNDOCUMENTED)):
        for name, doc in documented.items():
            docs = user_docs(getattr(cls, name))
            # An overloaded method's text stands once, beneath its signatures.
            assert docs and set(docs) - {None} == {doc}, name
        for name in undocumented:
            assert set(user_docs(getattr(cls, name))) == {None}, name
    for cls in (lodax.OldLodaxIterator, lodax.LodaxStringIterator, lodax.LodaxFileIterator):
        assert cls.__doc__ is None
        assert set(user_docs(cls.__next__)) == {None}
        assert set(user_docs(cls.__iter__)) == {None}


def test_enumerations_are_reached_through_their_types():
    assert (lodax.Parser.Auto, lodax.Parser.Old, lodax.Parser.New) == (0, 1, 2)
    assert (lodax.Value.Error, lodax.Value.Undefined) == (1, 2)
    assert isinstance(lodax.Parser.Old, int)
    for member in ("Auto", "Old", "New", "Error", "Undefined"):
        assert not hasattr(lodax, member)


def test_keywords_and_defaults():
    text = "[ a = 1 ]"
    assert [r["a"] for r in lodax.parseAds(input=text, parser=lodax.Parser.New)] == [1]
    assert [r["a"] for r in lodax.parseAds(text, lodax.Parser.Auto)] == [1]
    assert lodax.parseOne(input=text)["a"] == 1
    assert lodax.parseNext(text, parser=lodax.Parser.New)["a"] == 1
    with pytest.raises(TypeError):
        lodax.parseAds(text, 2)  # only members of Parser
    lodax.register(function=lambda: 7, name="kwregistered")
    assert lodax.ExprTree("kwregistered()").eval() == 7
    record = lodax.Lodax()
    assert record.get("x", 5) == 5
    with pytest.raises(TypeError):
        record.get("x", default=5)
    with pytest.raises(TypeError):
        lodax.version(1)


def test_iterator_classes_constructors():
    with pytest.raises(StopIteration, match="All ads processed"):
        next(lodax.LodaxFileIterator())
    for cls in (lodax.OldLodaxIterator, lodax.LodaxStringIterator):
        with pytest.raises(RuntimeError, match="^This class cannot be instantiated from Python$"):
            cls()
    with pytest.raises(TypeError):
        lodax.ExprTree()


def test_division_is_registered_under_the_python2_names_only():
    a, b = lodax.ExprTree("a"), lodax.ExprTree("b")
    with pytest.raises(TypeError):
        a / b
    assert repr(a.__div__(b)) == "a / b"
    assert repr(a.__rdiv__(b)) == "b / a"


def test_registered_functions_dict_is_empty_after_import():
    # A fresh interpreter: other tests here register functions.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run(
        [PYTHON, "-c", "import lodax; print(type(lodax._registered_functions).__name__, "
                               "len(lodax._registered_functions))"],
        env=env, capture_output=True, text=True, check=True).stdout
    assert out.split() == ["dict", "0"]


def test_module_holds_no_xml_or_json_reader():
    # The module carries the expression language without the XML reader
    # and writer and the JSON reader; the linker must not pull them in.
    symbols = subprocess.run(["/usr/bin/nm", "-C", lodax.__file__], capture_output=True, text=True,
                             check=True).stdout
    assert "LodaxWrapper" in symbols  # the listing does show our own code
    for name in ("LodaxJsonReader", "LodaxXMLReader", "LodaxXMLUnParser"):
        assert name not in symbols


# A Ctrl-C at a point of the module's start-up, raised as the interpreter's
# signal handler raises it: at the Nth audited event of the import (the
# points where the start-up runs Python code or changes a type), the audit
# hook sends itself SIGINT, whose handler raises KeyboardInterrupt there.
INTERRUPTED_IMPORT = """
import signal, sys
# As an interactive start has it, even when the test runs where SIGINT is
# ignored (a background job), which the child would inherit.
signal.signal(signal.SIGINT, signal.default_int_handler)
at, seen = int(sys.argv[1]), 0
def interrupt(event, args):
    global seen
    seen += 1
    if seen == at:
        signal.raise_signal(signal.SIGINT)
sys.addaudithook(interrupt)
try:
    import lodax
except KeyboardInterrupt:
    print("KeyboardInterrupt")
except BaseException as error:
    print(type(error).__name__, error)
else:
    print("imported", seen)
"""


def test_ctrl_c_while_the_module_starts_raises_keyboard_interrupt():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

    def outcome(at):
        return subprocess.run([PYTHON, "-c", INTERRUPTED_IMPORT, str(at)], env=env, capture_output=True,
                              text=True, timeout=300).stdout.strip()

    # With no interrupt (an event number never reached): how many events
    # the import has.
    untouched = outcome(10 ** 9)
    assert untouched.startswith("imported "), untouched
    events = int(untouched.split()[1])
    assert events > 20
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        outcomes = dict(zip(range(1, events + 1, 3), pool.map(outcome, range(1, events + 1, 3))))
    assert {at: text for at, text in outcomes.items() if text != "KeyboardInterrupt"} == {}
