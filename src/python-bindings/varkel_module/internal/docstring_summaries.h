// The first lines of the varkel module's documentation where the
// registration gives none; run once, after every registrar.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_DOCSTRING_SUMMARIES_H
#define PYTHON_BINDINGS_VARKEL_MODULE_DOCSTRING_SUMMARIES_H

#include "python-bindings/common/docstrings.h"

void FinishVarkelDocstrings(const boost::python::object& module);

#endif
