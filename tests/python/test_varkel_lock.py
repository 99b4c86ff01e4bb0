"""The module call lock seen from Python: other threads run while one waits
under the lock, guarded calls never overlap, and a thread's security
context is in force only during its own guarded calls.

The guarded call is the test build's _test_guarded_sleep, which reports
what the library saw while it held the lock."""
import threading
import time
import warnings

import pytest

SLEEP_MS = 400
# A thread that may run during the call is never shut out for this long;
# one that cannot run is shut out for the whole call.
SHUT_OUT = SLEEP_MS / 2 / 1000
# A loaded machine may keep a thread from running for a while on any try;
# a call that shuts it out does so on every try until this deadline.
RETRY_SECONDS = 60


class Watcher:
    """A Python thread that runs as often as the interpreter lets it and
    keeps the longest time it was kept from running."""

    def __init__(self):
        self.count = 0
        self.longest = 0.0
        self._stop = False
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        last = time.monotonic()
        while not self._stop:
            now = time.monotonic()
            self.longest = max(self.longest, now - last)
            last = now
            self.count += 1

    def __enter__(self):
        self._thread.start()
        while self.count == 0:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join()


def shut_out_during(call):
    """How long (seconds) another Python thread was kept from running
    while call ran."""
    with Watcher() as watcher:
        watcher.longest = 0.0
        call()
        # The watcher measures a gap when it next runs: let it.
        after = watcher.count
        while watcher.count == after:
            time.sleep(0.001)
        return watcher.longest


def others_run_during(call):
    """Whether another Python thread ran while call ran (on some try)."""
    deadline = time.monotonic() + RETRY_SECONDS
    while shut_out_during(call) >= SHUT_OUT:
        if time.monotonic() >= deadline:
            return False
    return True


@pytest.fixture
def no_context(varkel):
    varkel._test_clear_context()
    yield
    varkel._test_clear_context()


def in_thread(function):
    """Runs function on a new thread; its result (or its exception)."""
    outcome = {}

    def run():
        try:
            outcome["result"] = function()
        except BaseException as error:  # handed back to the test
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def test_other_threads_run_while_a_call_waits_under_the_lock(varkel, no_context):
    assert others_run_during(lambda: varkel._test_guarded_sleep(SLEEP_MS))


