// Machine facts from the kernel.  The Windows version and the interface
// source are process-wide settings under one mutex.
#include "platform/machine.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/win_error.h"

namespace platform {

namespace {

std::mutex g_mutex;
WindowsVersion g_version;
InterfaceSource g_source;

// Reads a small integer file of /sys; -1 when absent.
long read_sys_long(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return -1;
  long v = -1;
  if (std::fscanf(f, "%ld", &v) != 1) v = -1;
  std::fclose(f);
  return v;
}

bool read_interfaces(std::vector<NetInterface>* out) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    set_last_error(kErrorNotSupported);
    return false;
  }
  for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    NetInterface nif;
    nif.name = ifa->ifa_name ? ifa->ifa_name : "";
    nif.up = (ifa->ifa_flags & IFF_UP) != 0;
    char text[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      nif.family = kWinAfInet;
      inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      nif.family = kWinAfInet6;
      inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    nif.address = text;
    out->push_back(std::move(nif));
  }
  freeifaddrs(list);
  return true;
}

}  // namespace

std::vector<ProcessorCore> processor_cores() {
  // The set grows until the kernel's mask fits (machines may have more than
  // CPU_SETSIZE processors).
  std::vector<int> cpus;
  for (int count = CPU_SETSIZE; count <= (1 << 20); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (!set) break;
    std::size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    int rc = sched_getaffinity(0, size, set);
    if (rc == 0) {
      for (int cpu = 0; cpu < count; ++cpu) {
        if (CPU_ISSET_S(cpu, size, set)) cpus.push_back(cpu);
      }
    }
    CPU_FREE(set);
    if (rc == 0 || errno != EINVAL) break;
  }
  if (cpus.empty()) cpus.push_back(0);

  // Group the processors by (package, core); a processor whose topology is
  // unreadable is a core of its own.
  std::map<std::pair<long, long>, std::vector<int>> cores;
  long lone = -2;
  for (int cpu : cpus) {
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    long package = read_sys_long(base + "physical_package_id");
    long core = read_sys_long(base + "core_id");
    if (package < 0 || core < 0) {
      package = lone--;
      core = cpu;
    }
    cores[{package, core}].push_back(cpu);
  }
  std::vector<ProcessorCore> out;
  for (const auto& entry : cores) {
    ProcessorCore pc;
    pc.smt = entry.second.size() > 1;
    for (int cpu : entry.second) {
      std::size_t group = static_cast<std::size_t>(cpu) / 64;
      if (pc.group_masks.size() <= group) pc.group_masks.resize(group + 1, 0);
      pc.group_masks[group] |= std::uint64_t{1} << (cpu % 64);
    }
    out.push_back(std::move(pc));
  }
  return out;
}

std::uint16_t processor_architecture_code() {
  struct utsname u;
  if (uname(&u) != 0) return 0xffff;
  const char* m = u.machine;
  if (std::strcmp(m, "x86_64") == 0) return 9;
  if (std::strcmp(m, "aarch64") == 0 || std::strcmp(m, "arm64") == 0) return 12;
  if (std::strncmp(m, "arm", 3) == 0) return 5;
  if (std::strcmp(m, "ia64") == 0) return 6;
  if (std::strncmp(m, "ppc", 3) == 0) return 3;
  if (std::strncmp(m, "mips", 4) == 0) return 1;
  if (std::strcmp(m, "alpha") == 0) return 2;
  if (m[0] == 'i' && std::strcmp(m + 2, "86") == 0) return 0;
  return 0xffff;
}

std::uint64_t physical_memory_bytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

WindowsVersion windows_version() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_version;
}

void set_windows_version(const WindowsVersion& version) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_version = version;
}

void reset_windows_version() { set_windows_version(WindowsVersion{}); }

bool list_interfaces(std::vector<NetInterface>* out) {
  InterfaceSource source;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    source = g_source;
  }
  out->clear();
  return source ? source(out) : read_interfaces(out);
}

void set_interface_source(InterfaceSource source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_source = std::move(source);
}

}  // namespace platform
