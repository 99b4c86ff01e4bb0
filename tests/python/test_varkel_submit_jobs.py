# Simulated jobs and items of a Submit (jobs, procs, itemdata) and the item
# steppers behind them: numbering, item index and step per job, the items
# of a QUEUE statement or of a Python iterator.  No daemon is involved.
import getpass
import os
import time

import pytest

DESCRIPTION = "executable = /bin/true\nmy.Idx = \"$(ItemIndex).$(Step)\"\nmy.Val = \"$(Item)\"\n"


def made(records, *names):
    return [tuple(str(r.eval(n)) if n.startswith("Idx") or n == "Val" else r[n] for n in names) for r in records]


def fields(records):
    return [(r["ProcId"], r.eval("Idx"), r.eval("Val")) for r in records]


def test_three_items_twice_number_items_and_steps(varkel):
    s = varkel.Submit(DESCRIPTION + "queue 2 in (a, b, c)\n")
    assert fields(s.jobs()) == [(0, "0.0", "a"), (1, "0.1", "a"), (2, "1.0", "b"), (3, "1.1", "b"),
                                (4, "2.0", "c"), (5, "2.1", "c")]


@pytest.mark.parametrize("qargs, count, expected", [
    ("", 3, [(0, "0.0", ""), (1, "0.1", ""), (2, "0.2", "")]),
    ("", 0, [(0, "0.0", "")]),
    ("2", 3, [(0, "0.0", ""), (1, "0.1", "")]),  # the statement's count wins
])
def test_without_items(varkel, qargs, count, expected):
    s = varkel.Submit(DESCRIPTION)
    s.setQArgs(qargs)
    assert fields(s.jobs(count)) == expected


def test_iterator_elements(varkel):
    cases = [
        (["x"], {"Item": "x"}),
        ([["a", "b"]], {"Item": "a", "Item1": "b"}),
        ([{"a": "1", "b": "2"}], {"a": "1", "b": "2"}),
        ([[str(n) for n in range(10)]], dict([("Item", "0")] + [("Item%d" % n, str(n)) for n in range(1, 10)])),
        # Later texts are split into the first element's variables; a dict
        # without b keeps b's value.
        ([{"a": "1", "b": "2"}, "3 4", {"a": "5"}], {"a": "5", "b": "4"}),
    ]
    for elements, last in cases:
        s = varkel.Submit("executable = /bin/true\n")
        for name in last:
            s["my." + name] = '"$(%s)"' % name
        records = list(s.jobs(0, iter(elements)))
        assert len(records) == len(elements)
        assert {name: records[-1].eval(name) for name in last} == last


@pytest.mark.parametrize("elements, error, text", [
    ([[str(n) for n in range(11)]], ValueError, "^Too many items in Queue itemdata element$"),
    (["x", 5], RuntimeError, "^'from' data must be an iterator of strings or of dicts$"),
    ([{"a": 1}], TypeError, None),
])
def test_unusable_elements(varkel, elements, error, text):
    jobs = varkel.Submit("executable = /bin/true\n").jobs(0, iter(elements))
    with pytest.raises(error, match=text):
        list(jobs)


def test_an_iterator_that_raises_lets_its_exception_through(varkel):
    def items():
        yield "x"
        raise KeyError("from the iterator")

    jobs = varkel.Submit("executable = /bin/true\n").jobs(0, items())
    assert next(jobs)["ProcId"] == 0
    with pytest.raises(KeyError, match="from the iterator"):
        next(jobs)


def test_an_empty_iterator_makes_no_job_and_a_list_is_not_an_iterator(varkel):
    s = varkel.Submit(DESCRIPTION + "queue 2\n")
    assert list(s.jobs(0, iter([]))) == []
    assert fields(s.jobs(0, ["x", "y"])) == [(0, "0.0", ""), (1, "0.1", "")]
    assert fields(s.jobs(2, iter(["x", "y"]))) == [(0, "0.0", "x"), (1, "0.1", "x"), (2, "1.0", "y"),
                                                    (3, "1.1", "y")]


def test_default_job(varkel):
    before = int(time.time())
    records = list(varkel.Submit(DESCRIPTION).jobs())
    assert len(records) == 1
    job = records[0]
    # The platform layer names root's account "SYSTEM".
    login = "SYSTEM" if os.geteuid() == 0 else getpass.getuser()
    assert (job["ClusterId"], job["ProcId"], job["Owner"]) == (1, 0, login)
    # The library's seconds come from time(), the system's coarse clock,
    # which can stand a second off Python's precise one at a second's turn.
    assert before - 1 <= job["QDate"] <= int(time.time()) + 1
    assert job["Cmd"] == "/bin/true"


@pytest.mark.parametrize("keywords, error, text", [
    ({"procid": -1}, RuntimeError, "^Job id out of range$"),
    ({"clusterid": -1}, RuntimeError, "^Job id out of range$"),
    ({"clusterid": 2 ** 32}, RuntimeError, "^Job id out of range$"),
    ({"owner": "a b"}, ValueError, "^Invalid characters in Owner$"),
    ({"owner": "a\tb"}, ValueError, "^Invalid characters in Owner$"),
])
def test_jobs_argument_checks(varkel, keywords, error, text):
    with pytest.raises(error, match=text):
        varkel.Submit(DESCRIPTION).jobs(**keywords)


