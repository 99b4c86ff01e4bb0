// Processor counts and architecture names.  The topology and the Linux
// architecture name are read once from the platform layer and kept.
#include <bitset>
#include <cctype>
#include <string>

#include "platform/machine.h"
#include "varkel_sysapi/sysapi.h"
#include "varkel_sysapi/internal/sysapi_internal.h"

namespace {

// Answers how many cores and logical processors the machine has and what its architecture is
// called. Counts come from platform records through a pure counting function and are kept behind a
// flag; the Linux name is kept in a string whose emptiness means it has yet to be computed. Both
// caches are file-wide and unlocked, and sysinfo_reset_cpus clears them so that the next query
// asks the platform again.
bool g_detected = false;
int g_cores = 0;
int g_logical = 0;
std::string g_linux_arch;  // empty until computed

// Indexed directly by the architecture code, so the order matters: code 9 gives "X86_64". The
// bound in sysinfo_arch_name must change with the table.
const char* const kArchNames[] = {"INTEL", "MIPS",    "ALPHA", "PPC",    "SHX",          "ARM",
                                  "IA64",  "ALPHA64", "MSIL",  "X86_64", "IA32_ON_WIN64"};

}  // namespace

int count_set_bits(uint64_t value) { return static_cast<int>(std::bitset<64>(value).count()); }

void sysinfo_count_cores(const std::vector<platform::ProcessorCore>& records, int* cores, int* logical) {
    int c = 0, l = 0;
    for (const auto& record : records) {
        ++c;
        if (record.smt) {
            // A core's threads may be spread over several group masks, so the bits are summed: one
            // SMT core with mask 0x3 and one plain core give 2 cores and 3 logical processors.
            for (uint64_t mask : record.group_masks) l += count_set_bits(mask);
        } else {
            ++l;
        }
    }
    if (cores) *cores = c;
    if (logical) *logical = l;
}

void sysinfo_detected_cpus(int* cores, int* logical) {
    if (!g_detected) {
        sysinfo_count_cores(platform::processor_cores(), &g_cores, &g_logical);
        g_detected = true;
    }
    if (cores) *cores = g_cores;
    if (logical) *logical = g_logical;
}

const char* sysinfo_arch_name(int code) {
    if (code < 0 || code > 10) return "unknown";
    return kArchNames[code];
}

std::string sysinfo_linux_arch_name(const std::string& machine) {
    if (machine.empty()) return "unknown";
    if (machine == "x86_64") return "X86_64";
    if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) return "INTEL";
    std::string name = machine;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

const char* sysinfo_arch() {
    if (platform::windows_version_injected()) return sysinfo_arch_name(platform::processor_architecture_code());
    if (g_linux_arch.empty()) g_linux_arch = sysinfo_linux_arch_name(platform::machine_type());
    // The pointer refers to the cached string and is good only until sysinfo_reset_cpus clears it.
    return g_linux_arch.c_str();
}

const char* sysinfo_uname_arch() { return sysinfo_arch(); }

int call_mode_stub(int mode) { return mode; }

void sysinfo_reset_cpus() {
    g_detected = false;
    g_cores = g_logical = 0;
    g_linux_arch.clear();
}

void sysinfo_reset_for_testing() {
    sysinfo_reset_cpus();
    sysinfo_reset_opsys();
    sysinfo_reset_memory();
    sysinfo_reset_devices();
}
