// Every seam puts back what it replaced: a test installs its own value, then
// installs the value the setter answered, and the program behaves as before.
#include <gtest/gtest.h>

#include <netdb.h>

#include <functional>
#include <string>

#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_utils/config/config_reader.h"
#include "varkel_utils/config/config_services.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/log_settings.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/process/thread_safe_marks.h"

namespace seam_restore_test {

// A seam as this test drives it: what the program shows through it, and
// installing a replacement, which answers how to put the previous value back.
struct SeamCase {
    const char* name;
    std::function<std::string()> observe;
    std::function<std::function<void()>()> replace;
};

const char* replaced_text() { return "replaced"; }
const char* replaced_sinful() { return "<192.0.2.9:9618>"; }
std::string replaced_name() { return "replaced-node"; }

std::string observe_config_services() {
    const char* sinful = daemon_core_public_sinful();
    return std::string(config_services().version_text()) + " | " + (sinful ? sinful : "no contact");
}

ConfigServices replacing_services() {
    ConfigServices services = config_services();
    services.version_text = replaced_text;
    services.public_sinful = replaced_sinful;
    return services;
}

std::function<void()> replace_config_services() {
    ConfigServices previous = set_config_services(replacing_services());
    return [previous] { set_config_services(previous); };
}

std::function<void()> merge_into_config_services() {
    ConfigServices given{};
    given.version_text = replaced_text;
    given.public_sinful = replaced_sinful;
    ConfigServices previous = merge_config_services(given);
    return [previous] { set_config_services(previous); };
}

std::function<void()> replace_config_host_facts() {
    ConfigHostFacts facts = config_host_facts();
    facts.short_name = replaced_name;
    ConfigHostFacts previous = set_config_host_facts(facts);
    return [previous] { set_config_host_facts(previous); };
}

std::function<void()> merge_into_config_host_facts() {
    ConfigHostFacts given{};
    given.short_name = replaced_name;
    ConfigHostFacts previous = merge_config_host_facts(given);
    return [previous] { set_config_host_facts(previous); };
}

// The marks run whatever callback is in force; the replacement counts.
int g_replacement_calls = 0;
void count_call() { ++g_replacement_calls; }

std::string observe_mark(int mode) {
    const int before = g_replacement_calls;
    mark_thread_safe_region(mode, false, "seam", __FILE__, __LINE__);
    return g_replacement_calls == before ? "not counted" : "counted";
}

// The first timer of an empty list wakes the loop through the hook in force.
void no_timer_work() {}

std::string observe_timer_wake_up() {
    TimerManager::ResetInstanceForTests();
    const int before = g_replacement_calls;
    TimerManager::GetInstance().NewTimer(60, no_timer_work, "seam restore");
    TimerManager::ResetInstanceForTests();
    return g_replacement_calls == before ? "not counted" : "counted";
}

template <typename Hook>
std::function<void()> replace_hook(Hook (*set)(Hook), Hook replacement) {
    Hook previous = set(replacement);
    return [set, previous] { set(previous); };
}

std::string g_debugger_text;
void note_debugger_text(const char* text) { g_debugger_text += text; }

std::string observe_debugger_hook() {
    g_debugger_text.clear();
    if (DebuggerStringHook hook = debugger_string_hook()) hook("seen");
    return g_debugger_text.empty() ? "dropped" : "noted";
}

const char* replaced_program() { return "REPLACED"; }
std::string text_of(const char* text) { return text ? text : "(none)"; }

std::function<void()> replace_log_settings() {
    LogSettings settings = log_settings();
    settings.subsystem_name = replaced_program;
    LogSettings previous = set_log_settings(settings);
    return [previous] { set_log_settings(previous); };
}

const char* replaced_error_text(int) { return "replaced"; }

std::function<void()> replace_net_services() {
    NetSeam services = net_services();
    services.gai_strerror = replaced_error_text;
    NetSeam previous = set_net_services(services);
    return [previous] { set_net_services(previous); };
}

const SeamCase kSeams[] = {
    {"set_config_services", observe_config_services, replace_config_services},
    {"merge_config_services", observe_config_services, merge_into_config_services},
    {"set_config_host_facts", [] { return config_host_facts().short_name(); }, replace_config_host_facts},
    {"merge_config_host_facts", [] { return config_host_facts().short_name(); }, merge_into_config_host_facts},
    {"set_thread_safe_start_hook", [] { return observe_mark(1); },
     [] { return replace_hook(set_thread_safe_start_hook, &count_call); }},
    {"set_thread_safe_stop_hook", [] { return observe_mark(2); },
     [] { return replace_hook(set_thread_safe_stop_hook, &count_call); }},
    {"set_timer_wake_up_hook", observe_timer_wake_up, [] { return replace_hook(set_timer_wake_up_hook, &count_call); }},
    {"set_debugger_string_hook", observe_debugger_hook,
     [] { return replace_hook(set_debugger_string_hook, &note_debugger_text); }},
    {"set_log_settings", [] { return text_of(log_settings().subsystem_name()); }, replace_log_settings},
    {"set_net_services", [] { return text_of(net_services().gai_strerror(EAI_NONAME)); }, replace_net_services},
};

TEST(SeamRestoreTest, InstallingTheAnsweredValueBringsBackTheOriginal) {
    for (const SeamCase& seam : kSeams) {
        SCOPED_TRACE(seam.name);
        const std::string original = seam.observe();
        std::function<void()> put_back = seam.replace();
        EXPECT_NE(seam.observe(), original);
        put_back();
        EXPECT_EQ(seam.observe(), original);
    }
}

}  // namespace seam_restore_test
