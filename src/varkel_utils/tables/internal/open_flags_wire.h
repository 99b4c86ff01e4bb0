// File-open flags on the wire: the portable numbers peers exchange, and the
// library's own _O_* flags (see platform/open_flags.h for the step to Linux).
#ifndef VARKEL_UTILS_TABLES_OPEN_FLAGS_WIRE_H
#define VARKEL_UTILS_TABLES_OPEN_FLAGS_WIRE_H

// The OR of the wire values of every flag set in `flags`.
int open_flags_to_wire(int flags);
// The OR of the _O_* values of every wire flag set, plus binary mode always.
int open_flags_from_wire(int wire_flags);

#endif
