// What the module's iterator types share: each is its own iterator.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_ITERATION_H
#define PYTHON_BINDINGS_VARKEL_MODULE_ITERATION_H

#include <boost/python.hpp>

// The __iter__ of an object that is its own iterator.
inline boost::python::object IteratorSelf(boost::python::object self) { return self; }

#endif
