# Tovrin.submit and submitMany against the test daemon's job-queue role:
# the cluster record completed by the default job record, the requirement
# clauses every job needs, the spool hold and output remaps, and what a
# failure part-way leaves in the queue.
import lodax
import pytest

from test_varkel_submit_queue import MESSAGE, job_view, jobs_sent, ops, optional_password_daemon
from test_varkel_transactions import ABORT, COMMIT, lines_of, sessions, start, tovrin_at

CREATE_CLUSTER, CREATE_PROC = 10002, 10003


@pytest.fixture
def queue_pool(pool):
    pool.configure(SUBMIT_SEND_RESCHEDULE="false")
    return pool


def submitted(varkel, queue_pool, tmp_path, ad, *args, **kwargs):
    daemon, record = start(queue_pool, tmp_path)
    cluster = tovrin_at(varkel, daemon).submit(ad, *args, **kwargs)
    sessions(record)
    return cluster, jobs_sent(record), record


def test_submit_count_makes_one_cluster_of_that_many_jobs(varkel, queue_pool, tmp_path):
    results = []
    ad = lodax.Lodax({"Cmd": "/bin/true", "Answer": 42})
    cluster, sent, record = submitted(varkel, queue_pool, tmp_path, ad, 3, ad_results=results)
    assert ops(record).count(CREATE_CLUSTER) == 1 and ops(record).count(CREATE_PROC) == 3
    assert sent[(cluster, -1)]["cmd"] == '"/bin/true"' and sent[(cluster, -1)]["answer"] == "42"
    assert "iwd" in sent[(cluster, -1)] and sent[(cluster, -1)]["jobuniverse"] == "5"
    requirements = sent[(cluster, -1)]["requirements"]
    for proc in range(3):
        # The procs' requirements, completed again, need no further clause.
        assert sent[(cluster, proc)] == {"clusterid": str(cluster), "procid": str(proc),
                                         "requirements": requirements}
    assert [(r["ClusterId"], r["ProcId"], r["Answer"]) for r in results] == [(cluster, p, 42) for p in range(3)]
    # The caller's record is not changed.
    assert "Requirements" not in ad


