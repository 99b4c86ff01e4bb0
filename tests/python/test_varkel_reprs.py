"""What repr() shows for the varkel module's configuration, security,
iterator, lock and session objects: what each is (which file, which daemon,
how far it got), and never a secret it holds."""
import warnings

import lodax
import pytest


def test_reprs_of_local_objects_say_what_they_are(varkel, tmp_path):
    log = tmp_path / "jobs.log"
    log.write_text("")
    locked = tmp_path / "locked"
    handle = open(locked, "w")
    secman = varkel.SecMan()
    secman.setTag("batch")
    secman.setPoolPassword("a secret word")
    secman.setConfig("SEC_CLIENT_AUTHENTICATION_METHODS", "FS_SECRETIVE")
    secman.setGSICredential("/hidden/proxy")
    jobs = varkel.Submit("executable = /bin/true\nqueue 2").jobs()
    next(jobs)
    items = varkel.Submit("executable = /bin/true\nqueue name in (a, b, c)").itemdata()
    next(items)
    file_lock = varkel.lock(handle, varkel.LockType.WriteLock)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        events = varkel.read_events(str(log))
        with open(log) as opened:
            events_of_file = varkel.read_events(opened)
    cases = [
        (varkel.param, "<varkel.param, %d names>" % len(varkel.param)),
        (varkel.SecMan(), "<SecMan>"),
        (secman, "<SecMan tag='batch' pool password set credential set overrides=1>"),
        (varkel.RemoteParam(lodax.Lodax({"MyAddress": "<127.0.0.1:9618?sock=x>"})),
         "<RemoteParam of '<127.0.0.1:9618?sock=x>'>"),
        (varkel.poll([]), "<BulkQueryIterator, 0 queries>"),
        (jobs, "<SubmitJobsIterator of job records, 1 made, last 1.0>"),
        (varkel.Submit("executable = /bin/true\nqueue").procs(), "<SubmitJobsIterator of proc records, 0 made>"),
        (items, "<QueueItemsIterator, 2 items left>"),
        (events, "<EventIterator of '%s', not blocking>" % log),
        (events_of_file, "<EventIterator of '%s', not blocking>" % log),
        (file_lock, "<FileLock WriteLock on '%s', not held>" % locked),
    ]
    assert [repr(made) for made, _ in cases] == [expected for _, expected in cases]

    # The state shown follows the object.
    with file_lock:
        assert repr(file_lock) == "<FileLock WriteLock on '%s', held>" % locked
    assert repr(file_lock).endswith(", not held>")
    assert len(list(jobs)) == 1
    assert repr(jobs) == "<SubmitJobsIterator of job records, 2 made, last 1.1, done>"
    events.setBlocking(True)
    assert repr(events) == "<EventIterator of '%s', blocking>" % log
    handle.close()


def test_reprs_of_daemon_sessions_say_which_daemon_and_how_far(varkel, pool, tmp_path):
    history = tmp_path / "history"
    history.write_text("ClusterId = 5\nProcId = 0\n\nClusterId = 6\nProcId = 0\n")
    requests = tmp_path / "requests"
    requests.write_text("ClusterId = 1\nProcId = 0\nOwner = \"alice\"\n")
    jobs = tmp_path / "jobs"
    jobs.write_text("ClusterId = 1\nProcId = 0\n***\n")
    daemon = pool.start_daemon(["TEST_HISTORY_RECORDS=%s" % history, "TEST_JOBQUEUE_RECORDS=%s" % history,
                                "TEST_NEGOTIATE_REQUESTS=%s" % requests, "TEST_TOVRIN_JOBS=%s" % jobs],
                               subsystem="TOVRIN")
    tovrin = varkel.Tovrin(lodax.Lodax({"MyAddress": daemon.contact}))
    at = repr(daemon.contact)

    records = tovrin.history("true", ["ClusterId"])
    next(records)
    assert repr(records) == "<HistoryIterator from the tovrin at %s, 1 records read>" % at
    assert len(list(records)) == 1
    assert repr(records) == "<HistoryIterator, done>"

    transaction = tovrin.transaction()
    assert repr(transaction) == "<Transaction with the tovrin at %s, open>" % at
    with transaction:
        pass
    assert repr(transaction) == "<Transaction with the tovrin at %s, closed>" % at

    session = tovrin.negotiate("alice@uid.example")
    assert repr(session) == "<TovrinNegotiate with the tovrin at %s, negotiating>" % at
    requests_read = iter(session)
    assert repr(requests_read) == "<ResourceRequestIterator, 0 requests waiting>"
    assert dict(next(requests_read))["ClusterId"] == 1
    with pytest.raises(StopIteration):
        next(requests_read)
    assert repr(requests_read) == "<ResourceRequestIterator, 0 requests waiting, done>"
    session.disconnect()
    assert repr(session) == "<TovrinNegotiate with the tovrin at %s, ended>" % at
