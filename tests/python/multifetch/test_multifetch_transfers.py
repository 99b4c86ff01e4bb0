# The plugin against real local servers: what lands in the destinations,
# what the program asked the servers for, the statistics records it writes
# and its exit status, for fresh, resumed, redirected, failing and cached
# transfers over http, https, ftp and file URLs.
import fcntl
import os
import re
import signal
import socket
import stat
import subprocess
import time

import pytest

from conftest import bound_by_permissions
from servers import PatternBody, Route

BODY = bytes((i * 7 + 3) % 256 for i in range(10000))
STAT_ALWAYS = {"ConnectionTimeSeconds", "TransferEndTime", "TransferFileBytes",
               "TransferStartTime", "TransferSuccess", "TransferTotalBytes"}


def only(run):
    assert len(run.records) == 1, run.records
    return run.records[0]


def test_fresh_http_transfer(http, fetch, tmp_path):
    url = http.add("/fresh", Route(BODY))
    dest = tmp_path / "fresh.out"
    run = fetch([(url, dest)])
    assert run.status == 0, run.stderr
    assert dest.read_bytes() == BODY
    record = only(run)
    assert STAT_ALWAYS <= set(record)
    assert record["TransferSuccess"] is True
    assert record["TransferFileBytes"] == len(BODY)
    assert record["TransferTotalBytes"] == len(BODY)
    assert record["TransferReturnCode"] == 200
    assert record["TransferTries"] == 1
    assert record["TransferProtocol"] == "http"
    assert record["TransferHostName"] == "127.0.0.1:%d" % http.port
    assert record["TransferType"] == "download"
    assert record["TransferUrl"] == url
    assert "TransferError" not in record and "TransferFileName" not in record
    assert 0 < record["TransferStartTime"] <= record["TransferEndTime"]
    assert isinstance(record["ConnectionTimeSeconds"], float)
    assert http.requests("/fresh") == [("/fresh", None)]


def test_output_is_native_records_back_to_back(http, fetch, tmp_path):
    urls = [http.add("/one", Route(b"1")), http.add("/two", Route(b"2"))]
    run = fetch([(urls[0], tmp_path / "1"), (urls[1], tmp_path / "2")])
    assert run.status == 0
    assert re.fullmatch(r"(\[ [^\[\]]* \]){2}", run.output), run.output
    assert re.search(r'TransferUrl = "%s"(; | \])' % re.escape(urls[0]), run.output), run.output
    assert [r["TransferUrl"] for r in run.records] == urls


# (how the server answers ranges, the requests expected after the first,
# cut one, and the tries): a server that answers the "0-0" probe with 206
# is resumed from the partial length; one that ignores ranges is asked
# again from the start; one that answers the probe with 206 and the whole
# body is resumed, and the probe's body is not written anywhere.
RESUME_CASES = [
    ("206", ["bytes=0-0", "bytes=4000-"]),
    ("200", ["bytes=0-0", None]),
    ("206-whole", ["bytes=0-0", "bytes=4000-"]),
]


@pytest.mark.parametrize("ranges,later_requests", RESUME_CASES)
def test_cut_transfer_is_tried_again(http, fetch, tmp_path, ranges, later_requests):
    url = http.add("/cut", Route(BODY, ranges=ranges, cut_first=1, cut_at=4000))
    dest = tmp_path / "cut.out"
    run = fetch([(url, dest)])
    assert run.status == 0, run.stderr
    assert dest.read_bytes() == BODY
    assert [r for _, r in http.requests("/cut")] == [None] + later_requests
    record = only(run)
    assert record["TransferSuccess"] is True
    assert record["TransferTries"] == 2
    assert record["TransferFileBytes"] == len(BODY)
    if ranges == "206":
        # The first try's figures are read after the probe: its one byte,
        # then the 6000 bytes of the resumed try.
        assert record["TransferTotalBytes"] == 1 + len(BODY) - 4000
        assert record["TransferReturnCode"] == 206
    elif ranges == "200":
        assert record["TransferReturnCode"] == 200


