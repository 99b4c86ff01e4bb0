# The demonstrations that scripts/demo.sh runs, run as it runs them: each
# ends well, shows what it says it shows, and leaves no daemon and no
# scratch folder behind.
import os
import pathlib
import re
import subprocess
import sys

import lodax

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(lodax.__file__).resolve().parent.parent


def run(*args, python_path=None):
    env = dict(os.environ)
    env.pop("VARKEL_CONFIG", None)
    if python_path is not None:
        env["PYTHONPATH"] = python_path
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_varkel_demo_queues_queries_acts_follows_and_cleans_up():
    out = run(sys.executable, ROOT / "demo" / "varkel_demo.py", BUILD)
    assert "OPSYS=LINUX" in out
    assert re.search(r"as jobs (\d+)\.0, \1\.1, \1\.2\n", out), out
    assert len(re.findall(r"queried back: job \d+\.\d, Args 'hello (ana|ben|cas)'", out)) == 3
    assert "DemoNote is now 'edited by the demo'" in out
    assert "its answer counts 1 success, 0 errors" in out
    assert [m for m in re.findall(r"JobEvent\(type=(\w+)", out)] == ["SUBMIT", "EXECUTE", "JOB_HELD"]
    stopped = re.search(r"the test daemon \(pid (\d+)\) is stopped and the scratch folder (\S+) removed", out)
    assert stopped, out
    pid, scratch = stopped.groups()
    assert not pathlib.Path(scratch).exists()
    # Reaped by the demo: the pid names no process (or, reused, another one).
    try:
        command = pathlib.Path("/proc/%s/cmdline" % pid).read_bytes()
    except FileNotFoundError:
        command = b""
    assert b"varkel_test_daemon" not in command


def test_multifetch_demo_fetches_from_its_server():
    out = run(sys.executable, ROOT / "demo" / "multifetch_demo.py", BUILD / "multifetch")
    assert "(exit status 0) into a file holding: 'input data of a job, served over HTTP\\n'" in out
    assert "TransferSuccess=True, 38 bytes, HTTP 200, protocol http" in out


def test_pyfuncs_demo_calls_python_from_a_cxx_host():
    out = run(BUILD / "bin" / "pyfuncs_demo", BUILD / "lib" / "liblodax_python_user.so",
              python_path="%s:%s" % (ROOT / "demo", BUILD / "python"))
    assert 'Greeting = "hello ana, from Python"' in out
    assert "Cost = 10.0" in out
    assert "Refused is an error: Requested module os is not in the list of LODAX_USER_PYTHON_MODULES." in out
