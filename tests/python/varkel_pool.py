# A pool on loopback for the varkel module's tests: test daemons started as
# child processes, and a client configuration of this process pointing at
# them.
#
# A test daemon (tests/peers, the program varkel_test_daemon) runs with the
# settings it is given on its command line and writes its contact to an
# address file; its debug log records what it received.  The client side is
# a configuration file under the test's temporary folder (SPOOL, LOG,
# LIBEXEC and the daemons' address files), which VARKEL_CONFIG names and the
# module reads again (reload_config); the previous configuration comes back
# when the pool closes.
import os
import pathlib
import signal
import subprocess
import time

# Real time, generous: a loaded machine starts a daemon slowly.
START_SECONDS = 30.0
LOG_SECONDS = 30.0


def _build_folder():
    import importlib.util
    found = importlib.util.find_spec("lodax")
    if found is None or found.origin is None:
        return None
    return pathlib.Path(found.origin).resolve().parent.parent


def daemon_program():
    """The test daemon's program: VARKEL_TEST_DAEMON when set, else the one
    built beside the modules under test."""
    given = os.environ.get("VARKEL_TEST_DAEMON")
    if given:
        return pathlib.Path(given)
    build = _build_folder()
    if build is None:
        raise RuntimeError("cannot find the build folder of the lodax module")
    return build / "bin" / "varkel_test_daemon"


def _hold_port(host_port):
    """A TCP socket bound (never listening) to the "host:port" a stopped
    daemon had: a connect there is refused, and the kernel hands the port to
    no other process's bind to port 0 or connect.  Address reuse lets the
    bind pass the daemon's connections still in TIME_WAIT."""
    import socket
    host, port = host_port.rsplit(":", 1)
    held = socket.socket()
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        held.bind((host, int(port)))
    except OSError:
        held.close()
        raise
    return held


