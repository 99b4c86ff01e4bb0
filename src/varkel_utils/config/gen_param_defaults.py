#!/usr/bin/python3
"""Turns param_defaults.desc into the C++ tables of param_defaults.h.

Rows are sorted the way the lookups search them; a typed default's value is
computed here from its text when the text is a constant expression (numbers,
true/false, + - * / and parentheses), else it is 0.  The build fails on a
malformed row, a duplicate key or a range outside its type.

Build facts a default depends on (where the install puts a file) are
given as NAME=VALUE after the output and replace @NAME@ in the description.

usage: gen_param_defaults.py DESCRIPTION OUTPUT.cpp [NAME=VALUE...]
"""
import os
import re
import sys

TYPES = {'string': 0, 'int': 1, 'bool': 2, 'double': 3, 'long': 4}
RANGED, PATH = 0x10, 0x20
INT32 = (-2**31, 2**31 - 1)
INT64 = (-2**63, 2**63 - 1)


def fail(where, message):
    sys.exit('%s: %s' % (where, message))


def name_key(name):
    return bytes(c + 32 if 65 <= c <= 90 else c for c in name.encode())


def upto_key(name, end):
    # Lower case folded to upper; the end character ends the name.
    text = name.split(end, 1)[0].encode()
    return bytes(c - 32 if 97 <= c <= 122 else c for c in text)


def unquote(text, where):
    if len(text) < 2 or text[0] != '"' or text[-1] != '"':
        fail(where, 'the default text must be a quoted C string')
    out, i, body = [], 0, text[1:-1]
    while i < len(body):
        c = body[i]
        if c == '\\':
            i += 1
            if i >= len(body):
                fail(where, 'a lone backslash ends the text')
            out.append({'n': '\n', '\\': '\\', '"': '"', 't': '\t'}.get(body[i]) or fail(where, 'unknown escape'))
        elif c == '"':
            fail(where, 'an unescaped quote inside the text')
        else:
            out.append(c)
        i += 1
    return ''.join(out)


class Constant:
    """A recursive-descent evaluator of constant arithmetic; None when the
    text is anything else."""
    TOKEN = re.compile(r'\s*(?:(\d+\.\d*(?:[eE][-+]?\d+)?|\d+[eE][-+]?\d+|\.\d+(?:[eE][-+]?\d+)?)|(\d+)|([-+*/()])|(\S))')

    def __init__(self, text):
        self.tokens = []
        pos = 0
        text = text.strip()
        while pos < len(text):
            m = self.TOKEN.match(text, pos)
            if not m or m.group(4):
                raise ValueError
            if m.group(1):
                self.tokens.append(('num', float(m.group(1))))
            elif m.group(2):
                self.tokens.append(('num', int(m.group(2))))
            else:
                self.tokens.append(('op', m.group(3)))
            pos = m.end()
        self.i = 0

    @classmethod
    def value(cls, text):
        if text.strip().lower() in ('true', 'false'):
            return text.strip().lower() == 'true'
        try:
            parser = cls(text)
            if not parser.tokens:
                return None
            v = parser.sum()
            if parser.i != len(parser.tokens):
                return None
            return v
        except (ValueError, ZeroDivisionError, IndexError):
            return None

    def peek(self):
        return self.tokens[self.i] if self.i < len(self.tokens) else ('end', None)

    def sum(self):
        v = self.product()
        while self.peek() in (('op', '+'), ('op', '-')):
            op = self.tokens[self.i][1]
            self.i += 1
            w = self.product()
            v = v + w if op == '+' else v - w
        return v

    def product(self):
        v = self.unary()
        while self.peek() in (('op', '*'), ('op', '/')):
            op = self.tokens[self.i][1]
            self.i += 1
            w = self.unary()
            if op == '*':
                v = v * w
            elif isinstance(v, int) and isinstance(w, int):
                q = abs(v) // abs(w)
                v = q if (v >= 0) == (w >= 0) else -q
            else:
                v = v / w
        return v

    def unary(self):
        kind, tok = self.peek()
        if (kind, tok) == ('op', '-'):
            self.i += 1
            return -self.unary()
        if (kind, tok) == ('op', '+'):
            self.i += 1
            return self.unary()
        if (kind, tok) == ('op', '('):
            self.i += 1
            v = self.sum()
            if self.peek() != ('op', ')'):
                raise ValueError
            self.i += 1
            return v
        if kind == 'num':
            self.i += 1
            return tok
        raise ValueError


