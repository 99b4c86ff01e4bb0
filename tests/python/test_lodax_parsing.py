# Reading records from strings, files and line iterators: parseAds,
# parseOne, parseNext, the deprecated forms and the three iterators.
import errno
import gc
import io
import os
import subprocess
import sys
import warnings
import weakref

import pytest

import lodax

New, Old, Auto = lodax.Parser.New, lodax.Parser.Old, lodax.Parser.Auto

NEW_TEXT = "  \n[ a = 1; b = \"x\" ]\n// between\n[ a = 2 ]\n\n"
OLD_TEXT = "# first\na = 1\nb = \"x\"\n\n\na = 2\n"


def attrs(records):
    return [dict(r.items()) for r in records]


def write(tmp_path, text, name="records"):
    path = tmp_path / name
    path.write_bytes(text.encode())
    return path


@pytest.mark.parametrize("text,parser,expected", [
    (NEW_TEXT, Auto, [{"a": 1, "b": "x"}, {"a": 2}]),
    (NEW_TEXT, New, [{"a": 1, "b": "x"}, {"a": 2}]),
    (OLD_TEXT, Auto, [{"a": 1, "b": "x"}, {"a": 2}]),
    (OLD_TEXT, Old, [{"a": 1, "b": "x"}, {"a": 2}]),
    ("/* comment */ [ c = 3 ]", Auto, [{"c": 3}]),
    ("", Auto, []),
    ("   \n\t", Auto, []),
    # Old syntax: skipped lines, blanks around names, a bare word.
    ("\n\n1 = 2\n[ x\n _n  =   3 + 1\n'q' = 2\nx\n", Old,
     [{"_n": None, "'q'": 2, "x": None}]),
])
def test_parse_ads_over_strings(text, parser, expected):
    records = list(lodax.parseAds(text, parser))
    assert [set(k.lower() for k in e) for e in expected] == \
        [set(k.lower() for k in r.keys()) for r in records]
    for want, got in zip(expected, records):
        for name, value in want.items():
            if value is not None:
                assert got[name] == value


class TextSubclass(str):
    pass


# The text is read where Python keeps it: str (through its UTF-8 form),
# bytes and their subclasses give the records a copy of the text would.
@pytest.mark.parametrize("text,parser,expected", [
    ('[ a = "d\u00e9j\u00e0 \u2713"; b = 1 ]', Auto, [{"a": "d\u00e9j\u00e0 \u2713", "b": 1}]),
    ('[ a = "\u00e9" ]'.encode(), New, [{"a": "\u00e9"}]),
    (b"  [ a = 1 ]\n// c\n[ a = 2 ]", Auto, [{"a": 1}, {"a": 2}]),
    (b"a = 1\n\nb = 2\n", Auto, [{"a": 1}, {"b": 2}]),
    (TextSubclass("[ a = 1 ] [ b = 2 ]"), Auto, [{"a": 1}, {"b": 2}]),
    # The first NUL ends the text, also inside a record or a comment, after
    # blanks, at its start, and before a comment's end or its line's.
    ("[ a = 1 ]\0[ a = 2 ]", New, [{"a": 1}]),
    (b"[ a = 1 ] /* \0 */ [ a = 2 ]", New, [{"a": 1}]),
    ("[ a = 1 ] /*\0*/ [ a = 2 ] /* */", New, [{"a": 1}]),
    ("[ a = 1 ] // \0\n[ a = 2 ]\n", New, [{"a": 1}]),
    ("[ a = 1 ] //\0\n[ a = 2 ]", New, [{"a": 1}]),
    (b"[ a = 1 ]  \n\t\0  [ a = 2 ]", New, [{"a": 1}]),
    ("\0[ a = 2 ]", New, []),
    ("  \0\n[ a = 2 ]", New, []),
    ("[ a = 1 ] /* x */ // y\n\0[ a = 2 ]", New, [{"a": 1}]),
    ("[ a = 1 ] /* \0 [ a = 2 ] */ [ a = 3 ]", New, [{"a": 1}]),
    # A text that ends in comments, and a comment its own "/" does not close.
    ("[ a = 1 ] /* */ // z", New, [{"a": 1}]),
    ("[ a = 1 ] /*/ [ a = 2 ] */ [ a = 3 ]", New, [{"a": 1}, {"a": 3}]),
    ("[ a = 1 ] /* never closed", New, [{"a": 1}]),
    ("[ a = 1 ] // last line", New, [{"a": 1}]),
])
def test_parse_ads_reads_str_and_bytes_in_place(text, parser, expected):
    assert attrs(lodax.parseAds(text, parser)) == expected


