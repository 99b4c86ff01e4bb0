# Reading the job queue from Python: Tovrin.query, xquery and history against
# a test daemon started as a child on loopback, and poll over several
# streaming queries.  The daemon's log shows what reached it; its stall knob
# holds a reply at a chosen record until the test lets it go, so nothing
# here depends on timing.
import os
import re
import resource
import select
import socket
import textwrap
import threading
import time
import warnings

import lodax
import pytest

JOBS = [(1, 0, "alice"), (1, 1, "alice"), (2, 0, "bob"), (3, 0, "carol"), (4, 0, "alice")]
# Generous: a loaded machine is slow, and a wait ends as soon as it can.
WAIT_MS = 30000
# The state of a TCP socket that received its peer's close (TCP_INFO's first byte).
TCP_CLOSE_WAIT = 8


def write_records(path, records):
    """Job records in long form, separated by an empty line."""
    blocks = []
    for record in records:
        blocks.append("\n".join("%s = %s" % (name, value) for name, value in record.items()))
    path.write_text("\n\n".join(blocks) + "\n")
    return path


def job(cluster, proc, owner='"alice"', **extra):
    record = {"ClusterId": cluster, "ProcId": proc, "Owner": owner, "JobStatus": 1}
    record.update(extra)
    return record


@pytest.fixture
def jobs_file(tmp_path):
    return write_records(tmp_path / "jobs", [job(c, p, '"%s"' % o) for c, p, o in JOBS])


@pytest.fixture(params=["claimtobe", "pool password with encryption"])
def any_pool(request):
    return request.getfixturevalue("pool" if request.param == "claimtobe" else "password_pool")


def start(pool, tmp_path, records, *settings, profile=None):
    """A test daemon serving the records, as the pool's job-queue daemon."""
    release = tmp_path / "release"
    return pool.start_daemon(["TEST_JOBQUEUE_RECORDS=%s" % records, "TEST_JOBQUEUE_RELEASE_FILE=%s" % release]
                             + list(settings), profile=profile, subsystem="TOVRIN")


def release(tmp_path):
    (tmp_path / "release").write_text("")


def tovrin_at(varkel, daemon, **extra):
    return varkel.Tovrin(lodax.Lodax(dict(MyAddress=daemon.contact, **extra)))


@pytest.fixture(params=["cache off", "cache on"])
def expression_cache(request, varkel):
    """The test once with the expression cache off and once with it on.
    With it on, a call holds the interpreter lock throughout, which it must
    still let go of while it waits for a daemon."""
    def switch(on):
        with warnings.catch_warnings():
            varkel.param["ENABLE_LODAX_CACHING"] = "true" if on else "false"
            varkel.enable_lodax_extensions()
    switch(request.param == "cache on")
    yield request.param
    switch(False)


def run_threads(works, errors):
    """Runs each work in a thread of its own and waits for all; none may
    hang, and none may have reported an error (with its notes)."""
    workers = [threading.Thread(target=work) for work in works]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(600)
    assert not any(worker.is_alive() for worker in workers)
    assert [(str(e), getattr(e, "__notes__", None)) for e in errors] == []


def beside_job_queue_sessions(varkel, daemon, jobs, call, rounds):
    """Two threads edit the jobs in transactions on handles of their own
    beside two threads that make the call, each `rounds` times; answers
    what the calls answered.  None may fail or time out: another thread's
    session holding the process's one connection is a refusal, never a
    wait."""
    errors, answers = [], []

    def edit():
        other = tovrin_at(varkel, daemon)
        for round in range(rounds):
            try:
                with other.transaction():
                    for job in jobs:
                        other.edit([job], "Note", str(round))
            except RuntimeError as error:
                if "Failed to connect to tovrin." not in str(error) or "within" in str(error):
                    errors.append(error)

    def call_often():
        try:
            for _ in range(rounds):
                answers.append(call())
        except Exception as error:  # reported by run_threads
            errors.append(error)

    run_threads([edit, edit, call_often, call_often], errors)
    return answers


