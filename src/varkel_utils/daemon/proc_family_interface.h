// ProcFamilyInterface: how a daemon treats a job's process and everything it
// spawns as one family: register it, recognise its members (by ancestor
// markers or by login), measure it, and signal, suspend, resume or kill all
// of it, also after members were re-parented.  Two implementations exist: a
// proxy that leaves the work to the process-family daemon, and in-process
// tracking.  The framework makes one per process through the maker a
// program installs and keeps it for the life of the process.
//
// Invariants: the slot order below is the interface's order; every
// operation answers true for success.  FamilyUsage is the 72-byte record the
// process-family daemon sends, read raw into memory of the same layout.
#ifndef VARKEL_UTILS_DAEMON_PROC_FAMILY_INTERFACE_H
#define VARKEL_UTILS_DAEMON_PROC_FAMILY_INTERFACE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct PidEnvID;

// The usage of one family; the last 40 bytes are carried on uninterpreted.
struct FamilyUsage {
    int32_t user_cpu_time = 0;  // seconds, live and exited members
    int32_t sys_cpu_time = 0;   // seconds, live and exited members
    double percent_cpu = 0.0;
    uint32_t max_image_size = 0;           // KiB, the largest the family has had
    uint32_t total_image_size = 0;         // KiB, now
    uint32_t total_resident_set_size = 0;  // KiB, now
    int32_t num_procs = 0;
    unsigned char further[40] = {};
};
static_assert(sizeof(FamilyUsage) == 72, "FamilyUsage is 72 bytes on the wire");
static_assert(offsetof(FamilyUsage, percent_cpu) == 8 && offsetof(FamilyUsage, max_image_size) == 16 &&
                  offsetof(FamilyUsage, total_resident_set_size) == 24 && offsetof(FamilyUsage, num_procs) == 28 &&
                  offsetof(FamilyUsage, further) == 32,
              "FamilyUsage field offsets are those of the wire");

// Signal numbers as the interface (and the process-family daemon) count
// them, whatever the host's own numbers are.
enum ProcFamilySignal {
    PROC_FAMILY_SIGQUIT = 3,
    PROC_FAMILY_SIGKILL = 9,
    PROC_FAMILY_SIGUSR1 = 10,
    PROC_FAMILY_SIGUSR2 = 12,
    PROC_FAMILY_SIGTERM = 15,
    PROC_FAMILY_SIGCONT = 18,
    PROC_FAMILY_SIGSTOP = 19,
};

// Called once when the implementation's own daemon process has been reaped
// after quit: (data given to quit, its pid, its exit status).
typedef void (*ProcFamilyExitNotify)(void* data, int pid, int status);

class ProcFamilyInterface {
public:
    typedef ProcFamilyInterface* (*Factory)(const char* subsystem);

    virtual ~ProcFamilyInterface() = default;
    // The watcher is the process that registers the family.
    virtual bool register_subfamily(pid_t root, pid_t watcher, int max_snapshot_interval) = 0;
    virtual bool track_family_via_environment(pid_t root, const PidEnvID& markers) = 0;
    virtual bool track_family_via_login(pid_t root, const char* login) = 0;
    // Without `full` an implementation may leave the current image, resident
    // and CPU-percentage totals out.
    virtual bool get_usage(pid_t root, FamilyUsage& usage, bool full) = 0;
    // `sig` in ProcFamilySignal numbering.
    virtual bool signal_process(pid_t pid, int sig) = 0;
    virtual bool suspend_family(pid_t root) = 0;
    virtual bool continue_family(pid_t root) = 0;
    virtual bool kill_family(pid_t root) = 0;
    virtual bool unregister_subfamily(pid_t root) = 0;
    virtual bool use_glexec_for_family(pid_t root, const char* proxy) = 0;
    virtual bool quit(ProcFamilyExitNotify notify, void* data) = 0;

    // A new implementation for the subsystem (the running program's), made
    // by the installed maker; null when none is installed.
    static ProcFamilyInterface* make(const char* subsystem);
    static ProcFamilyInterface* create(const char* subsystem) { return make(subsystem); }
};

// Replaces the maker ProcFamilyInterface::make calls (null: none); the
// previous one is returned.
ProcFamilyInterface::Factory set_proc_family_maker(ProcFamilyInterface::Factory factory);
ProcFamilyInterface::Factory proc_family_maker();

#endif
