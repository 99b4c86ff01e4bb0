# Fixtures of the plugin program's tests: the built program, the local
# servers (started once per run on loopback ports of their own), and a
# helper that writes an input file of requests, runs the program and reads
# its output records back with the record reader.
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import servers  # noqa: E402


def _program():
    named = os.environ.get("VARKEL_MULTIFETCH")
    if named:
        return pathlib.Path(named)
    found = importlib.util.find_spec("lodax")
    if found is None or found.origin is None:
        return None
    # The program sits at the top of the build folder, beside python/.
    return pathlib.Path(found.origin).resolve().parent.parent / "multifetch"


@pytest.fixture(scope="session")
def program():
    path = _program()
    if path is None or not path.is_file():
        pytest.fail("the multifetch program is not built (looked at %s); set VARKEL_MULTIFETCH"
                    % path)
    return str(path)


@pytest.fixture(scope="session")
def _http_server():
    server = servers.HttpServer()
    yield server
    server.close()


@pytest.fixture
def http(_http_server):
    _http_server.reset()
    return _http_server


@pytest.fixture(scope="session")
def https(tmp_path_factory):
    server = servers.HttpServer(servers.throwaway_tls_context(tmp_path_factory.mktemp("tls")))
    yield server
    server.close()


@pytest.fixture(scope="session")
def ftp(tmp_path_factory):
    server = servers.FtpServer(tmp_path_factory.mktemp("ftp-root"))
    yield server
    server.close()


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Run:
    def __init__(self, done, output_text):
        self.status = done.returncode
        self.stdout = done.stdout
        self.stderr = done.stderr
        self.output = output_text
        self.records = parse_records(output_text) if output_text else []


def parse_records(text):
    import lodax
    return [dict(record.items()) for record in lodax.parseAds(text)]


# Linux capability numbers of the rights that let root past permission bits.
_PERMISSION_OVERRIDES = (1, 2, 3)  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER
_PR_CAPBSET_DROP = 24


def bound_by_permissions(program, args):
    """The command that runs `program` held to permission bits as any
    account is, even as root: a launcher drops the overriding rights from
    its bounding set and then becomes the program (same process)."""
    if os.geteuid() != 0:
        return [program, *args]
    launcher = (
        "import ctypes, os, sys\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "for cap in %r:\n"
        "    if libc.prctl(%d, cap, 0, 0, 0) != 0:\n"
        "        sys.exit(97)\n"
        "os.execv(sys.argv[1], sys.argv[1:])\n" % (_PERMISSION_OVERRIDES, _PR_CAPBSET_DROP))
    return ["/usr/bin/python3", "-c", launcher, program, *args]


@pytest.fixture
def fetch(program, tmp_path):
    """fetch([(url, destination), ...], extra args...): runs the program on
    the requests (a destination of None leaves the attribute out), with the
    given settings added to its environment, and returns its status,
    streams and parsed output records.  `launch` turns the program and its
    arguments into the command run (by default they are run as they are)."""
    def run(requests, *extra, input_text=None, settings=None, launch=None):
        infile = tmp_path / "requests.in"
        outfile = tmp_path / "records.out"
        if input_text is None:
            lines = []
            for url, destination in requests:
                attrs = ["Url = %s" % quote(url)]
                if destination is not None:
                    attrs.append("DownloadFileName = %s" % quote(str(destination)))
                lines.append("[ %s ]" % "; ".join(attrs))
            input_text = "\n".join(lines) + "\n"
        infile.write_text(input_text)
        env = dict(os.environ, **(settings or {}))
        args = ["-infile", str(infile), "-outfile", str(outfile), *extra]
        command = launch(program, args) if launch else [program, *args]
        done = subprocess.run(command, capture_output=True, timeout=600, cwd=tmp_path, env=env)
        return Run(done, outfile.read_text() if outfile.exists() else "")
    return run