def wait_readable(query):
    poller = select.poll()
    poller.register(query.watch(), select.POLLIN)
    assert poller.poll(WAIT_MS), "no reply within %s ms" % WAIT_MS


def ids(records):
    return [(r["ClusterId"], r["ProcId"]) for r in records]


def drain(query):
    """Every record left, read whenever the socket has something."""
    got = []
    while not query.done():
        wait_readable(query)
        got.extend(query.nextAdsNonBlocking())
    return got


def stalled_query(pool, varkel, records, tmp_path):
    """An xquery whose daemon holds back every record until released."""
    daemon = start(pool, tmp_path, records, "TEST_JOBQUEUE_STALL_AFTER=0")
    query = tovrin_at(varkel, daemon).xquery()
    assert daemon.wait_for_log("job query stalled")
    return query


# ---------------------------------------------------------------- xquery

def test_xquery_streams_records_before_the_daemon_sent_the_last(any_pool, varkel, jobs_file, tmp_path):
    daemon = start(any_pool, tmp_path, jobs_file, "TEST_JOBQUEUE_STALL_AFTER=1")
    query = varkel.Tovrin().xquery()
    assert repr(query) == "<QueryIterator %r, reading>" % query.tag()
    first = next(query)
    # The daemon holds the rest back until released: the first record came
    # while it had sent nothing else.
    assert daemon.wait_for_log("job query stalled")
    assert "job query sent record 2" not in daemon.log()
    assert (first["ClusterId"], first["ProcId"], first["Owner"]) == (1, 0, "alice")
    release(tmp_path)
    rest = list(query)
    assert ids(rest) == [(c, p) for c, p, _ in JOBS[1:]]
    assert query.done() and repr(query) == "<QueryIterator %r, done>" % query.tag()
    with pytest.raises(StopIteration, match="All ads processed"):
        next(query)


def test_a_waiting_iterator_holds_up_no_other_thread(pool, varkel, jobs_file, tmp_path):
    import threading
    query = stalled_query(pool, varkel, jobs_file, tmp_path)
    waiting = threading.Event()
    got = []

    def read_all():
        waiting.set()
        got.extend(query)

    reader = threading.Thread(target=read_all)
    reader.start()
    try:
        assert waiting.wait(WAIT_MS / 1000.0)
        # The reader waits with neither the interpreter lock nor the
        # library's critical section: this thread runs Python and a guarded
        # call while the daemon still holds every record back.
        seen = varkel._test_guarded_sleep(1)
        assert seen["left"] >= seen["entered"]
        assert not got
    finally:
        release(tmp_path)
        reader.join(WAIT_MS / 1000.0)
    assert not reader.is_alive()
    assert ids(got) == [(c, p) for c, p, _ in JOBS]


@pytest.mark.parametrize("opts, order", [
    ("Default", "Requirements LimitResults Projection"),
    ("AutoCluster", "Requirements LimitResults QueryDefaultAutocluster Projection"),
])
def test_xquery_request_record(pool, varkel, jobs_file, tmp_path, opts, order):
    daemon = start(pool, tmp_path, jobs_file)
    query = tovrin_at(varkel, daemon).xquery('Owner == "alice"', ["ClusterId", "ProcId"], 2,
                                             getattr(varkel.QueryOpts, opts))
    records = list(query)
    assert daemon.wait_for_log("job query 516 attribute order: %s\n" % order)
    assert daemon.wait_for_log('LimitResults = 2; Projection = { "ClusterId","ProcId" }; ')
    assert ids(records) == [(1, 0), (1, 1)]
    assert all(sorted(r.keys()) == ["ClusterId", "ProcId"] for r in records)


