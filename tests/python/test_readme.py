"""The README's Python quick start, run as a reader would paste it: its
shell block starts the test daemon and writes the configuration, and the
interpreter it ends with reads the Python block."""
import os
import pathlib
import re
import signal
import subprocess

import lodax

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def quick_start_blocks():
    text = README.read_text()
    section = text[text.index("## Python quick start"):]
    section = section[:section.index("\n## ", 1)]
    shell = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    python = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    return shell, python


def run_quick_start(clone, tmp_path):
    """Runs the shell block in the clone, the Python block pasted into the
    interpreter it ends with; returns the exit status and what it printed."""
    shell, python = quick_start_blocks()
    shell = shell.replace("/tmp/varkel-quick", str(tmp_path / "quick"))
    output = tmp_path / "output"
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path)}
    with open(output, "w") as out:
        # Its own session: the daemon it starts in the background is
        # stopped with it, whatever happens.
        run = subprocess.Popen(["bash", "-e", "-c", shell], cwd=clone, env=env, stdin=subprocess.PIPE,
                               stdout=out, stderr=subprocess.STDOUT, start_new_session=True, text=True)
        try:
            run.communicate(python, timeout=300)
        finally:
            try:
                os.killpg(run.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # nothing of the session is left
            run.wait()
    return run.returncode, output.read_text()


def test_the_quick_start_runs_as_written(varkel, tmp_path):
    # The reader's clone: its build folder is the one these tests use.
    clone = tmp_path / "clone"
    clone.mkdir()
    (clone / "build").symlink_to(pathlib.Path(lodax.__file__).resolve().parents[1])
    status, printed = run_quick_start(clone, tmp_path)
    assert status == 0, printed
    lines = printed.splitlines()
    assert lines[0] == "%s %s" % (varkel.__version__, varkel.param["OPSYSANDVER"]), printed
    assert "    ] 4" in lines, printed  # the record, then its Cpus doubled
    assert "0 hello ana" in lines and "1 hello ben" in lines, printed
    # Queried back from the daemon: proc, arguments and an idle status.
    assert "0 hello ana 1" in lines and "1 hello ben 1" in lines, printed
    # The hold's totals, from the daemon the block started.
    assert "TotalSuccess = 1; " in printed and "TotalError = 0; " in printed, printed


def test_the_quick_start_stops_waiting_when_the_daemon_fails(tmp_path):
    """A daemon that exits at once: the wait for its address ends and says
    where to look, and the Python block then fails at the job queue."""
    clone = tmp_path / "clone"
    (clone / "build" / "bin").mkdir(parents=True)
    (clone / "build" / "python").symlink_to(pathlib.Path(lodax.__file__).resolve().parent)
    (clone / "build" / "bin" / "varkel_test_daemon").symlink_to("/bin/false")
    status, printed = run_quick_start(clone, tmp_path)
    assert "the test daemon is not listening: see %s/daemon.log" % (tmp_path / "quick") in printed, printed
    assert status != 0, printed
