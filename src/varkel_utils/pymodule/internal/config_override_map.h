// ConfigOverrideMap: configuration values to put in force for a while and
// take back afterwards.  Keys are configuration names, compared without
// regard to ASCII case; values are texts or null.
//
// An owning map (auto_free) keeps its own copy of every value: a security
// context's overrides, and the module lock's copy of them, which the live
// configuration points into while the lock holds them in force.  A
// borrowing map keeps the pointers it is given: the live configuration's
// previous raw values, saved so they can be put back exactly.
//
// Invariant: a value handed to the live configuration by apply stays valid
// until the previous value is put back (the map is neither changed nor
// destroyed in between).
#ifndef VARKEL_UTILS_PYMODULE_CONFIG_OVERRIDE_MAP_H
#define VARKEL_UTILS_PYMODULE_CONFIG_OVERRIDE_MAP_H

#include <cstddef>
#include <map>
#include <optional>
#include <string>

class ConfigOverrideMap {
public:
    explicit ConfigOverrideMap(bool auto_free) : auto_free_(auto_free) {}
    ConfigOverrideMap(const ConfigOverrideMap& other) = default;
    ConfigOverrideMap& operator=(const ConfigOverrideMap& other);

    bool auto_free() const { return auto_free_; }

    // Inserts or replaces the key's value.  The previous value of a
    // borrowing map (null when the key was new); always null for an owning
    // map, whose replaced copy is freed.
    const char* set(const std::string& key, const char* value);
    void clear() { entries_.clear(); }
    // Writes every entry, in key order, into the live configuration (an
    // unknown key is made first); with save_into, which must be a borrowing
    // map, it is emptied and then receives each key's previous raw value.
    void apply(ConfigOverrideMap* save_into = nullptr) const;

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    bool contains(const std::string& key) const { return entries_.count(key) != 0; }
    // The value of a key (null when absent or null).
    const char* value(const std::string& key) const;

private:
    struct NoCaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    struct Value {
        std::optional<std::string> owned;  // auto_free
        const char* borrowed = nullptr;    // otherwise
        const char* get() const { return owned ? owned->c_str() : borrowed; }
    };

    bool auto_free_;
    std::map<std::string, Value, NoCaseLess> entries_;
};

#endif