def test_a_request_larger_than_the_socket_takes_is_sent_in_steps(pool, varkel, jobs_file, tmp_path):
    import threading
    # Without negotiation a command starts while the daemon's loop is busy,
    # so the second request meets a peer that reads nothing yet.
    pool.configure(SEC_CLIENT_NEGOTIATION="NEVER")
    daemon = start(pool, tmp_path, jobs_file, "TEST_JOBQUEUE_STALL_AFTER=0", profile="open")
    tovrin = tovrin_at(varkel, daemon)
    first = tovrin.xquery()
    assert daemon.wait_for_log("job query stalled")
    names = ["ClusterId"] + ["Unused%07d" % i for i in range(600000)]
    second = []
    failed = []

    def big_request():
        try:
            second.append(tovrin.xquery(projection=names))
        except Exception as error:  # reported below
            failed.append(error)

    sender = threading.Thread(target=big_request)
    sender.start()
    release(tmp_path)
    assert len(list(first)) == len(JOBS)
    sender.join(WAIT_MS / 1000.0)
    assert not sender.is_alive() and not failed, failed
    assert [sorted(r.keys()) for r in second[0]] == [["ClusterId"]] * len(JOBS)


def test_xquery_tags(pool, varkel, jobs_file, tmp_path):
    daemon = start(pool, tmp_path, jobs_file)
    unnamed = tovrin_at(varkel, daemon)
    named = tovrin_at(varkel, daemon, Name="tovrin@queue.example")
    cases = [(unnamed, None, "Unknown"), (named, None, "tovrin@queue.example"), (named, "mine", "mine")]
    for handle, name, tag in cases:
        query = handle.xquery(name=name)
        assert query.tag() == tag
        assert len(list(query)) == len(JOBS)


@pytest.mark.parametrize("requirements, message", [
    ("Owner ==", "Unable to parse requirements expression"),
    (17, "Unable to parse requirements expression"),
])
def test_xquery_refuses_bad_requirements(pool, varkel, jobs_file, tmp_path, requirements, message):
    daemon = start(pool, tmp_path, jobs_file)
    with pytest.raises(ValueError, match=message):
        tovrin_at(varkel, daemon).xquery(requirements)
    assert "job query 516" not in daemon.log()


def test_xquery_takes_an_exprtree(pool, varkel, jobs_file, tmp_path):
    daemon = start(pool, tmp_path, jobs_file)
    records = list(tovrin_at(varkel, daemon).xquery(lodax.ExprTree("ClusterId >= 3")))
    assert ids(records) == [(3, 0), (4, 0)]


# End records: what the closing record carries decides how iteration ends.
@pytest.mark.parametrize("settings, error, message", [
    (["TEST_JOBQUEUE_ERROR_CODE=5", "TEST_JOBQUEUE_ERROR_STRING=queue is shut"], RuntimeError, "queue is shut"),
    (["TEST_JOBQUEUE_END_RECORD=MalformedAds = 1"], ValueError, "Remote side had parse errors on history file"),
    (["TEST_JOBQUEUE_ERROR_CODE=0", "TEST_JOBQUEUE_ERROR_STRING=nothing wrong"], None, None),
    # A boolean true is not a non-zero integer.
    (["TEST_JOBQUEUE_END_RECORD=MalformedAds = true"], None, None),
])
def test_end_records(any_pool, varkel, jobs_file, tmp_path, settings, error, message):
    daemon = start(any_pool, tmp_path, jobs_file, *settings)
    query = tovrin_at(varkel, daemon).xquery()
    got = [next(query) for _ in JOBS]
    assert ids(got) == [(c, p) for c, p, _ in JOBS]
    if error is None:
        with pytest.raises(StopIteration, match="All ads processed"):
            next(query)
        assert query.done()
        return
    with pytest.raises(error, match=message):
        next(query)
    # The socket was closed with the closing record: the error is raised
    # once, and the iterator is finished.
    assert query.done()
    with pytest.raises(StopIteration, match="All ads processed"):
        next(query)


