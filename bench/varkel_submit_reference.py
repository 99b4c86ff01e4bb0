"""The submit engine expanding "queue N" against a plain Python template
fill of the same job text, in one process, alternating which runs first.

- engine: the records of every proc built in C++ with the engine set-up
  Submit.jobs uses, none made a Python object (varkel._test_build_job_records,
  from the test build of the module); without the test build, Submit.jobs
  with each record dropped as it comes (the line says which).
- template fill: the description's settings as a dict per proc, with the
  proc's $(Item) and $(Process) filled in by str.replace.

Both sides are timed by processor time (time.process_time), in the same
runs.  Prints lines of the form "<name> <what> ... median_jobs_per_s=<n>
... wall_jobs_per_s=<n>": the median of RUNS runs by processor time, which
scripts/bench.sh pairs into a ratio, and the median of the same runs by the
wall clock beside it.

    PYTHONPATH=build-rel/python-test:build-rel/python /usr/bin/python3 \\
        bench/varkel_submit_reference.py [count] [runs]
"""
import statistics
import sys
import time

import varkel_bench_setup  # noqa: F401  (a configuration of its own, before the module)
import varkel  # noqa: E402

DESCRIPTION = "executable = /bin/true\narguments = $(Item) $(Process)\nmy.Row = \"$(Item)\"\n"


def engine(count):
    s = varkel.Submit(DESCRIPTION + "queue %d\n" % count)
    if hasattr(varkel, "_test_build_job_records"):
        return "build_job_records", lambda: varkel._test_build_job_records(s)
    return "Submit.jobs", lambda: sum(1 for _ in s.jobs())


def template_fill(count):
    settings = []
    for line in DESCRIPTION.splitlines():
        name, _, value = line.partition("=")
        settings.append((name.strip(), value.strip()))

    def fill():
        made = 0
        for proc in range(count):
            process = str(proc)
            job = {name: value.replace("$(Item)", "").replace("$(Process)", process)
                   for name, value in settings}
            made += len(job) > 0
        return made

    return fill


def timed_runs(sides, count, runs):
    """Each side's rates over `runs` runs, alternating which runs first:
    {name: ([by processor time], [by wall clock])}."""
    rates = {name: ([], []) for name in sides}
    for run in range(runs):
        order = list(sides) if run % 2 == 0 else list(reversed(list(sides)))
        for name in order:
            wall_start = time.perf_counter()
            cpu_start = time.process_time()
            made = sides[name]()
            cpu = time.process_time() - cpu_start
            wall = time.perf_counter() - wall_start
            assert made == count, (name, made)
            rates[name][0].append(count / cpu)
            rates[name][1].append(count / wall)
    return rates


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    what, ours = engine(count)
    sides = {"submit-engine": ours, "python-template-fill": template_fill(count)}
    for name, (cpu, wall) in timed_runs(sides, count, runs).items():
        label = what if name == "submit-engine" else "str.replace"
        print("%s %s queue=%d runs=%d median_jobs_per_s=%.0f (min %.0f max %.0f) wall_jobs_per_s=%.0f"
              % (name, label, count, runs, statistics.median(cpu), min(cpu), max(cpu),
                 statistics.median(wall)))


if __name__ == "__main__":
    main()
