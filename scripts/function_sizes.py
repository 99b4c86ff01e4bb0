#!/usr/bin/python3
"""function_sizes.py [--write]: the functions of the tree over the size
.clang-tidy lets a new function reach (readability-function-size), with
their measures.  With --write it records them in
scripts/function_size_baseline.txt, the baseline scripts/tidy.py holds
every changed file to: a function listed there may stay as large as it is
but not grow, any other keeps the limit.  Without --write it prints them.

Regenerate the baseline after a change that moves code without growing it
(a new layout, a renamed file or function); docs/style.md says when.

A line of the baseline: path, function name and its measures, separated by
tabs, e.g. "src/a.cpp<TAB>run<TAB>lines=75 branches=14".  A function
clang-tidy names alike twice in one file (overloads, lambdas) has a line
each.
"""
import concurrent.futures
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tidy  # noqa: E402

BASELINE = os.path.join(tidy.ROOT, "scripts", "function_size_baseline.txt")
CHECK = "-*,readability-function-size"
WARNING = re.compile(r"^(.*?):(\d+):\d+: (?:warning|error): function '(.*)' exceeds recommended "
                     r"size/complexity thresholds "
                     r"\[readability-function-size(?:,-warnings-as-errors)?\]$")
# The notes that follow a warning: the measure over its threshold.
MEASURES = [
    ("lines", re.compile(r": note: (\d+) lines including whitespace and comments")),
    ("statements", re.compile(r": note: (\d+) statements")),
    ("branches", re.compile(r": note: (\d+) branches")),
    ("nesting", re.compile(r": note: nesting level (\d+) starts here")),
    ("parameters", re.compile(r": note: (\d+) parameters")),
    ("variables", re.compile(r": note: (\d+) variables")),
]


def relative(path):
    return os.path.relpath(os.path.realpath(path), tidy.ROOT)


def parse(report):
    """[(path, first line, name, {measure: value})] of the function-size
    warnings of a clang-tidy report."""
    found = []
    for line in report.splitlines():
        warning = WARNING.match(line)
        if warning:
            found.append((relative(warning.group(1)), int(warning.group(2)), warning.group(3), {}))
            continue
        if not found:
            continue
        for measure, pattern in MEASURES:
            note = pattern.search(line)
            if note:
                measures = found[-1][3]
                measures[measure] = max(measures.get(measure, 0), int(note.group(1)))
    return found


def format_measures(measures):
    return " ".join(f"{name}={measures[name]}" for name, _ in MEASURES if name in measures)


def read_baseline(path=BASELINE):
    """{(path, name): [{measure: value}, ...]}; empty without a file."""
    baseline = {}
    if not os.path.exists(path):
        return baseline
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            file, name, text = line.rstrip("\n").split("\t")
            measures = {k: int(v) for k, v in (item.split("=") for item in text.split())}
            baseline.setdefault((file, name), []).append(measures)
    return baseline


def grown(found, baseline):
    """The functions of found that the baseline does not cover: a function
    covered may not exceed, in any measure, the largest listed under its
    name in its file, and a file may not hold more over-limit functions of
    a name than listed."""
    by_key = {}
    for path, first, name, measures in found:
        by_key.setdefault((path, name), []).append((first, measures))
    failures = []
    for key, functions in by_key.items():
        listed = baseline.get(key, [])
        limit = {m: max((entry.get(m, 0) for entry in listed), default=0) for m, _ in MEASURES}
        for index, (first, measures) in enumerate(functions):
            over = {m: v for m, v in measures.items() if v > limit[m]}
            if index >= len(listed) or over:
                failures.append((key[0], first, key[1], measures))
    return failures


def measure_tree():
    tidy.configure()
    database, _ = tidy.write_database()
    files = tidy.git("ls-files", "--", *tidy.SOURCES).splitlines()
    jobs = int(os.environ.get("JOBS", os.cpu_count() or 1))
    found = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for _, report in pool.map(lambda p: tidy.tidy(database, p, None, CHECK), files):
            found += parse(report)
    return found


def write_baseline(found):
    found = sorted(found, key=lambda f: (f[0], f[2], f[1]))
    with open(BASELINE, "w") as f:
        f.write("# Functions over the size a new function may reach, as they are; written by\n"
                "# scripts/function_sizes.py --write (docs/style.md).  None may grow.\n")
        f.writelines(baseline_lines(found))
    print(f"function_sizes: {len(found)} functions in {os.path.relpath(BASELINE, tidy.ROOT)}")


def baseline_lines(found):
    return [f"{path}\t{name}\t{format_measures(measures)}\n" for path, _, name, measures in found]


def main():
    os.chdir(tidy.ROOT)
    found = measure_tree()
    if "--write" in sys.argv[1:]:
        write_baseline(found)
    else:
        sys.stdout.writelines(baseline_lines(sorted(found, key=lambda f: (f[0], f[2], f[1]))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
