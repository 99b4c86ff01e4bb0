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


def test_mappings_stand_for_records():
    assert lodax.ExprTree("a + b").eval(Mapping({"a": 1, "b": 2})) == 3
    assert lodax.ExprTree("a").eval({"a": "x"}) == "x"
    record = lodax.Lodax("[ a = 5 ]")
    assert lodax.ExprTree("a").eval(record) == 5
