// The tie test of the return policies: which results refer into the object
// they came from.
#include "python-bindings/common/internal/return_policies.h"

#include <boost/python.hpp>
#include <boost/python/object/life_support.hpp>

#include "python-bindings/common/expr_tree_holder.h"
#include "python-bindings/common/lodax_wrapper.h"

namespace bp = boost::python;

namespace {

bool IsInstanceOf(PyObject* object, PyTypeObject* type) { return type && PyObject_TypeCheck(object, type); }

}  // namespace

bool TieExpressionResult(PyObject* result, PyObject* patient) {
    PyTypeObject* expr_type = bp::converter::registered<ExprTreeHolder>::converters.get_class_object();
    PyTypeObject* record_type = bp::converter::registered<LodaxWrapper>::converters.get_class_object();
    if (!IsInstanceOf(result, expr_type) && !IsInstanceOf(result, record_type)) return true;
    return bp::objects::make_nurse_and_patient(result, patient) != nullptr;
}
