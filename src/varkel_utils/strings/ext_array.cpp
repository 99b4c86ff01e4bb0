// The out-of-memory exit of ExtArray, kept out of the template so that the
// header does not pull in the debug log.
#include "varkel_utils/strings/ext_array.h"

#include <cstdlib>

#include "varkel_utils/log/dprintf.h"

void ext_array_out_of_memory() {
    dprintf(D_ALWAYS, "ExtArray: Out of memory");
    exit(1);
}