class TestDaemon:
    """One test daemon as a child process; stop() (or the pool's close)
    kills it by its pid and reaps it, and its port stays held until
    release()."""

    __test__ = False  # not a test class for pytest

    def __init__(self, folder, settings=(), profile="claimtobe", debug="D_SECURITY D_COMMAND D_FULLDEBUG"):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.address_file = self.folder / "address"
        self.log_file = self.folder / "daemon.log"
        # An address file an earlier (killed) daemon left in the folder would
        # pass for this one's before it wrote its own.
        self.address_file.unlink(missing_ok=True)
        self.contact = None
        self.held = None
        args = [str(daemon_program()), str(self.address_file), "TEST_DAEMON_PROFILE=" + profile,
                "TEST_DAEMON_LOG=" + str(self.log_file), "TOOL_DEBUG=" + debug, "IPV4_ADDRESS=127.0.0.1",
                "UID_DOMAIN=uid.example"]
        args.extend(settings)
        self._stderr = open(self.folder / "stderr", "wb")
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._stderr, stderr=self._stderr)
        self.contact = self._wait_for_contact()

    @property
    def pid(self):
        return self.process.pid

    def _wait_for_contact(self):
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self._stderr.flush()
                raise RuntimeError("the test daemon exited with %s: %s"
                                   % (self.process.returncode, (self.folder / "stderr").read_text()))
            try:
                text = self.address_file.read_text()
            except FileNotFoundError:
                text = ""
            if "\n" in text:
                return text.split("\n", 1)[0]
            time.sleep(0.01)
        self.stop()
        raise RuntimeError("the test daemon wrote no address file within %s s" % START_SECONDS)

    @property
    def host_port(self):
        """The contact's "host:port" (without the brackets and parameters)."""
        inner = self.contact.strip("<>")
        return inner.split("?", 1)[0]

    def log(self):
        try:
            return self.log_file.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, timeout=LOG_SECONDS):
        """True once text is in the daemon's debug log (real time, at most
        timeout seconds)."""
        deadline = time.monotonic() + timeout
        while True:
            if text in self.log():
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)

    def stop(self, hold_port=True):
        """Kills and reaps the daemon; a test that tries its contact
        afterwards is refused there until release()."""
        if self.process.poll() is None:
            try:
                os.kill(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()
        self._stderr.close()
        if hold_port and self.contact is not None and self.held is None:
            self.held = _hold_port(self.host_port)

    def release(self):
        if self.held is not None:
            self.held.close()
            self.held = None


def wait_for_entry(folder, timeout=START_SECONDS):
    """Waits until folder exists and holds an entry; False at the deadline."""
    deadline = time.monotonic() + timeout
    while not (folder.is_dir() and any(folder.iterdir())):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


class Pool:
    """The client's configuration under folder, with the daemons started
    through it.  Claim-to-be as the user "alice" with Blowfish by default;
    encrypted=True asks for encryption and integrity too.  With a
    pool_password, both ends authenticate with that password (kept in a
    protected store under folder that the client and the daemons share) and
    require encryption and integrity."""

    def __init__(self, varkel, folder, settings=None, encrypted=False, pool_password=None):
        self.varkel = varkel
        self.folder = pathlib.Path(folder)
        self.daemons = []
        self.pool_password = pool_password
        self._saved_platform_dir = os.environ.get("VARKEL_PLATFORM_DIR")
        self.settings = {
            "SPOOL": str(self._dir("spool")),
            "LOG": str(self._dir("log")),
            "LIBEXEC": str(self._dir("libexec")),
            "IPV4_ADDRESS": "127.0.0.1",
            "UID_DOMAIN": "uid.example",
            "SEC_CLAIMTOBE_USER": "alice",
            "SEC_DEFAULT_AUTHENTICATION_METHODS": "CLAIMTOBE",
            "SEC_DEFAULT_CRYPTO_METHODS": "BLOWFISH",
        }
        if encrypted or pool_password is not None:
            self.settings["SEC_DEFAULT_ENCRYPTION"] = "REQUIRED"
            self.settings["SEC_DEFAULT_INTEGRITY"] = "REQUIRED"
        if pool_password is not None:
            self.settings["SEC_DEFAULT_AUTHENTICATION_METHODS"] = "PASSWORD"
            os.environ["VARKEL_PLATFORM_DIR"] = str(self._dir("platform"))
        self.settings.update(settings or {})
        self._saved_config = os.environ.get("VARKEL_CONFIG")
        self.config_file = self.folder / "varkel_config"
        self.configure()

    def _dir(self, name):
        path = self.folder / name
        path.mkdir(parents=True, exist_ok=True)
        return path

    def configure(self, **changes):
        """Writes the configuration (with the changes) and has the module
        read it again."""
        self.settings.update(changes)
        lines = ["%s = %s" % (name, value) for name, value in self.settings.items()]
        self.config_file.write_text("\n".join(lines) + "\n")
        os.environ["VARKEL_CONFIG"] = str(self.config_file)
        self.varkel.reload_config()

    def start_daemon(self, settings=(), profile=None, subsystem=None, name=None):
        """Starts a test daemon with the settings (NAME=VALUE texts) under
        its own folder, in the pool's security profile unless another is
        given; with a subsystem ("TOVRIN", "COLLECTOR", ...), the client's
        <SUBSYSTEM>_ADDRESS_FILE and <SUBSYSTEM>_SUPER_ADDRESS_FILE name its
        address file (and a collector becomes COLLECTOR_HOST)."""
        folder = self.folder / (name or "daemon%d" % len(self.daemons))
        settings = list(settings)
        if profile is None and self.pool_password is not None:
            profile = "password"
            settings[:0] = ["TEST_DAEMON_POOL_PASSWORD=" + self.pool_password, "SEC_DEFAULT_ENCRYPTION=REQUIRED",
                            "SEC_DEFAULT_INTEGRITY=REQUIRED"]
        elif profile is None:
            profile = "encrypted" if self.settings.get("SEC_DEFAULT_ENCRYPTION") == "REQUIRED" else "claimtobe"
        daemon = TestDaemon(folder, settings, profile)
        self.daemons.append(daemon)
        if self.pool_password is not None and profile == "password":
            # The daemon writes its address before it stores the pool
            # password: a client that authenticates at once needs the store.
            if not wait_for_entry(self.folder / "platform" / "lsa"):
                raise RuntimeError("the test daemon stored no pool password within %d s" % START_SECONDS)
        # A daemon of an earlier test may have had the port the kernel just
        # gave this one: a session cached with that daemon would be offered
        # to this one, which knows nothing of it.
        self.varkel.SecMan().invalidateAllSessions()
        if subsystem is not None:
            # A client running as root reads the superuser address file
            # first: both name the daemon's.
            changes = {subsystem + "_ADDRESS_FILE": str(daemon.address_file),
                       subsystem + "_SUPER_ADDRESS_FILE": str(daemon.address_file)}
            if subsystem == "COLLECTOR":
                changes["COLLECTOR_HOST"] = daemon.host_port
            self.configure(**changes)
        return daemon

    def close(self):
        for daemon in self.daemons:
            daemon.stop(hold_port=False)
            daemon.release()
        self.daemons = []
        for name, saved in (("VARKEL_CONFIG", self._saved_config), ("VARKEL_PLATFORM_DIR", self._saved_platform_dir)):
            if saved is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = saved
        self.varkel.reload_config()
