# Claims and drains from Python: Claim and Malvek against the test daemon's
# execute-machine role, started as a child on loopback.  The daemon logs
# each request record it receives ("malvek: 1000 record=..." for the claim
# commands, "malvek: 512 request=..." for drains), and a reply file scripts
# what it answers.
import time

import lodax
import pytest

NO_CLAIM = "No claim set for object."


@pytest.fixture
def malvek(pool, tmp_path):
    reply = tmp_path / "reply"
    reply.write_text('Result = "Success"\nClaimId = "abcdefgh#secret"\n')
    daemon = pool.start_daemon(["TEST_MALVEK=true", "TEST_DAEMON_REPLY_FILE=%s" % reply])
    daemon.reply_file = reply
    return daemon


def requests(daemon, marker="malvek: 1000 record="):
    return [line.split(marker, 1)[1] for line in daemon.log().splitlines() if marker in line]


def wait_requests(daemon, count, marker="malvek: 1000 record="):
    """The first count requests the daemon logged, waiting for them with a
    generous deadline."""
    deadline = time.monotonic() + 60
    while len(requests(daemon, marker)) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    return requests(daemon, marker)[:count]


def claim_at(varkel, daemon, **extra):
    return varkel.Claim(lodax.Lodax(dict(MyAddress=daemon.contact, **extra)))


def test_enumerations(varkel):
    assert int(varkel.VacateTypes.Fast) == 2 and int(varkel.VacateTypes.Graceful) == 1
    assert [int(varkel.DrainTypes.Fast), int(varkel.DrainTypes.Graceful), int(varkel.DrainTypes.Quick)] == [20, 0, 10]
    assert not hasattr(varkel, "Graceful")


@pytest.mark.parametrize("record, held", [
    ({"ClaimId": "id1234567"}, True),
    ({"Capability": "cap98765"}, True),
    ({"ClaimId": "id1234567", "Capability": "cap98765"}, True),
    ({}, False),
    ({"ClaimId": 5}, False),
])
def test_construction_from_a_record(varkel, record, held):
    claim = varkel.Claim(lodax.Lodax(dict(MyAddress="<127.0.0.1:9>", **record)))
    text = str(claim)
    assert text == repr(claim)
    if held:
        expected = (record.get("ClaimId") or record["Capability"])[:4]
        assert text == "Claim " + expected + "\u2026"
    else:
        assert text == "Unclaimed malvek at <127.0.0.1:9>"


def test_a_record_without_an_address_is_refused(varkel):
    for cls in (varkel.Claim, varkel.Malvek):
        with pytest.raises(ValueError, match="No contact string in Lodax"):
            cls(lodax.Lodax({"ClaimId": "x"}))


def test_operations_without_a_claim_contact_nobody(varkel, malvek):
    claim = varkel.Claim(lodax.Lodax({"MyAddress": malvek.contact}))
    calls = [claim.suspend, claim.resume, claim.renew, claim.release,
             lambda: claim.deactivate(varkel.VacateTypes.Fast), lambda: claim.activate("not a record"),
             lambda: claim.delegateGSIProxy(None)]
    for call in calls:
        with pytest.raises(ValueError, match=NO_CLAIM):
            call()
    assert requests(malvek) == []


def test_request_cod_release_and_renew(varkel, malvek):
    claim = claim_at(varkel, malvek)
    claim.requestCOD()
    assert str(claim) == "Claim abcd\u2026"
    assert "secret" not in repr(claim)
    first = wait_requests(malvek, 1)[0]
    assert 'Command = "LX_REQUEST_CLAIM"' in first and 'ClaimType = "COD"' in first
    assert "JobLeaseDuration = -1" in first and "Requirements" not in first

    claim.requestCOD('Memory > 10', lease_duration=30)
    second = wait_requests(malvek, 2)[1]
    assert "Requirements = Memory > 10" in second and "JobLeaseDuration = 30" in second

    claim.release(varkel.VacateTypes.Fast)
    third = wait_requests(malvek, 3)[2]
    assert 'Command = "LX_RELEASE_CLAIM"' in third and 'VacateType = "FAST"' in third
    assert 'ClaimId = "abcdefgh#secret"' in third
    assert str(claim) == "Unclaimed malvek at " + malvek.contact
    with pytest.raises(ValueError, match=NO_CLAIM):
        claim.renew()


def test_a_bad_constraint_is_refused_unsent(varkel, malvek):
    claim = claim_at(varkel, malvek)
    with pytest.raises(ValueError, match="Failed to parse request requirements expression"):
        claim.requestCOD("Memory >")
    assert str(claim).startswith("Unclaimed")
    assert requests(malvek) == []


