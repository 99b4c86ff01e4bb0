// TimerManager (see the header).  Timeout reads the clock once at its start
// and runs only timers due by then; without a per-cycle limit it also runs
// only timers that were due at that start, so handlers that add or advance
// timers cannot keep one call running forever.
#include "varkel_daemon_core.v6/timer_manager.h"

#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_daemon_core.v6/internal/table_dump.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/clock_seam.h"
#include "platform/seam.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/time/paced_schedule.h"

namespace {

// Keeps timers in a linked list ordered by due time and runs the handlers that have come due.
// NewTimer links a timer in, Timeout picks the due ones through FireDueTimers, and FireTimer runs
// each and lets FinishFiredTimer destroy, keep or reschedule it. A timer stays in the list while
// its handler runs, with in_timeout_ pointing at it. A handler may cancel or reset its own timer:
// did_cancel_ and did_reset_ carry that back to FinishFiredTimer, and destruction waits until
// then. A new first timer calls the wake-up hook, because the time to wait has changed.
constexpr int kNoLimit = 0x7FFFFFFF;
TimerManager* g_instance = nullptr;
// Set by the constructor and cleared by the destructor, so it also catches a second object that
// was not made through GetInstance.
bool g_exists = false;
Seam<TimerWakeUpHook> g_wake_up;

int64_t now_seconds() { return clock_services().now(); }

double now_precise() {
    int64_t seconds = 0;
    int32_t micros = 0;
    clock_services().precise(&seconds, &micros);
    return static_cast<double>(seconds) + micros / 1e6;
}

PreciseTime precise_stamp() {
    int64_t seconds = 0;
    int32_t micros = 0;
    clock_services().precise(&seconds, &micros);
    return PreciseTime{static_cast<int32_t>(seconds), micros};
}

void wake_loop() {
    // Without an installed hook a new first timer wakes nothing.
    if (TimerWakeUpHook wake = g_wake_up.get()) wake();
}

const char* text_or_null(const char* text) { return text ? text : "NULL"; }

}  // namespace

TimerWakeUpHook set_timer_wake_up_hook(TimerWakeUpHook hook) { return g_wake_up.set(hook); }
TimerWakeUpHook timer_wake_up_hook() { return g_wake_up.get(); }

TimerManager& TimerManager::GetInstance() {
    if (!g_instance) g_instance = new TimerManager();
    return *g_instance;
}

TimerManager::TimerManager() {
    if (g_exists) VARKEL_FATAL("TimerManager object exists!");
    g_exists = true;
}

TimerManager::~TimerManager() {
    DropAllTimers();
    g_exists = false;
}

void TimerManager::ResetInstanceForTests() {
    delete g_instance;
    // Must be cleared, or the next GetInstance would return the deleted object.
    g_instance = nullptr;
}

// The overloads all end here. Returns the new id, or -1 when the timer cannot be allocated.
int TimerManager::NewTimer(Service* s, unsigned deltawhen, TimerHandler handler, TimerHandlerMethod member_handler,
                           TimerRelease release, TimerReleaseMethod member_release, const char* descrip,
                           unsigned period, const PacedSchedule* timeslice) {
    dprintf(D_DAEMONCORE, "in DaemonCore NewTimer()\n");
    Timer* timer = new (std::nothrow) Timer;
    if (!timer) {
        dprintf(D_ALWAYS, "DaemonCore: Unable to allocate new timer\n");
        return -1;
    }
    timer->handler = handler;
    timer->member_handler = member_handler;
    timer->release = release;
    timer->member_release = member_release;
    timer->service = s;
    timer->period = period;
    // The schedule is copied, so the caller keeps its own, and the schedule's first start replaces
    // whatever delay was passed.
    if (timeslice) {
        timer->timeslice = new PacedSchedule(*timeslice);
        deltawhen = static_cast<unsigned>(timer->timeslice->secondsUntilNextStart());
    }
    timer->period_base = now_seconds();
    // TIMER_NEVER is a marker and not a delay, so it is translated instead of added. An ordinary
    // delay of 30 at clock 1000 gives a due time of 1030.
    timer->when = deltawhen == TIMER_NEVER ? TIME_T_NEVER : timer->period_base + deltawhen;
    timer->caller_data = nullptr;
    // The timer owns this copy, which DestroyTimer frees. FireTimer records run times under the
    // same text, so it must match the probe created below.
    timer->handler_descrip = strdup(descrip ? descrip : "<NULL>");
    if (daemon_core_instance) {
        daemon_core_instance->dcStats().CreateHandlerProbe("Timer", timer->handler_descrip, kHandlerProbeCode);
    }
    timer->id = next_id_++;
    LinkTimer(timer);
    DumpTimers(D_DAEMONCORE | D_FULLDEBUG, nullptr, kRoutineDumpRows);
    // Left pointing into the new timer after the call; DestroyTimer clears it if that timer goes
    // first.
    curr_regdataptr = &timer->caller_data;
    dprintf(D_DAEMONCORE, "leaving DaemonCore NewTimer, id=%d\n", timer->id);
    return timer->id;
}

