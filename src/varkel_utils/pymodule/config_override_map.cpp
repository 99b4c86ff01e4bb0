// ConfigOverrideMap; see config_override_map.h.
#include "varkel_utils/pymodule/internal/config_override_map.h"

#include "platform/ascii_text.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/pymodule/module_call_lock.h"

// Keeps named values under keys that ignore ASCII case and swaps them into the live configuration;
// apply passes out the stored pointers and records what they displaced in a second, borrowing map,
// whose own apply then undoes the swap.
bool ConfigOverrideMap::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return ascii_stricmp(a.c_str(), b.c_str()) < 0;
}

ConfigOverrideMap& ConfigOverrideMap::operator=(const ConfigOverrideMap& other) {
    if (this == &other) return *this;
    entries_.clear();
    // Each side keeps its own way of holding values.
    for (const auto& entry : other.entries_) set(entry.first, entry.second.get());
    return *this;
}

const char* ConfigOverrideMap::set(const std::string& key, const char* value) {
    Value& slot = entries_[key];
    if (auto_free_) {
        if (value) {
            slot.owned = value;
        } else {
            // With no copy held, get() falls through to borrowed, which an owning map leaves null,
            // so the key stays present with a null value.
            slot.owned.reset();
        }
        return nullptr;
    }
    const char* previous = slot.borrowed;
    slot.borrowed = value;
    return previous;
}

const char* ConfigOverrideMap::value(const std::string& key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second.get();
}

void ConfigOverrideMap::apply(ConfigOverrideMap* save_into) const {
    if (save_into) {
        // The previous values belong to the live configuration: a map that
        // freed them would free what the configuration still owns.
        VARKEL_ASSERT_AS(!save_into->auto_free(), "!old->auto_free");
        save_into->clear();
    }
    const ModuleLockServices& services = module_lock_services();
    for (const auto& entry : entries_) {
        // A null entry is passed on as null, which is how a saved null previous value is put back.
        const char* previous = services.exchange_config_value(entry.first.c_str(), entry.second.get());
        if (save_into) save_into->set(entry.first, previous);
    }
}
