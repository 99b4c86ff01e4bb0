"""Reading job event logs from Python: JobEventLog and its JobEvents, the
older read_events iterator, and the system's file locks taken with lock.

Logs are real files written here in the text form of the event log; waits
are checked against conditions (a step that returns, an event that
arrives) with generous deadlines, never against sleeps."""
import ast
import os
import pathlib
import subprocess
import sys
import threading
import time
import warnings

import pytest

# A step that must not wait for the file to grow finishes long before this.
GENEROUS = 60


def event_text(number, cluster, proc, body):
    return "%03d (%03d.%03d.000) 2024-03-04 05:06:07 %s\n...\n" % (number, cluster, proc, body)


SUBMIT = event_text(0, 12, 0, "Job submitted from host: <127.0.0.1:40001>")
EXECUTE = event_text(1, 12, 0, "Job executing on host: <127.0.0.1:40002>")
GENERIC = event_text(8, 12, 1, "Global event log opened")


def append(path, text):
    with open(path, "a") as log:
        log.write(text)


class Step:
    """One call of fn in a thread of its own; wait() gives what it returned
    or raised once it finished (the test fails when it never does)."""

    def __init__(self, fn):
        self.result = None
        self.error = None
        self._thread = threading.Thread(target=self._run, args=(fn,), daemon=True)
        self._thread.start()

    def _run(self, fn):
        try:
            self.result = fn()
        except BaseException as error:  # handed to the test
            self.error = error

    def done(self):
        return not self._thread.is_alive()

    def wait(self, limit=GENEROUS):
        self._thread.join(limit)
        assert not self._thread.is_alive(), "the step did not finish"
        return self


def next_or_stop(iterator):
    try:
        return next(iterator)
    except StopIteration:
        return None


@pytest.fixture
def log_path(tmp_path):
    path = tmp_path / "job.log"
    path.write_text(SUBMIT + EXECUTE)
    return str(path)


# --- JobEventLog


def test_missing_log_raises_os_error(varkel, tmp_path):
    with pytest.raises(OSError, match="JobEventLog not initialized"):
        varkel.JobEventLog(str(tmp_path / "absent.log"))


def test_events_zero_reads_what_is_there_then_stops_and_resumes(varkel, log_path):
    log = varkel.JobEventLog(log_path)
    step = Step(lambda: [(e.type, e.cluster, e.proc) for e in log.events(0)]).wait()
    assert step.error is None
    assert step.result == [(varkel.JobEventType.SUBMIT, 12, 0), (varkel.JobEventType.EXECUTE, 12, 0)]
    # The log keeps its place: an appended event is the next one.
    append(log_path, GENERIC)
    event = Step(lambda: next(log.events(0))).wait().result
    assert (event.type, event.cluster, event.proc) == (varkel.JobEventType.GENERIC, 12, 1)
    assert isinstance(Step(lambda: next(log)).wait().error, StopIteration)


@pytest.mark.parametrize("stop_after", [0, -3])
def test_deadline_already_passed_never_waits(varkel, log_path, stop_after):
    log = varkel.JobEventLog(log_path)
    assert log.events(stop_after) is log
    step = Step(lambda: list(log)).wait()
    assert step.error is None and len(step.result) == 2


@pytest.mark.parametrize("bad", ["x", 2**40, 1.5])
def test_bad_deadline_raises_and_keeps_the_old_one(varkel, log_path, bad):
    log = varkel.JobEventLog(log_path)
    log.events(0)
    with pytest.raises(RuntimeError, match="deadline must be an integer"):
        log.events(bad)
    with pytest.raises(RuntimeError, match="deadline must be an integer"):
        log.events(stop_after=bad)
    # Still the deadline of events(0): the end comes without a wait.
    assert len(Step(lambda: list(log)).wait().result) == 2