# A NUL where a record goes on, or after a lone "/", cuts the record short:
# the records before it are read, then the error.
@pytest.mark.parametrize("text,before", [
    ("[ a = 1 ] /\0/ x", [{"a": 1}]),
    ("[ a = 1 ] /\0", [{"a": 1}]),
    ("[ a = 1; \0 b = 2 ]", []),
    (b"[ a = 1 ] [ b = \0 ]", [{"a": 1}]),
])
def test_parse_ads_text_cut_by_a_nul(text, before):
    records = lodax.parseAds(text, New)
    assert [dict(next(records).items()) for _ in before] == before
    with pytest.raises(ValueError, match="Unable to parse input stream"):
        next(records)


def test_parse_ads_text_errors():
    with pytest.raises(UnicodeEncodeError):
        lodax.parseAds('[ a = "\ud800" ]', New)
    with pytest.raises(ValueError):
        list(lodax.parseAds("[ a = 1 ]\n[ a = ", New))


def test_string_iterator_outlives_its_text():
    # Made at run time, so nothing but the caller and the iterator holds it.
    text = "".join('[ n = %d; s = "%s" ]\n' % (i, "x" * i) for i in range(200))
    it = lodax.parseAds(text, New)
    first = next(it)
    del text
    gc.collect()
    rest = list(it)
    assert [r["n"] for r in [first] + rest] == list(range(200))
    assert [r["s"] for r in rest] == ["x" * i for i in range(1, 200)]


# Records read in one call share the texts their strings repeat: each
# must still read what it reads alone, escapes, long texts, strings in
# lists and nested records, comments and all, and keep it when another
# record sharing the text is changed or freed.
SHARED_TEXT_RECORDS = [
    '[ a = "Free"; b = "free"; c = "Free"; d = "" ]',
    '[ a = "ab"; b = "abc"; c = "a"; d = "abc"; e = "" ]',
    r'[ a = "x\ny"; b = "x\\ny"; c = "x\"y"; d = "x\ty" ]',
    '[ a = "x" "y"; b = "xy"; c = "x" ]',
    '[ a = "%s"; b = "%s"; c = "%sz" ]' % ("q" * 64, "q" * 65, "q" * 65),
    '[ a = {"Free", "ab", ""}; b = [ c = "abc"; d = {"xy"} ]; e = "Free" + x ]',
    '[ a = "12345678"; b = "123456781"; c = "1234567"; d = "12345678 " ]',
    '[ a = "d\u00e9j\u00e0"; b = "déjà"; c = "deja" ]',
    '[ a = 1; b = 1K; c = 2.5e3; d = -7; e = true; f = undefined; g = "Free" ]',
    '[ a = "Free"; b = /* "Busy" */ "Busy"; c = "Busy" // "x"\n ]',
    # More texts than are kept, so that texts meet where they are kept:
    # prefixes of each other, and texts of one length.
    "[ %s ]" % "; ".join('p%d = "%s"' % (k, "q" * k) for k in range(80)),
    "[ %s ]" % "; ".join('n%d = "%04d"' % (i, i) for i in range(300)),
    '[ a = "Free"; b = "Busy"; c = "x" ]',
]


def test_records_read_together_read_what_each_reads_alone():
    text = "\n".join(SHARED_TEXT_RECORDS * 3) + "\n"
    together = list(lodax.parseAds(text, New))
    alone = [next(lodax.parseAds(one, New)) for one in SHARED_TEXT_RECORDS * 3]
    assert [list(r.keys()) for r in together] == [list(r.keys()) for r in alone]
    assert [repr(r) for r in together] == [repr(r) for r in alone]
    assert [[repr(r.eval(k)) for k in r.keys()] for r in together] == \
        [[repr(r.eval(k)) for k in r.keys()] for r in alone]
    # Changed and freed records leave the others' texts as they were.
    together[0]["a"] = "Busy"
    del together[1:5]
    gc.collect()
    count = len(SHARED_TEXT_RECORDS)
    assert together[0]["a"] == "Busy"
    assert together[count - 4]["a"] == "Free" and together[2 * count - 4]["a"] == "Free"
    assert together[-1]["b"] == "Busy" and together[-5]["g"] == "Free"


