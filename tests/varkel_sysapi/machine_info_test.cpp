// Machine information: processor counts, architecture names, the
// operating-system texts of Linux releases and of injected Windows versions,
// memory settings, the device cache and the process table.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/machine.h"
#include "platform/process_table.h"
#include "platform/test_dir.h"
#include "varkel_sysapi/internal/csysinfo.h"
#include "varkel_sysapi/sysapi.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/debug_log_fixture.h"
#include "varkel_utils/strings/ext_array.h"

namespace {

// Checks the machine facts that the sysinfo functions report, mostly by injecting the source of a
// fact and comparing the answer with a table. Injected sources are a Windows version, an
// os-release file, a list of network interfaces and configuration parameters. Answers are computed
// once and kept for the process, so a case must reset sysinfo, put its facts in place and only
// then ask. The fixture clears parameters and kept answers around each of its tests, and
// LinuxOpSysTest adds the release file. The logging test has another fixture and does its own
// resetting.
class MachineInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        param_table_clear();
        sysinfo_reset_for_testing();
    }
    // Injected facts and hooks are global to the process, so they are taken out here even when an
    // ASSERT ended the test early. The reset drops the answers computed from them.
    void TearDown() override {
        platform::reset_windows_version();
        platform::set_interface_list_hook(nullptr);
        param_table_clear();
        sysinfo_reset_for_testing();
    }
};

TEST_F(MachineInfoTest, ProcessorCountsAgreeWithAffinity) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The count to match is the number of processors this process may run on, which can be lower
    // than the number in the machine.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int cores = 0, logical = 0;
    sysinfo_detected_cpus(&cores, &logical);
    EXPECT_EQ(logical, CPU_COUNT(&set));
    EXPECT_GE(cores, 1);
    EXPECT_LE(cores, logical);
    // Both results are optional: null pointers must be accepted.
    sysinfo_detected_cpus(nullptr, nullptr);
}

TEST_F(MachineInfoTest, CountingRuleOfCoreRecords) {
    // A core with SMT counts one logical processor for each bit set in its masks, so 0b1011 gives
    // 3. In the third row the first core has 2 + 1 bits over two groups and the second, without
    // SMT, counts as 1: 2 cores and 4 logical processors.
    struct {
        std::vector<platform::ProcessorCore> records;
        int cores;
        int logical;
    } cases[] = {
        {{{false, {0xffULL}}}, 1, 1},  // no SMT: one, whatever the mask
        {{{true, {0b1011ULL}}}, 1, 3},
        {{{true, {0x3ULL, 0x1ULL}}, {false, {0x4ULL}}}, 2, 4},  // masks of every group count
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        // Starting from -1 shows that the empty list really writes its zeros.
        int cores = -1, logical = -1;
        sysinfo_count_cores(c.records, &cores, &logical);
        EXPECT_EQ(cores, c.cores);
        EXPECT_EQ(logical, c.logical);
    }
    EXPECT_EQ(count_set_bits(0), 0);
    EXPECT_EQ(count_set_bits(~0ULL), 64);
}

TEST_F(MachineInfoTest, ArchitectureNames) {
    // The position in this array is the architecture code, so the order matters: code 9 must give
    // "X86_64". The first codes past the end give "unknown".
    const char* names[] = {"INTEL", "MIPS",    "ALPHA", "PPC",    "SHX",          "ARM",
                           "IA64",  "ALPHA64", "MSIL",  "X86_64", "IA32_ON_WIN64"};
    for (int code = 0; code <= 10; ++code) EXPECT_STREQ(sysinfo_arch_name(code), names[code]);
    EXPECT_STREQ(sysinfo_arch_name(11), "unknown");
    EXPECT_STREQ(sysinfo_arch_name(12), "unknown");
    // With Windows facts the machine's code goes through the Windows table.
    platform::set_windows_version({true, 10, 0, 2, 0});
    // An injected Windows version switches sysinfo_arch() from the uname name to the code table.
    // The code itself is still the real machine's, so the expected name is looked up, not written
    // out.
    EXPECT_STREQ(sysinfo_arch(), sysinfo_arch_name(platform::processor_architecture_code()));
    EXPECT_STREQ(sysinfo_uname_arch(), sysinfo_arch());
}