def test_deadline_in_seconds_ends_the_wait(varkel, log_path):
    log = varkel.JobEventLog(log_path)
    started = time.monotonic()
    events = Step(lambda: list(log.events(2))).wait().result
    assert len(events) == 2
    assert time.monotonic() - started >= 1.5


@pytest.mark.parametrize("stop_after", [None, 10**8])
def test_following_waits_until_the_log_grows(varkel, log_path, stop_after):
    log = varkel.JobEventLog(log_path)
    log.events(5)
    log.events(stop_after)  # None removes the deadline; 10**8 s is clamped
    assert len([next(log), next(log)]) == 2
    step = Step(lambda: next(log))
    # The step is waiting (a deadline that overflowed would have ended it).
    time.sleep(0.3)
    assert not step.done()
    append(log_path, GENERIC)
    step.wait()
    assert step.error is None and step.result.type == varkel.JobEventType.GENERIC


def test_one_log_followed_forever_holds_up_no_other(varkel, tmp_path, log_path):
    followed = str(tmp_path / "followed.log")
    open(followed, "w").close()
    forever = varkel.JobEventLog(followed)
    waiting = Step(lambda: next(forever))
    other = varkel.JobEventLog(log_path)
    read = Step(lambda: [e.type for e in other.events(0)]).wait()
    assert read.error is None and read.result == [0, 1]
    assert not waiting.done()
    append(followed, SUBMIT)
    assert waiting.wait().result.type == varkel.JobEventType.SUBMIT


# A thread holds the lock every log reads under (as a read in progress
# does) when the process forks; the child reads a log of its own, and ends
# by SIGALRM if that read waits for the lock the thread it lacks holds.
FORK_WHILE_READING = """\
import os, signal, threading, time
import varkel

HELD, RELEASE, PLAIN = %r, %r, %r
holder = threading.Thread(target=varkel._test_hold_event_log_read_lock, args=(HELD, RELEASE))
holder.start()
deadline = time.monotonic() + 60
while not os.path.exists(HELD):
    assert time.monotonic() < deadline, "the lock was never taken"
    time.sleep(0.01)
pid = os.fork()
if pid == 0:
    signal.alarm(60)
    try:
        print("child", [int(event.type) for event in varkel.JobEventLog(PLAIN).events(0)], flush=True)
    finally:
        os._exit(0)
print("child ended", os.waitpid(pid, 0)[1])
open(RELEASE, "w").close()
holder.join()
"""


def test_a_child_forked_while_a_thread_reads_a_log_reads_logs(varkel, tmp_path, log_path, run_python):
    script = FORK_WHILE_READING % (str(tmp_path / "held"), str(tmp_path / "release"), log_path)
    done = run_python(script)
    assert done.stdout.splitlines() == ["child [0, 1]", "child ended 0"], done.stderr


def descriptors_open_on(path):
    """How many of this process's file descriptors name path."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink("/proc/self/fd/" + fd) == path
        except OSError:  # the listing's own descriptor, gone by now
            pass
    return count


def rename_away(path):
    os.rename(path, path + ".1")
    with open(path, "w") as log:
        log.write(GENERIC)


def replace_in_place(path):
    os.unlink(path)
    with open(path, "w") as log:
        log.write(GENERIC + GENERIC)


def cut_back(path):
    os.truncate(path, len(SUBMIT))


@pytest.mark.parametrize("change", [rename_away, replace_in_place, cut_back])
@pytest.mark.parametrize("stop_after", [0, None])
def test_a_log_rotated_away_raises_naming_it(varkel, log_path, change, stop_after):
    """A log renamed away, replaced or cut back under a JobEventLog: the
    next read says so once, naming the file, rather than wait for an event
    that will never come into the file it follows; then the iteration ends
    for good, so a caller's loop ends instead of meeting the error again."""
    log = varkel.JobEventLog(log_path)
    log.events(stop_after)
    assert [e.type for e in (next(log), next(log))] == [varkel.JobEventType.SUBMIT, varkel.JobEventType.EXECUTE]
    change(log_path)
    step = Step(lambda: next(log)).wait()
    assert isinstance(step.error, OSError), step.error
    assert log_path in str(step.error)
    # The log does not start over in another file, and says so no more.
    assert isinstance(Step(lambda: next(log)).wait().error, StopIteration)
    append(log_path, SUBMIT)
    assert Step(lambda: list(log)).wait().result == []


