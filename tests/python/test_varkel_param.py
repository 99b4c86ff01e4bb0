"""varkel.param: the configuration as a dictionary-like object, typed by
each parameter's compiled default, and reload_config."""
import os

import pytest


@pytest.fixture
def param(varkel):
    yield varkel.param
    # Values stored by a test go with the next reading.
    varkel.reload_config()


@pytest.mark.parametrize("name, value, kind", [
    ("NEGOTIATOR_TIMEOUT", 30, int),              # int
    ("MORVANE_DEFAULT_LEASE_DURATION", 3000, int),  # 64-bit int
    ("ALLOW_ADMIN_COMMANDS", True, bool),
    ("MASTER_BACKOFF_FACTOR", 2.0, float),
    ("TEST_EXPANDED", "base/file", str),          # unknown to the table: a string, expanded
])
def test_values_are_typed_by_their_compiled_default(param, name, value, kind):
    got = param[name]
    assert type(got) is kind
    assert got == value
    assert param.get(name) == value
    assert name in param


def test_stored_values_read_back_typed_and_expanded(param):
    param["NEGOTIATOR_TIMEOUT"] = "45"
    assert param["NEGOTIATOR_TIMEOUT"] == 45
    param["TEST_REFERS"] = "$(TEST_BASE)-x"
    assert param["TEST_REFERS"] == "base-x"
    # setdefault of a defined name answers its expanded text and stores nothing.
    assert param.setdefault("TEST_REFERS", "other") == "base-x"
    assert param["TEST_REFERS"] == "base-x"
    assert param.setdefault("NEGOTIATOR_TIMEOUT", "1") == "45"
    assert param.setdefault("TEST_NEW_KEY", "fresh") == "fresh"
    assert param["TEST_NEW_KEY"] == "fresh"


def test_unknown_names(param):
    with pytest.raises(KeyError) as raised:
        param["TEST_NO_SUCH_NAME"]
    assert raised.value.args == ("TEST_NO_SUCH_NAME",)
    assert param.get("TEST_NO_SUCH_NAME") is None
    assert param.get("TEST_NO_SUCH_NAME", "fallback") == "fallback"
    assert param.get(key="TEST_NO_SUCH_NAME", default=7) == 7
    assert "TEST_NO_SUCH_NAME" not in param


def test_an_empty_value_is_found_but_not_contained(param):
    assert "TEST_EMPTY" not in param
    assert "TEST_EMPTY" in param.keys()
    with pytest.raises(ValueError) as raised:
        param["TEST_EMPTY"]
    assert str(raised.value) == "Unable to convert value for param TEST_EMPTY to string (raw value )"


@pytest.mark.parametrize("name, value, message", [
    ("NEGOTIATOR_RESOURCE_REQUEST_LIST_SIZE", "0", "NEGOTIATOR_RESOURCE_REQUEST_LIST_SIZE"),  # below its range
    ("NEGOTIATOR_TIMEOUT", "soon", "NEGOTIATOR_TIMEOUT"),                                    # not a number
    ("MORVANE_DEFAULT_LEASE_DURATION", "later", "MORVANE_DEFAULT_LEASE_DURATION"),          # 64-bit, not a number
    ("ALLOW_ADMIN_COMMANDS", "maybe", "ALLOW_ADMIN_COMMANDS"),                               # not a boolean
    ("MASTER_BACKOFF_FACTOR", "fast", "MASTER_BACKOFF_FACTOR"),                              # not a number
])
def test_values_their_reader_refuses_raise_value_error(param, name, value, message):
    param[name] = value
    with pytest.raises(ValueError, match=message):
        param[name]
    with pytest.raises(ValueError, match=message):
        param.get(name, "unused")
    # The process lives on, and the name still reads as text.
    assert param.setdefault(name, "x") == value


def test_64_bit_values_read_whole(param):
    param["MORVANE_DEFAULT_LEASE_DURATION"] = "10000000000"
    assert param["MORVANE_DEFAULT_LEASE_DURATION"] == 10000000000
    param["MORVANE_DEFAULT_LEASE_DURATION"] = "-3 * 1024 * 1024 * 1024"
    assert param["MORVANE_DEFAULT_LEASE_DURATION"] == -3 * 1024 ** 3
    # A 32-bit row keeps its bounds.
    param["NEGOTIATOR_TIMEOUT"] = "10000000000"
    with pytest.raises(ValueError, match="NEGOTIATOR_TIMEOUT"):
        param["NEGOTIATOR_TIMEOUT"]


def test_stock_64_bit_defaults_read_without_complaint(run_python):
    # Every row of the compiled defaults reads, the 64-bit ones past 32 bits
    # among them, and the walk says nothing on standard error.
    child = run_python(
        "import varkel\n"
        "items = dict(varkel.param.items())\n"
        "print(repr(varkel.param['POOL_HISTORY_MAX_STORAGE']), repr(items['POOL_HISTORY_MAX_STORAGE']))\n",
        env={"VARKEL_CONFIG": "ONLY_ENV"})
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == [str(10 * 1024 ** 3)] * 2
    assert child.stderr == ""


def test_update_takes_mappings_and_pair_iterables(param):
    param.update({"TEST_U1": "a", "TEST_U2": "b"})
    param.update([("TEST_U3", "c"), ("TEST_U4", "d")])
    param.update((pair for pair in [("TEST_U5", "e")]))
    assert [param["TEST_U%d" % i] for i in range(1, 6)] == ["a", "b", "c", "d", "e"]
    with pytest.raises(ValueError, match=r"^Must provide a dictionary-like object to update\(\)$"):
        param.update(5)
    with pytest.raises(TypeError):
        param.update(["TEST_U6", "f"])
    # Pairs stored before a failure stay stored.
    with pytest.raises(TypeError):
        param.update([("TEST_U7", "g"), "broken"])
    assert param["TEST_U7"] == "g"


