"""Ordinary misuse of the varkel module: Python values of every kind given to
the entry points that convert them, and arguments of the wrong type or out
of range.  A misuse raises; it never ends the interpreter.

Each table runs in a fresh interpreter, so a call that crashes fails the
test (with the cases reached before it) instead of killing the test run.
The handles point at a loopback port that is bound but never listened on:
a call that gets as far as connecting is refused at once."""
import json
import re
import socket
import textwrap

import pytest

import lodax

# The Python kinds each converting entry point is given.
KINDS = {
    "None": "None",
    "list": "['ClusterId', 1]",
    "dict": "{'a': 1, 'b': [2, 'x']}",
    "datetime": "datetime.datetime(2024, 3, 4, 5, 6, 7)",
    "bytes": "b'true'",
    "object": "object()",
}

# Each entry point as a call of one value `v`, on handles `t` (Tovrin), `c`
# (Collector), `m` (Malvek) and `k` (Claim).
ENTRY_POINTS = {
    "Tovrin.query": "t.query(v)",
    "Tovrin.query attributes": "t.query('true', [v])",
    "Tovrin.xquery": "list(t.xquery(v))",
    "Tovrin.negotiate": "t.negotiate('alice@x', {'Note': v})",
    "Collector.query": "c.query(varkel.AdTypes.Any, v)",
    "Malvek.drainJobs": "m.drainJobs(0, False, v)",
    "Claim.requestCOD": "k.requestCOD(v)",
    "lodax.Lodax item": "lodax.Lodax({'x': v})",
}


@pytest.fixture(scope="module")
def refusing_port():
    """A loopback port bound but not listening: a connect to it is refused."""
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    yield held.getsockname()[1]
    held.close()


def outcomes(run_python, port, cases, setup=""):
    """Runs each case (name -> statement) in one fresh interpreter and answers
    name -> the name of the exception it raised, or "ok"."""
    code = textwrap.dedent("""\
        import datetime, json, sys
        import lodax, varkel
        address = lodax.Lodax({"MyAddress": "<127.0.0.1:%d>"})
        t, m, k = varkel.Tovrin(address), varkel.Malvek(address), varkel.Claim(address)
        c = varkel.Collector("127.0.0.1:%d")
        """) % (port, port) + setup + textwrap.dedent("""
        cases = %s
        for name, statement in cases:
            print(name, file=sys.stderr, flush=True)
            try:
                exec(statement)
                print(json.dumps([name, "ok"]), flush=True)
            except BaseException as error:
                print(json.dumps([name, type(error).__name__]), flush=True)
        """) % repr(list(cases.items()))
    child = run_python(code)
    assert child.returncode == 0, "crashed after: %s" % child.stderr.splitlines()[-1:]
    return dict(json.loads(line) for line in child.stdout.splitlines())


def test_every_python_kind_converts_or_raises_at_every_entry_point(varkel, run_python, refusing_port):
    cases = {}
    for entry, call in ENTRY_POINTS.items():
        for kind, value in KINDS.items():
            cases["%s %s" % (entry, kind)] = "v = %s\n%s" % (value, call)
    got = outcomes(run_python, refusing_port, cases)
    assert sorted(got) == sorted(cases)
    # Values no expression holds are refused by the conversion itself (xquery
    # takes only a text or an ExprTree as its requirements).
    for entry in ENTRY_POINTS:
        assert got["%s object" % entry] == ("ValueError" if entry == "Tovrin.xquery" else "TypeError"), entry
    assert got["Tovrin.query None"] == "TypeError"
    assert got["lodax.Lodax item datetime"] == "ok"
    assert got["lodax.Lodax item dict"] == "ok"


def test_values_read_back_from_the_module_convert(varkel, run_python, refusing_port, tmp_path):
    log = tmp_path / "events"
    log.write_text('028 (012.000.000) 2024-03-04 05:06:07 Job ad information event triggered.\n'
                   'When = absTime("2024-03-04T05:06:07Z")\nSeen = {1, 2}\n...\n')
    setup = "event = next(varkel.JobEventLog(%r).events(0))\n" % str(log)
    got = outcomes(run_python, refusing_port, {
        "absTime": "assert isinstance(event['When'], datetime.datetime)",
        "list": "assert event['Seen'] == [1, 2]",
        "items": "assert dict(event.items())['When'].year == 2024",
    }, setup)
    assert got == {"absTime": "ok", "list": "ok", "items": "ok"}


def test_arguments_that_do_not_convert_are_refused_before_connecting(varkel, run_python, refusing_port):
    got = outcomes(run_python, refusing_port, {
        "edit letters": "t.edit(['x.0'], 'Foo', '3')",
        "edit second id": "t.edit(['1.0', 'x.y'], 'Foo', '3')",
        "edit past 32 bits": "t.edit(['4294967297.4294967296'], 'Foo', '3')",
        "edit proc past 32 bits": "t.edit(['1.2147483648'], 'Foo', '3')",
        "edit number id": "t.edit([5], 'Foo', '3')",
        "requestCOD unconvertible": "k.requestCOD(object())",
        "drainJobs unconvertible": "m.drainJobs(0, False, object())",
        "drainJobs start": "m.drainJobs(0, False, 'true', object())",
    })
    assert got == {
        "edit letters": "ValueError",
        "edit second id": "ValueError",
        "edit past 32 bits": "OverflowError",
        "edit proc past 32 bits": "OverflowError",
        "edit number id": "TypeError",
        "requestCOD unconvertible": "TypeError",
        "drainJobs unconvertible": "TypeError",
        "drainJobs start": "TypeError",
    }


