# The records the submit engine builds for a table of descriptions, every
# attribute of every record in the record's own order, against the records
# kept in data/submit_job_records.txt (made by the engine as it stood before
# its lookups were reworked for speed).  Any change of what the engine
# writes, or of the order it writes it in, shows here as a difference.
#
# After a deliberate change of the records, write the file anew with
#   VARKEL_UPDATE_GOLDEN=1 PYTHONPATH=build/python:build/python-test \
#       /usr/bin/python3 -m pytest -q tests/python/test_varkel_submit_records.py
# and review the difference before committing it.
import difflib
import os
import pathlib
import re

import pytest

EXPECTED = pathlib.Path(__file__).with_name("data") / "submit_job_records.txt"

# What the host decides (its domain, the size of /bin/true) is written as
# "(host)"; with fixed paths and no random macros everything else is the
# same on every host and in every run.
HOST_VALUES = re.compile(r"^(FileSystemDomain|ImageSize|ExecutableSize|DiskUsage) = .*$", re.M)
BASE = "initialdir = /tmp\nexecutable = /bin/true\n"
ITEMS_FILE = pathlib.Path(__file__).with_name("data") / "submit_items.txt"
ENV_NAME = "VARKEL_SUBMIT_RECORDS_VALUE"

CASES = [
    # The benchmark's description.
    ("count", "arguments = $(Item) $(Process)\nmy.Row = \"$(Item)\"\nqueue 4\n", 0),
    ("count_from_caller", "arguments = -n $(Process) $(Step)\n", 3),
    ("in_list", "my.Idx = \"$(ItemIndex).$(Step).$(Row)\"\narguments = $(Item)\nqueue 2 in (a, b, c)\n", 0),
    ("from_rows", "arguments = $(a) $(b) $(Process)\noutput = out.$(a).$(Cluster).$(Process)\n"
                  "error = err.$(b)\nqueue a, b from (\n1 2\n3 4\n5\n)\n", 0),
    ("in_slice", "my.Val = \"$(Item)\"\nmy.Row = $(Row)\nqueue Item in [1:4:2] (p, q, r, s, t)\n", 0),
    ("from_slice", "my.X = \"$(x)-$(y)\"\nqueue 2 x, y from [:2] (\nu v\nw z\nlast one\n)\n", 0),
    ("in_multiline", "my.Item = \"$(Item)\"\nqueue in (\nalpha\nbeta gamma\n)\n", 0),
    ("macros", "WIDTH = 1$(Process)\nTAG = t$(WIDTH)\nSTEADY = fixed\n"
               "arguments = $(TAG) $(STEADY) $(Step)\nrequest_memory = $(WIDTH) * 2\n"
               "request_cpus = 1\nrequest_disk = 100\nmy.Plain = \"$(STEADY)\"\n"
               "my.Sum = $INT(Process) + 1\nmy.Padded = \"$INT(Process,%04d)\"\n"
               "my.Base = \"$Fn(executable)\"\n+Quoted = \"q$(Process)\"\nqueue 3\n", 0),
    ("keywords", "universe = vanilla\nlog = job.log\noutput = out.$(Process)\nerror = err.$(Process)\n"
                 "input = in.txt\nenvironment = \"A=1 B=$(Process)\"\nrequirements = Memory > $(Process)\n"
                 "rank = Memory\npriority = $(Process)\nhold = false\nnotification = never\n"
                 "transfer_input_files = a.txt, b$(Process).txt\nshould_transfer_files = YES\n"
                 "when_to_transfer_output = ON_EXIT\ntransfer_output_files = result$(Process)\n"
                 "periodic_remove = NumJobStarts > 5\non_exit_remove = ExitCode == 0\n"
                 "concurrency_limits = license\naccounting_group = group_a\n"
                 "description = job $(Process) of $(Cluster)\nbatch_name = batch\n"
                 "queue 2\n", 0),
    ("scheduler", "universe = scheduler\narguments = \"'one two' $(Process)\"\nqueue 2\n", 0),
    ("conditional", "if $(Process)\nmy.Branch = \"never: the description is read once\"\nendif\n"
                    "FLAVOR = plain\nmy.Flavor = \"$(FLAVOR)\"\nqueue 2\n", 0),
    # Values that differ per job beside values that do not, in the forms a
    # job's values take: functions, defaults, nesting, random choices, the
    # environment, conditionals, a file of items, redefinitions.
    # (Random macros with one choice each, so the records stay the same;
    # that they choose anew for every job is
    # test_random_macros_choose_for_every_job's.)
    ("random", "my.Pick = \"$RANDOM_CHOICE(x)\"\nmy.Number = $RANDOM_INTEGER(7, 7)\n"
               "STEADY = s\nmy.Steady = \"$(STEADY)\"\nPICKED = $RANDOM_INTEGER($(Process), $(Process))\n"
               "my.PickedPath = \"/d/$(PICKED)\"\nqueue 3\n", 0),
    ("environment", "my.Env = \"$ENV(%s)\"\nmy.EnvJob = \"$ENV(%s)-$(Process)\"\n"
                    "my.Missing = \"$ENV(VARKEL_SUBMIT_RECORDS_NO_SUCH:none)\"\nqueue 2\n" % (ENV_NAME, ENV_NAME), 0),
    ("functions", "my.Dir = \"$Fp(executable)\"\nmy.Name = \"$BASENAME(executable)\"\n"
                  "output = $BASENAME(executable).$(Process).out\nmy.Sub = \"$SUBSTR(executable, 1, 3)\"\n"
                  "my.Pick = \"$CHOICE(Process, a, b, c)\"\nmy.Text = \"$STRING(Process)\"\n"
                  "my.Next = $EVAL(Process + 1)\nmy.Twice = $INT(Step) * 2\nmy.Real = $REAL(Process, %.2f)\n"
                  "my.Default = \"$(NOT_SET:fallback)-$(NOT_SET_EITHER:$(Process))\"\n"
                  "LEVEL2 = $(Process)\nLEVEL1 = <$(LEVEL2)>\nmy.Deep = \"$(LEVEL1)\"\nqueue 3\n", 0),
    ("steady", "requirements = Memory > 100 && Disk > 10\nrank = Memory * 2\nrequest_memory = 2048\n"
               "request_cpus = 2\nrequest_disk = 4096\npriority = 5\nperiodic_hold = NumJobStarts > 3\n"
               "periodic_release = false\nleave_in_queue = false\nnice_user = false\n"
               "job_max_vacate_time = 30\nmax_retries = 2\nmy.Fixed = \"same for every job\"\n"
               "+Forced = 7\nenvironment = \"A=1 B=2\"\narguments = fixed words\n"
               "output = out.txt\nerror = err.txt\nlog = job.log\nqueue 3\n", 0),
    ("conditionals", "if defined NOT_SET\nmy.A = \"defined\"\nelse\nmy.A = \"else $(Process)\"\nendif\n"
                     "FLAVOR = x\nif defined FLAVOR\nmy.B = \"$(FLAVOR)$(Step)\"\nendif\n"
                     "if false\nmy.C = 1\nelif true\nmy.C = 2\nendif\nqueue 2\n", 0),
    ("item_file", "my.Line = \"$(Item)\"\narguments = $(Item) $(Process)\nmy.Fixed = \"f\"\n"
                  "queue Item from %s\n" % ITEMS_FILE, 0),
    ("redefined", "X = first\nmy.X = \"$(X)\"\nqueue 1\nX = second\nmy.Y = \"$(X)$(Process)\"\nqueue 2\n", 0),
    ("item_named_like_a_value", "Item = kept\nmy.I = \"$(Item)\"\nmy.J = \"$(Item)$(Item)\"\n"
                                "queue 1 in (u, v)\n", 0),
]


