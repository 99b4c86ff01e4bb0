# Job-queue transactions and job edits from Python against a test daemon
# started as a child on loopback.  The daemon's job-queue role writes one
# line per thing it received to a record file; the tests read the
# operations (10007 plain commit, 10031 flagged commit, 10024 abort, 10027
# flagged set, 10028 close) from it once the session's close has arrived.
import time

import lodax
import pytest

WAIT_SECONDS = 30
COMMIT, FLAGGED_COMMIT, ABORT, SET_FLAGGED, CLOSE = 10007, 10031, 10024, 10027, 10028


def start(pool, tmp_path, *settings):
    jobs = tmp_path / "jobs"
    jobs.write_text("ClusterId = 1\nProcId = 0\n***\nClusterId = 1\nProcId = 1\n***\n")
    record = tmp_path / "record"
    daemon = pool.start_daemon(["TEST_TOVRIN_JOBS=%s" % jobs, "TEST_TOVRIN_RECORD=%s" % record] + list(settings),
                               subsystem="TOVRIN")
    return daemon, record


def tovrin_at(varkel, daemon):
    return varkel.Tovrin(lodax.Lodax(dict(MyAddress=daemon.contact)))


def sessions(record, count=1):
    """The operations of each session, once `count` sessions were closed
    (or their connection dropped)."""
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        lines = record.read_text().splitlines() if record.exists() else []
        found, current = [], None
        for line in lines:
            kind, _, value = line.partition(" ")
            if kind == "command":
                current = []
                found.append(current)
            elif kind == "op" and current is not None and int(value) not in (10001, 10022):
                current.append(int(value))
        closed = [s for s in found if s and s[-1] == CLOSE]
        if len(closed) >= count:
            return closed
        assert time.monotonic() < deadline, "no closed session in %s" % lines
        time.sleep(0.05)


def lines_of(record, kind):
    return [line.split(" ", 1)[1] for line in record.read_text().splitlines() if line.startswith(kind + " ")]


