"""Shared set-up of the varkel module benchmarks, imported before the
module: the test helpers (tests/python) on the path, and a configuration of
their own (the module reads one at import; the pools write their own),
with the resident-size probe they report.  The configuration's folder is
removed when the interpreter exits."""
import atexit
import os
import pathlib
import shutil
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
_LOG_FOLDER = tempfile.mkdtemp(prefix="varkel_bench_log")
atexit.register(shutil.rmtree, _LOG_FOLDER, ignore_errors=True)
_CONFIG = pathlib.Path(_LOG_FOLDER) / "varkel_config"
_CONFIG.write_text("LOG = %s\n" % _LOG_FOLDER)
os.environ["VARKEL_CONFIG"] = str(_CONFIG)

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE
