# The manual page's exit statuses against the program's: each status the
# page lists is the one a run of its kind ends with, and every kind of run
# here ends with a status the page lists.
import pathlib
import re
import socket

import pytest
from servers import Route

MANUAL = pathlib.Path(__file__).resolve().parents[3] / "cmake" / "package" / "multifetch.1"


def documented_statuses():
    """The statuses of the page's EXIT STATUS section (each a `.TP` entry
    whose tag is a bold number)."""
    text = MANUAL.read_text()
    section = text.split(".SH EXIT STATUS\n", 1)[1].split("\n.SH ", 1)[0]
    return {int(status) for status in re.findall(r"^\.TP\n\.B (\d+)$", section, re.M)}


def refused_url():
    """A loopback URL whose port takes no connection: the port was bound
    and closed, and nothing listens on it."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d/refused" % probe.getsockname()[1]


def dead_server_run(http, fetch, tmp_path):
    with socket.socket() as dead:
        dead.bind(("127.0.0.1", 0))
        dead.listen(8)
        # Capitals sort first: the dead server's URL comes before the good one.
        dead_url = "HTTP://127.0.0.1:%d/dead" % dead.getsockname()[1]
        good = http.add("/good", Route(b"good"))
        return fetch([(dead_url, tmp_path / "dead"), (good, tmp_path / "good")],
                     settings={"_varkel_MULTIFETCH_STALL_TIMEOUT": "1",
                               "_varkel_MULTIFETCH_URL_TIMEOUT": "3"})


# (name, status, run(http, fetch, tmp_path)).
RUNS = [
    ("every URL fetched", 0,
     lambda http, fetch, tmp: fetch([(http.add("/a", Route(b"a")), tmp / "a")])),
    ("invalid setting", 1,
     lambda http, fetch, tmp: fetch([(http.add("/a", Route(b"a")), tmp / "a")],
                                    settings={"_varkel_MULTIFETCH_MAX_REDIRECTS": "many"})),
    ("refused connection", 7, lambda http, fetch, tmp: fetch([(refused_url(), tmp / "r")])),
    ("HTTP error status", 22,
     lambda http, fetch, tmp: fetch([(http.add("/gone", Route(status=404)), tmp / "g")])),
    ("server stopped answering", 28, dead_server_run),
    ("missing file:// source", 37,
     lambda http, fetch, tmp: fetch([("file://" + str(tmp / "absent"), tmp / "copy")])),
    ("redirect loop", 47,
     lambda http, fetch, tmp: fetch([(http.add("/loop", Route(status=302, location="/loop")), tmp / "l")])),
    ("last destination unwritable", 255,
     lambda http, fetch, tmp: fetch([(http.add("/a", Route(b"a")), tmp / "no-dir" / "a")])),
]


@pytest.mark.parametrize("name,status,make_run", RUNS, ids=[r[0] for r in RUNS])
def test_exit_status_is_the_documented_one(http, fetch, tmp_path, name, status, make_run):
    run = make_run(http, fetch, tmp_path)
    assert run.status == status, run.stderr
    assert status in documented_statuses()


def test_every_documented_status_has_a_run():
    assert documented_statuses() == {status for _, status, _ in RUNS}