# Records whose expression texts repeat, byte for byte or nearly.
REPEATED_EXPRESSION_RECORDS = [
    '[ a = x + 1; b = { "s", y }; c = TARGET.c <= MY.c; d = strcat("p", y); x = 1 ]',
    '[ a = x + 1; b = { "s", y }; c = TARGET.c <= MY.c ; d = strcat("p", y); x = 2 ]',
    '[ a = x + 12; b = { "s", y } ; c = TARGET.c <= MY.d; d = strcat("p", x); x = 3 ]',
    '[ a = x + 1]',
    '[ y = "q"; a = x + 1; b = { "s", y }; x = 4 ]',
]


def test_records_with_repeated_expressions_read_what_each_reads_alone():
    text = "\n".join(REPEATED_EXPRESSION_RECORDS * 4) + "\n"
    together = list(lodax.parseAds(text, New))
    alone = [next(lodax.parseAds(one, New)) for one in REPEATED_EXPRESSION_RECORDS * 4]
    assert [repr(r) for r in together] == [repr(r) for r in alone]
    assert [[repr(r.eval(k)) for k in r.keys()] for r in together] == \
        [[repr(r.eval(k)) for k in r.keys()] for r in alone]
    # Each record owns its trees: one changed, the others read as before.
    together[5].lookup("b").eval()
    together[5]["a"] = lodax.ExprTree("x + 5")
    del together[6]
    gc.collect()
    assert together[5].eval("a") == 6
    assert [r.eval("a") for r in together[-4:]] == [3, 15, lodax.Value.Undefined, 5]
    assert [repr(r["a"]) for r in together[-4:]] == ["x + 1", "x + 12", "x + 1", "x + 1"]


def record_text(count, base):
    # count attributes a0 .. a(count-1), each the one before plus one,
    # and a list of lists.
    names = ["a%d = %s" % (i, base if i == 0 else "a%d + 1" % (i - 1)) for i in range(count)]
    return "[ " + "; ".join(names + ['l = { a0, "x", { %d, { } } }' % base]) + " ]\n"


@pytest.mark.parametrize("count", [1, 61, 300])
def test_records_read_then_grown_copied_and_freed_stay_whole(tmp_path, count):
    # Each record sits with its table beside its nodes once read (a large
    # table aside); records of many attributes, grown past their room,
    # copied, and freed in any order keep what their text says.
    text = "".join(record_text(count, base) for base in range(40))
    path = write(tmp_path, text)
    with open(path) as f:
        from_file = list(lodax.parseAds(f, New))
    records = list(lodax.parseAds(text)) + from_file
    expected = [dict(("a%d" % i, base + i) for i in range(count)) for base in range(40)] * 2
    for record, want in zip(records, expected):
        assert len(record) == count + 1
        assert {k: record.eval(k) for k in want} == want
        assert repr(record.eval("l")) == "[a0, 'x', [%d, []]]" % want["a0"]
    copies = [lodax.Lodax(dict(r.items())) for r in records[::3]]
    for record in records[::2]:
        for i in range(200):
            record["b%d" % i] = lodax.ExprTree("a0 + %d" % i)
        del record["a0"]
        record["a0"] = -1
        assert record.eval("b199") == 198 and record.eval("a%d" % (count - 1)) == count - 2
    del records[::2]
    gc.collect()
    for record in records:
        assert record.eval("a%d" % (count - 1)) == record.eval("a0") + count - 1
    del records
    gc.collect()
    assert [c.eval("a%d" % (count - 1)) - c.eval("a0") for c in copies] == [count - 1] * len(copies)


def test_old_syntax_line_forms():
    (record,) = lodax.parseAds("  n   =   a + 1  \nx\n", Old)
    assert repr(record.lookup("n")) == "a + 1"
    assert repr(record.lookup("x")) == "x"


