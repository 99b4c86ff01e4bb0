"""The type stubs shipped beside the modules (lodax.pyi, varkel.pyi) against
the modules as built: every name the modules offer is in the stubs, every
signature the binding library registered (argument names, which are
positional only, which have defaults) is the one the stubs give, and every
public callable's documentation starts with a line that says what it does."""
import ast
import importlib
import inspect
import keyword
import os
import pathlib
import re
import subprocess
import sys

import pytest

import lodax

STUBS = pathlib.Path(__file__).resolve().parents[2] / "src" / "python-bindings" / "stubs"
# One line per overload in the documentation of a callable defined once:
# name( (type)arg, (type)name [, (type)name=default ...]) -> type :
# (without the colon for a function registered without documentation).
SIGNATURE = re.compile(r"^(\w+)\((.*)\) -> [\w.]+( :)?$")
# What a stub cannot say: enumeration members named None, the binding
# library's metaclass and the instance size it keeps on each class.
# What stubtest reports that no stub can say, shipped with the package.
ALLOWLIST = STUBS / "stubtest-allowlist.txt"


def binding_function(value):
    return type(value).__name__ == "function" and type(value).__module__ == "Boost.Python"


def registered_callables(module):
    """(qualified name, function, is_method) of each function the module's
    registration made, its classes' members included."""
    for name, value in vars(module).items():
        if binding_function(value):
            yield name, value, False
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for member, item in vars(value).items():
                if member == "__reduce__":
                    continue  # every object's, as far as a stub tells
                static = isinstance(item, staticmethod)
                item = item.__func__ if static else item
                if binding_function(item):
                    yield "%s.%s" % (name, member), item, not static


# Types of C++ that take more than one word ("unsigned int"): their last
# word is no argument name.
TYPE_WORDS = {"int", "long", "short", "char", "double", "float", "bool", "unsigned", "signed"}


def split_top_level(text):
    """text split at the commas outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for index, char in enumerate(text):
        if quote:
            quote = None if char == quote else quote
        elif char in "'\"":
            quote = char
        elif char in "<([{":
            depth += 1
        elif char in ">)]}":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(text[start:index].strip())
            start = index + 1
    return parts + [text[start:].strip()] if text.strip() else parts


def registered_parameter(text, index):
    """(name, optional) of one argument as the binding library lists it:
    "type[ {lvalue}][ name[=default]]"; an argument without a name is
    "arg<N>", as the library's documentation calls it."""
    declared, equals, _ = text.partition("=")
    words = declared.split()
    last = words[-1]
    if len(words) > 1 and last.isidentifier() and last not in TYPE_WORDS:
        return last, bool(equals)
    return "arg%d" % (index + 1), False


def registered_overloads(function):
    """Per overload, its parameters as (name, optional), as the binding
    library dispatches them: a call with more arguments than any overload
    takes is refused before anything runs, and the refusal lists every
    overload with its argument names and defaults.  A function that takes
    any arguments (made raw) or none from Python (a class without a
    constructor) has none."""
    try:
        function(*[object()] * 64)
    except Exception as refusal:  # noqa: B902 - the binding library's own ArgumentError
        # The module raises a TypeError in Python's terms in its place,
        # which keeps the library's as its context.
        if type(refusal).__name__ != "ArgumentError":
            refusal = refusal.__context__
        if type(refusal).__name__ != "ArgumentError":
            return []
        listed = str(refusal).split("did not match C++ signature:\n", 1)[1].split("\n")
    else:
        return []
    overloads = []
    for line in listed:
        line = line.strip()
        if line.startswith("None("):
            continue  # the library's NotImplemented answer of a binary operator
        inside = line[line.index("(") + 1:line.rindex(")")]
        if inside == "void":
            inside = ""
        overloads.append([registered_parameter(p, i) for i, p in enumerate(split_top_level(inside))])
    return overloads


def stub_definitions(path):
    """Qualified name -> the list of the stub's definitions (overloads) of it."""
    definitions = {}

    def visit(body, prefix):
        for node in body:
            if isinstance(node, ast.FunctionDef):
                definitions.setdefault(prefix + node.name, []).append(node.args)
            elif isinstance(node, ast.ClassDef):
                visit(node.body, prefix + node.name + ".")
    visit(ast.parse(path.read_text()).body, "")
    return definitions


def private(name):
    """A stub's older form of a positional-only parameter: "__name"."""
    return name.startswith("__") and not name.endswith("__")


