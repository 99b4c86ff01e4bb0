"""Submitting from Python: Submit.jobs, queue_with_itemdata's item data and
the direct path's record sends.

1. jobs: Submit.jobs over "queue N" for N = 10,000 and 100,000, each record
   dropped as it comes.  Reported: records per second, and the growth of
   the resident size during the iteration (sampled every 1000 records),
   which stays flat in N.  Then, in 3 interleaved rounds over "queue
   100000", Submit.jobs against the same records built from C++ with the
   same engine set-up (varkel._test_build_job_records, records not made
   Python objects): records per second of each and their ratio.
2. item data: queue_with_itemdata of R rows (default 1,000,000) from a
   generator to a test daemon in the job-queue role that offers late
   materialization and discards what it receives, against the same row
   bytes written by Python to a loopback socket whose reader drains them.
   Reported: the client's wall time of each and their ratio.
3. direct path: queue of P procs (default 10,000), every record sent
   without acknowledgement (flag 2), to the discarding daemon, in 3 rounds
   interleaved with the same queue sending every attribute acknowledged
   (flags 0, set through varkel._test_set_queue_record_send_flags).
   Reported: procs per second of each and their ratio, and the operations
   and replies per proc counted at the daemon.

Needs the test daemon and a test build of the module.  Pin both to one CPU:

    PYTHONPATH=build/python-test:build/python taskset -c 2 \\
        /usr/bin/python3 bench/varkel_submit_bench.py [rows] [procs]
"""
import pathlib
import socket
import sys
import tempfile
import threading
import time

from varkel_bench_setup import resident_bytes  # noqa: E402  (before the module)

import lodax  # noqa: E402
import varkel  # noqa: E402
import varkel_pool  # noqa: E402

DESCRIPTION = "executable = /bin/true\narguments = $(Item) $(Process)\nmy.Row = \"$(Item)\"\n"


def bench_jobs():
    for count in (10000, 100000):
        s = varkel.Submit(DESCRIPTION + "queue %d\n" % count)
        start_rss = resident_bytes()
        peak = start_rss
        started = time.perf_counter()
        for n, _ in enumerate(s.jobs()):
            if n % 1000 == 0:
                peak = max(peak, resident_bytes())
        wall = time.perf_counter() - started
        print("jobs %7d: %8.0f records/s, resident growth %6.1f MiB" % (count, count / wall,
                                                                        (peak - start_rss) / 2 ** 20))


def bench_jobs_against_cpp(count=100000, rounds=3):
    s = varkel.Submit(DESCRIPTION + "queue %d\n" % count)
    for round_number in range(rounds):
        timed = {}
        # Alternate which side runs first.
        for side in (("python", "c++") if round_number % 2 == 0 else ("c++", "python")):
            started = time.perf_counter()
            if side == "python":
                made = sum(1 for _ in s.jobs())
            else:
                made = varkel._test_build_job_records(s)
            timed[side] = time.perf_counter() - started
            assert made == count, (side, made)
        print("jobs %d round %d: Submit.jobs %8.0f records/s, C++ %8.0f records/s, ratio %.2f"
              % (count, round_number + 1, count / timed["python"], count / timed["c++"],
                 timed["python"] / timed["c++"]))


def rows(count):
    for i in range(count):
        yield "row-%07d value" % i


def socket_baseline(count):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    drained = []

    def drain():
        conn, _ = server.accept()
        total = 0
        while True:
            data = conn.recv(65536)
            if not data:
                break
            total += len(data)
        drained.append(total)
        conn.close()

    thread = threading.Thread(target=drain)
    thread.start()
    client = socket.create_connection(server.getsockname())
    started = time.perf_counter()
    block = []
    size = 0
    for row in rows(count):
        line = row + "\n"
        block.append(line)
        size += len(line)
        if size >= 65536:
            client.sendall("".join(block).encode())
            block, size = [], 0
    client.sendall("".join(block).encode())
    client.close()
    thread.join()
    server.close()
    return time.perf_counter() - started


def bench_item_data(pool, count):
    daemon = pool.start_daemon(["TEST_TOVRIN_LATE_MATERIALIZE=true", "TEST_TOVRIN_DISCARD=true"], subsystem="TOVRIN")
    tovrin = varkel.Tovrin(lodax.Lodax(dict(MyAddress=daemon.contact)))
    s = varkel.Submit(DESCRIPTION + "max_materialize = 10\n")
    for _ in range(3):
        started = time.perf_counter()
        with tovrin.transaction() as txn:
            result = s.queue_with_itemdata(txn, 1, rows(count))
        wall = time.perf_counter() - started
        base = socket_baseline(count)
        print("item data %d rows: %.2f s (%d jobs), loopback socket from Python %.2f s, ratio %.2f"
              % (count, wall, result.num_procs(), base, wall / base))


def bench_direct(pool, procs):
    summary = pathlib.Path(tempfile.mkdtemp(prefix="varkel_bench_summary")) / "summary"
    daemon = pool.start_daemon(["TEST_TOVRIN_DISCARD=true", "TEST_TOVRIN_SUMMARY=%s" % summary],
                               subsystem="TOVRIN")
    tovrin = varkel.Tovrin(lodax.Lodax(dict(MyAddress=daemon.contact)))
    s = varkel.Submit(DESCRIPTION)

    def run(flags):
        varkel._test_set_queue_record_send_flags(flags)
        started = time.perf_counter()
        with tovrin.transaction() as txn:
            s.queue(txn, procs)
        wall = time.perf_counter() - started
        deadline = time.monotonic() + 60
        while not summary.exists() or not summary.read_text().strip():
            assert time.monotonic() < deadline
            time.sleep(0.05)
        last = summary.read_text().splitlines()[-1].split()
        summary.write_text("")
        return wall, int(last[1]), int(last[3])

    try:
        for round_number in range(3):
            measured = {}
            for flags in ((2, 0) if round_number % 2 == 0 else (0, 2)):
                measured[flags] = run(flags)
            for flags, label in ((2, "flag 2"), (0, "flags 0")):
                wall, operations, replies = measured[flags]
                print("direct %d procs, %s: %8.0f procs/s, %.1f operations and %.1f replies per proc"
                      % (procs, label, procs / wall, operations / procs, replies / procs))
            print("direct round %d: acknowledged / unacknowledged time ratio %.2f"
                  % (round_number + 1, measured[0][0] / measured[2][0]))
    finally:
        varkel._test_set_queue_record_send_flags(2)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    procs = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    bench_jobs()
    bench_jobs_against_cpp()
    folder = tempfile.mkdtemp(prefix="varkel_bench_pool")
    pool = varkel_pool.Pool(varkel, folder, settings={"SUBMIT_SEND_RESCHEDULE": "false"})
    try:
        bench_item_data(pool, count)
        bench_direct(pool, procs)
    finally:
        pool.close()


if __name__ == "__main__":
    main()
