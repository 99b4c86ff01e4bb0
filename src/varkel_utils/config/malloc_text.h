// A malloc'd text owned for the length of a scope: the configuration hands
// out malloc'd copies (expansions, values), and a stop for a bad value may
// unwind through the code holding them when a library host's hook throws.
#ifndef VARKEL_UTILS_CONFIG_MALLOC_TEXT_H
#define VARKEL_UTILS_CONFIG_MALLOC_TEXT_H

#include <cstdlib>
#include <memory>

struct MallocTextFree {
    void operator()(char* p) const { free(p); }
};
using MallocText = std::unique_ptr<char, MallocTextFree>;

#endif
