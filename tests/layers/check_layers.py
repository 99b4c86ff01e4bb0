#!/usr/bin/env python3
"""Checks every #include in src/ against the layer table, src/layers.txt.

Each row of the table names a library directory and the directories it may
include in; a library may also include whatever those may, and its own
headers.  A source file belongs to the row whose directory is the longest
prefix of its path.  A header in a folder named internal/ below a library's
directory is that library's own: only the library and its tests include it.
The check fails when:
  - a file in src/ belongs to no row;
  - a quoted include names a header of a library the file's library may not
    include (a wrong-way include), or a header that is not in the tree;
  - a quoted include names another library's internal/ header;
  - the table names a directory that is not a row above the one naming it;
  - the map in src/varkel_utils/README.md does not list that folder's
    libraries with their row numbers, in the table's order.

Other trees (tests/, bench/) link the whole body, so only the internal/
rule holds there: a file below OTHER_DIR/<library directory>/ is that
library's test and may include its internal/ headers; no other file may.

Usage: check_layers.py SRC_DIR [OTHER_DIR...]  check a tree
       check_layers.py --self-test SRC_DIR      check that a planted wrong-way
                                                include, or a map out of order,
                                                in a scratch copy fails
"""
import os
import re
import shutil
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".c", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_table(src):
    """Rows in order: (directory, [allowed directories]); raises on a bad table."""
    rows = []
    seen = set()
    with open(os.path.join(src, "layers.txt"), encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if len(fields) < 3:
                raise ValueError(f"layers.txt:{number}: a row is: directory target allowed...")
            directory, allowed = fields[0], [f for f in fields[2:] if f != "-"]
            for dep in allowed:
                if dep not in seen:
                    raise ValueError(
                        f"layers.txt:{number}: {directory} names {dep}, which is not a row above it")
            rows.append((directory, allowed))
            seen.add(directory)
    return rows


def closures(rows):
    """Directory -> every directory its files may include in (itself too)."""
    result = {}
    for directory, allowed in rows:
        visible = {directory}
        for dep in allowed:
            visible |= result[dep]
        result[directory] = visible
    return result


def owner(path, directories):
    """The row directory that is the longest prefix of path, or None."""
    best = None
    for directory in directories:
        if path == directory or path.startswith(directory + "/"):
            if best is None or len(directory) > len(best):
                best = directory
    return best


INTERNAL = "internal"


def internal_to(header, directories):
    """The library whose internal/ folder holds header (a path from src/), or None."""
    library = owner(header, directories)
    if library is None:
        return None
    return library if INTERNAL in header[len(library) + 1:].split("/")[:-1] else None


def internal_problem(path, number, mine, header, target, directories):
    """The problem of an include of another library's internal/ header, or None."""
    theirs = internal_to(target, directories)
    if theirs is None or theirs == mine:
        return None
    return (f"{path}:{number}: includes {header}, an internal header of {theirs}; "
            f"only {theirs} and its tests may")


def quoted_includes(filename):
    """(line number, included name) of every quoted include of a file."""
    with open(filename, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def source_files(top):
    """Paths from top of every source file below it, in a stable order."""
    for base, subdirs, files in os.walk(top):
        subdirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(base, name), top).replace(os.sep, "/")


def check(src, others=()):
    """The list of violations in the tree at src and the other trees."""
    rows = read_table(src)
    visible = closures(rows)
    directories = [d for d, _ in rows]
    problems = []
    for path in source_files(src):
        mine = owner(path, directories)
        if mine is None:
            problems.append(f"{path}: belongs to no library of layers.txt")
            continue
        for number, header in quoted_includes(os.path.join(src, path)):
            beside = os.path.normpath(os.path.join(os.path.dirname(path), header))
            if os.path.isfile(os.path.join(src, header)):
                target = header
            elif os.path.isfile(os.path.join(src, beside)):
                target = beside.replace(os.sep, "/")
            else:
                problems.append(f"{path}:{number}: includes {header}, which is not in src/")
                continue
            theirs = owner(target, directories)
            if theirs is None or theirs not in visible[mine]:
                problems.append(
                    f"{path}:{number}: {mine} may not include {header} "
                    f"(library {theirs}); see layers.txt")
            problem = internal_problem(path, number, mine, header, target, directories)
            if problem:
                problems.append(problem)
    for other in others:
        problems += check_other(src, other, directories)
    return problems + utils_map_problems(src)


def included_from_other(src, other, path, header):
    """The header of src/ (a path from src/) that an include in another tree
    finds, or None when it finds a file of that tree or nothing."""
    beside = os.path.realpath(os.path.join(other, os.path.dirname(path), header))
    root = os.path.realpath(src)
    if os.path.isfile(beside):
        inside = beside.startswith(root + os.sep)
        return os.path.relpath(beside, root).replace(os.sep, "/") if inside else None
    if os.path.isfile(os.path.join(other, header)):
        return None  # the tree's own file comes first on its include path
    if not os.path.isfile(os.path.join(src, header)):
        return None
    return os.path.normpath(header).replace(os.sep, "/")


def check_other(src, other, directories):
    """The internal/ includes of a tree of tests or benchmarks that are not its own."""
    problems = []
    shown = os.path.basename(os.path.normpath(other))
    for path in source_files(other):
        mine = owner(path, directories)
        for number, header in quoted_includes(os.path.join(other, path)):
            target = included_from_other(src, other, path, header)
            if target is None:
                continue
            problem = internal_problem(f"{shown}/{path}", number, mine, header, target,
                                       directories)
            if problem:
                problems.append(problem)
    return problems


PLANTS = [
    # (file to plant in, include that goes against the layers)
    ("platform", "varkel_utils/log/dprintf.h"),
    ("lodax", "varkel_utils/strings/mystring.h"),
    ("varkel_utils/log", "varkel_utils/config/param_info.h"),
]


def utils_map_problems(src):
    """The varkel_utils README's map names each of its libraries once, with
    the row number and in the order of layers.txt."""
    rows = [d for d, _ in read_table(src)]
    expected = [(str(i + 1), d.split("/", 1)[1]) for i, d in enumerate(rows) if d.startswith("varkel_utils/")]
    if not expected:
        return []
    readme = os.path.join(src, "varkel_utils", "README.md")
    listed = []
    with open(readme, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^\| (\d+) \| `([\w/]+)` \|", line)
            if m:
                listed.append((m.group(1), m.group(2)))
    if listed != expected:
        return [f"{readme}: lists {listed}, while layers.txt has {expected}"]
    return []


def self_test(src):
    """Plants one wrong-way include at a time in a scratch copy; each must fail."""
    if check(src):
        print("self-test: the tree itself does not pass; run the plain check first")
        return 1
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "src")
        shutil.copytree(src, copy, ignore=shutil.ignore_patterns("*.py", "__pycache__"))
        for directory, header in PLANTS:
            victim = next(os.path.join(copy, directory, n)
                          for n in sorted(os.listdir(os.path.join(copy, directory)))
                          if n.endswith(".cpp"))
            with open(victim, encoding="utf-8") as f:
                original = f.read()
            with open(victim, "w", encoding="utf-8") as f:
                f.write(f'#include "{header}"\n' + original)
            found = [p for p in check(copy) if header in p]
            if found:
                print(f"self-test: planted {header} in {directory}: caught: {found[0]}")
            else:
                print(f"self-test: planted {header} in {directory}: NOT caught")
                failures += 1
            with open(victim, "w", encoding="utf-8") as f:
                f.write(original)
        failures += swapped_map_is_caught(copy)
    return 1 if failures else 0


def swapped_map_is_caught(copy):
    """Two rows of the varkel_utils map swapped: the check must say so."""
    readme = os.path.join(copy, "varkel_utils", "README.md")
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    rows = [i for i, line in enumerate(lines) if re.match(r"^\| \d+ \|", line)]
    lines[rows[0]], lines[rows[1]] = lines[rows[1]], lines[rows[0]]
    with open(readme, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    caught = bool(utils_map_problems(copy))
    print(f"self-test: two rows of the varkel_utils map swapped: {'caught' if caught else 'NOT caught'}")
    return 0 if caught else 1


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) < 2 or argv[1].startswith("-"):
        print(__doc__)
        return 2
    try:
        problems = check(argv[1], argv[2:])
    except (OSError, ValueError) as e:
        print(f"check_layers: {e}")
        return 1
    for p in problems:
        print(p)
    print(f"check_layers: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
