"""The module's one concurrency model, tried as applications use it: a
service that switches the expression cache while one thread holds the
module's section and others queue behind it, a forked child and a
fork-started process pool, a child forked while another thread writes to
the debug log, Ctrl-C in a child forked from a thread other than the main
one, subinterpreters in the process, waits for a silent collector, Ctrl-C
inside a transaction, a long ping loop and a query to a daemon that never
answers.

Everything that could hang runs in a child interpreter with a bound
(run_python's, or an explicit one), so a failure fails the test instead of
hanging the run.  The races are held open by test daemons that hold a
request until the test lets it go, never by sleeps."""
import os
import signal
import socket
import subprocess
import sys
import textwrap

import pytest

from test_varkel_job_queries import JOBS, job, write_records
from test_varkel_job_queries import start as start_job_queue
from test_varkel_transactions import ABORT, lines_of
from test_varkel_transactions import start as start_tovrin

CHILD_PRELUDE = textwrap.dedent("""\
    import os, sys, threading, time
    import lodax, varkel

    def wait_for(path, text, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                with open(path) as log:
                    if text in log.read():
                        return True
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        return False

    # Whether the forked child pid ended within the seconds; one that did
    # not is killed.
    def child_ended(pid, seconds=60):
        deadline = time.monotonic() + seconds
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() >= deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return False
            time.sleep(0.01)
        return True

    def switch_cache(on):
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            varkel.param["ENABLE_LODAX_CACHING"] = "true" if on else "false"
            varkel.enable_lodax_extensions()
    """)


def run_child(run_python, pool, code):
    child = run_python(CHILD_PRELUDE + textwrap.dedent(code), env={"VARKEL_CONFIG": str(pool.config_file)})
    assert child.returncode == 0, child.stdout + child.stderr
    return child.stdout.split()


@pytest.fixture
def jobs_file(tmp_path):
    return write_records(tmp_path / "job-records", [job(c, p, '"%s"' % o) for c, p, o in JOBS])


@pytest.fixture
def held_collector(pool, tmp_path):
    """The pool's collector, which holds every query until the file
    `release` exists; no records, and no local tovrin address file, so a
    lookup of the local tovrin asks it."""
    release = tmp_path / "release"
    daemon = pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % (tmp_path / "none"),
                                "TEST_COLLECTOR_HOLD_FILE=%s" % release], subsystem="COLLECTOR", name="held")
    pool.configure(TOVRIN_ADDRESS_FILE=str(tmp_path / "absent"), TOVRIN_SUPER_ADDRESS_FILE=str(tmp_path / "absent"))
    (tmp_path / "none").write_text("")
    yield daemon, release
    release.write_text("")


@pytest.fixture
def free_collector(pool, tmp_path):
    """A second collector that answers at once, with one record."""
    records = tmp_path / "records"
    records.write_text('MyType = "Scheduler"\nName = "x"\nMyAddress = "<127.0.0.1:9001>"\n***\n')
    return pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % records], name="free")


# ---------------------------------------------------------------- the cache switch

SWITCH_CALLS = {
    "collector query": "varkel.Collector(FREE).query()",
    "collector locate": "varkel.Collector(FREE).locate(varkel.DaemonTypes.Tovrin, 'x')",
    "tovrin query": "varkel.Tovrin(lodax.Lodax({'MyAddress': TOVRIN})).query()",
    "tovrin xquery": "list(varkel.Tovrin(lodax.Lodax({'MyAddress': TOVRIN})).xquery())",
    "ping": "varkel.SecMan().ping(TOVRIN)",
    "param read": "varkel.param.get('COLLECTOR_HOST')",
}


@pytest.mark.parametrize("start", ["off", "on"])
@pytest.mark.parametrize("call", sorted(SWITCH_CALLS))
def test_switching_the_cache_while_a_thread_holds_the_section_never_deadlocks(varkel, pool, tmp_path, run_python,
                                                                              held_collector, free_collector,
                                                                              jobs_file, call, start):
    held, release = held_collector
    daemon = start_job_queue(pool, tmp_path, jobs_file)
    out = run_child(run_python, pool, """\
        FREE = %r
        TOVRIN = %r
        switch_cache(%r == "on")
        errors, entered, done = [], [], []

        def call_module():
            entered.append(1)
            try:
                for _ in range(5):
                    %s
                done.append(1)
            except Exception as error:
                errors.append(repr(error))

        # The holder's query waits for the held collector inside the
        # section; the switch and the calls queue behind it.
        holder = threading.Thread(target=lambda: varkel.Collector().query())
        holder.start()
        assert wait_for(%r, "collector query held")
        switcher = threading.Thread(target=switch_cache, args=(%r != "on",))
        callers = [threading.Thread(target=call_module) for _ in range(6)]
        switcher.start()
        for caller in callers:
            caller.start()
        deadline = time.monotonic() + 60
        while len(entered) < len(callers) and time.monotonic() < deadline:
            time.sleep(0.01)
        # This thread ran while the holder was inside: no wait kept the
        # interpreter lock.
        print(holder.is_alive())
        open(%r, "w").close()
        for thread in [holder, switcher] + callers:
            thread.join()
        print(len(done), errors == [] or errors[0])
        """ % (free_collector.host_port, daemon.contact, start, SWITCH_CALLS[call], str(held.log_file), start,
               str(release)))
    assert out == ["True", "6", "True"]


