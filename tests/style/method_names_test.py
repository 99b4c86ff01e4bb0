#!/usr/bin/env python3
"""The method-name rule of the .clang-tidy files, run through clang-tidy
itself: each tree's files are copied, with the top file, into a scratch
folder of the same shape, and a class with one method of each case is
checked there.  The record library and the bindings (and their tests) take
CamelCase and their listed names only; the rest of the body camelCase or
lower_case.  Skipped where clang-tidy is not installed."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

PROBE = """struct Probe {
    int ElementCount() const { return 0; }
    int elementCount() const { return 0; }
    int element_count() const { return 0; }
    int size() const { return 0; }
    int getitem() const { return 0; }
};
"""

NOT_CAMEL = {"elementCount", "element_count"}

# tree: the probe's methods its rule refuses (size is a standard container
# name, getitem the bindings' name for a Python method).
REFUSED = {
    "src/lodax": NOT_CAMEL | {"getitem"},
    "tests/lodax": NOT_CAMEL | {"getitem"},
    "src/python-bindings": NOT_CAMEL | {"size"},
    "tests/python-bindings": NOT_CAMEL | {"size", "getitem"},
    "tests/python": NOT_CAMEL | {"size", "getitem"},
    "src/varkel_utils": {"ElementCount"},
}


def refused_methods(tree):
    """The methods of PROBE clang-tidy refuses under tree's configuration."""
    with tempfile.TemporaryDirectory() as scratch:
        shutil.copy(os.path.join(ROOT, ".clang-tidy"), scratch)
        folder = os.path.join(scratch, tree)
        os.makedirs(folder)
        if os.path.exists(os.path.join(ROOT, tree, ".clang-tidy")):
            shutil.copy(os.path.join(ROOT, tree, ".clang-tidy"), folder)
        path = os.path.join(folder, "probe.cpp")
        with open(path, "w") as f:
            f.write(PROBE)
        run = subprocess.run(["clang-tidy", "--quiet", "--checks=-*,readability-identifier-naming", path, "--",
                              "-std=c++17"], capture_output=True, text=True)
        return set(re.findall(r"invalid case style for method '(\w+)'", run.stdout + run.stderr))


@unittest.skipUnless(shutil.which("clang-tidy"), "clang-tidy is not installed")
class MethodNamesTest(unittest.TestCase):
    def test_each_tree_refuses_the_cases_its_rule_does_not_allow(self):
        for tree, refused in REFUSED.items():
            with self.subTest(tree=tree):
                self.assertEqual(refused_methods(tree), refused)


if __name__ == "__main__":
    unittest.main()
