// Facts about the local machine: processors, architecture, memory, the
// release behind the operating-system names, and network interfaces.
//
// Real on Linux: the processor topology comes from sched_getaffinity(2) and
// /sys/devices/system/cpu/cpu*/topology (only processors this process may
// run on count, so the logical total equals `nproc`); the machine type and
// architecture from uname(2) (also translated to the Windows architecture
// codes); the memory from sysconf(3); interfaces from getifaddrs(3); the
// release from os-release(5).
//
// Injected: a Windows version.  Until one is set the operating-system names
// describe the Linux machine itself; once set they describe that Windows
// version (the Windows names stay for embedders and tests that need them).
// The os-release file and the interface list can be replaced so callers can
// be tested without the machine's own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// One processor core as the Windows topology call reports it: whether it runs
// several hardware threads, and per processor group (64 processors each) the
// mask of its logical processors.
struct ProcessorCore {
    bool smt = false;
    std::vector<std::uint64_t> group_masks;
};

// The cores of the processors this process may run on; never empty.
std::vector<ProcessorCore> processor_cores();

// Windows processor-architecture code of the machine (0 x86, 5 ARM, 9 x86-64,
// 12 ARM64; 0xffff unknown).
std::uint16_t processor_architecture_code();

// Installed physical memory in bytes; 0 when unknown.
std::uint64_t physical_memory_bytes();

struct WindowsVersion {
    bool readable = true;  // false models a failed version query
    std::uint32_t major = 10;
    std::uint32_t minor = 0;
    std::uint32_t platform_id = 2;  // 0 Win32s, 1 the 9x line, 2 NT
    std::uint32_t service_pack_major = 0;
};

// The Windows version: the documented default (10.0, NT platform, no
// service pack) until `set_windows_version`; only an injected one makes the
// names describe Windows.  `reset_windows_version` goes back to the machine.
WindowsVersion windows_version();
void set_windows_version(const WindowsVersion& version);
void reset_windows_version();
bool windows_version_injected();

// The machine type uname(2) reports, such as "x86_64"; empty when unknown.
std::string machine_type();

// The Linux release, from os-release(5).
struct LinuxRelease {
    bool readable = false;    // false: no release file could be read
    std::string name;         // first word of NAME (else ID, first letter upper-case), alphanumerics only
    std::string pretty_name;  // PRETTY_NAME as written
    std::string version_id;   // VERSION_ID as written
    std::uint32_t major = 0;  // leading number of VERSION_ID; 0 when it has none
    std::uint32_t minor = 0;  // number after its first '.'
};

// Any text parses; lines that are not KEY=VALUE are skipped.
LinuxRelease parse_os_release(const std::string& text);
// /etc/os-release, else /usr/lib/os-release; or the file last set by
// `set_os_release_path` (empty restores the standard places).
LinuxRelease linux_release();
void set_os_release_path(const std::string& path);

// Address families keep their Windows numbers (IPv4 2, IPv6 23).
constexpr int kWinAfInet = 2;
constexpr int kWinAfInet6 = 23;

struct NetInterface {
    std::string name;
    int family = kWinAfInet;
    std::string address;  // numeric text
    bool up = false;
};

using InterfaceSource = std::function<bool(std::vector<NetInterface>*)>;

// The interfaces with an address; false (and errno-free last error) on failure.
bool list_interfaces(std::vector<NetInterface>* out);
// Replaces the source of `list_interfaces` and answers the one it replaces;
// an empty function restores getifaddrs.
InterfaceSource set_interface_list_hook(InterfaceSource source);

}  // namespace platform
