// The start-up order of the process-wide objects; see startup_globals.h.
// Only objects of this library and of the layers below it are in the
// order; objects of layers above it are made on their first use.
//
// Nothing else needs to reference this file, and a static link drops an
// archive member nobody references: the startup library therefore makes
// every program that links it keep varkel_startup_order_loaded (see
// src/CMakeLists.txt), whose initialisation runs the order at load.
#include "varkel_utils/startup/internal/startup_globals.h"

#include <mutex>

#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/security/key_cache.h"
#include "varkel_utils/tables/distribution.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/identity/dynuser.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/identity/token_cache.h"
#include "varkel_utils/jobs/config_command_runner.h"
#include "varkel_utils/lodax_ext/lodax_reconfig.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_sysapi/sysapi.h"
#include "varkel_utils/tables/config_version_services.h"

namespace {

StringList& default_name_list() {
    static StringList list(nullptr, " ,");
    return list;
}

}  // namespace

// Made when the library is loaded; the link keeps it by this name.
extern "C" {
// NOLINTNEXTLINE(readability-identifier-naming): the link line names it (src/CMakeLists.txt)
extern const bool varkel_startup_order_loaded;
const bool varkel_startup_order_loaded = (load_process_globals(), true);
}

// The record layer holds the one set; the start-up order makes it early.
const AttrNameSet& private_attribute_names() { return private_attribute_name_set(); }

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
        // The configuration language starts command sources and compares
        // versions through services of layers above it.
        install_config_command_runner();
        install_config_version_services();
        // The first record made configures the expression library.
        lodax_ext::install_lodax_reconfig();
        install_config_host_identity();
        install_config_platform_facts();
    });
}
