// version, lastError, registerLibrary, quote, unquote and the pickle suites.
#include "python-bindings/common/module_functions.h"

#include <boost/python.hpp>
#include <memory>

#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/parser.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "python-bindings/common/expr_tree_holder.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"

namespace bp = boost::python;

std::string LibraryVersion() {
    std::string version;
    lodax::GetLibraryVersion(version);
    return version;
}

std::string LibraryLastError() { return lodax::LastErrorMessage(); }

void RegisterLibrary(const std::string& path) {
    if (!lodax::FunctionCall::LoadSharedLibraryFunctions(path.c_str())) {
        RaisePython(PyExc_RuntimeError, "Failed to load shared library.");
    }
}

namespace {

// The language's strings end at their first NUL wherever they are read, so
// a text holding one has no quoted form that reads back.
const char kNulInText[] = "Text holds a NUL character, which no string of the Lodax language can hold";

// The text pickling stores: what str() shows, when the constructor can
// read it back.  A value whose text does not read back (a string holding
// NUL, a tree taller than the parser accepts) is refused here with the
// parser's reason, instead of giving a pickle that cannot be loaded.
std::string PickleText(const std::string& text, bool record, const char* what) {
    lodax::LodaxParser parser;
    std::unique_ptr<lodax::ExprTree> back(record ? parser.ParseRecordText(text, false)
                                                 : parser.ParseExpressionText(text, false));
    if (!back) {
        std::string reason = lodax::LastErrorMessage();
        RaisePython(PyExc_ValueError, std::string("Cannot pickle this ") + what + ": its text does not read back" +
                                          (reason.empty() ? "" : " (" + reason + ")"));
    }
    return text;
}

}  // namespace

std::string QuoteText(const std::string& text) {
    if (text.find('\0') != std::string::npos) RaisePython(PyExc_ValueError, kNulInText);
    lodax::Value value;
    value.SetText(text);
    std::unique_ptr<lodax::ExprTree> literal(lodax::Literal::CreateFromValue(value, lodax::Value::NO_FACTOR));
    if (!literal) throw std::bad_alloc();
    std::string quoted;
    lodax::LodaxUnParser().Print(quoted, literal.get());
    return quoted;
}

std::string UnquoteText(const std::string& text) {
    // The parser would stop at the NUL and report the rest as missing.
    if (text.find('\0') != std::string::npos) RaisePython(PyExc_ValueError, kNulInText);
    lodax::LodaxParser parser;
    lodax::ExprTree* parsed = nullptr;
    bool ok = parser.ParseExpressionText(text, parsed, true);
    // A tree that failed only the whole-text test is still the caller's.
    std::unique_ptr<lodax::ExprTree> expr(parsed);
    if (!ok || !expr) RaisePython(PyExc_ValueError, "Invalid string to unquote");
    if (expr->NodeKind() != lodax::ExprTree::LITERAL_NODE) {
        RaisePython(PyExc_ValueError, "String does not parse to Lodax string literal");
    }
    lodax::Value value(static_cast<lodax::Literal*>(expr.get())->GetValue());
    value.ApplyFactor();
    std::string result;
    if (!value.IsStringValue(result)) RaisePython(PyExc_ValueError, "Lodax literal is not string value");
    return result;
}

bp::tuple LodaxPickleSuite::getinitargs(const LodaxWrapper& record) {
    return bp::make_tuple(PickleText(record.Str(), true, "Lodax"));
}

bp::tuple ExprTreePickleSuite::getinitargs(const ExprTreeHolder& expr) {
    return bp::make_tuple(PickleText(expr.Str(), false, "ExprTree"));
}

void RegisterLibraryFunctions() {
    bp::def("version", &LibraryVersion, "Return the version of the linked Lodax library.");
    bp::def("lastError", &LibraryLastError, "The last error that occurred in the Lodax library.");
    bp::def("registerLibrary", &RegisterLibrary, "Register a shared library of Lodax functions.");
}

void RegisterQuoteFunctions() {
    bp::def("quote", &QuoteText, "Convert a python string into a string corresponding Lodax string literal");
    bp::def("unquote", &UnquoteText, "Convert a python string escaped as a Lodax string back to python");
}
