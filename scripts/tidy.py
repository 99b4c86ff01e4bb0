#!/usr/bin/python3
"""tidy.py [--all] [BASE]: clang-tidy with the checks of .clang-tidy (names
and function size, docs/style.md) over the C++ lines changed since BASE, a
commit; fails on any warning.

Without BASE it compares with VARKEL_TIDY_BASE when set, else with the
commit the branch left main at (origin/main, else main), else, on main
itself, with the commit before HEAD: the lines the last landed commit
brought; a checkout without history has nothing to compare with and is
not checked.  The working tree counts, so lines not yet committed are checked
too (a new file once git tracks it).

The names are checked on the changed lines; the function size over each
changed file whole, against scripts/function_size_baseline.txt: a function
listed there (an older one already over the size) may not grow in any
measure, every other function keeps the size .clang-tidy gives, so a new
function cannot pass it and an old one cannot grow past it
(scripts/function_sizes.py writes the baseline).

With --all it checks every C++ file git tracks, whole, for the names only.

The compile commands come from a folder of their own, build-tidy/, which
is only configured (a few seconds; nothing is built): with clang, as the
sanitized build, and with every optional part on, so the benchmarks and
the fuzz targets are checked like the rest; without precompiled headers
and with every source a unit of its own where an option allows, and a
source a target still compiles in batches gets its batch's command.
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-tidy")
SOURCES = ["*.cpp", "*.h", "*.hpp", "*.cc"]
CONFIGURE = [
    "-DCMAKE_BUILD_TYPE=Debug", "-DVARKEL_BUILD_TESTS=ON", "-DVARKEL_BUILD_BENCH=ON",
    "-DVARKEL_BUILD_PYTHON=ON", "-DVARKEL_SANITIZE=ON", "-DVARKEL_FUZZ=ON",
    "-DVARKEL_TEST_PCH=OFF", "-DVARKEL_PYTHON_PCH=OFF", "-DVARKEL_TEST_BATCHES=OFF",
    "-DVARKEL_LIBRARY_PCH=OFF", "-DVARKEL_LIBRARY_BATCHES=OFF",
    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
]


def git(*args):
    return subprocess.run(["git", *args], cwd=ROOT, check=True, capture_output=True,
                          text=True).stdout.strip()


def commit_exists(ref):
    return subprocess.run(["git", "rev-parse", "--verify", "-q", ref + "^{commit}"], cwd=ROOT,
                          capture_output=True).returncode == 0


def find_base():
    """The commit to compare with, or None where there is none to find."""
    if os.environ.get("VARKEL_TIDY_BASE"):
        return os.environ["VARKEL_TIDY_BASE"]
    if not commit_exists("HEAD"):
        return None
    head = git("rev-parse", "HEAD")
    for ref in ("origin/main", "main"):
        if commit_exists(ref):
            fork = git("merge-base", "HEAD", ref)
            if fork != head:
                return fork
    if commit_exists("HEAD~1"):
        return "HEAD~1"
    return None


def changed_lines(base):
    """{path: [[first, last], ...]} of the lines added or changed since base."""
    diff = git("diff", "-U0", "--no-color", "--no-ext-diff", "--diff-filter=d", base, "--",
               *SOURCES)
    lines = {}
    path = None
    for line in diff.splitlines():
        if line.startswith("+++ "):
            path = line[6:] if line.startswith("+++ b/") else None
        hunk = re.match(r"@@ .* \+(\d+)(?:,(\d+))? @@", line)
        if path and hunk:
            first, count = int(hunk.group(1)), int(hunk.group(2) or 1)
            if count:
                lines.setdefault(path, []).append([first, first + count - 1])
    return lines


def configure():
    env = dict(os.environ, CC="clang", CXX="clang++")
    python = os.environ.get("VARKEL_PYTHON", "/usr/bin/python3")
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja",
                    "-DPython3_EXECUTABLE=" + python, *CONFIGURE],
                   env=env, check=True, stdout=subprocess.DEVNULL)


def write_database():
    """BUILD/sources/compile_commands.json: one entry per source, a batched
    source with its batch's command."""
    with open(os.path.join(BUILD, "compile_commands.json")) as f:
        entries = json.load(f)
    sources = []
    for entry in entries:
        batch = entry["file"]
        if "/Unity/unity_" not in batch:
            sources.append(entry)
            continue
        with open(batch) as f:
            for member in re.findall(r'^#include "(.*)"$', f.read(), re.M):
                sources.append(dict(entry, file=member, command=entry["command"].replace(batch, member)))
    folder = os.path.join(BUILD, "sources")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "compile_commands.json"), "w") as f:
        json.dump(sources, f, indent=1)
    return folder, {os.path.realpath(e["file"]) for e in sources}


