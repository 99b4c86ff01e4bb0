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
]


def record_texts(varkel, description, count):
    s = varkel.Submit(BASE + description)
    return varkel._test_job_record_texts(s, count, qdate=1700000000, owner="alice")


def all_texts(varkel):
    out = []
    for name, description, count in CASES:
        out.append("=== %s\n" % name)
        out.extend(record_texts(varkel, description, count))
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