# ---------------------------------------------------------------- waits for a collector

# Each call asks the held collector; the test's main thread must run while
# the call waits (it then sees the call still inside).
COLLECTOR_WAITS = {
    "Tovrin()": "varkel.Tovrin()",
    "locate of the local tovrin": "varkel.Collector().locate(varkel.DaemonTypes.Tovrin)",
    "locate by name": "varkel.Collector().locate(varkel.DaemonTypes.Tovrin, 'x')",
    "locateAll": "varkel.Collector().locateAll(varkel.DaemonTypes.Tovrin)",
    "query": "varkel.Collector().query()",
}


@pytest.mark.parametrize("cache", ["off", "on"])
@pytest.mark.parametrize("call", sorted(COLLECTOR_WAITS))
def test_a_wait_for_the_collector_lets_other_threads_run(varkel, pool, run_python, held_collector, call, cache):
    daemon, release = held_collector
    out = run_child(run_python, pool, """\
        switch_cache(%r == "on")
        inside = [True]

        def ask():
            try:
                %s
            except Exception:
                pass
            inside[0] = False

        asker = threading.Thread(target=ask)
        asker.start()
        # The collector holds the query until the release exists: this
        # thread sees the hold while the asker is still inside only if the
        # asker's wait lets it run.
        held = wait_for(%r, "collector query held")
        print(held, inside[0])
        open(%r, "w").close()
        asker.join()
        """ % (cache, COLLECTOR_WAITS[call], str(daemon.log_file), str(release)))
    assert out == ["True", "True"]


# ---------------------------------------------------------------- fork

FORKED_CHILD_CALLS = {
    "os.fork": """\
        pid = os.fork()
        if pid == 0:
            try:
                print("child", len(varkel.Collector(FREE).query()), flush=True)
            finally:
                os._exit(0)
        if not child_ended(pid):
            print("child hung")
        """,
    "multiprocessing.Pool": """\
        import multiprocessing

        def count_records(address):
            return len(varkel.Collector(address).query())

        with multiprocessing.get_context("fork").Pool(2) as workers:
            try:
                print("child", sum(workers.map_async(count_records, [FREE] * 4).get(timeout=60)))
            except multiprocessing.TimeoutError:
                print("child hung")
                workers.terminate()
        """,
}


@pytest.mark.parametrize("form", sorted(FORKED_CHILD_CALLS))
def test_a_child_forked_while_a_thread_is_inside_a_call_can_use_the_module(varkel, pool, run_python,
                                                                             held_collector, free_collector, form):
    daemon, release = held_collector
    # A thread inside a collector query holds the module's section at the
    # fork.
    setup = textwrap.dedent("""\
        FREE = %r
        asker = threading.Thread(target=lambda: varkel.Collector().query())
        asker.start()
        assert wait_for(%r, "collector query held")
        """) % (free_collector.host_port, str(daemon.log_file))
    finish = 'open(%r, "w").close()\nasker.join()\n' % str(release)
    out = run_child(run_python, pool, setup + textwrap.dedent(FORKED_CHILD_CALLS[form]) + finish)
    expected = {"os.fork": ["child", "1"], "multiprocessing.Pool": ["child", "4"]}[form]
    assert out == expected


def test_a_forked_child_opens_its_own_job_queue_connection(varkel, pool, tmp_path, run_python):
    # The child is forked while the parent's connection is open and goes on
    # once the parent has committed and closed it (the test daemon serves
    # one session at a time): the parent's connection is not the child's.
    daemon, record = start_tovrin(pool, tmp_path)
    out = run_child(run_python, pool, """\
        location = lodax.Lodax({"MyAddress": %r})
        tovrin = varkel.Tovrin(location)
        go_on, told = os.pipe()
        with tovrin.transaction():
            pid = os.fork()
            if pid == 0:
                try:
                    os.read(go_on, 1)
                    own = varkel.Tovrin(location)
                    with own.transaction():
                        own.edit(["1.1"], "Note", "2")
                    print("child committed", flush=True)
                except Exception as error:
                    print("child failed", repr(error), flush=True)
                finally:
                    os._exit(0)
            tovrin.edit(["1.0"], "Note", "1")
        print("parent committed", flush=True)
        os.write(told, b"x")
        os.waitpid(pid, 0)
        """ % daemon.contact)
    assert out == ["parent", "committed", "child", "committed"]
    # Two sessions, each committed on its own connection.
    assert lines_of(record, "command") == ["1112", "1112"]
    assert lines_of(record, "text") == ["1", "Note", "2", "Note"]


