"""What the varkel module's call lock costs and what it lets through.

1. Eight threads each make one blocking call of 100 ms under the lock while
   a ninth thread counts in Python: the calls take turns (wall time about
   800 ms), and the counter keeps running meanwhile, compared with its rate
   when it counts alone.
2. The same with Collector.query against a test daemon in the collector
   role that answers each query after 100 ms (a real loopback round trip
   through the lock, the security handshake and the query protocol).
3. An empty call with the lock against the same call without it.

Needs a test build of the module (its _test_* functions). Run with the
test modules' folder first on the path:

    PYTHONPATH=build/python-test:build/python /usr/bin/python3 bench/varkel_lock_bench.py

(the collector part starts the build's bin/varkel_test_daemon through
tests/python/varkel_pool.py).
"""
import os
import pathlib
import sys
import tempfile
import threading
import time
import timeit

CONFIG = tempfile.NamedTemporaryFile("w", prefix="varkel_bench_", delete=False)
CONFIG.write("BENCH = 1\n")
CONFIG.close()
os.environ["VARKEL_CONFIG"] = CONFIG.name

import varkel  # noqa: E402  (reads VARKEL_CONFIG at import)

THREADS = 8
SLEEP_MS = 100


def counting(seconds_or_work):
    """Counts on a thread while seconds_or_work runs; (count, seconds)."""
    state = {"count": 0, "stop": False}

    def count():
        while not state["stop"]:
            state["count"] += 1

    counter = threading.Thread(target=count)
    counter.start()
    while state["count"] == 0:
        time.sleep(0.001)
    start_count = state["count"]
    start = time.monotonic()
    seconds_or_work()
    elapsed = time.monotonic() - start
    counted = state["count"] - start_count
    state["stop"] = True
    counter.join()
    return counted, elapsed


def guarded_sleeps():
    workers = [threading.Thread(target=varkel._test_guarded_sleep, args=(SLEEP_MS,)) for _ in range(THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


def collector_queries():
    workers = [threading.Thread(target=lambda: varkel.Collector().query(varkel.AdTypes.Tovrin))
               for _ in range(THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


def report(label, work):
    solo, solo_seconds = counting(lambda: time.sleep(THREADS * SLEEP_MS / 1000))
    beside, wall = counting(work)
    solo_rate = solo / solo_seconds
    beside_rate = beside / wall
    print("%d threads x %s: wall %.0f ms" % (THREADS, label, wall * 1000))
    print("counter alone: %.3g/s, beside the calls: %.3g/s (%.0f%%)"
          % (solo_rate, beside_rate, 100 * beside_rate / solo_rate))


def with_slow_collector(work):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
    import varkel_pool
    with tempfile.TemporaryDirectory(prefix="varkel_bench_pool_") as folder:
        records = pathlib.Path(folder) / "records"
        records.write_text('MyType = "Scheduler"\nName = "bench"\n***\n')
        pool = varkel_pool.Pool(varkel, pathlib.Path(folder) / "pool")
        try:
            pool.start_daemon(["TEST_COLLECTOR_RECORDS=%s" % records,
                               "TEST_COLLECTOR_QUERY_DELAY_MS=%d" % SLEEP_MS], subsystem="COLLECTOR")
            # The first query negotiates the security session.
            varkel.Collector().query(varkel.AdTypes.Tovrin)
            work()
        finally:
            pool.close()


def main():
    report("%d ms under the lock" % SLEEP_MS, guarded_sleeps)
    with_slow_collector(lambda: report("Collector.query of a collector answering in %d ms" % SLEEP_MS,
                                       collector_queries))

    runs = 200000
    guarded = min(timeit.repeat(lambda: varkel._test_noop(True), number=runs, repeat=5)) / runs
    bare = min(timeit.repeat(lambda: varkel._test_noop(False), number=runs, repeat=5)) / runs
    print("empty call: %.0f ns with the lock, %.0f ns without (ratio %.2f)"
          % (guarded * 1e9, bare * 1e9, guarded / bare))
    os.unlink(CONFIG.name)


if __name__ == "__main__":
    main()
