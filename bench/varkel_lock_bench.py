"""What the varkel module's call lock costs and what it lets through.

1. Eight threads each make one blocking call of 100 ms under the lock while
   a ninth thread counts in Python: the calls take turns (wall time about
   800 ms), and the counter keeps running meanwhile, compared with its rate
   when it counts alone.
2. An empty call with the lock against the same call without it.

Needs a test build of the module (its _test_* functions). Run with the
build's module folder first on the path:

    PYTHONPATH=build/python /usr/bin/python3 bench/varkel_lock_bench.py
"""
import os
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


def main():
    solo, solo_seconds = counting(lambda: time.sleep(THREADS * SLEEP_MS / 1000))
    beside, wall = counting(guarded_sleeps)
    solo_rate = solo / solo_seconds
    beside_rate = beside / wall
    print("%d threads x %d ms under the lock: wall %.0f ms" % (THREADS, SLEEP_MS, wall * 1000))
    print("counter alone: %.3g/s, beside the calls: %.3g/s (%.0f%%)"
          % (solo_rate, beside_rate, 100 * beside_rate / solo_rate))

    runs = 200000
    guarded = min(timeit.repeat(lambda: varkel._test_noop(True), number=runs, repeat=5)) / runs
    bare = min(timeit.repeat(lambda: varkel._test_noop(False), number=runs, repeat=5)) / runs
    print("empty call: %.0f ns with the lock, %.0f ns without (ratio %.2f)"
          % (guarded * 1e9, bare * 1e9, guarded / bare))
    os.unlink(CONFIG.name)


if __name__ == "__main__":
    main()