def test_update_sources_that_misbehave(varkel, run_python, refusing_port):
    setup = textwrap.dedent("""\
        class BadIter:
            def __iter__(self):
                return 5
        class OwnItems:
            def items(self):
                return self
        class OwnItemsIterable:
            def items(self):
                return self
            def __iter__(self):
                return iter([("TEST_FROM_OWN", "1")])
        s = varkel.Submit()
        r = varkel.RemoteParam(address)
        """)
    cases = {}
    for target in ("s", "varkel.param", "r"):
        cases[target + " bad iter"] = "%s.update(BadIter())" % target
        cases[target + " own items"] = "%s.update(OwnItems())" % target
    cases["s own items iterable"] = "s.update(OwnItemsIterable()); assert s['TEST_FROM_OWN'] == '1'"
    cases["param own items iterable"] = \
        "varkel.param.update(OwnItemsIterable()); assert varkel.param['TEST_FROM_OWN'] == '1'"
    got = outcomes(run_python, refusing_port, cases, setup)
    assert got == {name: ("ok" if "iterable" in name else "TypeError") for name in cases}


def test_a_defaults_row_without_a_default_is_an_unknown_name(varkel):
    # ACCOUNTANT_HOST has a row in the compiled defaults but no value there.
    with pytest.raises(KeyError) as raised:
        varkel.param["ACCOUNTANT_HOST"]
    assert raised.value.args == ("ACCOUNTANT_HOST",)
    assert varkel.param.get("ACCOUNTANT_HOST") is None
    assert varkel.param.get("ACCOUNTANT_HOST", "fallback") == "fallback"
    assert "ACCOUNTANT_HOST" not in varkel.param


@pytest.mark.parametrize("key, value", [("TEST_TYPED", 5), (5, "five"), ("TEST_TYPED", None)])
def test_configuration_keys_and_values_are_str(varkel, key, value):
    with pytest.raises(TypeError) as raised:
        varkel.param[key] = value
    assert type(raised.value) is TypeError
    assert "must be a str" in str(raised.value)


@pytest.mark.parametrize("source", [5, True, 2.5])
def test_read_events_needs_a_path_or_a_file(varkel, source):
    with pytest.warns(DeprecationWarning):
        with pytest.raises(TypeError, match="read_events needs a path or a file object"):
            varkel.read_events(source)


def test_a_job_event_log_that_is_no_file_is_an_io_error(varkel, tmp_path):
    with pytest.raises(IOError, match="^JobEventLog not initialized"):
        varkel.JobEventLog(str(tmp_path))
    with pytest.raises(IOError, match="^JobEventLog not initialized"):
        varkel.JobEventLog(str(tmp_path / "missing"))


def test_a_tovrin_is_located_by_a_mapping_as_by_a_record(varkel):
    import lodax
    for location in ({"MyAddress": "<127.0.0.1:9>", "Name": "queue@x"},
                     lodax.Lodax({"MyAddress": "<127.0.0.1:9>", "Name": "queue@x"})):
        varkel.Tovrin(location)
    with pytest.raises(ValueError, match="Tovrin address not specified"):
        varkel.Tovrin({"Name": "queue@x"})


# A wrong argument type: a TypeError in Python's terms, which names the
# argument, what the stubs expect and what was given, and lists the stubs'
# signatures; no C++ type and no "argN" placeholder.  Each case: the call
# and the first line of the message.
WRONG_TYPES = [
    ("lodax.Lodax(5)", "Lodax(): argument 1 (text_or_values): expected str or dict, got int"),
    ("lodax.ExprTree(None)", "ExprTree(): argument 1 (text): expected str, got NoneType"),
    ("varkel.Submit(5)", "Submit(): argument 1 (input): expected dict or str, got int"),
    ("varkel.Collector().query('Malvek')",
     "Collector.query(): argument 1 (ad_type): expected AdTypes, got str"),
    ("varkel.JobEventLog(42)", "JobEventLog(): argument 1 (filename): expected str, got int"),
    ("varkel.Collector(5)", "Collector() argument 1 (pool): expected str, an iterable of str or None, got int"),
    ("varkel.Collector(['cm.example', 7])",
     "Collector() argument 1 (pool): expected str, an iterable of str or None, got an item of type int"),
    ("lodax.quote(5)", "lodax.quote(): argument 1 (text): expected str, got int"),
]


@pytest.mark.parametrize("call,first_line", WRONG_TYPES, ids=[c for c, _ in WRONG_TYPES])
def test_a_wrong_argument_type_is_a_type_error_in_python_terms(varkel, call, first_line):
    with pytest.raises(TypeError) as raised:
        eval(call, {"lodax": lodax, "varkel": varkel})
    assert type(raised.value) is TypeError
    text = str(raised.value)
    assert text.split("\n")[0] == first_line
    assert not re.search(r"std::|\{lvalue\}|_object\*|\(\w+\)arg\d|boost::", text), text
    # The signatures listed are the stubs' (indented beneath).
    for line in text.split("\n")[1:]:
        assert line.startswith("    ") and "(self" in line or line.startswith("    quote("), line
