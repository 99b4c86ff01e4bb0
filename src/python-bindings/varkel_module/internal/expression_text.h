// An argument that stands for an expression, as text: a str as it stands,
// anything else converted to an expression and printed, so True is "true".
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_EXPRESSION_TEXT_H
#define PYTHON_BINDINGS_VARKEL_MODULE_EXPRESSION_TEXT_H

#include <boost/python.hpp>

#include <memory>
#include <string>

#include "lodax/unparser.h"
#include "python-bindings/common/python_conversion.h"

inline std::string ExpressionText(boost::python::object value) {
    boost::python::extract<std::string> as_text(value);
    if (as_text.check()) return as_text();
    std::unique_ptr<lodax::ExprTree> expr(convert_python_to_exprtree(value));
    std::string out;
    lodax::LodaxUnParser printer;
    printer.Print(out, expr.get());
    return out;
}

#endif
