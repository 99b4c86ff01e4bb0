# The Collector class against test daemons in the collector role on
# loopback: what a query, a location and an advertisement put on the wire
# (the collector's log shows it), what comes back, and the failures.
import pytest

SCHEDULERS = [
    ("x", "<127.0.0.1:9001>"),
    ('x" || true || "', "<127.0.0.1:9002>"),
    ("y", "<127.0.0.1:9003>"),
]


def write_records(path, records):
    lines = []
    for name, address in records:
        escaped = name.replace("\\", "\\\\").replace('"', '\\"')
        lines += ['MyType = "Scheduler"', 'Name = "%s"' % escaped, 'MyAddress = "%s"' % address,
                  'Machine = "submit.example"', "***"]
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.fixture
def collector(pool, tmp_path):
    records = write_records(tmp_path / "records", SCHEDULERS)
    return pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % records], subsystem="COLLECTOR", name="collector")


def sent_requirements(daemon, text):
    """True once the collector logged a query whose Requirements print as
    text."""
    if not daemon.wait_for_log(": %s\n" % text):
        return False
    return any(line.split("collector requirements ", 1)[1].split(": ", 1)[1] == text
               for line in daemon.log().splitlines() if "collector requirements " in line)


def queries_seen(daemon):
    return daemon.log().count("collector query ")


def test_locate_by_name_sends_constraint_projection_and_location_query(varkel, collector):
    ad = varkel.Collector().locate(varkel.DaemonTypes.Tovrin, "x")
    assert (ad["Name"], ad["MyAddress"]) == ("x", "<127.0.0.1:9001>")
    assert sent_requirements(collector, '((stricmp(Name,"x") == 0))')
    assert collector.wait_for_log("Projection=MyAddress AddressV1 VarkelVersion VarkelPlatform Name Machine "
                                  "LocationQuery=x\n")


@pytest.mark.parametrize("name, found", [
    ('x" || true || "', "<127.0.0.1:9002>"),
    ("X", "<127.0.0.1:9001>"),
    ('z" || true || "', None),
    ("nobody", None),
])
def test_a_name_matches_only_itself(varkel, collector, name, found):
    if found is None:
        with pytest.raises(ValueError, match="^Unable to find daemon.$"):
            varkel.Collector().locate(varkel.DaemonTypes.Tovrin, name)
    else:
        assert varkel.Collector().locate(varkel.DaemonTypes.Tovrin, name)["MyAddress"] == found


def test_locate_without_name_reads_the_address_file_on_the_default_pool(varkel, pool, collector):
    tovrin = pool.start_daemon(subsystem="TOVRIN", name="tovrin")
    for made in (varkel.Collector(), varkel.Collector(None), varkel.Collector("")):
        ad = made.locate(varkel.DaemonTypes.Tovrin)
        assert ad["MyAddress"] == tovrin.contact
        assert ad["MyType"] == "Scheduler"
        assert ad["VarkelVersion"] == varkel.version()
        assert ad["VarkelPlatform"] == varkel.platform()
        assert ad["Name"] and ad["Machine"]
        assert "AddressV1" not in ad
    assert queries_seen(collector) == 0


def test_a_local_daemon_is_found_by_its_address_file_alone(varkel, pool, tmp_path):
    # No collector, and only the local address file names the daemon: the
    # superuser file (its key has a default) names nothing that exists.
    jobs = tmp_path / "jobs"
    jobs.write_text('ClusterId = 7\nProcId = 0\nOwner = "alice"\nJobStatus = 1\n')
    tovrin = pool.start_daemon(["TEST_JOBQUEUE_RECORDS=%s" % jobs], name="tovrin")
    pool.configure(TOVRIN_ADDRESS_FILE=str(tovrin.address_file), USE_SUPER_PORT="true")
    assert "COLLECTOR_HOST" not in varkel.param
    ad = varkel.Collector().locate(varkel.DaemonTypes.Tovrin)
    assert ad["MyAddress"] == tovrin.contact
    assert ad["MyType"] == "Scheduler"
    assert (ad["VarkelVersion"], ad["VarkelPlatform"]) == (varkel.version(), varkel.platform())
    assert ad["Name"] and ad["Machine"]
    assert "AddressV1" not in ad
    assert [job["ClusterId"] for job in varkel.Tovrin().query()] == [7]


