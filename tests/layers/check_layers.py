#!/usr/bin/env python3
"""Checks every #include in src/ against the layer table, src/layers.txt.

Each row of the table names a library directory and the directories it may
include in; a library may also include whatever those may, and its own
headers.  A source file belongs to the row whose directory is the longest
prefix of its path.  The check fails when:
  - a file in src/ belongs to no row;
  - a quoted include names a header of a library the file's library may not
    include (a wrong-way include), or a header that is not in the tree;
  - the table names a directory that is not a row above the one naming it.

Usage: check_layers.py SRC_DIR            check a tree
       check_layers.py --self-test SRC_DIR  check that a planted wrong-way
                                            include in a scratch copy fails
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


def check(src):
    """The list of violations in the tree at src."""
    rows = read_table(src)
    visible = closures(rows)
    directories = [d for d, _ in rows]
    problems = []
    for base, subdirs, files in os.walk(src):
        subdirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(base, name), src).replace(os.sep, "/")
            mine = owner(path, directories)
            if mine is None:
                problems.append(f"{path}: belongs to no library of layers.txt")
                continue
            with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = m.group(1)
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
    return problems


PLANTS = [
    # (file to plant in, include that goes against the layers)
    ("platform", "varkel_utils/log/dprintf.h"),
    ("lodax", "varkel_utils/strings/mystring.h"),
    ("varkel_utils/log", "varkel_utils/config/param_info.h"),
]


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
    return 1 if failures else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) != 2:
        print(__doc__)
        return 2
    try:
        problems = check(argv[1])
    except (OSError, ValueError) as e:
        print(f"check_layers: {e}")
        return 1
    for p in problems:
        print(p)
    print(f"check_layers: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
