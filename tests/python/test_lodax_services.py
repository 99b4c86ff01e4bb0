# The module's small services: version, last error, function libraries,
# quoting, pickling, and the file and mapping conversions.
import pickle

import pytest

import lodax
from plain_mapping import Mapping


def test_version():
    assert lodax.version() == "8.8.9"


def test_register_library_fails_with_the_loaders_reason(tmp_path):
    for path in ("", str(tmp_path / "libfunctions.so")):
        with pytest.raises(RuntimeError, match=r"^Failed to load shared library\.$"):
            lodax.registerLibrary(path)
        assert lodax.lastError() == "Shared library support not available."


@pytest.mark.parametrize("text,quoted", [
    ("", '""'),
    ("plain", '"plain"'),
    ('say "hi"', r'"say \"hi\""'),
    ("back\\slash", r'"back\\slash"'),
    ("line\nfeed\ttab", r'"line\nfeed\ttab"'),
])
def test_quote_and_unquote_round_trip(text, quoted):
    assert lodax.quote(text) == quoted
    assert lodax.unquote(quoted) == text


@pytest.mark.parametrize("text,message", [
    ("12", "Lodax literal is not string value"),
    ("undefined", "Lodax literal is not string value"),
    ("name", "String does not parse to Lodax string literal"),
    ('"a" + "b"', "String does not parse to Lodax string literal"),
    ('"unterminated', "Invalid string to unquote"),
    ('"a" ]', "Invalid string to unquote"),
])
def test_unquote_errors(text, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        lodax.unquote(text)


def test_pickle_round_trips():
    record = lodax.Lodax('[ a = 1; b = a + 1; s = "x\\"y"; l = { 1, [ q = 2 ] }; r = [ z = 1.5 ] ]')
    copy = pickle.loads(pickle.dumps(record))
    assert isinstance(copy, lodax.Lodax) and copy is not record
    assert sorted(copy.keys()) == sorted(record.keys())
    for name in record.keys():
        assert repr(copy.lookup(name)) == repr(record.lookup(name))
    assert copy.eval("b") == 2
    assert record.__getinitargs__() == (str(record),)

    expr = lodax.ExprTree('ifThenElse(a > 1, { "x", 2 }, [ k = 3 ])')
    expr_copy = pickle.loads(pickle.dumps(expr))
    assert isinstance(expr_copy, lodax.ExprTree)
    assert expr_copy.sameAs(expr)
    assert expr.__getinitargs__() == (str(expr),)


def tall_tree():
    expr = lodax.Attribute("a")
    for _ in range(5001):
        expr = expr + 1
    return expr


@pytest.mark.parametrize("make, reason", [
    (lambda: lodax.Lodax({"s": "x\0y"}), "Lodax"),
    (lambda: lodax.Lodax({"l": ["x\0y"]}), "Lodax"),
    (lambda: lodax.Attribute("a") + "x\0y", "ExprTree"),
])
def test_values_whose_text_does_not_read_back_are_not_pickled(make, reason):
    value = make()
    with pytest.raises(ValueError, match="^Cannot pickle this %s: its text does not read back"
                                         % reason):
        pickle.dumps(value)


def test_unusual_names_and_texts_pickle_and_read_back():
    record = lodax.Lodax({"a\nb": 1, "tab\there": "line\nfeed", "'q'": "\\"})
    copy = pickle.loads(pickle.dumps(record))
    assert dict(copy.items()) == {"a\nb": 1, "tab\there": "line\nfeed", "'q'": "\\"}
    expr = lodax.Attribute("x\ny") + 1
    assert pickle.loads(pickle.dumps(expr)).eval({"x\ny": 2}) == 3
    tall_but_readable = lodax.Attribute("a")
    for _ in range(4999):
        tall_but_readable = tall_but_readable + 1
    assert pickle.loads(pickle.dumps(tall_but_readable)).eval({"a": 1}) == 5000
    # A chain at one level is no nesting, however long.
    tall = tall_tree()
    assert pickle.loads(pickle.dumps(tall)).eval({"a": 1}) == 5002
    assert pickle.loads(pickle.dumps(lodax.Lodax({"a": 1, "t": tall}))).eval("t") == 5002


@pytest.mark.parametrize("call, text", [
    (lodax.quote, "a\0b"),
    (lodax.quote, "\0"),
    (lodax.unquote, '"a\0b"'),
    (lodax.unquote, '"a"\0'),
])
def test_quote_and_unquote_refuse_nul(call, text):
    with pytest.raises(ValueError, match="^Text holds a NUL character, which no string of the "
                                         "Lodax language can hold$"):
        call(text)


def test_mappings_stand_for_records():
    assert lodax.ExprTree("a + b").eval(Mapping({"a": 1, "b": 2})) == 3
    assert lodax.ExprTree("a").eval({"a": "x"}) == "x"
    record = lodax.Lodax("[ a = 5 ]")
    assert lodax.ExprTree("a").eval(record) == 5


def test_built_expressions_pickle_to_the_same_meaning():
    a = lodax.Attribute("a")
    built = [(a + 1) * 2, a - (a - 5), (a > 1) & (a < 9), (a + 1) * (a - 1)]
    for expr in built:
        copy = pickle.loads(pickle.dumps(expr))
        assert copy.eval({"a": 3}) == expr.eval({"a": 3}), str(expr)
    assert str((a + 1) * 2) == "(a + 1) * 2"
