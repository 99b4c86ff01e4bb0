// The self-monitor: one sample of the process's own resource use per
// statistics quantum, published into the daemon's record, and the tick that
// moves the statistics windows.  A failed process query keeps the previous
// resource figures; the time and the counts are renewed regardless.
#include <unistd.h>

#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/command_sockets.h"
#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_procapi/procapi.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/security/key_cache.h"

// Samples the process's own resource use on a timer and publishes it into a record. Enabling
// registers the timer; each firing collects a sample, stores it in the object's fields and ticks
// the daemon core's statistics with the same time stamp. Exporting takes no sample of its own but
// writes out whatever the last one left in those fields, so it shows real figures after the first
// firing.
void SelfMonitor::Enable() {
    if (monitoring || !daemon_core_instance) return;
    monitoring = true;
    // The delay of 0 makes the first sample due at once, and later ones follow one window quantum
    // apart. The monitoring flag tested above keeps a second call from registering a second timer.
    timer_id =
        daemon_core_instance->Register_Timer(0, static_cast<unsigned>(statistics_window_quantum()),
                                             static_cast<TimerHandlerMethod>(&SelfMonitor::run), "self_monitor", this);
}

// The flag and the timer id are reset even when the daemon core is already gone, so a later Enable
// starts from a clean state.
void SelfMonitor::Disable() {
    if (!monitoring) return;
    monitoring = false;
    if (daemon_core_instance && timer_id >= 0) daemon_core_instance->Cancel_TimerCallback(timer_id);
    timer_id = -1;
}

void SelfMonitor::Collect() {
    sample_time = clock_services().now();
    const int pid = static_cast<int>(getpid());
    dprintf(D_FULLDEBUG, "Getting monitoring info for pid %d\n", pid);
    ProcessRecord record;
    ProcessRecord* filled = &record;
    int status = 0;
    if (ProcAPI::getProcInfo(pid, filled, status) == 0) {
        cpu_usage = record.cpuusage;
        image_size = record.imgsize;
        resident_size = record.rssize;
        user_cpu_seconds = record.user_time;
        system_cpu_seconds = record.sys_time;
        age_seconds = record.age;
    }
    DaemonCore* dc = daemon_core_instance;
    if (!dc) return;
    registered_sockets = dc->RegisteredSocketCount();
    security_sessions = static_cast<int32_t>(current_session_cache().count());
    // The queue depth is measured on the first pair with an open UDP socket, and the break ends
    // the search there. With no such pair the statistic keeps its earlier value.
    for (DaemonCore::SockPair& pair : dc->commandSockPairs()) {
        const std::shared_ptr<SafeSock>& udp = pair.ssock();
        if (udp && udp->get_file_desc() > 0) {
            dc->dcStats().UdpQueueDepth.Set(SafeSock::pending_datagrams(udp->local_port()));
            break;
        }
    }
}

bool SelfMonitor::Export(compat_lodax::Lodax* record, bool verbose) {
    if (!record) return false;
    record->AssignValue("MonitorSelfTime", static_cast<long long>(sample_time));
    record->AssignValue("MonitorSelfCPUUsage", cpu_usage);
    record->AssignValue("MonitorSelfImageSize", static_cast<long long>(image_size));
    record->AssignValue("MonitorSelfResidentSetSize", static_cast<long long>(resident_size));
    record->AssignValue("MonitorSelfAge", age_seconds);
    record->AssignValue("MonitorSelfRegisteredSocketCount", registered_sockets);
    record->AssignValue("MonitorSelfSecuritySessions", security_sessions);
    // Both figures come from the configuration and are not measured here; unset, they read 1 core
    // and 0 memory.
    record->AssignValue("DetectedCpus", param_get_int("DETECTED_CORES", 1));
    record->AssignValue("DetectedMemory", param_get_int("DETECTED_MEMORY", 0));
    if (verbose) {
        record->AssignValue("MonitorSelfSysCpuTime", system_cpu_seconds);
        record->AssignValue("MonitorSelfUserCpuTime", user_cpu_seconds);
    }
    return true;
}

void SelfMonitor::run() {
    Collect();
    if (!daemon_core_instance) return;
    DaemonCore::RuntimeStats& stats = daemon_core_instance->dcStats();
    // The tick uses the time taken in Collect, so Collect must run first for the windows and the
    // published sample to agree.
    stats.Tick(sample_time);
    stats.DebugOuts.Set(static_cast<int32_t>(dprintf_message_count()));
}
