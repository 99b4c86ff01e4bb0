// The body that the Python function library needs from its host, for tests
// where the host is the interpreter itself: loaded with its symbols global
// before the library, it answers the library's configuration and
// expression-library calls.  The tests fill the configuration through
// pyfuncs_test_set_param.
#include "varkel_utils/config/param_info.h"

// Sets (value non-null) or removes a configuration key.
// NOLINTNEXTLINE(readability-identifier-naming): the tests call it by this name through ctypes
extern "C" __attribute__((visibility("default"))) void pyfuncs_test_set_param(const char* name, const char* value) {
    param_table_set(name, value);
}
