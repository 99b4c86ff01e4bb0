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


def test_the_quick_start_runs_as_written(varkel, tmp_path):
    shell, python = quick_start_blocks()
    # The reader's clone: its build folder is the one these tests use.
    clone = tmp_path / "clone"
    clone.mkdir()
    (clone / "build").symlink_to(pathlib.Path(lodax.__file__).resolve().parents[1])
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
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
    printed = output.read_text()
    assert run.returncode == 0, printed
    lines = printed.splitlines()
    assert lines[0] == "%s %s" % (varkel.__version__, varkel.param["OPSYSANDVER"]), printed
    assert "    ] 4" in lines, printed  # the record, then its Cpus doubled
    assert "0 hello ana" in lines and "1 hello ben" in lines, printed
    # Queried back from the daemon: proc, arguments and an idle status.
    assert "0 hello ana 1" in lines and "1 hello ben 1" in lines, printed
