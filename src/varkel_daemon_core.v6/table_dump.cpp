// Table dump framing (see the header).
#include "varkel_daemon_core.v6/internal/table_dump.h"

#include "varkel_utils/log/dprintf.h"

// Prints a table dump's heading and returns the indent its rows should use; a null return means
// the level is not logged.
const char* begin_table_dump(int flag, const char* indent, const char* title, const char* rule) {
    if (!is_debug_level_wanted(flag)) return nullptr;
    if (!indent) indent = "DaemonCore--> ";
    dprintf(flag, "\n");
    dprintf(flag, "%s%s\n", indent, title);
    dprintf(flag, "%s%s\n", indent, rule);
    return indent;
}
