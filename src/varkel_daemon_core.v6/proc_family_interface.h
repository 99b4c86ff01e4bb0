// ProcFamilyInterface: the process-family tracker as the framework uses it
// (register a family, track it, signal it, ask its usage, end its helper).
// The implementations (a helper daemon's client or in-process tracking)
// live elsewhere and are reached through a factory that a program installs;
// without one no tracker can be made.
#ifndef VARKEL_DAEMON_CORE_PROC_FAMILY_INTERFACE_H
#define VARKEL_DAEMON_CORE_PROC_FAMILY_INTERFACE_H

struct PidEnvID;

// What the tracker answers about a family's resource use.
struct ProcFamilyUsage {
    long user_cpu_time = 0;
    long sys_cpu_time = 0;
    double percent_cpu = 0.0;
    unsigned long max_image_size = 0;
    unsigned long total_image_size = 0;
    int num_procs = 0;
};

class ProcFamilyInterface {
public:
    typedef ProcFamilyInterface* (*Factory)(const char* subsystem);

    virtual ~ProcFamilyInterface() = default;
    virtual bool register_subfamily(int pid, int parent_pid, int snapshot_interval) = 0;
    virtual bool track_family_via_login(int pid, const char* login) = 0;
    virtual bool track_family_via_environment(int pid, const PidEnvID& markers) = 0;
    virtual bool use_glexec_for_family(int pid, const char* proxy) = 0;
    virtual bool get_usage(int pid, ProcFamilyUsage& usage, bool full) = 0;
    virtual bool signal_process(int pid, int sig) = 0;
    virtual bool suspend_family(int pid) = 0;
    virtual bool continue_family(int pid) = 0;
    virtual bool kill_family(int pid) = 0;
    virtual bool unregister_subfamily(int pid) = 0;
    virtual bool quit(void* handler_args) = 0;

    // A new tracker for the subsystem, or null when none can be made.
    static ProcFamilyInterface* create(const char* subsystem);
    // Replaces the factory (null: none); the previous one is returned.
    static Factory setFactory(Factory factory);
};

#endif