int TimerManager::NewTimer(unsigned deltawhen, TimerHandler handler, const char* descrip, unsigned period) {
    return NewTimer(nullptr, deltawhen, handler, nullptr, nullptr, nullptr, descrip, period, nullptr);
}

int TimerManager::NewTimer(unsigned deltawhen, TimerHandler handler, TimerRelease release, const char* descrip,
                           unsigned period) {
    return NewTimer(nullptr, deltawhen, handler, nullptr, release, nullptr, descrip, period, nullptr);
}

int TimerManager::NewTimer(const PacedSchedule& timeslice, TimerHandler handler, const char* descrip) {
    return NewTimer(nullptr, 0, handler, nullptr, nullptr, nullptr, descrip, 0, &timeslice);
}

int TimerManager::NewTimer(Service* s, unsigned deltawhen, TimerHandlerMethod handler, const char* descrip,
                           unsigned period) {
    // A member handler cannot be called without its object, so this is refused before anything is
    // allocated.
    if (!s) {
        dprintf(D_DAEMONCORE, "DaemonCore NewTimer() called with c++ pointer & NULL Service*\n");
        return -1;
    }
    return NewTimer(s, deltawhen, nullptr, handler, nullptr, nullptr, descrip, period, nullptr);
}

int TimerManager::NewTimer(Service* s, const PacedSchedule& timeslice, TimerHandlerMethod handler,
                           const char* descrip) {
    if (!s) {
        dprintf(D_DAEMONCORE, "DaemonCore NewTimer() called with c++ pointer & NULL Service*\n");
        return -1;
    }
    return NewTimer(s, 0, nullptr, handler, nullptr, nullptr, descrip, 0, &timeslice);
}

// Inserts by due time, with equal times in order of arrival: a new 20 put into 10, 20, 30 lands
// after the existing 20. The timer must not be in the list already.
void TimerManager::LinkTimer(Timer* timer) {
    timer->next = nullptr;
    ++timer_count_;
    if (!timer_list_) {
        timer_list_ = list_tail_ = timer;
        wake_loop();
        return;
    }
    // Strictly less, so a timer due at the same time as the first one goes behind it and needs no
    // wake-up.
    if (timer->when < timer_list_->when) {
        timer->next = timer_list_;
        timer_list_ = timer;
        wake_loop();
        return;
    }
    // Timers that never come due collect at the tail, so they are appended without walking the
    // list.
    if (timer->when == TIME_T_NEVER) {
        list_tail_->next = timer;
        list_tail_ = timer;
        return;
    }
    // The head is known to be due no later than this timer, so the search can begin with it as
    // predecessor.
    Timer* prev = timer_list_;
    while (prev->next && prev->next->when <= timer->when) prev = prev->next;
    timer->next = prev->next;
    prev->next = timer;
    if (!timer->next) list_tail_ = timer;
}

