# The loopback pool the daemon-facing tests stand on: a test daemon as a
# child answers at the contact it wrote (never at one an earlier daemon left
# in its folder), its log shows what it received, its port refuses once it
# is stopped, and the client's configuration names it and is undone
# afterwards.
import errno
import os
import select
import socket

import pytest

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
    # A pidfd names this daemon for good: its pid may be another
    # process's once the daemon is reaped.
    pidfd = os.pidfd_open(daemon.pid)
    try:
        pool.close()
        assert daemon.process.returncode is not None
        assert select.select([pidfd], [], [], 0)[0] == [pidfd], "the daemon still runs"
    finally:
        os.close(pidfd)
    assert os.environ.get("VARKEL_CONFIG") == saved
    assert varkel.param.get("TOVRIN_ADDRESS_FILE") != str(daemon.address_file)


def test_collector_becomes_the_pool_collector(pool, varkel, tmp_path):
    records = tmp_path / "machines"
    records.write_text('MyType = "Machine"\nName = "slot1@exec.example"\n***\n')
    daemon = pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % records], subsystem="COLLECTOR")
    assert varkel.param["COLLECTOR_HOST"] == daemon.host_port


def test_a_stale_address_file_never_passes_for_the_new_daemons(pool, tmp_path):
    # A killed daemon left its address file; the port it names is held here,
    # bound and never listening, so nobody serves it.
    with socket.socket() as dead:
        dead.bind(("127.0.0.1", 0))
        stale = "<127.0.0.1:%d>" % dead.getsockname()[1]
        folder = pool.folder / "daemon0"
        folder.mkdir(parents=True)
        (folder / "address").write_text(stale + "\n$Version: stale $\n")
        daemon = pool.start_daemon()
        assert daemon.contact != stale
        host, port = daemon.host_port.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=10):
            pass


def test_a_stopped_daemons_port_refuses_until_the_pool_closes(pool):
    daemon = pool.start_daemon()
    host, port = daemon.host_port.rsplit(":", 1)
    daemon.stop()
    with socket.socket() as other:
        with pytest.raises(OSError) as taken:
            other.bind((host, int(port)))
        assert taken.value.errno == errno.EADDRINUSE
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((host, int(port)), timeout=10)


def test_a_daemon_that_cannot_start_is_an_error(tmp_path):
    with pytest.raises(RuntimeError, match="exited"):
        varkel_pool.TestDaemon(tmp_path / "bad", ["TEST_DAEMON_PROFILE=no-such-profile"])


def test_password_pool_shares_the_store(password_pool, varkel):
    daemon = password_pool.start_daemon(subsystem="TOVRIN")
    store = password_pool.folder / "platform"
    assert os.environ["VARKEL_PLATFORM_DIR"] == str(store)
    assert any((store / "lsa").iterdir()), "the daemon stored no pool password"
    assert varkel.param["SEC_DEFAULT_AUTHENTICATION_METHODS"] == "PASSWORD"
    assert varkel.param["SEC_DEFAULT_ENCRYPTION"] == "REQUIRED"
    assert daemon.process.poll() is None
