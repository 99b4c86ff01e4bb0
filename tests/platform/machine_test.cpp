// Machine facts against what the kernel reports by other routes.
#include "platform/machine.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>

#include <bitset>
#include <fstream>
#include <set>
#include <string>

#include "platform/host_name.h"

namespace {

TEST(Machine, LogicalProcessorsAgreeWithAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<platform::ProcessorCore> cores = platform::processor_cores();
  ASSERT_FALSE(cores.empty());
  int logical = 0;
  std::set<int> seen;
  for (const auto& core : cores) {
    int in_core = 0;
    for (std::size_t g = 0; g < core.group_masks.size(); ++g) {
      for (int bit = 0; bit < 64; ++bit) {
        if (core.group_masks[g] >> bit & 1) {
          int cpu = static_cast<int>(g * 64) + bit;
          EXPECT_TRUE(CPU_ISSET(cpu, &set)) << cpu;
          EXPECT_TRUE(seen.insert(cpu).second) << "processor in two cores: " << cpu;
          ++in_core;
        }
      }
    }
    EXPECT_EQ(core.smt, in_core > 1);
    logical += in_core;
  }
  EXPECT_EQ(logical, CPU_COUNT(&set));
}

TEST(Machine, ArchitectureCodeFollowsUname) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  std::string m = u.machine;
  std::uint16_t code = platform::processor_architecture_code();
  if (m == "x86_64") EXPECT_EQ(code, 9);
  else if (m == "aarch64") EXPECT_EQ(code, 12);
  else SUCCEED() << "no expectation for " << m;
}

TEST(Machine, PhysicalMemoryMatchesMeminfo) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  while (in >> key) {
    if (key == "MemTotal:") {
      in >> kb;
      break;
    }
  }
  ASSERT_GT(kb, 0u);
  EXPECT_EQ(platform::physical_memory_bytes() / 1024 / 1024, kb / 1024);
}

TEST(Machine, WindowsVersionHasDocumentedDefaultAndCanBeInjected) {
  platform::reset_windows_version();
  platform::WindowsVersion v = platform::windows_version();
  EXPECT_TRUE(v.readable);
  EXPECT_EQ(v.major, 10u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_EQ(v.platform_id, 2u);
  EXPECT_EQ(v.service_pack_major, 0u);
  platform::set_windows_version({true, 6, 1, 2, 1});
  EXPECT_EQ(platform::windows_version().minor, 1u);
  platform::reset_windows_version();
}

TEST(Machine, InterfacesComeFromTheReplaceableSource) {
  std::vector<platform::NetInterface> real;
  ASSERT_TRUE(platform::list_interfaces(&real));
  bool loopback = false;
  for (const auto& nif : real) loopback |= nif.address == "127.0.0.1" && nif.family == platform::kWinAfInet;
  EXPECT_TRUE(loopback);

  platform::set_interface_source([](std::vector<platform::NetInterface>* out) {
    out->push_back({"eth9", platform::kWinAfInet6, "fe80::1", true});
    return true;
  });
  std::vector<platform::NetInterface> fake;
  ASSERT_TRUE(platform::list_interfaces(&fake));
  ASSERT_EQ(fake.size(), 1u);
  EXPECT_EQ(fake[0].address, "fe80::1");
  platform::set_interface_source(nullptr);
}

TEST(HostName, ComputerNameIsUpperCaseShortName) {
  platform::set_host_name_for_testing("build7.corp.example");
  EXPECT_EQ(platform::host_name(), "build7.corp.example");
  EXPECT_EQ(platform::full_host_name(), "build7.corp.example");
  EXPECT_EQ(platform::computer_name(), "BUILD7");
  platform::set_host_name_for_testing("");
  EXPECT_FALSE(platform::host_name().empty());
}

}  // namespace