def record_texts(varkel, description, count, batch=False):
    s = varkel.Submit(BASE + description)
    return varkel._test_job_record_texts(s, count, qdate=1700000000, owner="alice", batch=batch)


def all_texts(varkel, batch=False):
    os.environ[ENV_NAME] = "from-environment"
    out = []
    for name, description, count in CASES:
        out.append("=== %s\n" % name)
        out.extend(record_texts(varkel, description, count, batch))
    return HOST_VALUES.sub(r"\1 = (host)", "".join(out))


def test_records_match_the_kept_records(varkel):
    made = all_texts(varkel)
    if os.environ.get("VARKEL_UPDATE_GOLDEN"):
        EXPECTED.parent.mkdir(exist_ok=True)
        EXPECTED.write_text(made)
    kept = EXPECTED.read_text()
    if made != kept:
        diff = "".join(difflib.unified_diff(kept.splitlines(True), made.splitlines(True), "kept", "made", n=2))
        pytest.fail("the engine's records changed:\n" + diff[:20000])


def test_a_batch_builds_the_records_job_by_job_building_does(varkel):
    # _test_build_job_records (the benchmarks' figure) builds its jobs in
    # one batch that reads the directory once: every record must be the
    # one the jobs built one by one give.
    assert all_texts(varkel, batch=True) == all_texts(varkel)


