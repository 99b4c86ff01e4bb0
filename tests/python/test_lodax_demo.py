# The demonstration script runs under the interpreter and what it shows of
# quoting is one text's round trip.
import pathlib
import re
import subprocess
import sys

import lodax

DEMO = pathlib.Path(__file__).resolve().parents[2] / "demo" / "lodax_demo.py"


def test_demo_quoting_line_shows_one_texts_round_trip():
    run = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.splitlines() if line.startswith("quoted text: ")]
    assert len(lines) == 1
    shown = re.fullmatch(r'quoted text: (".*") and back: (.*)', lines[0])
    assert shown, lines[0]
    quoted, back = shown.groups()
    assert lodax.unquote(quoted) == back
    assert lodax.quote(back) == quoted