TEST_F(MachineInfoTest, LinuxArchitectureNamesFollowUname) {
    // The 32-bit x86 names fold into "INTEL"; the other names are put in upper case, so a machine
    // without an entry of its own, such as s390x, still gets a usable name. An empty name gives
    // "unknown".
    struct {
        const char* machine;
        const char* name;
    } cases[] = {{"x86_64", "X86_64"},   {"i686", "INTEL"},  {"i386", "INTEL"}, {"aarch64", "AARCH64"},
                 {"ppc64le", "PPC64LE"}, {"s390x", "S390X"}, {"", "unknown"}};
    for (const auto& c : cases) EXPECT_EQ(sysinfo_linux_arch_name(c.machine), c.name) << c.machine;
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(sysinfo_arch(), sysinfo_linux_arch_name(u.machine));
    EXPECT_STREQ(sysinfo_uname_arch(), sysinfo_arch());
}

// Runs the operating-system queries against an os-release file of the test's own making.
class LinuxOpSysTest : public MachineInfoTest {
protected:
    void TearDown() override {
        // The path is cleared before the base class resets sysinfo, so nothing computed later
        // reads this test's file.
        platform::set_os_release_path("");
        MachineInfoTest::TearDown();
    }
    // The texts made from an os-release file holding `text` (none: no file).
    void use_release(const char* text) {
        // The old file is removed first, so a null text leaves the path pointing at nothing. The
        // path is set even then, which keeps the machine's own release file out of the result.
        std::string path = dir_.path() + "/os-release";
        std::filesystem::remove(path);
        if (text != nullptr) std::ofstream(path) << text;
        platform::set_os_release_path(path);
        // Without this reset the texts computed for the previous release would be returned again.
        sysinfo_reset_for_testing();
    }
    TestDir dir_;
};

TEST_F(LinuxOpSysTest, TextsComeFromTheReleaseFile) {
    // The version number is major * 100 + minor: "22.04" gives 2204, "9.3" gives 903 and "12"
    // gives 1200. The name is the first word of NAME, so "Rocky Linux" becomes "Rocky", or else
    // the ID with a capital, "arch" becoming "Arch". The combined text joins name and major
    // version, leaves out a major version of 0, and falls back to "LINUX" when there is no name,
    // even if a version is known.
    struct {
        const char* release;
        const char* name;
        const char* long_name;
        int ver;
        int major;
        const char* and_ver;
    } rows[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Debian",
         "Debian GNU/Linux 12 (bookworm)", 1200, 12, "Debian12"},
        {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n", "Ubuntu", "Ubuntu 22.04.3 LTS",
         2204, 22, "Ubuntu22"},
        // Without a pretty name the long name is made of name and version.
        {"NAME=\"Rocky Linux\"\nVERSION_ID=\"9.3\"\n", "Rocky", "Rocky 9.3", 903, 9, "Rocky9"},
        // A rolling release has no version: the name stands alone.
        {"ID=arch\n", "Arch", "Arch", 0, 0, "Arch"},
        // No file, or one that names nothing: only the family is known.
        {nullptr, "Unknown", "Unknown", 0, 0, "LINUX"},
        {"VERSION_ID=7\n", "Unknown", "Unknown", 700, 7, "LINUX"},
    };
    for (const auto& r : rows) {
        use_release(r.release);
        const char* shown = r.release ? r.release : "no file";
        EXPECT_STREQ(sysinfo_opsys(), "LINUX") << shown;
        EXPECT_STREQ(sysinfo_uname_opsys(), "LINUX") << shown;
        EXPECT_STREQ(sysinfo_opsys_legacy(), "LINUX") << shown;
        EXPECT_STREQ(sysinfo_opsys_name(), r.name) << shown;
        // On Linux the short name equals the name; on Windows the two differ, as "Win10" and
        // "Windows10" do.
        EXPECT_STREQ(sysinfo_opsys_short_name(), r.name) << shown;
        EXPECT_STREQ(sysinfo_opsys_long_name(), r.long_name) << shown;
        EXPECT_EQ(sysinfo_opsys_version(), r.ver) << shown;
        EXPECT_EQ(sysinfo_opsys_major_version(), r.major) << shown;
        EXPECT_STREQ(sysinfo_opsys_and_ver(), r.and_ver) << shown;
    }
}

