# Shared fixtures of the Python module tests.
import os
import time

import pytest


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
