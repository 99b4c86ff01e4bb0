// Linked into every benchmark that links the library body: it starts as a
// test program does, before the benchmark library's main runs.
#include "varkel_daemon_core.v6/test_startup.h"

namespace {

const bool kStarted = [] {
    start_test_program();
    return true;
}();

}  // namespace