// Only unlinks; the timer itself stays alive for LinkTimer or DestroyTimer. prev must be the real
// predecessor, and null only for the head; anything else is fatal.
void TimerManager::RemoveTimer(Timer* timer, Timer* prev) {
    if (!timer || (prev && prev->next != timer) || (!prev && timer_list_ != timer)) {
        VARKEL_FATAL("Bad call to TimerManager::RemoveTimer()!");
    }
    if (prev) {
        prev->next = timer->next;
    } else {
        timer_list_ = timer->next;
    }
    // Removing the last remaining timer sets the tail to null together with the head.
    if (list_tail_ == timer) list_tail_ = prev;
    timer->next = nullptr;
    --timer_count_;
}

// The timer must already be unlinked. Its release callback runs first, while the timer and its
// caller_data still exist.
void TimerManager::DestroyTimer(Timer* timer) {
    if (timer->member_release) {
        (timer->service->*(timer->member_release))(timer->caller_data);
    } else if (timer->release) {
        timer->release(timer->caller_data);
    }
    free(timer->handler_descrip);
    // Both pointers may point into this timer, so they are cleared before its memory goes.
    if (curr_dataptr == &timer->caller_data) curr_dataptr = nullptr;
    if (curr_regdataptr == &timer->caller_data) curr_regdataptr = nullptr;
    delete timer->timeslice;
    delete timer;
}

// On a match prev receives the predecessor, null for the head; on a miss it is left untouched.
Timer* TimerManager::GetTimer(int id, Timer** prev) {
    Timer* before = nullptr;
    for (Timer* t = timer_list_; t; before = t, t = t->next) {
        if (t->id == id) {
            if (prev) *prev = before;
            return t;
        }
    }
    return nullptr;
}

Timer* TimerManager::FindForChange(int id, Timer** prev, const char* empty_message) {
    if (!timer_list_) {
        dprintf(D_DAEMONCORE, "%s", empty_message);
        return nullptr;
    }
    Timer* timer = GetTimer(id, prev);
    if (!timer) dprintf(D_ALWAYS, "Timer %d not found\n", id);
    return timer;
}

int TimerManager::DropTimer(int id) {
    dprintf(D_DAEMONCORE, "In cancel_timer(), id=%d\n", id);
    Timer* prev = nullptr;
    Timer* timer = FindForChange(id, &prev, "Removing Timer from empty list!\n");
    if (!timer) return -1;
    RemoveTimer(timer, prev);
    // A handler is cancelling its own timer: FireTimer still reads the description and schedule
    // after the handler returns, so the timer is only unlinked here and FinishFiredTimer destroys
    // it. A second cancel no longer finds it and returns -1.
    if (timer == in_timeout_) {
        did_cancel_ = true;
    } else {
        DestroyTimer(timer);
    }
    return 0;
}

void TimerManager::DropAllTimers() {
    while (timer_list_) {
        Timer* timer = timer_list_;
        // Unlinked before its release callback runs, so a callback that uses the list finds it
        // consistent. A timer added by a callback is dropped by this loop too.
        RemoveTimer(timer, nullptr);
        if (timer == in_timeout_) {
            did_cancel_ = true;
        } else {
            DestroyTimer(timer);
        }
    }
}

