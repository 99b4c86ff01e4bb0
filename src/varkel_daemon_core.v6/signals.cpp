// Framework signals and process control: Send_Signal's core (raise here,
// hand DC_RAISESIGNAL to the messaging library, or use system means), the
// graceful and fast shutdown of another process, stopping and continuing
// processes, liveness, and the forwards to the process-family tracker.
//
// Invariants:
// - every operation runs under the big lock;
// - no pid below 3 is ever signalled: 0, 1, 2 and every negative pid (a
//   process group here) are refused, logged, with FALSE; a daemon that is
//   itself pid 1 or 2 still raises its own signals;
// - a process is stopped only while it is still ours: a child in the pid
//   table through its record's pidfd, any other child of this process
//   while it is unreaped; a pid the daemon no longer holds is refused;
// - the soft kill is SIGTERM and the hard kill SIGKILL, through the child's
//   pidfd when the framework holds one, so a reused pid is never hit;
// - a pid the framework started and has reaped (now perhaps another
//   process's) gets no signal at all, until a child of the framework's
//   starts on it again: the request is refused and logged; a pid the
//   framework never started may still be signalled;
// - a thread of this process is never stopped or ended from outside it:
//   those requests are refused and logged.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/clock_seam.h"
#include "platform/process_control.h"
#include "platform/process_table.h"
#include "varkel_daemon_core.v6/internal/child_state.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_utils/daemon/proc_family_interface.h"
#include "varkel_utils/daemon/process_control.h"
#include "varkel_io/security/ip_verify.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/tables/command_table.h"

namespace {

int pidfd_of(DaemonCore::PidEntry* entry) { return entry ? entry->process_handle : -1; }

}  // namespace

const char* framework_signal_name(int sig) {
    switch (sig) {
        case 3: return "SIGQUIT";
        case 9: return "SIGKILL";
        case 10: return "SIGUSR1";
        case 12: return "SIGUSR2";
        case 15: return "SIGTERM";
        case 18: return "SIGCONT";
        case 19: return "SIGSTOP";
        default: {
            const char* name = find_command_name(sig);
            return name ? name : "";
        }
    }
}

void DaemonCore::dropChildSession(PidEntry& entry) {
    if (!entry.child_security_session) return;
    SecMan::dropSession(entry.child_security_session);
    if (IpVerify* verifier = SecMan::hostVerifier()) {
        verifier->FillHole(DAEMON, kPresetChildIdentity, entry.child_security_session);
    }
    free(entry.child_security_session);
    entry.child_security_session = nullptr;
}

bool DaemonCore::Send_Signal(int pid, int sig) {
    SignalRoute route;
    const int how = signalCore(pid, sig, route);
    if (how != 2) return how == 1;
    const FrameworkServices& services = framework_services();
    if (!services.send_framework_signal) {
        dprintf(D_ALWAYS, "Send_Signal: no message service to send signal %d to pid %d\n", sig, pid);
        return false;
    }
    return services.send_framework_signal(pid, sig, route, true);
}

int DaemonCore::signalCore(int pid, int sig, SignalRoute& route) {
    // Below 3 is init, the kernel's threads, a process group or everyone:
    // a request naming one is refused, whoever sent it, unless it is this
    // daemon's own pid (a container's first process is pid 1).
    const bool own = pid == own_pid_;
    if (pid < 3 && !own) {
        dprintf(D_ALWAYS, "Send_Signal: sent unsafe pid (%d)\n", pid);
        return 0;
    }
    if (!own && refuseReapedChild(pid, "Send_Signal", sig)) return 0;
    PidEntry* entry = childEntry(pid);
    const bool has_port = own || (entry && !entry->command_address.empty());

    if (!has_port && entry && entry->own_process_group && param_get_bool("GLEXEC_JOB", false)) {
        VARKEL_ASSERT_AS(children_->proc_family, "m_proc_family != 0");
        if (children_->proc_family->signal_process(pid, sig)) return 1;
        dprintf(D_ALWAYS, "error using pidvane to send signal %d to pid %u\n", sig, static_cast<unsigned>(pid));
        return 0;
    }
    switch (sig) {
        case 9: return Shutdown_Fast(pid) ? 1 : 0;
        case 15:
            if (has_port) break;
            dprintf(D_ALWAYS, "Send_Signal SIGTERM to pid %d using Shutdown_Graceful\n", pid);
            return Shutdown_Graceful(pid) ? 1 : 0;
        case 18: return Continue_Process(pid) ? 1 : 0;
        case 19: return Suspend_Process(pid) ? 1 : 0;
        default: break;
    }

    // The own process: every holder of the big lock may mark the signal
    // pending, so no thread needs the command port to reach its own loop.
    if (own) {
        HandleSig(1, sig);
        signal_wakeup_pending_ = true;
        if (currentThreadId() != main_thread_id_) Do_Wake_up_select();
        return 1;
    }
    if (!has_port) {
        dprintf(D_ALWAYS, "Send_Signal: ERROR Attempt to send signal %d to pid %d, but pid %d has no command socket\n",
                sig, pid, pid);
        return 0;
    }
    route.destination = entry->command_address;
    route.local = entry->local_process == 1;
    route.session_id = entry->child_security_session ? entry->child_security_session : "";
    return 2;
}

