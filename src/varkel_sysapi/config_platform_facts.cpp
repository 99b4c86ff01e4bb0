// The machine's architecture and operating-system names as the
// configuration reading inserts them ("<Detected>"): the configuration sits
// below this library and asks through its host-facts table.
#include <string>
#include <utility>
#include <vector>

#include "varkel_sysapi/sysapi.h"
#include "varkel_utils/config/config_reader.h"

namespace {

void add_text(std::vector<std::pair<std::string, std::string>>& out, const char* key, const char* value) {
    if (value != nullptr && *value != '\0') out.emplace_back(key, value);
}

void add_positive(std::vector<std::pair<std::string, std::string>>& out, const char* key, int value) {
    if (value > 0) out.emplace_back(key, std::to_string(value));
}

// In the reading's order; a value the platform does not give is left out.
void platform_attributes(std::vector<std::pair<std::string, std::string>>& out) {
    add_text(out, "ARCH", sysinfo_arch());
    add_text(out, "UNAME_ARCH", sysinfo_uname_arch());
    const char* opsys = sysinfo_opsys();
    add_text(out, "OPSYS", opsys);
    if (opsys != nullptr && *opsys != '\0') add_positive(out, "OPSYSVER", sysinfo_opsys_version());
    add_text(out, "OPSYSANDVER", sysinfo_opsys_and_ver());
    add_text(out, "UNAME_OPSYS", sysinfo_uname_opsys());
    add_positive(out, "OPSYSMAJORVER", sysinfo_opsys_major_version());
    add_text(out, "OPSYSNAME", sysinfo_opsys_name());
    add_text(out, "OPSYSLONGNAME", sysinfo_opsys_long_name());
    add_text(out, "OPSYSSHORTNAME", sysinfo_opsys_short_name());
    add_text(out, "OPSYSLEGACY", sysinfo_opsys_legacy());
}

int logical_processors() {
    int cores = 0, logical = 0;
    sysinfo_detected_cpus(&cores, &logical);
    return logical;
}

int processor_cores() {
    int cores = 0, logical = 0;
    sysinfo_detected_cpus(&cores, &logical);
    return cores;
}

}  // namespace

void install_config_platform_facts() {
    ConfigHostFacts facts{};
    facts.detected_attributes = platform_attributes;
    facts.logical_cpus = logical_processors;
    facts.physical_cpus = processor_cores;
    merge_config_host_facts(facts);
}