def typed_value(type_name, text, where):
    v = Constant.value(text)
    if v is None:
        return 0
    if type_name == 'bool':
        return 1 if (v if isinstance(v, bool) else v != 0) else 0
    if type_name in ('int', 'long'):
        if isinstance(v, float):
            v = int(v)
        lo, hi = INT32 if type_name == 'int' else INT64
        if not lo <= int(v) <= hi:
            fail(where, 'the default does not fit its type')
        return int(v)
    return float(v)


def substitute(line, facts, where):
    def fact(m):
        if m.group(1) not in facts:
            fail(where, 'no value given for @%s@' % m.group(1))
        return facts[m.group(1)]
    return re.sub(r'@(\w+)@', fact, line)


def parse(path, facts=None):
    main, subsystems, metaknobs = [], {}, {}
    section = main
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            where = '%s:%d' % (path, number)
            line = line.rstrip('\n')
            if not line.strip() or line.lstrip().startswith('#'):
                continue
            line = substitute(line, facts or {}, where)
            m = re.match(r'^\[(subsystem|metaknob) (\w+)\]$', line)
            if m:
                table = subsystems if m.group(1) == 'subsystem' else metaknobs
                section = table.setdefault(m.group(2), [])
                continue
            if section is not main and any(section is v for v in metaknobs.values()):
                m = re.match(r'^(\S+)\s+(".*")$', line)
                if not m:
                    fail(where, 'a metaknob row is NAME "BODY"')
                section.append({'key': m.group(1), 'type': 'string', 'text': unquote(m.group(2), where),
                                'range': None, 'path': False, 'where': where})
                continue
            fields = line.split(None, 4)
            if len(fields) == 2 and fields[1] == 'none':
                section.append({'key': fields[0], 'type': None, 'where': where})
                continue
            if len(fields) != 5 or fields[1] not in TYPES:
                fail(where, 'a row is KEY TYPE RANGE PATH "TEXT" or KEY none')
            key, type_name, rng, path_flag, text = fields
            row = {'key': key, 'type': type_name, 'text': unquote(text, where), 'range': None,
                   'path': path_flag == 'path', 'where': where}
            if path_flag not in ('path', '-'):
                fail(where, 'the path field is "path" or "-"')
            if rng != '-':
                lo, sep, hi = rng.partition('..')
                if not sep or type_name not in ('int', 'double', 'long'):
                    fail(where, 'a range is MIN..MAX on an int, double or long row')
                conv = float if type_name == 'double' else int
                row['range'] = (conv(lo), conv(hi))
            row['value'] = typed_value(type_name, row['text'], where)
            section.append(row)
    return main, subsystems, metaknobs


def sort_rows(rows, what):
    rows.sort(key=lambda r: name_key(r['key']))
    for a, b in zip(rows, rows[1:]):
        if name_key(a['key']) == name_key(b['key']):
            fail(b['where'], 'duplicate key %s in %s' % (b['key'], what))
    return rows


def c_string(text):
    out = []
    for ch in text:
        if ch == '\\':
            out.append('\\\\')
        elif ch == '"':
            out.append('\\"')
        elif ch == '\n':
            out.append('\\n')
        elif ch == '\t':
            out.append('\\t')
        elif ord(ch) < 32 or ord(ch) > 126:
            fail('output', 'only printable ASCII in default texts')
        elif ch == '?':
            out.append('\\?')  # no trigraphs
        else:
            out.append(ch)
    return '"' + ''.join(out) + '"'


def c_number(type_name, v):
    if type_name == 'double':
        if v == float('inf'):
            return 'HUGE_VAL'
        return repr(float(v))
    if type_name == 'long':
        return 'INT64_C(%d)' % v if v != INT64[0] else 'INT64_MIN'
    return 'INT32_C(%d)' % v if v != INT32[0] else 'INT32_MIN'


