# Python functions registered with lodax.register and called from
# expressions.
import os
import subprocess
import sys
import threading

import pytest

import lodax


def test_positional_keyword_and_state_arguments():
    calls = []

    def collect(*args, **kwargs):
        calls.append((args, kwargs))
        return len(args)

    lodax.register(collect, "pycollect")
    record = lodax.Lodax('[ x = 4; y = pycollect(1, "s", { 2, 3 }, x + 1) ]')
    assert record.eval("y") == 4
    args, kwargs = calls[-1]
    assert args[:3] == (1, "s", [2, 3])
    assert isinstance(args[3], lodax.ExprTree) and repr(args[3]) == "x + 1"
    assert isinstance(kwargs["state"], lodax.Lodax) and kwargs["state"]["x"] == 4
    assert lodax.ExprTree("pycollect()").eval() == 0
    assert calls[-1] == ((), {})


def test_state_keyword_rules():
    seen = {}

    def named(a, state=None):
        seen["named"] = state
        return 0

    def keyword_only(a, *, state):
        seen["keyword_only"] = state
        return 0

    def plain(a):
        seen["plain"] = a
        return 0

    for function in (named, keyword_only, plain):
        lodax.register(function, "py_" + function.__name__)
    record = lodax.Lodax("[ v = 7; n = py_named(1); k = py_keyword_only(1); p = py_plain(1) ]")
    assert record.eval("n") == 0
    assert seen["named"]["v"] == 7
    with pytest.raises(TypeError):
        record.eval("k")
    assert "keyword_only" not in seen
    record.eval("p")
    assert seen["plain"] == 1


def test_name_defaults_to_the_callable_name():
    def double(x):
        return 2 * x

    lodax.register(double)
    assert lodax._registered_functions["double"] is double
    assert lodax.ExprTree("double(21)").eval() == 42
    anonymous = lambda: "anonymous"  # noqa: E731
    lodax.register(anonymous)
    assert lodax._registered_functions["<lambda>"] is anonymous


def test_failures_become_error_values_with_the_python_error_kept():
    def boom(x):
        raise ArithmeticError("boom %d" % x)

    lodax.register(boom)
    lodax.register(lambda: None, "pynone")
    lodax.register(len, "pybuiltin")
    record = lodax.Lodax("[ b = boom(3); guarded = isError(boom(3)) ]")
    with pytest.raises(ArithmeticError, match="^boom 3$"):
        record.eval("b")
    with pytest.raises(ArithmeticError):
        record.eval("guarded")
    with pytest.raises(TypeError, match=r"^Unknown Lodax value type\.$"):
        lodax.ExprTree("pynone()").eval()
    with pytest.raises(AttributeError):
        lodax.ExprTree('pybuiltin("abc")').eval()
    with pytest.raises(KeyError):
        lodax.ExprTree("BOOM(1)").eval()  # the table finds it, the dict does not
    # A second call in the same evaluation does not run while the first
    # call's exception is pending; the caller gets the first exception.
    calls = []

    def counted(x):
        calls.append(x)
        raise ArithmeticError("boom %d" % x)

    lodax.register(counted)
    with pytest.raises(ArithmeticError, match="^boom 1$"):
        lodax.Lodax("[ a = counted(1); b = counted(2); c = a + b ]").eval("c")
    assert calls == [1]
    assert lodax.ExprTree("isError(counted)").eval() is False  # nothing left pending


def test_results_that_refer_into_their_conversion_outlive_the_call():
    lodax.register(lambda: [1, {"k": "v"}, [2, 3]], "pylist")
    lodax.register(lambda: {"a": 1, "b": [4]}, "pyrecord")
    listed = lodax.ExprTree("pylist()").eval()
    assert listed[0] == 1 and listed[1]["k"] == "v" and listed[2] == [2, 3]
    assert lodax.ExprTree("size(pylist())").eval() == 3
    assert lodax.ExprTree("pylist()[1].k").eval() == "v"
    assert lodax.ExprTree("pyrecord().b").eval() == [4]
    record = lodax.ExprTree("pyrecord()").eval()
    assert dict(record.items()) == {"a": 1, "b": [4]}


