#!/usr/bin/python3
"""check_seams.py [--self-test] ROOT: every seam of the library has a setter
in the seam map of docs/architecture.md.

A seam is a `Seam<...>` slot declared in src/ (platform/seam.h itself
aside): a namespace-level variable, or the function that hands out a
function-local one.  Its setters are the functions of the same file that
call `.set(` on it.  The check fails on a seam none of whose setters the
map names; the restore test (seam_restore_test.cpp) fails on a setter of
the map without a row, so together every slot is both documented and put
back in a test.  --self-test plants a seam without a map row in a scratch
copy and shows the check refuses it.
"""
import os
import re
import shutil
import sys
import tempfile

ACCESSOR = re.compile(r'^(?:static\s+)?(?:const\s+)?Seam<.*>\s*&\s*(\w+)\s*\(\)\s*\{')
VARIABLE = re.compile(r'^(?:static\s+|constinit\s+)*Seam<.*>\s+(\w+)\s*[({;=]')
# A definition's first line: at the left margin, a name before its
# parameters, and no '=' before them (a variable's initialiser).
FUNCTION = re.compile(r'^(?![\s#/}])(?!(?:return|namespace|class|struct|enum|using|typedef|template)\b)'
                      r'[^=;(]*?\b((?:\w+::)*\w+)\s*\(')


def map_setters(doc_path):
    """The backticked names of the seam table's first column."""
    names = set()
    in_map = False
    with open(doc_path, encoding='utf-8') as doc:
        for line in doc:
            if line.startswith('| seam (declared in)'):
                in_map = True
                continue
            if not in_map or line.startswith('|---'):
                continue
            if not line.startswith('| '):
                if names:
                    break
                continue
            first = line[2:line.find(' | ')]
            names.update(n.split('::')[-1] for n in re.findall(r'`([\w:]+)`', first))
    return names


def seams_of(lines):
    """The handles of the file's seams: accessor or variable names."""
    handles = []
    for line in lines:
        m = ACCESSOR.match(line)
        if m:
            handles.append(m.group(1))
            continue
        m = VARIABLE.match(line)
        if m:
            handles.append(m.group(1))
    return handles


def setters_of(lines, handle):
    """The functions of the file that set the seam behind handle."""
    call = re.compile(r'\b%s(?:\(\))?(?:\.|->)set\(' % re.escape(handle))
    found = set()
    current = None
    for line in lines:
        m = FUNCTION.match(line)
        if m and not (line.rstrip().endswith(';') and '{' not in line):
            current = m.group(1).split('::')[-1]
        if current and call.search(line):
            found.add(current)
    return found


def problems(src_root, doc_path):
    mapped = map_setters(doc_path)
    if len(mapped) < 40:
        return ['the seam map of %s was not read (%d names)' % (doc_path, len(mapped))]
    out = []
    for folder, _, files in os.walk(src_root):
        for name in sorted(files):
            if not name.endswith(('.cpp', '.h')):
                continue
            path = os.path.join(folder, name)
            if os.path.relpath(path, src_root) == os.path.join('platform', 'seam.h'):
                continue
            with open(path, encoding='utf-8') as f:
                lines = f.read().splitlines()
            for handle in seams_of(lines):
                setters = setters_of(lines, handle)
                if not setters:
                    out.append('%s: the seam %s has no setter' % (path, handle))
                elif not setters & mapped:
                    out.append('%s: the seam %s is set by %s, which the seam map does not name'
                               % (path, handle, ', '.join(sorted(setters))))
    return out


def self_test(src_root, doc_path):
    scratch = tempfile.mkdtemp()
    try:
        tree = os.path.join(scratch, 'src')
        shutil.copytree(src_root, tree)
        planted = os.path.join(tree, 'platform', 'planted_seam.cpp')
        with open(planted, 'w', encoding='utf-8') as f:
            f.write('#include "platform/seam.h"\n\nnamespace {\nSeam<int*> g_planted;\n}\n\n'
                    'int* set_planted_hook(int* hook) { return g_planted.set(hook); }\n')
        found = problems(tree, doc_path)
        if not any('planted_seam.cpp' in p and 'set_planted_hook' in p for p in found):
            print('check_seams: a planted seam without a map row was not caught')
            return 1
        return 0
    finally:
        shutil.rmtree(scratch)


def main(argv):
    args = [a for a in argv if a != '--self-test']
    if len(args) != 1:
        print(__doc__)
        return 2
    root = args[0]
    src_root = os.path.join(root, 'src')
    doc_path = os.path.join(root, 'docs', 'architecture.md')
    if '--self-test' in argv:
        return self_test(src_root, doc_path)
    found = problems(src_root, doc_path)
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