TEST_F(LinuxOpSysTest, InjectedWindowsFactsWinUntilReset) {
    use_release("NAME=Debian\nVERSION_ID=12\n");
    platform::set_windows_version({true, 10, 0, 2, 0});
    EXPECT_STREQ(sysinfo_opsys_and_ver(), "WINDOWS1000");
    platform::reset_windows_version();
    // Taking the Windows facts away is not enough: "WINDOWS1000" has been computed and would be
    // kept. After the reset the release file, still in place, is used.
    sysinfo_reset_for_testing();
    EXPECT_STREQ(sysinfo_opsys_and_ver(), "Debian12");
}

TEST_F(LinuxOpSysTest, ThisMachineIsLinux) {
    platform::set_os_release_path("");
    EXPECT_STREQ(sysinfo_opsys(), "LINUX");
    platform::LinuxRelease own = platform::linux_release();
    // A machine whose release gives no name or no major version has no such joined text to
    // compare, so the check is skipped there.
    if (!own.name.empty() && own.major > 0) {
        EXPECT_EQ(sysinfo_opsys_and_ver(), own.name + std::to_string(own.major));
    }
}

TEST_F(MachineInfoTest, OperatingSystemTextsOfInjectedVersions) {
    // The version fields are: valid, major, minor, platform and service pack. The platform picks
    // the legacy prefix, 2 for "WINNT", 1 for "WIN32" and 0 for "WIN32s", and major and minor
    // follow without a separator, so 6.1 is "WINNT61". The number is major * 100 + minor: 601 for
    // 6.1, 410 for 4.10. Versions without a known name, 6.3 among them, become "Unknown" but keep
    // their number. If the first field is false the rest is ignored, as the last row's version 0
    // shows.
    struct {
        platform::WindowsVersion version;
        const char* legacy;
        const char* short_name;
        const char* name;
        const char* long_name;
        int ver;
        const char* and_ver;
    } rows[] = {
        {{true, 10, 0, 2, 0}, "WINNT100", "Win10", "Windows10", "Windows 10 SP0", 1000, "WINDOWS1000"},
        {{true, 6, 1, 2, 1}, "WINNT61", "Win7", "Windows7", "Windows 7 SP1", 601, "WINDOWS601"},
        {{true, 6, 0, 2, 2}, "WINNT60", "WinVista", "WindowsVista", "Windows Vista SP2", 600, "WINDOWS600"},
        {{true, 6, 2, 2, 0}, "WINNT62", "Win8", "Windows8", "Windows 8 SP0", 602, "WINDOWS602"},
        {{true, 6, 3, 2, 0}, "WINNT63", "WinUnknown", "WindowsUnknown", "Windows Unknown SP0", 603, "WINDOWS603"},
        {{true, 5, 1, 2, 3}, "WINNT51", "WinXP", "WindowsXP", "Windows XP SP3", 501, "WINDOWS501"},
        {{true, 5, 2, 2, 2},
         "WINNT52",
         "WinServer2003",
         "WindowsServer2003",
         "Windows Server2003 SP2",
         502,
         "WINDOWS502"},
        {{true, 5, 0, 2, 4}, "WINNT50", "WinUnknown", "WindowsUnknown", "Windows Unknown SP4", 500, "WINDOWS500"},
        {{true, 4, 10, 1, 0}, "WIN32410", "WinUnknown", "WindowsUnknown", "Windows Unknown SP0", 410, "WINDOWS410"},
        {{true, 3, 1, 0, 0}, "WIN32s31", "WinUnknown", "WindowsUnknown", "Windows Unknown SP0", 301, "WINDOWS301"},
        {{false, 10, 0, 2, 0}, "UNKNOWN", "WinUnknown", "WindowsUnknown", "Windows Unknown SP0", 0, "WINDOWS0"},
    };
    for (const auto& r : rows) {
        // Drops the previous row's texts; without it each row would be compared with the first
        // row's answers.
        sysinfo_reset_for_testing();
        platform::set_windows_version(r.version);
        EXPECT_STREQ(sysinfo_opsys(), "WINDOWS");
        EXPECT_STREQ(sysinfo_uname_opsys(), "WINDOWS");
        EXPECT_STREQ(sysinfo_opsys_legacy(), r.legacy);
        EXPECT_STREQ(sysinfo_opsys_short_name(), r.short_name);
        EXPECT_STREQ(sysinfo_opsys_name(), r.name);
        EXPECT_STREQ(sysinfo_opsys_long_name(), r.long_name);
        EXPECT_EQ(sysinfo_opsys_version(), r.ver);
        // With Windows facts the major version is the whole number, 601 for 6.1, whereas Linux
        // gives 22 for 2204.
        EXPECT_EQ(sysinfo_opsys_major_version(), r.ver);
        EXPECT_STREQ(sysinfo_opsys_and_ver(), r.and_ver);
    }
    // Computed once: a later change of the facts is not seen.
    platform::set_windows_version({true, 6, 1, 2, 0});
    // The kept answer comes from the last row, whose facts were invalid. Computed afresh it would
    // be "WINNT61".
    EXPECT_STREQ(sysinfo_opsys_legacy(), "UNKNOWN");
}