@pytest.mark.parametrize("mode", ["Blocking", "NonBlocking"])
def test_a_stream_out_of_step_fails_the_query(pool, varkel, jobs_file, tmp_path, mode):
    # Bytes that are no packet arrive between two reply messages: the
    # reader must not skip on through them as if more were on its way.
    daemon = start(pool, tmp_path, jobs_file, "TEST_JOBQUEUE_NOISE_AFTER=2")
    query = tovrin_at(varkel, daemon).xquery()
    assert ids([next(query), next(query)]) == [(1, 0), (1, 1)]
    assert daemon.wait_for_log("job query sent noise")
    with pytest.raises(RuntimeError, match="^Failed to receive remote ad"):
        if mode == "Blocking":
            next(query)
        else:
            drain(query)
    assert query.done()
    with pytest.raises(StopIteration):
        next(query)


def peer_has_closed(query):
    """True once the query's socket has received the daemon's close (and so
    everything sent before it): its state is CLOSE_WAIT."""
    probe = socket.socket(fileno=os.dup(query.watch()))
    try:
        return probe.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == TCP_CLOSE_WAIT
    finally:
        probe.close()


def wait_until(condition):
    deadline = time.monotonic() + WAIT_MS / 1000
    while not condition():
        assert time.monotonic() < deadline, "condition not met within %s ms" % WAIT_MS


def test_a_dropped_connection_fails_a_non_blocking_query(pool, varkel, jobs_file, tmp_path):
    # Records that arrive in their own steps go out as they come; the drop
    # is raised once and finishes the query.
    daemon = start(pool, tmp_path, jobs_file, "TEST_JOBQUEUE_CLOSE_AFTER=2")
    query = tovrin_at(varkel, daemon).xquery()
    got = []
    with pytest.raises(RuntimeError, match="^Failed to receive remote ad"):
        for _ in range(10000):
            if query.watch() >= 0:  # closed once the drop was met
                wait_readable(query)
            got.extend(query.nextAdsNonBlocking())
    assert ids(got) == [(1, 0), (1, 1)]
    assert query.done()
    assert query.nextAdsNonBlocking() == []


def test_records_that_arrive_with_the_drop_go_out_before_it(pool, varkel, jobs_file, tmp_path):
    # The last records and the close are all on the socket before the first
    # read: the step that reads them hands them out, the next raises the
    # drop, once.
    daemon = start(pool, tmp_path, jobs_file, "TEST_JOBQUEUE_CLOSE_AFTER=2")
    query = tovrin_at(varkel, daemon).xquery()
    wait_until(lambda: peer_has_closed(query))
    assert ids(query.nextAdsNonBlocking()) == [(1, 0), (1, 1)]
    assert not query.done()
    with pytest.raises(RuntimeError, match="^Failed to receive remote ad"):
        query.nextAdsNonBlocking()
    assert query.done()
    assert query.nextAdsNonBlocking() == []


def test_boolean_owner_is_a_job_record(pool, varkel, tmp_path):
    records = write_records(tmp_path / "jobs", [job(1, 0, "false"), job(2, 0)])
    daemon = start(pool, tmp_path, records)
    got = list(tovrin_at(varkel, daemon).xquery())
    assert ids(got) == [(1, 0), (2, 0)]
    assert got[0]["Owner"] is False


def test_non_blocking_reads(pool, varkel, tmp_path):
    # The second record is larger than one packet: its first packets are
    # on the wire while the daemon stalls in the middle of it.
    big = job(2, 0, Blob='"%s"' % ("x" * 20000))
    records = write_records(tmp_path / "jobs", [job(1, 0), big, job(3, 0)])
    daemon = start(pool, tmp_path, records, "TEST_JOBQUEUE_STALL_AFTER=1", "TEST_JOBQUEUE_STALL_PARTIAL=true")
    query = tovrin_at(varkel, daemon).xquery()
    assert next(query)["ClusterId"] == 1
    assert daemon.wait_for_log("job query stalled")
    wait_readable(query)
    assert query.__next__(varkel.BlockingMode.NonBlocking) is None
    assert query.nextAdsNonBlocking() == []
    assert not query.done()
    release(tmp_path)
    got = drain(query)
    assert ids(got) == [(2, 0), (3, 0)]
    assert len(got[0]["Blob"]) == 20000
    with pytest.raises(StopIteration, match="All ads processed"):
        query.__next__(varkel.BlockingMode.NonBlocking)
    assert query.nextAdsNonBlocking() == []


