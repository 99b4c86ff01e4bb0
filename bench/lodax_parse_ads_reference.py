#!/usr/bin/python3
"""Records per second of list(lodax.parseAds(text)), beside json.loads.

The native-text machine corpus is read once as a str (decoding not timed);
each run builds the list of all records from it until a run lasts at least
0.25 s of processor time; the figure is the median over the runs by
processor time (time.process_time, as the json.loads reference counts it:
other programs' turns on a shared CPU do not count), printed in the form the
corpus's run_all.sh summarises, with the median of the same runs by the wall
clock beside it (wall_records_per_s).  Run with the built module on the
path:

    PYTHONPATH=<build>/python /usr/bin/python3 bench/lodax_parse_ads_reference.py CORPUS_DIR
"""
import os
import statistics
import sys
import time

import lodax

RUNS = 7


def reps_for_quarter_second(fn):
    reps = 1
    while True:
        t0 = time.process_time()
        for _ in range(reps):
            fn()
        if time.process_time() - t0 >= 0.25:
            return reps
        reps *= 2


def measure(runs, fn):
    """Runs per second: (median, min, max) by processor time, the repetitions
    a run, and the median by the wall clock."""
    reps = reps_for_quarter_second(fn)
    cpu_rates, wall_rates = [], []
    for _ in range(runs):
        w0 = time.perf_counter()
        c0 = time.process_time()
        for _ in range(reps):
            fn()
        cpu_rates.append(reps / (time.process_time() - c0))
        wall_rates.append(reps / (time.perf_counter() - w0))
    return (statistics.median(cpu_rates), min(cpu_rates), max(cpu_rates), reps,
            statistics.median(wall_rates))


def main():
    corpus = sys.argv[1]
    path = os.path.join(corpus, "machines.new.txt")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    records = len(list(lodax.parseAds(text)))
    med, lo, hi, reps, wall = measure(RUNS, lambda: list(lodax.parseAds(text)))
    print("lodax.parseAds %s records=%d runs=%d reps=%d median_records_per_s=%.0f (min %.0f max %.0f)"
          " wall_records_per_s=%.0f"
          % (os.path.basename(path), records, RUNS, reps, med * records, lo * records, hi * records,
             wall * records))


if __name__ == "__main__":
    main()
