# Shared fixtures of the Python module tests.
#
# The run is given the deliverables' folder (PYTHONPATH=build/python); the
# test-only modules are built into python-test/ beside it, which is added to
# the path here, so the one documented command runs every test.
import importlib.util
import os
import pathlib
import sys
import time

import pytest


def _add_test_module_folder():
    found = importlib.util.find_spec("lodax")
    if found is None or found.origin is None:
        return
    folder = pathlib.Path(found.origin).resolve().parent.parent / "python-test"
    if folder.is_dir() and str(folder) not in sys.path:
        sys.path.append(str(folder))


_add_test_module_folder()


@pytest.fixture
def local_zone():
    """Pins the process's local zone (5 hours west of UTC, daylight time in
    summer) for conversions between datetimes and absolute times."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = "EST5EDT,M3.2.0,M11.1.0"
    time.tzset()
    yield
    if saved is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = saved
    time.tzset()
