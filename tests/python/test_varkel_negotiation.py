# Negotiation sessions from Python (Tovrin.negotiate) against the test
# daemon's negotiation role, which serves scripted resource requests and
# logs every step it takes ("negotiate: ...").  The test daemon speaks as a
# current daemon, so requests are asked for in batches (518), unless
# TEST_DAEMON_VERSION has it announce an older version (one 417 a request).
import os
import time

import lodax
import pytest

REQUESTS = "\n\n".join('ClusterId = %d\nProcId = 0\nOwner = "alice"\nSubmitterGroup = "g%d"' % (n, n)
                       for n in (1, 2, 3)) + "\n"
OFFER = {"Name": "slot1@host", "RemoteGroup": "old", "RemoteNegotiatingGroup": "old", "RemoteAutoregroup": True,
         "_varkel_RESOURCE_CLUSTER": 9, "_varkel_RESOURCE_PROC": 9}


def start(pool, tmp_path, text=REQUESTS, *settings, profile=None):
    requests = tmp_path / "requests"
    requests.write_text(text)
    return pool.start_daemon(["TEST_NEGOTIATE_REQUESTS=%s" % requests] + list(settings), profile=profile)


def tovrin(varkel, daemon):
    return varkel.Tovrin(lodax.Lodax({"MyAddress": daemon.contact}))


def lines(daemon):
    return [line.split("negotiate: ", 1)[1] for line in daemon.log().splitlines() if "negotiate: " in line]


def wait_line(daemon, text):
    """The daemon's negotiation lines once one of them equals text (a
    generous deadline)."""
    deadline = time.monotonic() + 60
    while text not in lines(daemon) and time.monotonic() < deadline:
        time.sleep(0.02)
    return lines(daemon)


def test_a_batch_queues_the_requests_and_ends_with_end_negotiate(varkel, pool, tmp_path):
    pool.configure(NEGOTIATOR_RESOURCE_REQUEST_LIST_SIZE="5")
    daemon = start(pool, tmp_path)
    session = tovrin(varkel, daemon).negotiate("alice@uid.example", {"Owner": "mallory", "Extra": 1})
    got = [dict(request)["ClusterId"] for request in session]
    assert got == [1, 2, 3]
    session.disconnect()
    seen = wait_line(daemon, "425")
    header = seen[0]
    assert 'Owner = "alice@uid.example"' in header and "mallory" not in header
    assert 'SubmitterTag = ""' in header and 'AutoClusterAttrs = ""' in header and "Extra = 1" in header
    assert seen[1:] == ["518 count=5", "sent request 1", "sent request 2", "sent request 3", "sent NO_MORE_JOBS",
                        "425"]
    session.disconnect()  # a second disconnect sends nothing
    with pytest.raises(RuntimeError, match="Not currently negotiating with tovrin"):
        iter(session)


def test_no_request_means_the_daemon_ended_the_session(varkel, pool, tmp_path):
    daemon = start(pool, tmp_path, "")
    with tovrin(varkel, daemon).negotiate("alice@uid.example") as session:
        assert list(session) == []
    del session  # closes the connection
    assert "sent NO_MORE_JOBS" in wait_line(daemon, "closed")
    assert "425" not in lines(daemon)


def test_disconnect_mid_iteration_keeps_queued_records(varkel, pool, tmp_path):
    pool.configure(NEGOTIATOR_RESOURCE_REQUEST_LIST_SIZE="2")
    daemon = start(pool, tmp_path)
    session = tovrin(varkel, daemon).negotiate("alice@uid.example")
    requests = iter(session)
    assert dict(next(requests))["ClusterId"] == 1
    session.disconnect()
    assert "425" in wait_line(daemon, "425")
    assert dict(next(requests))["ClusterId"] == 2
    with pytest.raises(RuntimeError, match="Tried to continue negotiation after disconnect."):
        next(requests)
    with pytest.raises(RuntimeError, match="Not currently negotiating with tovrin"):
        session.sendClaim("claim", OFFER)


def test_a_second_iteration_is_refused(varkel, pool, tmp_path):
    daemon = start(pool, tmp_path)
    with tovrin(varkel, daemon).negotiate("alice@uid.example") as session:
        iter(session)
        with pytest.raises(RuntimeError, match="Already started negotiation for this session."):
            iter(session)


def test_send_claim_copies_the_request_groups_into_the_offer(varkel, pool, tmp_path):
    daemon = start(pool, tmp_path)
    with tovrin(varkel, daemon).negotiate("alice@uid.example") as session:
        request = next(iter(session))
        session.sendClaim("claim-one", OFFER, request)
        session.sendClaim("claim-two", lodax.Lodax(OFFER))
    seen = wait_line(daemon, "425")
    claims = [line for line in seen if line.startswith("472 ")]
    assert len(claims) == 2
    first, second = claims
    assert first.startswith("472 claim=claim-one ")
    for expected in ('RemoteGroup = "g1"', "_varkel_RESOURCE_CLUSTER = 1", "_varkel_RESOURCE_PROC = 0",
                     'Name = "slot1@host"'):
        assert expected in first
    assert "RemoteNegotiatingGroup" not in first and "RemoteAutoregroup" not in first
    assert second.startswith("472 claim=claim-two ")
    for dropped in ("RemoteGroup", "RemoteNegotiatingGroup", "RemoteAutoregroup", "_varkel_RESOURCE_CLUSTER",
                    "_varkel_RESOURCE_PROC"):
        assert dropped not in second


