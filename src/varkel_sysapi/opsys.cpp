// Operating-system names and versions, all computed together on the first
// query: from the machine's Linux release, or from a Windows version when
// one was injected into the platform layer.  The table of Windows version
// names is the documentation of which releases have names.
#include <string>

#include "platform/machine.h"
#include "varkel_sysapi/sysapi.h"
#include "varkel_sysapi/internal/sysapi_internal.h"
#include "varkel_utils/log/dprintf.h"

namespace {

struct OpSysTexts {
    bool computed = false;
    std::string opsys, legacy, name, short_name, long_name, and_ver;
    int version = 0;
    int major_version = 0;
};

OpSysTexts g_os;

struct VersionName {
    uint32_t major;
    int minor;  // -1: any minor
    const char* name;
};

constexpr VersionName kVersionNames[] = {
    {10, -1, "10"}, {6, 0, "Vista"}, {6, 1, "7"}, {6, 2, "8"}, {5, 1, "XP"}, {5, 2, "Server2003"},
};

const char* version_name(uint32_t major, uint32_t minor) {
    for (const auto& row : kVersionNames) {
        if (row.major == major && (row.minor < 0 || static_cast<uint32_t>(row.minor) == minor)) return row.name;
    }
    return "Unknown";
}

std::string legacy_name(const platform::WindowsVersion& v) {
    if (!v.readable) return "UNKNOWN";
    const char* prefix = nullptr;
    switch (v.platform_id) {
        case 2: prefix = "WINNT"; break;
        case 1: prefix = "WIN32"; break;
        case 0: prefix = "WIN32s"; break;
        default: return "UNKNOWN";
    }
    return prefix + std::to_string(v.major) + std::to_string(v.minor);
}

void compute_windows() {
    platform::WindowsVersion v = platform::windows_version();
    if (!v.readable) v = platform::WindowsVersion{false, 0, 0, 0, 0};
    const char* vname = version_name(v.major, v.minor);
    g_os.opsys = "WINDOWS";
    g_os.legacy = legacy_name(v);
    g_os.short_name = std::string("Win") + vname;
    g_os.name = std::string("Windows") + vname;
    g_os.long_name = std::string("Windows ") + vname + " SP" + std::to_string(v.service_pack_major);
    g_os.version = static_cast<int>(v.major * 100 + v.minor);
    g_os.major_version = g_os.version;
    g_os.and_ver = g_os.opsys + std::to_string(g_os.version);
}

// Linux has no legacy or short form of its own: the family and the release
// name stand in.  A job's OpSysAndVer asks for the release by name and major
// version ("Debian12"); without a known name only the family is given.
void compute_linux() {
    platform::LinuxRelease r = platform::linux_release();
    const std::string name = r.name.empty() ? "Unknown" : r.name;
    g_os.opsys = "LINUX";
    g_os.legacy = "LINUX";
    g_os.name = name;
    g_os.short_name = name;
    if (!r.pretty_name.empty())
        g_os.long_name = r.pretty_name;
    else if (!r.name.empty() && !r.version_id.empty())
        g_os.long_name = name + " " + r.version_id;
    else
        g_os.long_name = name;
    g_os.version = static_cast<int>(r.major * 100 + r.minor);
    g_os.major_version = static_cast<int>(r.major);
    if (r.name.empty())
        g_os.and_ver = g_os.opsys;
    else
        g_os.and_ver = r.major > 0 ? name + std::to_string(r.major) : name;
}

void compute() {
    if (g_os.computed) return;
    if (platform::windows_version_injected())
        compute_windows();
    else
        compute_linux();
    g_os.computed = true;
}

const char* text_or_unknown(const std::string& s) { return s.empty() ? "Unknown" : s.c_str(); }

}  // namespace

const char* sysinfo_opsys() { return compute(), g_os.opsys.c_str(); }
const char* sysinfo_opsys_legacy() { return compute(), g_os.legacy.c_str(); }
const char* sysinfo_opsys_name() { return compute(), g_os.name.c_str(); }
const char* sysinfo_opsys_short_name() { return compute(), g_os.short_name.c_str(); }
const char* sysinfo_opsys_long_name() { return compute(), g_os.long_name.c_str(); }
const char* sysinfo_opsys_and_ver() { return compute(), g_os.and_ver.c_str(); }
int sysinfo_opsys_version() { return compute(), g_os.version; }
int sysinfo_opsys_major_version() { return compute(), g_os.major_version; }
const char* sysinfo_uname_opsys() { return sysinfo_opsys(); }

void sysinfo_log_opsys(int flags) {
    dprintf(flags, "OpSysMajorVer:  %d \n", g_os.major_version);
    dprintf(flags, "OpSysShortName:  %s \n", text_or_unknown(g_os.short_name));
    dprintf(flags, "OpSysLongName:  %s \n", text_or_unknown(g_os.long_name));
    dprintf(flags, "OpSysAndVer:  %s \n", text_or_unknown(g_os.and_ver));
    dprintf(flags, "OpSysLegacy:  %s \n", text_or_unknown(g_os.legacy));
    dprintf(flags, "OpSysName:  %s \n", text_or_unknown(g_os.name));
    dprintf(flags, "OpSysVer:  %d \n", g_os.version);
    dprintf(flags, "OpSys:  %s \n", text_or_unknown(g_os.opsys));
}

void sysinfo_reset_opsys() { g_os = OpSysTexts{}; }
