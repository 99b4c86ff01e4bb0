// The start of an extension module at import; see module_creation.h.
#include "python-bindings/common/module_creation.h"

#include <boost/python.hpp>

namespace bp = boost::python;

// Runs start_up with the new module as the current Boost.Python scope; the inner block ends that
// scope before the module's reference is either returned or, after a failure, released.
PyObject* CreateExtensionModule(PyModuleDef& definition, const std::function<void()>& start_up) {
  PyObject* module = PyModule_Create(&definition);
  if (module == nullptr) return nullptr;
  bool failed = false;
  {
    bp::object owner{bp::handle<>(bp::borrowed(module))};
    bp::scope current(owner);
    failed = bp::handle_exception(start_up) || PyErr_Occurred() != nullptr;
  }
  if (failed) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
