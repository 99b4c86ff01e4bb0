// The operating-system version record that a job record may publish: the
// version numbers with build number, and, from the extended query, the
// service pack and the product type.
//
// Linux has no such record and no default is made up for it: both queries
// fail until an embedder or a test installs a provider, and callers take
// their "no version information" path.  (The version behind the machine's
// operating-system names is another fact, with a documented default, in
// machine.h.)
//
// Invariants: the provider is process-wide, replaced whole under a lock.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

struct OsVersionInfo {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    // Filled by the extended query only.
    std::uint32_t service_pack_major = 0;
    std::uint32_t service_pack_minor = 0;
    std::uint32_t product_type = 0;
};

struct OsVersionProvider {
    // Each answers false when the query fails; null: the query fails.
    std::function<bool(OsVersionInfo&)> extended;
    std::function<bool(OsVersionInfo&)> basic;
};

bool query_os_version_extended(OsVersionInfo& info);
bool query_os_version_basic(OsVersionInfo& info);

// Answers the provider it replaces.
OsVersionProvider set_os_version_facts(const OsVersionProvider& provider);
void reset_os_version_facts();

}  // namespace platform
