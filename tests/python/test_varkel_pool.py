# The loopback pool the daemon-facing tests stand on: a test daemon as a
# child answers at the contact it wrote, its log shows what it received, and
# the client's configuration names it and is undone afterwards.
import os
import socket
import time

import varkel_pool


def test_daemon_starts_answers_and_stops(varkel, tmp_path):
    saved = os.environ.get("VARKEL_CONFIG")
    pool = varkel_pool.Pool(varkel, tmp_path)
    daemon = pool.start_daemon(subsystem="TOVRIN")
    host, port = daemon.host_port.rsplit(":", 1)
    assert host == "127.0.0.1"
    with socket.create_connection((host, int(port)), timeout=10):
        pass
    assert daemon.wait_for_log("DaemonCore")
    assert varkel.param["TOVRIN_ADDRESS_FILE"] == str(daemon.address_file)
    assert varkel.param["SEC_CLAIMTOBE_USER"] == "alice"
    assert os.environ["VARKEL_CONFIG"] == str(pool.config_file)
    pid = daemon.pid
    pool.close()
    assert daemon.process.returncode is not None
    try:
        os.kill(pid, 0)
        alive = True
    except ProcessLookupError:
        alive = False
    assert not alive
    assert os.environ.get("VARKEL_CONFIG") == saved
    assert varkel.param.get("TOVRIN_ADDRESS_FILE") != str(daemon.address_file)


def test_collector_becomes_the_pool_collector(pool, varkel, tmp_path):
    records = tmp_path / "machines"
    records.write_text('MyType = "Machine"\nName = "slot1@exec.example"\n***\n')
    daemon = pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % records], subsystem="COLLECTOR")
    assert varkel.param["COLLECTOR_HOST"] == daemon.host_port


def test_a_daemon_that_cannot_start_is_an_error(tmp_path):
    import pytest
    with pytest.raises(RuntimeError, match="exited"):
        varkel_pool.TestDaemon(tmp_path / "bad", ["TEST_DAEMON_PROFILE=no-such-profile"])


def _wait_for_entry(folder, timeout=varkel_pool.START_SECONDS):
    deadline = time.monotonic() + timeout
    while not (folder.is_dir() and any(folder.iterdir())):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


def test_password_pool_shares_the_store(password_pool, varkel):
    daemon = password_pool.start_daemon(subsystem="TOVRIN")
    store = password_pool.folder / "platform"
    assert os.environ["VARKEL_PLATFORM_DIR"] == str(store)
    # The daemon writes its address before it stores the password: the
    # store is waited for, not expected at once.
    assert _wait_for_entry(store / "lsa"), "the daemon stored no pool password"
    assert varkel.param["SEC_DEFAULT_AUTHENTICATION_METHODS"] == "PASSWORD"
    assert varkel.param["SEC_DEFAULT_ENCRYPTION"] == "REQUIRED"
    assert daemon.process.poll() is None