def test_a_child_forked_while_a_thread_writes_a_debug_line_can_log(varkel, pool, run_python):
    child = run_python(CHILD_PRELUDE + textwrap.dedent("""\
        varkel.param["TOOL_DEBUG"] = "D_ALWAYS"
        varkel.enable_debug()
        held_out, held_in = os.pipe()
        release_out, release_in = os.pipe()
        writer = threading.Thread(target=varkel._test_hold_debug_log_write, args=(held_in, release_out))
        writer.start()
        os.read(held_out, 1)
        # The writer is inside its line now, holding the log.
        pid = os.fork()
        if pid == 0:
            try:
                varkel.log(varkel.LogLevel.Always, "the child's line")
                print("child logged", flush=True)
            finally:
                os._exit(0)
        if not child_ended(pid):
            print("child hung")
        os.write(release_in, b"x")
        writer.join()
        """), env={"VARKEL_CONFIG": str(pool.config_file)})
    assert (child.returncode, child.stdout) == (0, "child logged\n"), child.stderr
    # The line the writer was in the middle of at the fork is no reason to
    # drop the child's.
    assert "the child's line" in child.stderr


def test_a_debug_line_blocked_on_its_output_lets_other_threads_run(varkel, pool, run_python):
    # One line longer than the pipe that is the log's output: its write stops
    # once the pipe is full, and only this interpreter's main thread can
    # empty it.  The alarm ends a child whose writer kept the interpreter lock.
    child = run_python(CHILD_PRELUDE + textwrap.dedent("""\
        import fcntl, signal, struct, termios
        signal.alarm(60)
        log_out, log_in = os.pipe()
        capacity = fcntl.fcntl(log_in, 1032)  # F_GETPIPE_SZ
        os.dup2(log_in, 2)
        varkel.param["TOOL_DEBUG"] = "D_ALWAYS"
        varkel.enable_debug()
        writer = threading.Thread(target=varkel.log, args=(varkel.LogLevel.Always, "x" * (4 * capacity)))
        writer.start()
        def waiting():
            return struct.unpack("i", fcntl.ioctl(log_out, termios.FIONREAD, b"0000"))[0]
        while waiting() < capacity:
            time.sleep(0.01)
        print("the main thread ran while the line waited", flush=True)
        os.set_blocking(log_out, False)
        while writer.is_alive():
            try:
                os.read(log_out, capacity)
            except BlockingIOError:
                time.sleep(0.01)
        writer.join()
        """), env={"VARKEL_CONFIG": str(pool.config_file)})
    assert (child.returncode, child.stdout) == (0, "the main thread ran while the line waited\n"), child.stderr