TEST_F(MachineInfoTest, MemoryAfterSettings) {
    int installed = sysinfo_phys_memory_mb();
    // The shift by 20 turns bytes into whole megabytes, rounded down.
    EXPECT_EQ(installed, static_cast<int>(platform::physical_memory_bytes() >> 20));
    // The result is the memory less the reserve and does not go below 0: 2048 - 48 = 2000, but
    // 2048 - 4096 gives 0. A MEMORY of "0" stands for the installed memory, which is why "0" with
    // no reserve gives the installed size and "0" with a huge reserve gives 0.
    struct {
        const char* memory;
        const char* reserved;
        int expected;  // -1: the installed memory
    } cases[] = {
        {nullptr, nullptr, -1}, {"2048", "4096", 0}, {"2048", "48", 2000}, {"0", "99999999", 0}, {"0", "0", -1},
    };
    for (const auto& c : cases) {
        sysinfo_reset_for_testing();
        param_table_set("MEMORY", c.memory);
        param_table_set("RESERVED_MEMORY", c.reserved);
        EXPECT_EQ(sysinfo_phys_memory(), c.expected < 0 ? installed : c.expected)
            << (c.memory ? c.memory : "unset") << " " << (c.reserved ? c.reserved : "unset");
        // No refresh is called in this loop: the settings are loaded on demand.
        EXPECT_TRUE(sysinfo_settings().refreshed);
    }
    sysinfo_reset_for_testing();
    param_table_set("RESERVED_DISK", "3");
    param_table_set("CHECKPOINT_PLATFORM", "x86");
    param_table_set("SYSAPI_GET_LOADAVG", "false");
    machine_info_refresh_once();
    // The setting is multiplied by 1024 when it is read: 3 becomes 3072.
    EXPECT_EQ(sysinfo_settings().reserved_disk, 3072);
    EXPECT_EQ(sysinfo_settings().checkpoint_platform, "x86");
    EXPECT_FALSE(sysinfo_settings().get_loadavg);
    // This parameter was not set, so the value is the default.
    EXPECT_TRUE(sysinfo_settings().count_hyperthread_cpus);
    param_table_set("RESERVED_DISK", "9");
    // A second read would give 9 * 1024 = 9216; the old 3072 shows that the parameters were not
    // read again.
    machine_info_refresh_once();  // already ran
    EXPECT_EQ(sysinfo_settings().reserved_disk, 3072);
    EXPECT_EQ(call_mode_stub(3), 3);
}

