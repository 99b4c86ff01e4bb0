// The parent and child keep-alive; see daemon_keep_alive.h.
#include "varkel_daemon_core.v6/daemon_keep_alive.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/process/email.h"
#include "varkel_utils/strings/random_numbers.h"
#include "varkel_utils/time/paced_schedule.h"

namespace {

// The first keep-alive is sent blocking: a child that cannot reach its
// parent at all had better stop than run unwatched.
bool first_keep_alive = true;
// Time of the last mail about lock delays; 0 means none has gone out yet. It is file-wide, so all
// children share one pause.
int64_t last_lock_delay_mail = 0;

constexpr int kMailPause = 60;

// Bounds a hang time from the wire to 1..INT_MAX: 0 becomes 1, and 4294967295 becomes 2147483647.
// The result therefore fits the int cast in the log call, and a deadline built from it lies after
// now.
int64_t clamp_seconds(int64_t seconds) { return std::min<int64_t>(std::max<int64_t>(seconds, 1), INT_MAX); }

const char* subsystem_label() {
    const SubsystemInfo* subsys = get_mySubSystem();
    return subsys->getLocalName(subsys->getName());
}

}  // namespace

DaemonKeepAlive::~DaemonKeepAlive() {
    DaemonCore* dc = daemon_core_instance;
    // The instance that the core hands out through keepAlive() leaves its timers alone. Any other
    // instance has to cancel them, because the timers were registered with this object and would
    // fire on it after its destruction. An id of -1 means the timer was not registered.
    if (!dc || &dc->keepAlive() == this) return;
    if (send_timer_id != -1) dc->Cancel_TimerCallback(send_timer_id);
    if (scan_timer_id != -1) dc->Cancel_TimerCallback(scan_timer_id);
}

// Resets file-wide state, not members, so the effect reaches every instance: the next send is
// blocking again, and failing it is fatal.
void DaemonKeepAlive::resetProcessState() {
    first_keep_alive = true;
    last_lock_delay_mail = 0;
}

int DaemonKeepAlive::jitteredHangTime(int raw) {
    // The sum is formed in 64 bits because a raw value near INT_MAX plus jitter would overflow an
    // int.
    const int64_t jittered = static_cast<int64_t>(raw) + random_period_jitter(raw);
    return static_cast<int>(std::min<int64_t>(jittered, INT_MAX));
}

// Leaves room for three sends within one hang time, with some slack. A hang time of 3600 gives
// 3600 / 3 - 30 = 1170, so sends at 1170, 2340 and 3510 all come before the deadline. Anything up
// to 93 gives the minimum of 1.
int DaemonKeepAlive::periodForHangTime(int hang_time) { return std::max(hang_time / 3 - 30, 1); }

// A third of the send period, but at least 60: a period of 1170 gives 390, and periods below 183
// give 60.
int DaemonKeepAlive::sendTimeout() const { return std::max(60, alive_period / 3); }

void DaemonKeepAlive::registerCommandHandler(DaemonCore& dc) {
    dc.Register_CommandHandler(DC_CHILDALIVE, "DC_CHILDALIVE",
                               static_cast<CommandHandlerMethod>(&DaemonKeepAlive::HandleChildAliveCommand),
                               "HandleChildAliveCommand", this, DAEMON, D_COMMAND, false, 300);
}

// May be called again after a configuration change: timers that exist are kept or reset, not
// registered twice.
void DaemonKeepAlive::applyConfig() {
    DaemonCore* dc = daemon_core_instance;
    if (!dc) return;
    if (dc->parentPid() != 0 && sending_enabled) {
        const int old_hang_time = configured_hang_time;
        const int general = param_get_int("NOT_RESPONDING_TIMEOUT", 3600, 1, INT_MAX);
        const std::string own_key = std::string(subsystem_label()) + "_NOT_RESPONDING_TIMEOUT";
        // The subsystem's own key wins; the general value is its default.
        configured_hang_time = param_get_int(own_key.c_str(), general, 1, INT_MAX);
        // Jitter is drawn anew only when the configured value changed or no send timer exists.
        // Otherwise each call would shift max_hang_time, and with it the period, for no reason.
        if (configured_hang_time != old_hang_time || send_timer_id == -1) {
            max_hang_time = jitteredHangTime(configured_hang_time);
            VARKEL_ASSERT_AS(max_hang_time > 0, "max_hang_time > 0");
        }
        const int old_period = alive_period;
        alive_period = periodForHangTime(max_hang_time);
        // The first registration uses a delay of 0, so the parent hears from this process as soon
        // as timers run. Later the timer is reset only if the period differs. Hang times of 30 and
        // 60 both give a period of 1, so that change just travels with the next regular send.
        if (send_timer_id == -1) {
            send_timer_id = dc->Register_Timer(0, static_cast<unsigned>(alive_period),
                                               static_cast<TimerHandlerMethod>(&DaemonKeepAlive::sendTimerFired),
                                               "DaemonKeepAlive::SendAliveToParent", this);
        } else if (alive_period != old_period) {
            dc->Reset_Timer(send_timer_id, 1, static_cast<unsigned>(alive_period));
        }
    }
    // Outside the parent check on purpose: a process without a parent, or with sending disabled,
    // still has to watch its own children.
    if (scan_timer_id == -1) {
        PacedSchedule pace;
        pace.setBaseInterval(60);
        pace.setIntervalFloor(1);
        pace.setIntervalCeiling(600);
        pace.setFraction(0.01);
        scan_timer_id = dc->Register_Timer(pace, static_cast<TimerHandlerMethod>(&DaemonKeepAlive::scanTimerFired),
                                           "DaemonKeepAlive::ScanForHungChildren", this);
    }
}

