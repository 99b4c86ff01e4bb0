// Entry of the Python module lodax: registers the record and expression
// classes, the functions that build expressions and the Value enumeration.
#include <boost/python.hpp>

#include "python-bindings/common/lodax_registration.h"

BOOST_PYTHON_MODULE(lodax) {
  RegisterLiteralFunction();
  RegisterFunctionFunction();
  RegisterAttributeFunction();
  RegisterLodaxClass();
  RegisterExprTreeClass();
  RegisterDatetimeSupport();
  RegisterValueEnum();
  RegisterMappingConversion();
}
