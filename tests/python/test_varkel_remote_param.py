# RemoteParam against the test daemon's scripted configuration role: the
# daemon lists TEST_CONFIG_NAMES, answers "Not defined" for the names in
# TEST_CONFIG_UNDEFINED, answers runtime sets with TEST_CONFIG_SET_REPLY and
# logs every command ("config: <number> ..."), so the tests count the
# connections the object made.  Each command is logged before it is
# answered, so a finished call's lines are in the log.
import lodax
import pytest

NAMES = "ALPHA,BETA,GHOST"


def start(pool, *settings):
    return pool.start_daemon(["TEST_CONFIG_SCRIPT=true", "TEST_CONFIG_NAMES=" + NAMES, "ALPHA=1", "BETA=two",
                              "TEST_CONFIG_UNDEFINED=GHOST"] + list(settings))


def remote(varkel, daemon):
    return varkel.RemoteParam(lodax.Lodax({"MyAddress": daemon.contact}))


def count(daemon, text):
    return daemon.log().count("config: " + text)


@pytest.fixture
def daemon(pool):
    return start(pool)


def test_names_are_fetched_once_until_refresh(varkel, daemon):
    params = remote(varkel, daemon)
    assert count(daemon, "60007") == 0
    assert len(params) == 3
    assert len(params) == 3
    assert count(daemon, "60007 ?names") == 1
    params.refresh()
    assert sorted(params.keys()) == ["ALPHA", "BETA", "GHOST"]
    assert count(daemon, "60007 ?names") == 2


def test_a_name_answering_not_defined_is_absent_yet_listed(varkel, daemon):
    params = remote(varkel, daemon)
    assert "ALPHA" in params and params["ALPHA"] == "1"
    assert params.get("BETA") == "two"
    assert "GHOST" not in params
    with pytest.raises(KeyError, match="GHOST"):
        params["GHOST"]
    assert params.get("GHOST", "fallback") == "fallback"
    assert "GHOST" in params.keys() and "GHOST" in list(iter(params))
    assert dict(params.items()) == {"ALPHA": "1", "BETA": "two", "GHOST": "Not defined"}
    # Values come from the cache after the first read.
    assert count(daemon, "457 ALPHA") == 1 and count(daemon, "457 GHOST") == 1


@pytest.mark.parametrize("master, error", [
    ("TEST_CONFIG_UNDEFINED=MASTER", "Not authorized to query remote daemon."),
    ("MASTER=/usr/sbin/master", "unsupported version; 8.1.2 or later is required."),
])
def test_a_daemon_without_the_names_request(varkel, pool, master, error):
    daemon = pool.start_daemon(["TEST_CONFIG_SCRIPT=true", "TEST_CONFIG_NAMES=!undefined", master])
    params = remote(varkel, daemon)
    with pytest.raises(RuntimeError, match=error):
        len(params)
    assert count(daemon, "457 MASTER") == 1
    with pytest.raises(RuntimeError, match=error):
        "ALPHA" in params


def test_set_delete_and_setdefault(varkel, daemon):
    params = remote(varkel, daemon)
    params["GAMMA"] = "3"
    assert "config: 60003 name=GAMMA line=[GAMMA = 3]" in daemon.log()
    assert params["GAMMA"] == "3" and count(daemon, "457 GAMMA") == 0
    del params["ALPHA"]
    assert "config: 60003 name=ALPHA line=[ALPHA = ]" in daemon.log()
    assert params["ALPHA"] == "1"  # the cache keeps it until refresh
    with pytest.raises(KeyError):
        del params["GHOST"]
    assert params.setdefault("BETA", "x") == "two"
    assert params.setdefault("DELTA", "4") == "4"
    assert "config: 60003 name=DELTA line=[DELTA = 4]" in daemon.log()
    params.update({"EPSILON": "5"})
    params.update([("ZETA", "6")])
    assert params["EPSILON"] == "5" and params["ZETA"] == "6"
    with pytest.raises(ValueError, match="Must provide a dictionary-like object to update()"):
        params.update(5)


@pytest.mark.parametrize("name, value, error, text", [
    ("bad name", "1", ValueError, "Invalid parameter name."),
    ("ALPHA", "1\nX = 2", ValueError, "Invalid parameter value."),
    ("ALPHA", "1\rX = 2", ValueError, "Invalid parameter value."),
])
def test_refused_sets_are_unsent_and_leave_the_cache(varkel, daemon, name, value, error, text):
    params = remote(varkel, daemon)
    before = dict(params.items())
    with pytest.raises(error, match=text):
        params[name] = value
    assert dict(params.items()) == before
    assert name not in params.keys() or name in before
    assert count(daemon, "60003") == 0


def test_a_set_the_daemon_refuses_leaves_the_cache(varkel, pool):
    daemon = start(pool, "TEST_CONFIG_SET_REPLY=-1")
    params = remote(varkel, daemon)
    assert params["ALPHA"] == "1"
    for name in ("ALPHA", "NEWNAME"):
        with pytest.raises(RuntimeError, match="Failed to set remote daemon parameter."):
            params[name] = "9"
    assert params["ALPHA"] == "1"
    assert "NEWNAME" not in params.keys()
    assert count(daemon, "60003") == 2


def test_a_record_without_an_address_fails_at_first_use(varkel):
    params = varkel.RemoteParam(lodax.Lodax({"Name": "nowhere"}))
    with pytest.raises(ValueError, match="Address not available in location Lodax."):
        len(params)
    with pytest.raises(ValueError, match="Address not available in location Lodax."):
        params["ALPHA"] = "1"


def test_an_unreachable_daemon(varkel):
    params = varkel.RemoteParam(lodax.Lodax({"MyAddress": "<127.0.0.1:1>"}))
    with pytest.raises(RuntimeError):
        params.keys()


@pytest.mark.parametrize("call", ["keys()", "get('TEST_PROBE_NAME')", "__setitem__('TEST_PROBE_NAME', '1')"])
def test_ctrl_c_during_the_start_ends_the_call_and_sends_no_request(varkel, interrupt_when_waiting, call):
    # The peer takes the connection and never answers the start: the call
    # waits in the start until Ctrl-C, and then neither sends its request
    # nor waits for a reply that cannot come.
    import socket
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        code, out, err = interrupt_when_waiting(
            "import lodax, varkel\n"
            "params = varkel.RemoteParam(lodax.Lodax({'MyAddress': '<127.0.0.1:%d>'}))\n"
            "print('waiting', flush=True)\n"
            "try:\n"
            "    params.%s\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted')\n" % (silent.getsockname()[1], call), env={"VARKEL_CONFIG": "ONLY_ENV"})
        assert (code, out) == (0, "interrupted\n"), err
        # The child is gone: everything it sent is here, ended by its close.
        connection, _ = silent.accept()
        with connection:
            received = b""
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                received += chunk
    assert b"AuthMethods" in received
    for request in (b"?names", b"TEST_PROBE_NAME"):
        assert request not in received.split(b"AuthMethods", 1)[1], received