@pytest.mark.parametrize("flags, first_commit, flag_line", [
    (None, COMMIT, "0"),
    ("NonDurable", FLAGGED_COMMIT, "1"),
    ("ShouldLog|SetDirty", FLAGGED_COMMIT, "12"),
])
def test_a_normal_end_commits_then_commits_and_closes(varkel, pool, tmp_path, flags, first_commit, flag_line):
    daemon, record = start(pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    if flags is None:
        txn = tovrin.transaction()
    else:
        value = 0
        for name in flags.split("|"):
            value |= getattr(varkel.TransactionFlags, name)
        txn = tovrin.transaction(value)
    with txn as entered:
        assert entered is txn
    assert sessions(record) == [[first_commit, COMMIT, CLOSE]]
    assert lines_of(record, "commit")[0] == flag_line
    # A second exit does nothing.
    assert txn.__exit__(None, None, None) is True
    assert sessions(record) == [[first_commit, COMMIT, CLOSE]]


def test_an_exception_aborts_closes_without_commit_and_propagates(varkel, pool, tmp_path):
    daemon, record = start(pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    with pytest.raises(KeyError, match="inside"):
        with tovrin.transaction():
            tovrin.edit(["1.0"], "Foo", "3")
            raise KeyError("inside")
    assert sessions(record) == [[SET_FLAGGED, ABORT, CLOSE]]
    # The handle's connection is free again.
    with tovrin.transaction():
        pass
    assert sessions(record, 2)[1] == [COMMIT, COMMIT, CLOSE]


def test_nested_transactions(varkel, pool, tmp_path):
    daemon, record = start(pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    with tovrin.transaction():
        with pytest.raises(RuntimeError, match="^Transaction already in progress for tovrin.$"):
            tovrin.transaction()
        with tovrin.transaction(continue_txn=True):
            pass  # inert: nothing reaches the daemon
        other = tovrin_at(varkel, daemon)
        with pytest.raises(RuntimeError, match="^Failed to connect to tovrin.$"):
            other.transaction()
    assert sessions(record) == [[COMMIT, COMMIT, CLOSE]]

    # An exception through the inert inner one aborts the outer.
    with pytest.raises(ValueError):
        with tovrin.transaction() as outer:
            with tovrin.transaction(0, True):
                raise ValueError("inner")
    assert sessions(record, 2)[1] == [ABORT, CLOSE]
    assert outer.__exit__(None, None, None) is True
    assert len(sessions(record, 2)) == 2


def test_a_failing_abort_raises_and_commits_nothing(varkel, pool, tmp_path):
    daemon, record = start(pool, tmp_path, "TEST_TOVRIN_ABORT_RESULT=-1")
    tovrin = tovrin_at(varkel, daemon)
    txn = tovrin.transaction()
    txn.__enter__()
    tovrin.edit(["1.0"], "Foo", "3")
    with pytest.raises(RuntimeError, match="^Failed to abort transaction.$"):
        txn.__exit__(ValueError, ValueError("x"), None)
    assert sessions(record) == [[SET_FLAGGED, ABORT, CLOSE]]
    del txn  # its destruction finds nothing left to commit
    assert lines_of(record, "commit") == []
    assert sessions(record) == [[SET_FLAGGED, ABORT, CLOSE]]


def test_transaction_flags_values(varkel):
    flags = varkel.TransactionFlags
    assert [int(getattr(flags, n)) for n in ("None", "NonDurable", "SetDirty", "ShouldLog")] == [0, 1, 4, 8]


# --- edit


def set_fields(record):
    """(cluster, proc, value, name, flags) of every flagged set."""
    lines = record.read_text().splitlines()
    found = []
    for at, line in enumerate(lines):
        if line == "op %d" % SET_FLAGGED:
            fields = [entry.split(" ", 1)[1] for entry in lines[at + 1:at + 6]]
            found.append(tuple(fields))
    return found


def test_edit_sends_one_unacknowledged_set_per_id(varkel, pool, tmp_path):
    daemon, record = start(pool, tmp_path)
    tovrin_at(varkel, daemon).edit(["1.0", "1.1"], "Foo", "3")
    assert sessions(record) == [[SET_FLAGGED, SET_FLAGGED, COMMIT, CLOSE]]
    assert set_fields(record) == [("1", "0", "3", "Foo", "2"), ("1", "1", "3", "Foo", "2")]


@pytest.mark.parametrize("bad, error, message", [
    ("1", ValueError, '^Invalid ID: "1" is not CLUSTER.PROC$'),
    ("1.2.3", ValueError, '^Invalid ID: "1.2.3" is not CLUSTER.PROC$'),
    ("x.0", ValueError, '^Invalid ID: "x.0" is not CLUSTER.PROC$'),
    ("1.y", ValueError, '^Invalid ID: "1.y" is not CLUSTER.PROC$'),
    ("x.y", ValueError, '^Invalid ID: "x.y" is not CLUSTER.PROC$'),
    # Past 32 bits a part would name another job once narrowed.
    ("4294967297.4294967296", OverflowError, "4294967297"),
    ("1.2147483648", OverflowError, "2147483648"),
    ("-2147483649.0", OverflowError, "-2147483649"),
    (5, TypeError, "must be a string"),
    (None, TypeError, "must be a string"),
])
def test_an_invalid_id_is_refused_before_anything_is_sent(varkel, pool, tmp_path, bad, error, message):
    daemon, record = start(pool, tmp_path)
    with pytest.raises(error, match=message):
        tovrin_at(varkel, daemon).edit(["1.0", bad], "Foo", "3")
    assert not record.exists() or "op" not in record.read_text()


def test_the_largest_ids_are_sent_as_they_are(varkel, pool, tmp_path):
    daemon, record = start(pool, tmp_path)
    # The daemon knows no such jobs: it refuses the sets, at the commit.
    with pytest.raises(RuntimeError, match="Attribute Foo refused"):
        tovrin_at(varkel, daemon).edit(["2147483647.0", "1.-2147483648"], "Foo", "3")
    assert sessions(record) == [[SET_FLAGGED, SET_FLAGGED, COMMIT, CLOSE]]
    assert [fields[:2] for fields in set_fields(record)] == [("2147483647", "0"), ("1", "-2147483648")]


def test_edit_of_no_ids_opens_commits_and_closes(varkel, pool, tmp_path):
    daemon, record = start(pool, tmp_path)
    tovrin_at(varkel, daemon).edit([], "Foo", "3")
    assert sessions(record) == [[COMMIT, CLOSE]]


def test_edit_with_constraint_and_expression(varkel, pool, tmp_path):
    daemon, record = start(pool, tmp_path)
    tovrin_at(varkel, daemon).edit("ProcId == 1", "Foo", lodax.ExprTree("2 + 3"))
    assert sessions(record) == [[10032, COMMIT, CLOSE]]
    assert "text 2 + 3" in record.read_text()


def test_a_refused_edit_raises_at_the_commit_outside_a_transaction(varkel, pool, tmp_path):
    daemon, record = start(pool, tmp_path, "TEST_TOVRIN_FAIL_SET_AT=2")
    with pytest.raises(RuntimeError) as raised:
        tovrin_at(varkel, daemon).edit(["1.0", "1.1"], "Foo", "3")
    assert str(raised.value).startswith("Failed to commmit and disconnect from queue. ")
    assert "Attribute Foo refused" in str(raised.value)
    assert sessions(record) == [[SET_FLAGGED, SET_FLAGGED, COMMIT, CLOSE]]


def test_a_refused_edit_raises_at_the_exit_of_a_transaction(varkel, pool, tmp_path):
    daemon, record = start(pool, tmp_path, "TEST_TOVRIN_FAIL_SET_AT=1")
    tovrin = tovrin_at(varkel, daemon)
    with pytest.raises(RuntimeError) as raised:
        with tovrin.transaction():
            tovrin.edit(["1.0"], "Foo", "3")
    assert str(raised.value).startswith("Failed to commit ongoing transaction. ")
    assert "Attribute Foo refused" in str(raised.value)
    assert sessions(record) == [[SET_FLAGGED, COMMIT, COMMIT, CLOSE]]


def test_a_failed_edit_outside_a_transaction_commits_nothing(varkel, pool, tmp_path):
    daemon, record = start(pool, tmp_path, "TEST_TOVRIN_CUT=2:number")
    with pytest.raises(RuntimeError, match="^Unable to edit job$|commmit"):
        tovrin_at(varkel, daemon).edit(["1.0", "1.1", "1.2"], "Foo", "3")
    # The connection was dropped by the daemon; nothing was committed.
    assert lines_of(record, "commit") == []


# --- act, reschedule


def act_records(daemon, count=1):
    """The request records of the job-action commands (478) received."""
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        found = [line for line in daemon.log().splitlines() if "tovrin: 478 record=" in line]
        if len(found) >= count:
            return found
        assert time.monotonic() < deadline, "no job action reached the daemon"
        time.sleep(0.05)


@pytest.mark.parametrize("args, reason", [
    ((), "Python-initiated action."),
    ((None,), "Python-initiated action"),
    (("because",), "because"),
])
def test_act_reasons(varkel, pool, tmp_path, args, reason):
    daemon, _ = start(pool, tmp_path, "TEST_TOVRIN_ACTION_TOTALS=true")
    result = tovrin_at(varkel, daemon).act(varkel.JobAction.Remove, "Owner == \"alice\"", *args)
    assert sorted(result.keys()) == sorted(["TotalError", "TotalSuccess", "TotalNotFound", "TotalBadStatus",
                                            "TotalAlreadyDone", "TotalPermissionDenied", "TotalJobAds",
                                            "TotalChangedAds"])
    assert (result["TotalSuccess"], result["TotalError"], result["TotalChangedAds"]) == (1, 0, 1)
    line = act_records(daemon)[0]
    assert 'RemoveReason = "%s"' % reason in line


def test_act_hold_tuple_and_vacate_type(varkel, pool, tmp_path):
    daemon, _ = start(pool, tmp_path, "TEST_TOVRIN_ACTION_TOTALS=true")
    tovrin = tovrin_at(varkel, daemon)
    with pytest.raises(ValueError, match="^Hold action requires \\(hold string, hold code\\) tuple as the reason.$"):
        tovrin.act(varkel.JobAction.Hold, ["1.0"], ("a", "b", "c"))
    tovrin.act(varkel.JobAction.Hold, ["1.0", "1.1"], ("why", "7"))
    line = act_records(daemon)[0]
    assert 'HoldReason = "why"' in line and "HoldReasonSubCode" in line and "1.0" in line and "1.1" in line
    tovrin.act(varkel.JobAction.VacateFast, "true", "ignored")
    vacate = act_records(daemon, 2)[1]
    assert "JobAction = 6;" in vacate and "ignored" not in vacate
    assert 7 not in varkel.JobAction.values


def test_act_without_the_totals_is_a_key_error_that_says_so(varkel, pool, tmp_path):
    daemon, _ = start(pool, tmp_path)
    with pytest.raises(KeyError) as raised:
        tovrin_at(varkel, daemon).act(varkel.JobAction.Release, ["1.0"])
    assert raised.value.args == ("result_total_0 (the tovrin at %s replied to the job action without its totals, "
                                 "so it has no TotalError)" % daemon.contact,)


def test_act_with_an_unparsable_constraint_sends_nothing(varkel, pool, tmp_path):
    daemon, _ = start(pool, tmp_path)
    with pytest.raises(RuntimeError, match="^Error when performing action on the tovrin.$"):
        tovrin_at(varkel, daemon).act(varkel.JobAction.Remove, "((")
    assert "tovrin: 478" not in daemon.log()


def test_a_daemon_silent_in_the_middle_of_a_transaction_fails_the_step_within_its_deadline(varkel, pool, tmp_path):
    # The daemon holds the commit's reply far longer than the configured
    # deadline: the commit must fail at the deadline, not when the daemon
    # answers at last.
    pool.configure(Q_QUERY_TIMEOUT="2")
    released = tmp_path / "released"
    daemon, _ = start(pool, tmp_path, "TEST_TOVRIN_STALL_AT=2", "TEST_TOVRIN_RELEASE_FILE=%s" % released,
                      "TEST_TOVRIN_STALL_SECONDS=120")
    tovrin = tovrin_at(varkel, daemon)
    try:
        with pytest.raises(RuntimeError) as failure:
            with tovrin.transaction():
                tovrin.edit(["1.0"], "Note", "1")
    finally:
        released.write_text("")
    text = str(failure.value)
    assert text.startswith("Failed to ") and "tovrin at %s" % daemon.contact in text, text
    assert "the commit within 2 s (Q_QUERY_TIMEOUT)" in text, text
    assert daemon.wait_for_log("job-queue session released\n")


def test_reschedule_to_a_dead_daemon_only_logs(varkel):
    tovrin = varkel.Tovrin(lodax.Lodax(dict(MyAddress="<127.0.0.1:1>")))
    assert tovrin.reschedule() is None


def test_refresh_proxy_without_delegation_copies_and_answers_unknown(varkel, password_pool, tmp_path):
    spool = tmp_path / "spool"
    spool.mkdir()
    daemon, _ = start(password_pool, tmp_path, "TEST_TOVRIN_SPOOL=%s" % spool)
    password_pool.configure(DELEGATE_JOB_GSI_CREDENTIALS="false")
    proxy = tmp_path / "proxy"
    proxy.write_text("proxy bytes\n")
    assert tovrin_at(varkel, daemon).refreshGSIProxy(1, 0, str(proxy), 0) == -1
    assert (spool / "proxy.1.0").read_text() == "proxy bytes\n"
    assert daemon.wait_for_log("tovrin: 487 job=1.0")


@pytest.mark.parametrize("lifetime, configured, expected", [
    (0, None, 0),
    (600, None, 1000600),
    (-1, None, 1000000 + 86400),
    (-5, "120", 1000120),
    (-1, "0", 0),
])
def test_the_delegation_expiration(varkel, pool, lifetime, configured, expected):
    if configured is not None:
        pool.configure(DELEGATE_JOB_GSI_CREDENTIALS_LIFETIME=configured)
    assert varkel._test_proxy_expiration(1000000, lifetime) == expected


def test_act_and_edit_documentation(varkel):
    def text(function):
        return "\n".join(line.strip() for line in function.__doc__.splitlines())
    act = text(varkel.Tovrin.act)
    assert (":param job_spec: Job specification; can either be a list of job IDs or a string specifying a "
            "constraint to match jobs.\n") in act
    assert "Change status of job(s) in the tovrin.\n:param action: Action to perform; must be from enum JobAction." \
        in act
    assert "Edit one or more jobs in the queue.\n:param job_spec: Either a list of jobs (CLUSTER.PROC)" \
        in text(varkel.Tovrin.edit)


# ---------------------------------------------------------------- threads sharing a handle

CONTENDERS = 6
ROUNDS = 30


def contend(count, call):
    """Runs call on `count` threads released at once; each thread's result:
    None, or the text of the RuntimeError it raised."""
    import threading
    start_together = threading.Barrier(count)
    results = [None] * count

    def run(index):
        start_together.wait()
        try:
            call()
        except RuntimeError as error:
            results[index] = str(error)

    threads = [threading.Thread(target=run, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(600)
    assert not any(thread.is_alive() for thread in threads)
    return results


def test_contended_transactions_on_one_handle_never_cut_the_process_off(varkel, pool, tmp_path):
    # Whichever thread takes the handle's connection first owns it; every
    # other one is refused without touching it, and the owner commits and
    # closes, so the next transaction of the process connects.
    daemon, _ = start(pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)

    def edit_in_a_transaction():
        with tovrin.transaction():
            tovrin.edit(["1.0"], "Note", "1")

    for _ in range(ROUNDS):
        results = contend(CONTENDERS, edit_in_a_transaction)
        refused = [text for text in results if text is not None]
        assert refused == ["Transaction already in progress for tovrin."] * len(refused), results
        assert len(refused) < CONTENDERS, results
        edit_in_a_transaction()
