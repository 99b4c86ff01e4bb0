# Submit.queue and Submit.queue_with_itemdata against the test daemon's
# job-queue role: the direct path (a cluster, then each job's record sent
# without acknowledgement), the append rule, late materialization (cluster
# record, item rows and digest), warnings and errors, and the owner the
# daemon authenticated.
import warnings

import pytest

from test_varkel_transactions import SET_FLAGGED, lines_of, sessions, set_fields, start, tovrin_at

CREATE_CLUSTER, CREATE_PROC, SEND_ITEMS, SET_FACTORY, SET = 10002, 10003, 10039, 10037, 10006

DESCRIPTION = "executable = /bin/true\nname = none\nmy.Name = \"$(name)\"\nmy.Val = \"$(Item)\"\n"


def jobs_sent(record):
    """{(cluster, proc): {name: value}} of every flagged set."""
    jobs = {}
    for cluster, proc, value, name, flags in set_fields(record):
        assert flags == "2"
        jobs.setdefault((int(cluster), int(proc)), {})[name.lower()] = value
    return jobs


def job_view(sent, cluster, proc):
    """A job as the daemon holds it: the cluster record under its delta."""
    return dict(sent.get((cluster, -1), {}), **sent[(cluster, proc)])


def ops(record, count=1):
    return [op for session in sessions(record, count) for op in session]


@pytest.fixture
def queue_pool(pool):
    pool.configure(SUBMIT_SEND_RESCHEDULE="false")
    return pool


