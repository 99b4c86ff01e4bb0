// Facts about the local machine: processors, architecture, memory, the
// Windows version behind the operating-system names, and network interfaces.
//
// Real on Linux: the processor topology comes from sched_getaffinity(2) and
// /sys/devices/system/cpu/cpu*/topology (only processors this process may
// run on count, so the logical total equals `nproc`); the architecture from
// uname(2), translated to the Windows architecture codes peers expect; the
// memory from sysconf(3); interfaces from getifaddrs(3).
//
// Injected: the Windows version.  Linux has none, yet peers read texts built
// from it, so it is a documented default (10.0, NT platform, no service pack)
// that tests and embedders replace.  The interface list goes through one
// replaceable source so callers' caches can be tested without a network.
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
  bool readable = true;       // false models a failed version query
  std::uint32_t major = 10;
  std::uint32_t minor = 0;
  std::uint32_t platform_id = 2;  // 0 Win32s, 1 the 9x line, 2 NT
  std::uint32_t service_pack_major = 0;
};

WindowsVersion windows_version();
void set_windows_version(const WindowsVersion& version);
void reset_windows_version();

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
// Replaces the source of `list_interfaces`; an empty function restores getifaddrs.
void set_interface_source(InterfaceSource source);

}  // namespace platform
