// Lets the configuration tests link before macro expansion is part of the
// body: a weak definition that keeps the value as given.  The expander's own
// (strong) definition replaces it wherever it is linked, so nothing here is
// ever used once expansion exists; no test relies on it expanding.
#include <cstdlib>
#include <cstring>

#include "varkel_utils/config/macro_set.h"

__attribute__((weak)) char* expand_self_refs(const char* value, const char*, MacroSet&, MacroEvalContext&) {
    return ::strdup(value ? value : "");
}
