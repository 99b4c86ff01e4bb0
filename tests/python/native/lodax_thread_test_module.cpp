// Test-only module: evaluates an expression on a native thread that holds
// no interpreter lock (as an evaluation started after a call released the
// lock would), so the tests can show that a registered Python function is
// still called safely.  It has its own instance of the expression library,
// so it registers the names it evaluates in its own function table; the
// callables themselves live in lodax._registered_functions as usual.  It
// also offers a function that reads a stream made by the FILE conversion
// without taking it over, and a way to hold a thread at its very end.
#include <boost/python.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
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
    Py_BEGIN_ALLOW_THREADS std::thread evaluator([&] {
        lodax::EvalContext context;
        ok = expr->EvaluateInState(context, value);
    });
    evaluator.join();
    Py_END_ALLOW_THREADS if (!ok) RaisePython(PyExc_RuntimeError, "evaluation failed");
    return convert_value_to_python(value);
}

// A function that takes a stream through the registered FILE conversion
// without taking the stream over, as a function of another module may.
int FirstByte(FILE* file) { return std::fgetc(file); }

// A thread that called HoldThreadEnd waits at its very end (after its
// Python state is gone, before what it made earlier is destroyed) until
// ReleaseHeldThreads, or a minute at most.
std::mutex g_held_mutex;
std::condition_variable g_held_released_cv;
bool g_held_released = false;

struct HeldThreadEnd {
    ~HeldThreadEnd() {
        std::unique_lock<std::mutex> lock(g_held_mutex);
        g_held_released_cv.wait_for(lock, std::chrono::minutes(1), [] { return g_held_released; });
    }
};

void HoldThreadEnd() {
    thread_local HeldThreadEnd held;
    (void)held;
}

void ReleaseHeldThreads() {
    {
        std::lock_guard<std::mutex> lock(g_held_mutex);
        g_held_released = true;
    }
    g_held_released_cv.notify_all();
}

}  // namespace

BOOST_PYTHON_MODULE(lodax_thread_test) {
    bp::def("register", &RegisterPythonFunction);
    bp::def("evaluate_on_thread", &EvaluateOnThread);
    bp::def("first_byte", &FirstByte);
    bp::def("hold_thread_end", &HoldThreadEnd);
    bp::def("release_held_threads", &ReleaseHeldThreads);
}