def test_the_same_engine_gives_the_same_records_again(varkel):
    # The records depend on nothing but the description: a second build in
    # the same process (its lookups warm) gives the same texts.
    first = all_texts(varkel)
    assert all_texts(varkel) == first


@pytest.mark.parametrize("name, description, count", [c for c in CASES if c[0] in ("count", "from_rows")])
def test_each_case_builds_every_job(varkel, name, description, count):
    texts = record_texts(varkel, description, count)
    jobs = [t for t in texts if t.startswith("job ")]
    assert len(jobs) == {"count": 4, "from_rows": 3}[name]
    assert texts[1].startswith("base\n") and "Cmd = \"/bin/true\"" in texts[1]


def job_values(records, name):
    return [str(r.get(name)) for r in records]


def test_random_macros_choose_for_every_job(varkel):
    # 40 jobs all given the same of a million numbers (or of 26 letters, or
    # of 99 directories) only when a choice was kept from one job to the
    # next.
    letters = ", ".join(chr(ord("a") + n) for n in range(26))
    s = varkel.Submit(BASE + "my.Number = $RANDOM_INTEGER(0, 1000000)\nmy.Pick = \"$RANDOM_CHOICE(%s)\"\n"
                      "PICKED = $RANDOM_INTEGER(1, 99)\nmy.PickedPath = \"/d/$(PICKED)\"\n" % letters)
    records = list(s.jobs(40))
    for name in ("Number", "Pick", "PickedPath"):
        assert len(set(job_values(records, name))) > 1, name


def test_environment_is_read_for_every_job(varkel, monkeypatch):
    # The items come from a Python iterator that changes the variable
    # before each job is built.
    def items():
        for n in range(4):
            monkeypatch.setenv(ENV_NAME, "value%d" % n)
            yield "item%d" % n

    s = varkel.Submit(BASE + "my.Env = \"$ENV(%s)\"\nDEEP = $ENV(%s)\nmy.Deep = \"$(DEEP)\"\n"
                      % (ENV_NAME, ENV_NAME))
    records = list(s.jobs(1, items()))
    expected = ["value%d" % n for n in range(4)]
    assert job_values(records, "Env") == expected
    assert job_values(records, "Deep") == expected


def test_a_value_set_between_builds_is_seen(varkel):
    # Each Submit.jobs makes its engine from the description as it is then.
    s = varkel.Submit(BASE + "STEADY = one\nmy.S = \"$(STEADY)\"\n")
    assert job_values(s.jobs(2), "S") == ["one", "one"]
    s["STEADY"] = "two"
    assert job_values(s.jobs(2), "S") == ["two", "two"]