def test_resumed_try_asks_from_the_files_length_after_a_failed_probe(http, fetch, tmp_path):
    # The second try is cut too, and its probe is answered without a range:
    # the third try appends, so it must ask from what the file now holds.
    url = http.add("/twice", Route(BODY, cut_first=2, cut_at=[4000, 2000],
                                   probe_answers=["206", "200"]))
    dest = tmp_path / "twice.out"
    run = fetch([(url, dest)])
    assert run.status == 0, run.stderr
    assert [r for _, r in http.requests("/twice")] == \
        [None, "bytes=0-0", "bytes=4000-", "bytes=0-0", "bytes=6000-"]
    assert dest.read_bytes() == BODY
    assert only(run)["TransferTries"] == 3


def test_a_range_never_outlives_its_url(http, fetch, tmp_path):
    resumed = http.add("/a-resumed", Route(BODY, cut_first=1, cut_at=4000))
    plain = http.add("/b-plain", Route(BODY[::-1]))
    run = fetch([(resumed, tmp_path / "a"), (plain, tmp_path / "b")])
    assert run.status == 0, run.stderr
    assert (tmp_path / "a").read_bytes() == BODY
    assert (tmp_path / "b").read_bytes() == BODY[::-1]
    assert http.requests("/b-plain") == [("/b-plain", None)]
    assert [r["TransferFileBytes"] for r in run.records] == [len(BODY), len(BODY)]


# (response headers, HttpCacheHitOrMiss, HttpCacheHost); None: not published.
CACHE_CASES = [
    ([("X-Cache", "HIT from proxy.example")], "HIT", None),
    ([("Via", "1.1 cache7.example (squid/5)")], None, "cache7.example"),
    ([("X-Cache", "MISS"), ("Via", "1.0 edge")], "MISS", "edge"),
    ([("x-cache", "HIT"), ("via", "1.1 lower")], None, None),
    ([("Via", "1.1")], None, None),
    ([("X-Cache", "")], None, None),
]


@pytest.mark.parametrize("headers,hit,host", CACHE_CASES)
def test_cache_headers(http, fetch, tmp_path, headers, hit, host):
    url = http.add("/cached", Route(BODY, headers=headers))
    run = fetch([(url, tmp_path / "c")])
    assert run.status == 0
    record = only(run)
    assert record.get("HttpCacheHitOrMiss") == hit
    assert record.get("HttpCacheHost") == host


def test_redirect_is_followed(http, fetch, tmp_path):
    http.add("/target", Route(BODY))
    url = http.add("/moved", Route(status=302, location="/target"))
    run = fetch([(url, tmp_path / "r")])
    assert run.status == 0
    assert (tmp_path / "r").read_bytes() == BODY
    record = only(run)
    assert record["TransferReturnCode"] == 200
    assert record["TransferUrl"] == url
    assert [p for p, _ in http.requests()] == ["/moved", "/target"]


# (settings in the environment, redirects the loop may take, exit status):
# the redirect cap is a setting, read in the configuration's environment
# form with the prefix in any case; a value out of range stops the run
# before any request.
REDIRECT_CAP_CASES = [
    ({}, 10, 47),
    ({"_varkel_MULTIFETCH_MAX_REDIRECTS": "2"}, 2, 47),
    ({"_VARKEL_MULTIFETCH_MAX_REDIRECTS": " 0 "}, 0, 47),
    ({"_varkel_MULTIFETCH_MAX_REDIRECTS": "-1"}, None, 1),
    ({"_varkel_MULTIFETCH_STALL_TIMEOUT": "soon"}, None, 1),
]


@pytest.mark.parametrize("settings,redirects,status", REDIRECT_CAP_CASES)
def test_redirect_loop_stops_at_the_configured_cap(http, fetch, tmp_path, settings, redirects,
                                                   status):
    url = http.add("/loop", Route(status=302, location="/loop"))
    run = fetch([(url, tmp_path / "l")], settings=settings)
    assert run.status == status, run.stderr
    if redirects is None:
        assert b"must be a whole number" in run.stderr
        assert http.requests() == [] and run.records == []
        return
    assert len(http.requests("/loop")) == redirects + 1
    record = only(run)
    assert record["TransferSuccess"] is False
    assert "redirects" in record["TransferError"]


