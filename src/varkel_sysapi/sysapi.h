// Machine information: processor counts and architecture, operating-system
// names and versions, physical memory with the machine-information settings,
// and the local network devices with their cache.
//
// Every answer is computed once and kept for the life of the process (the
// device list until it is forgotten); `sysinfo_reset_for_testing` forgets all
// of it.  The operating-system texts describe the Linux machine (family
// "LINUX", names and versions from its os-release file) unless a Windows
// version was injected into the platform layer, whose texts they then are.
// The cached values are process-wide and unlocked: callers run under the
// module's global lock.
#ifndef VARKEL_SYSAPI_SYSAPI_H
#define VARKEL_SYSAPI_SYSAPI_H

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
struct ProcessorCore;
}

// Processors.
void sysinfo_detected_cpus(int* cores, int* logical);
// The counting rule over processor-core records: one core each; an SMT core
// adds the set bits of all its group masks, any other core one processor.
void sysinfo_count_cores(const std::vector<platform::ProcessorCore>& records, int* cores, int* logical);
int count_set_bits(uint64_t value);

// Architecture names by Windows code; "unknown" above 10.
const char* sysinfo_arch_name(int code);
// The Linux name of a uname(2) machine type: "X86_64", "INTEL" for i386 to
// i686, any other upper-cased ("AARCH64"); "unknown" for none.
std::string sysinfo_linux_arch_name(const std::string& machine);
// The machine's: by its Linux name, or by its Windows code when a Windows
// version was injected.
const char* sysinfo_arch();
const char* sysinfo_uname_arch();

// Operating system.
const char* sysinfo_opsys();
const char* sysinfo_opsys_legacy();
const char* sysinfo_opsys_name();
const char* sysinfo_opsys_short_name();
const char* sysinfo_opsys_long_name();
const char* sysinfo_opsys_and_ver();
int sysinfo_opsys_version();
int sysinfo_opsys_major_version();
const char* sysinfo_uname_opsys();
void sysinfo_log_opsys(int flags);

// Memory and settings.
void sysinfo_reconfig();
void machine_info_refresh_once();
int sysinfo_phys_memory();
int sysinfo_phys_memory_raw();
int sysinfo_phys_memory_mb();

struct MachineInfoSettings {
    int memory = 0;
    int reserved_memory = 0;
    int64_t reserved_disk = 0;  // kilobytes (the setting times 1024)
    bool enable_versioned_opsys = false;
    std::string checkpoint_platform;  // empty when unset
    bool has_checkpoint_platform = false;
    bool get_loadavg = true;
    bool count_hyperthread_cpus = true;
    bool refreshed = false;
};
const MachineInfoSettings& sysinfo_settings();

// Network devices.
struct NetworkDeviceInfo {
    std::string name;  // empty: the device name is not reported
    std::string IP;
    bool is_up = false;
};
bool sysapi_get_network_device_info_raw(std::vector<NetworkDeviceInfo>& devices, bool want_ipv4, bool want_ipv6);
bool sysapi_get_network_device_info_cached(std::vector<NetworkDeviceInfo>& devices, bool want_ipv4, bool want_ipv6);
void sysinfo_forget_network_devices();

// Answers its argument: configuration loading and the fatal path call it
// with their modes; nothing else happens on this platform.
int call_mode_stub(int mode);

void sysinfo_reset_for_testing();

// Makes the configuration reading insert this machine's architecture and
// operating-system names and its processor counts.
void install_config_platform_facts();

#endif
