// TimerManager: the process's timers.  A timer runs its handler once after a
// delay, every period seconds, or at times a PacedSchedule computes from how
// long its earlier runs took.  The event loop calls Timeout once per cycle
// to run what is due and to learn how long it may sleep.
//
// Invariants: the list is ordered by `when`; equal times keep the order in
// which they were placed; timers at the never time form the tail.  Ids start
// at 0 and are never reused.  A timer whose handler is running stays linked
// until the handler returns unless the handler cancels or resets it; what
// happens to it is decided after the handler returns or throws (the
// exception goes on to the caller of Timeout).  Times are whole
// seconds of the clock seam.  There is no lock: only the holder of the
// framework's big lock uses the manager.
#ifndef VARKEL_DAEMON_CORE_TIMER_MANAGER_H
#define VARKEL_DAEMON_CORE_TIMER_MANAGER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "varkel_daemon_core.v6/service.h"

class PacedSchedule;

// A due time that never comes until the timer is reset.
constexpr int64_t TIME_T_NEVER = 0x7FFFFFFF;
// A delay, period or time of this value means "never".
constexpr unsigned TIMER_NEVER = 0xFFFFFFFFu;

struct Timer {
    int64_t when = 0;
    int64_t period_base = 0;
    unsigned period = 0;
    int id = 0;
    TimerHandler handler = nullptr;
    TimerHandlerMethod member_handler = nullptr;
    Service* service = nullptr;
    Timer* next = nullptr;
    char* handler_descrip = nullptr;
    void* caller_data = nullptr;
    PacedSchedule* timeslice = nullptr;
    TimerRelease release = nullptr;
    TimerReleaseMethod member_release = nullptr;
};

// Called when a timer becomes first, so a sleeping loop recomputes its
// sleep; the framework installs it while a DaemonCore exists.  A seam: the
// setter answers the hook it replaces.
typedef void (*TimerWakeUpHook)();
TimerWakeUpHook set_timer_wake_up_hook(TimerWakeUpHook hook);
TimerWakeUpHook timer_wake_up_hook();

class TimerManager {
public:
    // The one manager, made on first use.
    static TimerManager& GetInstance();
    // Constructing a second one is fatal.
    TimerManager();
    ~TimerManager();
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    int NewTimer(Service* s, unsigned deltawhen, TimerHandler handler, TimerHandlerMethod member_handler,
                 TimerRelease release, TimerReleaseMethod member_release, const char* descrip, unsigned period,
                 const PacedSchedule* timeslice);
    int NewTimer(unsigned deltawhen, TimerHandler handler, const char* descrip, unsigned period = 0);
    int NewTimer(unsigned deltawhen, TimerHandler handler, TimerRelease release, const char* descrip,
                 unsigned period = 0);
    int NewTimer(const PacedSchedule& timeslice, TimerHandler handler, const char* descrip);
    int NewTimer(Service* s, unsigned deltawhen, TimerHandlerMethod handler, const char* descrip, unsigned period = 0);
    int NewTimer(Service* s, const PacedSchedule& timeslice, TimerHandlerMethod handler, const char* descrip);

    int DropTimer(int id);
    void DropAllTimers();
    int ResetTimer(int id, unsigned when, unsigned period = 0, bool recompute_when = false,
                   const PacedSchedule* new_timeslice = nullptr);
    // Runs the due handlers; seconds until the first timer is due (0 when
    // due now), -1 with no timer.
    int Timeout(int* num_fired = nullptr, double* pruntime = nullptr);
    bool GetTimerSchedule(int id, PacedSchedule& out);
    // Writes the list at `flag`; with `max_rows` above 0, only its first
    // `max_rows` timers and a line counting the rest.
    void DumpTimers(int flag, const char* indent = nullptr, int max_rows = 0);
    void reconfig();

    // How many timers the list holds.
    int timerCount() const { return timer_count_; }
    // The rows of the dumps that registration and every Timeout write at
    // verbose logging: bounded, so their cost does not grow with the list.
    static constexpr int kRoutineDumpRows = 20;

    int maxTimerEventsPerCycle() const { return max_timer_events_per_cycle_; }
    void setMaxTimerEventsPerCycle(int limit) { max_timer_events_per_cycle_ = limit; }

    // Tests: drop every timer and start ids from 0 again.
    static void ResetInstanceForTests();

private:
    void LinkTimer(Timer* timer);
    void RemoveTimer(Timer* timer, Timer* prev);
    void DestroyTimer(Timer* timer);
    Timer* GetTimer(int id, Timer** prev);
    // The timer to cancel or reset, logging why there is none.
    Timer* FindForChange(int id, Timer** prev, const char* empty_message);
    void Reschedule(Timer* timer);
    void FinishFiredTimer(Timer* timer);
    // The steps of Timeout: the wait until the first timer (a list is
    // there), the due timers fired, and one timer fired and finished.
    int SecondsToFirstTimer() const;
    int FireDueTimers(int64_t start, double* pruntime);
    Timer* TakeDueTimer(int64_t start, std::vector<int>& due_ids);
    void FireTimer(Timer* timer, double* pruntime);
    void RunHandler(Timer* timer);
    void LogHandlerReturn(const Timer* timer);

    Timer* timer_list_ = nullptr;
    Timer* list_tail_ = nullptr;
    int timer_count_ = 0;
    int next_id_ = 0;
    Timer* in_timeout_ = nullptr;
    bool did_reset_ = false;
    bool did_cancel_ = false;
    int max_timer_events_per_cycle_ = 0x7FFFFFFF;
};

#endif
