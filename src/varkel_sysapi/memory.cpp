// Physical memory and the machine-information settings.  The settings are
// read once, on the first memory query or refresh, and kept.
#include <cstdlib>

#include "platform/machine.h"
#include "varkel_sysapi/sysapi.h"
#include "varkel_sysapi/internal/sysapi_internal.h"
#include "varkel_utils/config/param_info.h"

namespace {

// Holds the settings that memory queries share and computes the memory the machine offers from
// them. The first query loads the settings through machine_info_refresh_once, and a direct
// sysinfo_reconfig reads them again at any time. Until one of these has run, sysinfo_settings
// shows the defaults of the structure.
MachineInfoSettings g_settings;

}  // namespace

void sysinfo_reconfig() {
    MachineInfoSettings& s = g_settings;
    s.memory = param_get_int_plain("MEMORY", 0, 0, 2147483647);
    s.reserved_memory = param_get_int_plain("RESERVED_MEMORY", 0);
    // Widened before the multiplication, so that a large setting does not overflow an int.
    s.reserved_disk = static_cast<int64_t>(param_get_int_plain("RESERVED_DISK", 0)) * 1024;
    s.enable_versioned_opsys = param_get_bool("ENABLE_VERSIONED_OPSYS", false, true, nullptr, nullptr, true);
    char* platform_text = param_get_string("CHECKPOINT_PLATFORM");
    s.has_checkpoint_platform = platform_text != nullptr;
    s.checkpoint_platform = platform_text ? platform_text : "";
    // The returned text is owned here and is freed after the copy; free accepts null.
    free(platform_text);
    s.get_loadavg = param_get_bool_int("SYSAPI_GET_LOADAVG", 1) != 0;
    s.count_hyperthread_cpus = param_get_bool("COUNT_HYPERTHREAD_CPUS", true, true, nullptr, nullptr, true);
    s.refreshed = true;
}

void machine_info_refresh_once() {
    if (!g_settings.refreshed) sysinfo_reconfig();
}

const MachineInfoSettings& sysinfo_settings() { return g_settings; }

int sysinfo_phys_memory_mb() { return static_cast<int>(platform::physical_memory_bytes() >> 20); }

int sysinfo_phys_memory_raw() {
    machine_info_refresh_once();
    return sysinfo_phys_memory_mb();
}

int sysinfo_phys_memory() {
    machine_info_refresh_once();
    // A MEMORY of 0 means the detected size: with 16384 MB detected and 1024 reserved, 15360 is
    // offered. The 64-bit arithmetic keeps the subtraction from overflowing before the result is
    // clamped to 0 through INT32_MAX.
    int64_t base = g_settings.memory != 0 ? g_settings.memory : sysinfo_phys_memory_raw();
    if (base < 0) return static_cast<int>(base);
    int64_t offered = base - g_settings.reserved_memory;
    if (offered < 0) offered = 0;
    if (offered > INT32_MAX) offered = INT32_MAX;
    return static_cast<int>(offered);
}

void sysinfo_reset_memory() { g_settings = MachineInfoSettings{}; }
