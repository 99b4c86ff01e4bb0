"""What the lodax Python module does: read records, evaluate and match
them, call a Python function from an expression, and pickle a record."""
import io
import pickle

import lodax

JOBS = """
[ Owner = "ana"; Cpus = 2; Memory = 2048; Requirements = TARGET.Memory >= MY.Memory ]
[ Owner = "ben"; Cpus = 8; Memory = 64000; Requirements = TARGET.Memory >= MY.Memory ]
"""

MACHINE_OLD_SYNTAX = """\
# one attribute per line, a blank line ends a record
Name = "node1"
Memory = 16384
Cpus = 8
Requirements = true
"""


def main():
    machine = lodax.parseOne(MACHINE_OLD_SYNTAX)
    print("machine (read from the old syntax):", repr(machine))
    for job in lodax.parseAds(JOBS):
        verdict = "matches" if job.symmetricMatch(machine) else "does not match"
        print("job of %s needing %d MB %s %s" % (job["Owner"], job["Memory"], verdict,
                                                 machine["Name"]))

    # Literal arguments arrive as Python values; a function with a state
    # parameter also receives the record being evaluated.
    def cost(rate, state):
        return state["Cpus"] * rate + state["Memory"] // 1024

    lodax.register(cost)
    job = lodax.parseNext(io.StringIO(JOBS).read())
    job["Cost"] = lodax.ExprTree("cost(10)")
    print("a Python function in an expression: Cost = cost(10) =", job.eval("Cost"))

    expr = lodax.Attribute("Memory") * 2 + 1
    print("an expression built in Python:", repr(expr), "=", expr.eval(job))

    copy = pickle.loads(pickle.dumps(job))
    print("after pickling:", repr(copy))
    text = 'say "hi"'
    quoted = lodax.quote(text)
    print("quoted text:", quoted, "and back:", lodax.unquote(quoted))


if __name__ == "__main__":
    main()