@pytest.mark.parametrize("parser", [Auto, New, Old])
def test_parse_ads_over_files(tmp_path, parser):
    text = OLD_TEXT if parser == Old else NEW_TEXT
    if parser == Auto:
        text = OLD_TEXT
    path = write(tmp_path, text)
    for mode, buffering in (("r", -1), ("rb", -1), ("rb", 0)):
        with open(path, mode, buffering=buffering) as f:
            assert attrs(lodax.parseAds(f, parser)) == [{"a": 1, "b": "x"}, {"a": 2}]


def test_iterators_stay_finished():
    for it in (lodax.parseAds("[a=1]"), lodax.parseAds("a=1\n", Old),
               lodax.parseAds(io.StringIO("a=1\n"), Old)):
        assert len(list(it)) == 1
        for _ in range(2):
            with pytest.raises(StopIteration, match="^All ads processed$"):
                next(it)


@pytest.mark.parametrize("text", ["[ a = 1 ] garbage [ b = 2 ]", "[ a = 1 ] [ b = "])
def test_unparsable_record_is_an_error_not_an_end(tmp_path, text):
    it = lodax.parseAds(text, New)
    assert next(it)["a"] == 1
    with pytest.raises(ValueError, match=r"^Unable to parse input stream into a Lodax\.$"):
        next(it)
    with open(write(tmp_path, text)) as f:
        it = lodax.parseAds(f, New)
        assert next(it)["a"] == 1
        with pytest.raises(ValueError, match=r"^Unable to parse input stream into a Lodax\.$"):
            next(it)


def test_parse_one_merges_records():
    merged = lodax.parseOne("[ a = 1 ] [ a = 2; b = 3 ]")
    assert dict(merged.items()) == {"a": 2, "b": 3}
    assert len(lodax.parseOne("")) == 0
    assert dict(lodax.parseOne("a = 1\n\nb = 2\n").items()) == {"a": 1, "b": 2}


def test_parse_next_on_a_string_returns_its_first_record():
    for _ in range(2):
        assert lodax.parseNext("[ a = 1 ] [ a = 2 ]")["a"] == 1
    with pytest.raises(StopIteration, match="^All ads processed$"):
        lodax.parseNext("  ")


@pytest.mark.parametrize("text,parser", [(NEW_TEXT + "[ a = 3 ]\n", New),
                                         (OLD_TEXT + "\na = 3\n", Old),
                                         (NEW_TEXT + "[ a = 3 ]\n", Auto),
                                         (OLD_TEXT + "\na = 3\n", Auto)])
def test_parse_next_advances_a_file(tmp_path, text, parser):
    path = write(tmp_path, text)
    with open(path) as f:
        assert [lodax.parseNext(f, parser)["a"] for _ in range(3)] == [1, 2, 3]
        with pytest.raises(StopIteration):
            lodax.parseNext(f, parser)


def test_parse_next_and_python_reads_share_one_position(tmp_path):
    # Python reads ahead into its own buffer; the parser must start where
    # Python's reading stands, and leave Python right after the record.
    path = write(tmp_path, "header line\n[ a = 1 ] tail of line\n[ a = 2 ]\n[ a = 3 ]\n")
    for mode in ("r", "rb"):
        with open(path, mode) as f:
            assert f.readline().strip() in ("header line", b"header line")
            assert lodax.parseNext(f, New)["a"] == 1
            assert f.readline().strip() in ("tail of line", b"tail of line")
            it = lodax.parseAds(f, New)
            assert next(it)["a"] == 2
            assert f.read(1) in ("\n", b"\n")
            assert next(it)["a"] == 3
            with pytest.raises(StopIteration):
                next(it)


def test_descriptor_numbers_are_streams(tmp_path):
    path = write(tmp_path, "[ a = 1 ]\n[ a = 2 ]\n")
    fd = os.open(path, os.O_RDONLY)
    try:
        assert lodax.parseNext(fd, New)["a"] == 1
        assert os.read(fd, 1) == b"\n"
        assert lodax.parseNext(fd, New)["a"] == 2
        os.lseek(fd, 0, os.SEEK_SET)
        with pytest.warns(DeprecationWarning):
            assert lodax.parse(fd)["a"] == 1
    finally:
        os.close(fd)