def test_error_status_is_not_retried(http, fetch, tmp_path):
    url = http.add("/gone", Route(status=404))
    run = fetch([(url, tmp_path / "g")])
    assert run.status == 22
    record = only(run)
    assert record["TransferSuccess"] is False
    assert record["TransferReturnCode"] == 404
    assert record["TransferTries"] == 1
    assert "404" in record["TransferError"]
    assert len(http.requests("/gone")) == 1


def test_slow_answer_completes(http, fetch, tmp_path):
    body = BODY * 10
    url = http.add("/slow", Route(body, slow_pieces=4))
    run = fetch([(url, tmp_path / "s")])
    assert run.status == 0
    assert (tmp_path / "s").read_bytes() == body


def test_untrusted_certificate_fails_without_retry(https, fetch, tmp_path):
    url = https.add("/secret", Route(BODY))
    run = fetch([(url, tmp_path / "t")])
    assert run.status == 60, run.stderr
    record = only(run)
    assert record["TransferSuccess"] is False
    assert record["TransferTries"] == 1
    assert record["TransferProtocol"] == "https"
    assert "certificate" in record["TransferError"]
    assert https.requests("/secret") == []


def test_ftp_download_and_missing_file(ftp, fetch, tmp_path):
    (ftp.root / "data.bin").write_bytes(BODY)
    run = fetch([(ftp.url("data.bin"), tmp_path / "f")])
    assert run.status == 0, run.stderr
    assert (tmp_path / "f").read_bytes() == BODY
    record = only(run)
    assert record["TransferProtocol"] == "ftp"
    assert record["TransferReturnCode"] == 226
    assert record["TransferFileBytes"] == len(BODY)

    run = fetch([(ftp.url("absent.bin"), tmp_path / "m")])
    assert run.status == 78
    assert only(run)["TransferSuccess"] is False


def test_cut_ftp_download_starts_again_from_the_beginning(ftp, fetch, tmp_path):
    # The range probe of an ftp URL never counts as range support, so the
    # second try rewrites the file whole.
    (ftp.root / "cut.bin").write_bytes(BODY)
    ftp.cut(1, 3000)
    dest = tmp_path / "ftp-cut"
    run = fetch([(ftp.url("cut.bin"), dest)])
    assert run.status == 0, run.stderr
    assert dest.read_bytes() == BODY
    record = only(run)
    assert record["TransferTries"] == 2
    assert record["TransferFileBytes"] == len(BODY)
    assert record["TransferReturnCode"] == 226


def test_file_url(fetch, tmp_path):
    source = tmp_path / "src" / "input.dat"
    source.parent.mkdir()
    source.write_bytes(BODY)
    url = "FILE://" + str(source)
    run = fetch([(url, tmp_path / "copy")])
    assert run.status == 0
    assert (tmp_path / "copy").read_bytes() == BODY
    record = only(run)
    assert record["TransferProtocol"] == "file"
    # The host is the token after the scheme: for a local path, its first
    # folder.
    assert record["TransferHostName"] == str(source).split("/")[1]


def test_dash_destination_is_standard_output(http, fetch):
    url = http.add("/out", Route(BODY))
    run = fetch([(url, "-")])
    assert run.status == 0
    assert run.stdout == BODY
    assert only(run)["TransferSuccess"] is True


def test_cut_transfer_to_a_pipe_is_fetched_again_whole(http, fetch):
    # A pipe cannot say how much it holds, so nothing is resumed: the
    # reader gets the cut part, then the whole body again.
    url = http.add("/piped", Route(BODY, cut_first=1, cut_at=4000))
    run = fetch([(url, "-")])
    assert run.status == 0, run.stderr
    assert run.stdout == BODY[:4000] + BODY
    assert [r for _, r in http.requests("/piped")] == [None, "bytes=0-0", None]


