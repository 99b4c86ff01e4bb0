"""Runs a Google Benchmark program and prints one line per benchmark in the
form bench_summary.py reads: "<program> <benchmark> median_ms=<real time>",
the median over the program's repetitions.

    /usr/bin/python3 bench/gbench_lines.py PROGRAM [benchmark options...]
"""
import json
import os
import statistics
import subprocess
import sys

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def main():
    program = sys.argv[1]
    done = subprocess.run([program, "--benchmark_format=json"] + sys.argv[2:], check=True,
                          stdout=subprocess.PIPE, text=True)
    times = {}
    for run in json.loads(done.stdout)["benchmarks"]:
        if run.get("run_type") == "aggregate" or run.get("error_occurred"):
            continue
        name = run.get("run_name", run["name"])
        times.setdefault(name, []).append(run["real_time"] * UNIT_MS[run.get("time_unit", "ns")])
    for name, values in times.items():
        print("%s %s repetitions=%d median_ms=%.6g" % (os.path.basename(program), name, len(values),
                                                         statistics.median(values)))


if __name__ == "__main__":
    main()