TEST_F(MachineInfoTest, DeviceCacheIsKeptPerFamilyPair) {
    int reads = 0;
    // The hook counts how often the list is really read, which tells a cached answer from a fresh
    // one. It refers to a local variable, so it must not outlive this test: it is replaced below,
    // and TearDown() removes it if an ASSERT returns early.
    platform::set_interface_list_hook([&](std::vector<platform::NetInterface>* out) {
        ++reads;
        out->push_back({"lo", platform::kWinAfInet, "127.0.0.1", true});
        out->push_back({"eth0", platform::kWinAfInet, "192.0.2.7", false});
        out->push_back({"eth0", platform::kWinAfInet6, "2001:db8::7", true});
        return true;
    });
    std::vector<NetworkDeviceInfo> devices;
    // The two flags ask for IPv4 and IPv6 addresses. Only the two IPv4 entries come back, and one
    // that is down is still listed.
    ASSERT_TRUE(sysapi_get_network_device_info_cached(devices, true, false));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1].IP, "192.0.2.7");
    EXPECT_FALSE(devices[1].is_up);
    // The hook's "eth0" is not carried over into the device.
    EXPECT_EQ(devices[1].name, "");
    // Emptied before the next call, so the size shows what that call itself delivered.
    devices.clear();
    ASSERT_TRUE(sysapi_get_network_device_info_cached(devices, true, false));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(devices.size(), 2u);
    devices.clear();
    // Another pair of flags has its own cache entry, so this reads the list again and gets all
    // three addresses.
    ASSERT_TRUE(sysapi_get_network_device_info_cached(devices, true, true));
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(devices.size(), 3u);
    sysinfo_forget_network_devices();
    devices.clear();
    ASSERT_TRUE(sysapi_get_network_device_info_cached(devices, true, true));
    EXPECT_EQ(reads, 3);

    // A failed read must be reported to the caller. The cache is emptied first so that no kept
    // list can answer instead.
    platform::set_interface_list_hook([](std::vector<platform::NetInterface>*) { return false; });
    sysinfo_forget_network_devices();
    EXPECT_FALSE(sysapi_get_network_device_info_cached(devices, false, true));
}

TEST_F(MachineInfoTest, ProcessTable) {
    CSysinfo info;
    // The count covers the whole process, so only a lower bound is checked: info itself is one.
    EXPECT_GE(CSysinfo::instanceCount(), 1);
    EXPECT_EQ(info.ParentPidOf(getpid()), getppid());
    // 0 means that there is no parent to report. Pid 4 gets that answer too, like pid 0 and a
    // negative one.
    EXPECT_EQ(info.ParentPidOf(4), 0);
    EXPECT_EQ(info.ParentPidOf(0), 0);
    EXPECT_EQ(info.ParentPidOf(-77), 0);

    ExtArray<int> pids(4);
    // The return value is the number of entries filled in, and only those are looked at.
    int n = info.ListAllPids(pids);
    bool found = false;
    for (int i = 0; i < n; ++i) found |= pids[i] == getpid();
    EXPECT_TRUE(found);

    std::atomic<int> tid{0};
    std::atomic<bool> done{false};
    // The thread publishes its id and then spins until told to stop, so it is certain to exist
    // while it is looked up. Use only EXPECT until the join: an ASSERT would return with the
    // thread still joinable, and destroying it then ends the program.
    std::thread t([&] {
        tid = platform::current_thread_id();
        while (!done) std::this_thread::yield();
    });
    while (tid == 0) std::this_thread::yield();
    ExtArray<int> tids(2);
    int count = info.ThreadIdsOf(getpid(), tids);
    found = false;
    for (int i = 0; i < count; ++i) found |= tids[i] == tid;
    EXPECT_TRUE(found);
    EXPECT_EQ(info.ProcessOfThread(tid), getpid());
    done = true;
    t.join();
    EXPECT_EQ(info.ProcessOfThread(-1), -1);

    // -1 means the first process is older, 1 that it is younger. 0 stands for equal age and also
    // for a process that cannot be found. Pid 1 serves as one that started before this test.
    EXPECT_EQ(info.ComparePidAge(getpid(), getpid()), 0);
    EXPECT_EQ(info.ComparePidAge(1, getpid()), -1);
    EXPECT_EQ(info.ComparePidAge(getpid(), 1), 1);
    EXPECT_EQ(info.ComparePidAge(getpid(), -5), 0);

    char name[64];
    ASSERT_TRUE(info.ProcessBaseName(getpid(), name, sizeof name));
    // This is the name of the test binary, so renaming the target breaks the check. At 19
    // characters it is longer than the 15 that Linux keeps in a process's comm entry, so a name
    // cut to that length would fail.
    EXPECT_STREQ(name, "varkel_sysapi_tests");
    char tiny[4];
    // A buffer too small for the name is a failure, not a reason to return a shortened name.
    EXPECT_FALSE(info.ProcessBaseName(getpid(), tiny, sizeof tiny));
}

