"""The documentation of every callable defined as several overloads: help()
and __doc__ show the line that says what it does, each signature the type
stubs give it and its author's text, not the binding library's listing of
its overloads (C++ signatures, "(type)arg1" placeholders)."""
import ast
import importlib
import inspect
import pathlib
import pydoc
import re
import types

import pytest

from test_type_stubs import STUBS, registered_callables, registered_overloads, split_top_level

# (module, callable, a line of the author's text or of the summary).
OVERLOADED = [
    ("lodax", "parse", "Parse input into a Lodax."),
    ("lodax", "Lodax.__init__", "Make a record: empty, parsed from a text, or filled from a dict."),
    ("lodax", "Lodax.get", "Retrieve a value from the Lodax"),
    ("lodax", "Lodax.setdefault", "Set a default value for a Lodax"),
    ("lodax", "ExprTree.eval", "Evalaute the expression, possibly within context of a Lodax"),
    ("varkel", "Collector.__init__", ":param pool: Name of collector to query; if not specified, uses the local one."),
    ("varkel", "Collector.query", "Query the contents of a collector."),
    ("varkel", "Collector.directQuery", ":param daemon_type: Type of daemon; must be from the DaemonTypes enum."),
    ("varkel", "Collector.locate", "Query the collector for a particular daemon."),
    ("varkel", "Collector.advertise", "Advertise a list of Lodaxes into the collector."),
    ("varkel", "Negotiator.__init__", ":param ad: An ad containing the location of the negotiator; if not "
                                      "specified, uses the default pool"),
    ("varkel", "Negotiator.getPriorities", "Retrieve the pool accounting information:return: A list of "
                                           "accounting Lodaxes."),
    ("varkel", "Tovrin.__init__", ":param ad: An ad containing the location of the tovrin"),
    ("varkel", "Tovrin.query", "Query the Varkel tovrin for jobs."),
    ("varkel", "Tovrin.submit", ":return: Newly created cluster ID."),
    ("varkel", "Tovrin.act", "Change status of job(s) in the tovrin."),
    ("varkel", "Submit.__init__", "Make a submit description from a dict or a text of submit commands."),
    ("varkel", "TovrinNegotiate.sendClaim", "Send a claim to the tovrin."),
    ("varkel", "send_command", "Send a command to a Varkel daemon specified by a location Lodax"),
    ("varkel", "SecMan.ping", ":param command: Varkel command to query."),
    ("varkel", "JobEvent.get", "Return the evaluated value of the event's attribute, or the default when it has none."),
    ("varkel", "read_events", ":param is_xml: Set to true if the log file is XML-formatted (defaults to false)."),
    ("varkel", "Claim.__init__", ":param ad: An ad describing the Claim (optionally) and a Malvek location."),
    ("varkel", "Malvek.__init__", ":param ad: An ad describing the Claim (optionally) and a Malvek location."),
]
PLACEHOLDER = re.compile(r"\(\w[\w.]*\)arg\d")


def lookup(module, name):
    owner = module
    for part in name.split("."):
        owner = vars(owner)[part]
    return owner


def stub_parameter_lists(module_name, name):
    """Per definition of the callable in its stubs, its parameter names."""
    body = ast.parse((STUBS / (module_name + ".pyi")).read_text()).body
    *classes, function = name.split(".")
    for part in classes:
        body = next(node.body for node in body if isinstance(node, ast.ClassDef) and node.name == part)
    lists = []
    for node in body:
        if isinstance(node, ast.FunctionDef) and node.name == function:
            args = node.args.posonlyargs + node.args.args + node.args.kwonlyargs
            lists.append([a.arg[2:] if a.arg.startswith("__") else a.arg for a in args])
    return lists


def shown_parameter_lists(text, function):
    """The parameter names of each line of the text that is a signature of
    the function in Python's form: name(a: T = ..., /) -> R."""
    lists = []
    for line in text.split("\n"):
        match = re.match(r"^\s*%s\((.*)\) -> \S" % re.escape(function), line)
        if match:
            names = [p.split(":")[0].split("=")[0].strip() for p in split_top_level(match.group(1))]
            lists.append([n for n in names if n not in ("/", "*")])
    return lists


def test_the_table_holds_every_overloaded_callable(varkel):
    found = set()
    for module_name in ("lodax", "varkel"):
        module = importlib.import_module(module_name)
        for name, function, _ in registered_callables(module):
            if not name.startswith("_test_") and len(registered_overloads(function)) > 1:
                found.add((module_name, name))
    assert found == {(module, name) for module, name, _ in OVERLOADED}


@pytest.mark.parametrize("module_name,name,text", OVERLOADED, ids=[m + "." + n for m, n, _ in OVERLOADED])
def test_help_shows_the_python_signatures_and_the_text(varkel, module_name, name, text):
    function = lookup(importlib.import_module(module_name), name)
    expected = stub_parameter_lists(module_name, name)
    short = name.split(".")[-1]
    page = pydoc.render_doc(function, renderer=pydoc.plaintext)
    for shown in (function.__doc__, page):
        assert "C++ signature" not in shown
        assert not PLACEHOLDER.search(shown), shown
        assert shown_parameter_lists(shown, short)[-len(expected):] == expected
        assert text in shown
    # The line that says what it does comes first; each text once.
    doc = function.__doc__.strip().split("\n")
    assert doc[0] and not doc[0].startswith((" ", short + "("))
    assert function.__doc__.count(text) <= 2


# C++ names the binding library would show: namespaces, lvalue markers, the
# interpreter's C types.
CPP_NAMES = re.compile(r"std::|\{lvalue\}|_object\s*\*|\(anonymous namespace\)|boost::")


def module_classes(module):
    return [value for value in vars(module).values()
            if isinstance(value, type) and value.__module__ == module.__name__]


@pytest.mark.parametrize("module_name", ["lodax", "varkel"])
def test_help_of_every_class_shows_each_text_once_in_python_terms(varkel, module_name):
    """Both modules loaded (they share the library's function objects): per
    member of each class, no line of its documentation thrice nor any but
    its first twice, no C++ name
    nor "(type)argN" placeholder in the class's page, and only what is a
    static method in the class is listed as one."""
    module = importlib.import_module(module_name)
    classes = module_classes(module)
    assert len(classes) > 5
    for cls in classes:
        page = pydoc.render_doc(cls, renderer=pydoc.plaintext)
        assert not CPP_NAMES.search(page), (cls, CPP_NAMES.search(page))
        assert not PLACEHOLDER.search(page), (cls, PLACEHOLDER.search(page))
        for name, member in vars(cls).items():
            doc = getattr(member, "__doc__", None)
            if not isinstance(doc, str) or name == "__doc__" or isinstance(member, type):
                continue
            # The line that says what it does may begin the author's text
            # too; nothing else shows twice.
            head, *rest = [line.strip() for line in doc.splitlines() if line.strip()] or [""]
            assert len(rest) == len(set(rest)) and rest.count(head) <= 1, (cls, name, doc)
        for attribute in inspect.classify_class_attrs(cls):
            if attribute.defining_class is cls and attribute.kind == "static method":
                # (A class without a constructor has the library's builtin
                # __init__ that refuses, which is one.)
                member = vars(cls)[attribute.name]
                assert isinstance(member, staticmethod) or type(member) is types.BuiltinFunctionType, \
                    (cls, attribute.name)