def test_inline_items_make_a_cluster_record_then_deltas(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    s = varkel.Submit(DESCRIPTION + "queue name from (\na\nb\n)\n")
    with tovrin.transaction() as txn:
        cluster = s.queue(txn)
    with tovrin.transaction() as txn:
        again = s.queue(txn)
    assert again == cluster + 1
    sent = jobs_sent(record)
    for c in (cluster, again):
        assert sent[(c, -1)]["cmd"] == '"/bin/true"'
        assert [job_view(sent, c, p)["name"] for p in (0, 1)] == ['"a"', '"b"']
        assert "cmd" not in sent[(c, 0)] and "cmd" not in sent[(c, 1)]
    assert ops(record, 2).count(CREATE_PROC) == 4


@pytest.mark.parametrize("qargs, count, procs", [
    ("", 0, 1),
    ("", 3, 3),
    ("2", 2, 2),
    ("2", 0, 2),
])
def test_counts(varkel, queue_pool, tmp_path, qargs, count, procs):
    daemon, record = start(queue_pool, tmp_path)
    s = varkel.Submit(DESCRIPTION)
    s.setQArgs(qargs)
    results = []
    with tovrin_at(varkel, daemon).transaction() as txn:
        cluster = s.queue(txn, count, results)
    assert [r["ProcId"] for r in results] == list(range(procs))
    assert all(r["ClusterId"] == cluster and r["Cmd"] == "/bin/true" and r.eval("Val") == "" for r in results)
    assert sorted(p for c, p in jobs_sent(record) if p >= 0) == list(range(procs))


def test_count_conflict_and_inactive_transactions(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    s = varkel.Submit(DESCRIPTION + "queue 2\n")
    with pytest.raises(RuntimeError, match="^count argument supplied to queue method conflicts with count in "
                                           "submit QUEUE statement$"):
        with tovrin.transaction() as txn:
            s.queue(txn, 3)
    with pytest.raises(RuntimeError, match="^Job queue attempt without active transaction$"):
        s.queue(None)
    with tovrin.transaction() as txn:
        with tovrin.transaction(continue_txn=True) as inner:
            with pytest.raises(RuntimeError, match="^Job queue attempt without active transaction$"):
                s.queue(inner)
            with pytest.raises(RuntimeError, match="^Job queue attempt without active transaction$"):
                s.queue_with_itemdata(inner)


def test_ad_results_only_as_a_list(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path)
    s = varkel.Submit(DESCRIPTION)
    kept = ()
    with tovrin_at(varkel, daemon).transaction() as txn:
        s.queue(txn, 2, kept)
    assert kept == ()


def test_append_rule(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    plain = varkel.Submit(DESCRIPTION)
    with tovrin.transaction() as txn:
        first = plain.queue(txn, 2)
        second = plain.queue(txn, 1)
    assert first == second
    assert sorted(k for k in jobs_sent(record) if k[0] == first) == [(first, -1), (first, 0), (first, 1),
                                                                     (first, 2)]
    with_args = varkel.Submit(DESCRIPTION + "queue 1\n")
    with tovrin.transaction() as txn:
        one = with_args.queue(txn)
        two = with_args.queue(txn)
    assert two == one + 1


def test_acknowledged_record_sends_queue_the_same_jobs(varkel, queue_pool, tmp_path):
    # Test builds can send every attribute acknowledged (the benchmarks'
    # base line for the unacknowledged sends); the default is restored.
    daemon, record = start(queue_pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    s = varkel.Submit(DESCRIPTION + "queue name from (\na\nb\n)\n")
    varkel._test_set_queue_record_send_flags(0)
    try:
        with tovrin.transaction() as txn:
            acknowledged = s.queue(txn)
    finally:
        varkel._test_set_queue_record_send_flags(2)
    with tovrin.transaction() as txn:
        unacknowledged = s.queue(txn)
    first, second = sessions(record, 2)
    assert SET_FLAGGED not in first and first.count(SET) > 0
    assert SET not in second and second.count(SET_FLAGGED) == first.count(SET)
    for cluster in (acknowledged, unacknowledged):
        jobs = tovrin.query('ClusterId == %d' % cluster, ["ProcId", "Name", "Cmd"])
        assert sorted((j["ProcId"], j["Name"], j["Cmd"]) for j in jobs) == [(0, "a", "/bin/true"),
                                                                           (1, "b", "/bin/true")]


def test_queue_with_itemdata(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    s = varkel.Submit(DESCRIPTION)
    with tovrin.transaction() as txn:
        result = s.queue_with_itemdata(txn, 2, iter(["x", "y"]))
        single = s.queue_with_itemdata(txn, 0, ["x", "y"])
    assert (result.num_procs(), result.first_proc()) == (4, 0)
    assert repr(result) == "SubmitResult(cluster=%d, first_proc=0, num_procs=4)" % result.cluster()
    sent = jobs_sent(record)
    assert [job_view(sent, result.cluster(), p)["val"] for p in range(4)] == ['"x"', '"x"', '"y"', '"y"']
    assert single.num_procs() == 1 and job_view(sent, single.cluster(), 0)["val"] == '""'
    text = str(result)
    assert text.startswith("Submitted 4 jobs into cluster %d,0 :\n" % result.cluster())
    assert 'Cmd = "/bin/true"\n' in text
    assert result.clusterad()["Cmd"] == "/bin/true"


def test_jobs_of_items_from_an_iterator_take_the_directory_each_item_left(varkel, queue_pool, tmp_path,
                                                                         monkeypatch):
    # The iterator is Python code run between two jobs: a change of
    # directory there reaches the jobs after it; a call without one takes
    # the directory it began in for every job.
    daemon, record = start(queue_pool, tmp_path)
    dirs = [tmp_path / name for name in ("first", "second", "third")]
    for d in dirs:
        d.mkdir()

    def items():
        for name, d in zip("abc", dirs):
            monkeypatch.chdir(d)
            yield name

    s = varkel.Submit(DESCRIPTION)
    with tovrin_at(varkel, daemon).transaction() as txn:
        moved = s.queue_with_itemdata(txn, 1, items())
        monkeypatch.chdir(dirs[0])
        counted = s.queue_with_itemdata(txn, 3)
    sent = jobs_sent(record)
    assert [job_view(sent, moved.cluster(), p)["iwd"] for p in range(3)] == ['"%s"' % d for d in dirs]
    assert [job_view(sent, counted.cluster(), p)["iwd"] for p in range(3)] == ['"%s"' % dirs[0]] * 3


def test_queue_with_itemdata_errors(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    s = varkel.Submit(DESCRIPTION)

    def raising():
        yield "x"
        raise KeyError("from the iterator")

    for items, error, text in [(iter(["x", 5]), RuntimeError, "^'from' data must be an iterator"),
                               (raising(), KeyError, "from the iterator")]:
        with pytest.raises(error, match=text):
            with tovrin.transaction() as txn:
                s.queue_with_itemdata(txn, 1, items)
    assert COMMIT_OPS.isdisjoint(ops(record))


COMMIT_OPS = {10007, 10031}


def test_warnings_and_errors_of_the_engine(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    s = varkel.Submit(DESCRIPTION + "foo = 1\n")
    with pytest.warns(UserWarning, match="the line 'foo = 1' was unused by Submit object. Is it a typo?"):
        with tovrin.transaction() as txn:
            s.queue(txn)
    bad = varkel.Submit(DESCRIPTION + "universe = nowhere\n")
    with pytest.raises(RuntimeError):
        with tovrin.transaction() as txn:
            bad.queue(txn)


def test_a_refused_attribute_raises_when_the_transaction_ends(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path, "TEST_TOVRIN_FAIL_SET_AT=3")
    with pytest.raises(RuntimeError, match="^Failed to commit ongoing transaction. .*refused"):
        with tovrin_at(varkel, daemon).transaction() as txn:
            varkel.Submit(DESCRIPTION).queue(txn)


def test_owner_is_the_name_the_daemon_authenticated(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    results = []
    with tovrin.transaction() as txn:
        varkel.Submit(DESCRIPTION).queue(txn, 1, results)
    assert results[0]["Owner"] == "alice"
    with varkel.SecMan() as sec:
        sec.setTag("tagged")
        with tovrin.transaction() as txn:
            varkel.Submit(DESCRIPTION).queue(txn, 1, results)
    assert results[1]["Owner"] == "alice"


# --- late materialization


def late_start(pool, tmp_path, late=True):
    items = tmp_path / "items"
    items.mkdir()
    daemon, record = start(pool, tmp_path, "TEST_TOVRIN_ITEMS_DIR=%s" % items,
                           "TEST_TOVRIN_LATE_MATERIALIZE=%s" % ("true" if late else "false"))
    return daemon, record, items


def factory_limit(record):
    return [line.split(" ", 1)[1] for line in record.read_text().splitlines() if line.startswith("factory ")]


def test_late_materialization_sends_records_rows_and_digest(varkel, queue_pool, tmp_path):
    daemon, record, items = late_start(queue_pool, tmp_path)
    s = varkel.Submit(DESCRIPTION + "max_materialize = 5\nqueue 2 name from (\na\nb\nc\n)\n")
    with tovrin_at(varkel, daemon).transaction() as txn:
        cluster = s.queue(txn)
    assert CREATE_PROC not in ops(record)
    assert (items / ("items.%d" % cluster)).read_text() == "a\nb\nc\n"
    digest = (items / ("digest.%d" % cluster)).read_text()
    assert digest.endswith("\nQueue 2 name from %s\n" % (items / ("items.%d" % cluster)))
    assert factory_limit(record) == ["%d 5" % cluster]
    assert jobs_sent(record)[(cluster, -1)]["cmd"] == '"/bin/true"'


@pytest.mark.parametrize("qargs, digest_end, limit", [
    ("", "\nQueue 1 \n", 1),
    ("name from (\nonly\n)", None, 1),
])
def test_late_materialization_small_statements(varkel, queue_pool, tmp_path, qargs, digest_end, limit):
    daemon, record, items = late_start(queue_pool, tmp_path)
    s = varkel.Submit(DESCRIPTION + "max_idle = 4\n" + ("queue " + qargs + "\n" if qargs else ""))
    with tovrin_at(varkel, daemon).transaction() as txn:
        cluster = s.queue(txn)
    digest = (items / ("digest.%d" % cluster)).read_text()
    if digest_end is None:
        assert (items / ("items.%d" % cluster)).read_text() == "only\n"
        digest_end = "\nQueue 1 name from %s\n" % (items / ("items.%d" % cluster))
    else:
        assert SEND_ITEMS not in ops(record)
    assert digest.endswith(digest_end)
    assert factory_limit(record) == ["%d %d" % (cluster, limit)]


def test_without_the_capability_the_jobs_are_queued_directly(varkel, queue_pool, tmp_path):
    daemon, record, items = late_start(queue_pool, tmp_path, late=False)
    s = varkel.Submit(DESCRIPTION + "max_materialize = 5\nqueue 2\n")
    with tovrin_at(varkel, daemon).transaction() as txn:
        s.queue(txn)
    assert ops(record).count(CREATE_PROC) == 2 and SET_FACTORY not in ops(record)


def test_item_rows_from_an_iterator(varkel, queue_pool, tmp_path):
    daemon, record, items = late_start(queue_pool, tmp_path)
    s = varkel.Submit(DESCRIPTION + "max_materialize = 100\nmy.A = \"$(a)\"\nmy.B = \"$(b)\"\n")
    rows = [{"a": "x", "b": "y"}, {"a": "", "b": "y"}, {"a": "", "b": ""}, {"a": "z", "b": ""}]
    with tovrin_at(varkel, daemon).transaction() as txn:
        result = s.queue_with_itemdata(txn, 2, iter(rows))
    assert result.num_procs() == 8
    assert (items / ("items.%d" % result.cluster())).read_text() == "x\x1fy\n\x1fy\n\x1f\nz\x1f\n"
    digest = (items / ("digest.%d" % result.cluster())).read_text()
    assert digest.endswith("\nQueue 2 a,b from %s\n" % (items / ("items.%d" % result.cluster())))
    assert factory_limit(record) == ["%d 8" % result.cluster()]


@pytest.mark.parametrize("value", ["a\nb", "a\rb", "a\x1fb", "a\\"])
def test_item_values_that_would_shift_rows_are_refused(varkel, queue_pool, tmp_path, value):
    daemon, record, items = late_start(queue_pool, tmp_path)
    s = varkel.Submit(DESCRIPTION + "max_materialize = 100\n")
    with pytest.raises(ValueError, match="^Invalid character in itemdata value$"):
        with tovrin_at(varkel, daemon).transaction() as txn:
            s.queue_with_itemdata(txn, 1, iter([{"a": "fine"}, {"a": value}]))
    # The unended item data leaves the connection to be dropped: no commit
    # was sent.
    assert not lines_of(record, "commit")


@pytest.mark.parametrize("key, value", [
    ("queue", "0\nexecutable = /bin/evil\narguments = pwned"),
    ("Queue", "3"),
    ("if", "true\nexecutable = /bin/evil"),
])
def test_a_key_read_as_a_statement_fails_the_late_submission(varkel, queue_pool, tmp_path, key, value):
    daemon, record, items = late_start(queue_pool, tmp_path)
    s = varkel.Submit(DESCRIPTION + "max_materialize = 5\n")
    s[key] = value
    with pytest.raises(RuntimeError, match="the name %s cannot be written into the submit digest" % key):
        with tovrin_at(varkel, daemon).transaction() as txn:
            s.queue(txn, 2)
    assert SET_FACTORY not in ops(record)
    assert not list(items.glob("digest.*"))


# --- MyProxyPassword travels only encrypted


def optional_password_daemon(password_pool, tmp_path):
    """Both ends authenticate by the pool password with encryption only
    OPTIONAL, so a connection is encrypted only when one end asks."""
    password_pool.configure(SUBMIT_SEND_RESCHEDULE="false", SEC_DEFAULT_ENCRYPTION="OPTIONAL",
                            SEC_DEFAULT_INTEGRITY="OPTIONAL")
    return start(password_pool, tmp_path, "SEC_DEFAULT_ENCRYPTION=OPTIONAL", "SEC_DEFAULT_INTEGRITY=OPTIONAL")


# A network failure behind the refusal follows in parentheses.
MESSAGE = r"^Cannot send MyProxyPassword: channel does not have encryption enabled( \(.*\))?$"


def test_a_proxy_password_is_not_sent_in_the_clear(varkel, password_pool, tmp_path):
    daemon, record = optional_password_daemon(password_pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    # The transaction's connection was opened without encryption.
    s = varkel.Submit(DESCRIPTION + "MY.MyProxyPassword = \"hush\"\n")
    with pytest.raises(RuntimeError, match=MESSAGE):
        with tovrin.transaction() as txn:
            s.queue(txn)
    assert len(sessions(record)) == 1
    assert "hush" not in record.read_text()
    assert not lines_of(record, "commit")


def test_an_edit_of_a_proxy_password_asks_for_encryption(varkel, password_pool, tmp_path):
    daemon, record = optional_password_daemon(password_pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    tovrin.edit(["1.0"], "MyProxyPassword", "\"hush\"")
    assert jobs_sent(record)[(1, 0)] == {"myproxypassword": '"hush"'}


def test_an_edit_of_a_proxy_password_to_a_daemon_without_encryption(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path, "SEC_DEFAULT_ENCRYPTION=NEVER")
    with pytest.raises(RuntimeError, match=MESSAGE):
        tovrin_at(varkel, daemon).edit(["1.0"], "MyProxyPassword", "\"hush\"")
    assert not record.exists() or "hush" not in record.read_text()


def test_a_proxy_password_travels_over_an_encrypted_connection(varkel, password_pool, tmp_path):
    password_pool.configure(SUBMIT_SEND_RESCHEDULE="false")
    daemon, record = start(password_pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    with tovrin.transaction() as txn:
        cluster = varkel.Submit(DESCRIPTION + "MY.MyProxyPassword = \"hush\"\n").queue(txn)
    assert jobs_sent(record)[(cluster, -1)]["myproxypassword"] == '"hush"'