def test_pipes_are_read_without_reading_past_a_record():
    r, w = os.pipe()
    os.write(w, b"[ a = 1 ]\n[ a = 2 ]\n")
    os.close(w)
    with os.fdopen(r, "rb", buffering=0) as f:
        with pytest.raises(ValueError, match="Stream cannot rewind; must explicitly chose either "
                                             "old or new Lodax parser.  Auto-detection not available."):
            lodax.parseAds(f)
        assert lodax.parseNext(f, New)["a"] == 1
        assert lodax.parseNext(f, New)["a"] == 2


def test_input_kind_errors():
    with pytest.raises(ValueError, match="^Unable to determine if input is old or new lodax$"):
        lodax.parseAds(["a = 1\n"])
    assert attrs(lodax.parseAds(["a = 1\n", "\n", "b = 2\n"], Old)) == [{"a": 1}, {"b": 2}]

    class NotIterator:
        def __iter__(self):
            return 5
    with pytest.raises(TypeError, match="^Source object is not iterable$"):
        lodax.parseAds(NotIterator(), Old)
    with pytest.raises(TypeError):
        lodax.parseAds(2.5, New)
    assert list(lodax.parseAds(None, New)) == []


def test_old_syntax_bad_line_keeps_the_iterator_going():
    it = lodax.parseAds("a = 1\nb = (\nc = 3\n", Old)
    with pytest.raises(ValueError, match=r"^b = \($"):
        next(it)
    assert dict(next(it).items()) == {"a": 1, "c": 3}


def test_parse_ads_keeps_its_input_alive(tmp_path):
    f = open(write(tmp_path, "[ a = 1 ]"))
    alive = weakref.ref(f)
    it = lodax.parseAds(f, New)
    del f
    gc.collect()
    assert alive() is not None
    assert next(it)["a"] == 1
    alive().close()
    del it
    gc.collect()
    assert alive() is None


def test_deprecated_forms(tmp_path):
    opened = open(write(tmp_path, "[ a = 1 ]"))
    cases = [
        (lambda: lodax.parse("[ a = 1 ] junk"), "parse(string) is deprecated; use parseOne, "
                                                "parseNext, or parseAds instead."),
        (lambda: lodax.parse(opened),
         "parse is deprecated; use parseOne, parseNext, or parseAds instead."),
        (lambda: lodax.parseOld("a = 1\n# c\n"), "parseOld is deprecated; use parseOne, "
                                                 "parseNext, or parseAds instead."),
        (lambda: next(lodax.parseOldAds("a = 1\n")), "parseOldAds is deprecated; use parseAds "
                                                     "instead."),
    ]
    for call, message in cases:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert call()["a"] == 1
        assert [(w.category, str(w.message)) for w in caught] == \
            [(DeprecationWarning, "Lodax Deprecation: " + message)]
    opened.close()


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_deprecated_forms_errors(tmp_path):
    with pytest.raises(SyntaxError, match=r"^Unable to parse string into a Lodax\.$"):
        lodax.parse("a = 1")
    with pytest.raises(SyntaxError, match=r"^Unable to parse input stream into a Lodax\.$"):
        with open(write(tmp_path, "junk")) as f:
            lodax.parse(f)
    with pytest.raises(ValueError, match="^$"):
        lodax.parseOld("a = 1\n\nb = 2\n")
    assert dict(lodax.parseOld("a = 1\n# c\nb = 2\n").items()) == {"a": 1, "b": 2}
    assert dict(lodax.parseOld(io.StringIO("a = 1\n")).items()) == {"a": 1}
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            lodax.parse("[ a = 1 ]")


def test_streams_left_to_a_foreign_function_are_released_safely(tmp_path):
    # Streams that the FILE conversion made but no function took over are
    # released at the latest when their thread ends, or at exit once the
    # interpreter is gone: neither may touch Python without its lock.
    path = write(tmp_path, "[ a = 1 ]")
    script = (
        "import threading, lodax, lodax_thread_test\n"
        "f = open(%r)\n"
        "def work():\n"
        "    assert lodax_thread_test.first_byte(f) == ord('[')\n"
        "t = threading.Thread(target=work); t.start(); t.join()\n"
        "assert lodax_thread_test.first_byte(f) == ord('[')\n"
        "print('done')\n" % str(path))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run(["/usr/bin/python3", "-c", script], env=env, capture_output=True, text=True)
    assert (run.returncode, run.stdout) == (0, "done\n"), run.stderr