@pytest.mark.parametrize(
    "damage",
    [b"garbage that is no event\n", b"\0" * 4096, b"...\n", bytes(range(1, 10)) + b"\x0b\x0c" + bytes(range(14, 67))],
    ids=["garbage line", "NUL bytes", "stray closing line", "bytes without a line feed"],
)
def test_damage_before_the_first_event_is_one_bad_event(varkel, tmp_path, damage):
    """Damage before the first event is reported as one bad event; the
    events after it are read, not hidden."""
    path = tmp_path / "job.log"
    path.write_bytes(damage + (SUBMIT + EXECUTE).encode())
    log = varkel.JobEventLog(str(path))
    log.events(0)
    with pytest.raises(OSError):
        next(log)
    assert [e.type for e in log] == [varkel.JobEventType.SUBMIT, varkel.JobEventType.EXECUTE]


def test_with_and_close_release_the_file(varkel, log_path):
    with varkel.JobEventLog(log_path) as log:
        assert not log.closed
        assert next(log.events(0)).type == varkel.JobEventType.SUBMIT
        assert descriptors_open_on(log_path) >= 1
    assert log.closed and descriptors_open_on(log_path) == 0
    with pytest.raises(ValueError, match="^I/O operation on closed JobEventLog$"):
        next(log)
    log.close()  # again: nothing happens
    # A block that raises closes the log too, and its exception goes on.
    with pytest.raises(KeyError, match="inside"):
        with varkel.JobEventLog(log_path) as other:
            raise KeyError("inside")
    assert other.closed and descriptors_open_on(log_path) == 0


def test_close_ends_a_wait_in_another_thread(varkel, tmp_path):
    followed = str(tmp_path / "followed.log")
    open(followed, "w").close()
    log = varkel.JobEventLog(followed).events(None)
    waiting = Step(lambda: next(log))
    log.close()
    assert isinstance(waiting.wait().error, ValueError)


def test_reprs_say_which_log_and_which_event(varkel, log_path):
    log = varkel.JobEventLog(log_path)
    assert repr(log) == "<JobEventLog %r>" % log_path
    submit, execute = list(log.events(0))
    assert repr(submit) == "JobEvent(type=SUBMIT, cluster=12, proc=0, timestamp=%d)" % submit.timestamp
    assert repr(execute).startswith("JobEvent(type=EXECUTE, cluster=12, proc=0, ")
    log.close()
    assert repr(log) == "<closed JobEventLog %r>" % log_path


def test_str_of_an_event_is_its_record(varkel, log_path):
    import lodax
    submit = next(varkel.JobEventLog(log_path).events(0))
    record = lodax.Lodax(str(submit))
    assert dict(record.items()) == dict(submit.items())
    assert record["Cluster"] == 12 and record["MyType"] == "SubmitEvent"


def test_ctrl_c_ends_a_wait_without_deadline(varkel, log_path, interrupt_when_waiting):
    code, out, err = interrupt_when_waiting(
        "import varkel\n"
        "log = varkel.JobEventLog(%r).events(None)\n"
        "next(log); next(log)\n"
        "print('waiting', flush=True)\n"
        "try:\n"
        "    next(log)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n" % log_path)
    assert (code, out) == (0, "interrupted\n"), err