def test_non_blocking_end_record_gives_none(pool, varkel, jobs_file, tmp_path):
    daemon = start(pool, tmp_path, jobs_file)
    query = tovrin_at(varkel, daemon).xquery("false")
    answers = []
    while not query.done():
        wait_readable(query)
        answers.append(query.__next__(mode=varkel.BlockingMode.NonBlocking))
    assert answers and all(answer is None for answer in answers)
    with pytest.raises(StopIteration, match="All ads processed"):
        query.__next__(varkel.BlockingMode.NonBlocking)


# ---------------------------------------------------------------- query

def test_query_without_arguments_returns_every_job(any_pool, varkel, jobs_file, tmp_path):
    start(any_pool, tmp_path, jobs_file)
    tovrin = varkel.Tovrin()
    every = tovrin.query()
    assert ids(every) == [(c, p) for c, p, _ in JOBS]
    assert ids(tovrin.query("true")) == ids(every)
    assert ids(tovrin.query(constraint='Owner == "bob"')) == [(2, 0)]
    assert [sorted(r.keys()) for r in tovrin.query(attr_list=["ProcId"], limit=2)] == [["ProcId"], ["ProcId"]]


def test_query_callbacks(pool, varkel, jobs_file, tmp_path):
    start(pool, tmp_path, jobs_file)
    tovrin = varkel.Tovrin()
    seen = []

    def only_alice(record):
        # The callback runs outside the module lock: a guarded call works.
        varkel._test_guarded_sleep(0)
        seen.append(record["ClusterId"])
        return None if record["Owner"] != "alice" else 5

    kept = tovrin.query("true", [], only_alice)
    assert seen == [c for c, _, _ in JOBS]
    # The records themselves, not what the callback answered.
    assert all(isinstance(r, lodax.Lodax) for r in kept)
    assert ids(kept) == [(c, p) for c, p, o in JOBS if o == "alice"]

    class Refused(Exception):
        pass

    def refuse(record):
        raise Refused("no %d" % record["ClusterId"])

    with pytest.raises(Refused, match="no 1"):
        tovrin.query(callback=refuse)
    # The reply was read to its end: the next query on the handle works.
    assert len(tovrin.query()) == len(JOBS)


def test_query_summary_only(pool, varkel, jobs_file, tmp_path):
    start(pool, tmp_path, jobs_file)
    got = varkel.Tovrin().query('Owner == "alice"', [], None, -1, varkel.QueryOpts.SummaryOnly)
    assert len(got) == 1
    assert got[-1]["Jobs"] == 3


@pytest.mark.parametrize("constraint", ["Owner ==", "foo(", 'x == "a\\'])
def test_query_constraint_that_does_not_parse(pool, varkel, jobs_file, tmp_path, constraint):
    daemon = start(pool, tmp_path, jobs_file)
    with pytest.raises(RuntimeError, match="^Parse error in constraint.$"):
        varkel.Tovrin().query(constraint)
    # Refused before anything was sent.
    assert "job query" not in daemon.log()


def test_query_constraint_from_an_exprtree(pool, varkel, jobs_file, tmp_path):
    daemon = start(pool, tmp_path, jobs_file)
    assert ids(varkel.Tovrin().query(lodax.ExprTree("ClusterId > 3"))) == [(4, 0)]
    assert daemon.wait_for_log("job query 516 from alice: Requirements = ((ClusterId > 3))\n")