def test_a_threads_pending_streams_go_before_its_join_returns(tmp_path):
    # A stream the FILE conversion made on a thread and no function took
    # over goes with the thread's Python state, before a join of the thread
    # returns: released later, from the thread's own end, it would take the
    # interpreter lock while the interpreter may be finishing, which ends
    # the thread in the middle of a destructor and aborts the process.
    path = write(tmp_path, "[ a = 1 ]")
    script = (
        "import threading, weakref, lodax, lodax_thread_test\n"
        "gone = threading.Event()\n"
        "def work():\n"
        "    f = open(%r)\n"
        "    weakref.finalize(f, gone.set)\n"
        "    assert lodax_thread_test.first_byte(f) == ord('[')\n"
        "    lodax_thread_test.hold_thread_end()\n"
        "t = threading.Thread(target=work); t.start(); t.join()\n"
        "print(gone.is_set())\n"
        "lodax_thread_test.release_held_threads()\n" % str(path))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run(["/usr/bin/python3", "-W", "ignore", "-c", script], env=env, capture_output=True,
                         text=True, timeout=120)
    assert (run.returncode, run.stdout) == (0, "True\n"), run.stderr


def closed_descriptor():
    fd = os.open(os.devnull, os.O_RDONLY)
    os.close(fd)
    return fd


@pytest.mark.parametrize("call", [
    lambda fd: list(lodax.parseAds(fd, New)),
    lambda fd: lodax.parseNext(fd, New),
    lambda fd: lodax.parseOne(fd, New),
])
@pytest.mark.parametrize("source, error", [
    (lambda tmp_path: closed_descriptor(), "EBADF"),
    (lambda tmp_path: os.open(tmp_path, os.O_RDONLY), "EISDIR"),
])
def test_read_errors_are_errors_not_the_end(tmp_path, call, source, error):
    fd = source(tmp_path)
    try:
        with pytest.raises(OSError) as raised:
            call(fd)
        assert raised.value.errno == getattr(errno, error)
        assert raised.value.strerror == os.strerror(raised.value.errno)
    finally:
        if error != "EBADF":
            os.close(fd)


