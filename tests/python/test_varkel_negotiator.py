# The Negotiator class against the test daemon's negotiator role: the
# daemon logs every command with what it read ("negotiator: <number> ..."),
# and answers the two queries with scripted numbered records.  Each command
# is logged before the daemon answers; the setters get no answer, so the
# tests wait for their log lines.
import lodax
import pytest

USER = "alice@uid.example"
NAME_CHECK = "You must specify the full name of the submittor you wish"


@pytest.fixture
def negotiator(pool, tmp_path):
    priorities = tmp_path / "priorities"
    priorities.write_text('Name1 = "a@x"\nPriority1 = 0.5\nPriorityFactor1 = 1000.0\nName2 = "b@x"\n'
                          'Name4 = "gap@x"\nUnrelated1 = 3\n')
    reslist = tmp_path / "reslist"
    reslist.write_text('Name1 = "slot1@host"\nStartTime1 = 100\nName2 = "slot2@host"\nStartTime2 = 200\n')
    daemon = pool.start_daemon(["TEST_NEGOTIATOR=true", "TEST_NEGOTIATOR_PRIORITIES=%s" % priorities,
                                "TEST_NEGOTIATOR_RESLIST=%s" % reslist])
    daemon.priorities = priorities
    return daemon


def client(varkel, daemon):
    return varkel.Negotiator(lodax.Lodax({"MyAddress": daemon.contact}))


def test_a_record_without_an_address(varkel):
    with pytest.raises(ValueError, match="Negotiator address not specified."):
        varkel.Negotiator(lodax.Lodax({"Name": "x"}))


@pytest.mark.parametrize("method, value, text", [
    ("setFactor", 0.5, "Priority factors must be >= 1"),
    ("setPriority", -0.1, "User priority must be non-negative"),
    ("setUsage", -0.1, "Usage must be non-negative."),
])
def test_value_checks_come_before_the_name_check(varkel, negotiator, method, value, text):
    remote = client(varkel, negotiator)
    for user in (USER, "", "bob", "@"):
        with pytest.raises(ValueError, match=text):
            getattr(remote, method)(user, value)
    assert "negotiator: " not in negotiator.log()


@pytest.mark.parametrize("user", ["", "bob"])
def test_user_names_need_an_at_sign(varkel, negotiator, user):
    remote = client(varkel, negotiator)
    calls = [lambda: remote.setFactor(user, 1.0), lambda: remote.setBeginUsage(user, 5),
             lambda: remote.resetUsage(user), lambda: remote.deleteUser(user), lambda: remote.getResourceUsage(user)]
    for call in calls:
        with pytest.raises(ValueError, match=NAME_CHECK):
            call()
    assert "negotiator: " not in negotiator.log()


def test_setters_send_floats_and_64_bit_integers(varkel, negotiator):
    remote = client(varkel, negotiator)
    remote.setPriority("@", 0)
    remote.setFactor(USER, 1.0)
    remote.setUsage(USER, 2.5)
    remote.setBeginUsage(USER, 2 ** 40)
    remote.setLastUsage(USER, -3)
    remote.resetUsage(USER)
    remote.deleteUser(USER)
    remote.resetAllUsage()
    expected = ["449 user=@ float=0", "459 user=%s float=1" % USER, "494 user=%s float=2.5" % USER,
                "495 user=%s int64=1099511627776" % USER, "496 user=%s int64=-3" % USER,
                "458 user=%s" % USER, "482 user=%s" % USER, "460"]
    for line in expected:
        assert negotiator.wait_for_log("negotiator: %s\n" % line), line


def test_priorities_are_unpacked_until_the_first_gap(varkel, negotiator):
    remote = client(varkel, negotiator)
    plain = remote.getPriorities()
    assert [dict(record) for record in plain] == [
        {"Name": "a@x", "Priority": 0.5, "PriorityFactor": 1000.0}, {"Name": "b@x"}]
    assert len(remote.getPriorities(False)) == 2
    assert len(remote.getPriorities(True)) == 2
    log = negotiator.log()
    assert log.count("negotiator: 451\n") == 2 and log.count("negotiator: 514\n") == 1

    negotiator.priorities.write_text('Name2 = "b@x"\nPriority3 = 1.0\n')
    assert remote.getPriorities() == []


def test_resource_usage(varkel, negotiator):
    usage = client(varkel, negotiator).getResourceUsage(USER)
    assert [dict(record) for record in usage] == [{"Name": "slot1@host", "StartTime": 100},
                                                   {"Name": "slot2@host", "StartTime": 200}]
    assert "negotiator: 463 user=%s" % USER in negotiator.log()


def test_an_unreachable_negotiator(varkel):
    remote = varkel.Negotiator(lodax.Lodax({"MyAddress": "<127.0.0.1:1>"}))
    with pytest.raises(RuntimeError, match="Unable to connect to the negotiator"):
        remote.getPriorities()
    with pytest.raises(RuntimeError, match="Failed to send RESET_ALL_USAGE command"):
        remote.resetAllUsage()


def test_a_silent_negotiator_fails_each_call_within_its_deadline(varkel, run_python, silent_port):
    # The child's configured deadline is short, the outer bound
    # (run_python's) generous.
    import textwrap
    child = run_python(textwrap.dedent("""\
        import lodax, varkel
        varkel.param["NEGOTIATOR_TIMEOUT"] = "2"
        remote = varkel.Negotiator(lodax.Lodax({"MyAddress": "<127.0.0.1:%d>"}))
        for name, call in (("getPriorities", lambda: remote.getPriorities()),
                           ("setPriority", lambda: remote.setPriority("alice@x", 1.0))):
            try:
                call()
                print(name, "returned")
            except RuntimeError as error:
                print(name, "negotiator" in str(error))
        """) % silent_port)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["getPriorities", "True", "setPriority", "True"]


def test_the_default_negotiator_is_located_through_the_collector(varkel, pool, negotiator, tmp_path):
    records = tmp_path / "records"
    records.write_text('MyType = "Negotiator"\nName = "negotiator@host"\nMyAddress = "%s"\n'
                       'VarkelVersion = "%s"\nVarkelPlatform = "%s"\nMachine = "host"\n***\n'
                       % (negotiator.contact, varkel.version(), varkel.platform()))
    pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % records], subsystem="COLLECTOR", name="collector")
    assert len(varkel.Negotiator().getPriorities()) == 2


def test_a_located_negotiator_without_an_address(varkel, pool, tmp_path):
    # Location succeeds only with an address: a negotiator the collector
    # lists without one is not located.
    records = tmp_path / "records"
    records.write_text('MyType = "Negotiator"\nName = "negotiator@host"\nVarkelVersion = "%s"\n'
                       'VarkelPlatform = "%s"\nMachine = "host"\n***\n' % (varkel.version(), varkel.platform()))
    collector = pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % records], subsystem="COLLECTOR", name="collector")
    with pytest.raises(RuntimeError, match="Unable to locate local daemon"):
        varkel.Negotiator()
    assert "collector query" in collector.log()  # the record was found, and refused
