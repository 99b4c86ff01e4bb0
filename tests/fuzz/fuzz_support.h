// What every fuzz target gets from fuzz_support.cpp, which is linked into
// each: the debug log configured before the first input, and a temporary
// directory of the process's own for targets that need files.
#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H
#define TESTS_FUZZ_FUZZ_SUPPORT_H

#include <string>

// The process's temporary directory, made on first use and removed with
// everything in it when the process exits.
const std::string& fuzz_temp_dir();

#endif
