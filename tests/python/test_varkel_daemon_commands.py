# Daemon-control commands and keep-alives sent to a test daemon in the
# master role (its log shows what arrived), and the identity and debug-log
# functions, which change process-wide state and so run in a fresh
# interpreter.
import os

import pytest


@pytest.fixture
def master(pool):
    return pool.start_daemon(["TEST_MASTER=true", "ALLOW_ADMINISTRATOR=*", "ALLOW_DAEMON=*"], name="master")


def location(master, kind="DaemonMaster"):
    import lodax
    return lodax.Lodax({"MyAddress": master.contact, "MyType": kind, "Name": "master@pool.example",
                        "Machine": "pool.example"})


def test_send_command_with_and_without_target(varkel, master):
    varkel.send_command(location(master), varkel.DaemonCommands.DaemonOff, "MALVEK")
    assert master.wait_for_log("master command 467 target=MALVEK\n")
    varkel.send_command(location(master), varkel.DaemonCommands.DaemonsOff)
    assert master.wait_for_log("master command 454 without target\n")
    varkel.send_command(location(master), varkel.DaemonCommands.RestartPeacful, "")
    assert master.wait_for_log("master command 485 without target\n")


@pytest.mark.parametrize("kind", ["Machine", "Scheduler", "DaemonMaster", "Collector", "Negotiator"])
def test_send_command_to_each_daemon_kind(varkel, master, kind):
    varkel.send_command(location(master, kind), varkel.DaemonCommands.DaemonOn, kind)
    assert master.wait_for_log("master command 469 target=%s\n" % kind)


def test_send_command_refusals(varkel, master, capfd):
    import lodax
    with pytest.raises(ValueError, match="^Unknown daemon type.$"):
        varkel.send_command(location(master, "Submitter"), varkel.DaemonCommands.DaemonsOn)
    with pytest.raises(ValueError, match="^Unknown ad type.$"):
        varkel.send_command(location(master, "NoSuchKind"), varkel.DaemonCommands.DaemonsOn)
    assert "ad type NoSuchKind.\n" in capfd.readouterr().out
    with pytest.raises(ValueError, match="^Address not available in location Lodax.$"):
        varkel.send_command(lodax.Lodax({"MyType": "DaemonMaster"}), varkel.DaemonCommands.DaemonsOn)
    with pytest.raises(ValueError, match="^Daemon type not available in location Lodax.$"):
        varkel.send_command(lodax.Lodax({"MyAddress": master.contact}), varkel.DaemonCommands.DaemonsOn)
    with pytest.raises(TypeError):
        varkel.send_command(location(master), 467)
    assert "master command" not in master.log()


def test_send_alive_to_the_inherited_parent(varkel, pool, master, monkeypatch):
    pool.configure(NOT_RESPONDING_TIMEOUT="1234")
    monkeypatch.setenv("VARKEL_INHERIT", "%d %s more words" % (os.getppid(), master.contact))
    varkel.send_alive()
    assert master.wait_for_log("master keep-alive pid=%d hang=1234 real=0.000000\n" % os.getpid())


@pytest.mark.parametrize("timeout, hang", [(0, 1), (-5, 1), (77, 77)])
def test_send_alive_hang_time(varkel, master, timeout, hang):
    varkel.send_alive(location(master), pid=4242, timeout=timeout)
    assert master.wait_for_log("master keep-alive pid=4242 hang=%d " % hang)


@pytest.mark.parametrize("inherit, message", [
    (None, r"^No location specified and \$VARKEL_INHERIT not in Unix environment.$"),
    ("1234", r"^\$VARKEL_INHERIT Unix environment variable malformed.$"),
    ("   ", r"^\$VARKEL_INHERIT Unix environment variable malformed.$"),
])
def test_send_alive_needs_a_parent(varkel, monkeypatch, inherit, message):
    if inherit is None:
        monkeypatch.delenv("VARKEL_INHERIT", raising=False)
    else:
        monkeypatch.setenv("VARKEL_INHERIT", inherit)
    with pytest.raises(RuntimeError, match=message):
        varkel.send_alive()


