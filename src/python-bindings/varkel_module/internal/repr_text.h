// The pieces of the varkel module's reprs: a name as Python quotes it.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_REPR_TEXT_H
#define PYTHON_BINDINGS_VARKEL_MODULE_REPR_TEXT_H

#include <boost/python.hpp>
#include <string>

// Python's repr of a text from the system (an address, a path): decoded as
// file names are, so no byte of it can make the repr fail.
inline std::string QuotedForRepr(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (decoded == nullptr) boost::python::throw_error_already_set();
    boost::python::object value{boost::python::handle<>(decoded)};
    return boost::python::extract<std::string>(value.attr("__repr__")())();
}

#endif
