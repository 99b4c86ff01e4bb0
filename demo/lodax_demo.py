"""What the lodax Python module does: read records, evaluate and match
them, call a Python function from an expression, and pickle a record.
Every line says which record it shows."""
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
    print("machine %s, read from the old syntax (one attribute per line):" % machine["Name"],
          repr(machine))
    print("two job records, read from the bracketed syntax, matched both ways against %s"
          % machine["Name"])
    for job in lodax.parseAds(JOBS):
        verdict = "matches" if job.symmetricMatch(machine) else "does not match"
        print("  job of %s needing %d MB %s %s (it has %d MB)" % (
            job["Owner"], job["Memory"], verdict, machine["Name"], machine["Memory"]))

    # Literal arguments arrive as Python values; a function with a state
    # parameter also receives the record being evaluated.
    def cost(rate, state):
        return state["Cpus"] * rate + state["Memory"] // 1024

    lodax.register(cost)
    job = lodax.parseNext(io.StringIO(JOBS).read())
    owner = job["Owner"]
    job["Cost"] = lodax.ExprTree("cost(10)")
    print("job of %s, Cost = cost(10) calls a Python function (Cpus * 10 + Memory // 1024):"
          % owner, job.eval("Cost"))

    expr = lodax.Attribute("Memory") * 2 + 1
    print("job of %s, an expression built in Python:" % owner, repr(expr), "=", expr.eval(job))

    copy = pickle.loads(pickle.dumps(job))
    print("job of %s after pickling and unpickling:" % owner, repr(copy))
    text = 'say "hi"'
    quoted = lodax.quote(text)
    print("the text %s quoted as a string literal, then unquoted again:" % text)
    print("quoted text:", quoted, "and back:", lodax.unquote(quoted))


if __name__ == "__main__":
    main()