def test_send_alive_without_a_listener_fails(varkel):
    import lodax
    with pytest.raises(RuntimeError, match=r"^Failed to deliver keepalive message\. \(connect to <127\.0\.0\.1:1>: connection refused\)$"):
        varkel.send_alive(lodax.Lodax({"MyAddress": "<127.0.0.1:1>"}), timeout=5)
    with pytest.raises(ValueError, match="^Address not available in location Lodax.$"):
        varkel.send_alive(lodax.Lodax({}))


def test_enumerations(varkel):
    assert int(varkel.DaemonCommands.RestartPeacful) == 485
    assert len(varkel.DaemonCommands.names) == 17
    assert int(varkel.SubsystemType.Master) == 2 and int(varkel.SubsystemType.Job) == 15
    assert int(varkel.LogLevel.NoHeader) == -2147483648
    assert int(varkel.LogLevel.Always | varkel.LogLevel.Timestamp) == 0x8000000


LOGGING = r"""
import sys
import varkel
varkel.log(varkel.LogLevel.Always, "before-enable")
sys.stderr.flush()
sys.stderr.write("--enabled--\n")
sys.stderr.flush()
varkel.enable_debug()
varkel.log(varkel.LogLevel.Always, "after-enable")
varkel.log(varkel.LogLevel.Always | varkel.LogLevel.NoHeader, "plain-line")
varkel.log(varkel.LogLevel.FullDebug, "not-enabled-category")
"""


def test_log_writes_only_once_debug_is_enabled(run_python, tmp_path):
    config = tmp_path / "config"
    config.write_text("TOOL_DEBUG =\n")
    result = run_python(LOGGING, env={"VARKEL_CONFIG": str(config)})
    assert result.returncode == 0, result.stderr
    before, after = result.stderr.split("--enabled--\n")
    assert "before-enable" not in before
    assert "after-enable\n" in after
    assert "\nplain-line\n" in "\n" + after
    assert "not-enabled-category" not in after


IDENTITY = r"""
import varkel
varkel.enable_log()
varkel.log(varkel.LogLevel.Always, "as-the-tool")
varkel.set_subsystem("TOVRIN")
varkel.enable_log()
varkel.log(varkel.LogLevel.Always, "as-the-tovrin")
varkel.set_subsystem("MYTOOL", varkel.SubsystemType.Tool)
print(varkel.param["IDENTITY_PROBE"])
"""


def test_identity_after_import_is_the_tool(run_python, tmp_path):
    config = tmp_path / "config"
    config.write_text("LOG = %s\nTOOL_LOG = %s/tool.log\nTOVRIN_LOG = %s/tovrin.log\n"
                      "IDENTITY_PROBE = plain\nMYTOOL.IDENTITY_PROBE = prefixed\n" % (tmp_path, tmp_path, tmp_path))
    result = run_python(IDENTITY, env={"VARKEL_CONFIG": str(config)})
    assert result.returncode == 0, result.stderr
    assert "as-the-tool" in (tmp_path / "tool.log").read_text()
    assert "as-the-tovrin" in (tmp_path / "tovrin.log").read_text()
    assert "as-the-tool" not in (tmp_path / "tovrin.log").read_text()
    assert result.stdout.strip() == "prefixed"


RELOAD = r"""
import sys
import varkel
varkel.reload_config()
varkel.log(varkel.LogLevel.Always, "quiet-reload")
varkel.enable_debug()
varkel.reload_config()
varkel.log(varkel.LogLevel.Always, "debug-after-reload")
"""


def test_reload_keeps_the_log_the_module_set_up(run_python, tmp_path):
    # The registrar marks the debug log configured without any output: a
    # reload must not set up a daemon's log file in its place, nor replace
    # the standard error output of enable_debug.
    config = tmp_path / "config"
    config.write_text("LOG = %s\n" % tmp_path)
    result = run_python(RELOAD, env={"VARKEL_CONFIG": str(config)})
    assert result.returncode == 0, result.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == ["config"]
    assert "quiet-reload" not in result.stderr
    assert "debug-after-reload\n" in result.stderr


