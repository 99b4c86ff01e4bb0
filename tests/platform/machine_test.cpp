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
#include "test_dir.h"

namespace {

// Compares what the platform layer says about the machine with the kernel's answers from
// sched_getaffinity, uname and /proc/meminfo, so the expectations follow whatever host runs them.
// Where the host can't give a known answer, the tests inject one: a Windows version, an os-release
// path, an interface hook or a host name. Injected values outlive the call that set them, so the
// tests clear them again before they end and later tests see the real machine.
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
        // Each mask covers 64 processors, so bit 3 of group 1 is processor 67.
        for (std::size_t g = 0; g < core.group_masks.size(); ++g) {
            for (int bit = 0; bit < 64; ++bit) {
                if (core.group_masks[g] >> bit & 1) {
                    int cpu = static_cast<int>(g * 64) + bit;
                    EXPECT_TRUE(CPU_ISSET(cpu, &set)) << cpu;
                    // insert reports false for a processor already counted under another core.
                    // With this check and the one above, equal totals at the end mean that the
                    // cores cover the affinity set exactly once.
                    EXPECT_TRUE(seen.insert(cpu).second) << "processor in two cores: " << cpu;
                    ++in_core;
                }
            }
        }
        // A core counts as SMT only when more than one of its processors is listed, so a core with
        // one listed processor must report false.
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
    if (m == "x86_64")
        EXPECT_EQ(code, 9);
    else if (m == "aarch64")
        EXPECT_EQ(code, 12);
    else
        SUCCEED() << "no expectation for " << m;
}

TEST(Machine, PhysicalMemoryMatchesMeminfo) {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    // Reads word by word: after the label "MemTotal:" the next word is the amount in kB.
    while (in >> key) {
        if (key == "MemTotal:") {
            in >> kb;
            break;
        }
    }
    ASSERT_GT(kb, 0u);
    // Both sides are cut down to whole MiB before they are compared: 16303428 kB gives 15921, and
    // the remaining 324 kB are ignored.
    EXPECT_EQ(platform::physical_memory_bytes() / 1024 / 1024, kb / 1024);
}

TEST(Machine, WindowsVersionHasDocumentedDefaultAndCanBeInjected) {
    platform::reset_windows_version();
    EXPECT_FALSE(platform::windows_version_injected());
    platform::WindowsVersion v = platform::windows_version();
    EXPECT_TRUE(v.readable);
    EXPECT_EQ(v.major, 10u);
    EXPECT_EQ(v.minor, 0u);
    EXPECT_EQ(v.platform_id, 2u);
    EXPECT_EQ(v.service_pack_major, 0u);
    // Version 6.1 differs from the default 10.0, so the check of the minor number passes only if
    // the injected value is answered.
    platform::set_windows_version({true, 6, 1, 2, 1});
    EXPECT_TRUE(platform::windows_version_injected());
    EXPECT_EQ(platform::windows_version().minor, 1u);
    platform::reset_windows_version();
    EXPECT_FALSE(platform::windows_version_injected());
}

TEST(Machine, MachineTypeIsUnames) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(platform::machine_type(), u.machine);
}

