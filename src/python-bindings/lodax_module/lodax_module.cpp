// Entry of the Python module lodax: registers, in a fixed order, the module
// functions, the record and expression classes, the Parser and Value
// enumerations, the iterator classes, the file and mapping conversions and
// the dict of Python functions that expressions may call.  The module reads
// no configuration and keeps no state besides that dict and its types.
#include <boost/python.hpp>
#include <boost/python/raw_function.hpp>

#include "python-bindings/common/input_stream.h"
#include "python-bindings/common/lodax_registration.h"
#include "python-bindings/common/module_functions.h"
#include "python-bindings/common/python_functions.h"
#include "python-bindings/common/record_parsing.h"

namespace bp = boost::python;

BOOST_PYTHON_MODULE(lodax) {
  RegisterLibraryFunctions();
  RegisterParserEnum();
  RegisterParsingFunctions();
  RegisterQuoteFunctions();
  RegisterLiteralFunction();
  RegisterFunctionFunction();
  RegisterAttributeFunction();
  bp::def("register", &RegisterPythonFunction, (bp::arg("function"), bp::arg("name") = bp::object()),
          "Register a python function as a Lodax function.");
  RegisterLodaxClass();
  RegisterExprTreeClass();
  RegisterDatetimeSupport();
  RegisterValueEnum();
  RegisterIteratorClasses();
  PyInputStream::RegisterFileConversion();
  RegisterMappingConversion();
  bp::scope().attr("_registered_functions") = bp::dict();
  bp::scope().attr("__version__") = LibraryVersion();
}
