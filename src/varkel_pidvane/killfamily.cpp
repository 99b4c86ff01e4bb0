// KillFamily: snapshots, accounting and ordered signalling (see the header).
#include "varkel_pidvane/internal/killfamily.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "platform/process_control.h"
#include "varkel_procapi/procapi.h"
#include "varkel_utils/daemon/proc_family_interface.h"
#include "varkel_utils/log/dprintf.h"

namespace {

// The interface counts signals its own way; the host's numbers may differ.
int host_signal(int sig) {
    switch (sig) {
        case PROC_FAMILY_SIGQUIT: return SIGQUIT;
        case PROC_FAMILY_SIGKILL: return SIGKILL;
        case PROC_FAMILY_SIGUSR1: return SIGUSR1;
        case PROC_FAMILY_SIGUSR2: return SIGUSR2;
        case PROC_FAMILY_SIGTERM: return SIGTERM;
        case PROC_FAMILY_SIGCONT: return SIGCONT;
        case PROC_FAMILY_SIGSTOP: return SIGSTOP;
        default: return sig;
    }
}

// The record of a live process, or false.
bool read_record(pid_t pid, ProcessRecord& record) {
    ProcessRecord* p = &record;
    int status = 0;
    return ProcAPI::getProcInfo(pid, p, status) == 0;
}

}  // namespace

KillFamily::KillFamily(pid_t root, priv_state, int test_only) : test_only_(test_only), root_(root), priv_(PRIV_ROOT) {
    markers_.init();
    // Made while the root runs (a new child is held until its family is
    // registered): its creation stamp tells it from a later holder of the
    // pid, even before the first snapshot.
    ProcessRecord record;
    if (root_ > 1 && read_record(root_, record)) root_birthday_ = record.birthday;
    dprintf(D_PROCFAMILY, "Created new KillFamily w/ pid %d as parent\n", static_cast<int>(root_));
}

KillFamily::~KillFamily() {
    dprintf(D_PROCFAMILY, "Deleted KillFamily w/ pid %d as parent\n", static_cast<int>(root_));
}

void KillFamily::takesnapshot() {
    const priv_state previous = set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);

    std::vector<pid_t> found;
    int status = 0;
    const int rc = has_login_ ? ProcAPI::getPidFamilyByLogin(login_.c_str(), found)
                              : ProcAPI::getPidFamily(root_, &markers_, found, status);
    if (rc != 0) {
        dprintf(D_PROCFAMILY,
                "KillFamily::takesnapshot: getPidFamily(%d) failed. Could not find the pid or any family members.\n",
                static_cast<int>(root_));
        found.clear();
    }
    if (!has_login_ && !rootStillThere()) {
        // The query started from whatever holds the root's pid now (read
        // after the query: if it is our root now, it was then): none of
        // what it found is taken on that account.  Members seen before
        // are still checked one by one below.
        dprintf(D_PROCFAMILY, "KillFamily::takesnapshot: root pid %d has ended; only known members are followed\n",
                static_cast<int>(root_));
        found.clear();
    }
    std::unordered_set<pid_t> in_list(found.begin(), found.end());
    auto add_exited = [this](const FamilyMember& m) {
        exited_user_ += m.user_time;
        exited_sys_ += m.sys_time;
    };

    for (const FamilyMember& m : members_) {
        ProcessRecord record;
        const bool readable = read_record(m.pid, record);
        if (in_list.count(m.pid)) {
            // Found again under its pid; another creation stamp means the
            // member ended and the pid went to a new process, which is not
            // taken in on the strength of the pid: it is left out.  The
            // root is listed even after it has ended: unreadable, it has
            // ended too, and its time must stay in the totals.
            if (readable && record.birthday == m.birthday) continue;
            add_exited(m);
            if (readable) {
                in_list.erase(m.pid);
                found.erase(std::remove(found.begin(), found.end(), m.pid), found.end());
            }
            continue;
        }
        if (!readable || record.birthday != m.birthday) {
            add_exited(m);
            continue;
        }
        // Still alive but no longer reached from the root (re-parented):
        // it stays, with its own descendants.
        found.push_back(m.pid);
        in_list.insert(m.pid);
        if (has_login_) continue;
        std::vector<pid_t> sub;
        int sub_status = 0;
        if (ProcAPI::getPidFamily(m.pid, &markers_, sub, sub_status) != 0) {
            add_exited(m);
            continue;
        }
        for (pid_t p : sub) {
            if (p != m.pid && in_list.insert(p).second) found.push_back(p);
        }
    }

    alive_user_ = 0;
    alive_sys_ = 0;
    unsigned long image = 0;
    std::vector<FamilyMember> next;
    next.reserve(found.size());
    for (pid_t pid : found) {
        ProcessRecord record;
        if (!read_record(pid, record)) continue;
        FamilyMember m;
        m.pid = pid;
        m.ppid = record.ppid;
        m.birthday = record.birthday;
        m.user_time = record.user_time;
        m.sys_time = record.sys_time;
        next.push_back(m);
        alive_user_ += record.user_time;
        alive_sys_ += record.sys_time;
        image += record.rssize;
    }
    if (image > max_image_) max_image_ = image;
    members_.swap(next);
    family_size_ = static_cast<int>(members_.size());

    if (is_debug_level_wanted(D_PROCFAMILY)) {
        std::string line = "KillFamily: parent: " + std::to_string(root_) + " family:";
        for (const FamilyMember& m : members_) line += " " + std::to_string(m.pid);
        dprintf(D_PROCFAMILY, "%s\n", line.c_str());
        dprintf(D_PROCFAMILY, "KillFamily: alive_cpu_user = %ld, exited_cpu = %ld, max_image = %luk\n", alive_user_,
                exited_user_, max_image_);
    }
    set_priv(previous, __FILE__, __LINE__, 1);
}

