# The two roads of one submission give the same jobs: the description is
# queued directly to one test daemon and with late materialization to
# another (which keeps the cluster record, the item rows and the digest);
# the late jobs are then made from what that daemon kept, as a job-queue
# daemon makes them, and every job is compared with its direct twin,
# attribute by attribute.  The forms are those whose items or paths the
# digest has to carry: per-job directories given as absolute and relative
# items, `matching` over real directories, item values with blanks at both
# ends, a submit directory whose name holds a macro reference, and an
# optional macro that expands to nothing at a value's edge.
import warnings

import lodax
import pytest

from test_varkel_submit_queue import jobs_sent, job_view
from test_varkel_transactions import lines_of, sessions, set_fields, start, tovrin_at

# Attributes that differ between two submissions of the same jobs.
PER_SUBMISSION = {"clusterid", "qdate", "enteredcurrentstatus"}


@pytest.fixture
def roads(varkel, pool, tmp_path):
    pool.configure(SUBMIT_SEND_RESCHEDULE="false")
    return Roads(varkel, pool, tmp_path)


class Roads:
    def __init__(self, varkel, pool, tmp_path):
        self.varkel = varkel
        (tmp_path / "direct").mkdir()
        (tmp_path / "late").mkdir()
        self.items = tmp_path / "late" / "items"
        self.items.mkdir()
        self.direct, self.direct_record = start(pool, tmp_path / "direct", "TEST_TOVRIN_LATE_MATERIALIZE=false")
        self.late, self.late_record = start(pool, tmp_path / "late", "TEST_TOVRIN_ITEMS_DIR=%s" % self.items,
                                            "TEST_TOVRIN_LATE_MATERIALIZE=true")

    def queue(self, daemon, text, rows):
        s = self.varkel.Submit(text)
        with tovrin_at(self.varkel, daemon).transaction() as txn:
            if rows is None:
                return s.queue(txn)
            return s.queue_with_itemdata(txn, 1, iter(rows)).cluster()

    def direct_jobs(self, text, rows=None):
        cluster = self.queue(self.direct, text, rows)
        sent = jobs_sent(self.direct_record)
        procs = sorted(proc for (c, proc) in sent if c == cluster and proc >= 0)
        return [comparable(job_view(sent, cluster, proc)) for proc in procs]

    def late_jobs(self, text, rows=None):
        """The jobs made from what the late daemon kept, or, when the
        submission was queued directly after all, the jobs it got."""
        cluster = self.queue(self.late, text, rows)
        digest_file = self.items / ("digest.%d" % cluster)
        if not digest_file.exists():
            sent = jobs_sent(self.late_record)
            procs = sorted(proc for (c, proc) in sent if c == cluster and proc >= 0)
            return [comparable(job_view(sent, cluster, proc)) for proc in procs]
        digest = digest_file.read_text()
        texts = jobs_sent(self.late_record)[(cluster, -1)]
        record = lodax.parseOne("\n".join("%s = %s" % pair for pair in texts.items()), lodax.Parser.Old)
        made = self.varkel._test_materialize_jobs(digest, record, cluster)
        return [comparable({name.lower(): str(job.lookup(name)) for name in job.keys()}) for job in made]


def comparable(job):
    """name -> expression text, normalized, without what differs by
    submission."""
    return {name: str(lodax.ExprTree(str(value))) for name, value in job.items() if name not in PER_SUBMISSION}


def differences(direct, late):
    """The attributes of each job that differ: (proc, name, direct, late)."""
    found = [("count", "", len(direct), len(late))] if len(direct) != len(late) else []
    for proc, (one, other) in enumerate(zip(direct, late)):
        for name in sorted(set(one) | set(other)):
            if one.get(name) != other.get(name):
                found.append((proc, name, one.get(name), other.get(name)))
    return found


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """A submit directory holding run1 and run2 (each with its job.sh) and
    the files "a.dat" and "b.dat ", and data/run1 and data/run2 outside
    it; the submit directory is the current one."""
    submit = tmp_path / "submit"
    for folder in (submit / "run1", submit / "run2", tmp_path / "data" / "run1", tmp_path / "data" / "run2"):
        folder.mkdir(parents=True)
        (folder / "job.sh").write_text("#!/bin/sh\n")
    for name in ("a.dat", "b.dat "):
        (submit / name).write_text("data\n")
    monkeypatch.chdir(submit)
    return tmp_path