# Every command the module sends to a daemon, each with the setting that
# bounds its wait: the calls run in a child interpreter (a hung call fails
# the test at run_python's generous bound instead of hanging the run).
COMMANDS_TO_A_DAEMON = r"""
import socket, threading
import lodax, varkel

SETTINGS = {"transaction": "Q_QUERY_TIMEOUT", "edit": "Q_QUERY_TIMEOUT", "act": "Q_QUERY_TIMEOUT",
            "ping": "DAEMON_COMMAND_TIMEOUT", "send_command": "DAEMON_COMMAND_TIMEOUT"}


def hold_connections(listener):
    while True:
        peer.kept.append(listener.accept())


def peer(kind):
    # "accepting": takes each connection and never answers; "queueing":
    # listens but never accepts (a stopped daemon: the kernel queues the
    # connections); "absent": nothing listens on the port, which stays bound
    # here so that no other process can take it.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    peer.kept.append(listener)
    if kind == "absent":
        return port
    listener.listen(16)
    if kind == "accepting":
        threading.Thread(target=hold_connections, args=(listener,), daemon=True).start()
    return port


peer.kept = []


def commands(port):
    record = lodax.Lodax({"MyAddress": "<127.0.0.1:%d>" % port, "MyType": "Scheduler", "Name": "tovrin@x",
                          "Machine": "x"})
    tovrin = varkel.Tovrin(record)
    return {"transaction": lambda: tovrin.transaction(),
            "edit": lambda: tovrin.edit(["1.0"], "Note", "1"),
            "act": lambda: tovrin.act(varkel.JobAction.Hold, ["1.0"]),
            "ping": lambda: varkel.SecMan().ping(record),
            "send_command": lambda: varkel.send_command(record, varkel.DaemonCommands.Reconfig)}
"""


@pytest.mark.parametrize("kind", ["accepting", "queueing"])
def test_a_silent_daemon_fails_each_command_within_its_deadline(varkel, run_python, kind):
    # The configured deadlines are short; run_python's bound is generous.
    child = run_python(COMMANDS_TO_A_DAEMON + r"""
varkel.param["Q_QUERY_TIMEOUT"] = "2"
varkel.param["DAEMON_COMMAND_TIMEOUT"] = "2"
port = peer("%s")
for name, call in commands(port).items():
    try:
        call()
        print(name, "returned")
    except RuntimeError as error:
        text = str(error)
        print(name, "<127.0.0.1:%%d>" %% port in text, SETTINGS[name] in text, "within 2 s" in text)
""" % kind)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert lines == ["%s True True True" % name
                     for name in ("transaction", "edit", "act", "ping", "send_command")], child.stdout


def test_a_command_to_a_port_nobody_listens_on_fails_at_once_with_its_own_text(varkel, run_python):
    # No deadline passed there: each call's own message, with the refusal
    # behind it.
    child = run_python(COMMANDS_TO_A_DAEMON + r"""
varkel.param["Q_QUERY_TIMEOUT"] = "600"
varkel.param["DAEMON_COMMAND_TIMEOUT"] = "600"
port = peer("absent")
print(port)
for name, call in commands(port).items():
    try:
        call()
        print(name, "returned")
    except RuntimeError as error:
        print(name, "|", error)
""")
    assert child.returncode == 0, child.stderr
    port, *lines = child.stdout.splitlines()
    refused = " (connect to <127.0.0.1:%s>: connection refused)" % port
    assert lines == [
        "transaction | Failed to connect to tovrin." + refused,
        "edit | Failed to connect to tovrin." + refused,
        "act | Error when performing action on the tovrin." + refused,
        "ping | Unable to connect to daemon." + refused,
        "send_command | Unable to connect to the remote daemon" + refused]


@pytest.mark.parametrize("name", ["transaction", "edit", "act", "ping", "send_command"])
def test_ctrl_c_ends_a_command_waiting_on_a_silent_daemon(varkel, interrupt_when_waiting, name):
    # The deadlines are far beyond the fixture's bound: only the interrupt
    # can end the wait in time.
    code, out, err = interrupt_when_waiting(COMMANDS_TO_A_DAEMON + r"""
varkel.param["Q_QUERY_TIMEOUT"] = "3600"
varkel.param["DAEMON_COMMAND_TIMEOUT"] = "3600"
call = commands(peer("accepting"))["%s"]
print("waiting", flush=True)
try:
    call()
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
""" % name)
    assert (code, out) == (0, "interrupted\n"), err