def test_a_failing_claim_send(varkel, pool, tmp_path):
    daemon = start(pool, tmp_path)
    session = tovrin(varkel, daemon).negotiate("alice@uid.example")
    daemon.stop()
    with pytest.raises(RuntimeError, match="Failed to send claim to tovrin."):
        for _ in range(50):  # the first sends may still be buffered
            session.sendClaim("claim", OFFER)
    with pytest.raises(RuntimeError, match="Could not send END_NEGOTIATE to remote tovrin."):
        session.disconnect()


def test_a_batch_size_below_one_is_refused(varkel, pool, tmp_path):
    daemon = start(pool, tmp_path)
    pool.configure(NEGOTIATOR_RESOURCE_REQUEST_LIST_SIZE="0")
    with tovrin(varkel, daemon).negotiate("alice@uid.example") as session:
        with pytest.raises(ValueError, match="NEGOTIATOR_RESOURCE_REQUEST_LIST_SIZE"):
            iter(session)


def test_an_unreachable_daemon(varkel):
    with pytest.raises(RuntimeError, match="Failed to create socket to remote tovrin."):
        varkel.Tovrin(lodax.Lodax({"MyAddress": "<127.0.0.1:1>"})).negotiate("alice@uid.example")


def test_an_older_daemon_is_asked_for_one_request_at_a_time(varkel, pool, tmp_path):
    pool.configure(NEGOTIATOR_RESOURCE_REQUEST_LIST_SIZE="5")
    daemon = start(pool, tmp_path, REQUESTS, "TEST_DAEMON_VERSION=8.2.7")
    session = tovrin(varkel, daemon).negotiate("alice@uid.example")
    requests = iter(session)
    assert dict(next(requests))["ClusterId"] == 1
    assert wait_line(daemon, "sent request 1")[1:] == ["417", "sent request 1"]
    assert [dict(next(requests))["ClusterId"] for _ in range(2)] == [2, 3]
    with pytest.raises(StopIteration):
        next(requests)
    session.disconnect()  # the daemon's NO_MORE_JOBS ended the session
    del requests, session
    assert wait_line(daemon, "closed")[1:] == ["417", "sent request 1", "417", "sent request 2", "417",
                                              "sent request 3", "417", "sent NO_MORE_JOBS", "closed"]


@pytest.mark.parametrize("version, first", [("8.2.99", "417"), ("8.3.0", "518 count=2")])
def test_the_daemon_version_picks_the_request_command(varkel, pool, tmp_path, version, first):
    pool.configure(NEGOTIATOR_RESOURCE_REQUEST_LIST_SIZE="2")
    daemon = start(pool, tmp_path, REQUESTS, "TEST_DAEMON_VERSION=" + version)
    session = tovrin(varkel, daemon).negotiate("alice@uid.example")
    requests = iter(session)
    assert dict(next(requests))["ClusterId"] == 1
    del requests, session  # a session destroyed while negotiating ends it
    assert wait_line(daemon, "425")[1:3] == [first, "sent request 1"]


def test_a_claim_is_refused_where_the_stream_cannot_protect_it(varkel, pool, tmp_path):
    # Neither side authenticates, so no session key is exchanged.
    pool.configure(SEC_DEFAULT_AUTHENTICATION="NEVER", SEC_DEFAULT_ENCRYPTION="NEVER",
                   SEC_DEFAULT_INTEGRITY="NEVER")
    daemon = start(pool, tmp_path, profile="open")
    session = tovrin(varkel, daemon).negotiate("alice@uid.example")
    with pytest.raises(RuntimeError, match="Failed to send claim to tovrin."):
        session.sendClaim("claim-in-the-clear", OFFER)
    session.disconnect()  # the next message arrives whole
    seen = wait_line(daemon, "425")
    assert seen[-1] == "425" and not any(line.startswith("472") for line in seen)
    assert "claim-in-the-clear" not in daemon.log()


DESTROYED = r"""
import os, signal, time
import lodax, varkel
varkel.enable_debug()
session = varkel.Tovrin(lodax.Lodax({"MyAddress": os.environ["NEGOTIATE_CONTACT"]})).negotiate("alice@uid.example")
os.kill(int(os.environ["NEGOTIATE_DAEMON"]), signal.SIGKILL)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        session.sendClaim("claim", {"Name": "slot1@host"})
    except RuntimeError as error:
        print("refused:", error)
        break
    time.sleep(0.01)
del session
print("destroyed")
"""


def test_a_destruction_that_cannot_end_the_session_logs(pool, tmp_path, run_python):
    daemon = start(pool, tmp_path)
    result = run_python(DESTROYED, env={"NEGOTIATE_CONTACT": daemon.contact, "NEGOTIATE_DAEMON": str(daemon.pid),
                                        "VARKEL_CONFIG": os.environ["VARKEL_CONFIG"]})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["refused: Failed to send claim to tovrin.", "destroyed"]
    assert "Could not send END_NEGOTIATE to remote tovrin.\n" in result.stderr
    assert "Exception ignored" not in result.stderr and "Traceback" not in result.stderr