def test_job_event_record(varkel, log_path):
    event = next(varkel.JobEventLog(log_path).events(0))
    assert event.type == varkel.JobEventType.SUBMIT == 0
    assert isinstance(event.type, varkel.JobEventType)
    assert event.timestamp == int(time.mktime((2024, 3, 4, 5, 6, 7, 0, 0, -1)))
    for name in ("Cluster", "cluster", "CLUSTER"):
        assert name in event and event.has_key(name)
        assert event[name] == event.get(name) == 12
    assert event["SubmitHost"] == "<127.0.0.1:40001>"
    assert event.get("Absent") is None and event.get("Absent", 7) == 7
    with pytest.raises(KeyError, match="Absent"):
        event["Absent"]
    keys = event.keys()
    assert {"EventTypeNumber", "MyType", "EventTime", "Cluster", "Proc", "Subproc"} <= set(keys)
    assert len(event) == len(keys) and list(event) == keys == list(event.iterkeys())
    assert event.values() == [event[k] for k in keys] == list(event.itervalues())
    assert event.items() == list(zip(keys, event.values())) == list(event.iteritems())


def test_job_event_type_members_stay_inside(varkel):
    assert varkel.JobEventType.NONE == 39 and varkel.JobEventType.FACTORY_RESUMED == 38
    assert not hasattr(varkel, "SUBMIT")
    with pytest.raises(RuntimeError):
        varkel.JobEvent()


# --- read_events and EventIterator


