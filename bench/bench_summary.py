"""Pairs each figure of ours with its reference, round by round.

Reads the log scripts/bench.sh writes: "== round N" opens a round, and
every other line of the form "<name> <what> ... median_<unit>=<number>"
is a measurement.  A figure counts only in a round that measured both it
and its reference; for each figure the ratio of every such round is
printed, then their median (and the reference's median, which says
whether the reference ran at its usual speed).  Lines of Google Benchmark
programs come through gbench_lines.py ("<program> <benchmark> median_ms=").

    /usr/bin/python3 bench/bench_summary.py LOG
"""
import re
import statistics
import sys

# label, (our line's start, unit), (reference line's start, unit), kind:
#   rate   ours ÷ reference, both per second
#   time   reference time ÷ our time (as a speed ratio)
#   growth our time ÷ reference time (how many times longer)
FIGURES = [
    ("symmetric match, 500 machines ÷ Lua 5.4",
     ("lodax-match machines=500 ", "pairs_per_s"), ("lua5.4-match machines=500 ", "pairs_per_s"), "rate"),
    ("symmetric match, 10,000 machines ÷ Lua 5.4",
     ("lodax-match machines=10000 ", "pairs_per_s"), ("lua5.4-match machines=10000 ", "pairs_per_s"), "rate"),
    ("list(lodax.parseAds(text)) ÷ json.loads",
     ("lodax.parseAds machines.new.txt", "records_per_s"), ("json.loads machines.json", "records_per_s"), "rate"),
    ("parse-and-free ÷ nlohmann",
     ("lodax-parse-free machines.new.txt", "records_per_s"), ("nlohmann  machines.json", "records_per_s"), "rate"),
    ("JSON reader ÷ nlohmann",
     ("lodax-json machines.json", "MBps"), ("nlohmann  machines.json", "MBps"), "rate"),
    ("records over a loopback message stream ÷ plain framed messages",
     ("reli_sock_bench BM_LoopbackRecords", "ms"), ("reli_sock_bench BM_LoopbackPlainMessages", "ms"), "time"),
    ("event-log reader ÷ fgets loop",
     ("read_user_log_bench BM_ReaderTextPerJob", "ms"), ("read_user_log_bench BM_PlainFgets", "ms"), "time"),
    ("submit engine, queue 100000 ÷ Python template fill",
     ("submit-engine ", "jobs_per_s"), ("python-template-fill ", "jobs_per_s"), "rate"),
    ("configuration load, 20,000 ÷ 2,000 settings (time)",
     ("config_read_bench BM_LoadSettings/20000", "ms"), ("config_read_bench BM_LoadSettings/2000", "ms"), "growth"),
    ("configuration load, 2,000 settings ÷ plain map reader",
     ("config_read_bench BM_LoadSettings/2000", "ms"), ("config_read_bench BM_PlainMapReader/2000", "ms"), "time"),
]


def read_rounds(path):
    rounds = []
    for line in open(path, encoding="utf-8", errors="replace"):
        if line.startswith("== round"):
            rounds.append([])
        elif rounds and "median_" in line and not line.startswith("#"):
            rounds[-1].append(line.rstrip("\n"))
    return rounds


def value(lines, start, unit):
    for line in lines:
        if line.startswith(start):
            found = re.search(r"median_%s=([\d.]+)" % re.escape(unit), line)
            if found:
                return float(found.group(1))
    return None


def ratio(ours, reference, kind):
    if kind == "rate":
        return ours / reference
    if kind == "time":
        return reference / ours
    return ours / reference


def summarise(rounds, label, ours_start, ours_unit, ref_start, ref_unit, kind):
    ratios, references = [], []
    for lines in rounds:
        ours = value(lines, ours_start, ours_unit)
        reference = value(lines, ref_start, ref_unit)
        if ours is None or reference is None or ours == 0 or reference == 0:
            continue
        ratios.append(ratio(ours, reference, kind))
        references.append(reference)
    if not ratios:
        return False
    suffix = "x" if kind == "growth" else ""
    print("%-62s rounds %s  median %.3f%s  (reference median %.6g %s)"
          % (label, " ".join("%.3f" % r for r in ratios), statistics.median(ratios), suffix,
             statistics.median(references), ref_unit))
    return True


def main():
    for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
        if line.startswith("# ") and ("nproc" in line or "ended" in line):
            print(line.rstrip("\n"))
    rounds = read_rounds(sys.argv[1])
    print("== ratios, %d rounds (each round's ratio, then the median)" % len(rounds))
    for label, (ours_start, ours_unit), (ref_start, ref_unit), kind in FIGURES:
        if not summarise(rounds, label, ours_start, ours_unit, ref_start, ref_unit, kind):
            print("%-62s not measured" % label)
        # A build measured as "before" in the same rounds.
        summarise(rounds, "  before: " + label, "before-" + ours_start, ours_unit, ref_start, ref_unit, kind)


if __name__ == "__main__":
    main()
