/*
 * Answers version queries from a single process-wide provider that can be replaced or reset at run
 * time. Each query works on its own copy of the provider, so a replacement made meanwhile affects
 * only later queries.
 */
#include "platform/os_version_info.h"

#include "platform/seam.h"

namespace platform {
namespace {

// Left alive at exit: a query during teardown still finds its provider.
Seam<OsVersionProvider, SeamSync::kLocked>& installed_os_version() {
    static auto* seam = new Seam<OsVersionProvider, SeamSync::kLocked>();
    return *seam;
}

OsVersionProvider current_os_version() { return installed_os_version().get(); }

}  // namespace

// With no `extended` function set, this fails and leaves `info` untouched; it never falls back to
// `basic`.
bool query_os_version_extended(OsVersionInfo& info) {
    OsVersionProvider provider = current_os_version();
    return provider.extended ? provider.extended(info) : false;
}

bool query_os_version_basic(OsVersionInfo& info) {
    OsVersionProvider provider = current_os_version();
    return provider.basic ? provider.basic(info) : false;
}

OsVersionProvider set_os_version_facts(const OsVersionProvider& provider) {
    return installed_os_version().set(provider);
}

void reset_os_version_facts() { installed_os_version().reset(); }

}  // namespace platform
