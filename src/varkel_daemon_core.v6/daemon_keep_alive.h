// DaemonKeepAlive: both sides of the proof that a child daemon is alive.
// The child side sends its parent DC_CHILDALIVE on a fixed period; the
// parent side takes those messages (pushing each child's hang deadline
// forward) and, on a paced scan, kills hard every child whose deadline has
// passed.  The framework owns one instance, registers its command handler
// at start-up and calls applyConfig at start-up and on every reconfig.
//
// Sending needs the daemon client library, a layer above this one, so the
// message goes out through the framework's send_child_alive slot, which
// install_framework_message_service fills.
//
// Invariants:
// - everything runs on the framework's thread under the big lock;
// - hang times are worked out in 64 bits and kept within 1..INT32_MAX, so a
//   huge NOT_RESPONDING_TIMEOUT or a huge hang time in a message never
//   wraps a deadline into the past;
// - a keep-alive naming a child whose record knows the security session it
//   was started with must arrive in that session; a child started without
//   one cannot be told apart from its neighbours and stays unchecked.
#ifndef VARKEL_DAEMON_CORE_DAEMON_KEEP_ALIVE_H
#define VARKEL_DAEMON_CORE_DAEMON_KEEP_ALIVE_H

#include <cstdint>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/service.h"
#include "varkel_utils/tables/command_numbers.h"

class Stream;

class DaemonKeepAlive : public Service {
public:
    DaemonKeepAlive() = default;
    // Cancels the timers while a framework runs (the framework's own
    // instance goes with the framework, which drops every timer itself).
    ~DaemonKeepAlive() override;
    DaemonKeepAlive(const DaemonKeepAlive&) = delete;
    DaemonKeepAlive& operator=(const DaemonKeepAlive&) = delete;
    // All set-up happens in applyConfig.
    bool initialize() { return true; }
    void applyConfig();
    // Registers HandleChildAliveCommand for DC_CHILDALIVE on the framework.
    void registerCommandHandler(DaemonCore& dc);

    // 1 when a keep-alive was handed over, 0 when nothing was sent.
    int SendAliveToParent();
    // Always 1.
    int ScanForHungChildren();
    // Shutdown_Fast's result for the child; 0 for no record.
    int killUnresponsiveChild(DaemonCore::PidEntry* child);
    // 1 when the keep-alive was taken, 0 when refused (logged).
    int HandleChildAliveCommand(int command, Stream* stream);

    int maxHangTime() const { return max_hang_time; }
    int alivePeriod() const { return alive_period; }
    int configuredHangTime() const { return configured_hang_time; }
    int sendTimerId() const { return send_timer_id; }
    int scanTimerId() const { return scan_timer_id; }
    void setSendingEnabled(bool enabled) { sending_enabled = enabled; }
    // The delivery time-out of a keep-alive for the current period.
    int sendTimeout() const;

    // The hang time a raw NOT_RESPONDING_TIMEOUT gives once jittered (from
    // the library's pseudo-random numbers), within 1..INT32_MAX.
    static int jitteredHangTime(int raw);
    // The period between keep-alives for a hang time; at least 1.
    static int periodForHangTime(int hang_time);

    // The process-wide state: whether the next keep-alive is the first
    // (sent blocking), and when the last lock-delay e-mail went; for tests.
    static void resetProcessState();

private:
    // The timers' handlers (the framework's timer handlers answer nothing).
    void sendTimerFired();
    void scanTimerFired();

    int max_hang_time = -1;
    int configured_hang_time = 3600;
    int alive_period = -1;
    int send_timer_id = -1;
    int scan_timer_id = -1;
    bool sending_enabled = true;
};

#endif