// Tries four cases in order: a new schedule, a timer already paced, a new period counted from the
// old base, and a fresh delay from now. Returns -1 for an unknown id.
int TimerManager::ResetTimer(int id, unsigned when, unsigned period, bool recompute_when,
                             const PacedSchedule* new_timeslice) {
    dprintf(D_DAEMONCORE, "In reset_timer(), id=%d, time=%d, period=%d\n", id, static_cast<int>(when),
            static_cast<int>(period));
    Timer* prev = nullptr;
    Timer* timer = FindForChange(id, &prev, "Reseting Timer from empty list!\n");
    if (!timer) return -1;
    int64_t now = now_seconds();
    if (new_timeslice) {
        if (timer->timeslice) {
            *timer->timeslice = *new_timeslice;
        } else {
            timer->timeslice = new PacedSchedule(*new_timeslice);
        }
        timer->when = timer->timeslice->nextStart();
    } else if (timer->timeslice) {
        dprintf(D_DAEMONCORE, "Timer %d with timeslice can't be reset\n", id);
        // A paced timer accepts only a new schedule; other resets leave it unchanged and still
        // return 0.
        return 0;
    } else if (recompute_when) {
        int64_t old_when = timer->when;
        // Time already waited counts. With a base of 1000 and a clock of 1030, a new period of 100
        // gives 1100, while a new period of 20 gives 1020 and the timer is due at once.
        timer->when = timer->period_base + period;
        // True only when the base lies ahead of the clock, as after the clock was set back. With a
        // base of 1000, a clock of 900 and a period of 50, the due time 1050 is 150 away, so the
        // timer is rebased to 950.
        if (timer->when - now > static_cast<int64_t>(period)) {
            dprintf(D_ALWAYS,
                    "ResetTimer() tried to set next call to %d (%s) %ds into the future, which is larger than the "
                    "new period %d.\n",
                    id, timer->handler_descrip, static_cast<int>(timer->when - now), static_cast<int>(period));
            timer->period_base = now;
            timer->when = now + period;
        }
        dprintf(D_FULLDEBUG,
                "Changing period of timer %d (%s) from %u to %u (added %ds to time of next scheduled call)\n", id,
                timer->handler_descrip, timer->period, period, static_cast<int>(timer->when - old_when));
    } else {
        timer->period_base = now;
        timer->when = when == TIMER_NEVER ? TIME_T_NEVER : now + when;
    }
    timer->period = period;
    // The due time has changed, so the timer is taken out and linked again to keep the list
    // ordered. prev is still right because the list has not changed since the lookup.
    RemoveTimer(timer, prev);
    LinkTimer(timer);
    // Tells FinishFiredTimer to leave the timer alone; without it a one-shot that resets itself
    // would be destroyed after its handler.
    if (timer == in_timeout_) did_reset_ = true;
    return 0;
}

// Copies the schedule out; for an unknown id or a timer without a schedule it returns false and
// out is unchanged.
bool TimerManager::GetTimerSchedule(int id, PacedSchedule& out) {
    Timer* timer = GetTimer(id, nullptr);
    if (!timer || !timer->timeslice) return false;
    out = *timer->timeslice;
    return true;
}

// Needs an unlinked timer. The next interval starts after the handler has finished: a timer due at
// 1000 whose handler ends at 1007 runs next at 1067 with a period of 60.
void TimerManager::Reschedule(Timer* timer) {
    timer->period_base = now_seconds();
    if (timer->timeslice) {
        timer->when = timer->period_base + timer->timeslice->secondsUntilNextStart();
    } else if (timer->period == TIMER_NEVER) {
        timer->when = TIME_T_NEVER;
    } else {
        timer->when = timer->period_base + timer->period;
    }
    LinkTimer(timer);
}

// After its handler: a cancelled timer goes, a reset one stays where the
// reset put it, a periodic or paced one is rescheduled, a one-shot goes.
void TimerManager::FinishFiredTimer(Timer* timer) {
    // Tested first because a cancelled timer is already out of the list and the lookup below would
    // fail. Cancel therefore wins over an earlier reset.
    if (did_cancel_) {
        DestroyTimer(timer);
    } else if (!did_reset_) {
        Timer* prev = nullptr;
        // The handler may have added or removed neighbours, so the predecessor is looked up again.
        VARKEL_ASSERT_AS(GetTimer(timer->id, &prev) == timer, "GetTimer(in_timeout->id,&prev) == in_timeout");
        RemoveTimer(timer, prev);
        // Paced timers are created with period 0, so the schedule has to be tested as well.
        if (timer->period != 0 || timer->timeslice) {
            Reschedule(timer);
        } else {
            DestroyTimer(timer);
        }
    }
}