def test_registration_replaces_and_earlier_trees_keep_their_handler():
    early = lodax.ExprTree("pylater(1)")
    lodax.register(lambda x: x + 1, "pylater")
    assert early.eval() == lodax.Value.Error  # no pending error either
    assert lodax.ExprTree("pylater(1)").eval() == 2
    lodax.register(lambda x: x + 100, "pylater")
    assert lodax.ExprTree("pylater(1)").eval() == 101


def test_called_from_several_python_threads():
    lodax.register(lambda x: x * 3, "pytriple")
    results = []

    def work():
        for i in range(200):
            results.append(lodax.ExprTree("pytriple(%d)" % i).eval())

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == sorted(3 * i for i in range(200) for _ in range(4))


def test_called_from_a_native_thread_without_the_interpreter_lock():
    import lodax_thread_test
    calls = []

    def record_thread(x):
        calls.append(threading.get_ident())
        return x * 2

    lodax_thread_test.register(record_thread, "pyonthread")
    assert lodax_thread_test.evaluate_on_thread("pyonthread(21)") == 42
    assert calls and calls[0] != threading.get_ident()

    lodax_thread_test.register(lambda: 1 // 0, "pyfailsonthread")
    assert lodax_thread_test.evaluate_on_thread("pyfailsonthread()") == lodax.Value.Error


# A registered function that changes the very record under evaluation. Each
# case runs in a child interpreter of its own with freed memory scribbled
# over (MALLOC_PERTURB_), so a walk into a dropped tree ends that child with
# a signal instead of passing by luck or taking the test run down with it.
RECORD_CHANGE_CHILD = r"""
import sys
import lodax

text, name, change, how = sys.argv[1:5]

def pychange():
    exec(change, {"rec": rec, "lodax": lodax})
    return 1

lodax.register(pychange)
rec = lodax.Lodax(text)
if how == "eval":
    value = rec.eval(name)
elif how == "lookup":
    value = rec.lookup(name).eval()
else:
    value = rec.flatten(lodax.ExprTree(name))
if isinstance(value, lodax.Lodax):
    value = dict(value.items())
print(repr(value))
print(repr(sorted((k, repr(v)) for k, v in rec.items())))
"""


@pytest.mark.parametrize("text, name, change, how, value, after", [
    ("[ a = pychange() + b; b = 2 ]", "a", 'del rec["a"]', "eval", 3, [("b", "2")]),
    ("[ a = pychange() + b; b = 2 ]", "a", 'rec["a"] = 7', "eval", 3,
     [("a", "7"), ("b", "2")]),
    ("[ a = pychange() + b; b = 2 ]", "a", 'rec.update({"a": 7, "b": 30})', "eval", 31,
     [("a", "7"), ("b", "30")]),
    ("[ a = pychange() + b; b = 2 ]", "a", 'rec.update(lodax.Lodax("[ a = 8; b = 40 ]"))',
     "eval", 41, [("a", "8"), ("b", "40")]),
    # The tree dropped is one a reference led to, not the one asked for.
    ("[ a = b * 10; b = pychange() + 1 ]", "a", 'del rec["b"]', "eval", 20,
     [("a", "b * 10")]),
    ("[ a = b * 10; b = pychange() + 1 ]", "a", 'del rec["b"]', "lookup", 20,
     [("a", "b * 10")]),
    ("[ a = b * 10; b = pychange() + 1 ]", "a + 0", 'del rec["b"]', "flatten", 20,
     [("a", "b * 10")]),
    # The value refers into the dropped tree and is read after evaluation.
    ("[ a = pychange() == 1 ? { 1, 2 } : {} ]", "a", 'del rec["a"]', "eval", [1, 2], []),
    ("[ a = pychange() == 1 ? [ x = 5 ] : [] ]", "a", 'rec["a"] = 0', "eval", {"x": 5},
     [("a", "0")]),
    ("[ a = pychange() == 1 ? { 1, 2 } : {} ]", "a", 'del rec["a"]', "lookup", [1, 2], []),
])
def test_function_that_changes_the_record_under_evaluation(text, name, change, how, value,
                                                           after):
    env = dict(os.environ, MALLOC_PERTURB_="165")
    child = subprocess.run([sys.executable, "-c", RECORD_CHANGE_CHILD, text, name, change, how],
                           env=env, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert lines == [repr(value), repr(after)]