def test_diagnostic_mode_adds_lines_only(http, fetch, tmp_path):
    good = http.add("/a-good", Route(BODY))
    bad = http.add("/b-bad", Route(status=500))
    dest = tmp_path / "d"
    plain = fetch([(good, dest), (bad, tmp_path / "e")])
    loud = fetch([(good, dest), (bad, tmp_path / "e")], "-diagnostic")
    assert plain.status == loud.status == 22
    err = loud.stderr.decode()
    assert "Fetching %s to %s\n" % (good, dest) in err
    assert "curl_easy_perform returned CURLcode 22: HTTP response code said error\n" in err
    assert "GET /a-good" in err  # libcurl's own trace
    strip = lambda r: {k: v for k, v in r.items() if k not in
                       ("TransferStartTime", "TransferEndTime", "ConnectionTimeSeconds")}
    assert [strip(r) for r in plain.records] == [strip(r) for r in loud.records]


# Order and stop rule.  Each case: requests as (path, destination name or
# None, or an int for a non-string value) with the server's routes, then the
# expected exit status and the transfers in the output, as (path, success).
ORDER_CASES = [
    ("repeated URL keeps its first destination",
     [("/u", "first"), ("/t", "t"), ("/u", "second")], {},
     0, [("/t", True), ("/u", True)], {"first": b"/u", "t": b"/t"}, ["second"]),
    ("positive code stops the run",
     [("/b", "b"), ("/a-missing", "a")], {"/a-missing": Route(status=404)},
     22, [("/a-missing", False)], {}, ["b"]),
    ("unopenable destination does not stop it",
     [("/a", "no-dir/a"), ("/b", "b")], {},
     0, [("/a", False), ("/b", True)], {"b": b"/b"}, []),
    ("unopenable destination last gives -1",
     [("/a", "a"), ("/b", "no-dir/b")], {},
     255, [("/a", True), ("/b", False)], {"a": b"/a"}, []),
    ("missing destination is not inherited",
     [("/a", "a"), ("/b", None), ("/c", "c")], {},
     0, [("/a", True), ("/b", False), ("/c", True)], {"a": b"/a", "c": b"/c"}, []),
    ("non-string destination is not inherited",
     [("/a", "a"), ("/b", 42), ("/c", "c")], {},
     0, [("/a", True), ("/b", False), ("/c", True)], {"a": b"/a", "c": b"/c"}, []),
]


@pytest.mark.parametrize("name,requests,routes,status,transfers,files,absent", ORDER_CASES,
                         ids=[c[0] for c in ORDER_CASES])
def test_order_and_stop(http, fetch, tmp_path, name, requests, routes, status, transfers, files,
                        absent):
    lines = []
    for path, dest in requests:
        url = http.add(path, routes.get(path, Route(path.encode())))
        if dest is None:
            lines.append('[ Url = "%s" ]' % url)
        elif isinstance(dest, int):
            lines.append('[ Url = "%s"; DownloadFileName = %d ]' % (url, dest))
        else:
            lines.append('[ Url = "%s"; DownloadFileName = "%s" ]' % (url, tmp_path / dest))
    run = fetch(None, input_text="\n".join(lines))
    assert run.status == status, run.stderr
    assert [(r["TransferUrl"], r["TransferSuccess"]) for r in run.records] == \
        [(http.url(p), ok) for p, ok in transfers]
    for dest, content in files.items():
        assert (tmp_path / dest).read_bytes() == content
    for dest in absent:
        assert not (tmp_path / dest).exists()
    for record in run.records:
        if not record["TransferSuccess"] and record.get("TransferReturnCode") is None:
            assert "TransferTries" not in record
    if "not inherited" in name:
        failed = run.records[1]
        assert "DownloadFileName" in failed["TransferError"]


