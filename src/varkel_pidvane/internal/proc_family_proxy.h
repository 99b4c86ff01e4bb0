// ProcFamilyProxy: the process-family interface that leaves the work to the
// process-family daemon (the Pidvane).  It starts a daemon unless the
// process shares its parent's (published in VARKEL_PIDVANE_ADDRESS_BASE and
// VARKEL_PIDVANE_ADDRESS), hands it its settings on the command line, learns
// from a pipe on the daemon's standard error when it is ready, forwards
// every operation through ProcFamilyClient and recovers when an exchange
// fails: it restarts its own daemon (or waits for the parent's) and
// registers the families it knows again before repeating the request.
//
// Invariants: at most one proxy exists in a process; m_pidvane_pid is the
// daemon this proxy started and that still runs, -1 otherwise; the
// families remembered are those registered and not yet unregistered, in
// registration order.  Used from the framework's thread only.
#ifndef VARKEL_PIDVANE_PROC_FAMILY_PROXY_H
#define VARKEL_PIDVANE_PROC_FAMILY_PROXY_H

#include <memory>
#include <string>
#include <vector>

#include "varkel_daemon_core.v6/service.h"
#include "varkel_utils/daemon/pid_env_id.h"
#include "varkel_utils/daemon/proc_family_interface.h"
#include "varkel_utils/strings/mystring.h"

class ArgumentList;
class Env;
class ProcFamilyClient;
class ProcFamilyProxy;

// The framework calls reapers on services: this one hands the daemon's
// exit to the proxy.
class ProcFamilyProxyReaperHelper : public Service {
public:
    explicit ProcFamilyProxyReaperHelper(ProcFamilyProxy* proxy) : m_proxy(proxy) {}
    int pidvane_reaper(int pid, int status);

private:
    ProcFamilyProxy* m_proxy;
};

class ProcFamilyProxy : public ProcFamilyInterface {
public:
    explicit ProcFamilyProxy(const char* address_suffix = nullptr);
    ~ProcFamilyProxy() override;
    ProcFamilyProxy(const ProcFamilyProxy&) = delete;
    ProcFamilyProxy& operator=(const ProcFamilyProxy&) = delete;

    bool register_subfamily(pid_t root, pid_t watcher, int max_snapshot_interval) override;
    bool track_family_via_environment(pid_t root, const PidEnvID& markers) override;
    bool track_family_via_login(pid_t root, const char* login) override;
    bool get_usage(pid_t root, FamilyUsage& usage, bool full) override;
    bool signal_process(pid_t pid, int sig) override;
    bool suspend_family(pid_t root) override;
    bool continue_family(pid_t root) override;
    bool kill_family(pid_t root) override;
    bool unregister_subfamily(pid_t root) override;
    bool use_glexec_for_family(pid_t root, const char* proxy) override;
    bool quit(ProcFamilyExitNotify notify, void* data) override;

    int on_pidvane_exit(int pid, int status);

    const char* pidvane_pipe() const { return m_pidvane_pipe.c_str(); }
    int pidvane_pid() const { return m_pidvane_pid; }
    // Forgets that a proxy exists, for tests whose proxy could not be
    // destroyed (a death test's child, say).
    static void reset_for_tests();

private:
    // A family as registered, to register again with a restarted daemon.
    struct Family {
        pid_t root = 0;
        pid_t watcher = 0;
        int max_snapshot_interval = 0;
        bool has_markers = false;
        PidEnvID markers;
        bool has_login = false;
        std::string login;
    };

    template <typename Call>
    bool forward_until_done(const char* name, Call call);
    bool start_pidvane();
    void recover_from_pidvane_error();
    bool shut_down_pidvane();
    // Asks the daemon process to exit (the framework's graceful shutdown).
    void stop_pidvane_gracefully(int pid);
    bool build_arguments(ArgumentList& args, Env& env);
    // The readiness word on the daemon's standard error: 1 ready, 0 failed.
    bool await_readiness(int read_end);
    void register_families_again();
    Family* find_family(pid_t root);
    void remove_published_address();

    MyString m_pidvane_pipe;
    MyString m_pidvane_logfile;
    int m_pidvane_pid = -1;
    int m_stopped_pidvane_pid = -1;
    std::unique_ptr<ProcFamilyClient> m_client;
    std::unique_ptr<ProcFamilyProxyReaperHelper> m_reaper_helper;
    int m_pidvane_reaper_id = 0;
    ProcFamilyExitNotify m_exit_notify = nullptr;
    void* m_exit_notify_data = nullptr;
    std::vector<Family> m_families;
};

#endif
