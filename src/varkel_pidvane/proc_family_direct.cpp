// ProcFamilyDirect and the process-family factory (see the header).
#include "varkel_pidvane/proc_family_direct.h"

#include <cstring>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_pidvane/internal/proc_family_proxy.h"
#include "varkel_procapi/procapi.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

namespace {
// The runtime statistics' flags for a function probe.
constexpr int kFunctionProbeFlags = 0x20000;
}  // namespace

ProcFamilyDirect::ProcFamilyDirect() { families_.reserve(7); }

ProcFamilyDirect::~ProcFamilyDirect() {
    for (auto& [root, entry] : families_) {
        // This body runs before families_ is destroyed, so the timers are cancelled while the
        // KillFamily objects they point to still exist. The framework may already be gone by then,
        // hence the null check.
        if (daemon_core_instance && entry.timer_id != -1) daemon_core_instance->Cancel_TimerCallback(entry.timer_id);
    }
}

KillFamily* ProcFamilyDirect::lookup(pid_t root) {
    auto it = families_.find(static_cast<uint32_t>(root));
    if (it == families_.end()) {
        dprintf(D_ALWAYS, "ProcFamilyDirect: no family for pid %u\n", static_cast<unsigned>(root));
        return nullptr;
    }
    // The table keeps ownership: the pointer is good until the root is unregistered or this object
    // is destroyed, so callers use it at once and do not store it.
    return it->second.family.get();
}

bool ProcFamilyDirect::register_subfamily(pid_t root, pid_t, int max_snapshot_interval) {
    ScopedRuntimeProbe probe("ProcFamilyDirect::register_subfamily", kFunctionProbeFlags);
    auto family = std::make_unique<KillFamily>(root, PRIV_ROOT);
    VARKEL_ASSERT_AS(family, "family != 0");
    // The timer gets a raw pointer to the family, so the family must live as long as the timer can
    // fire. Without a framework the id is -1, and registration fails just as it does when the
    // timer is refused.
    const int timer = daemon_core_instance ? daemon_core_instance->Register_Timer(
                                                 2, static_cast<unsigned>(max_snapshot_interval),
                                                 static_cast<TimerHandlerMethod>(&KillFamily::takesnapshot),
                                                 "KillFamily::takesnapshot", family.get())
                                           : -1;
    if (timer == -1) {
        dprintf(D_ALWAYS, "failed to register snapshot timer for family of pid %u\n", static_cast<unsigned>(root));
        return false;
    }
    // The check keeps a second registration from replacing the first: the new timer is cancelled,
    // the new family is freed on return, and the existing entry carries on. The framework pointer
    // needs no test here, since without one the timer would be -1 and the function would have
    // returned above.
    if (families_.count(static_cast<uint32_t>(root))) {
        dprintf(D_ALWAYS, "error inserting KillFamily for pid %u into table\n", static_cast<unsigned>(root));
        daemon_core_instance->Cancel_TimerCallback(timer);
        return false;
    }
    DirectFamilyEntry& entry = families_[static_cast<uint32_t>(root)];
    // Moving the unique_ptr leaves the KillFamily at the same address, so the pointer given to the
    // timer stays valid, also when the table later grows.
    entry.family = std::move(family);
    entry.timer_id = timer;
    return true;
}

bool ProcFamilyDirect::track_family_via_environment(pid_t root, const PidEnvID& markers) {
    KillFamily* family = lookup(root);
    if (!family) return false;
    family->set_marker_table(&markers);
    return true;
}

bool ProcFamilyDirect::track_family_via_login(pid_t root, const char* login) {
    KillFamily* family = lookup(root);
    if (!family) return false;
    family->set_login(login);
    return true;
}

bool ProcFamilyDirect::get_usage(pid_t root, FamilyUsage& usage, bool full) {
    KillFamily* family = lookup(root);
    if (!family) return false;
    long sys_seconds = 0, user_seconds = 0;
    // System time is the first argument and user time the second, the reverse of the two
    // assignments that follow.
    family->cpu_usage(sys_seconds, user_seconds);
    usage.user_cpu_time = static_cast<int32_t>(user_seconds);
    usage.sys_cpu_time = static_cast<int32_t>(sys_seconds);
    unsigned long image = 0;
    family->largest_image(image);
    usage.max_image_size = static_cast<uint32_t>(image);
    usage.num_procs = family->size();
    // These three are zeroed up front, so they hold defined values when full is false or the
    // process query fails.
    usage.percent_cpu = 0;
    usage.total_image_size = 0;
    usage.total_resident_set_size = 0;
    if (full) {
        const std::vector<pid_t> pids = family->currentfamily();
        ProcessRecord totals;
        int status = 0;
        // A failed query is logged but does not fail the call: the CPU times, image size and
        // process count above are still delivered, with the three totals at 0.
        if (ProcAPI::getProcSetInfo(pids.data(), static_cast<int>(pids.size()), totals, status) != 0) {
            dprintf(D_ALWAYS, "error getting full usage info for family: %u\n", static_cast<unsigned>(root));
        } else {
            usage.total_image_size = totals.imgsize;
            usage.total_resident_set_size = totals.rssize;
            usage.percent_cpu = totals.cpuusage;
        }
    }
    return true;
}

