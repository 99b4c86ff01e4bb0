"""Pairs each figure of ours with its reference, round by round.

Reads the log scripts/bench.sh writes: "== round N" opens a round, and
every other line of the form "<name> <what> ... median_<unit>=<number>" is
a measurement.  median_<unit> is by processor time on both sides (every
program the log holds counts it); wall_<unit>, where a program prints it,
is the same runs by the wall clock.  Lines of Google Benchmark programs
come through gbench_lines.py ("<program> <benchmark> median_ms= wall_ms=").

For each figure the ratio is taken in every round on its own (ours and
the reference of the same round), and the script prints the number of
rounds, the median of those ratios, their range (min-max) and each
round's ratio; beside them the median of the wall-clock ratios, when both
sides print wall time.  The one rule that leaves a round out: a round
that lacks either side's line (or holds a zero) gives no ratio for that
figure; the count of such rounds is printed.  No round is dropped for its
speed, and no figure is judged against a speed measured elsewhere.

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
    ("match, 500 machines ÷ Lua 5.4 (expression cache off)",
     ("lodax-match-cache-off machines=500 ", "pairs_per_s"), ("lua5.4-match machines=500 ", "pairs_per_s"),
     "rate"),
    ("match, 500 machines ÷ Lua 5.4 (expression cache on)",
     ("lodax-match-cache-on machines=500 ", "pairs_per_s"), ("lua5.4-match machines=500 ", "pairs_per_s"),
     "rate"),
    ("match, 10,000 machines ÷ Lua 5.4 (expression cache off)",
     ("lodax-match-cache-off machines=10000 ", "pairs_per_s"), ("lua5.4-match machines=10000 ", "pairs_per_s"),
     "rate"),
    ("match, 10,000 machines ÷ Lua 5.4 (expression cache on)",
     ("lodax-match-cache-on machines=10000 ", "pairs_per_s"), ("lua5.4-match machines=10000 ", "pairs_per_s"),
     "rate"),
    ("list(lodax.parseAds(text)) ÷ json.loads",
     ("lodax.parseAds machines.new.txt", "records_per_s"), ("json.loads machines.json", "records_per_s"), "rate"),
    ("parse-and-free ÷ nlohmann",
     ("lodax-parse-free machines.new.txt", "records_per_s"), ("nlohmann  machines.json", "records_per_s"), "rate"),
    ("JSON reader ÷ nlohmann",
     ("lodax-json machines.json", "MBps"), ("nlohmann  machines.json", "MBps"), "rate"),
] + [
    # Records off a loopback stream against the peers a user would pick,
    # the same records as JSON lines on the same kind of socket, with the
    # expression cache off (the default) and on; then the limit.
    ("records off a loopback stream ÷ %s (expression cache %s)" % (peer, cache),
     ("reli_sock_bench BM_LoopbackRecords/cache:%d/" % arg, "ms"), (peer_line, "ms"), "time")
    for peer, peer_line in [
        ("simdjson DOM, JSON lines", "reli_sock_bench BM_LoopbackJsonLinesSimdjson/"),
        ("nlohmann::json, JSON lines", "reli_sock_bench BM_LoopbackJsonLinesNlohmann/"),
        ("Python json.loads, JSON lines", "python-json.loads json-lines "),
        ("plain framed messages, the limit", "reli_sock_bench BM_LoopbackPlainMessages/"),
    ]
    for cache, arg in [("off", 0), ("on", 1)]
] + [
    ("  the stream alone, messages dropped undecoded ÷ plain framed messages",
     ("reli_sock_bench BM_LoopbackStreamMessages", "ms"), ("reli_sock_bench BM_LoopbackPlainMessages", "ms"), "time"),
    ("  the records decoded from memory, no socket ÷ plain framed messages",
     ("reli_sock_bench BM_MemoryRecords", "ms"), ("reli_sock_bench BM_LoopbackPlainMessages", "ms"), "time"),
    ("event-log reader ÷ fgets loop",
     ("read_user_log_bench BM_ReaderTextPerJob", "ms"), ("read_user_log_bench BM_PlainFgets", "ms"), "time"),
    ("submit engine, queue 100000 ÷ Python template fill",
     ("submit-engine ", "jobs_per_s"), ("python-template-fill ", "jobs_per_s"), "rate"),
    ("configuration load, 20,000 ÷ 2,000 settings (time)",
     ("config_read_bench BM_LoadSettings/20000", "ms"), ("config_read_bench BM_LoadSettings/2000", "ms"), "growth"),
    ("configuration load, 200,000 ÷ 20,000 settings (time)",
     ("config_read_bench BM_LoadSettings/200000", "ms"), ("config_read_bench BM_LoadSettings/20000", "ms"), "growth"),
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


def value(lines, start, field):
    """The number after `field=` on the first line that starts with `start`."""
    for line in lines:
        if line.startswith(start):
            found = re.search(r"(?<![\w])%s=([\d.]+)" % re.escape(field), line)
            if found:
                return float(found.group(1))
    return None


def ratio(ours, reference, kind):
    if kind == "time":
        return reference / ours
    return ours / reference


def round_ratio(lines, ours_start, ref_start, unit, ref_unit, kind, clock):
    """The round's ratio by `clock` ("median" or "wall"), or None when a side
    lacks it."""
    ours = value(lines, ours_start, "%s_%s" % (clock, unit))
    reference = value(lines, ref_start, "%s_%s" % (clock, ref_unit))
    if not ours or not reference:
        return None
    return ratio(ours, reference, kind)


def summarise(rounds, label, ours_start, ours_unit, ref_start, ref_unit, kind):
    ratios, wall_ratios, missing = [], [], 0
    for lines in rounds:
        r = round_ratio(lines, ours_start, ref_start, ours_unit, ref_unit, kind, "median")
        if r is None:
            missing += 1
            continue
        ratios.append(r)
        wall = round_ratio(lines, ours_start, ref_start, ours_unit, ref_unit, kind, "wall")
        if wall is not None:
            wall_ratios.append(wall)
    if not ratios:
        return False
    suffix = "x" if kind == "growth" else ""
    wall = "wall median %.3f%s" % (statistics.median(wall_ratios), suffix) if wall_ratios else "wall -"
    left_out = "  (%d rounds without both lines)" % missing if missing else ""
    print("%-58s %2d rounds  median %.3f%s  range %.3f-%.3f%s  %s  rounds: %s%s"
          % (label, len(ratios), statistics.median(ratios), suffix, min(ratios), max(ratios), suffix, wall,
             " ".join("%.3f" % r for r in ratios), left_out))
    return True


def main():
    for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
        if line.startswith("# ") and ("nproc" in line or "ended" in line):
            print(line.rstrip("\n"))
    rounds = read_rounds(sys.argv[1])
    print("== ratios by processor time, %d rounds: median and range of each round's own ratio" % len(rounds))
    for label, (ours_start, ours_unit), (ref_start, ref_unit), kind in FIGURES:
        if not summarise(rounds, label, ours_start, ours_unit, ref_start, ref_unit, kind):
            print("%-58s not measured" % label)
        # A build measured as "before" in the same rounds.
        summarise(rounds, "  before: " + label, "before-" + ours_start, ours_unit, ref_start, ref_unit, kind)


if __name__ == "__main__":
    main()