def test_query_failures(pool, varkel, jobs_file, tmp_path):
    daemon = start(pool, tmp_path, jobs_file, "TEST_JOBQUEUE_CLOSE_AFTER=1")
    tovrin = varkel.Tovrin()
    with pytest.raises(OSError, match="^Failed to fetch ads from tovrin, errmsg="):
        tovrin.query()
    daemon.stop()
    with pytest.raises(OSError, match="^Failed to fetch ads from tovrin, errmsg=.+"):
        tovrin.query()


# ---------------------------------------------------------------- history

HISTORY = [job(5, 0), job(12, 0), job(1234, 7), job(1234, 5), job(1234, 0), job(2, 0)]


@pytest.mark.parametrize("since, expected, sent", [
    (None, [(5, 0), (12, 0), (1234, 7), (1234, 5), (1234, 0), (2, 0)], None),
    (1234, [(5, 0), (12, 0)], "Since = ClusterId == 1234\n"),
    ("1234.5", [(5, 0), (12, 0), (1234, 7)], "Since = ClusterId == 1234 && ProcId == 5\n"),
    ("ClusterId > 10", [(5, 0)], "Since = ClusterId > 10\n"),
    (lodax.ExprTree("ClusterId == 2"), [(5, 0), (12, 0), (1234, 7), (1234, 5), (1234, 0)], None),
])
def test_history_since(any_pool, varkel, tmp_path, since, expected, sent):
    history = write_records(tmp_path / "history", HISTORY)
    daemon = start(any_pool, tmp_path, history, "TEST_HISTORY_RECORDS=%s" % history)
    records = list(tovrin_at(varkel, daemon).history("true", ["ClusterId", "ProcId"], since=since))
    assert ids(records) == expected
    assert daemon.wait_for_log("job query 515 attribute order: Requirements NumJobMatches %sProjection\n"
                               % ("" if since is None else "Since "))
    if sent:
        assert sent in daemon.log()


@pytest.mark.parametrize("since, message", [
    (3.5, "invalid since argument"),
    (2 ** 40, "invalid since argument"),
    ([1], "invalid since argument"),
    ("Owner ==", "Unable to parse since argument as an expression or as a job id."),
])
def test_history_refuses_bad_since(pool, varkel, tmp_path, since, message):
    history = write_records(tmp_path / "history", HISTORY)
    daemon = start(pool, tmp_path, history)
    with pytest.raises(ValueError, match=message):
        tovrin_at(varkel, daemon).history("true", [], since=since)
    with pytest.raises(ValueError, match="Unable to parse requirements expression"):
        tovrin_at(varkel, daemon).history(None, [])


def test_history_match_limit_and_count_check(pool, varkel, tmp_path):
    history = write_records(tmp_path / "history", HISTORY)
    daemon = start(pool, tmp_path, history, "TEST_HISTORY_RECORDS=%s" % history)
    tovrin = tovrin_at(varkel, daemon)
    assert ids(tovrin.history("ClusterId > 100", [], 2)) == [(1234, 7), (1234, 5)]
    daemon.stop()
    wrong = start(pool, tmp_path, history, "TEST_HISTORY_RECORDS=%s" % history,
                  "TEST_JOBQUEUE_END_RECORD=NumJobMatches = 99")
    query = tovrin_at(varkel, wrong).history("true", [])
    assert len([next(query) for _ in HISTORY]) == len(HISTORY)
    with pytest.raises(ValueError, match="Incorrect number of ads returned"):
        next(query)


# ---------------------------------------------------------------- poll

def test_poll_of_nothing(varkel):
    for queries in ([], [None], iter([])):
        with pytest.raises(StopIteration, match="All ads are processed"):
            next(varkel.poll(queries))


def test_poll_refuses_what_is_not_queries(varkel):
    with pytest.raises(ValueError, match="Unable to iterate over query object."):
        varkel.poll(5)
    with pytest.raises(TypeError):
        varkel.poll(["not a query"])


