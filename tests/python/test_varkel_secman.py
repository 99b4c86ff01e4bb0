# The SecMan class: ping through the security handshake against a test
# daemon, the security context a `with` block puts in force for the
# thread's guarded calls (seen through _test_guarded_sleep), and the
# secrets it must never show.
import pytest


@pytest.fixture
def daemon(pool):
    return pool.start_daemon(name="pinged")


def sub_commands_seen(daemon):
    return [int(line.split("AuthCommand = ")[1].split()[0].rstrip(";"))
            for line in daemon.log().splitlines() if "AuthCommand = " in line]


@pytest.mark.parametrize("command, expected", [
    (None, 60011),
    ("read", 60020),
    ("READ", 60020),
    ("DC_NOP_WRITE", 60021),
])
def test_ping_asks_for_the_command_value(varkel, daemon, command, expected):
    manager = varkel.SecMan()
    reply = manager.ping(daemon.contact) if command is None else manager.ping(daemon.contact, command)
    assert reply["AuthorizationSucceeded"] is True
    assert expected in sub_commands_seen(daemon)


# Numbers the daemon takes no command for: the query reaches it with that
# sub-command, and it refuses.
@pytest.mark.parametrize("command, expected", [(12345, 12345), ("SOAP", -1), ("soap", -1)])
def test_ping_sends_numbers_and_levels_without_sample_command(varkel, daemon, command, expected):
    with pytest.raises(RuntimeError):
        varkel.SecMan().ping(daemon.contact, command)
    assert daemon.wait_for_log("command (%d) (UNREGISTERED COMMAND!)" % expected)


def test_ping_with_a_location_record(varkel, daemon):
    import lodax
    assert len(varkel.SecMan().ping(lodax.Lodax({"MyAddress": daemon.contact}))) > 0
    with pytest.raises(ValueError, match="^Daemon address not specified.$"):
        varkel.SecMan().ping(lodax.Lodax({"Name": "x"}))


def test_ping_failures(varkel, daemon):
    with pytest.raises(ValueError, match="^Unable to determine DaemonCore command value$"):
        varkel.SecMan().ping(daemon.contact, "junk")
    with pytest.raises(ValueError, match="^Unable to determine DaemonCore command value$"):
        varkel.SecMan().ping(daemon.contact, 1.5)
    with pytest.raises(RuntimeError, match=r"^Unable to connect to daemon\. \(connect to <127\.0\.0\.1:1>: connection refused\)$"):
        varkel.SecMan().ping("<127.0.0.1:1>")


def test_ping_in_a_tagged_context_uses_that_tags_sessions(varkel, daemon):
    tagged = varkel.SecMan()
    tagged.setTag("tag one")
    with tagged:
        first = tagged.ping(daemon.contact)["Sid"]
    assert varkel._test_guarded_sleep(0)["tag"] == ""
    assert varkel.SecMan().ping(daemon.contact)["Sid"] != first
    # Not entered (and the tag set again, as __exit__ emptied it), the query
    # runs under the default tag while the look-up follows the object's
    # tag: it finds the session made in the block.
    tagged.setTag("tag one")
    assert tagged.ping(daemon.contact)["Sid"] == first
    assert varkel._test_guarded_sleep(0)["tag"] == ""


def test_invalidate_all_sessions_makes_the_next_command_negotiate(varkel, pool, tmp_path):
    records = tmp_path / "records"
    records.write_text('MyType = "Scheduler"\nName = "s"\n***\n')
    collector = pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % records], subsystem="COLLECTOR")

    def negotiated():
        return collector.log().count("added incoming session id")

    varkel.Collector().query(varkel.AdTypes.Tovrin)
    varkel.Collector().query(varkel.AdTypes.Tovrin)
    assert negotiated() == 1
    varkel.SecMan().invalidateAllSessions()
    varkel.Collector().query(varkel.AdTypes.Tovrin)
    assert negotiated() == 2


def test_context_settings_apply_inside_the_block_only(varkel):
    manager = varkel.SecMan()
    manager.setTag("t1")
    manager.setPoolPassword("sesame")
    manager.setGSICredential("/tmp/proxy")
    manager.setConfig("SECMAN_TEST_KEY", "1")
    manager.setConfig("secman_test_key", "2")
    with manager as entered:
        assert entered is manager
        seen = varkel._test_guarded_sleep(0, ["SECMAN_TEST_KEY"])
    assert (seen["tag"], seen["pool_password"], seen["X509_USER_PROXY"]) == ("t1", "sesame", "/tmp/proxy")
    assert seen["config"] == {"SECMAN_TEST_KEY": "2"}
    outside = varkel._test_guarded_sleep(0, ["SECMAN_TEST_KEY"])
    assert (outside["tag"], outside["pool_password"]) == ("", "")
    assert outside["config"]["SECMAN_TEST_KEY"] in (None, "")


def test_exit_keeps_the_marks_so_a_second_entry_applies_empty_values(varkel):
    manager = varkel.SecMan()
    manager.setTag("t1")
    manager.setPoolPassword("sesame")
    manager.setGSICredential("/tmp/proxy")
    with manager:
        pass
    with manager:
        seen = varkel._test_guarded_sleep(0)
    assert (seen["tag"], seen["pool_password"], seen["X509_USER_PROXY"]) == ("", "", "")
    manager.setTag("t2")
    with manager:
        assert varkel._test_guarded_sleep(0)["tag"] == "t2"


def test_exit_lets_an_exception_through(varkel):
    manager = varkel.SecMan()
    with pytest.raises(KeyError):
        with manager:
            raise KeyError("inside")
    assert manager.__exit__(None, None, None) is True
    assert manager.__exit__(KeyError, KeyError("x"), None) is False


@pytest.mark.parametrize("number, name", [(60011, "DC_NOP"), (48, "QUERY_ANY_ADS"), (99999, "command 99999")])
def test_get_command_string(varkel, number, name):
    assert varkel.SecMan().getCommandString(number) == name


SECRETS = r"""
import varkel
varkel.enable_debug()
manager = varkel.SecMan()
manager.setPoolPassword("sesame-secret")
manager.setGSICredential("/secret/proxy/path")
manager.setTag("tagged")
print(repr(manager), str(manager))
with manager:
    try:
        manager.ping("<127.0.0.1:1>")
    except RuntimeError as failure:
        print("raised", failure)
"""


def test_secrets_never_shown(run_python, tmp_path):
    config = tmp_path / "config"
    config.write_text("TOOL_DEBUG = D_SECURITY D_FULLDEBUG D_COMMAND D_NETWORK\n")
    result = run_python(SECRETS, env={"VARKEL_CONFIG": str(config)})
    assert result.returncode == 0, result.stderr
    assert "raised Unable to connect to daemon." in result.stdout
    assert "SECMAN" in result.stderr or "connect" in result.stderr
    for secret in ("sesame", "/secret/"):
        assert secret not in result.stdout + result.stderr


def test_pool_password_context_with_a_daemon_requiring_it(varkel, password_pool, tmp_path):
    records = tmp_path / "records"
    records.write_text('MyType = "Scheduler"\nName = "s"\n***\n')
    collector = password_pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % records], subsystem="COLLECTOR")
    manager = varkel.SecMan()
    # setPoolPassword sets a text that nothing else reads: a wrong one does
    # not fail here.
    manager.setPoolPassword("not the pool's")
    with manager:
        reply = manager.ping(collector.contact)
        ads = varkel.Collector().query(varkel.AdTypes.Tovrin)
    assert reply["AuthMethods"].upper() == "PASSWORD"
    assert [ad["Name"] for ad in ads] == ["s"]
