// The two conversions between Python objects and the expression language,
// the date-time interface they need, and the module function Literal.
//
// Invariants: convert_python_to_exprtree returns a new expression that the
// caller owns, or raises (error_already_set) and leaves nothing behind;
// convert_value_to_python never changes what the value means and returns a
// new reference.  Both bound their nesting by the interpreter's recursion
// limit, so a deeply nested input fails with RecursionError instead of
// exhausting the stack.  The date-time interface is imported once, at
// registration, before any conversion can run.
#ifndef PYTHON_BINDINGS_COMMON_PYTHON_CONVERSION_H
#define PYTHON_BINDINGS_COMMON_PYTHON_CONVERSION_H

#include <Python.h>

#include <boost/python/object.hpp>

#include "python-bindings/common/expr_tree_holder.h"
#include "python-bindings/common/internal/python_errors.h"

namespace lodax {
class ExprTree;
class Lodax;
class Value;
}  // namespace lodax

lodax::ExprTree* convert_python_to_exprtree(PyObject* object);
inline lodax::ExprTree* convert_python_to_exprtree(const boost::python::object& object) {
    return convert_python_to_exprtree(object.ptr());
}
boost::python::object convert_value_to_python(const lodax::Value& value);

// Fills the record from a dict: keys converted to byte strings, values
// converted and inserted; ValueError "Unable to insert value into lodax for
// key <key>" for a failed insertion.
void FillRecordFromDict(lodax::Lodax& record, PyObject* dict);

// The module function Literal.
ExprTreeHolder MakeLiteral(boost::python::object value);

// Imports the interpreter's date-time interface; leaves the Python error
// pending on failure, as the module's import then fails with it.
void ImportDatetimeInterface();

#endif
