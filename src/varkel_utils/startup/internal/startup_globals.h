// The process-wide objects that exist before any of the library's code
// runs, made when the library is loaded, in a fixed order, and torn down at
// exit in the reverse order; and the set of private attribute names.
//
// Each object is constructed on first use; load_process_globals touches
// them in the start-up order when the library is loaded, so their teardown
// runs in the reverse order.  That keeps the in-memory debug buffer (and
// its dump at exit) alive until every later object is gone, so what those
// objects log on their way out is still in the dump.
#ifndef VARKEL_UTILS_STARTUP_STARTUP_GLOBALS_H
#define VARKEL_UTILS_STARTUP_STARTUP_GLOBALS_H

#include "varkel_utils/strings/attr_name_set.h"

// Runs once per process (later calls do nothing).
void load_process_globals();

// "Capability", "ChildClaimIds", "ClaimId", "ClaimIdList", "ClaimIds",
// "PairedClaimId", "TransferKey", compared without regard to case.
const AttrNameSet& private_attribute_names();
bool is_private_attribute_name(const char* name);

#endif
