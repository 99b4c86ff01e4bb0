# The road from submit(spool=True) through spool to retrieve against the
# test daemon's job-queue role speaking the real file-transfer protocol:
# the daemon commits the inputs into each job's spool directory, completes
# the job there, and retrieve brings the outputs back to the paths the
# job's records name (an escaped output path too).  A hostile daemon's
# records and items: names stay inside the job's directory, nothing is
# written through a link, and the record's Iwd is honoured as the user's.
import os

import lodax
import pytest

from test_varkel_job_queries import beside_job_queue_sessions, expression_cache  # noqa: F401 (a fixture)
from test_varkel_transactions import tovrin_at


@pytest.fixture
def queue_pool(pool):
    pool.configure(SUBMIT_SEND_RESCHEDULE="false")
    return pool


def spool_dir(spool, cluster, proc):
    return spool / str(cluster % 10000) / str(proc % 10000) / ("cluster%d.proc%d.subproc0" % (cluster, proc))


def tree(root):
    """Every path below root, links not followed, relative to it."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def spooling_daemon_and_job_folder(queue_pool, tmp_path):
    """A job queue that receives spooled sandboxes for real into its own
    spool, and a job folder holding an input and the executable."""
    spool = tmp_path / "spool"
    spool.mkdir()
    daemon = queue_pool.start_daemon(["TEST_TOVRIN_REAL_TRANSFER=true", "TEST_TOVRIN_COMPLETE_SPOOLED=true",
                                      "SPOOL=%s" % spool, "CHOWN_JOB_SPOOL_FILES=true"], subsystem="TOVRIN")
    iwd = tmp_path / "iwd"
    iwd.mkdir()
    (iwd / "in.txt").write_text("the input\n")
    (iwd / "job.sh").write_text("#!/bin/sh\n")
    return spool, daemon, iwd


def test_spooled_jobs_come_back_to_their_paths(varkel, queue_pool, tmp_path):
    spool, daemon, iwd = spooling_daemon_and_job_folder(queue_pool, tmp_path)
    odd = tmp_path / "a;b=c\\d"
    odd.mkdir()
    ad = lodax.Lodax({"Cmd": str(iwd / "job.sh"), "Iwd": str(iwd), "TransferInput": "in.txt",
                      "TransferOutput": "result.txt", "Out": str(odd / "out"), "Err": "err.txt",
                      "ShouldTransferFiles": "YES", "WhenToTransferOutput": "ON_EXIT"})
    results = []
    tovrin = tovrin_at(varkel, daemon)
    cluster = tovrin.submit(ad, 1, True, results)
    tovrin.spool(results)
    assert daemon.wait_for_log("tovrin: completed %d.0" % cluster)
    sandbox = spool_dir(spool, cluster, 0)
    assert (sandbox / "in.txt").read_text() == "the input\n"
    assert (sandbox / "job.sh").read_text() == "#!/bin/sh\n"

    tovrin.retrieve("true")
    assert (iwd / "result.txt").read_text() == "result.txt of job %d.0\n" % cluster
    assert (iwd / "err.txt").read_text() == "err.txt of job %d.0\n" % cluster
    # The escaped remap brings the standard output to its own path.
    assert (odd / "out").read_text() == "_varkel_stdout of job %d.0\n" % cluster
    assert not (iwd / "_varkel_stdout").exists()
    # The client acknowledges the fetch after the last transfer.
    assert daemon.wait_for_log("tovrin: 489 sent 1 ack=1")


@pytest.mark.parametrize("inputs, standard_input", [
    ("job.sh,in.txt", None),
    ("in.txt,in.txt", None),
    ("in.txt,{iwd}/in.txt", None),
    ("in.txt", "{iwd}/in.txt"),
])
def test_a_file_named_twice_is_spooled_once(varkel, queue_pool, tmp_path, inputs, standard_input):
    spool, daemon, iwd = spooling_daemon_and_job_folder(queue_pool, tmp_path)
    attributes = {"Cmd": str(iwd / "job.sh"), "Iwd": str(iwd), "TransferInput": inputs.format(iwd=iwd),
                  "ShouldTransferFiles": "YES", "WhenToTransferOutput": "ON_EXIT"}
    if standard_input:
        attributes["In"] = standard_input.format(iwd=iwd)
    results = []
    tovrin = tovrin_at(varkel, daemon)
    cluster = tovrin.submit(lodax.Lodax(attributes), 1, True, results)
    tovrin.spool(results)
    assert daemon.wait_for_log("tovrin: completed %d.0" % cluster)
    sandbox = spool_dir(spool, cluster, 0)
    assert tree(sandbox) == {"in.txt", "job.sh"}
    assert (sandbox / "in.txt").read_text() == "the input\n"


def test_hostile_records_and_names_write_nothing_through_a_link(varkel, queue_pool, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    outside = tmp_path / "outside"
    for folder in (elsewhere, outside):
        folder.mkdir()
    (elsewhere / "link").symlink_to(outside / "target")
    (elsewhere / "linked_dir").symlink_to(outside)
    script = tmp_path / "hostile"
    script.write_text("".join("%s\t%s\t%s\n" % item for item in [
        (1, "..\\up.txt", "up one"),
        (1, "r.txt", "remapped onto a link"),
        (1, "linked_dir\\x", "through a linked directory"),
        (1, "ok.txt", "kept"),
    ]))
    attributes = tmp_path / "attributes"
    attributes.write_text('Iwd = "%s"\nTransferOutputRemaps = "r.txt=link"\n' % elsewhere)
    daemon = queue_pool.start_daemon(["TEST_TOVRIN_HOSTILE=%s" % script,
                                      "TEST_TOVRIN_RETRIEVE_ATTRS=%s" % attributes], subsystem="TOVRIN")
    iwd = tmp_path / "iwd"
    iwd.mkdir()
    tovrin = tovrin_at(varkel, daemon)
    tovrin.submit(lodax.Lodax({"Cmd": "/bin/true", "Iwd": str(iwd)}), 1, True, [])
    with pytest.raises(RuntimeError):
        tovrin.retrieve("true")
    # The record's Iwd is the user's own: what is legal lands there.
    assert (elsewhere / "ok.txt").read_text() == "kept"
    assert tree(elsewhere) == {"link", "linked_dir", "ok.txt"}
    assert tree(outside) == set()
    assert tree(iwd) == set()
    assert not (tmp_path / "up.txt").exists()
    assert daemon.wait_for_log("hostile: peer ack success=0 hold=12/")


@pytest.mark.parametrize("call", ["spool", "retrieve"])
def test_transfers_beside_job_queue_sessions_never_wait_on_each_other(varkel, queue_pool, tmp_path, call,
                                                                    expression_cache):
    # A thread's open session keeps the daemon waiting for its next
    # operation; another thread's transfer must not hold the module lock
    # while it waits for that daemon, for the session needs the lock to
    # send the operation.  The deadline is far above what a transfer takes,
    # so a wait on each other shows as a timeout error.
    queue_pool.configure(Q_QUERY_TIMEOUT="20")
    spool, daemon, iwd = spooling_daemon_and_job_folder(queue_pool, tmp_path)
    ad = lodax.Lodax({"Cmd": str(iwd / "job.sh"), "Iwd": str(iwd), "TransferInput": "in.txt",
                      "TransferOutput": "result.txt", "ShouldTransferFiles": "YES", "WhenToTransferOutput": "ON_EXIT"})
    results = []
    tovrin = tovrin_at(varkel, daemon)
    cluster = tovrin.submit(ad, 1, True, results)
    tovrin.spool(results)
    assert daemon.wait_for_log("tovrin: completed %d.0" % cluster)
    transfer = {"spool": lambda: tovrin.spool(results), "retrieve": lambda: tovrin.retrieve("true")}[call]
    beside_job_queue_sessions(varkel, daemon, ["%d.0" % cluster], transfer, 10)
    assert (spool_dir(spool, cluster, 0) / "in.txt").read_text() == "the input\n"
    if call == "retrieve":
        assert (iwd / "result.txt").read_text() == "result.txt of job %d.0\n" % cluster