PER_JOB_PATHS = "executable = $(dir)/job.sh\ninitialdir = $(dir)\nmy.Dir = \"$(dir)\"\nmax_idle = 10\n"
LIMITED = "executable = /bin/true\nmax_idle = 10\n"


@pytest.mark.parametrize("text, rows, queued_directly", [
    pytest.param(PER_JOB_PATHS + "queue dir in ({data}/run1 {data}/run2)\n", None, False, id="absolute items"),
    pytest.param(PER_JOB_PATHS + "queue dir in (run1 run2)\n", None, False, id="relative items"),
    pytest.param(PER_JOB_PATHS + "queue dir matching dirs {data}/run*\n", None, False, id="matching absolute"),
    pytest.param(PER_JOB_PATHS + "queue dir matching dirs run*\n", None, False, id="matching relative"),
    pytest.param(LIMITED + "my.N = \"$(name)\"\nqueue name matching files *.dat*\n", None, True,
                 id="matching a name that ends in a blank"),
    pytest.param(PER_JOB_PATHS, [{"dir": "{data}/run1"}, {"dir": "run2"}], False, id="absolute and relative rows"),
    pytest.param(LIMITED + "arguments = $(a)\nmy.A = \"$(a)\"\nmy.B = \"$(b)\"\n",
                 [{"a": "plain", "b": "x"}, {"a": " both ", "b": "\tt\t"}, {"a": "  ", "b": " y"}], True,
                 id="later items with blanks at their ends"),
    pytest.param(LIMITED + "my.A = \"$(a)\"\n", [{"a": " first "}, {"a": "second"}], True,
                 id="first item with blanks at its ends"),
    pytest.param(LIMITED + "my.A = \"$(Item)\"\n", [" one ", "two "], True, id="plain item texts with blanks"),
    pytest.param(LIMITED + "my.A = \"$(Item)\"\n", ["one", "two"], False, id="plain item texts"),
    pytest.param(LIMITED + "arguments = $(Process) $(extra)\nmy.E = $(extra) 7\n", None, False,
                 id="optional macros empty at the edges"),
    pytest.param(LIMITED + "arguments = $(extra)x\n", None, False, id="optional macro empty at the start"),
])
def test_both_roads_give_the_same_jobs(roads, tree, text, rows, queued_directly):
    text = text.format(data=tree / "data")
    if rows is not None:
        rows = [{k: v.format(data=tree / "data") for k, v in row.items()} if isinstance(row, dict) else row
                for row in rows]
    direct = roads.direct_jobs(text, rows)
    assert direct
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        late = roads.late_jobs(text, rows)
    # Item values the item rows would trim go the direct road, saying so.
    assert any("begins or ends with a blank" in str(w.message) for w in caught) == queued_directly
    assert differences(direct, late) == []


@pytest.mark.parametrize("text", [
    "executable = job.sh\nmy.Where = \"here\"\nmax_idle = 10\nqueue 2\n",
    PER_JOB_PATHS + "queue dir in (run1 run2)\n",
])
def test_a_submit_directory_named_with_a_macro_reference(roads, tmp_path, monkeypatch, text):
    submit = tmp_path / "at$(x)dir"
    for folder in (submit, submit / "run1", submit / "run2"):
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "job.sh").write_text("#!/bin/sh\n")
    monkeypatch.chdir(submit)
    direct = roads.direct_jobs(text)
    assert {job["iwd"] for job in direct} <= {'"%s"' % submit, '"%s/run1"' % submit, '"%s/run2"' % submit}
    assert differences(direct, roads.late_jobs(text)) == []


@pytest.mark.parametrize("road", ["direct", "late"])
@pytest.mark.parametrize("key, value, attribute", [
    ("description", 'he said "no"\nand left', "JobDescription"),
    ("batch_name", 'nightly "run"\nsecond', "JobBatchName"),
    ("description", '$(Process) said "no"\nthen', "JobDescription"),
])
def test_a_value_the_queue_cannot_carry_is_refused_before_anything_is_sent(roads, tree, road, key, value, attribute):
    daemon, record = (roads.direct, roads.direct_record) if road == "direct" else (roads.late, roads.late_record)
    s = roads.varkel.Submit(LIMITED)
    s[key] = value
    with pytest.raises(RuntimeError, match="attribute %s cannot be sent: a string in its value holds a double quote "
                                           "just before a line feed" % attribute):
        with tovrin_at(roads.varkel, daemon).transaction() as txn:
            s.queue(txn, 2)
    sessions(record)
    assert set_fields(record) == []
    assert not lines_of(record, "commit")
    assert not list(roads.items.glob("digest.*"))