@pytest.mark.parametrize("reply, error", [
    ('Result = "Success"\n', "Malvek did not return a ClaimId."),
    ('Result = "Failure"\nClaimId = "x"\n', "Failed to request claim from malvek."),
])
def test_request_cod_failures_keep_the_claim(varkel, malvek, reply, error):
    malvek.reply_file.write_text(reply)
    claim = claim_at(varkel, malvek, Capability="keep1234")
    with pytest.raises(RuntimeError, match=error):
        claim.requestCOD()
    assert str(claim) == "Claim keep\u2026"


@pytest.mark.parametrize("name, command, extra", [
    ("suspend", "LX_SUSPEND_CLAIM", ""),
    ("resume", "LX_RESUME_CLAIM", ""),
    ("renew", "LX_RENEW_LEASE_FOR_CLAIM", ""),
    ("deactivate", "LX_DEACTIVATE_CLAIM", 'VacateType = "GRACEFUL"'),
    ("release", "LX_RELEASE_CLAIM", 'VacateType = "GRACEFUL"'),
])
def test_claim_operations_send_the_claim(varkel, malvek, name, command, extra):
    claim = claim_at(varkel, malvek, ClaimId="held5678")
    args = (varkel.VacateTypes.Graceful,) if name == "deactivate" else ()
    getattr(claim, name)(*args)
    sent = wait_requests(malvek, 1)[0]
    assert 'Command = "%s"' % command in sent and 'ClaimId = "held5678"' in sent
    assert extra in sent
    malvek.reply_file.write_text('Result = "Failure"\n')
    claim = claim_at(varkel, malvek, ClaimId="held5678")
    with pytest.raises(RuntimeError, match="Malvek failed to"):
        getattr(claim, name)(*args)
    assert str(claim) == "Claim held\u2026"


def test_activate_marks_a_job_record_unless_it_has_a_keyword(varkel, malvek):
    claim = claim_at(varkel, malvek, ClaimId="held5678")
    claim.activate(lodax.Lodax({"Cmd": "/bin/true"}))
    claim.activate(lodax.Lodax({"Cmd": "/bin/true", "JobKeyword": "kw"}))
    plain, keyword = wait_requests(malvek, 2)
    assert "HasJobAd = true" in plain and 'Cmd = "/bin/true"' in plain
    assert "HasJobAd" not in keyword and 'JobKeyword = "kw"' in keyword
    with pytest.raises(TypeError):
        claim.activate("not a record")


def test_delegating_without_a_proxy_file_fails_unsent(varkel, malvek):
    claim = claim_at(varkel, malvek, ClaimId="held5678")
    with pytest.raises(RuntimeError, match="Unable to determine proxy filename"):
        claim.delegateGSIProxy()
    assert "malvek: 501" not in malvek.log()


def test_drain_and_cancel(varkel, malvek):
    machine = varkel.Malvek(lodax.Lodax({"MyAddress": malvek.contact}))
    assert machine.drainJobs() == "drain-1"
    machine.drainJobs(varkel.DrainTypes.Quick, True, lodax.ExprTree("Memory > 5"), start_expr=True)
    plain, custom = wait_requests(malvek, 2, "malvek: 512 request=")
    for expected in ("HowFast = 0", "ResumeOnCompletion = false", "CheckExpr = true", "StartExpr = false"):
        assert expected in plain
    for expected in ("HowFast = 10", "ResumeOnCompletion = true", "CheckExpr = Memory > 5", "StartExpr = true"):
        assert expected in custom

    machine.cancelDrainJobs()
    machine.cancelDrainJobs(None)
    machine.cancelDrainJobs("drain-7")
    empty, none, named = wait_requests(malvek, 3, "malvek: 513 request=")
    assert 'RequestID = ""' in empty
    assert "RequestID" not in none
    assert 'RequestID = "drain-7"' in named
    with pytest.raises(TypeError):
        machine.cancelDrainJobs(7)


def test_drain_failures(varkel, malvek, tmp_path):
    machine = varkel.Malvek(lodax.Lodax({"MyAddress": malvek.contact}))
    with pytest.raises(RuntimeError, match="Malvek failed to begin draining jobs."):
        machine.drainJobs(constraint="Memory >")
    unreachable = varkel.Malvek(lodax.Lodax({"MyAddress": "<127.0.0.1:1>"}))
    with pytest.raises(RuntimeError, match="Malvek failed to cancel draining jobs."):
        unreachable.cancelDrainJobs()
