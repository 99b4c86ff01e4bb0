// Test-only module: evaluates an expression on a native thread that holds
// no interpreter lock (as an evaluation started after a call released the
// lock would), so the tests can show that a registered Python function is
// still called safely.  It has its own instance of the expression library,
// so it registers the names it evaluates in its own function table; the
// callables themselves live in lodax._registered_functions as usual.
#include <boost/python.hpp>
#include <memory>
#include <string>
#include <thread>

#include "lodax/expr_tree.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/common/python_functions.h"

namespace bp = boost::python;

namespace {

bp::object EvaluateOnThread(const std::string& text) {
  lodax::LodaxParser parser;
  std::unique_ptr<lodax::ExprTree> expr(parser.ParseExpressionText(text));
  if (!expr) RaisePython(PyExc_SyntaxError, "Unable to parse string into a Lodax.");
  lodax::Value value;
  bool ok = false;
  Py_BEGIN_ALLOW_THREADS
  std::thread evaluator([&] {
    lodax::EvalContext context;
    ok = expr->EvaluateInState(context, value);
  });
  evaluator.join();
  Py_END_ALLOW_THREADS
  if (!ok) RaisePython(PyExc_RuntimeError, "evaluation failed");
  return convert_value_to_python(value);
}

}  // namespace

BOOST_PYTHON_MODULE(lodax_thread_test) {
  bp::def("register", &RegisterPythonFunction);
  bp::def("evaluate_on_thread", &EvaluateOnThread);
}
