// Machine facts from the kernel.  The Windows version and the interface
// source are process-wide settings, each under a mutex.
#include "platform/machine.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/seam.h"
#include "platform/win_error.h"

namespace platform {

namespace {

// Guards the three settings below. linux_release copies the path under it and reads the file after
// letting go, so slow file access does not hold up the other accessors.
std::mutex g_machine_mutex;
WindowsVersion g_version;
// Kept apart from g_version because an injected version may equal the default 10.0 and must still
// count as injected.
bool g_version_injected = false;
std::string g_release_path;  // empty: the standard places

// Left alive at exit: a listing during teardown still finds its source.
Seam<InterfaceSource, SeamSync::kLocked>& interface_source() {
    static auto* seam = new Seam<InterfaceSource, SeamSync::kLocked>();
    return *seam;
}

// Far beyond any real release file; a larger one is not one.
constexpr std::size_t kMaxReleaseBytes = 64 * 1024;

// Reads a small integer file of /sys; -1 when absent.
long read_sys_long(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return -1;
    long v = -1;
    // A file holding -1 itself looks the same as a missing one; processor_cores treats any
    // negative value as unreadable topology.
    if (std::fscanf(f, "%ld", &v) != 1) v = -1;
    std::fclose(f);
    return v;
}

// Appends one entry per address, so an interface with an IPv4 and an IPv6 address appears twice
// under the same name. Emptying the vector is left to list_interfaces.
bool read_interfaces(std::vector<NetInterface>* out) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        set_last_error(kErrorNotSupported);
        return false;
    }
    for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before
        // sa_family is read.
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

// A value of os-release: shell-style quotes removed, and in double quotes
// the backslash escapes of \\, \", \$ and \` resolved.
std::string release_value(std::string v) {
    // The length test keeps a lone quote from serving as both the opening and the closing one. A
    // value whose ends do not match comes back unchanged.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        char quote = v.front();
        v = v.substr(1, v.size() - 2);
        if (quote == '\'') return v;
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Stepping over the backslash makes the next line append the character behind it: a\$b
            // becomes a$b, while a\nb keeps its backslash.
            if (v[i] == '\\' && i + 1 < v.size() && std::strchr("\\\"$`", v[i + 1])) ++i;
            out += v[i];
        }
        return out;
    }
    return v;
}

std::string trimmed(const std::string& s) {
    std::size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

std::string alphanumerics(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    }
    return out;
}

// The release's name: NAME's first word, else the ID with its first letter
// upper-cased ("debian" names itself "Debian" in NAME).
std::string release_name(const std::string& name, const std::string& id) {
    std::string word = alphanumerics(name.substr(0, name.find_first_of(" \t")));
    if (!word.empty()) return word;
    word = alphanumerics(id);
    if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}

// Digits at the start of `text` from `pos`, advancing it; 0 when none.
std::uint32_t leading_number(const std::string& text, std::size_t& pos) {
    std::uint32_t n = 0;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        // Once n reaches 100000, further digits are passed over without being added, so n cannot
        // overflow: "1234567" gives 123456. pos still moves past them, which lets parse_os_release
        // find the '.' behind the number.
        if (n < 100000) n = n * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    }
    return n;
}

bool read_small_file(const std::string& path, std::string* text) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    char buffer[4096];
    std::size_t got = 0;
    bool ok = true;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        text->append(buffer, got);
        // Checked after each block, so a huge file costs at most one buffer beyond the limit. The
        // text read so far stays in *text even though the call fails.
        if (text->size() > kMaxReleaseBytes) break;
    }
    // A directory opens but does not read.
    if (std::ferror(f) || text->size() > kMaxReleaseBytes) ok = false;
    std::fclose(f);
    return ok;
}

}  // namespace

