"""Job queries from Python: Tovrin.xquery against VarkelQ::fetchAndProcess,
and poll over many streaming queries.

1. xquery: one test daemon serves N job records of 30 attributes; the same
   reply is read, interleaved, by draining Tovrin.xquery and by
   VarkelQ::fetchAndProcess alone (the test hook _test_fetch_count, which
   drops each record as it comes).  Reported: the client's CPU time per
   query (best of the rounds) and their ratio, and the growth of the
   resident size during one xquery (sampled every 1000 records), which stays
   flat in N when records are not kept.
2. poll: 50 xqueries over 5 daemons (10 each).  The daemons hold their
   replies back at first (the stall knob), so for a while nothing is ready:
   the CPU time the process spends during a 2 s poll wait is reported as a
   share of the wall time; then they are released and the time to drain
   all 50 through poll and nextAdsNonBlocking is reported.

The client starts commands without security negotiation, so a query to a
daemon whose loop is busy still connects and sends its request.  Needs a
test build (the test hook and the test daemon).  Pin it to one CPU:

    PYTHONPATH=build/python-test:build/python taskset -c 2 \\
        /usr/bin/python3 bench/varkel_xquery_bench.py [records] [rounds]
"""
import pathlib
import sys
import tempfile
import time

from varkel_bench_setup import resident_bytes  # noqa: E402  (before the module)

import varkel  # noqa: E402
import varkel_pool  # noqa: E402

def write_jobs(path, count):
    with open(path, "w") as out:
        for i in range(count):
            lines = ["ClusterId = %d" % (i // 10 + 1), "ProcId = %d" % (i % 10), 'Owner = "alice"',
                     "JobStatus = 1", 'Cmd = "/home/alice/bin/simulate"',
                     'Args = "--steps 1000 --seed %d --out result.dat"' % i,
                     'Iwd = "/home/alice/runs/batch-0042"', "QDate = 1765700000", "JobPrio = 0",
                     "ImageSize = 24576", "RemoteUserCpu = 3.5",
                     'Requirements = (TARGET.OpSys == "LINUX") && (TARGET.Memory >= RequestMemory)']
            lines += ['Extra%d = "value of attribute %d"' % (k, k) if k % 2 else "Extra%d = %d" % (k, k * 1000)
                      for k in range(18)]
            out.write("\n".join(lines) + "\n\n")


def cpu_seconds(run):
    before = time.process_time()
    result = run()
    return time.process_time() - before, result


def drain_xquery(tovrin, watch_rss):
    start = resident_bytes()
    peak = start
    count = 0
    for _ in tovrin.xquery():
        count += 1
        if watch_rss and count % 1000 == 0:
            peak = max(peak, resident_bytes())
    return count, peak - start


def xquery_case(folder, count, rounds):
    records = folder / ("jobs%d" % count)
    write_jobs(records, count)
    pool = varkel_pool.Pool(varkel, folder / ("pool%d" % count), settings={"SEC_CLIENT_NEGOTIATION": "NEVER"})
    try:
        daemon = pool.start_daemon(["TEST_JOBQUEUE_RECORDS=%s" % records], profile="open", subsystem="TOVRIN")
        tovrin = varkel.Tovrin()
        best = {"xquery": None, "fetchAndProcess": None}
        growth = 0
        for _ in range(rounds):
            # Interleaved, so both see the same machine.
            spent, (seen, grown) = cpu_seconds(lambda: drain_xquery(tovrin, True))
            assert seen == count, seen
            growth = max(growth, grown)
            best["xquery"] = spent if best["xquery"] is None else min(best["xquery"], spent)
            spent, seen = cpu_seconds(lambda: varkel._test_fetch_count(daemon.contact))
            assert seen == count, seen
            best["fetchAndProcess"] = spent if best["fetchAndProcess"] is None else min(best["fetchAndProcess"],
                                                                                        spent)
        return best, growth
    finally:
        pool.close()


def poll_case(folder, daemons=5, per_daemon=10, records=1000):
    jobs = folder / "poll_jobs"
    write_jobs(jobs, records)
    released = folder / "released"
    pool = varkel_pool.Pool(varkel, folder / "poll_pool", settings={"SEC_CLIENT_NEGOTIATION": "NEVER"})
    try:
        started = [pool.start_daemon(["TEST_JOBQUEUE_RECORDS=%s" % jobs, "TEST_JOBQUEUE_STALL_AFTER=0",
                                      "TEST_JOBQUEUE_RELEASE_FILE=%s" % released], profile="open")
                   for _ in range(daemons)]
        queries = [varkel.Tovrin(varkel_pool_location(d)).xquery(name="q%d" % i)
                   for d in started for i in range(per_daemon)]
        for daemon in started:
            assert daemon.wait_for_log("job query stalled"), "a daemon never stalled"
        wall = time.perf_counter()
        cpu = time.process_time()
        try:
            next(varkel.poll(queries, timeout_ms=2000))
            raise AssertionError("a query was ready while every daemon stalled")
        except RuntimeError:
            pass
        idle_wall = time.perf_counter() - wall
        idle_cpu = time.process_time() - cpu

        released.write_text("")
        start = time.perf_counter()
        seen = 0
        for ready in varkel.poll(queries, timeout_ms=60000):
            seen += len(ready.nextAdsNonBlocking())
        drain = time.perf_counter() - start
        assert seen == daemons * per_daemon * records, seen
        return idle_cpu, idle_wall, drain, seen
    finally:
        pool.close()


def varkel_pool_location(daemon):
    import lodax
    return lodax.Lodax({"MyAddress": daemon.contact})


def main():
    # What the daemon-commands registrar does at import: log messages are no
    # longer queued in memory (none is written without a log configured).
    if hasattr(varkel, "_test_mark_debug_log_configured") and not hasattr(varkel, "enable_debug"):
        varkel._test_mark_debug_log_configured()
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        print("xquery against fetchAndProcess, client CPU seconds per query (best of %d):" % rounds)
        for n in sorted({count // 10, count}):
            best, growth = xquery_case(folder, n, rounds)
            print("  N=%7d  xquery %.3f s  fetchAndProcess %.3f s  ratio %.2f  rss growth %.1f MiB"
                  % (n, best["xquery"], best["fetchAndProcess"], best["xquery"] / best["fetchAndProcess"],
                     growth / 1048576.0))
        idle_cpu, idle_wall, drain, seen = poll_case(folder)
        print("poll, 50 queries on 5 daemons: idle CPU %.4f s over %.2f s wall (%.2f %%); "
              "drained %d records in %.2f s" % (idle_cpu, idle_wall, 100.0 * idle_cpu / idle_wall, seen, drain))


if __name__ == "__main__":
    main()