def test_guarded_calls_never_overlap(varkel, no_context):
    seen = []
    threads = [threading.Thread(target=lambda: seen.append(varkel._test_guarded_sleep(100))) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    spans = sorted((call["entered"], call["left"]) for call in seen)
    assert len(spans) == 3
    for (_, left), (entered, _) in zip(spans, spans[1:]):
        assert left <= entered


@pytest.mark.parametrize("cache", ["false", "true"])
def test_other_threads_run_during_a_guarded_call_whatever_the_expression_cache_says(varkel, no_context, cache):
    # One model: every wait for the section lets go of the interpreter
    # lock, so a switch flipped while threads are inside or queued cannot
    # leave one holding the section and another the interpreter lock.
    with warnings.catch_warnings():
        varkel.param["ENABLE_LODAX_CACHING"] = cache
        varkel.enable_lodax_extensions()
        try:
            assert others_run_during(lambda: varkel._test_guarded_sleep(SLEEP_MS))
        finally:
            varkel.param["ENABLE_LODAX_CACHING"] = "false"
            varkel.enable_lodax_extensions()


def test_context_overrides_are_in_force_only_during_the_call(varkel, no_context):
    assert "TEST_CONTEXT_FOO" not in varkel.param.keys()
    varkel._test_set_context(config={"TEST_CONTEXT_FOO": "1", "TEST_BASE": "overridden"})
    during = varkel._test_guarded_sleep(0, ["TEST_CONTEXT_FOO", "TEST_BASE", "TEST_EXPANDED"])
    assert during["config"] == {"TEST_CONTEXT_FOO": "1", "TEST_BASE": "overridden",
                                "TEST_EXPANDED": "overridden/file"}
    # Outside a guarded call the context changes nothing.
    assert varkel.param["TEST_BASE"] == "base"
    # Another thread's later call sees the old values.
    other = in_thread(lambda: varkel._test_guarded_sleep(0, ["TEST_CONTEXT_FOO", "TEST_BASE"]))
    assert other["config"] == {"TEST_CONTEXT_FOO": None, "TEST_BASE": "base"}
    # A key made for the override stays, empty.
    assert "TEST_CONTEXT_FOO" in varkel.param.keys()
    assert "TEST_CONTEXT_FOO" not in varkel.param


def test_context_proxy_tag_and_pool_password(varkel, no_context):
    before = varkel._test_guarded_sleep(0)
    assert before["X509_USER_PROXY"] is None
    varkel._test_set_context(tag="analysis", pool_password="pool-secret", credential_path="/tmp/x509up_test")
    during = varkel._test_guarded_sleep(0)
    assert during["X509_USER_PROXY"] == "/tmp/x509up_test"
    assert during["tag"] == "analysis"
    assert during["pool_password"] == "pool-secret"
    varkel._test_clear_context()
    after = varkel._test_guarded_sleep(0)
    assert (after["X509_USER_PROXY"], after["tag"], after["pool_password"]) == (None, "", "")


def test_a_raising_guarded_call_restores_every_setting(varkel, no_context):
    before = varkel._test_guarded_sleep(0, ["TEST_BASE"])
    varkel._test_set_context(tag="t1", pool_password="pw", credential_path="/tmp/x509up_raise",
                             config={"TEST_BASE": "during"})
    with pytest.raises(RuntimeError, match="the guarded call failed"):
        varkel._test_guarded_sleep(0, ["TEST_BASE"], fail=True)
    varkel._test_clear_context()
    after = varkel._test_guarded_sleep(0, ["TEST_BASE"])
    for key in ("config", "X509_USER_PROXY", "tag", "pool_password"):
        assert after[key] == before[key], key
    # The interpreter lock came back too: other threads still run.
    assert others_run_during(lambda: varkel._test_guarded_sleep(SLEEP_MS))


def test_a_thread_without_a_context_changes_nothing(varkel, no_context):
    varkel._test_set_context(tag="elsewhere", config={"TEST_BASE": "other"})
    # The context belongs to this thread only.
    seen = in_thread(lambda: varkel._test_guarded_sleep(0, ["TEST_BASE"]))
    assert seen["config"] == {"TEST_BASE": "base"}
    assert seen["tag"] == ""
    assert seen["X509_USER_PROXY"] is None


# Generous: a configuration step that waits for the network call instead
# of running beside it is held up until the call gives up or is let go.
STEP_SECONDS = 30


@pytest.mark.parametrize("step", ["read", "store", "reload", "enable_debug"])
def test_configuration_steps_never_wait_for_a_call_blocked_on_a_silent_daemon(varkel, no_context, step):
    # One thread waits in a call under the module lock on a peer that took
    # its request and never answers, with its context's override of
    # TEST_BASE in force; another thread's configuration step completes
    # meanwhile, and sees the configuration itself, not the override.
    import socket
    import lodax
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    location = lodax.Lodax({"MyAddress": "<127.0.0.1:%d>" % listener.getsockname()[1]})
    call_over = threading.Event()

    def blocked_call():
        varkel._test_set_context(config={"TEST_BASE": "overridden"})
        try:
            varkel.RemoteParam(location)["TEST_NAME"]
        except Exception:  # the peer hangs up: any failure will do
            pass
        finally:
            varkel._test_clear_context()
            call_over.set()

    steps = {"read": lambda: varkel.param["TEST_BASE"],
             "store": lambda: varkel.param.__setitem__("TEST_STORED_DURING", "1"),
             "reload": varkel.reload_config,
             "enable_debug": varkel.enable_debug}
    outcome = {}
    step_done = threading.Event()

    def run_step():
        try:
            outcome["result"] = steps[step]()
        except BaseException as error:  # handed back to the test
            outcome["error"] = error
        outcome["call_was_over"] = call_over.is_set()
        step_done.set()

    worker = threading.Thread(target=blocked_call)
    worker.start()
    connection, _ = listener.accept()
    try:
        connection.settimeout(STEP_SECONDS)
        assert connection.recv(1), "the call sent nothing"  # it is inside its wait now
        stepper = threading.Thread(target=run_step)
        stepper.start()
        finished = step_done.wait(STEP_SECONDS)
    finally:
        connection.close()
        listener.close()
        worker.join(120)
    stepper.join(120)
    assert not worker.is_alive()
    assert finished, "the configuration step waited for the blocked call"
    assert "error" not in outcome, outcome
    assert not outcome["call_was_over"]
    if step == "read":
        assert outcome["result"] == "base"
    assert varkel.param["TEST_BASE"] == "base"
    if step == "store":
        assert varkel.param["TEST_STORED_DURING"] == "1"
    varkel.reload_config()


def test_a_call_keeps_its_overrides_around_another_threads_configuration_steps(varkel, no_context):
    # However the two threads interleave, the guarded calls read their own
    # override, the other thread's steps read and store the configuration
    # itself, and what they stored survives the calls' restoring.
    seen = []

    def guarded_calls():
        varkel._test_set_context(config={"TEST_BASE": "overridden"})
        try:
            for _ in range(200):
                seen.append(varkel._test_guarded_sleep(0, ["TEST_BASE"])["config"]["TEST_BASE"])
        finally:
            varkel._test_clear_context()

    worker = threading.Thread(target=guarded_calls)
    worker.start()
    read = []
    try:
        for round in range(200):
            varkel.param["TEST_STORED_BESIDE"] = str(round)
            read.append(varkel.param["TEST_BASE"])
    finally:
        worker.join()
    assert seen == ["overridden"] * 200
    assert read == ["base"] * 200
    assert varkel.param["TEST_STORED_BESIDE"] == "199"
    assert varkel.param["TEST_BASE"] == "base"
    varkel.reload_config()


@pytest.mark.parametrize("call", [
    "varkel.RemoteParam(location)['TEST_NAME']",
    "varkel.Malvek(location).drainJobs()",
])
def test_a_call_waiting_on_a_silent_daemon_lets_python_run(varkel, call):
    # The peer accepts and says nothing until this thread has run Python
    # code; a call holding the interpreter lock through its wait would keep
    # this thread from it until the call gave up.
    import socket
    import lodax
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    location = lodax.Lodax({"MyAddress": "<127.0.0.1:%d>" % listener.getsockname()[1]})
    ran = []
    seen_when_done = []

    def waiting_call():
        try:
            eval(call, {"varkel": varkel, "location": location})
        except Exception:  # the peer hangs up: any failure will do
            pass
        seen_when_done.append(bool(ran))

    worker = threading.Thread(target=waiting_call)
    worker.start()
    connection, _ = listener.accept()
    ran.append(True)
    connection.close()
    listener.close()
    worker.join(120)
    assert not worker.is_alive()
    assert seen_when_done == [True]