std::vector<ProcessorCore> processor_cores() {
    // The set grows until the kernel's mask fits (machines may have more than
    // CPU_SETSIZE processors).
    std::vector<int> cpus;
    // sched_getaffinity fails with EINVAL while the set is smaller than the kernel's mask;
    // doubling stops at 1 << 20 processors.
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
    // Without a usable mask processor 0 is assumed, which keeps the result from being empty.
    if (cpus.empty()) cpus.push_back(0);

    // Group the processors by (package, core); a processor whose topology is
    // unreadable is a core of its own.
    std::map<std::pair<long, long>, std::vector<int>> cores;
    // Counts down so that each unreadable processor gets a package number of its own, below zero
    // where no real one lies. Processors 4 and 5 become (-2, 4) and (-3, 5); the map sorts by key,
    // so such cores come first in the result, the later one ahead.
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
        // Counts the permitted processors only: a core with two hardware threads, one of them
        // outside the affinity mask, is reported without smt.
        pc.smt = entry.second.size() > 1;
        for (int cpu : entry.second) {
            std::size_t group = static_cast<std::size_t>(cpu) / 64;
            // Groups skipped on the way are filled with empty masks. Processor 70 falls in group
            // 1, bit 6, so a core holding it alone gets the masks {0, 0x40}.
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
    // Tested before the "arm" prefix below, which "arm64" would also match and so be reported as
    // 32-bit ARM.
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
    // Widened before multiplying, since the product can exceed a 32-bit long: 4194304 pages of
    // 4096 bytes make 16 GiB.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

WindowsVersion windows_version() {
    std::lock_guard<std::mutex> lock(g_machine_mutex);
    return g_version;
}

// Version and flag change under one lock. A caller that asks windows_version_injected and then
// windows_version locks twice, though, so another thread's set or reset may fall between the two
// answers.
void set_windows_version(const WindowsVersion& version) {
    std::lock_guard<std::mutex> lock(g_machine_mutex);
    g_version = version;
    g_version_injected = true;
}

void reset_windows_version() {
    std::lock_guard<std::mutex> lock(g_machine_mutex);
    g_version = WindowsVersion{};
    g_version_injected = false;
}

bool windows_version_injected() {
    std::lock_guard<std::mutex> lock(g_machine_mutex);
    return g_version_injected;
}

std::string machine_type() {
    struct utsname u;
    if (uname(&u) != 0) return "";
    return u.machine;
}

LinuxRelease parse_os_release(const std::string& text) {
    LinuxRelease release;
    release.readable = true;
    std::string name, id;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        std::size_t eq = line.find('=');
        // The line is trimmed but the key is not, so "NAME = x" yields the key "NAME " and is
        // ignored. When a key is repeated, its last value wins.
        if (line.empty() || line[0] == '#' || eq == std::string::npos || eq == 0) continue;
        std::string key = line.substr(0, eq);
        std::string value = release_value(line.substr(eq + 1));
        if (key == "NAME")
            name = value;
        else if (key == "ID")
            id = value;
        else if (key == "PRETTY_NAME")
            release.pretty_name = value;
        else if (key == "VERSION_ID")
            release.version_id = value;
    }
    release.name = release_name(name, id);
    std::size_t pos = 0;
    // "22.04" gives major 22 and leaves pos at the '.', then minor 4; "12" gives 12 and leaves
    // minor at 0.
    release.major = leading_number(release.version_id, pos);
    if (pos < release.version_id.size() && release.version_id[pos] == '.') {
        ++pos;
        release.minor = leading_number(release.version_id, pos);
    }
    return release;
}

LinuxRelease linux_release() {
    std::string configured;
    {
        std::lock_guard<std::mutex> lock(g_machine_mutex);
        configured = g_release_path;
    }
    std::vector<std::string> places{"/etc/os-release", "/usr/lib/os-release"};
    // A configured path replaces both standard places: if it cannot be read, there is no falling
    // back to them.
    if (!configured.empty()) places = {configured};
    for (const auto& place : places) {
        std::string text;
        // Any file that reads counts, even an empty one, and ends the search. Each place starts
        // with a fresh text, so a failed read leaves nothing behind for the next.
        if (read_small_file(place, &text)) return parse_os_release(text);
    }
    return LinuxRelease{};
}

void set_os_release_path(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_machine_mutex);
    g_release_path = path;
}

bool list_interfaces(std::vector<NetInterface>* out) {
    // Works on its own copy, so a hook replaced during the listing does not affect this call.
    InterfaceSource source = interface_source().get();
    out->clear();
    return source ? source(out) : read_interfaces(out);
}

InterfaceSource set_interface_list_hook(InterfaceSource source) { return interface_source().set(std::move(source)); }

}  // namespace platform