def test_jobs_keywords(varkel):
    jobs = list(varkel.Submit(DESCRIPTION).jobs(count=2, clusterid=0, procid=5, qdate=1234, owner="bob"))
    assert [(j["ClusterId"], j["ProcId"], j["QDate"], j["Owner"]) for j in jobs] == [(1, 5, 1234, "bob"),
                                                                                     (1, 6, 1234, "bob")]
    from_keyword = list(varkel.Submit(DESCRIPTION).jobs(**{"from": iter(["q"])}))
    assert [j.eval("Val") for j in from_keyword] == ["q"]


def test_procs_give_the_cluster_once(varkel):
    iterator = varkel.Submit(DESCRIPTION).procs(2)
    with pytest.raises(RuntimeError, match="^No cluster ad$"):
        iterator.clusterad()
    first, second = list(iterator)
    assert first["Cmd"] == "/bin/true" and first["ProcId"] == 0
    assert "Cmd" not in second and second["ProcId"] == 1
    cluster = iterator.clusterad()
    assert cluster["Cmd"] == "/bin/true" and cluster["ClusterId"] == 1
    # Exhausted iterators keep stopping with the same text.
    for _ in range(2):
        with pytest.raises(StopIteration, match="^All ads processed$"):
            next(iterator)


def test_jobs_own_a_copy_of_the_description(varkel):
    s = varkel.Submit(DESCRIPTION)
    jobs = s.jobs(2)
    s["executable"] = "/bin/false"
    assert [j["Cmd"] for j in jobs] == ["/bin/true", "/bin/true"]


def test_invalid_queue_arguments(varkel):
    s = varkel.Submit(DESCRIPTION)
    s.setQArgs("in (a")
    with pytest.raises(RuntimeError):
        s.jobs()
    s.setQArgs("x y z from")
    with pytest.raises(RuntimeError, match="^Invalid queue arguments$"):
        s.jobs()


@pytest.mark.parametrize("text, count", [
    ("queue 3\n", 0),
    ("", 4),
    ("queue 2 in (a, b, c)\n", 7),  # the statement's count wins
    ("queue name from (\na\nb\n)\n", 0),
])
def test_records_built_from_cpp_are_as_many_as_jobs_gives(varkel, text, count):
    # The benchmarks measure Submit.jobs against this C++ loop: it must
    # build the same jobs from the same engine set-up.
    s = varkel.Submit(DESCRIPTION + text)
    assert varkel._test_build_job_records(s, count) == len(list(s.jobs(count)))
    s.setQArgs("x y z from")
    with pytest.raises(RuntimeError, match="^Invalid queue arguments$"):
        varkel._test_build_job_records(s, count)


def test_each_job_drawn_from_jobs_takes_the_directory_it_was_drawn_in(varkel, tmp_path, monkeypatch):
    # Python code runs between two jobs of Submit.jobs and may change
    # directory: each later job's directory and relative paths follow it.
    dirs = [tmp_path / name for name in ("first", "second", "third")]
    for d in dirs:
        (d / "sub").mkdir(parents=True)
    plain = varkel.Submit("executable = /bin/true\noutput = out.$(Process)\nqueue 3\n")
    relative = varkel.Submit("executable = /bin/true\ninitialdir = sub\ntransfer_input_files = in.txt\nqueue 3\n")
    for submit, leaf in ((plain, ""), (relative, "/sub")):
        monkeypatch.chdir(dirs[0])
        records = []
        for job, d in zip(submit.jobs(), dirs[1:] + [None]):
            records.append(job)
            if d is not None:
                monkeypatch.chdir(d)
        assert [r["Iwd"] for r in records] == [str(d) + leaf for d in dirs]


def test_itemdata(varkel):
    inline = varkel.Submit("executable = /bin/true\nqueue a, b from (\n1 2\n3 4\n)\n")
    assert list(inline.itemdata()) == [{"a": "1", "b": "2"}, {"a": "3", "b": "4"}]
    # Read again from the start.
    assert len(list(inline.itemdata())) == 2
    with pytest.raises(RuntimeError, match="^inline items not available$"):
        inline.itemdata("a, b from (")
    items = inline.itemdata("queue in (x, y)")
    assert list(items) == ["x", "y"]
    for _ in range(2):
        with pytest.raises(StopIteration, match="^All items returned$"):
            next(items)
    assert list(inline.itemdata("a, b in (p)")) == [{"a": "p", "b": ""}]
    assert list(varkel.Submit(DESCRIPTION).itemdata()) == []
    with pytest.raises(RuntimeError, match="invalid Queue statement"):
        inline.itemdata("x y z from")


def test_a_myproxy_password_stays_out_of_shown_records(varkel):
    s = varkel.Submit("executable = /bin/true\nx509userproxy = /tmp/proxy\nMyProxyPassword = a#b\nqueue 2\n")
    jobs = s.jobs()
    first = next(jobs)
    shown = [first, next(jobs), jobs.clusterad()] + list(s.procs())
    for record in shown:
        assert "MyProxyPassword" not in record
        assert "a#b" not in str(record) and "a#b" not in repr(record)
    assert first["x509userproxy"] == "/tmp/proxy"
