"""Python functions that the expressions of demo/pyfuncs_demo.cpp call
through python_invoke.  Every public name of a module that
LODAX_USER_PYTHON_MODULES allows is callable from expressions: keep such a
module to functions written for that purpose."""
import lodax as _lodax  # records arrive as lodax.Lodax: its types must be known


def greet(state):
    # A parameter named state receives a copy of the record being evaluated.
    return "hello %s, from Python" % state["Owner"]


def cost(rate, state):
    return state["Cpus"] * rate
