// The identity of the running program: its name, the alternate
// (configuration) name that takes precedence when set, its local name, and
// whether it is a collector.  One process-wide instance, created on first
// use as the tool identity "TOOL".
//
// Invariants: get_mySubSystem never returns null; names are owned copies.
#ifndef VARKEL_UTILS_CONFIG_SUBSYSTEM_INFO_H
#define VARKEL_UTILS_CONFIG_SUBSYSTEM_INFO_H

#include <string>

class SubsystemInfo {
public:
    explicit SubsystemInfo(const char* name) : name_(name ? name : "") {}

    const char* getName() const { return name_.c_str(); }
    // The alternate name when set, else the name.
    const char* getConfigName() const { return alt_name_.empty() ? getName() : alt_name_.c_str(); }
    // Null when none.
    const char* getLocalName() const { return local_name_.empty() ? nullptr : local_name_.c_str(); }
    bool isCollector() const { return name_ == "COLLECTOR"; }

    void setName(const char* name) { name_ = name ? name : ""; }
    void setAltName(const char* name) { alt_name_ = name ? name : ""; }
    void setLocalName(const char* name) { local_name_ = name ? name : ""; }

private:
    std::string name_;
    std::string alt_name_;
    std::string local_name_;
};

SubsystemInfo* get_mySubSystem();
const char* subsystem_config_name();
// Back to the tool identity, for tests.
void reset_mySubSystem();

#endif
