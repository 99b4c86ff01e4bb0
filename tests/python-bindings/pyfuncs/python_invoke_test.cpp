// The Python function library in a host: this program links the body with
// its symbols exported, fills the configuration, loads the library with
// dlopen, registers the rows its entry returns and evaluates expressions
// that call python_invoke.  The Python functions are written into a scratch
// folder that PYTHONPATH names, before the library starts the interpreter.
//
// The host does not link the interpreter; the few interpreter calls the
// tests make to look at its state are found through the library's handle.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "varkel_utils/config/param_info.h"

namespace {

namespace fs = std::filesystem;

const char kSampleModule[] = R"(import lodax

def double(x):
    return 2 * x

def describe(*args):
    return ",".join(type(a).__name__ for a in args)

def fail():
    raise RuntimeError("sample failure")

def owner(state):
    return state.eval("Owner")

def has_state(**keywords):
    return "state" in keywords

def keyword_only(*, state=None):
    return state is not None

def nothing():
    return None

def _hidden():
    return 1
)";

const char kOtherModule[] = R"(def echo(x):
    return x
)";

const char kPreimportedModule[] = R"(def ready():
    return True
)";

const char kBrokenModule[] = R"(raise ImportError("this module never imports")
)";

// The interpreter calls the tests use, from the library's own handle.
struct Interpreter {
    int (*ensure)() = nullptr;
    void (*release)(int) = nullptr;
    void* (*error_pending)() = nullptr;
    void* (*module_table)() = nullptr;
    void* (*dict_item)(void*, const char*) = nullptr;

    bool ErrorPending() const {
        int lock = ensure();
        bool pending = error_pending() != nullptr;
        release(lock);
        return pending;
    }
    bool Imported(const char* name) const {
        int lock = ensure();
        bool found = dict_item(module_table(), name) != nullptr;
        release(lock);
        return found;
    }
};

fs::path scratch;
void* library = nullptr;
void (*preimport)() = nullptr;
Interpreter python;

template <typename F>
void Find(F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(library, name));
    ASSERT_NE(function, nullptr) << name << ": " << dlerror();
}

void WriteModule(const char* name, const char* text) { std::ofstream(scratch / name) << text; }

class PythonInvoke : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/pyfuncs-host-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        scratch = folder;
        WriteModule("pyfuncs_sample.py", kSampleModule);
        WriteModule("pyfuncs_other.py", kOtherModule);
        WriteModule("pyfuncs_broken.py", kBrokenModule);
        WriteModule("pyfuncs_preimported.py", kPreimportedModule);
        std::string path = scratch.string() + ":" + VARKEL_PYTHON_MODULE_DIR;
        setenv("PYTHONPATH", path.c_str(), 1);

        library = dlopen(VARKEL_PYFUNCS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        const lodax::FunctionLibraryEntry* (*entry)() = nullptr;
        Find(entry, "python_function_table_entry");
        Find(preimport, "preimport_user_python_modules");
        Find(python.ensure, "PyGILState_Ensure");
        Find(python.release, "PyGILState_Release");
        Find(python.error_pending, "PyErr_Occurred");
        Find(python.module_table, "PyImport_GetModuleDict");
        Find(python.dict_item, "PyDict_GetItemString");

        const lodax::FunctionLibraryEntry* table = entry();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table[0].name, "python_invoke");
        EXPECT_EQ(table[0].flags, 0);
        EXPECT_EQ(table[1].name, "");
        EXPECT_EQ(table[1].handler, nullptr);
        // A second call neither starts another interpreter nor moves the
        // table.
        EXPECT_EQ(entry(), table);
        lodax::RegisterFunctions(table);
    }

    static void TearDownTestSuite() {
        // The interpreter stays up and may hold the modules open; only the
        // files go.
        fs::remove_all(scratch);
    }

    void SetUp() override {
        param_table_clear();
        param_table_set("LODAX_USER_PYTHON_MODULES", "pyfuncs_sample, lodax");
    }

    void TearDown() override { param_table_clear(); }

    struct Outcome {
        bool evaluated;
        lodax::Value value;
        std::string error;
    };

    // Evaluates R in a record that holds the call, the way a host evaluates
    // an attribute: the call's record is the current scope.
    static Outcome Evaluate(const std::string& call) {
        Outcome outcome{false, {}, {}};
        lodax::LodaxParser parser;
        std::string text = "[ Owner = \"ann\"; R = " + call + " ]";
        std::unique_ptr<lodax::Lodax> record(parser.ParseRecordText(text, true));
        EXPECT_TRUE(record) << text << ": " << lodax::LastErrorMessage();
        if (!record) return outcome;
        lodax::SetLibraryError(0, "");
        outcome.evaluated = record->EvalAttribute("R", outcome.value);
        outcome.error = lodax::LastErrorMessage();
        return outcome;
    }

    static std::string Text(const lodax::Value& value) {
        std::string text;
        EXPECT_TRUE(value.IsStringValue(text));
        return text;
    }
};