def read_events(varkel, *args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        iterator = varkel.read_events(*args)
    assert [str(w.message) for w in caught if w.category is DeprecationWarning] == [
        "read_events is deprecated; use JobEventLog instead.",
        "EventIterator is deprecated; use JobEventLog instead.",
    ]
    return iterator


@pytest.mark.parametrize("by_path", [True, False])
def test_iterator_stops_at_the_end_until_the_file_grows(varkel, log_path, by_path):
    source = log_path if by_path else open(log_path)
    events = read_events(varkel, source)
    assert iter(events) is events
    assert [(e["EventTypeNumber"], e["Cluster"]) for e in events] == [(0, 12), (1, 12)]
    assert next_or_stop(events) is None and next_or_stop(events) is None
    append(log_path, GENERIC)
    assert next(events)["EventTypeNumber"] == 8
    assert next_or_stop(events) is None


def test_iterator_poll_and_wait(varkel, log_path):
    events = read_events(varkel, log_path, False)
    assert events.watch() == -1 and events.use_inotify is False
    assert events.setBlocking(True) is False and events.setBlocking(False) is True
    assert events.poll(0)["EventTypeNumber"] == 0
    assert events.poll(timeout=0)["EventTypeNumber"] == 1
    assert Step(lambda: events.poll(0)).wait().result is None
    started = time.monotonic()
    assert Step(lambda: events.poll(2500)).wait().result is None
    assert time.monotonic() - started >= 2.4
    # A poll without limit returns once the file grows.
    polling = Step(lambda: events.poll())
    append(log_path, GENERIC)
    assert polling.wait().result["EventTypeNumber"] == 8
    # A blocking step waits for the next event once the end was met.
    events.setBlocking(True)
    assert next_or_stop(events) is None
    blocked = Step(lambda: next(events))
    append(log_path, SUBMIT)
    assert blocked.wait().result["EventTypeNumber"] == 0


def test_iterator_over_empty_file_never_waits(varkel, tmp_path):
    path = tmp_path / "empty.log"
    path.write_text("")
    events = read_events(varkel, str(path))
    events.setBlocking(True)
    assert isinstance(Step(lambda: next(events)).wait().error, StopIteration)
    assert Step(events.wait).wait().error is None


@pytest.mark.parametrize("source, failing_steps", [("missing", 2), (None, 2), ("garbage", 1)])
def test_iterator_without_events_to_parse(varkel, tmp_path, source, failing_steps):
    if source == "missing":
        source = str(tmp_path / "absent.log")
    elif source == "garbage":
        source = str(tmp_path / "garbage.log")
        open(source, "w").write("this is no event\n...\n")
    events = read_events(varkel, source)
    for _ in range(failing_steps):
        with pytest.raises(ValueError, match="Unable to parse input stream into a Varkel event."):
            next(events)
    if failing_steps == 1:  # the reader passed over what it could not parse
        assert next_or_stop(events) is None


def test_read_events_refuses_other_objects(varkel):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(TypeError):
            varkel.read_events(object())


# --- file locks

COUNTER_LOOP = """
import sys, varkel
path, rounds = sys.argv[1], int(sys.argv[2])
for _ in range(rounds):
    with open(path, "r+") as f:
        with varkel.lock(f, varkel.LockType.WriteLock):
            value = int(f.read() or 0)
            f.seek(0)
            f.write(str(value + 1))
            f.flush()
"""


def test_lock_excludes_other_processes(varkel, tmp_path):
    counter = tmp_path / "counter"
    counter.write_text("0")
    rounds = 200
    env = dict(os.environ)
    children = [
        subprocess.Popen([sys.executable, "-c", COUNTER_LOOP, str(counter), str(rounds)], env=env)
        for _ in range(2)
    ]
    assert [child.wait(timeout=120) for child in children] == [0, 0]
    assert counter.read_text() == str(2 * rounds)


@pytest.mark.parametrize("kind", ["ReadLock", "WriteLock"])
def test_lock_threads_take_turns(varkel, tmp_path, kind):
    counter = tmp_path / "counter"
    counter.write_text("0")
    rounds = 50

    def bump():
        for _ in range(rounds):
            with open(counter, "r+") as f:
                with varkel.lock(f, getattr(varkel.LockType, kind)) as held:
                    assert isinstance(held, varkel.FileLock)
                    value = int(f.read())
                    time.sleep(0.001)  # invites the other thread in
                    f.seek(0)
                    f.write(str(value + 1))
                    f.flush()

    steps = [Step(bump) for _ in range(2)]
    assert [step.wait(120).error for step in steps] == [None, None]
    assert counter.read_text() == str(2 * rounds)


def test_lock_refuses_objects_it_cannot_lock(varkel):
    with pytest.raises(TypeError, match="LockFile must be used with a file object."):
        varkel.lock(object(), varkel.LockType.WriteLock)

    class Unnamed:
        def fileno(self):
            return 0

    with pytest.raises(TypeError, match="LockFile must be used with a file object that has a name."):
        varkel.lock(Unnamed(), varkel.LockType.WriteLock)


def test_lock_reraises_and_releases(varkel, tmp_path):
    path = tmp_path / "locked"
    path.write_text("")
    with open(path) as f:
        held = varkel.lock(f, varkel.LockType.WriteLock)
        with pytest.raises(ValueError, match="inside"):
            with held:
                raise ValueError("inside")
        # Released: another open of the file takes the lock at once, and
        # the same FileLock can be entered again.
        with open(path) as g:
            assert Step(lambda: varkel.lock(g, varkel.LockType.WriteLock).__enter__().__exit__(None, None, None)).wait().result
        with held:
            pass


def stub_members(class_name):
    """The members the type stub gives an enumeration, in its order (its
    names and values tables aside)."""
    stub = pathlib.Path(__file__).resolve().parents[2] / "src" / "python-bindings" / "stubs" / "varkel.pyi"
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.ClassDef) and node.name == class_name:
            return [item.target.id for item in node.body
                    if isinstance(item, ast.AnnAssign) and item.target.id not in ("names", "values")]
    raise AssertionError("the stub has no class " + class_name)


def test_job_event_types_are_the_event_kinds_of_the_stub_numbered_in_order(varkel):
    """The enumeration comes from the event kinds of the library; the stub
    is written by hand and must name the same members in number order."""
    by_number = sorted(varkel.JobEventType.values.items())
    assert [number for number, _ in by_number] == list(range(len(by_number)))
    assert [member.name for _, member in by_number] == stub_members("JobEventType")
    assert varkel.JobEventType.NONE == len(by_number) - 1