def emit_default(out, name, row):
    t = row['type']
    flags = TYPES[t] | (RANGED if row['range'] else 0) | (PATH if row['path'] else 0)
    head = '{%s, 0x%02xu}' % (c_string(row['text']), flags)
    if t == 'string':
        out.append('const ParamDefault %s = %s;' % (name, head))
    elif t == 'bool':
        out.append('const ParamDefaultBool %s = {%s, %s};' % (name, head, 'true' if row['value'] else 'false'))
    else:
        struct = {'int': 'ParamDefaultInt', 'double': 'ParamDefaultDouble', 'long': 'ParamDefaultLong'}[t]
        value = c_number(t, row['value'])
        if row['range']:
            lo, hi = (c_number(t, x) for x in row['range'])
            out.append('const %sRanged %s = {{%s, %s}, %s, %s};' % (struct, name, head, value, lo, hi))
        else:
            out.append('const %s %s = {%s, %s};' % (struct, name, head, value))


def emit_rows(defaults, array, rows, prefix):
    """Appends the rows' default records to defaults; answers the lines of
    the row array and the record names (None for a row without default)."""
    names = []
    for i, row in enumerate(rows):
        if row['type'] is None:
            names.append(None)
            continue
        name = '%s%d' % (prefix, i)
        emit_default(defaults, name, row)
        names.append(name)
    lines = ['const ParamTableRow %s[] = {' % array]
    for row, name in zip(rows, names):
        lines.append('    {%s, %s},' % (c_string(row['key']), '&' + name if name else 'nullptr'))
    lines.append('};')
    return lines, names


def main():
    desc, output = sys.argv[1], sys.argv[2]
    facts = dict(arg.split('=', 1) for arg in sys.argv[3:])
    rows, subsystems, metaknobs = parse(desc, facts)
    sort_rows(rows, 'the main table')
    defaults, private, public = [], [], []
    lines, _ = emit_rows(defaults, 'kParamDefaultRows', rows, 'd')
    public += lines
    public.append('const int32_t kParamDefaultCount = %d;' % len(rows))

    sub_names = sorted(subsystems, key=lambda s: upto_key(s, '.'))
    for n, sub in enumerate(sub_names):
        sort_rows(subsystems[sub], sub)
        lines, _ = emit_rows(defaults, 'kSub%d' % n, subsystems[sub], 's%d_' % n)
        private += lines
    public.append('const SubsysParamTable kSubsysParamTables[] = {')
    public += ['    {%s, kSub%d, %d},' % (c_string(s), n, len(subsystems[s])) for n, s in enumerate(sub_names)]
    public.append('};')
    public.append('const int32_t kSubsysParamTableCount = %d;' % len(sub_names))

    cat_names = sorted(metaknobs, key=lambda s: upto_key(s, ':'))
    flat = []
    for n, cat in enumerate(cat_names):
        sort_rows(metaknobs[cat], cat)
        lines, names = emit_rows(defaults, 'kKnob%d' % n, metaknobs[cat], 'k%d_' % n)
        private += lines
        flat += [(cat + ':' + r['key'], name) for r, name in zip(metaknobs[cat], names)]
    flat.sort(key=lambda f: name_key(f[0]))
    public.append('const MetaknobCategoryRow kMetaknobCategories[] = {')
    public += ['    {%s, kKnob%d, %d},' % (c_string(c), n, len(metaknobs[c])) for n, c in enumerate(cat_names)]
    public.append('};')
    public.append('const int32_t kMetaknobCategoryCount = %d;' % len(cat_names))
    public.append('const ParamTableRow kMetaknobFlatRows[] = {')
    public += ['    {%s, &%s},' % (c_string(k), n) for k, n in flat]
    public.append('};')
    public.append('const int32_t kMetaknobFlatCount = %d;' % len(flat))

    out = ['// Generated by gen_param_defaults.py from param_defaults.desc: do not edit.',
           '#include "varkel_utils/config/param_defaults.h"', '', '#include <cmath>', '#include <cstdint>', '',
           'namespace {', ''] + defaults + [''] + private + ['', '}  // namespace', ''] + public
    with open(output + '.tmp', 'w') as f:
        f.write('\n'.join(out) + '\n')
    os.replace(output + '.tmp', output)


if __name__ == '__main__':
    main()
