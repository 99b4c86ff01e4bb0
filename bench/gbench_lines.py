"""Runs a Google Benchmark program and prints one line per benchmark in the
form bench_summary.py reads:

    <program> <benchmark> repetitions=N median_ms=<processor time> wall_ms=<real time>

median_ms is the median over the program's repetitions of the benchmark's
processor time (cpu_time: the timing thread's, or the whole program's for a
benchmark registered with MeasureProcessCPUTime); wall_ms, shown beside it,
is the median of the same repetitions by the wall clock (real_time).

    /usr/bin/python3 bench/gbench_lines.py PROGRAM [benchmark options...]
"""
import json
import os
import statistics
import subprocess
import sys

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def run_times(program, options):
    """Each benchmark's (processor, wall) times in ms, one pair a repetition."""
    done = subprocess.run([program, "--benchmark_format=json"] + options, check=True,
                          stdout=subprocess.PIPE, text=True)
    if not done.stdout.strip():
        sys.exit("%s printed no results (no benchmark matched %s?)" % (program, " ".join(options)))
    times = {}
    for run in json.loads(done.stdout)["benchmarks"]:
        if run.get("run_type") == "aggregate" or run.get("error_occurred"):
            continue
        unit = UNIT_MS[run.get("time_unit", "ns")]
        name = run.get("run_name", run["name"])
        times.setdefault(name, []).append((run["cpu_time"] * unit, run["real_time"] * unit))
    return times


def main():
    program = sys.argv[1]
    for name, pairs in run_times(program, sys.argv[2:]).items():
        print("%s %s repetitions=%d median_ms=%.6g wall_ms=%.6g"
              % (os.path.basename(program), name, len(pairs), statistics.median(p[0] for p in pairs),
                 statistics.median(p[1] for p in pairs)))


if __name__ == "__main__":
    main()