def test_poll_first_listed_ready_query_wins(pool, varkel, jobs_file, tmp_path):
    daemons = [start(pool, tmp_path, jobs_file) for _ in range(2)]
    first, second = (tovrin_at(varkel, d).xquery(name="q%d" % i) for i, d in enumerate(daemons))
    for query in (first, second):
        wait_readable(query)

    def listed():
        yield None
        yield first
        yield second

    bulk = varkel.poll(listed(), timeout_ms=WAIT_MS)
    assert iter(bulk) is bulk
    assert next(bulk) is first
    # Not read from: the same query again.
    assert next(bulk) is first
    assert len(drain(first)) == len(JOBS)
    assert next(bulk) is second
    assert len(drain(second)) == len(JOBS)
    with pytest.raises(StopIteration, match="All ads are processed"):
        next(bulk)


def test_poll_times_out_when_nothing_is_ready(pool, varkel, jobs_file, tmp_path):
    query = stalled_query(pool, varkel, jobs_file, tmp_path)
    bulk = varkel.poll([query], timeout_ms=0)
    with pytest.raises(RuntimeError, match="Timeout when waiting for remote host"):
        next(bulk)
    release(tmp_path)
    got = []
    for ready in varkel.poll([query], timeout_ms=WAIT_MS):
        got.extend(ready.nextAdsNonBlocking())
    assert ids(got) == [(c, p) for c, p, _ in JOBS]