// Returns the seconds until the first timer, 0 if it is already due, or -1 when no timers are
// left.
int TimerManager::Timeout(int* num_fired, double* pruntime) {
    if (num_fired) *num_fired = 0;
    // A handler that calls back into Timeout runs nothing; it only learns how long the first timer
    // has to go.
    if (in_timeout_) {
        dprintf(D_DAEMONCORE, "DaemonCore Timeout() called and in_timeout is non-NULL\n");
        return timer_list_ ? SecondsToFirstTimer() : 0;
    }
    dprintf(D_DAEMONCORE, "In DaemonCore Timeout()\n");
    if (!timer_list_) dprintf(D_DAEMONCORE, "Empty timer list, nothing to do\n");
    const int64_t start = now_seconds();
    DumpTimers(D_DAEMONCORE | D_FULLDEBUG, nullptr, kRoutineDumpRows);
    const int fired = FireDueTimers(start, pruntime);
    const int result = timer_list_ ? SecondsToFirstTimer() : -1;
    dprintf(D_DAEMONCORE, "DaemonCore Timeout() Complete, returning %d \n", result);
    if (num_fired) *num_fired = fired;
    in_timeout_ = nullptr;
    return result;
}

int TimerManager::SecondsToFirstTimer() const {
    // The list must not be empty. An overdue timer gives 0 and not a negative wait.
    return static_cast<int>(std::max<int64_t>(0, timer_list_->when - now_seconds()));
}

// Fires the timers due at `start`, at most the cycle's limit; answers how
// many fired.  Without a limit only the timers due when the call began run,
// not those their handlers add.
int TimerManager::FireDueTimers(int64_t start, double* pruntime) {
    const bool unlimited = max_timer_events_per_cycle_ == kNoLimit;
    // Holds ids and not pointers, because a handler may destroy other timers that were due.
    std::vector<int> due_ids;
    if (unlimited) {
        for (Timer* t = timer_list_; t && t->when <= start; t = t->next) due_ids.push_back(t->id);
    }
    int fired = 0;
    // The head is read again on each pass, since the last handler may have cancelled, reset or
    // added timers, while start stays fixed. With a limit of 3 and five due timers, two wait for
    // the next call.
    while (timer_list_ && timer_list_->when <= start && fired < max_timer_events_per_cycle_) {
        Timer* timer = unlimited ? TakeDueTimer(start, due_ids) : timer_list_;
        // What is still due was added during this call, so it waits for the next one.
        if (!timer) break;
        ++fired;
        FireTimer(timer, pruntime);
    }
    return fired;
}

// The first listed timer of due_ids (taken off it), or null.
Timer* TimerManager::TakeDueTimer(int64_t start, std::vector<int>& due_ids) {
    for (Timer* t = timer_list_; t && t->when <= start; t = t->next) {
        auto it = std::find(due_ids.begin(), due_ids.end(), t->id);
        if (it != due_ids.end()) {
            // Taking the id off lets a timer run once per call, even if its handler resets it to
            // be due at once.
            due_ids.erase(it);
            return t;
        }
        dprintf(D_DAEMONCORE, "Timer %d not fired (SKIPPED) cause added\n", t->id);
    }
    return nullptr;
}

void TimerManager::FireTimer(Timer* timer, double* pruntime) {
    in_timeout_ = timer;
    curr_dataptr = &timer->caller_data;
    // Both flags must be cleared before the handler runs, or a choice made in an earlier timer's
    // handler would decide this one's fate.
    did_reset_ = false;
    did_cancel_ = false;

    const bool verbose = is_debug_level_wanted(D_COMMAND | D_FULLDEBUG);
    if (verbose) dprintf(D_COMMAND, "Calling Timer handler %d (%s)\n", timer->id, timer->handler_descrip);
    PreciseTime slice_start{0, 0};
    if (timer->timeslice) slice_start = precise_stamp();
    const double handler_start = hires_time_seconds();
    RunHandler(timer);
    if (daemon_core_instance) {
        daemon_core_instance->dcStats().RecordHandlerRuntime(timer->handler_descrip, handler_start);
    }
    // Must come before FinishFiredTimer, whose rescheduling asks this same schedule for the next
    // start.
    if (timer->timeslice) timer->timeslice->recordRun(slice_start, precise_stamp());
    if (verbose) LogHandlerReturn(timer);
    // Holds the time at which the latest handler finished; it is not written when no timer fires.
    if (pruntime) *pruntime = now_precise();
    curr_dataptr = nullptr;
    // May delete the timer, so nothing after this line may use it.
    FinishFiredTimer(timer);
    in_timeout_ = nullptr;
}

