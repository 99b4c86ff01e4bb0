"""Errors say where and why: the message keeps the words the module has
always raised and ends with the daemon's address, what the socket was doing
and the cause in parentheses; a note beside it (shown below the message in
a traceback) says the same, and the exception carries it as `address`,
`operation` and `cause`.
A daemon that refuses connections is a loopback socket bound but not
listening; a silent one takes connections and never answers."""
import json
import socket
import textwrap

import pytest

# Each call in a fresh interpreter (the timeouts are set there); it prints
# what the exception was.
PROBE = """\
import json, lodax, varkel
varkel.param["QUERY_TIMEOUT"] = "2"
varkel.param["Q_QUERY_TIMEOUT"] = "2"
address = "<127.0.0.1:%d>"
location = lodax.Lodax({"MyAddress": address, "Name": "x"})
try:
    %s
    print(json.dumps(None))
except Exception as error:
    print(json.dumps([type(error).__name__, str(error), getattr(error, "__notes__", []),
                      getattr(error, "address", None), getattr(error, "operation", None),
                      getattr(error, "cause", None)]))
"""

CALLS = [
    # call, exception type, the message without its notes (a prefix of it)
    ("varkel.Collector('127.0.0.1:%d' % int(address[11:-1])).query()", "OSError",
     "Failed communication with collector."),
    ("varkel.Tovrin(location).query()", "OSError", "Failed to fetch ads from tovrin, errmsg="),
    ("list(varkel.Tovrin(location).xquery())", "RuntimeError", "Unable to connect to tovrin at "),
    ("varkel.Tovrin(location).act(varkel.JobAction.Hold, 'true')", "RuntimeError",
     "Error when performing action on the tovrin."),
    ("varkel.Tovrin(location).transaction().__enter__()", "RuntimeError", "Failed to connect to tovrin."),
    ("varkel.RemoteParam(location).keys()", "RuntimeError", "Failed to connect to daemon"),
    ("varkel.SecMan().ping(location)", "RuntimeError", "Unable to connect to daemon."),
]


@pytest.fixture
def refusing_port():
    """A loopback port whose socket is bound but not listening: every
    connection to it is refused."""
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        yield bound.getsockname()[1]


def probe(run_python, port, call):
    child = run_python(PROBE % (port, call))
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.splitlines()[-1])


@pytest.mark.parametrize("call,kind,message", CALLS)
def test_a_refused_connection_names_the_address_and_the_cause(varkel, run_python, refusing_port, call, kind,
                                                                message):
    raised = probe(run_python, refusing_port, call)
    assert raised is not None, "the call did not fail"
    name, text, notes, address, operation, cause = raised
    assert name == kind and text.startswith(message)
    # The text itself names the address and the cause too.
    assert "<127.0.0.1:%d>" % refusing_port in text and "connection refused" in text, text
    assert "connect to <127.0.0.1:%d>: connection refused" % refusing_port in notes
    assert (address, operation, cause) == ("<127.0.0.1:%d>" % refusing_port, "connect", "connection refused")


@pytest.mark.parametrize("call,kind,message", CALLS[:3])
def test_a_silent_daemon_gives_timed_out_after_its_deadline(varkel, run_python, silent_port, call, kind, message):
    raised = probe(run_python, silent_port, call)
    assert raised is not None, "the call did not fail"
    name, text, notes, address, operation, cause = raised
    assert name == kind and text.startswith(message)
    assert "127.0.0.1:%d" % silent_port in text and "timed out after " in text, text
    assert operation == "read" and "127.0.0.1:%d" % silent_port in address
    assert cause.startswith("timed out after ") and cause.endswith(" s"), cause
    assert any(note.startswith("read from ") and note.endswith(cause) for note in notes), notes


def test_an_error_without_a_network_cause_gets_no_stale_note(varkel, run_python, refusing_port):
    # The refused connection of one call does not explain the next call's
    # own error.
    child = run_python(textwrap.dedent("""\
        import lodax, varkel
        location = lodax.Lodax({"MyAddress": "<127.0.0.1:%d>"})
        try:
            varkel.Tovrin(location).query()
        except OSError:
            pass
        try:
            varkel.Collector().locate(varkel.DaemonTypes.Any, "x")
        except ValueError as error:
            print(str(error), getattr(error, "__notes__", None))
        """) % refusing_port)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "Unknown daemon type. None"


def notes_of(error):
    return getattr(error, "__notes__", [])


def test_a_missing_event_log_names_its_path(varkel, tmp_path):
    missing = tmp_path / "no" / "such.log"
    with pytest.raises(OSError) as raised:
        varkel.JobEventLog(str(missing))
    assert str(raised.value).startswith("JobEventLog not initialized.")
    assert str(raised.value).endswith("  (cannot read the job event log %s: No such file or directory)" % missing)


def test_a_missing_item_file_is_named(varkel, tmp_path):
    items = tmp_path / "items.txt"
    submit = varkel.Submit("executable = /bin/true\nqueue name from %s\n" % items)
    with pytest.raises(RuntimeError) as raised:
        list(submit.jobs(clusterid=1))
    assert str(raised.value) == "can't open file"
    assert notes_of(raised.value) == ["while reading the queue statement's items from %s" % items]


@pytest.mark.parametrize("line,keyword,engine_text", [
    ("universe = nosuch", "universe", "I don't know about the 'nosuch' universe."),
    ("request_memory = abc +", "request_memory", "Parse error in expression"),
    # The settings read for the clauses added after it are not to blame.
    ("requirements = ((((", "requirements", "Parse error in expression"),
])
def test_a_submit_description_that_fails_names_the_keyword(varkel, line, keyword, engine_text):
    submit = varkel.Submit("executable = /bin/true\n%s\nqueue\n" % line)
    with pytest.raises(RuntimeError) as raised:
        list(submit.jobs(clusterid=1))
    assert str(raised.value) == "Failed to get next job"
    notes = notes_of(raised.value)
    assert notes[0] == "submit keyword " + keyword
    assert engine_text in notes[1]


# (call, the collector named, why it has no address).
UNRESOLVED = [
    ("varkel.Collector('nosuchhost.invalid').query()", "nosuchhost.invalid", "the host name does not resolve"),
    ("varkel.Collector('nosuchhost.invalid').locate(varkel.DaemonTypes.Tovrin)", "nosuchhost.invalid",
     "the host name does not resolve"),
    ("varkel.Collector('127.0.0.1:notaport').query()", "127.0.0.1:notaport", 'the port "notaport" is not a number'),
]


@pytest.mark.parametrize("call,collector,reason", UNRESOLVED)
def test_a_collector_without_an_address_is_named_with_the_cause(varkel, run_python, call, collector, reason):
    raised = probe(run_python, 9, call)
    assert raised is not None, "the call did not fail"
    name, text, notes, address, operation, cause = raised
    assert collector in text and reason in text, text
    assert (address, operation, cause) == (collector, "resolve", reason)
