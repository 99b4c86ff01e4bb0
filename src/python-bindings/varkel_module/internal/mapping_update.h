// The update() of the module's dictionary-like views: a source with
// items() gives its pairs through that result, a source with __iter__ is
// iterated as (name, value) tuples, anything else is refused.  The result
// of items() is iterated, never asked for items() again, so an items() that
// answers its own object cannot recurse.  Each pair goes to set in
// iteration order; pairs set before a failure stay set.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_MAPPING_UPDATE_H
#define PYTHON_BINDINGS_VARKEL_MODULE_MAPPING_UPDATE_H

#include <boost/python.hpp>

#include <string>

template <typename SetPair>
void UpdateFromPairs(boost::python::object source, SetPair set) {
    namespace bp = boost::python;
    if (PyObject_HasAttrString(source.ptr(), "items")) {
        source = source.attr("items")();
    } else if (!PyObject_HasAttrString(source.ptr(), "__iter__")) {
        PyErr_SetString(PyExc_ValueError, "Must provide a dictionary-like object to update()");
        throw bp::error_already_set();
    }
    bp::object iterator = bp::object(bp::handle<>(PyObject_GetIter(source.ptr())));
    while (true) {
        bp::handle<> next(bp::allow_null(PyIter_Next(iterator.ptr())));
        if (!next) {
            if (PyErr_Occurred()) bp::throw_error_already_set();
            break;
        }
        bp::tuple pair = bp::extract<bp::tuple>(bp::object(next));
        std::string key = bp::extract<std::string>(pair[0]);
        std::string value = bp::extract<std::string>(pair[1]);
        set(key, value);
    }
}

#endif
