// ProcFamilyDirect: the process-family interface followed inside the
// daemon itself, without the process-family daemon: one KillFamily per
// registered root, refreshed by a periodic framework timer.
//
// Invariants: a root is registered once; every family has a timer until it
// is unregistered or this object (with the framework) goes.  Used on the
// framework's thread only.
#ifndef VARKEL_PIDVANE_PROC_FAMILY_DIRECT_H
#define VARKEL_PIDVANE_PROC_FAMILY_DIRECT_H

#include <memory>
#include <unordered_map>

#include "varkel_pidvane/internal/killfamily.h"
#include "varkel_utils/daemon/proc_family_interface.h"

struct DirectFamilyEntry {
    std::unique_ptr<KillFamily> family;
    int timer_id = -1;  // the snapshot timer
};

class ProcFamilyDirect : public ProcFamilyInterface {
public:
    ProcFamilyDirect();
    ~ProcFamilyDirect() override;
    ProcFamilyDirect(const ProcFamilyDirect&) = delete;
    ProcFamilyDirect& operator=(const ProcFamilyDirect&) = delete;

    // The watcher is not used.
    bool register_subfamily(pid_t root, pid_t watcher, int max_snapshot_interval) override;
    bool track_family_via_environment(pid_t root, const PidEnvID& markers) override;
    bool track_family_via_login(pid_t root, const char* login) override;
    bool get_usage(pid_t root, FamilyUsage& usage, bool full) override;
    // `pid` must be a family's root: the whole family gets the signal.
    bool signal_process(pid_t pid, int sig) override;
    bool suspend_family(pid_t root) override;
    bool continue_family(pid_t root) override;
    bool kill_family(pid_t root) override;
    bool unregister_subfamily(pid_t root) override;
    bool use_glexec_for_family(pid_t root, const char* proxy) override;
    bool quit(ProcFamilyExitNotify notify, void* data) override;

    // The family of a root, or null with "no family" logged.
    KillFamily* lookup(pid_t root);

private:
    std::unordered_map<uint32_t, DirectFamilyEntry> families_;
};

// Which implementation the factory makes, and why.
enum class ProcFamilyChoice {
    kProxy,            // USE_PIDVANE
    kProxyForPrivSep,  // forced, no address suffix
    kProxyForGidTracking,
    kProxyForGlexec,
    kDirect,
};
struct ProcFamilySettings {
    bool use_pidvane = true;
    bool privsep = false;
    bool gid_tracking = false;
    bool glexec_job = false;
};
// The configuration's answers (USE_PIDVANE, USE_GID_PROCESS_TRACKING,
// GLEXEC_JOB) and whether privilege separation is on.
ProcFamilySettings proc_family_settings();
// The decision; `suffix` gets the proxy's address suffix (null: none).
ProcFamilyChoice choose_proc_family(const char* subsystem, const ProcFamilySettings& settings, const char** suffix);
// The factory behind ProcFamilyInterface::make: a proxy or a direct
// implementation, as the configuration decides.
ProcFamilyInterface* make_proc_family(const char* subsystem);
// Installs that factory; programs whose framework tracks families call it
// before their first child (the daemon main's service hook is the place).
void install_proc_family_maker();

#endif
