// The lodax module's small services: the library version and last error,
// the (unavailable) loading of function libraries, string-literal quoting,
// and the pickling of records and expressions through their printed forms.
//
// Invariants: every service works on this module's own instance of the
// expression library; pickling keeps only what the printed form carries.
#ifndef PYTHON_BINDINGS_COMMON_MODULE_FUNCTIONS_H
#define PYTHON_BINDINGS_COMMON_MODULE_FUNCTIONS_H

#include <boost/python/object/pickle_support.hpp>
#include <boost/python/tuple.hpp>
#include <string>

class LodaxWrapper;
class ExprTreeHolder;

std::string LibraryVersion();
std::string LibraryLastError();
void RegisterLibrary(const std::string& path);
std::string QuoteText(const std::string& text);
std::string UnquoteText(const std::string& text);

struct LodaxPickleSuite : boost::python::pickle_suite {
    static boost::python::tuple getinitargs(const LodaxWrapper& record);
};

struct ExprTreePickleSuite : boost::python::pickle_suite {
    static boost::python::tuple getinitargs(const ExprTreeHolder& expr);
};

// Registers version, lastError and registerLibrary.
void RegisterLibraryFunctions();
// Registers quote and unquote.
void RegisterQuoteFunctions();

#endif
