// ProcAPI's family queries: a root's descendants, a login's processes and a
// set's totals, from one pass over the process table each.
#include <algorithm>
#include <unordered_map>

#include <unistd.h>

#include "platform/process_control.h"
#include "platform/win_error.h"
#include "varkel_procapi/procapi.h"
#include "varkel_procapi/internal/procapi_internal.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

struct FamilyState {
    // Pidfds of the processes the last login query found; while one is open
    // its pid cannot be given to another process.
    std::vector<int> kept_handles;
    ProcAPI::AccountLookup lookup = &platform::uid_of_account;
    // The candidates of one family build, kept between calls.
    std::vector<platform::ProcessStat> candidates;
    std::unordered_map<pid_t, int64_t> members;  // pid to creation stamp
    // Whether a candidate of the build carries the family's markers.
    std::unordered_map<pid_t, bool> carries_markers;
};

FamilyState& fstate() {
    static FamilyState* s = new FamilyState;
    return *s;
}

void close_kept_handles() {
    FamilyState& s = fstate();
    for (int fd : s.kept_handles) close(fd);
    s.kept_handles.clear();
}

bool has_markers(const PidEnvID* markers) {
    if (!markers) return false;
    for (int i = 0; i < markers->num && i < PIDENVID_MAX; ++i) {
        if (markers->ancestors[i].active) return true;
    }
    return false;
}

bool carries_family_markers(const PidEnvID& family, pid_t pid, std::unordered_map<pid_t, bool>& known) {
    auto found = known.find(pid);
    if (found != known.end()) return found->second;
    const bool carries = procapi_detail::process_carries_markers(family, pid);
    known.emplace(pid, carries);
    return carries;
}

}  // namespace

int ProcAPI::getPidFamily(pid_t root, const PidEnvID* markers, std::vector<pid_t>& family, int& status) {
    status = kProcFamilyFound;
    family.clear();
    if (root == 0) return 0;
    const std::vector<platform::ProcessStat>* all = procapi_detail::read_all_processes();
    if (!all) {
        dprintf(D_ALWAYS, "ProcAPI::getPidFamily failed to get performance info (last-error = %u).\n",
                platform::last_error());
        status = kProcFailed;
        return 1;
    }
    FamilyState& s = fstate();
    s.candidates.assign(all->begin(), all->end());
    int64_t root_stamp = 0;
    for (platform::ProcessStat& st : s.candidates) {
        if (st.pid == root) {
            root_stamp = st.creation_stamp;
            st.pid = st.parent = 0;  // the root is no candidate of its own family
        }
    }
    procapi_detail::build_family(root, root_stamp, markers, s.candidates, family);
    return 0;
}

void procapi_detail::build_family(pid_t root, int64_t root_stamp, const PidEnvID* markers,
                                  std::vector<platform::ProcessStat>& candidates, std::vector<pid_t>& family) {
    std::unordered_map<pid_t, int64_t>& members = fstate().members;
    members.clear();
    members.emplace(root, root_stamp);
    family.push_back(root);

    const bool marked = has_markers(markers);
    const bool logging = is_debug_level_wanted(D_PROCFAMILY);
    // A candidate's markers are read once per build, and only when its
    // parent link does not already decide.
    std::unordered_map<pid_t, bool>& carries = fstate().carries_markers;
    carries.clear();
    for (bool grew = true; grew;) {
        grew = false;
        for (platform::ProcessStat& st : candidates) {
            if (st.pid == 0) continue;
            auto parent = members.find(st.parent);
            bool by_marker = false;
            if (parent == members.end()) {
                // Only the root's descendants carry its marker, and none is
                // older than the root: older processes need no reading.
                const bool younger = root_stamp == 0 || st.creation_stamp >= root_stamp;
                by_marker = marked && younger && carries_family_markers(*markers, st.pid, carries);
                if (!by_marker) continue;
            } else if (parent->second != 0 && st.creation_stamp < parent->second) {
                // The parent link is stale: the real parent ended and its
                // pid went to a younger process.
                dprintf(D_FULLDEBUG,
                        "ProcAPI: pid %d is older than its (presumed) parent (%d), so we're leaving it out.\n", st.pid,
                        st.parent);
                continue;
            }
            if (logging) {
                if (by_marker) {
                    dprintf(D_PROCFAMILY, "Pid %u is predicted to be in family of %u\n", static_cast<unsigned>(st.pid),
                            static_cast<unsigned>(root));
                } else {
                    dprintf(D_PROCFAMILY, "Pid %u is in family of %u\n", static_cast<unsigned>(st.pid),
                            static_cast<unsigned>(st.parent));
                }
            }
            members.emplace(st.pid, st.creation_stamp);
            family.push_back(st.pid);
            st.pid = st.parent = 0;
            grew = true;
        }
    }
}