// Calls refused before Python is entered fail the evaluation, with the
// error value and an exact text.
TEST_F(PythonInvoke, RefusedCallsFailTheEvaluationWithTheirText) {
    struct Case {
        const char* call;
        const char* error;
    };
    const Case cases[] = {
        {"python_invoke(\"pyfuncs_sample\")",
         "Invalid number of arguments passed to python_invoke; 1 given, at least 2 required."},
        {"Python_Invoke()", "Invalid number of arguments passed to Python_Invoke; 0 given, at least 2 required."},
        {"python_invoke(python_invoke(), \"double\")",
         "Unable to evaluate first argument.  Problem expression: python_invoke()"},
        {"python_invoke(1, \"double\")", "Unable to evaluate first argument to string.  Problem expression: 1"},
        {"python_invoke(\"pyfuncs_other\", \"echo\", 1)",
         "Requested module pyfuncs_other is not in the list of LODAX_USER_PYTHON_MODULES."},
        {"python_invoke(\"PyFuncs_Sample\", \"double\", 1)",
         "Requested module PyFuncs_Sample is not in the list of LODAX_USER_PYTHON_MODULES."},
        {"python_invoke(\"pyfuncs\", \"double\", 1)",
         "Requested module pyfuncs is not in the list of LODAX_USER_PYTHON_MODULES."},
        {"python_invoke(\"pyfuncs_sample, lodax\", \"double\", 1)",
         "Requested module pyfuncs_sample, lodax is not in the list of "
         "LODAX_USER_PYTHON_MODULES."},
        {"python_invoke(\"pyfuncs_sample\", python_invoke())",
         "Unable to evaluate second argument.  Problem expression: python_invoke()"},
        {"python_invoke(\"pyfuncs_sample\", Missing)",
         "Unable to evaluate second argument to string.  Problem expression: Missing"},
        {"python_invoke({\"pyfuncs_sample\"}, \"double\")",
         "Unable to evaluate first argument to string.  Problem expression: { \"pyfuncs_sample\" }"},
        {"python_invoke(\"pyfuncs_sample\", \"_hidden\")",
         "Function names starting with underscore are forbidden (_hidden)."},
        {"python_invoke(\"lodax\", \"__import__\")",
         "Function names starting with underscore are forbidden (__import__)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        Outcome outcome = Evaluate(c.call);
        EXPECT_FALSE(outcome.evaluated);
        EXPECT_TRUE(outcome.value.IsErrorValue());
        EXPECT_EQ(outcome.error, c.error);
    }
    EXPECT_FALSE(python.ErrorPending());
}

TEST_F(PythonInvoke, UnsetModuleListRefusesEveryCall) {
    param_table_set("LODAX_USER_PYTHON_MODULES", nullptr);
    Outcome outcome = Evaluate("python_invoke(\"pyfuncs_sample\", \"double\", 1)");
    EXPECT_FALSE(outcome.evaluated);
    EXPECT_TRUE(outcome.value.IsErrorValue());
    EXPECT_EQ(outcome.error, "LODAX_USER_PYTHON_MODULES config option is not set.");
}

// Only the message is the library's to write: the error number stays.
TEST_F(PythonInvoke, ErrorTextKeepsTheErrorNumber) {
    lodax::LodaxParser parser;
    std::unique_ptr<lodax::Lodax> record(
        parser.ParseRecordText("[ R = python_invoke(\"pyfuncs_sample\", \"_x\") ]", true));
    ASSERT_TRUE(record);
    lodax::SetLibraryError(lodax::ERR_ATTRIBUTE_NOT_FOUND, "earlier");
    lodax::Value value;
    EXPECT_FALSE(record->EvalAttribute("R", value));
    EXPECT_EQ(lodax::LastErrorCode(), lodax::ERR_ATTRIBUTE_NOT_FOUND);
    EXPECT_EQ(lodax::LastErrorMessage(), "Function names starting with underscore are forbidden (_x).");
}

TEST_F(PythonInvoke, CallsTheFunctionAndConvertsItsResult) {
    Outcome outcome = Evaluate("python_invoke(\"pyfuncs_sample\", \"double\", 21)");
    EXPECT_TRUE(outcome.evaluated);
    long long number = 0;
    ASSERT_TRUE(outcome.value.IsIntegerValue(number)) << outcome.error;
    EXPECT_EQ(number, 42);

    // The module and function names are evaluated in the call's record.
    outcome = Evaluate("python_invoke(strcat(\"pyfuncs_\", \"sample\"), Owner == \"ann\" ? \"double\" : \"x\", 2)");
    EXPECT_TRUE(outcome.evaluated);
    ASSERT_TRUE(outcome.value.IsIntegerValue(number)) << outcome.error;
    EXPECT_EQ(number, 4);
}

// Literal arguments reach Python as values, any other expression as an
// ExprTree that the function may keep.
TEST_F(PythonInvoke, PassesValuesAndExpressions) {
    Outcome outcome = Evaluate("python_invoke(\"pyfuncs_sample\", \"describe\", 1, \"text\", Owner, {1, 2})");
    EXPECT_TRUE(outcome.evaluated);
    EXPECT_EQ(Text(outcome.value), "int,str,ExprTree,list") << outcome.error;
}

TEST_F(PythonInvoke, PassesTheRecordToFunctionsThatTakeState) {
    struct Case {
        const char* function;
        bool got_state;
    };
    Outcome outcome = Evaluate("python_invoke(\"pyfuncs_sample\", \"owner\")");
    EXPECT_TRUE(outcome.evaluated);
    EXPECT_EQ(Text(outcome.value), "ann") << outcome.error;

    const Case cases[] = {{"has_state", true}, {"keyword_only", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        outcome = Evaluate(std::string("python_invoke(\"pyfuncs_sample\", \"") + c.function + "\")");
        bool answer = false;
        ASSERT_TRUE(outcome.value.IsBooleanValue(answer)) << outcome.error;
        EXPECT_EQ(answer, c.got_state);
    }

    // Outside any record there is no state to give.
    lodax::LodaxParser parser;
    std::unique_ptr<lodax::ExprTree> bare(
        parser.ParseExpressionText("python_invoke(\"pyfuncs_sample\", \"has_state\")", true));
    ASSERT_TRUE(bare);
    lodax::Value value;
    ASSERT_TRUE(bare->Evaluate(value));
    bool answer = true;
    ASSERT_TRUE(value.IsBooleanValue(answer)) << lodax::LastErrorMessage();
    EXPECT_FALSE(answer);
}

// Failures inside Python let the evaluation go on with the error value and
// the formatted exception, and leave no Python error behind.
TEST_F(PythonInvoke, PythonFailuresGoOnWithTheFormattedException) {
    struct Case {
        const char* call;
        const char* starts;  // the whole text when ends is null
        const char* ends;
    };
    const Case cases[] = {
        {"python_invoke(\"pyfuncs_sample\", \"missing\")",
         "AttributeError: module 'pyfuncs_sample' has no attribute 'missing'\n", nullptr},
        {"python_invoke(\"pyfuncs_sample\", \"nothing\")", "TypeError: Unknown Lodax value type.\n", nullptr},
        {"python_invoke(\"pyfuncs_sample\", \"fail\")", "Traceback (most recent call last):\n\n  File \"",
         "in fail\n    raise RuntimeError(\"sample failure\")\n\nRuntimeError: sample failure\n"},
        {"python_invoke(\"pyfuncs_sample\", \"double\")",
         "TypeError: double() missing 1 required positional argument: 'x'\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        Outcome outcome = Evaluate(c.call);
        EXPECT_TRUE(outcome.evaluated);
        EXPECT_TRUE(outcome.value.IsErrorValue());
        if (c.ends == nullptr) {
            EXPECT_EQ(outcome.error, c.starts);
        } else {
            EXPECT_EQ(outcome.error.rfind(c.starts, 0), 0u) << outcome.error;
            ASSERT_GE(outcome.error.size(), strlen(c.ends));
            EXPECT_EQ(outcome.error.substr(outcome.error.size() - strlen(c.ends)), c.ends);
        }
        EXPECT_FALSE(python.ErrorPending());
    }

    // An allowed name that is no module.
    param_table_set("LODAX_USER_PYTHON_MODULES", "pyfuncs_absent");
    Outcome outcome = Evaluate("python_invoke(\"pyfuncs_absent\", \"f\")");
    EXPECT_TRUE(outcome.evaluated);
    EXPECT_TRUE(outcome.value.IsErrorValue());
    EXPECT_NE(outcome.error.find("ModuleNotFoundError: No module named 'pyfuncs_absent'\n"), std::string::npos)
        << outcome.error;
    EXPECT_FALSE(python.ErrorPending());

    // And the next call runs as usual.
    param_table_set("LODAX_USER_PYTHON_MODULES", "pyfuncs_sample");
    outcome = Evaluate("python_invoke(\"pyfuncs_sample\", \"double\", 5)");
    long long number = 0;
    ASSERT_TRUE(outcome.value.IsIntegerValue(number)) << outcome.error;
    EXPECT_EQ(number, 10);
}

// The list is read anew at every call.
TEST_F(PythonInvoke, ConfigurationChangeTakesEffectAtTheNextCall) {
    const std::string call = "python_invoke(\"pyfuncs_other\", \"echo\", \"hi\")";
    Outcome before = Evaluate(call);
    EXPECT_FALSE(before.evaluated);
    EXPECT_TRUE(before.value.IsErrorValue());

    param_table_set("LODAX_USER_PYTHON_MODULES", "pyfuncs_sample,pyfuncs_other");
    Outcome allowed = Evaluate(call);
    EXPECT_TRUE(allowed.evaluated);
    EXPECT_EQ(Text(allowed.value), "hi") << allowed.error;

    param_table_set("LODAX_USER_PYTHON_MODULES", "pyfuncs_sample");
    Outcome withdrawn = Evaluate(call);
    EXPECT_FALSE(withdrawn.evaluated);
    EXPECT_EQ(withdrawn.error, "Requested module pyfuncs_other is not in the list of LODAX_USER_PYTHON_MODULES.");
}

// A module that fails to import is logged and skipped; its error does not
// stay pending for the next call into Python.
TEST_F(PythonInvoke, PreimportSkipsModulesThatFailToImport) {
    // Failures before and after a module that imports: the pre-import goes
    // on past the first and leaves nothing pending after the last.
    param_table_set("LODAX_USER_PYTHON_MODULES", "pyfuncs_broken pyfuncs_preimported,pyfuncs_absent");
    EXPECT_FALSE(python.Imported("pyfuncs_preimported"));
    preimport();
    EXPECT_TRUE(python.Imported("pyfuncs_preimported"));
    EXPECT_FALSE(python.Imported("pyfuncs_broken"));
    EXPECT_FALSE(python.ErrorPending());

    Outcome outcome = Evaluate("python_invoke(\"pyfuncs_preimported\", \"ready\")");
    bool ready = false;
    ASSERT_TRUE(outcome.value.IsBooleanValue(ready)) << outcome.error;
    EXPECT_TRUE(ready);
}

// Threads the interpreter never saw call at once: each takes the lock, and
// each sees its own results and its own error text.
TEST_F(PythonInvoke, CallsFromNativeThreadsTakeTheInterpreterLock) {
    const int kThreads = 4;
    const int kCalls = 200;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong, &errors] {
            for (int i = 0; i < kCalls; ++i) {
                int n = t * 1000 + i;
                Outcome outcome = Evaluate("python_invoke(\"pyfuncs_sample\", \"double\", " + std::to_string(n) + ")");
                long long number = 0;
                if (!outcome.evaluated || !outcome.value.IsIntegerValue(number) || number != 2 * n) {
                    ++wrong[t];
                }
            }
            Outcome failed = Evaluate("python_invoke(\"pyfuncs_sample\", \"fail" + std::to_string(t) + "\")");
            errors[t] = failed.error;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
        EXPECT_EQ(errors[t],
                  "AttributeError: module 'pyfuncs_sample' has no attribute 'fail" + std::to_string(t) + "'\n");
    }
    EXPECT_FALSE(python.ErrorPending());
}

}  // namespace