def test_braced_list_input_and_ftp_before_http(http, ftp, fetch, tmp_path):
    (ftp.root / "v.bin").write_bytes(b"ftp body")
    u = http.add("/u", Route(b"http body"))
    v = ftp.url("v.bin")
    text = '{ [ Url = "%s"; DownloadFileName = "%s" ], [ Url = "%s"; DownloadFileName = "%s" ], ' \
           '[ Url = "%s"; DownloadFileName = "%s" ] }' % (u, tmp_path / "u1", v, tmp_path / "v",
                                                           u, tmp_path / "u2")
    run = fetch(None, input_text=text)
    assert run.status == 0, run.stderr
    assert [r["TransferUrl"] for r in run.records] == [v, u]
    assert (tmp_path / "u1").read_bytes() == b"http body"
    assert (tmp_path / "v").read_bytes() == b"ftp body"
    assert not (tmp_path / "u2").exists()


def test_files_past_two_gib_resume_at_their_offset(http, fetch, tmp_path):
    size = (2 << 30) + 3 * (1 << 20) + 17
    cut = (2 << 30) + 5
    body = PatternBody(size)
    url = http.add("/big", Route(body, cut_first=1, cut_at=cut))
    dest = tmp_path / "big"
    try:
        run = fetch([(url, dest)])
        assert run.status == 0, run.stderr
        assert [r for _, r in http.requests("/big")] == [None, "bytes=0-0", "bytes=%d-" % cut]
        assert os.path.getsize(dest) == size
        record = only(run)
        assert record["TransferFileBytes"] == size
        assert record["TransferTotalBytes"] == 1 + size - cut
        with open(dest, "rb") as got:
            for piece in (0, cut - 4096, size - 4096):
                got.seek(piece)
                assert got.read(4096) == b"".join(body.chunks(piece, piece + 4096)), piece
    finally:
        if dest.exists():
            dest.unlink()


def partial_files(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".multifetch."))


# A failed URL leaves what its destination held, and no partial file; only
# a whole answer replaces it, keeping the old file's mode.
@pytest.mark.parametrize("name,route,status", [
    ("gone", Route(status=404), 22),
    ("cut", Route(BODY, ranges="200", cut_first=100, cut_at=[500] * 100), 18),
    ("whole", Route(BODY), 0),
])
def test_a_failed_url_leaves_the_old_copy(http, fetch, tmp_path, name, route, status):
    url = http.add("/" + name, route)
    folder = tmp_path / "out"
    folder.mkdir()
    destination = folder / name
    destination.write_bytes(b"old copy")
    destination.chmod(0o640)
    # A cut answer is given up after a few seconds of tries.
    run = fetch([(url, destination)], settings={"_varkel_MULTIFETCH_URL_TIMEOUT": "2"})
    assert run.status == status, run.stderr
    assert destination.read_bytes() == (BODY if status == 0 else b"old copy")
    assert destination.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in folder.iterdir()) == [name]