void DaemonKeepAlive::sendTimerFired() { SendAliveToParent(); }

void DaemonKeepAlive::scanTimerFired() { ScanForHungChildren(); }

// Returns 1 once a send was attempted, even if it is still pending, and 0 if a precondition
// stopped it. The early returns ahead of the send leave first_keep_alive set, so the first real
// attempt is still the blocking one.
int DaemonKeepAlive::SendAliveToParent() {
    dprintf(D_FULLDEBUG, "DaemonKeepAlive: in SendAliveToParent()\n");
    DaemonCore* dc = daemon_core_instance;
    if (!dc) return 0;
    const int ppid = dc->parentPid();
    if (ppid == 0 || !sending_enabled) return 0;
    const int type = get_mySubSystem()->getType();
    if (type == SUBSYSTEM_TYPE_MOXT || type == SUBSYSTEM_TYPE_TESSAN) return 0;
    if (!dc->processIsAlive(ppid)) {
        dprintf(D_FULLDEBUG, "DaemonKeepAlive: in SendAliveToParent() - ppid %ul disappeared!\n",
                static_cast<unsigned>(ppid));
        return 0;
    }
    const char* parent = dc->sinfulStringOf(-2);
    if (!parent || !*parent) {
        dprintf(D_FULLDEBUG, "DaemonKeepAlive: No parent_sinful_string. SendAliveToParent() failed.\n");
        return 0;
    }
    // Clearing the flag here makes even this starter's first send non-blocking, and its failure no
    // longer fatal.
    if (type == SUBSYSTEM_TYPE_STARTER && param_get_bool("GLEXEC_STARTER", false)) first_keep_alive = false;

    ChildAliveRequest request;
    request.parent = parent;
    request.pid = static_cast<int>(getpid());
    request.hang_time = max_hang_time;
    request.tries = 3;
    // Read before the reset on the next line; in the other order the figure to be reported would
    // be lost.
    request.lock_wait_fraction = dprintf_lock_wait_fraction();
    reset_dprintf_lock_wait();
    request.blocking = first_keep_alive;
    request.timeout = sendTimeout();
    // UDP is ruled out for the blocking first send, whose outcome decides whether the process goes
    // on.
    request.udp_allowed = !request.blocking && dc->wantsUdpCommandSocket();

    // Without the messaging library (a framework on its own) there is no
    // way to send: the child runs unwatched, as without a parent.
    const FrameworkServices& services = framework_services();
    if (!services.send_child_alive) {
        dprintf(D_FULLDEBUG, "DaemonKeepAlive: no way to send a keep-alive. SendAliveToParent() failed.\n");
        return 0;
    }
    const ChildAliveOutcome outcome = services.send_child_alive(request);
    if (first_keep_alive) {
        first_keep_alive = false;
        if (outcome == ChildAliveOutcome::kFailed) {
            VARKEL_FATAL("FAILED TO SEND INITIAL KEEP ALIVE TO OUR PARENT %s", request.parent.c_str());
        }
    }
    if (outcome == ChildAliveOutcome::kDelivered) {
        dprintf(D_FULLDEBUG, "DaemonKeepAlive: Leaving SendAliveToParent() - success\n");
    } else {
        dprintf(D_FULLDEBUG, "DaemonKeepAlive: Leaving SendAliveToParent() - pending\n");
    }
    return 1;
}

// Kills each child whose deadline has passed. A deadline of 0 marks a child without one, which is
// skipped. The comparison is strict, so a deadline of 1000 is acted on from 1001.
int DaemonKeepAlive::ScanForHungChildren() {
    DaemonCore* dc = daemon_core_instance;
    if (!dc) return 1;
    const int64_t now = clock_services().now();
    // Killing does not change the table, but the records are collected
    // first all the same: a kill may log, wait and reach other code.
    std::vector<int> hung;
    dc->forEachChildProcess([&](DaemonCore::PidEntry& child) {
        if (child.hang_deadline != 0 && child.hang_deadline < now) hung.push_back(child.pid);
    });
    // Each pid is looked up again rather than keeping entry pointers, since an earlier kill may
    // reach code that removes entries; a null result is then ignored.
    for (int pid : hung) killUnresponsiveChild(dc->childEntry(pid));
    return 1;
}

