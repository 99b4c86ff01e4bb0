// The debug log's settings table; see log_settings.h.
#include "varkel_utils/log/log_settings.h"

#include <atomic>

#include "platform/seam.h"

namespace {

char* unset_string(const char*) { return nullptr; }
bool default_bool(const char*, bool default_value) { return default_value; }
int default_int(const char*, int default_value, int, int) { return default_value; }
const char* tool_name() { return "TOOL"; }
const char* no_local_name() { return nullptr; }
bool no_expressions(const char*, int64_t*) { return false; }

constexpr LogSettings kUnconfigured = {unset_string, default_bool,  default_int,   tool_name,
                                       tool_name,    no_local_name, no_expressions};

// Each installed table is a copy of its own that is never freed or changed,
// so a reader on another thread sees either the old table or the new one,
// whole.  Installs are rare (the configuration installs once).
Seam<const LogSettings*> g_current(&kUnconfigured);

}  // namespace

const LogSettings& log_settings() { return *g_current.get(); }

LogSettings set_log_settings(const LogSettings& settings) {
    // Every table ever installed stays listed (and so alive) here.  The list
    // takes no lock, so a child forked while another thread installed a
    // table can install its own.
    struct Installed {
        LogSettings settings;
        const Installed* next;
    };
    static std::atomic<const Installed*> installed{nullptr};
    auto* table = new Installed{settings, installed.load()};
    while (!installed.compare_exchange_weak(table->next, table)) {
    }
    return *g_current.set(&table->settings);
}

void reset_log_settings() { g_current.reset(); }