def test_enumeration(param):
    keys = param.keys()
    assert len(param) == len(keys)
    assert keys == sorted(keys, key=str.lower)
    assert list(iter(param)) == keys
    for name in ("TEST_BASE", "TEST_EXPANDED", "NEGOTIATOR_TIMEOUT"):
        assert name in keys
    param["TEST_ADDED"] = "1"
    assert len(param) == len(keys) + 1


def test_items_give_the_raw_text_of_a_value_that_does_not_convert(param):
    # The walk takes in the compiled defaults; one that does not convert (an
    # empty string default, a value its typed reader refuses) reads as its
    # raw text instead of ending the whole walk.
    param["NEGOTIATOR_TIMEOUT"] = "soon"
    items = dict(param.items())
    assert list(items) == param.keys()
    assert items["ActivationTimer"] == ""
    assert items["NEGOTIATOR_TIMEOUT"] == "soon"
    assert items["TEST_EMPTY"] == ""
    assert items["TEST_EXPANDED"] == "base/file"
    assert items["MASTER_BACKOFF_FACTOR"] == 2.0


def test_reload_config_reads_the_environment_and_drops_stored_values(varkel, param):
    param["TEST_STORED"] = "gone after reload"
    os.environ["_VARKEL_TEST_FROM_ENVIRONMENT"] = "seen"
    try:
        varkel.reload_config()
        assert param["TEST_FROM_ENVIRONMENT"] == "seen"
        assert "TEST_STORED" not in param
        assert param["TEST_EXPANDED"] == "base/file"
    finally:
        del os.environ["_VARKEL_TEST_FROM_ENVIRONMENT"]


def test_reload_config_without_a_global_source_raises(varkel, param):
    saved = os.environ.pop("VARKEL_CONFIG")
    try:
        with pytest.raises(RuntimeError, match="VARKEL_CONFIG"):
            varkel.reload_config()
    finally:
        os.environ["VARKEL_CONFIG"] = saved
    varkel.reload_config()
    assert param["TEST_BASE"] == "base"


def test_reload_keeps_the_expression_cache_switch(varkel, param, run_python):
    # The lock still lets other threads run after a reload (the switch
    # changes only through enable_lodax_extensions).
    child = run_python(
        "import threading, time, varkel\n"
        "varkel.reload_config()\n"
        "count = [0]\n"
        "stop = [False]\n"
        "def run():\n"
        "    while not stop[0]: count[0] += 1\n"
        "t = threading.Thread(target=run); t.start()\n"
        "time.sleep(0.01)\n"
        # A loaded machine may keep the thread from running on one try; a
        # lock that shuts it out does so on every try for a minute.
        "ran = False\n"
        "deadline = time.monotonic() + 60\n"
        "while not ran and time.monotonic() < deadline:\n"
        "    before = count[0]\n"
        "    varkel._test_guarded_sleep(200)\n"
        "    ran = count[0] - before > 1000\n"
        "print(ran)\n"
        "stop[0] = True; t.join()\n")
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "True"


@pytest.mark.parametrize("where", ["missing file", "directory"])
def test_import_and_reload_go_on_when_varkel_config_names_no_file(tmp_path, run_python, where):
    named = tmp_path / "nowhere" if where == "missing file" else tmp_path
    child = run_python(
        "import varkel\n"
        "try:\n"
        "    varkel.param['TEST_NOT_THERE']\n"
        "except KeyError as error:\n"
        "    print('KeyError', error.args[0])\n"
        "try:\n"
        "    varkel.reload_config()\n"
        "except RuntimeError as error:\n"
        "    print('RuntimeError', 'VARKEL_CONFIG' in str(error))\n"
        "print('alive')\n",
        env={"VARKEL_CONFIG": str(named)})
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["KeyError", "TEST_NOT_THERE", "RuntimeError", "True", "alive"]
    assert "VARKEL_CONFIG" in child.stderr


def test_without_any_source_the_message_names_the_linux_places(run_python):
    if os.path.exists("/etc/varkel/varkel_config"):
        pytest.skip("this host has a system-wide configuration")
    child = run_python("import varkel\n"
                       "print('imported')\n"
                       "try:\n"
                       "    varkel.reload_config()\n"
                       "except RuntimeError as error:\n"
                       "    print(repr(str(error)))\n", env={"VARKEL_CONFIG": None})
    assert child.returncode == 0, child.stderr
    imported, raised = child.stdout.splitlines()
    assert imported == "imported"
    for said in (child.stderr, eval(raised)):
        # Which sources were tried and what was wrong with each, how to
        # silence it; nothing a Linux user never met, no end that does not come.
        assert "VARKEL_CONFIG is not set" in said
        assert "/etc/varkel/varkel_config does not exist" in said
        assert "VARKEL_CONFIG=ONLY_ENV" in said
        for absent in ("HKEY", "registry", "Exiting", "Neither"):
            assert absent not in said, said


@pytest.mark.parametrize("where, what", [("missing file", "does not exist"), ("directory", "is a directory")])
def test_a_varkel_config_that_names_no_file_is_the_source_the_message_names(tmp_path, run_python, where, what):
    named = tmp_path / "nowhere" if where == "missing file" else tmp_path
    child = run_python("import varkel\n", env={"VARKEL_CONFIG": str(named)})
    assert child.returncode == 0, child.stderr
    assert 'VARKEL_CONFIG environment variable:\n"%s" %s' % (named, what) in child.stderr
    assert "VARKEL_CONFIG=ONLY_ENV" in child.stderr
    for absent in ("registry", "Exiting", "Neither"):
        assert absent not in child.stderr, child.stderr
