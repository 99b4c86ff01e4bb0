#!/usr/bin/python3
"""check_param_defaults.py [--self-test] ROOT: a setting's default is written
once, in the table of compiled defaults.

The table (src/varkel_utils/config/param_defaults.desc) is where a key's
default lives: a typed read (param_get_int and its kin) takes the table's
default over the one its caller passes.  So a caller's default either
equals the table's or is a second copy that silently says something else.
The check fails on:
  - a key that the code reads by a literal name and the table has no row
    for (the configuration then calls it unknown);
  - a typed read whose default is not the table's constant value: a
    literal that differs, or a name that is no constant of src/ with the
    table's value (a field or a variable, whose value the table overrides).
A row whose default is not a constant (it names other settings), or that
has none, leaves the caller's default in force, and is not checked.
--self-test plants a wrong default and an unknown key in scratch copies and
shows that each is caught.
"""
import os
import re
import shutil
import sys
import tempfile

DESC = os.path.join('src', 'varkel_utils', 'config', 'param_defaults.desc')
# The typed readers and the type their default has.
TYPED = {'int': 'number', 'long': 'number', 'double': 'number', 'int_plain': 'number', 'bool_int': 'number',
         'bool': 'bool', 'bool_fast': 'bool'}
READ = re.compile(r'\bparam_get_(int|bool|double|long|int_plain|bool_int|bool_fast|string|required)\s*\('
                  r'|\bparam_(?:is_true|is_false|is_set|is_written|lookup_raw)\s*\(')
CONSTANT = re.compile(r'\b(?:static\s+)?(?:constexpr|const)\s+(?:int|int32_t|int64_t|double|bool|long|unsigned)\s+'
                      r'(\w+)\s*=\s*([^;]+);')


def read_table(root):
    """Key (upper case) -> (type, default text or None), main table only."""
    rows = {}
    with open(os.path.join(root, DESC), encoding='utf-8') as f:
        for line in f:
            if line.startswith('['):
                break
            if not line.strip() or line.startswith('#'):
                continue
            fields = line.split(None, 4)
            text = fields[4].strip()[1:-1] if len(fields) > 4 else None
            rows[fields[0].upper()] = (fields[1], text)
    return rows


def call_arguments(text, at):
    """The top-level argument texts of the call whose '(' ends before at."""
    args, current, depth, i = [], '', 0, at
    while i < len(text):
        c = text[i]
        if c == '"':
            end = i + 1
            while text[end] != '"':
                end += 2 if text[end] == '\\' else 1
            current += text[i:end + 1]
            i = end + 1
            continue
        if c in '([{':
            depth += 1
        elif c in ')]}':
            if depth == 0:
                args.append(current.strip())
                return args
            depth -= 1
        if c == ',' and depth == 0:
            args.append(current.strip())
            current = ''
        else:
            current += c
        i += 1
    return args


def value_of(text, kind):
    """The constant a default text stands for, or None."""
    text = text.strip()
    if kind == 'bool':
        return {'true': True, 'false': False}.get(text.lower())
    text = re.sub(r'(?<=\d)[LlUu]+\b', '', text)
    if not re.fullmatch(r'[-+*/() 0-9.eE]+', text):
        return None
    try:
        return float(eval(text, {'__builtins__': {}}, {}))  # digits and operators only
    except (SyntaxError, ZeroDivisionError):
        return None


def source_files(root):
    for folder, _, files in os.walk(os.path.join(root, 'src')):
        for name in sorted(files):
            if name.endswith(('.cpp', '.h')):
                yield os.path.join(folder, name)


def constants_of(paths):
    """Name -> text of every named constant of src/ (a name given two
    different texts is left out)."""
    found = {}
    for path in paths:
        with open(path, encoding='utf-8') as f:
            for name, text in CONSTANT.findall(f.read()):
                found[name] = text if found.get(name, text) == text else None
    return {n: t for n, t in found.items() if t is not None}


def problems(root):
    table = read_table(root)
    paths = list(source_files(root))
    constants = constants_of(paths)
    out = []
    for path in paths:
        with open(path, encoding='utf-8') as f:
            text = f.read()
        # A constant of the file itself, then one of src/.
        known = dict(constants, **constants_of([path]))
        for m in READ.finditer(text):
            args = call_arguments(text, m.end())
            if not args or not re.fullmatch(r'"[A-Za-z0-9_.]+"', args[0]):
                continue  # a name made at run time
            key = args[0][1:-1]
            where = '%s:%d' % (os.path.relpath(path, root), text.count('\n', 0, m.start()) + 1)
            row = table.get(key.upper())
            if row is None:
                out.append('%s: %s is read but is not a row of %s' % (where, key, DESC))
                continue
            kind = TYPED.get(m.group(1) or '')
            if kind is None or len(args) < 2 or row[1] is None:
                continue
            wanted = value_of(row[1], 'bool' if row[0] == 'bool' and kind == 'bool' else 'number')
            if wanted is None:
                continue  # the row's default names other settings
            given = args[1]
            got = value_of(known.get(given.split('::')[-1], given), kind)
            if kind == 'number' and isinstance(wanted, bool):
                wanted = float(wanted)
            if got != wanted:
                out.append('%s: %s is read with the default %s; the table\'s is "%s"' % (where, key, given, row[1]))
    return out


def self_test(root):
    """Plants a wrong default and an unknown key; both must be caught."""
    plants = [('param_get_int("MAX_ACCEPTS_PER_CYCLE", 12345)', 'MAX_ACCEPTS_PER_CYCLE is read with the default'),
              ('param_get_bool("NO_SUCH_SETTING_ANYWHERE", true)', 'NO_SUCH_SETTING_ANYWHERE is read but')]
    failures = 0
    for call, expected in plants:
        scratch = tempfile.mkdtemp()
        try:
            shutil.copytree(os.path.join(root, 'src'), os.path.join(scratch, 'src'))
            with open(os.path.join(scratch, 'src', 'platform', 'planted_read.cpp'), 'w', encoding='utf-8') as f:
                f.write('int planted() { return %s; }\n' % call)
            caught = [p for p in problems(scratch) if expected in p]
            print('self-test: %s: %s' % (call, 'caught' if caught else 'NOT caught'))
            failures += 0 if caught else 1
        finally:
            shutil.rmtree(scratch)
    return 1 if failures else 0


def main(argv):
    args = [a for a in argv if a != '--self-test']
    if len(args) != 1:
        print(__doc__)
        return 2
    if '--self-test' in argv:
        return self_test(args[0])
    found = problems(args[0])
    for p in found:
        print(p)
    print('check_param_defaults: %d problem(s)' % len(found))
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
