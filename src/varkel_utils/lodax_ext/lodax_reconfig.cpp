// Applying the configuration to the expression library; see
// lodax_reconfig.h.
#include "varkel_utils/lodax_ext/lodax_reconfig.h"

#include <string>

#include "lodax/expr_tree.h"
#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "varkel_utils/config/config_services.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/lodax_ext/internal/record_builtins.h"
#include "varkel_utils/lodax_ext/internal/user_maps.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/string_list.h"

namespace lodax_ext {

namespace {

StringList& loaded_libraries() {
    // Never destroyed: the functions it names stay registered too.
    static StringList* loaded = new StringList;
    return *loaded;
}

// The text is passed as an argument and not as the format, so a percent sign in it is printed as
// it stands.
void debug_text_to_log(const char* text) { dprintf(D_FULLDEBUG, "%s", text); }

// Loads a library unless it loaded before; failures are logged with the
// expression library's own reason.
void load_library(const char* name, const char* failure_format) {
    // The format must take two strings, the library name and then the reason. Only a successful
    // load enters the list, which is what lets a failed one be tried again.
    StringList& loaded = loaded_libraries();
    if (loaded.contains(name)) return;
    if (lodax::FunctionCall::LoadSharedLibraryFunctions(name)) {
        loaded.append(name);
    } else {
        dprintf(D_ALWAYS, failure_format, name, lodax::LastErrorMessage().c_str());
    }
}

}  // namespace

const StringList& loaded_lodax_libraries() { return loaded_libraries(); }

void reconfig_lodax_library() {
    const bool strict = param_get_bool("STRICT_LODAX_EVALUATION", false);
    set_strict_lodax_evaluation(strict);
    // The two settings are opposites and must change together; with the parameter unset,
    // evaluation is not strict and the old semantics are on.
    lodax::SetOldRecordSemantics(!strict);

    lodax::Lodax::SetExpressionCaching(param_get_bool("ENABLE_LODAX_CACHING", true));

    std::string libs;
    if (param_get_string(libs, "LODAX_USER_LIBS")) {
        StringList names(libs.c_str(), " ,");
        names.rewind();
        while (const char* name = names.next()) load_library(name, "Failed to load Lodax user library %s: %s\n");
    }

    reload_user_maps();

    std::string python_lib;
    // The library is loaded only when the modules setting is present too; its value is not read
    // here.
    if (param_is_set("LODAX_USER_PYTHON_MODULES") && param_get_string(python_lib, "LODAX_USER_PYTHON_LIB")) {
        load_library(python_lib.c_str(), "Failed to load Lodax user python library %s: %s\n");
    }

    // Everything above is applied at every run. What follows runs once, and the flag is set last,
    // after the functions and the debug handler are in place.
    if (compat_lodax::library_configured()) return;
    register_record_builtins();
    lodax::ExprTree::SetDebugOutputHandler(debug_text_to_log);
    compat_lodax::set_library_configured(true);
}

void install_lodax_reconfig() {
    // The hook covers a first record made before any later reading of the configuration; the
    // service below covers those readings.
    compat_lodax::set_library_configure_hook(reconfig_lodax_library);
    // Every later reading of the configuration applies it again.
    ConfigServices services = {};
    services.config_loaded = reconfig_lodax_library;
    merge_config_services(services);
}

}  // namespace lodax_ext