bool DaemonCore::Shutdown_Fast(int pid, bool) {
    dprintf(D_PROCFAMILY, "called DaemonCore::Shutdown_Fast(%d)\n", pid);
    if (pid < 3) {
        dprintf(D_ALWAYS, "Send_Signal: sent unsafe pid (%d)\n", pid);
        return false;
    }
    if (pid == parent_pid_ || refuseReapedChild(pid, "Shutdown_Fast", SIGKILL)) return false;
    if (PidEntry* entry = childEntry(pid)) dropChildSession(*entry);
    if (Shutdown_Graceful(pid)) clock_services().sleep_ms(250);
    PidEntry* entry = childEntry(pid);
    if (is_debug_level_wanted(D_PROCFAMILY)) {
        std::string name;
        platform::process_base_name(pid, &name);
        dprintf(D_PROCFAMILY, "Shutdown_Fast(%d):calling TerminateProcess handle=%x check_name='%s'\n", pid,
                static_cast<unsigned>(pidfd_of(entry)), name.c_str());
    }
    if (!platform::send_process_signal(pid, pidfd_of(entry), SIGKILL)) {
        dprintf(D_PROCFAMILY, "Shutdown_Fast: Failed to TerminateProcess on pid %d\n", pid);
        return false;
    }
    dprintf(D_PROCFAMILY, "Shutdown_Fast:Successfully terminated pid %d\n", pid);
    return true;
}

bool DaemonCore::Shutdown_Graceful(int pid) {
    dprintf(D_PROCFAMILY, "called DaemonCore::Shutdown_Graceful(%d)\n", pid);
    if (pid < 3) {
        dprintf(D_ALWAYS, "Send_Signal: sent unsafe pid (%d)\n", pid);
        return false;
    }
    if (pid == parent_pid_ || refuseReapedChild(pid, "Shutdown_Graceful", SIGTERM)) return false;
    PidEntry* entry = childEntry(pid);
    if (entry && !entry->command_address.empty()) {
        dprintf(D_PROCFAMILY, "Shutdown_Graceful: Sending pid %d SIGTERM\n", pid);
        // The signal travels in the child's session, so it is kept here.
        return Send_Signal(pid, 15);
    }
    if (entry) dropChildSession(*entry);
    // A process without a command port is asked to end by the system's
    // own soft kill.
    if (!platform::send_process_signal(pid, pidfd_of(entry), SIGTERM)) {
        dprintf(D_ALWAYS, "Shutdown_Graceful: cannot send SIGTERM to pid %d, errno=%d\n", pid, errno);
        return false;
    }
    return true;
}

bool DaemonCore::Suspend_Process(int pid) {
    dprintf(D_DAEMONCORE, "called DaemonCore::Suspend_Process(%d)\n", pid);
    if (pid < 3 || pid == own_pid_) {
        dprintf(D_ALWAYS, "Suspend_Process: refusing to stop pid %d\n", pid);
        return false;
    }
    if (pid == parent_pid_) return false;
    if (windows_process_is_suspended(pid)) {
        dprintf(D_ALWAYS, "Suspend_Process: pid %d is already suspended\n", pid);
        return false;
    }
    ProcessHold hold = holdProcess(pid);
    if (hold.pidfd < 0) {
        dprintf(D_ALWAYS, "Suspend_Process: pid %d is no process of this daemon's; not stopped\n", pid);
        return false;
    }
    if (!windows_suspend_held_process(pid, hold.pidfd)) {
        dprintf(D_ALWAYS, "Suspend_Process: cannot stop pid %d\n", pid);
        return false;
    }
    return true;
}