def test_poll_watches_descriptors_above_1024(pool, varkel, jobs_file, tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 1200
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip("the descriptor limit is %d" % hard)
    daemon = start(pool, tmp_path, jobs_file)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    fillers = []
    try:
        while not fillers or fillers[-1] < 1030:
            fillers.append(os.open(os.devnull, os.O_RDONLY))
        query = tovrin_at(varkel, daemon).xquery()
        assert query.watch() > 1024
        got = []
        for ready in varkel.poll([query], WAIT_MS):
            got.extend(ready.nextAdsNonBlocking())
        assert len(got) == len(JOBS)
    finally:
        for fd in fillers:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.parametrize("settings, sent, error", [
    (["TEST_JOBQUEUE_CLOSE_AFTER=2"], 2, "^Failed to receive remote ad"),
    (["TEST_JOBQUEUE_NOISE_AFTER=1"], 1, "^Failed to receive remote ad"),
    (["TEST_JOBQUEUE_ERROR_CODE=5", "TEST_JOBQUEUE_ERROR_STRING=queue is shut"], len(JOBS), "^queue is shut$"),
])
def test_poll_reports_a_failed_query_once_and_drains_the_others(pool, varkel, jobs_file, tmp_path, settings,
                                                                 sent, error):
    # Every record sent before the failure is handed out, whether or not it
    # arrived together with the failure.
    failing = tovrin_at(varkel, start(pool, tmp_path, jobs_file, *settings)).xquery(name="failing")
    good = tovrin_at(varkel, start(pool, tmp_path, jobs_file)).xquery(name="good")
    got, errors = {"failing": [], "good": []}, []
    # A query that stays ready without ever finishing would turn this loop
    # forever; its rounds are bounded far above what draining needs.
    for rounds, ready in enumerate(varkel.poll([failing, good], timeout_ms=WAIT_MS)):
        assert rounds < 100000, "poll keeps answering a query that never finishes"
        try:
            got[ready.tag()].extend(ready.nextAdsNonBlocking())
        except RuntimeError as raised:
            errors.append((ready.tag(), str(raised)))
    assert [tag for tag, _ in errors] == ["failing"]
    assert re.search(error, errors[0][1]), errors
    assert failing.done() and good.done()
    assert ids(got["failing"]) == [(c, p) for c, p, _ in JOBS][:sent]
    assert ids(got["good"]) == [(c, p) for c, p, _ in JOBS]


# ---------------------------------------------------------------- deadlines and threads

def test_a_silent_tovrin_fails_each_query_within_its_deadline(varkel, run_python, silent_port):
    # The child's configured deadline is short; the outer bound
    # (run_python's) is generous.
    child = run_python(textwrap.dedent("""\
        import lodax, varkel
        varkel.param["Q_QUERY_TIMEOUT"] = "2"
        tovrin = varkel.Tovrin(lodax.Lodax({"MyAddress": "<127.0.0.1:%d>"}))
        for name, call in (("xquery", lambda: tovrin.xquery()),
                           ("history", lambda: tovrin.history("true", [], 1))):
            try:
                call()
                print(name, "returned")
            except RuntimeError as error:
                print(name, "tovrin at <127.0.0.1:" in str(error), "Q_QUERY_TIMEOUT" in str(error))
        """) % silent_port)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["xquery", "True", "True", "history", "True", "True"]


def test_threads_querying_one_daemon_never_wait_on_each_other(pool, varkel, jobs_file, tmp_path):
    # One thread inside a query holds the module lock while the daemon
    # answers it; another thread's command, once started, must not wait for
    # that lock to send its request, for the daemon waits for the request.
    # Each query's deadline is far above what a query takes, so a wait on
    # each other shows as a timeout error.
    pool.configure(Q_QUERY_TIMEOUT="20")
    daemon = start(pool, tmp_path, jobs_file)
    tovrin = tovrin_at(varkel, daemon)
    errors, counts = [], []

    def work():
        try:
            for _ in range(15):
                counts.append(len(tovrin.query()))
                counts.append(len(list(tovrin.xquery())))
        except Exception as error:  # reported below
            errors.append(error)

    run_threads([work] * 6, errors)
    assert counts == [len(JOBS)] * (6 * 15 * 2)


def test_ctrl_c_ends_a_blocked_xquery(pool, varkel, jobs_file, tmp_path, interrupt_when_waiting):
    daemon = start(pool, tmp_path, jobs_file, "TEST_JOBQUEUE_STALL_AFTER=0")
    code, out, err = interrupt_when_waiting(textwrap.dedent("""\
        import lodax, varkel
        query = varkel.Tovrin(lodax.Lodax({"MyAddress": "%s"})).xquery()
        print("waiting", flush=True)
        try:
            next(query)
        except KeyboardInterrupt:
            print("interrupted")
        """) % daemon.contact, env={"VARKEL_CONFIG": str(pool.config_file)})
    release(tmp_path)
    assert (code, out) == (0, "interrupted\n"), err


@pytest.mark.parametrize("call", ["query", "xquery", "history", "act"])
def test_queries_beside_job_queue_sessions_never_wait_on_each_other(pool, varkel, tmp_path, call, expression_cache):
    # A thread's open session keeps the daemon waiting for its next
    # operation; a query or job action of another thread must not hold the
    # module lock while it waits for that daemon, for the session needs the
    # lock to send the operation.  The deadline is far above what a call
    # takes, so a wait on each other shows as a timeout error.
    pool.configure(Q_QUERY_TIMEOUT="20")
    jobs = tmp_path / "store"
    jobs.write_text("ClusterId = 1\nProcId = 0\n***\nClusterId = 1\nProcId = 1\n***\n")
    # The daemon answers a job action with every total, as act reads them.
    daemon = pool.start_daemon(["TEST_TOVRIN_JOBS=%s" % jobs, "TEST_TOVRIN_ACTION_TOTALS=true"], subsystem="TOVRIN")
    tovrin = tovrin_at(varkel, daemon)
    # Each call and what it answers: the number of records read, or the
    # jobs the action changed (the test daemon counts one).
    read, answer = {
        "query": (lambda: len(tovrin.query()), 2),
        "xquery": (lambda: len(list(tovrin.xquery())), 2),
        "history": (lambda: len(list(tovrin.history("true", [], 2))), 2),
        "act": (lambda: tovrin.act(varkel.JobAction.Hold, ["1.0", "1.1"], "held")["TotalSuccess"], 1),
    }[call]
    answers = beside_job_queue_sessions(varkel, daemon, ["1.0", "1.1"], read, 20)
    assert answers == [answer] * 40