int ProcAPI::getPidFamilyByLogin(const char* login, std::vector<pid_t>& family) {
    VARKEL_ASSERT_AS(login, "searchLogin");
    close_kept_handles();
    family.clear();
    FamilyState& s = fstate();
    // Owners are compared by account id: a name prefix would take in other
    // accounts ("job" and "jobadmin"), and letter case names another account.
    uint32_t uid = 0;
    if (!s.lookup || !s.lookup(login, &uid)) {
        dprintf(D_PROCFAMILY, "getPidFamilyByLogin: no account named %s\n", login);
        return 1;
    }
    const std::vector<platform::ProcessStat>* all = procapi_detail::read_all_processes();
    if (!all) return 1;
    for (const platform::ProcessStat& st : *all) {
        uint32_t owner = 0;
        if (!platform::process_owner_uid(st.pid, &owner) || owner != uid) continue;
        const int fd = platform::open_process_handle(st.pid);
        if (fd < 0) continue;  // ended since the listing
        family.push_back(st.pid);
        s.kept_handles.push_back(fd);
        dprintf(D_PROCFAMILY, "getPidFamilyByLogin: found pid %d owned by %s\n", st.pid, login);
    }
    return family.empty() ? 1 : 0;
}

size_t ProcAPI::kept_handle_count() { return fstate().kept_handles.size(); }

ProcAPI::AccountLookup ProcAPI::set_account_lookup(AccountLookup lookup) {
    AccountLookup previous = fstate().lookup;
    fstate().lookup = lookup ? lookup : &platform::uid_of_account;
    return previous;
}

int ProcAPI::getProcSetInfo(const pid_t* pids, int count, ProcessRecord& record, int& status) {
    record.reset();
    status = kProcOk;
    if (!pids || count <= 0) return 0;
    const std::vector<platform::ProcessStat>* all = procapi_detail::read_all_processes();
    if (!all) {
        dprintf(D_ALWAYS, "ProcAPI::getProcSetInfo failed to get performance info (last-error = %u).\n",
                platform::last_error());
        status = kProcFailed;
        return 1;
    }
    std::vector<pid_t> set(pids, pids + count);
    std::sort(set.begin(), set.end());
    const int64_t now_stamp = platform::process_sample_stamp();
    double cpu_sum = 0;
    double fault_sum = 0;
    int max_age = 0;
    for (const platform::ProcessStat& st : *all) {
        if (!std::binary_search(set.begin(), set.end(), static_cast<pid_t>(st.pid))) continue;
        RawProcessRecord raw;
        procapi_detail::raw_from_stat(st, now_stamp, raw);
        ProcessRecord one;
        procapi_detail::record_from_raw(raw, one);
        record.imgsize += one.imgsize;
        record.rssize += one.rssize;
        record.user_time += one.user_time;
        record.sys_time += one.sys_time;
        cpu_sum += one.cpuusage;
        fault_sum += one.majfault;
        max_age = std::max(max_age, one.age);
    }
    record.pid = 0;
    record.ppid = -1;
    record.minfault = 0;
    record.age = max_age;
    record.creation_time =
        static_cast<int>(now_stamp / platform::kProcessStampFrequency - platform::kStampSecondsBefore1970) - max_age;
    record.cpuusage = cpu_sum;
    record.majfault = static_cast<uint32_t>(fault_sum);
    return 0;
}
