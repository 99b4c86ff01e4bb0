// The local network devices and their cache.  The cache is valid for the
// pair of address families it was filled for; asking for another pair reads
// the interfaces again.
#include "platform/machine.h"
#include "platform/win_error.h"
#include "varkel_sysapi/sysapi.h"
#include "varkel_sysapi/internal/sysapi_internal.h"
#include "varkel_utils/log/dprintf.h"

namespace {

// Keeps one list of network devices together with the two family choices it was read for. A query
// with the same choices is answered from the copy; a different pair reads the interfaces again
// and, on success, replaces the entry. Only one pair is held at a time, so callers alternating
// between two pairs cause a read on each change.
struct DeviceCache {
    bool valid = false;
    bool want_ipv4 = false;
    bool want_ipv6 = false;
    std::vector<NetworkDeviceInfo> devices;
};

DeviceCache g_cache;

}  // namespace

bool sysapi_get_network_device_info_raw(std::vector<NetworkDeviceInfo>& devices, bool want_ipv4, bool want_ipv6) {
    std::vector<platform::NetInterface> interfaces;
    if (!platform::list_interfaces(&interfaces)) {
        dprintf(D_ALWAYS, "SIO_GET_INTERFACE_LIST failed: %d\n", static_cast<int>(platform::last_error()));
        return false;
    }
    for (const auto& nif : interfaces) {
        // Only the two IP families are filtered; an interface of another family would pass both
        // tests.
        if (nif.family == platform::kWinAfInet && !want_ipv4) continue;
        if (nif.family == platform::kWinAfInet6 && !want_ipv6) continue;
        NetworkDeviceInfo info;
        info.IP = nif.address;
        info.is_up = nif.up;
        devices.push_back(info);
    }
    return true;
}

bool sysapi_get_network_device_info_cached(std::vector<NetworkDeviceInfo>& devices, bool want_ipv4, bool want_ipv6) {
    if (g_cache.valid && g_cache.want_ipv4 == want_ipv4 && g_cache.want_ipv6 == want_ipv6) {
        devices = g_cache.devices;
        return true;
    }
    bool ok = sysapi_get_network_device_info_raw(devices, want_ipv4, want_ipv6);
    // A failed read leaves the entry alone, so the pair cached earlier can still be answered.
    if (ok) {
        g_cache.devices = devices;
        g_cache.want_ipv4 = want_ipv4;
        g_cache.want_ipv6 = want_ipv6;
        g_cache.valid = true;
    }
    return ok;
}

// Clearing the flag is enough to force a new read; the old list stays in memory until it is
// replaced.
void sysinfo_forget_network_devices() { g_cache.valid = false; }

void sysinfo_reset_devices() { g_cache = DeviceCache{}; }