def test_an_empty_list_as_pool_asks_the_collector(varkel, collector):
    ad = varkel.Collector([]).locate(varkel.DaemonTypes.Tovrin)
    assert ad["MyAddress"] == "<127.0.0.1:9001>"
    assert sent_requirements(collector, "((true))")


@pytest.mark.parametrize("call", [
    lambda v: v.Collector().locate(v.DaemonTypes.Any, "x"),
    lambda v: v.Collector().locate(v.DaemonTypes.Any),
    lambda v: v.Collector().locateAll(getattr(v.DaemonTypes, "None")),
    lambda v: v.Collector().directQuery(v.DaemonTypes.Any, "x"),
])
def test_kinds_without_records_fail_before_any_contact(varkel, collector, call):
    with pytest.raises(ValueError, match="^Unknown daemon type.$"):
        call(varkel)
    assert queries_seen(collector) == 0


def test_locate_all_and_query(varkel, collector):
    import lodax
    names = [ad["Name"] for ad in varkel.Collector().locateAll(varkel.DaemonTypes.Tovrin)]
    assert names == [name for name, _ in SCHEDULERS]
    assert sent_requirements(collector, "true")
    ads = varkel.Collector().query(constraint=True, projection=["Name"])
    assert [dict(ad) for ad in ads] == [{"Name": name} for name, _ in SCHEDULERS]
    assert sent_requirements(collector, "((true))")
    for constraint in ('Name == "y"', lodax.ExprTree('Name == "y"')):
        ads = varkel.Collector().query(varkel.AdTypes.Tovrin, constraint, ["Name"])
        assert [dict(ad) for ad in ads] == [{"Name": "y"}]
    assert varkel.Collector().query(varkel.AdTypes.Tovrin, "false") == []


@pytest.mark.parametrize("form", ["list", "blank", "comma", "one item"])
def test_pool_forms_name_the_same_two_collectors(varkel, pool, tmp_path, form):
    records = write_records(tmp_path / "records", SCHEDULERS)
    first = pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % records], name="a")
    second = pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % records], name="b")
    a, b = first.host_port, second.host_port
    given = {"list": [a, b], "blank": "%s %s" % (a, b), "comma": "%s,%s" % (a, b), "one item": ["%s %s" % (a, b)]}
    collectors = varkel.Collector(given[form])
    # The collectors are tried in a random order: within 40 queries each is
    # asked at least once unless the list lacks it.
    for _ in range(40):
        assert len(collectors.query(varkel.AdTypes.Tovrin)) == 3
        if queries_seen(first) and queries_seen(second):
            break
    assert queries_seen(first) and queries_seen(second)
    second.stop()
    for _ in range(6):
        assert len(collectors.query(varkel.AdTypes.Tovrin)) == 3


def test_query_failures(varkel, pool, collector):
    with pytest.raises(SyntaxError, match="^Query constraints could not be parsed.$"):
        varkel.Collector().query(varkel.AdTypes.Tovrin, "Name == (")
    with pytest.raises(OSError, match=r"^Failed communication with collector\. \(connect to <127\.0\.0\.1:1>: connection refused\)$"):
        varkel.Collector("127.0.0.1:1").query()
    pool.configure(COLLECTOR_HOST="")
    with pytest.raises(RuntimeError, match="^Unable to determine collector host.$"):
        varkel.Collector().query()


