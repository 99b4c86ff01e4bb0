"""Records per second of lodax.parseAds reading a large file from Python.

Writes a file of job-like records (new and old syntax) in a temporary
folder, then times reading all of it through parseAds, best of a few runs.
Run with the built module first on the path:

    PYTHONPATH=build/python /usr/bin/python3 bench/lodax_parse_ads_bench.py [records]
"""
import os
import sys
import tempfile
import time

import lodax

ATTRIBUTES = [
    ("ClusterId", "%d"), ("ProcId", "0"), ("Owner", '"user%d"'), ("Cmd", '"/bin/job_%d.sh"'),
    ("RequestCpus", "4"), ("RequestMemory", "2048"), ("ImageSize", "%d"),
    ("Requirements", "TARGET.Memory >= MY.RequestMemory && TARGET.Arch == \"X86_64\""),
    ("Rank", "TARGET.IntScore * 2.5"), ("JobStatus", "1"), ("QDate", "1700000000"),
    ("Args", '"-n %d --fast"'), ("Environment", '"HOME=/home/u PATH=/bin"'),
    ("OnExitRemove", "ExitCode =?= 0"), ("Files", '{ "a.in", "b.in", "c.in" }'),
]


def attribute_lines(i):
    return ["%s = %s" % (name, value % i if "%d" in value else value) for name, value in ATTRIBUTES]


def write_files(folder, count):
    new_path = os.path.join(folder, "new.ads")
    old_path = os.path.join(folder, "old.ads")
    with open(new_path, "w") as new, open(old_path, "w") as old:
        for i in range(count):
            lines = attribute_lines(i)
            new.write("[ " + "; ".join(lines) + " ]\n")
            old.write("\n".join(lines) + "\n\n")
    return new_path, old_path


def best_rate(count, read):
    best = None
    for _ in range(3):
        start = time.perf_counter()
        seen = read()
        elapsed = time.perf_counter() - start
        assert seen == count, (seen, count)
        best = elapsed if best is None else min(best, elapsed)
    return count / best, best


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    with tempfile.TemporaryDirectory() as folder:
        new_path, old_path = write_files(folder, count)
        cases = [
            ("new syntax, file, parser New", new_path, "r", lodax.Parser.New),
            ("new syntax, file, parser Auto", new_path, "r", lodax.Parser.Auto),
            ("new syntax, binary file, parser New", new_path, "rb", lodax.Parser.New),
            ("old syntax, file, parser Old", old_path, "r", lodax.Parser.Old),
            ("old syntax, file, parser Auto", old_path, "r", lodax.Parser.Auto),
        ]
        print("%d records; new-syntax file %.1f MB" % (count, os.path.getsize(new_path) / 1e6))
        for label, path, mode, parser in cases:
            def read():
                with open(path, mode) as f:
                    return sum(1 for _ in lodax.parseAds(f, parser))
            rate, seconds = best_rate(count, read)
            print("%-40s %10.0f records/s  (%.2f s)" % (label, rate, seconds))
        with open(new_path) as f:
            text = f.read()
        rate, seconds = best_rate(count, lambda: sum(1 for _ in lodax.parseAds(text)))
        print("%-40s %10.0f records/s  (%.2f s)" % ("new syntax, one string, parser Auto", rate,
                                                   seconds))


if __name__ == "__main__":
    main()