// A member handler is preferred to a plain one; with neither, nothing is called and the timer is
// still finished as usual.
void TimerManager::RunHandler(Timer* timer) {
    try {
        if (timer->member_handler) {
            (timer->service->*(timer->member_handler))();
        } else if (timer->handler) {
            timer->handler();
        }
    } catch (...) {
        // Whoever catches it runs timers again: the timer is done with
        // as after a return, and no timer counts as running.
        curr_dataptr = nullptr;
        FinishFiredTimer(timer);
        in_timeout_ = nullptr;
        // The exception leaves through FireTimer and Timeout, skipping the run-time records and
        // the final count, so num_fired stays 0.
        throw;
    }
}

// FireTimer calls this after recordRun, so lastDuration is that of the run just finished.
void TimerManager::LogHandlerReturn(const Timer* timer) {
    if (timer->timeslice) {
        dprintf(D_COMMAND, "Return from Timer handler %d (%s) - took %.3fs\n", timer->id, timer->handler_descrip,
                timer->timeslice->lastDuration());
    } else {
        dprintf(D_COMMAND, "Return from Timer handler %d (%s)\n", timer->id, timer->handler_descrip);
    }
}

void TimerManager::DumpTimers(int flag, const char* indent, int max_rows) {
    indent = begin_table_dump(flag, indent, "Timers", "~~~~~~");
    if (!indent) return;
    int rows = 0;
    for (Timer* t = timer_list_; t; t = t->next, ++rows) {
        // A max_rows of 0 or less prints the whole list. With 50 timers and a limit of 20, the
        // closing line reports 30 more, 50 in all.
        if (max_rows > 0 && rows == max_rows) {
            dprintf(flag, "%s... and %d more timers (%d in all)\n", indent, timer_count_ - rows, timer_count_);
            break;
        }
        char middle[320];
        if (t->timeslice) {
            const PacedSchedule& ts = *t->timeslice;
            int used = snprintf(middle, sizeof middle, "timeslice = %.3g, ", ts.fraction());
            const struct {
                const char* format;
                double value;
            } parts[] = {{"period = %.1f, ", ts.baseInterval()},
                         {"initial period = %.1f, ", ts.initialInterval()},
                         {"min period = %.1f, ", ts.intervalFloor()},
                         {"max period = %.1f, ", ts.intervalCeiling()}};
            for (const auto& part : parts) {
                // Intervals that are practically zero are left out. snprintf returns the length it
                // wanted, so used can pass the buffer's size; the test stops the remaining size
                // from wrapping.
                if (std::fabs(part.value) > 0.000001 && used < static_cast<int>(sizeof middle)) {
                    used += snprintf(middle + used, sizeof middle - used, part.format, part.value);
                }
            }
        } else {
            snprintf(middle, sizeof middle, "period = %d, ", static_cast<int>(t->period));
        }
        dprintf(flag, "%sid = %d, when = %ld, %shandler_descrip=<%s>\n", indent, t->id, static_cast<long>(t->when),
                middle, text_or_null(t->handler_descrip));
    }
    dprintf(flag, "\n");
}

void TimerManager::reconfig() {
    int limit = param_get_int("MAX_TIMER_EVENTS_PER_CYCLE", 3);
    // Zero or a negative setting means no limit, which also switches FireDueTimers to its list of
    // ids that were due at the start.
    max_timer_events_per_cycle_ = limit <= 0 ? kNoLimit : limit;
}