TEST(Machine, OsReleaseTextsGiveNameAndVersion) {
    struct {
        const char* text;
        const char* name;
        const char* pretty;
        const char* version_id;
        std::uint32_t major, minor;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
         "GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
         "Debian", "Debian GNU/Linux 12 (bookworm)", "12", 12, 0},
        {"NAME=Ubuntu\nVERSION_ID='22.04'\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n", "Ubuntu", "Ubuntu 22.04.3 LTS",
         "22.04", 22, 4},
        // Comments, blanks, spaces around the line, a carriage return, escapes.
        {"# made by hand\n\n  NAME=\"Fedora Linux\"\r\nVERSION_ID=39\nPRETTY_NAME=\"Say \\\"hi\\\" "
         "\\$x\"\n",
         "Fedora", "Say \"hi\" $x", "39", 39, 0},
        // No NAME: the ID, first letter upper-case; a rolling release has no version.
        {"ID=arch\nBUILD_ID=rolling\n", "Arch", "", "", 0, 0},
        {"NAME=\"openSUSE Leap\"\nVERSION_ID=\"15.5\"\n", "openSUSE", "", "15.5", 15, 5},
        // Lines without '=' and odd versions are ignored, never fatal.
        {"garbage\nNAME=\"\"\nVERSION_ID=\"x.y\"\n=\n", "", "", "x.y", 0, 0},
        {"", "", "", "", 0, 0},
    };
    // The short name is the first word of NAME, so "openSUSE Leap" gives "openSUSE". VERSION_ID
    // splits at the dot into numbers: "22.04" gives 22 and 4, "39" gives 39 and 0, and "x.y" keeps
    // its text but gives 0 and 0.
    for (const auto& c : cases) {
        platform::LinuxRelease r = platform::parse_os_release(c.text);
        // readable says that there was a text to parse, not that anything useful was found in it,
        // so it holds even for the garbage case.
        EXPECT_TRUE(r.readable) << c.text;
        EXPECT_EQ(r.name, c.name) << c.text;
        EXPECT_EQ(r.pretty_name, c.pretty) << c.text;
        EXPECT_EQ(r.version_id, c.version_id) << c.text;
        EXPECT_EQ(r.major, c.major) << c.text;
        EXPECT_EQ(r.minor, c.minor) << c.text;
    }
}

TEST(Machine, LinuxReleaseReadsTheMachinesFileOrTheInjectedOne) {
    platform::set_os_release_path("");
    platform::LinuxRelease own = platform::linux_release();
    std::ifstream etc("/etc/os-release");
    std::ifstream lib("/usr/lib/os-release");
    // Either of the two standard places is enough, so the expectation is true if at least one of
    // them opens.
    EXPECT_EQ(own.readable, etc.is_open() || lib.is_open());

    TestDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.path() + "/os-release";
    std::ofstream(path) << "NAME=\"Rocky Linux\"\nVERSION_ID=\"9.3\"\n";
    platform::set_os_release_path(path);
    platform::LinuxRelease injected = platform::linux_release();
    EXPECT_TRUE(injected.readable);
    EXPECT_EQ(injected.name, "Rocky");
    EXPECT_EQ(injected.major, 9u);
    EXPECT_EQ(injected.minor, 3u);

    // A configured path that can't be read does not fall back to the machine's own file.
    platform::set_os_release_path(dir.path() + "/missing");
    EXPECT_FALSE(platform::linux_release().readable);
    platform::set_os_release_path(dir.path());  // a directory reads as no file
    EXPECT_FALSE(platform::linux_release().readable);
    platform::set_os_release_path("");
}

TEST(Machine, InterfacesComeFromTheReplaceableSource) {
    std::vector<platform::NetInterface> real;
    ASSERT_TRUE(platform::list_interfaces(&real));
    // The loopback address is the one entry that can be expected whatever network the host has.
    bool loopback = false;
    for (const auto& nif : real) loopback |= nif.address == "127.0.0.1" && nif.family == platform::kWinAfInet;
    EXPECT_TRUE(loopback);

    // The hook replaces the real list instead of adding to it, which is why exactly one entry is
    // expected below.
    platform::set_interface_list_hook([](std::vector<platform::NetInterface>* out) {
        out->push_back({"eth9", platform::kWinAfInet6, "fe80::1", true});
        return true;
    });
    std::vector<platform::NetInterface> fake;
    ASSERT_TRUE(platform::list_interfaces(&fake));
    ASSERT_EQ(fake.size(), 1u);
    EXPECT_EQ(fake[0].address, "fe80::1");
    platform::set_interface_list_hook(nullptr);
}

TEST(HostName, ComputerNameIsUpperCaseShortName) {
    platform::set_host_name_for_testing("build7.corp.example");
    EXPECT_EQ(platform::host_name(), "build7.corp.example");
    EXPECT_EQ(platform::full_host_name(), "build7.corp.example");
    // The computer name is the part before the first dot in upper case: "build7.corp.example"
    // gives "BUILD7".
    EXPECT_EQ(platform::computer_name(), "BUILD7");
    platform::set_host_name_for_testing("");
    // The real name differs from host to host, so only its presence can be checked.
    EXPECT_FALSE(platform::host_name().empty());
}

}  // namespace