def start_run(program, url, destination, folder):
    infile = folder / "requests.in"
    infile.write_text("[ Url = %s; DownloadFileName = %s ]\n" % (quote(url), quote(str(destination))))
    return subprocess.Popen([program, "-infile", str(infile), "-outfile", str(folder / "records.out")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def wait_for_partials(folder, count):
    """The partial files once `count` of them hold bytes; the deadline is
    one only a fault reaches."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        names = partial_files(folder)
        if len(names) == count and all((folder / n).stat().st_size > 0 for n in names):
            return names
        time.sleep(0.01)
    raise AssertionError("partial files never arrived: %s" % partial_files(folder))


# A run killed inside a file leaves its partial file; the next run that
# writes into that directory removes it, and leaves the partial file of a
# run still going.
def test_partial_file_of_a_killed_run_goes_at_the_next_run(http, program, fetch, tmp_path):
    # More than a stream buffer's worth, so some of it reaches the file.
    held = Route(BODY, hold_at=9000)
    url = http.add("/held", held)
    good = http.add("/fine", Route(BODY))
    folder = tmp_path / "out"
    folder.mkdir()
    runs = []
    try:
        # The names tell nothing of their writer: the runs start one after
        # the other, each known by the file that appears with it.
        seen = []
        for name in ("killed", "running"):
            (tmp_path / name).mkdir()
            runs.append(start_run(program, url, folder / "held", tmp_path / name))
            seen.append(wait_for_partials(folder, len(runs)))
        killed, running = runs
        killed_name = seen[0]
        running_name = sorted(set(seen[1]) - set(seen[0]))
        assert len(killed_name) == 1 and len(running_name) == 1, seen
        killed.send_signal(signal.SIGKILL)
        killed.wait()

        run = fetch([(good, folder / "fine")])
        assert run.status == 0, run.stderr
        assert (folder / "fine").read_bytes() == BODY
        assert partial_files(folder) == running_name
        assert not (folder / "held").exists()
    finally:
        for process in runs:
            process.kill()
            process.wait()
        held.release.set()


# A server that takes the connection and never answers costs one URL a
# bounded time (MULTIFETCH_URL_TIMEOUT, here a few stall times): the run
# goes on to the next URL and its status reports the failure.
def test_dead_server_costs_a_bounded_time_and_the_run_goes_on(http, fetch, tmp_path):
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))
    dead.listen(8)
    try:
        # The URL table is in byte order: the scheme in capitals puts the
        # dead server first.
        dead_url = "HTTP://127.0.0.1:%d/dead" % dead.getsockname()[1]
        good = http.add("/good", Route(BODY))
        assert dead_url < good
        run = fetch([(dead_url, tmp_path / "dead"), (good, tmp_path / "good")],
                    settings={"_varkel_MULTIFETCH_STALL_TIMEOUT": "1",
                              "_varkel_MULTIFETCH_URL_TIMEOUT": "3"})
    finally:
        dead.close()
    assert run.status == 28, run.stderr
    records = {r["TransferUrl"]: r for r in run.records}
    assert set(records) == {dead_url, good}
    failed = records[dead_url]
    assert failed["TransferSuccess"] is False
    assert 1 <= failed["TransferTries"] <= 3
    assert "MULTIFETCH_URL_TIMEOUT" in failed["TransferError"]
    assert records[good]["TransferSuccess"] is True
    assert (tmp_path / "good").read_bytes() == BODY
    assert not (tmp_path / "dead").exists()


# A destination that is a named pipe is refused, naming it, without
# waiting for a reader; the URLs after it are still fetched.
def test_named_pipe_destination_is_refused_without_blocking(http, fetch, tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    first = http.add("/a-to-pipe", Route(BODY))
    good = http.add("/b-good", Route(BODY))
    run = fetch([(first, pipe), (good, tmp_path / "good")])
    assert run.status == 0, run.stderr
    records = {r["TransferUrl"]: r for r in run.records}
    refused = records[first]
    assert refused["TransferSuccess"] is False
    assert refused["TransferError"] == ("the destination %s is a named pipe, not a regular file; "
                                        "nothing was written to it" % pipe)
    assert str(pipe) in run.stderr.decode()
    assert records[good]["TransferSuccess"] is True
    assert (tmp_path / "good").read_bytes() == BODY
    assert stat.S_ISFIFO(pipe.lstat().st_mode)


# Where no partial file can be made beside the destination (a directory
# the account may not add to), a destination that may be written is
# written in place, which the program says; otherwise the message says
# what could not be done, and nothing claims a copy arrived.
LOCKED_DIRECTORY_CASES = [
    ("writable file", 0o666, 0, BODY, "writing %(dest)s in place instead"),
    ("read-only file", 0o444, 255, b"old copy", "and %(dest)s itself cannot be written: Permission denied"),
    ("no file", None, 255, None, "to fetch %(dest)s through: Permission denied; nothing was written"),
]


@pytest.mark.parametrize("name,mode,status,content,said", LOCKED_DIRECTORY_CASES,
                         ids=[c[0] for c in LOCKED_DIRECTORY_CASES])
def test_file_in_a_locked_directory(http, fetch, tmp_path, name, mode, status, content, said):
    url = http.add("/body", Route(BODY))
    folder = tmp_path / "locked"
    folder.mkdir()
    dest = folder / "dest"
    if mode is not None:
        dest.write_bytes(b"old copy")
        dest.chmod(mode)
    folder.chmod(0o555)
    try:
        run = fetch([(url, dest)], launch=bound_by_permissions)
    finally:
        folder.chmod(0o755)
    if run.status == 97 and not run.records:
        pytest.skip("root's rights past permission bits cannot be dropped here")
    assert run.status == status, run.stderr
    err = run.stderr.decode()
    assert "cannot create a partial file in directory %s to fetch %s through: Permission denied" \
        % (folder, dest) in err
    assert said % {"dest": dest} in err
    assert "arrives beside" not in err
    assert only(run)["TransferSuccess"] is (status == 0)
    if content is None:
        assert not dest.exists()
    else:
        assert dest.read_bytes() == content
    assert sorted(p.name for p in folder.iterdir()) == ([] if mode is None else ["dest"])


# Partial names cannot be foreseen: another account that makes, before the
# program starts, every name a run's identity (boot, pid namespace, pid,
# start tick) and a counter would give costs the run nothing, and what it
# planted stays as it was.
PLANTER = r"""
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
boot = open("/proc/sys/kernel/random/boot_id").read().replace("-", "").strip()[:12]
namespace = os.readlink("/proc/self/ns/pid").split("[")[1].rstrip("]")
stat_line = open("/proc/self/stat").read()
tick = stat_line[stat_line.rindex(")") + 2:].split()[19]
writer = "%s-%s-%d-%s" % (boot, namespace, os.getpid(), tick)
for n in range(1, count + 1):
    os.symlink("/nowhere", os.path.join(folder, ".multifetch.%s.%d" % (writer, n)))
os.execv(sys.argv[3], sys.argv[3:])
"""


def test_planted_partial_names_cost_nothing(http, fetch, tmp_path):
    url = http.add("/body", Route(BODY))
    folder = tmp_path / "out"
    folder.mkdir()
    dest = folder / "dest"

    def planting(program, args):
        return ["/usr/bin/python3", "-c", PLANTER, str(folder), "100", program, *args]

    run = fetch([(url, dest)], launch=planting)
    assert run.status == 0, run.stderr
    assert dest.read_bytes() == BODY
    planted = [p for p in folder.iterdir() if p.name != "dest"]
    assert len(planted) == 100
    assert all(os.readlink(p) == "/nowhere" for p in planted)


# The range probe after a cut try has only what is left of the URL's time:
# a try cut late and a server that never answers the probe end the URL
# when MULTIFETCH_URL_TIMEOUT says, not a whole URL time later.
def test_range_probe_stays_inside_the_url_time(http, fetch, tmp_path):
    route = Route(BODY, cut_first=1, cut_at=100, cut_delay=5, hold_probe=True)
    url = http.add("/cut-late", route)
    try:
        run = fetch([(url, tmp_path / "dest")],
                    settings={"_varkel_MULTIFETCH_URL_TIMEOUT": "6"})
    finally:
        route.release.set()
    assert run.status == 18, run.stderr
    record = only(run)
    assert record["TransferSuccess"] is False
    assert ("/cut-late", "bytes=0-0") in http.requests("/cut-late")
    # The cut alone takes 5 of the 6 seconds; a probe given the whole URL
    # time again ends after 11.
    assert record["TransferEndTime"] - record["TransferStartTime"] < 8.5


# A destination whose lock another process holds is a file that process
# writes through (the client's staging file): it is written as it is, so
# the holder's lock stays on the file at that name.  A free one is
# replaced by a partial file renamed over it.
@pytest.mark.parametrize("held", [True, False], ids=["held", "free"])
def test_held_destination_is_written_in_place(http, fetch, tmp_path, held):
    url = http.add("/body", Route(BODY))
    dest = tmp_path / "staged"
    dest.write_bytes(b"")
    with open(dest, "rb") as holder:
        if held:
            fcntl.flock(holder, fcntl.LOCK_EX)
        run = fetch([(url, dest)])
        same_file = os.stat(dest).st_ino == os.fstat(holder.fileno()).st_ino
    assert run.status == 0, run.stderr
    assert dest.read_bytes() == BODY
    assert same_file is held
    assert partial_files(tmp_path) == []