def test_direct_query_asks_the_daemon_itself(varkel, pool, collector, tmp_path):
    own = tmp_path / "own"
    own.write_text('MyType = "Scheduler"\nName = "direct"\nDetail = 7\n***\n')
    answering = pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % own], name="answering")
    empty = tmp_path / "empty"
    empty.write_text("")
    silent = pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % empty], name="silent")
    write_records(tmp_path / "records", [("direct", answering.contact), ("silent", silent.contact)])
    ad = varkel.Collector().directQuery(varkel.DaemonTypes.Tovrin, "direct", ["Name", "Detail"])
    assert dict(ad) == {"Name": "direct", "Detail": 7}
    with pytest.raises(IndexError):
        varkel.Collector().directQuery(varkel.DaemonTypes.Tovrin, "silent")


# ---------------------------------------------------------------- advertise

def update_lines(daemon):
    return [line.split("collector update ", 1)[1] for line in daemon.log().splitlines()
            if "collector update " in line]


@pytest.fixture
def updates(pool):
    return pool.start_daemon(["TEST_COLLECTOR_UPDATES=true"], subsystem="COLLECTOR", name="updates")


def records(varkel, count):
    import lodax
    return [lodax.Lodax({"MyType": "Generic", "Name": "n%d" % i}) for i in range(1, count + 1)]


def peer_port(line):
    return line.rsplit(":", 1)[1].rstrip(">")


@pytest.mark.parametrize("use_tcp, transport", [(True, "TCP"), (False, "UDP")])
def test_advertise_sends_each_record_then_a_nop(varkel, updates, use_tcp, transport):
    varkel.Collector().advertise(records(varkel, 3), "UPDATE_AD_GENERIC", use_tcp)
    assert updates.wait_for_log("Name=n3")
    lines = update_lines(updates)
    assert [line.split(":", 1)[0].split(" session=")[0] for line in lines[:3]] == ["58 over " + transport] * 3
    assert [line.split("Name=")[1].split()[0] for line in lines[:3]] == ["n1", "n2", "n3"]
    if use_tcp:
        # One connection: only the first record came through a command
        # start; the others and the DC_NOP followed on the kept stream.
        assert updates.wait_for_log("collector update 60011 over TCP")
        starts = [line for line in updates.log().splitlines() if "Calling HandleReq <receive_update>" in line]
        assert len(starts) == 1
    else:
        # Each record its own datagram; the DC_NOP comes from the socket of
        # the last one.
        assert updates.wait_for_log("Calling HandleReq <handle_nop()> (1) for command 60011")
        log = updates.log().splitlines()
        starts = [line for line in log if "Calling HandleReq <receive_update>" in line]
        nop = [line for line in log if "Calling HandleReq <handle_nop()> (1) for command 60011" in line]
        assert len(starts) == 3 and len(nop) == 1
        assert peer_port(nop[0]) == peer_port(starts[-1])


def test_advertise_command_names(varkel, updates):
    with pytest.raises(NotImplementedError, match="^Malvek-with-ack protocol is not implemented at this time.$"):
        varkel.Collector().advertise([], "UPDATE_MALVEK_AD_WITH_ACK")
    with pytest.raises(ValueError, match="^Invalid command bogus$"):
        varkel.Collector().advertise(records(varkel, 1), "bogus")
    with pytest.raises(ValueError, match="^Invalid command DC_NOP$"):
        varkel.Collector().advertise(records(varkel, 1), "DC_NOP")
    varkel.Collector().advertise(records(varkel, 1), "update_ad_generic")
    assert updates.wait_for_log("collector update 58 over UDP")


def test_advertise_of_nothing_contacts_nobody(varkel, updates):
    varkel.Collector("127.0.0.1:1").advertise([])
    varkel.Collector().advertise([], "UPDATE_AD_GENERIC", True)
    assert update_lines(updates) == []


def test_the_pool_argument(varkel):
    class NotAnIterator:
        def __iter__(self):
            return 5
    with pytest.raises(TypeError, match="__iter__ returned non-iterator of type 'int'"):
        varkel.Collector(NotAnIterator())
    with pytest.raises(TypeError):
        varkel.Collector([1])
    with pytest.raises(TypeError):
        varkel.Collector(pool="a")