bool KillFamily::rootStillThere() {
    if (root_birthday_ == 0) return true;  // never seen: nothing to tell it apart by
    ProcessRecord record;
    return read_record(root_, record) && record.birthday == root_birthday_;
}

std::vector<pid_t> KillFamily::currentfamily() {
    std::vector<pid_t> pids;
    if (family_size_ <= 0) {
        dprintf(D_ALWAYS, "KillFamily::currentfamily: WARNING: family_size is non-positive (%d)\n", family_size_);
        return pids;
    }
    pids.reserve(members_.size());
    for (const FamilyMember& m : members_) pids.push_back(m.pid);
    return pids;
}

void KillFamily::cpu_usage(long& sys_seconds, long& user_seconds) {
    takesnapshot();
    sys_seconds = alive_sys_ + exited_sys_;
    user_seconds = alive_user_ + exited_user_;
}

void KillFamily::largest_image(unsigned long& kib) const { kib = max_image_; }

void KillFamily::set_marker_table(const PidEnvID* markers) {
    if (markers) markers_.copyFrom(*markers);
}

void KillFamily::set_login(const char* login) {
    if (!login) return;
    login_ = login;
    has_login_ = true;
}

void KillFamily::hardkill() {
    dprintf(D_PROCFAMILY, "Entering KillFamily::hardkill\n");
    takesnapshot();
    signal_family(PROC_FAMILY_SIGKILL, Order::kChildrenFirst);
}

void KillFamily::softkill(int sig) {
    dprintf(D_PROCFAMILY, "Entering KillFamily::softkill sig=%d\n", sig);
    takesnapshot();
    // A suspended family could not act on the signal.
    signal_family(PROC_FAMILY_SIGCONT, Order::kChildrenFirst);
    signal_family(sig, Order::kChildrenFirst);
}

void KillFamily::suspend() {
    dprintf(D_PROCFAMILY, "Entering KillFamily::suspend\n");
    takesnapshot();
    // Parents first, so none can start a child that escapes the stop.
    signal_family(PROC_FAMILY_SIGSTOP, Order::kParentsFirst);
}

void KillFamily::resume() {
    dprintf(D_PROCFAMILY, "Entering KillFamily::resume\n");
    signal_family(PROC_FAMILY_SIGCONT, Order::kChildrenFirst);
}

void KillFamily::signal_family(int sig, Order order) {
    auto signal_group = [&](size_t begin, size_t end) {
        if (order == Order::kParentsFirst) {
            for (size_t i = begin; i < end; ++i) safe_kill(members_[i], sig);
        } else {
            for (size_t i = end; i > begin; --i) safe_kill(members_[i - 1], sig);
        }
    };
    // A member whose parent is pid 1 was orphaned: it starts a group of its
    // own, signalled after the one before it.
    size_t start = 0;
    for (size_t i = 1; i < members_.size(); ++i) {
        if (members_[i].ppid == 1) {
            signal_group(start, i);
            start = i;
        }
    }
    signal_group(start, members_.size());
}

void KillFamily::safe_kill(const FamilyMember& member, int sig) {
    const pid_t pid = member.pid;
    if (pid == 0 || pid == 1 || root_ == 0 || root_ == 1) {
        if (test_only_) {
            printf("KillFamily::safe_kill: attempt to kill pid %d!\n", static_cast<int>(pid));
        } else {
            dprintf(D_ALWAYS, "KillFamily::safe_kill: attempt to kill pid %d!\n", static_cast<int>(pid));
            dprintf(D_PROCFAMILY, "KillFamily::safe_kill: attempt to kill pid %d!\n", static_cast<int>(pid));
        }
        return;
    }
    const priv_state previous = set_priv(priv_, __FILE__, __LINE__, 1);
    if (test_only_) {
        printf("KillFamily::safe_kill: about to kill pid %d with sig %d\n", static_cast<int>(pid), sig);
        set_priv(previous, __FILE__, __LINE__, 1);
        return;
    }
    dprintf(D_PROCFAMILY, "KillFamily::safe_kill: about to kill pid %d with sig %d\n", static_cast<int>(pid), sig);
    // The pidfd pins the process; the stamp read after opening it says
    // whether it is still the member the snapshot saw.
    const int fd = platform::open_process_handle(pid);
    if (fd < 0) {
        dprintf(D_ALWAYS, "Procfamily: ERROR: Could not open pid %d (err=%d). Maybe it exited already?\n",
                static_cast<int>(pid), errno);
    } else {
        ProcessRecord record;
        if (!read_record(pid, record)) {
            dprintf(D_PROCFAMILY, "Procfamily: getProcInfo() failed to get info for pid %d, so it is presumed dead.\n",
                    static_cast<int>(pid));
        } else if (record.birthday != member.birthday) {
            dprintf(D_PROCFAMILY, "KillFamily::safe_kill: pid %d is another process now; it is not signalled\n",
                    static_cast<int>(pid));
        } else if (!platform::send_process_signal(pid, fd, host_signal(sig))) {
            dprintf(D_PROCFAMILY, "KillFamily::safe_kill: Send_Signal(%d,%d) failed\n", static_cast<int>(pid), sig);
        }
        close(fd);
    }
    set_priv(previous, __FILE__, __LINE__, 1);
}
