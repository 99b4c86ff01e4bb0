"""Following a job event log from Python.

1. A writer thread appends one event every 100 ms for 5 s while the main
   thread follows the log with JobEventLog (no deadline): the delay from
   each append to its __next__, and the process CPU time per wall second.
2. The four JobEvent properties against the same values through the
   mapping (the record built once, then looked up): time per access, as a
   ratio, measured interleaved.
3. EventIterator.poll(2500) at the end of a log: wall time and CPU time.

    PYTHONPATH=build/python taskset -c 5 /usr/bin/python3 bench/varkel_event_log_bench.py
"""
import os
import tempfile
import threading
import time
import timeit
import warnings

import varkel_bench_setup  # noqa: F401  (configuration before the module)
import varkel

EVENT = "000 (%03d.000.000) 2024-03-04 05:06:07 Job submitted from host: <127.0.0.1:40001>\n...\n"


def follow(path, count, interval):
    log = varkel.JobEventLog(path)
    stamps = []

    def write():
        for i in range(count):
            time.sleep(interval)
            stamps.append(time.monotonic())
            with open(path, "a") as f:
                f.write(EVENT % (i + 1))

    writer = threading.Thread(target=write)
    cpu0, wall0 = time.process_time(), time.monotonic()
    writer.start()
    delays = []
    for i in range(count):
        next(log)
        delays.append(time.monotonic() - stamps[i])
    writer.join()
    cpu, wall = time.process_time() - cpu0, time.monotonic() - wall0
    return max(delays), sum(delays) / len(delays), cpu / wall


def properties_against_mapping(path):
    with open(path, "w") as f:
        f.write(EVENT % 1)
    event = next(varkel.JobEventLog(path).events(0))
    event["Cluster"]  # the record is built once

    def by_property():
        return (event.type, event.cluster, event.proc, event.timestamp)

    def by_mapping():
        return (event["EventTypeNumber"], event["Cluster"], event["Proc"], event["EventTime"])

    ratios = []
    for _ in range(5):
        p = min(timeit.repeat(by_property, number=20000, repeat=3)) / 20000
        m = min(timeit.repeat(by_mapping, number=20000, repeat=3)) / 20000
        ratios.append((p, m, m / p))
    return ratios


def poll_at_end(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        events = varkel.read_events(path)
    list(events)
    cpu0, wall0 = time.process_time(), time.monotonic()
    found = events.poll(2500)
    return found, time.monotonic() - wall0, time.process_time() - cpu0


def main():
    with tempfile.TemporaryDirectory(prefix="varkel_event_bench") as folder:
        measure(folder)


def measure(folder):
    path = os.path.join(folder, "job.log")
    open(path, "w").close()
    worst, mean, cpu_share = follow(path, 50, 0.1)
    print("follow: 50 events every 100 ms: worst delay %.3f s, mean %.3f s, CPU %.1f %% of wall"
          % (worst, mean, 100 * cpu_share))
    for p, m, r in properties_against_mapping(os.path.join(folder, "one.log")):
        print("properties %.3f us, mapping %.3f us, mapping/properties %.2f" % (p * 1e6, m * 1e6, r))
    found, wall, cpu = poll_at_end(path)
    print("poll(2500) at the end: %r after %.3f s wall, %.4f s CPU" % (found, wall, cpu))


if __name__ == "__main__":
    main()
