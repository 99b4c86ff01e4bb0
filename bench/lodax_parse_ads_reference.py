#!/usr/bin/python3
"""Records per second of list(lodax.parseAds(text)), beside json.loads.

The native-text machine corpus is read once as a str (decoding not timed);
each run builds the list of all records from it until a run lasts at least
0.25 s; the figure is the median over the runs, printed in the form the
corpus's run_all.sh summarises, followed by the median by processor time
(cpu_records_per_s, time.process_time over the same runs), which other
programs' turns on a shared CPU do not count.  Run with the built module on
the path:

    PYTHONPATH=<build>/python /usr/bin/python3 bench/lodax_parse_ads_reference.py CORPUS_DIR
"""
import os
import statistics
import sys
import time

import lodax


def measure(runs, fn):
    reps = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        if time.perf_counter() - t0 >= 0.25:
            break
        reps *= 2
    rates = []
    cpu_rates = []
    for _ in range(runs):
        t0 = time.perf_counter()
        c0 = time.process_time()
        for _ in range(reps):
            fn()
        cpu_rates.append(reps / (time.process_time() - c0))
        rates.append(reps / (time.perf_counter() - t0))
    return statistics.median(rates), min(rates), max(rates), reps, statistics.median(cpu_rates)


def main():
    corpus = sys.argv[1]
    runs = 7
    path = os.path.join(corpus, "machines.new.txt")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    records = len(list(lodax.parseAds(text)))
    med, lo, hi, reps, cpu = measure(runs, lambda: list(lodax.parseAds(text)))
    print("lodax.parseAds %s records=%d runs=%d reps=%d median_records_per_s=%.0f (min %.0f max %.0f)"
          " cpu_records_per_s=%.0f"
          % (os.path.basename(path), records, runs, reps, med * records, lo * records, hi * records,
             cpu * records))


if __name__ == "__main__":
    main()