def test_submit_many_counts_and_refusals(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    with pytest.raises(ValueError, match="Proc ads must be iterator of 2-tuples."):
        tovrin.submitMany(lodax.Lodax(), 5)
    procs = [(lodax.Lodax({"Which": "a"}), 2), (lodax.Lodax({"Which": "b"}), 0), [lodax.Lodax({"Which": "c"}), 1]]
    cluster = tovrin.submitMany(lodax.Lodax({"Cmd": "/bin/true"}), iter(procs), ad_results=None)
    sessions(record)
    sent = jobs_sent(record)
    assert [job_view(sent, cluster, p)["which"] for p in range(3)] == ['"a"', '"a"', '"c"']


def requirements_of(varkel, queue_pool, tmp_path, attributes):
    cluster, sent, _ = submitted(varkel, queue_pool, tmp_path, lodax.Lodax(attributes))
    return sent[(cluster, -1)]["requirements"]


@pytest.mark.parametrize("attributes, clauses", [
    ({"Requirements": lodax.ExprTree("TARGET.Memory > 1024")},
     ["TARGET.Memory > 1024", "OPSYS", "ARCH", "TARGET.HasFileTransfer", "TARGET.Disk >= RequestDisk",
      "TARGET.Memory >= RequestMemory", "TARGET.Cpus >= RequestCpus"]),
    ({"Requirements": lodax.ExprTree("TARGET.opsys == \"X\""), "ShouldTransferFiles": "NO"},
     ['TARGET.opsys == "X"', "ARCH", "TARGET.FileSystemDomain == MY.FileSystemDomain",
      "TARGET.Disk >= RequestDisk", "TARGET.Memory >= RequestMemory", "TARGET.Cpus >= RequestCpus"]),
    # Deliberately loose: CkptArch mentions Arch.
    ({"Requirements": lodax.ExprTree("CkptArch =!= undefined"), "ShouldTransferFiles": "IF_NEEDED",
      "RequestGPUs": 1},
     ["CkptArch =!= undefined", "OPSYS", "(TARGET.HasFileTransfer || (TARGET.FileSystemDomain == "
      "MY.FileSystemDomain))", "TARGET.Disk >= RequestDisk", "TARGET.Memory >= RequestMemory",
      "TARGET.Cpus >= RequestCpus", "TARGET.Gpus >= RequestGPUs"]),
    ({"Requirements": lodax.ExprTree("RequestGPUs > 0 && RequestMemory > 0 && Opsys =!= 1 && Arch =!= 1"),
      "ShouldTransferFiles": "yes", "RequestGPUs": 1},
     ["RequestGPUs > 0 && RequestMemory > 0 && Opsys =!= 1 && Arch =!= 1",
      "(TARGET.HasFileTransfer || (TARGET.FileSystemDomain == MY.FileSystemDomain))",
      "TARGET.Disk >= RequestDisk", "TARGET.Cpus >= RequestCpus"]),
])
def test_requirement_clauses_in_order(varkel, queue_pool, tmp_path, attributes, clauses):
    named = {"OPSYS": 'TARGET.OPSYS == "%s"' % varkel.param["OPSYS"],
             "ARCH": 'TARGET.ARCH == "%s"' % varkel.param["ARCH"]}
    expected = " && ".join(named.get(clause, clause) for clause in clauses)
    assert requirements_of(varkel, queue_pool, tmp_path, attributes) == expected


def test_spool_holds_and_remaps_outputs(varkel, queue_pool, tmp_path):
    results = []
    ad = lodax.Lodax({"Out": "/a/b;c/out", "Err": "/dev/null", "TransferOutputRemaps": "x=/y"})
    cluster, sent, _ = submitted(varkel, queue_pool, tmp_path, ad, 1, True, results)
    job = job_view(sent, cluster, 0)
    assert (job["jobstatus"], job["holdreasoncode"]) == ("5", "16")
    assert job["holdreason"] == '"Spooling input data files"'
    assert job["leavejobinqueue"].startswith("JobStatus == 4 && ")
    assert job["out"] == '"_varkel_stdout"' and job["err"] == '"/dev/null"'
    assert results[0]["TransferOutputRemaps"] == "x=/y;_varkel_stdout=/a/b\\;c/out"


@pytest.mark.parametrize("path, remap", [
    ("/a/b;c=d\\e/out", "_varkel_stdout=/a/b\\;c=d\\e/out"),
    ("/a/b\\;c/out", "_varkel_stdout=/a/b\\\\;c/out"),
])
def test_spool_remap_keeps_the_path(varkel, queue_pool, tmp_path, path, remap):
    results = []
    submitted(varkel, queue_pool, tmp_path, lodax.Lodax({"Out": path}), 1, True, results)
    assert results[0]["TransferOutputRemaps"] == remap


def test_spool_refuses_a_path_the_remaps_cannot_carry(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path)
    with pytest.raises(RuntimeError, match="Unable to add file to remap."):
        tovrin_at(varkel, daemon).submit(lodax.Lodax({"Out": "/a/b\\"}), 1, True)
    assert lines_of(record, "commit") == []


@pytest.mark.parametrize("attributes", [
    {"Out": "out.txt"},
    {"Out": "/dev/null"},
    {"Out": "/a/out", "StreamOut": True},
])
def test_spool_leaves_outputs_it_need_not_remap(varkel, queue_pool, tmp_path, attributes):
    results = []
    submitted(varkel, queue_pool, tmp_path, lodax.Lodax(attributes), 1, True, results)
    assert results[0]["Out"] == attributes["Out"]
    assert "TransferOutputRemaps" not in results[0]


def test_a_refused_proc_leaves_nothing(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path, "TEST_TOVRIN_FAIL_PROC_AT=2")
    tovrin = tovrin_at(varkel, daemon)
    with pytest.raises(RuntimeError, match="Failed to create new proc id."):
        tovrin.submit(lodax.Lodax(), 3)
    assert COMMIT not in sessions(record)[0]
    assert lines_of(record, "commit") == []
    with pytest.raises(RuntimeError, match="Failed to create new proc id."):
        with tovrin.transaction():
            tovrin.submit(lodax.Lodax(), 3)
    assert ABORT in sessions(record, 2)[1]


def test_a_refused_attribute_raises_at_the_commit(varkel, queue_pool, tmp_path):
    daemon, record = start(queue_pool, tmp_path, "TEST_TOVRIN_FAIL_SET_AT=2")
    with pytest.raises(RuntimeError, match="refused"):
        tovrin_at(varkel, daemon).submit(lodax.Lodax({"Cmd": "/bin/true"}))
    tovrin = tovrin_at(varkel, daemon)
    with pytest.raises(RuntimeError, match="refused"):
        with tovrin.transaction():
            tovrin.submit(lodax.Lodax({"Cmd": "/bin/true"}))


# --- MyProxyPassword travels only encrypted


@pytest.mark.parametrize("in_proc", [False, True])
def test_a_proxy_password_asks_for_encryption(varkel, password_pool, tmp_path, in_proc):
    daemon, record = optional_password_daemon(password_pool, tmp_path)
    secret = lodax.Lodax({"MyProxyPassword": "hush"})
    tovrin = tovrin_at(varkel, daemon)
    if in_proc:
        cluster = tovrin.submitMany(lodax.Lodax(), [(secret, 1)])
        assert jobs_sent(record)[(cluster, 0)]["myproxypassword"] == '"hush"'
    else:
        cluster = tovrin.submit(secret)
        assert jobs_sent(record)[(cluster, -1)]["myproxypassword"] == '"hush"'


def test_a_proxy_password_is_not_sent_over_a_clear_transaction(varkel, password_pool, tmp_path):
    daemon, record = optional_password_daemon(password_pool, tmp_path)
    tovrin = tovrin_at(varkel, daemon)
    with pytest.raises(RuntimeError, match=MESSAGE):
        with tovrin.transaction():
            tovrin.submit(lodax.Lodax({"MyProxyPassword": "hush"}))
    sessions(record)
    assert "hush" not in record.read_text()
    assert not lines_of(record, "commit")