def test_read_error_of_the_deprecated_file_form(tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        with pytest.warns(DeprecationWarning), pytest.raises(IsADirectoryError):
            lodax.parse(fd)
    finally:
        os.close(fd)


# The reader waits for a record that a Python thread writes only after the
# reader has asked for it; holding the interpreter lock while blocked in the
# read, the reader would wait for ever, so the child is given a time-out
# and a hang shows as a failure, not as a test run that never ends.
PIPE_WRITER_CHILD = r"""
import os, threading
import lodax

r, w = os.pipe()
asked = threading.Event()

def writer():
    os.write(w, b"[ a = 1 ]\n")
    asked.wait()
    os.write(w, b"[ a = 2 ]\n")
    os.close(w)

thread = threading.Thread(target=writer)
thread.start()
it = lodax.parseAds(r, lodax.Parser.New)
first = next(it)
asked.set()
rest = list(it)
thread.join()
print([first["a"]] + [record["a"] for record in rest])
"""


def test_a_python_thread_can_feed_the_pipe_being_read():
    child = subprocess.run([sys.executable, "-c", PIPE_WRITER_CHILD], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "[1, 2]\n"


# A second call on an iterator that waits for input, the lock given up: it
# must be refused, not run the same parser at once.  In a child for the
# same reason as above.
REENTRY_CHILD = r"""
import os, threading, time
import lodax

def waiting_in_read(thread):
    with open("/proc/self/task/%d/syscall" % thread.native_id) as f:
        return f.read().split()[0] == "0"

r, w = os.pipe()
it = lodax.parseAds(r, lodax.Parser.New)
got = []
reader = threading.Thread(target=lambda: got.append(next(it)["a"]))
reader.start()
while not waiting_in_read(reader):
    time.sleep(0.001)
try:
    next(it)
except ValueError as error:
    got.append(str(error))
os.write(w, b"[ a = 5 ]")
os.close(w)
reader.join()
print(got)
"""


@pytest.mark.skipif(os.uname().machine != "x86_64", reason="read's system call number")
def test_an_iterator_waiting_for_input_is_not_entered_twice():
    child = subprocess.run([sys.executable, "-c", REENTRY_CHILD], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "['LodaxFileIterator already executing', 5]\n"


# A signal whose Python handler raises ends the wait for input with the
# handler's exception, so a reader blocked on a silent pipe can be
# interrupted (Ctrl-C); in a child, as a reader that cannot be interrupted
# would never end.
INTERRUPT_CHILD = r"""
import os, signal, threading, time
import lodax

class Interrupted(Exception):
    pass

def handler(signum, frame):
    raise Interrupted()

signal.signal(signal.SIGUSR1, handler)
main = threading.main_thread()

def waiting_in_read():
    with open("/proc/self/task/%d/syscall" % main.native_id) as f:
        return f.read().split()[0] == "0"

def interrupt():
    while not waiting_in_read():
        time.sleep(0.001)
    signal.pthread_kill(main.ident, signal.SIGUSR1)

r, w = os.pipe()
threading.Thread(target=interrupt).start()
try:
    lodax.parseNext(r, lodax.Parser.New)
except Interrupted:
    print("interrupted")
os.write(w, b"[ a = 3 ]")
os.close(w)
print(lodax.parseNext(r, lodax.Parser.New)["a"])
"""


@pytest.mark.skipif(os.uname().machine != "x86_64", reason="read's system call number")
def test_a_signal_handler_ends_the_wait_for_input():
    child = subprocess.run([sys.executable, "-c", INTERRUPT_CHILD], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "interrupted\n3\n"


# ---------------------------------------------------------------- where a parse failed

@pytest.mark.parametrize("parse,text,kind,message,offset", [
    (lodax.ExprTree, "1 +", SyntaxError, "Unable to parse string into a Lodax.", 3),
    (lodax.ExprTree, "foo(", SyntaxError, "Unable to parse string into a Lodax.", 4),
    (lodax.Lodax, "[ a = 1; b = ; ]", SyntaxError, "Unable to parse string into a Lodax.", 14),
    (lodax.parseOne, "[ a = 1; b = ; ]", ValueError, "Unable to parse input stream into a Lodax.", 14),
    (lodax.parseOne, "[ a = 1 ] [ b = (2 ]", ValueError, "Unable to parse input stream into a Lodax.", 20),
])
def test_a_parse_error_tells_where_the_parser_stopped(parse, text, kind, message, offset):
    # The message stays as it is; the place goes beside it, in a note and
    # (counted from 1, as Python's own syntax errors count) in `offset`.
    with pytest.raises(kind) as raised:
        parse(text)
    assert str(raised.value) == message
    assert raised.value.__notes__[0].startswith("parse error near offset %d" % offset)
    assert raised.value.offset == offset + 1


def test_a_parse_error_keeps_the_parsers_reason():
    with pytest.raises(SyntaxError) as raised:
        lodax.ExprTree("a ? b c")
    assert raised.value.__notes__ == ["parse error near offset 7: expected LEX_COLON, but got LEX_IDENTIFIER"]


@pytest.mark.parametrize("parse,text,note", [
    (lodax.ExprTree, "1 +", "parse error near offset 3"),
    (lodax.Lodax, "[ a = ; ]", "parse error near offset 7"),
    (lodax.parseOne, "[ a = ; ]", "parse error near offset 7"),
])
def test_a_parse_error_never_gives_an_earlier_parses_reason(parse, text, note):
    # A failure with a reason first; the second gives none of its own.
    with pytest.raises(SyntaxError):
        lodax.ExprTree("{1,")
    before = lodax.lastError()
    assert "LEX_CLOSE_BRACE" in before
    with pytest.raises((SyntaxError, ValueError)) as raised:
        parse(text)
    assert raised.value.__notes__ == [note]
    # The library's last error is still the one that happened.
    assert lodax.lastError() == before