def in_lines(report_line, path, lines):
    """Whether a diagnostic line of the report lies in the changed lines of path."""
    where = re.match(r"^(.*?):(\d+):\d+: ", report_line)
    if not where or os.path.relpath(os.path.realpath(where.group(1)), ROOT) != path:
        return False
    line = int(where.group(2))
    return any(first <= line <= last for first, last in lines)


def names_report(report, path, lines):
    """The naming diagnostics of report on the changed lines, and any
    compile error, each with the lines (notes, code) that follow it."""
    kept, keep = [], False
    for line in report.splitlines():
        if re.match(r"^.*?:\d+:\d+: (warning|error): ", line):
            naming = "[readability-identifier-naming" in line and in_lines(line, path, lines)
            keep = naming or "[clang-diagnostic-error" in line
        if keep:
            kept.append(line)
    return "\n".join(kept)


def size_report(report):
    """The function-size findings of report the baseline does not cover."""
    import function_sizes
    failures = function_sizes.grown(function_sizes.parse(report), function_sizes.read_baseline())
    return "\n".join(f"{path}:{first}: function '{name}' is over the size of docs/style.md and larger "
                     f"than scripts/function_size_baseline.txt allows: "
                     f"{function_sizes.format_measures(measures)}"
                     for path, first, name, measures in failures)


def check_changed(database, path, lines):
    """Names on the changed lines, function size over the whole file."""
    code, report = tidy(database, path, None, None)
    if code and not re.search(r"^.*?:\d+:\d+: (warning|error): ", report, re.M):
        return code, report
    found = [r for r in (names_report(report, path, lines), size_report(report)) if r]
    return (1 if found else 0), "\n".join(found)


def tidy(database, path, lines, checks):
    command = ["clang-tidy", "-p", database, "--quiet", "--warnings-as-errors=*"]
    if lines is not None:
        command.append("--line-filter=" + json.dumps([{"name": path, "lines": lines}]))
    if checks:
        command.append("--checks=" + checks)
    # A header is checked as a unit of its own, with the flags of the source
    # nearest to it; a .cpp reports what its headers hold only on request.
    command += ["--header-filter=^$", os.path.join(ROOT, path)]
    run = subprocess.run(command, cwd=ROOT, capture_output=True, text=True)
    report = [line for line in (run.stdout + run.stderr).splitlines()
              if not re.match(r"^\d+ (warning|error)s? (generated|treated as errors?)\.?$", line)
              and not line.startswith("Suppressed ") and "Use -header-filter" not in line]
    return run.returncode, "\n".join(report)


def main():
    args = sys.argv[1:]
    whole = "--all" in args
    args = [a for a in args if a != "--all"]
    os.chdir(ROOT)
    if whole:
        files = {p: None for p in git("ls-files", "--", *SOURCES).splitlines()}
        checks = "-*,readability-identifier-naming"
    else:
        base = args[0] if args else find_base()
        if base is None:
            # A checkout without history (a clone of one commit, an unpacked
            # archive) shows no change to check.
            print("tidy: no earlier commit to compare with (a clone of one commit?): nothing "
                  "checked; set VARKEL_TIDY_BASE to the commit the change starts from")
            return 0
        files = changed_lines(base)
        checks = None
        print(f"tidy: {len(files)} changed files since {git('rev-parse', '--short', base)}")
    if not files:
        return 0
    configure()
    database, compiled = write_database()
    unknown = [p for p in files if p.endswith((".cpp", ".cc"))
               and os.path.realpath(p) not in compiled]
    for path in unknown:
        print(f"tidy: {path} is compiled by no target: not checked")
        del files[path]
    jobs = int(os.environ.get("JOBS", os.cpu_count() or 1))
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        runs = {path: (pool.submit(tidy, database, path, None, checks) if whole
                       else pool.submit(check_changed, database, path, lines))
                for path, lines in sorted(files.items())}
        for path, run in runs.items():
            code, report = run.result()
            if code or report.strip():
                failed += 1
                print(report or f"{path}: clang-tidy failed ({code})")
    if failed:
        print(f"tidy: {failed} of {len(files)} files break the names or the function size "
              "of docs/style.md", file=sys.stderr)
        return 1
    print(f"tidy: {len(files)} files follow the names and the function size of docs/style.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
