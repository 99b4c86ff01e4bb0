// The deliverable's entry of the Python module varkel: its only export.
#include "python-bindings/varkel_module/varkel_entry.h"

PyMODINIT_FUNC PyInit_varkel() { return CreateVarkelModule(nullptr); }
