"""Chains of binary operators at one level, as a pool's tooling writes them
(a requirements list of every allowed machine), of any length: parsed,
evaluated, flattened, written, pickled and matched by a fresh interpreter,
so that a stack overflow fails the test instead of ending the run."""
import textwrap

import pytest

CHILD = textwrap.dedent('''
    import pickle
    import lodax

    terms = {terms}
    shapes = {{
        "sum": (" + ".join(["x"] + ["1"] * (terms - 1)), terms + 1),
        "mixed": ("x" + "".join(" - 3" if i % 2 else " + 2" for i in range(1, terms)),
                  2 + sum(-3 if i % 2 else 2 for i in range(1, terms))),
        "machines": (" || ".join('Machine == "m%d"' % i for i in range(terms)), True),
        "and": (" && ".join(["x >= 2"] + ["x =?= 2"] * (terms - 1)), True),
        "or": (" || ".join(["undefined"] + ["false"] * (terms - 2) + ["x == 2"]), True),
    }}
    machine = lodax.Lodax({{"x": 2, "Machine": "m%d" % (terms - 1), "Requirements": True}})
    for label, (text, expected) in shapes.items():
        expr = lodax.ExprTree(text)
        assert expr.eval(machine) == expected, label
        again = lodax.ExprTree(repr(expr))
        assert again.sameAs(expr), label
        assert pickle.loads(pickle.dumps(expr)).sameAs(expr), label
        assert machine.flatten(expr) == expected, label
        residual = lodax.Lodax().flatten(expr)
        if isinstance(residual, lodax.ExprTree):
            assert residual.eval(machine) == expected, label
            assert lodax.ExprTree(repr(residual)).sameAs(residual), label
        record = lodax.Lodax({{"Requirements": expr}})
        copy = pickle.loads(pickle.dumps(record))
        assert copy.lookup("Requirements").sameAs(expr), label
        assert copy.eval("Requirements") == lodax.Lodax(str(record)).eval("Requirements")
        if expected is True:
            job = lodax.Lodax({{"Requirements": lodax.ExprTree(text.replace("x", "TARGET.x")
                                                                  .replace("Machine", "TARGET.Machine"))}})
            assert job.matches(machine), label
            assert job.symmetricMatch(machine), label
    print("chains of", terms, "terms: ok")
''')


@pytest.mark.parametrize("terms", [10, 5001, 100000])
def test_chains_of_any_length_in_every_operation(run_python, terms):
    child = run_python(CHILD.format(terms=terms))
    assert child.returncode == 0, child.stderr[-4000:]
    assert child.stdout.strip() == "chains of %d terms: ok" % terms


TALL = textwrap.dedent('''
    import pickle
    import lodax

    expr = lodax.Attribute("x")
    for _ in range(6000):
        expr = expr + 1
    record = lodax.Lodax({"x": 1, "t": expr})
    assert record.eval("t") == 6001
    assert lodax.ExprTree(repr(expr)).sameAs(expr)
    assert pickle.loads(pickle.dumps(expr)).sameAs(expr)
    assert pickle.loads(pickle.dumps(record)).eval("t") == 6001
    assert record.flatten(expr) == 6001
    # Leaning right is nesting: its text would need a parenthesis a level.
    nested = lodax.Attribute("x")
    for _ in range(1000):
        nested = 1 - nested
    assert lodax.ExprTree(repr(nested)).eval({"x": 1}) == nested.eval({"x": 1})
    try:
        1 - nested
    except ValueError as error:
        print(error)
''')


def test_a_tree_built_tall_reads_back_and_deep_nesting_is_refused(run_python):
    child = run_python(TALL)
    assert child.returncode == 0, child.stderr[-4000:]
    assert child.stdout.strip() == "Lodax expression nested too deeply to be written as text."
