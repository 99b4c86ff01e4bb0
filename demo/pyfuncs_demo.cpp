// What the Python function library does: a host program that evaluates
// expressions (as the daemons do) loads liblodax_python_user.so, registers
// the python_invoke function its entry returns, and then evaluates records
// whose expressions call Python functions of the allowed modules.  The
// functions called here are in demo/demo_functions.py, which PYTHONPATH
// names.  Every line says what it shows.
//
// Usage: pyfuncs_demo [library path]
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>

#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "varkel_utils/config/param_info.h"

namespace {

const char kJob[] =
    "[ Owner = \"ana\"; Cpus = 4;"
    "  Greeting = python_invoke(\"demo_functions\", \"greet\");"
    "  Cost = python_invoke(\"demo_functions\", \"cost\", 2.5);"
    "  Refused = python_invoke(\"os\", \"getcwd\") ]";

std::string shown(const lodax::Value& value) {
    std::string text;
    double real = 0;
    long long whole = 0;
    if (value.IsStringValue(text)) return "\"" + text + "\"";
    if (value.IsRealValue(real)) return std::to_string(real);
    if (value.IsIntegerValue(whole)) return std::to_string(whole);
    return "a value of another type";
}

void show(const lodax::Lodax& job, const char* name, const char* what) {
    lodax::Value value;
    lodax::SetLibraryError(0, "");
    if (job.EvalAttribute(name, value) && !value.IsErrorValue()) {
        std::printf("  %s = %s (%s)\n", name, shown(value).c_str(), what);
    } else {
        std::printf("  %s is an error: %s (%s)\n", name, lodax::LastErrorMessage().c_str(), what);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "liblodax_python_user.so";
    // The host's configuration names the modules expressions may call.
    param_table_set("LODAX_USER_PYTHON_MODULES", "demo_functions");
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    using Entry = const lodax::FunctionLibraryEntry* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(library, "python_function_table_entry"));
    const lodax::FunctionLibraryEntry* table = entry ? entry() : nullptr;
    if (table == nullptr) {
        std::fprintf(stderr, "%s has no function table\n", path);
        return 1;
    }
    lodax::RegisterFunctions(table);
    std::printf("loaded %s and registered its function %s\n", path, table[0].name.c_str());

    lodax::LodaxParser parser;
    std::unique_ptr<lodax::Lodax> job(parser.ParseRecordText(kJob, true));
    if (!job) {
        std::fprintf(stderr, "the job record does not parse: %s\n", lodax::LastErrorMessage().c_str());
        return 1;
    }
    std::printf("a job record whose expressions call Python, evaluated in this C++ program:\n");
    show(*job, "Greeting", "greet() in demo/demo_functions.py, given the record, reads its Owner");
    show(*job, "Cost", "cost(2.5) in demo/demo_functions.py multiplies the record's Cpus by 2.5");
    show(*job, "Refused", "os is not in LODAX_USER_PYTHON_MODULES, so it is refused on purpose");
    return 0;
}
