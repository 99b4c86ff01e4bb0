# Shared fixtures of the Python module tests.
#
# The run is given the deliverables' folder (PYTHONPATH=build/python); the
# test-only modules are built into python-test/ beside it, which is put
# first on the path here, so the one documented command runs every test.
import importlib.util
import os
import pathlib
import sys
import time

import pytest


def _add_test_module_folder():
    found = importlib.util.find_spec("lodax")
    if found is None or found.origin is None:
        return
    folder = pathlib.Path(found.origin).resolve().parent.parent / "python-test"
    if not folder.is_dir():
        return
    # First, here and in the interpreters the tests start: the test build of
    # varkel (with its _test_ functions) has the deliverable's name.
    if str(folder) in sys.path:
        sys.path.remove(str(folder))
    sys.path.insert(0, str(folder))
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != str(folder)]
    os.environ["PYTHONPATH"] = os.pathsep.join([str(folder)] + paths)


_add_test_module_folder()


@pytest.fixture
def local_zone():
    """Pins the process's local zone (5 hours west of UTC, daylight time in
    summer) for conversions between datetimes and absolute times."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = "EST5EDT,M3.2.0,M11.1.0"
    time.tzset()
    yield
    if saved is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = saved
    time.tzset()


# The configuration every in-process test of the varkel module reads: the
# module reads it at import, once per process, so the fixture imports the
# module itself after pointing VARKEL_CONFIG at it.  Tests that need another
# configuration at import run a fresh interpreter (run_python).
VARKEL_TEST_CONFIG = """\
TEST_BASE = base
TEST_EXPANDED = $(TEST_BASE)/file
TEST_EMPTY =
"""


@pytest.fixture(scope="session")
def varkel(tmp_path_factory):
    folder = tmp_path_factory.mktemp("varkel_config")
    config = folder / "varkel_config"
    config.write_text(VARKEL_TEST_CONFIG)
    os.environ["VARKEL_CONFIG"] = str(config)
    import varkel as module
    return module


def _child_environment(env):
    """This process's environment changed by env (a None value removes a
    variable)."""
    environment = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return environment


def _run_python(code, env=None, path=None):
    """Runs code in a fresh interpreter (this one's executable) with the
    environment changed by env (a None value removes a variable) and, when
    given, path as its whole module search path besides the standard
    library: the site directories are left out then, so a copy of the
    modules installed on the machine is never found instead."""
    import subprocess
    environment = _child_environment(env)
    options = []
    if path is not None:
        environment["PYTHONPATH"] = path
        options = ["-S", "-s"]
    return subprocess.run([sys.executable, *options, "-c", code], env=environment, capture_output=True,
                          text=True, timeout=120)


@pytest.fixture
def run_python():
    return _run_python


@pytest.fixture
def silent_port():
    """The port of a loopback listener that takes connections (the kernel
    queues them) and never answers, for calls that must give up at their
    deadline."""
    import socket
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        yield silent.getsockname()[1]


@pytest.fixture
def pool(varkel, tmp_path):
    """A pool on loopback (varkel_pool.Pool): test daemons started as
    children through pool.start_daemon, this process configured as a
    claim-to-be client of them; everything stopped and the earlier
    configuration read back at the end."""
    import varkel_pool
    made = varkel_pool.Pool(varkel, tmp_path / "pool")
    yield made
    made.close()


@pytest.fixture
def password_pool(varkel, tmp_path):
    """The pool with both ends authenticating by a pool password and
    requiring encryption and integrity."""
    import varkel_pool
    made = varkel_pool.Pool(varkel, tmp_path / "pool", pool_password="a pool word")
    yield made
    made.close()


_DEFAULT_CTRL_C = "import signal as _signal; _signal.signal(_signal.SIGINT, _signal.default_int_handler)\n"


def _interrupt_when_waiting(code, env=None):
    """Runs code in a fresh interpreter (environment changed by env as for
    run_python); once it has printed the line "waiting" and its main thread
    sleeps, sends it SIGINT.  Answers the completed process's returncode,
    stdout (without the "waiting" line) and stderr; a child still running a
    generous while after the signal is killed and fails the test."""
    import signal
    import subprocess
    environment = _child_environment(env)
    # A shell without job control starts background programs with SIGINT
    # ignored, and Python then leaves it ignored: the child is given the
    # handler an interactive user has, however this test run was started.
    code = _DEFAULT_CTRL_C + code
    child = subprocess.Popen([sys.executable, "-c", code], env=environment, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        first = child.stdout.readline()
        assert first == "waiting\n", first + child.stderr.read()
        deadline = time.monotonic() + 60
        while _thread_state(child.pid) != "S":
            assert time.monotonic() < deadline, "the child never went to sleep"
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return child.returncode, out, err


def _thread_state(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


@pytest.fixture
def interrupt_when_waiting():
    return _interrupt_when_waiting