int DaemonKeepAlive::killUnresponsiveChild(DaemonCore::PidEntry* child) {
    if (!child) return 0;
    const int pid = child->pid;
    // To kill(), pids 0 and -1 mean whole groups of processes, and 1 is init, so a damaged entry
    // must stop here.
    VARKEL_ASSERT_AS(pid > 1, "hung_child_pid > 1");
    // Set before the shutdown, so code reached from it already sees the child as hung. A later
    // keep-alive clears it.
    child->not_responding = true;
    dprintf(D_ALWAYS, "ERROR: Child pid %d appears hung! Killing it hard.\n", pid);
    const bool want_core = param_get_bool("NOT_RESPONDING_WANT_CORE", false);
    return daemon_core_instance->Shutdown_Fast(pid, want_core) ? 1 : 0;
}

// Reads pid, hang time and an optional lock wait fraction, then moves the child's deadline.
// Returns 0, with the table untouched, if the message is malformed or the sender is refused.
int DaemonKeepAlive::HandleChildAliveCommand(int, Stream* stream) {
    int32_t child_pid = 0;
    uint32_t hang_seconds = 0;
    double lock_wait_fraction = 0;
    if (!stream->code(child_pid) || !stream->code(hang_seconds)) {
        dprintf(D_ALWAYS, "Failed to read ChildAlive packet (1)\n");
        return 0;
    }
    // A message may end after two fields; the fraction then stays 0 and neither warning below
    // applies.
    if (stream->at_end_of_message()) {
        if (!stream->end_of_message()) {
            dprintf(D_ALWAYS, "Failed to read ChildAlive packet (2)\n");
            return 0;
        }
    } else if (!stream->code(lock_wait_fraction) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "Failed to read ChildAlive packet (3)\n");
        return 0;
    }

    DaemonCore* dc = daemon_core_instance;
    DaemonCore::PidEntry* child = dc ? dc->childEntry(child_pid) : nullptr;
    // Thread entries and the parent are refused. A deadline on the parent's entry would let the
    // scan kill our own parent.
    if (!child || child->thread_handle || child_pid == dc->parentPid()) {
        dprintf(D_ALWAYS, "Received child alive command from unknown pid %d\n", child_pid);
        return 0;
    }
    // A child started with its own security session speaks in it; any
    // other sender naming that child would keep a hung child alive.
    if (child->child_security_session) {
        // A stream that is not a Sock yields null and is refused, as is one without a session.
        const Sock* sock = dynamic_cast<const Sock*>(stream);
        const char* session = sock ? sock->sessionId() : nullptr;
        if (!session || strcmp(session, child->child_security_session) != 0) {
            dprintf(D_ALWAYS, "Received child alive command for pid %d from %s, which is not that child\n", child_pid,
                    stream->peer_text());
            return 0;
        }
    }

    const int64_t now = clock_services().now();
    // The deadline is replaced, not extended, so a shorter hang time brings it closer. With now at
    // 1000 and 3600 seconds it becomes 4600.
    child->hang_deadline = now + clamp_seconds(hang_seconds);
    child->not_responding = false;
    child->alive_count += 1;
    dprintf(D_DAEMONCORE, "received childalive, pid=%d, secs=%d, dprintf_lock_delay=%f\n", child_pid,
            static_cast<int>(clamp_seconds(hang_seconds)), lock_wait_fraction);

    if (lock_wait_fraction > 0.01) {
        dprintf(D_ALWAYS,
                "WARNING: child process %d reports that it has spent %.1f%% of its time waiting for a lock to its "
                "log file.  This could indicate a scalability limit that could cause system stability problems.\n",
                child_pid, lock_wait_fraction * 100);
    }
    // A fraction of 0.05 is only logged; 0.15 is also mailed, as 15.0%, if more than 60 seconds
    // have passed since the last mail.
    if (lock_wait_fraction > 0.1 && (last_lock_delay_mail == 0 || now - last_lock_delay_mail > kMailPause)) {
        // Recorded before the mail is opened, so a failed open also starts the pause.
        last_lock_delay_mail = now;
        if (FILE* mail = email_admin_open("Varkel process reports long locking delays!")) {
            fprintf(mail,
                    "\n\nThe %s's child process with pid %d has spent %.1f%% of its time waiting\n"
                    "for a lock to its log file.  This could indicate a scalability limit\n"
                    "that could cause system stability problems.\n",
                    subsystem_label(), child_pid, lock_wait_fraction * 100);
            email_close(mail);
        }
    }
    return 1;
}