bool ProcFamilyDirect::signal_process(pid_t pid, int sig) {
    KillFamily* family = lookup(pid);
    if (!family) return false;
    family->softkill(sig);
    return true;
}

bool ProcFamilyDirect::suspend_family(pid_t root) {
    KillFamily* family = lookup(root);
    if (!family) return false;
    family->suspend();
    return true;
}

bool ProcFamilyDirect::continue_family(pid_t root) {
    KillFamily* family = lookup(root);
    if (!family) return false;
    family->resume();
    return true;
}

bool ProcFamilyDirect::kill_family(pid_t root) {
    KillFamily* family = lookup(root);
    if (!family) return false;
    // The entry and its snapshot timer stay after the kill; unregister_subfamily() is what removes
    // them.
    family->hardkill();
    return true;
}

bool ProcFamilyDirect::unregister_subfamily(pid_t root) {
    // Searches the table itself instead of calling lookup(), because the erase below needs the
    // iterator.
    auto it = families_.find(static_cast<uint32_t>(root));
    if (it == families_.end()) {
        dprintf(D_ALWAYS, "ProcFamilyDirect: no family registered for pid %u\n", static_cast<unsigned>(root));
        return false;
    }
    // Copied out first, because the erase destroys the entry that holds it.
    const int timer = it->second.timer_id;
    families_.erase(it);
    if (daemon_core_instance && timer != -1) daemon_core_instance->Cancel_TimerCallback(timer);
    return true;
}

// Not supported without the daemon: it refuses without looking up the root or logging.
bool ProcFamilyDirect::use_glexec_for_family(pid_t, const char*) { return false; }

// There is no separate daemon to stop, so this returns false and the notify callback is not
// called.
bool ProcFamilyDirect::quit(ProcFamilyExitNotify, void*) { return false; }

// ---------------------------------------------------------------- factory

ProcFamilySettings proc_family_settings() {
    ProcFamilySettings s;
    // On by default, so with nothing configured the choice below is the plain proxy.
    s.use_pidvane = param_get_bool("USE_PIDVANE", true);
    s.privsep = privilege_separation_on();
    s.gid_tracking = param_get_bool("USE_GID_PROCESS_TRACKING", false);
    s.glexec_job = param_get_bool("GLEXEC_JOB", false);
    return s;
}

// The tests run in order of precedence and the first match wins. With USE_PIDVANE off and both
// privilege separation and GID tracking on, the answer is kProxyForPrivSep; the direct kind is
// left for when all four settings are off.
ProcFamilyChoice choose_proc_family(const char* subsystem, const ProcFamilySettings& s, const char** suffix) {
    const bool master = subsystem && std::strcmp(subsystem, "MASTER") == 0;
    *suffix = nullptr;
    if (s.use_pidvane) {
        // "MASTER" gets no suffix, while another name, say "STARTD", becomes its own suffix. The
        // pointer is the caller's string, not a copy, so it must stay valid while the suffix is in
        // use. A null subsystem also gives a null suffix.
        if (!master) *suffix = subsystem;
        return ProcFamilyChoice::kProxy;
    }
    if (s.privsep) return ProcFamilyChoice::kProxyForPrivSep;
    if (s.gid_tracking) return ProcFamilyChoice::kProxyForGidTracking;
    if (s.glexec_job) return ProcFamilyChoice::kProxyForGlexec;
    return ProcFamilyChoice::kDirect;
}

ProcFamilyInterface* make_proc_family(const char* subsystem) {
    const char* suffix = nullptr;
    ProcFamilyInterface* made = nullptr;
    // The settings are read on each call, so a configuration change affects the next object made,
    // not those that exist.
    switch (choose_proc_family(subsystem, proc_family_settings(), &suffix)) {
        case ProcFamilyChoice::kProxy: made = new ProcFamilyProxy(suffix); break;
        // The three forced kinds are reached just when USE_PIDVANE is off, so each logs that the
        // setting is overridden, and each builds its proxy without a suffix.
        case ProcFamilyChoice::kProxyForPrivSep:
            dprintf(D_ALWAYS, "PrivSep requires use of Pidvane; ignoring USE_PIDVANE setting\n");
            made = new ProcFamilyProxy();
            break;
        case ProcFamilyChoice::kProxyForGidTracking:
            dprintf(D_ALWAYS, "GID-based process tracking requires use of Pidvane; ignoring USE_PIDVANE setting\n");
            made = new ProcFamilyProxy();
            break;
        case ProcFamilyChoice::kProxyForGlexec:
            dprintf(D_ALWAYS, "GLEXEC_JOB requires use of Pidvane; ignoring USE_PIDVANE setting\n");
            made = new ProcFamilyProxy();
            break;
        case ProcFamilyChoice::kDirect: made = new ProcFamilyDirect(); break;
    }
    VARKEL_ASSERT_AS(made, "ptr != 0");
    // Nothing here keeps the pointer, so the object belongs to the caller.
    return made;
}

// Only the function is registered; no settings are read and no object is built until it is called.
void install_proc_family_maker() { set_proc_family_maker(&make_proc_family); }