def test_ctrl_c_ends_a_wait_in_a_child_forked_from_another_thread(varkel):
    # The grandchild is forked by a thread that is not its parent's main
    # thread; it waits on a peer that reads the request and never answers.
    code = textwrap.dedent("""\
        import os, signal, threading
        import varkel
        signal.signal(signal.SIGINT, signal.default_int_handler)
        varkel.param["DAEMON_COMMAND_TIMEOUT"] = "3600"

        def fork_and_ping():
            pid = os.fork()
            if pid == 0:
                try:
                    print(os.getpid(), flush=True)
                    varkel.SecMan().ping("<127.0.0.1:%d>")
                    print("returned", flush=True)
                except KeyboardInterrupt:
                    print("interrupted", flush=True)
                finally:
                    os._exit(0)
            os.waitpid(pid, 0)

        forker = threading.Thread(target=fork_and_ping)
        forker.start()
        forker.join()
        """)
    with socket.socket() as peer:
        peer.bind(("127.0.0.1", 0))
        peer.listen(1)
        peer.settimeout(60)
        child = subprocess.Popen([sys.executable, "-c", code % peer.getsockname()[1]], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        grandchild = None
        try:
            grandchild = int(child.stdout.readline())
            connection, _ = peer.accept()
            with connection:
                connection.settimeout(60)
                # The request has arrived: the grandchild waits for the reply.
                assert connection.recv(1)
                os.kill(grandchild, signal.SIGINT)
                out, err = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                if grandchild is not None:
                    os.kill(grandchild, signal.SIGKILL)
                child.kill()
                child.communicate()
    assert (child.returncode, out) == (0, "interrupted\n"), err


# ---------------------------------------------------------------- subinterpreters

@pytest.mark.parametrize("order", ["created before the import", "created after the import"])
def test_a_subinterpreter_never_aborts_the_process(varkel, pool, tmp_path, run_python, jobs_file, order):
    daemon = start_job_queue(pool, tmp_path, jobs_file)
    code = """\
        import _xxsubinterpreters as interpreters
        sub = interpreters.create()
        probe = "try:\\n    import NAME\\n    print('imported', flush=True)\\nexcept ImportError:\\n    print('refused', flush=True)\\n"
        interpreters.run_string(sub, probe.replace("NAME", "lodax"))
        interpreters.run_string(sub, probe.replace("NAME", "varkel"))
        sys.stdout.flush()
        tovrin = varkel.Tovrin(lodax.Lodax({"MyAddress": %r}))
        print(len(tovrin.query()), len(list(tovrin.xquery())), "ping" if varkel.SecMan().ping(%r) is not None else "")
        """ % (daemon.contact, daemon.contact)
    if order == "created before the import":
        # The prelude imports the modules; here the subinterpreter comes
        # first and the modules after it.
        prelude, rest = CHILD_PRELUDE.split("import lodax, varkel\n", 1)
        child = run_python(prelude + textwrap.dedent(code).replace(
            "sub = interpreters.create()\n", "sub = interpreters.create()\nimport lodax, varkel\n") + rest,
            env={"VARKEL_CONFIG": str(pool.config_file)})
    else:
        child = run_python(CHILD_PRELUDE + textwrap.dedent(code), env={"VARKEL_CONFIG": str(pool.config_file)})
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["refused", "refused", str(len(JOBS)), str(len(JOBS)), "ping"]


# ---------------------------------------------------------------- Ctrl-C in a transaction

# What the block does, and the operation the daemon stalls at (counted
# from the session's first): a submission inside the block waits for its
# new cluster; an edit (sent without acknowledgement) leaves the wait to
# the commit at the block's end.
TRANSACTION_BLOCKS = {
    "a submission inside the block": ("tovrin.submit(lodax.Lodax(), 1)", "1"),
    "the commit at the block's end": ("tovrin.edit(['1.0'], 'Note', '1')", "2"),
}


@pytest.mark.parametrize("block", sorted(TRANSACTION_BLOCKS))
def test_ctrl_c_inside_a_transaction_ends_it_without_waiting_for_the_daemon(varkel, pool, tmp_path,
                                                                             interrupt_when_waiting, block):
    operation, stall_at = TRANSACTION_BLOCKS[block]
    released = tmp_path / "released"
    daemon, record = start_tovrin(pool, tmp_path, "TEST_TOVRIN_STALL_AT=" + stall_at,
                                  "TEST_TOVRIN_RELEASE_FILE=%s" % released, "TEST_TOVRIN_STALL_SECONDS=3600")
    try:
        # The deadline is far beyond the fixture's bound: an exit that
        # waited for an abort's reply would not end in time.
        code, out, err = interrupt_when_waiting(textwrap.dedent("""\
            import lodax, varkel
            varkel.param["Q_QUERY_TIMEOUT"] = "3600"
            tovrin = varkel.Tovrin(lodax.Lodax({"MyAddress": %r}))
            try:
                with tovrin.transaction():
                    print("waiting", flush=True)
                    %s
                print("committed")
            except KeyboardInterrupt:
                print("interrupted")
            """) % (daemon.contact, operation), env={"VARKEL_CONFIG": str(pool.config_file)})
    finally:
        released.write_text("")
    assert (code, out) == (0, "interrupted\n"), err
    assert daemon.wait_for_log("job-queue session released\n")
    # No abort was sent after the interrupt (a commit already sent is the
    # daemon's to serve).
    assert str(ABORT) not in lines_of(record, "op")


# ---------------------------------------------------------------- the ping loop

def test_repeated_pings_keep_the_session_cache_bounded(varkel, pool, tmp_path):
    daemon, _ = start_tovrin(pool, tmp_path)
    manager = varkel.SecMan()
    manager.ping(daemon.contact)
    first = varkel._test_session_counts()
    for _ in range(50):
        manager.ping(daemon.contact)
    assert varkel._test_session_counts() == first


# ---------------------------------------------------------------- a silent daemon

def test_a_query_to_a_silent_tovrin_ends_at_its_connect_timeout(varkel, run_python, silent_port):
    # Q_QUERY_TIMEOUT is far beyond run_python's bound: the query's own
    # connect timeout (20 s) ends it.
    child = run_python(textwrap.dedent("""\
        import lodax, varkel
        varkel.param["Q_QUERY_TIMEOUT"] = "3600"
        try:
            varkel.Tovrin(lodax.Lodax({"MyAddress": "<127.0.0.1:%d>"})).query()
        except OSError as error:
            print("20 s" in str(error), "127.0.0.1:%d" in str(error))
        """) % (silent_port, silent_port))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["True", "True"]