using OpSysLogTest = DebugLogTest;

TEST_F(OpSysLogTest, LogsEveryTextInOrderWithoutComputing) {
    // This fixture is not MachineInfoTest, so answers kept from earlier tests have to be dropped
    // here, and the injected version again at the end.
    sysinfo_reset_for_testing();
    install_buffer(D_BARE);
    sysinfo_log_opsys(D_ALWAYS);
    // Nothing has been asked since the reset, so a version of 0 shows that logging prints the kept
    // values and does not work them out.
    EXPECT_NE(buffer_text().find("OpSysMajorVer:  0 \n"), std::string::npos) << buffer_text();
    // A new buffer keeps the first, empty report out of the text searched below.
    reset_debug_log();
    install_buffer(D_BARE);
    platform::set_windows_version({true, 6, 1, 2, 1});
    // This one query fills in all the texts that the log then shows.
    sysinfo_opsys();
    sysinfo_log_opsys(D_ALWAYS);
    std::string text = buffer_text();
    const char* lines[] = {
        "OpSysMajorVer:  601 \n",      "OpSysShortName:  Win7 \n", "OpSysLongName:  Windows 7 SP1 \n",
        "OpSysAndVer:  WINDOWS601 \n", "OpSysLegacy:  WINNT61 \n", "OpSysName:  Windows7 \n",
        "OpSysVer:  601 \n",           "OpSys:  WINDOWS \n"};
    // Each search starts where the previous line was found, so a line logged out of order is
    // missed and fails the test.
    size_t pos = 0;
    for (const char* line : lines) {
        size_t found = text.find(line, pos);
        ASSERT_NE(found, std::string::npos) << line << " in " << text;
        pos = found;
    }
    platform::reset_windows_version();
    sysinfo_reset_for_testing();
}

TEST(DebugFields, FilledFromTheLastFieldBackwards) {
    uint32_t one = 0x1a2b;
    EXPECT_EQ(fill_debug_fields("can't open PID 00000000\n", &one, 1), "can't open PID 00001A2B\n");
    // Each value takes a run of zeros, in upper-case hex padded to the width of that run: 0xabc
    // fills the last "000" and 0x12 turns "0000" into "0012".
    uint32_t two[] = {0x12, 0xabc};
    EXPECT_EQ(fill_debug_fields("a 0000 b 000", two, 2), "a 0012 b ABC");
    // The result is cut to 199 characters. With a count of 0 the values may be null.
    EXPECT_EQ(fill_debug_fields(std::string(300, 'x').c_str(), nullptr, 0).size(), 199u);
}

}  // namespace
