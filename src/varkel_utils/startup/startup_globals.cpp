// The start-up order of the process-wide objects; see startup_globals.h.
// Objects of parts this library does not hold yet (the record layer's match
// record, the configuration's runtime settings, the messaging layer's
// tables, the daemon framework's process-control tables) join the order
// where they stand when those parts arrive.
//
// Nothing else needs to reference this file, and a static link drops an
// archive member nobody references: the startup library therefore makes
// every program that links it keep varkel_startup_order_loaded (see
// src/CMakeLists.txt), whose initialisation runs the order at load.
#include "varkel_utils/startup/startup_globals.h"

#include <mutex>

#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/security/key_cache.h"
#include "varkel_utils/tables/distribution.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/identity/dynuser.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/identity/token_cache.h"

namespace {

const char* const kPrivateNames[] = {"Capability", "ChildClaimIds", "ClaimId",    "ClaimIdList",
                                     "ClaimIds",   "PairedClaimId", "TransferKey"};

StringList& default_name_list() {
    static StringList list(nullptr, " ,");
    return list;
}

// The names exist before their set is built from them.
const char* const* private_name_texts() { return kPrivateNames; }

}  // namespace

// Made when the library is loaded; the link keeps it by this name.
extern "C" {
extern const bool varkel_startup_order_loaded;
const bool varkel_startup_order_loaded = (load_process_globals(), true);
}

const AttrNameSet& private_attribute_names() {
    static const AttrNameSet names = [] {
        AttrNameSet set;
        const char* const* texts = private_name_texts();
        for (size_t i = 0; i < sizeof kPrivateNames / sizeof kPrivateNames[0]; ++i) set.insert(texts[i]);
        return set;
    }();
    return names;
}

bool is_private_attribute_name(const char* name) {
    return name != nullptr && private_attribute_names().count(name) != 0;
}

void load_process_globals() {
    static std::once_flag once;
    std::call_once(once, [] {
        default_name_list();
        private_attribute_names();
        // The in-memory debug buffer and its dump at exit.
        dprintf_message_count();
        process_key_cache();
        process_dynuser();
        process_token_cache();
        process_distribution();
        ModuleCallLock::initialize();
    });
}
