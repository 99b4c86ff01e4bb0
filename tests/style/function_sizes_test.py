#!/usr/bin/env python3
"""The function-size baseline of scripts/function_sizes.py: how a report of
clang-tidy's size check is read, and which functions the baseline lets pass.
The last case runs clang-tidy itself on a scratch source (skipped where it
is not installed)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
sys.path.insert(0, os.path.realpath(SCRIPTS))
import function_sizes  # noqa: E402

ROOT = function_sizes.tidy.ROOT


def report(name, line, *notes, path="src/a/one.cpp"):
    """A report of one function over the size, as clang-tidy writes it."""
    where = os.path.join(ROOT, path)
    text = [f"{where}:{line}:6: error: function '{name}' exceeds recommended size/complexity thresholds "
            "[readability-function-size,-warnings-as-errors]", "void run() {", "     ^"]
    text += [f"{where}:{line}:6: note: {note}" for note in notes]
    return "\n".join(text) + "\n"


LONG = "75 lines including whitespace and comments (threshold 50)"
LONGER = "76 lines including whitespace and comments (threshold 50)"
BRANCHY = "13 branches (threshold 12)"


class ParseTest(unittest.TestCase):
    def test_reads_each_function_with_its_measures(self):
        text = (report("run", 10, LONG, BRANCHY) + report("step", 90, "nesting level 5 starts here (threshold 4)")
                + report("step", 99, "nesting level 6 starts here (threshold 4)"))
        self.assertEqual(function_sizes.parse(text), [
            ("src/a/one.cpp", 10, "run", {"lines": 75, "branches": 13}),
            ("src/a/one.cpp", 90, "step", {"nesting": 5}),
            ("src/a/one.cpp", 99, "step", {"nesting": 6}),
        ])

    def test_baseline_lines_read_back_as_written(self):
        found = function_sizes.parse(report("run", 10, LONG, BRANCHY))
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "baseline.txt")
            with open(path, "w") as f:
                f.write("# comment\n")
                for file, _, name, measures in found:
                    f.write(f"{file}\t{name}\t{function_sizes.format_measures(measures)}\n")
            self.assertEqual(function_sizes.read_baseline(path),
                             {("src/a/one.cpp", "run"): [{"lines": 75, "branches": 13}]})


class GrownTest(unittest.TestCase):
    BASELINE = {("src/a/one.cpp", "run"): [{"lines": 75, "branches": 13}]}

    def test_which_functions_pass(self):
        # (what the report holds now, refused)
        cases = [
            (report("run", 10, LONG, BRANCHY), False),           # as listed
            (report("run", 12, LONG), False),                    # moved, and one measure under the size now
            (report("run", 10, LONGER, BRANCHY), True),          # one line longer
            (report("run", 10, LONG, "14 branches (threshold 12)"), True),
            (report("run", 10, LONG, "61 statements (threshold 60)"), True),  # a measure not listed
            (report("walk", 10, LONG), True),                    # a function not listed: the size holds
            (report("run", 10, LONG, path="src/a/two.cpp"), True),  # the same name in another file
            (report("run", 10, LONG) + report("run", 40, LONG), True),  # a second one of the name
        ]
        for text, refused in cases:
            with self.subTest(text=text):
                failures = function_sizes.grown(function_sizes.parse(text), self.BASELINE)
                self.assertEqual(bool(failures), refused)


SOURCE = "int grow(int value) {\n%s    return value;\n}\n"


@unittest.skipUnless(shutil.which("clang-tidy"), "clang-tidy is not installed")
class ClangTidyTest(unittest.TestCase):
    """The real report: a function that grows past its baseline is refused."""

    def measure(self, scratch, lines):
        path = os.path.join(scratch, "grow.cpp")
        with open(path, "w") as f:
            f.write(SOURCE % ("    value += 1;\n" * lines))
        run = subprocess.run(["clang-tidy", "--quiet", "--checks=" + function_sizes.CHECK,
                              "--config={CheckOptions: [{key: readability-function-size.LineThreshold, "
                              "value: 10}]}", path, "--", "-std=c++17"],
                             capture_output=True, text=True)
        return function_sizes.parse(run.stdout + run.stderr)

    def test_a_function_that_grows_is_refused(self):
        with tempfile.TemporaryDirectory() as scratch:
            today = self.measure(scratch, 20)
            self.assertEqual([(name, measures) for _, _, name, measures in today], [("grow", {"lines": 22})])
            baseline = {(path, name): [measures] for path, _, name, measures in today}
            self.assertEqual(function_sizes.grown(self.measure(scratch, 20), baseline), [])
            self.assertEqual(function_sizes.grown(self.measure(scratch, 5), baseline), [])
            self.assertEqual(len(function_sizes.grown(self.measure(scratch, 21), baseline)), 1)


if __name__ == "__main__":
    unittest.main()
