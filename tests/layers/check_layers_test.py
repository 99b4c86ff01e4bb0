#!/usr/bin/env python3
"""The layer check's internal/ rule, on a small tree made for each case.

The tree has three libraries, `base`, `mid` (may include base) and
`side/part` (may include base), each with a public header and an internal/
one, and tests/ and bench/ beside src/.  Each case adds one file with one
include and says whether the check refuses it.
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

TABLE = """\
base        base        -
mid         mid         base
side/part   side_part   base
"""

FIXTURE = {
    "src/base/api.h": "",
    "src/base/internal/detail.h": '#include "base/api.h"\n',
    "src/base/base.cpp": '#include "base/api.h"\n#include "base/internal/detail.h"\n',
    "src/mid/mid.h": "",
    "src/mid/internal/mid_detail.h": "",
    "src/mid/mid.cpp": '#include "mid/mid.h"\n',
    "src/side/part/part.h": "",
    "src/side/part/internal/part_detail.h": "",
    "src/side/part/part.cpp": '#include "side/part/part.h"\n',
    # A test fixture of the same path as an internal header of src/: the
    # tests' include path finds it first.
    "tests/mid/internal/mid_detail.h": "",
}

# (file added, include it holds, refused)
CASES = [
    # In src/: a library's own internal/ headers, from its sources and its headers.
    ("src/base/more.cpp", "base/internal/detail.h", False),
    ("src/base/api2.h", "base/internal/detail.h", False),
    ("src/side/part/more.cpp", "side/part/internal/part_detail.h", False),
    # Another library's public header is fine, its internal/ one is not.
    ("src/mid/more.cpp", "base/api.h", False),
    ("src/mid/more.cpp", "base/internal/detail.h", True),
    ("src/mid/internal/x.h", "base/internal/detail.h", True),
    ("src/side/part/more.cpp", "base/internal/detail.h", True),
    # Not even below in the table: the layer rule and the internal/ rule.
    ("src/base/more.cpp", "mid/internal/mid_detail.h", True),
    # A library's tests reach its internal/ headers, another's tests do not.
    ("tests/base/detail_test.cpp", "base/internal/detail.h", False),
    ("tests/side/part/part_test.cpp", "side/part/internal/part_detail.h", False),
    ("tests/mid/mid_test.cpp", "base/internal/detail.h", True),
    ("tests/mid/mid_test.cpp", "../../src/base/internal/detail.h", True),
    ("tests/fuzz/base_fuzz.cpp", "base/internal/detail.h", True),
    ("tests/fuzz/mid_fuzz.cpp", "mid/internal/mid_detail.h", False),
    ("bench/base_bench.cpp", "base/internal/detail.h", True),
    ("bench/base_bench.cpp", "base/api.h", False),
]


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


class InternalHeadersTest(unittest.TestCase):
    def check_case(self, added, header):
        with tempfile.TemporaryDirectory() as root:
            write(root, "src/layers.txt", TABLE)
            for path, text in FIXTURE.items():
                write(root, path, text)
            write(root, added, f'#include "{header}"\n')
            trees = [os.path.join(root, t) for t in ("src", "tests", "bench")]
            return check_layers.check(trees[0], trees[1:])

    def test_fixture_alone_passes(self):
        self.assertEqual(self.check_case("src/base/empty.cpp", "base/api.h"), [])

    def test_internal_includes(self):
        for added, header, refused in CASES:
            with self.subTest(added=added, header=header):
                problems = self.check_case(added, header)
                internal = [p for p in problems if "an internal header of" in p]
                if refused:
                    self.assertEqual(len(internal), 1, problems)
                    self.assertIn(f"includes {header}", internal[0])
                else:
                    self.assertEqual(problems, [])

    def test_problem_names_file_line_and_owner(self):
        problems = self.check_case("tests/mid/mid_test.cpp", "base/internal/detail.h")
        self.assertEqual(problems, [
            "tests/mid/mid_test.cpp:1: includes base/internal/detail.h, an internal "
            "header of base; only base and its tests may"])


if __name__ == "__main__":
    unittest.main()