def stub_parameters(args, is_method):
    positional = args.posonlyargs + args.args
    defaults = [False] * (len(positional) - len(args.defaults)) + [True] * len(args.defaults)
    rows = [(a.arg[2:] if private(a.arg) else a.arg, a in args.posonlyargs or private(a.arg), d)
            for a, d in zip(positional, defaults)]
    rows += [(a.arg, False, d is not None) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return rows[1:] if is_method else rows, args.kwarg is not None


def matches(overload, args, is_method):
    """The registered overload (without self for a method) against one stub
    definition: a registered name "argN" (or the object itself named again
    as "self") is positional only in the stub, any other name is the stub's;
    a name Python reserves must be taken by the stub's **kwargs; what the
    registration leaves out has a default in the stub.  The library lists
    an overload per count of arguments where the registration gives
    several (optional arguments, or one definition per count): one that
    takes fewer arguments than the stub definition matches when the stub
    gives the others defaults."""
    stub, has_kwargs = stub_parameters(args, is_method)
    wanted = []
    for name, optional in overload:
        if keyword.iskeyword(name):
            if not has_kwargs:
                return False
            continue
        wanted.append((name, optional))
    if len(wanted) > len(stub) or not all(has_default for _, _, has_default in stub[len(wanted):]):
        return False
    for (name, optional), (stub_name, positional_only, has_default) in zip(wanted, stub):
        if optional and not has_default:
            return False  # a default the stub may give for a chain of overloads
        if name.startswith("arg") or name == "self":
            if not positional_only:
                return False
        elif positional_only or name != stub_name:
            return False
    return True


@pytest.fixture(scope="module", params=["lodax", "varkel"])
def module_and_stubs(request, varkel):
    module = importlib.import_module(request.param)
    return module, stub_definitions(STUBS / (request.param + ".pyi"))


def test_every_registered_signature_is_in_the_stubs(module_and_stubs):
    module, stubs = module_and_stubs
    missing, different, promised = [], [], []
    for name, function, is_method in registered_callables(module):
        if name.startswith("_test_"):
            continue  # the test build's own functions
        overloads = registered_overloads(function)
        if name.endswith(".__init__") and not overloads:
            continue  # not made from Python
        if name not in stubs:
            missing.append(name)
            continue
        for overload in overloads:
            if is_method:
                overload = overload[1:]
            if not any(matches(overload, args, is_method) for args in stubs[name]):
                different.append("%s%s" % (name, overload))
        counts = set()
        for overload in overloads:
            taken = len(overload) - is_method
            counts.update(range(taken - sum(optional for _, optional in overload), taken + 1))
        for args in stubs.get(name, []) if overloads else []:
            stub, _ = stub_parameters(args, is_method)
            required = sum(not has_default for _, _, has_default in stub)
            if not set(range(required, len(stub) + 1)) <= counts:
                promised.append("%s%s" % (name, [n for n, _, _ in stub]))
    assert missing == [], "not in %s.pyi" % module.__name__
    assert different == [], "registered signatures the stub does not give"
    assert promised == [], "counts of arguments the stubs allow and the registration refuses"


def test_the_stubs_name_nothing_the_module_lacks(module_and_stubs):
    module, stubs = module_and_stubs
    absent = []
    for name in stubs:
        owner = module
        for part in name.split("."):
            if not hasattr(owner, part):
                absent.append(name)
                break
            owner = getattr(owner, part)
    assert absent == []


def first_line(doc):
    """The first line of prose help() shows: it drops the leading blank
    lines; a callable registered as several overloads starts with the
    binding library's text of its earlier overloads (their signatures and
    their authors' texts, indented), which the module cannot reorder."""
    lines = inspect.cleandoc(doc or "").split("\n")
    for line in lines:
        if line and not SIGNATURE.match(line) and not line.startswith(" "):
            return line
    return ""


def test_every_public_callable_says_first_what_it_does(module_and_stubs):
    module, _ = module_and_stubs
    undocumented = []
    for name, function, _ in registered_callables(module):
        if name.startswith("_test_"):
            continue
        line = first_line(function.__doc__)
        if not line.strip() or line.strip() == "..." or SIGNATURE.match(line):
            undocumented.append(name)
    for name, value in vars(module).items():
        if isinstance(value, type) and value.__module__ == module.__name__:
            for member, item in vars(value).items():
                if isinstance(item, property) and first_line(item.__doc__).strip() in ("", "..."):
                    undocumented.append("%s.%s" % (name, member))
    assert undocumented == []


def test_all_names_every_public_name_as_the_stubs_do(module_and_stubs):
    module, _ = module_and_stubs
    public = sorted(name for name in vars(module) if not name.startswith("_"))
    assert module.__all__ == public
    stub = ast.parse((STUBS / (module.__name__ + ".pyi")).read_text())
    stub_all = next(ast.literal_eval(node.value) for node in stub.body
                    if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    assert stub_all == public
    namespace = {}
    exec("from %s import *" % module.__name__, namespace)
    assert sorted(name for name in namespace if name != "__builtins__") == public


def test_the_documentation_keeps_the_authors_text_behind_the_first_line(varkel):
    # The line comes first; the stubs' signature and the text as registered
    # follow.
    doc = inspect.cleandoc(varkel.JobEvent.keys.__doc__).split("\n")
    assert doc[0] == "Return the names of the event's attributes."
    assert doc[2] == "keys(self) -> list[str]" and doc[3] == "    ..."
    assert first_line(varkel.JobEvent.get.__doc__) == (
        "Return the evaluated value of the event's attribute, or the default when it has none.")
    query = inspect.cleandoc(lodax.parseOne.__doc__).split("\n")
    assert query[0] == "Parse entire input into a single Lodax."
    assert query[3] == "    Parse entire input into a single Lodax."
    assert "C++ signature" not in lodax.parseOne.__doc__


def test_stubtest_finds_the_stubs_true_to_the_modules(varkel, tmp_path):
    # Debian's mypy checks the stubs against the imported modules: every
    # runtime name is in the stubs and the stubs name nothing else.
    build_python = pathlib.Path(lodax.__file__).resolve().parent
    config = tmp_path / "varkel_config"
    config.write_text("")
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(build_python), "MYPYPATH": str(STUBS),
           "VARKEL_CONFIG": str(config), "HOME": str(tmp_path)}
    done = subprocess.run(["/usr/bin/python3", "-m", "mypy.stubtest", "lodax", "varkel",
                           "--allowlist", str(ALLOWLIST), "--mypy-config-file", os.devnull],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


def expected_names(definitions, is_method):
    """The parameter names inspect.signature() gives for a callable the
    stubs define once or several times: per position, the names the
    definitions use there, joined with "_or_" where they differ; self left
    out of a method bound to an object or of a class."""
    names = []
    rows = [[a.arg[2:] if private(a.arg) else a.arg for a in args.posonlyargs + args.args]
            + ([args.vararg.arg] if args.vararg else []) + [a.arg for a in args.kwonlyargs]
            + ([args.kwarg.arg] if args.kwarg else []) for args in definitions]
    for index in range(max(len(row) for row in rows)):
        names.append("_or_".join(dict.fromkeys(row[index] for row in rows if len(row) > index)))
    return names[1:] if is_method else names


def required_count(args):
    return len(args.posonlyargs + args.args) - len(args.defaults) + sum(d is None for d in args.kw_defaults)


def test_inspect_signature_gives_every_callable_the_stubs_parameters(module_and_stubs):
    module, stubs = module_and_stubs
    failed, different, defaults = [], [], []
    for name, function, is_method in registered_callables(module):
        if name not in stubs:
            continue  # not made from Python, or the test build's own
        try:
            signature = inspect.signature(function)
        except (ValueError, TypeError) as error:
            failed.append("%s: %s" % (name, error))
            continue
        shown = list(signature.parameters)
        if shown != expected_names(stubs[name], False):
            different.append("%s%s" % (name, signature))
        # What no definition requires has a default; what all do, none.
        required = [p.name for p in signature.parameters.values()
                    if p.default is inspect.Parameter.empty and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        if len(required) != min(required_count(args) for args in stubs[name]):
            defaults.append("%s%s" % (name, signature))
    for name, value in vars(module).items():
        if isinstance(value, type) and name + ".__init__" in stubs:
            try:
                shown = list(inspect.signature(value).parameters)
            except (ValueError, TypeError) as error:
                failed.append("%s: %s" % (name, error))
                continue
            if shown != expected_names(stubs[name + ".__init__"], True):
                different.append("%s%s" % (name, shown))
    assert failed == []
    assert different == []
    assert defaults == []


def test_signatures_read_as_the_stubs_write_them(varkel):
    import pydoc
    cases = [
        (lodax.parseOne, "(input: Any, parser: Parser = ...) -> Lodax"),
        (lodax.Lodax().eval, "(name: str, /) -> Any"),
        (lodax.Lodax, "(text_or_values: str | dict[str, Any] = ..., /) -> None"),
        (lodax.ExprTree("1").eval, "(scope: Lodax | None = ..., /) -> Any"),
        (varkel.Submit().jobs, "(count: int = ..., clusterid: int = ..., procid: int = ..., qdate: int = ..., "
                               "owner: str = ..., **kwargs: Any) -> SubmitJobsIterator"),
        (varkel.Tovrin.act, "(self, action: JobAction, job_spec: Any, reason: Any = ..., /) -> Lodax"),
        (varkel.param.get, "(key: str, default: Any = ...) -> Any"),
    ]
    assert [str(inspect.signature(f)) for f, _ in cases] == [text for _, text in cases]
    # help() heads each callable with its signature, then what it does.
    page = pydoc.render_doc(lodax.parseOne, renderer=pydoc.plaintext).splitlines()
    assert page[2:4] == ["parseOne(input: Any, parser: Parser = ...) -> Lodax",
                         "    Parse entire input into a single Lodax."]