DaemonCore::ProcessHold::~ProcessHold() {
    if (owned && pidfd >= 0) close(pidfd);
}

// A child with a record is held by the record's pidfd.  Another child of
// this process (started outside the framework) is held by a new pidfd while
// it is unreaped.  Anything else (a pid the framework has reaped, now
// perhaps another process's) is not held.
DaemonCore::ProcessHold DaemonCore::holdProcess(int pid) {
    ProcessHold hold;
    if (PidEntry* entry = childEntry(pid)) {
        hold.pidfd = entry->process_handle;
        return hold;
    }
    const int pidfd = platform::open_process_handle(pid);
    if (pidfd < 0) return hold;
    if (!platform::is_unreaped_child(pidfd)) {
        close(pidfd);
        return hold;
    }
    hold.pidfd = pidfd;
    hold.owned = true;
    return hold;
}

bool DaemonCore::Continue_Process(int pid) {
    dprintf(D_DAEMONCORE, "called DaemonCore::Continue_Process(%d)\n", pid);
    if (refuseReapedChild(pid, "Continue_Process", SIGCONT)) return false;
    return windows_continue_process(pid);
}

bool DaemonCore::refuseReapedChild(int pid, const char* what, int sig) {
    if (!children_->was_reaped(pid) || childEntry(pid)) return false;
    dprintf(D_ALWAYS, "%s: pid %d was a child of this daemon and has been reaped; signal %d not sent\n", what, pid,
            sig);
    return true;
}

// Threads share the process with the framework's own: stopping one from
// outside could stop it inside a lock the loop needs.
bool DaemonCore::Suspend_Thread(int tid) {
    dprintf(D_DAEMONCORE, "called DaemonCore::Suspend_Thread(%d)\n", tid);
    dprintf(D_ALWAYS, "DaemonCore:Suspend_Thread tid %d failed!\n", tid);
    return false;
}

bool DaemonCore::Continue_Thread(int tid) {
    dprintf(D_DAEMONCORE, "called DaemonCore::Continue_Thread(%d)\n", tid);
    dprintf(D_ALWAYS, "DaemonCore:Continue_Thread tid %d failed!\n", tid);
    return false;
}

bool DaemonCore::Kill_Thread(int tid) {
    dprintf(D_DAEMONCORE, "called DaemonCore::Kill_Thread(%d)\n", tid);
    return false;
}

bool DaemonCore::IsPidAlive(int pid) {
    if (platform::process_is_alive(pid)) return true;
    dprintf(D_FULLDEBUG, "DaemonCore::IsPidAlive(): OpenProcess failed\n");
    return false;
}

bool DaemonCore::Family_Signal_Process(int pid, int sig) {
    VARKEL_ASSERT_AS(children_->proc_family, "m_proc_family != 0");
    dprintf(D_ALWAYS, "sending signal %d to process with pid %u\n", sig, static_cast<unsigned>(pid));
    return children_->proc_family->signal_process(pid, sig);
}

bool DaemonCore::Family_Suspend(int pid) {
    VARKEL_ASSERT_AS(children_->proc_family, "m_proc_family != 0");
    return children_->proc_family->suspend_family(pid);
}

bool DaemonCore::Family_Continue(int pid) {
    VARKEL_ASSERT_AS(children_->proc_family, "m_proc_family != 0");
    return children_->proc_family->continue_family(pid);
}

bool DaemonCore::Family_Kill(int pid) {
    VARKEL_ASSERT_AS(children_->proc_family, "m_proc_family != 0");
    return children_->proc_family->kill_family(pid);
}

bool DaemonCore::Family_Usage(int pid, FamilyUsage& usage, bool full) {
    VARKEL_ASSERT_AS(children_->proc_family, "m_proc_family != 0");
    return children_->proc_family->get_usage(pid, usage, full);
}
