// The timer manager: order of runs, one-shots and periods, the due snapshot
// and the per-cycle limit, cancels and resets from inside a handler, the
// never time, ids, and the dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_utils/time/paced_schedule.h"

namespace {

std::vector<int>& runs() {
    static std::vector<int> r;
    return r;
}
int& current_id() {
    static int id = -1;
    return id;
}

template <int N>
void record() {
    runs().push_back(N);
}

class Recorder : public Service {
public:
    void tick() { runs().push_back(100); }
    void release(void* data) { released = data; }
    void* released = nullptr;
};

class TimerTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        runs().clear();
        current_id() = -1;
    }
    TimerManager& tm() { return TimerManager::GetInstance(); }
};

TEST_F(TimerTest, EqualTimesRunInCreationOrderAndIdsStartAtZero) {
    EXPECT_EQ(tm().NewTimer(5, record<1>, "one"), 0);
    EXPECT_EQ(tm().NewTimer(5, record<2>, "two"), 1);
    EXPECT_EQ(tm().NewTimer(3, record<3>, "three"), 2);
    EXPECT_EQ(tm().NewTimer(5, record<4>, "four"), 3);
    EXPECT_EQ(tm().Timeout(), 3);
    advance(5);
    int fired = -1;
    EXPECT_EQ(tm().Timeout(&fired), -1);
    EXPECT_EQ(fired, 4);
    EXPECT_EQ(runs(), (std::vector<int>{3, 1, 2, 4}));
    // Ids are never reused.
    EXPECT_EQ(tm().NewTimer(1, record<1>, "again"), 4);
}

void* g_released = reinterpret_cast<void*>(1);
void note_release(void* data) { g_released = data; }

TEST_F(TimerTest, OneShotAtDelayZeroRunsOnceAndReleasesItsData) {
    int data = 7;
    int id = tm().NewTimer(0, record<1>, note_release, "once");
    ASSERT_NE(curr_regdataptr, nullptr);
    *curr_regdataptr = &data;
    EXPECT_EQ(tm().Timeout(), -1);
    EXPECT_EQ(runs(), std::vector<int>{1});
    EXPECT_EQ(g_released, &data);
    EXPECT_EQ(curr_regdataptr, nullptr);
    EXPECT_EQ(tm().DropTimer(id), -1);
    EXPECT_TRUE(logged("Removing Timer from empty list!"));
}

TEST_F(TimerTest, MemberFormsAndARefusedNullService) {
    Recorder recorder;
    EXPECT_EQ(tm().NewTimer(nullptr, 0, static_cast<TimerHandlerMethod>(&Recorder::tick), "m"), -1);
    EXPECT_TRUE(logged("DaemonCore NewTimer() called with c++ pointer & NULL Service*"));
    int data = 3;
    tm().NewTimer(&recorder, 0, record<1>, static_cast<TimerHandlerMethod>(&Recorder::tick), note_release,
                  static_cast<TimerReleaseMethod>(&Recorder::release), "both", 0, nullptr);
    *curr_regdataptr = &data;
    g_released = nullptr;
    tm().Timeout();
    // The member forms win over the plain ones.
    EXPECT_EQ(runs(), std::vector<int>{100});
    EXPECT_EQ(recorder.released, &data);
    EXPECT_EQ(g_released, nullptr);
}

void add_timer_from_handler() {
    runs().push_back(1);
    TimerManager::GetInstance().NewTimer(0, record<2>, "added");
}

TEST_F(TimerTest, TimerAddedByAHandlerWaitsForTheNextCall) {
    tm().NewTimer(0, add_timer_from_handler, "adder");
    tm().NewTimer(0, record<3>, "later");
    EXPECT_EQ(tm().Timeout(), 0);
    EXPECT_EQ(runs(), (std::vector<int>{1, 3}));
    EXPECT_TRUE(logged("Timer 2 not fired (SKIPPED) cause added"));
    EXPECT_EQ(tm().Timeout(), -1);
    EXPECT_EQ(runs(), (std::vector<int>{1, 3, 2}));
}

TEST_F(TimerTest, LimitPerCycleRunsOnlyThatMany) {
    param_table_set("MAX_TIMER_EVENTS_PER_CYCLE", "");
    tm().reconfig();
    EXPECT_EQ(tm().maxTimerEventsPerCycle(), 3);
    for (int i = 0; i < 5; ++i) tm().NewTimer(0, record<1>, "due");
    int fired = 0;
    EXPECT_EQ(tm().Timeout(&fired), 0);
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(tm().Timeout(&fired), -1);
    EXPECT_EQ(fired, 2);

    param_table_set("MAX_TIMER_EVENTS_PER_CYCLE", "0");
    tm().reconfig();
    EXPECT_EQ(tm().maxTimerEventsPerCycle(), 0x7FFFFFFF);
}

void cancel_self() {
    runs().push_back(1);
    EXPECT_EQ(TimerManager::GetInstance().DropTimer(current_id()), 0);
}
void reset_self() {
    runs().push_back(2);
    EXPECT_EQ(TimerManager::GetInstance().ResetTimer(current_id(), 50, 7), 0);
}

TEST_F(TimerTest, HandlerCancelsOrResetsItsOwnTimer) {
    current_id() = tm().NewTimer(0, cancel_self, "self-cancel", 10);
    EXPECT_EQ(tm().Timeout(), -1);
    EXPECT_EQ(runs(), std::vector<int>{1});

    current_id() = tm().NewTimer(0, reset_self, "self-reset", 10);
    // The reset's 50 seconds stand, not the period of 10.
    EXPECT_EQ(tm().Timeout(), 50);
    advance(50);
    EXPECT_EQ(tm().Timeout(), 50);
    // Each run resets again, so the period of 7 never applies.
    EXPECT_EQ(runs(), (std::vector<int>{1, 2, 2}));
}

TEST_F(TimerTest, PeriodicTimerAndTheNeverTime) {
    int periodic = tm().NewTimer(0, record<1>, "every 4", 4);
    tm().NewTimer(0, record<2>, "parks", TIMER_NEVER);
    EXPECT_EQ(tm().Timeout(), 4);
    advance(4);
    EXPECT_EQ(tm().Timeout(), 4);
    EXPECT_EQ(runs(), (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(tm().DropTimer(periodic), 0);
    // Only the parked one is left, at the never time.
    EXPECT_EQ(tm().Timeout(), static_cast<int>(TIME_T_NEVER - testclock::now()));
    EXPECT_TRUE(logged("when = 2147483647, period = -1, handler_descrip=<parks>"));
    EXPECT_EQ(tm().DropTimer(99), -1);
    EXPECT_TRUE(logged("Timer 99 not found"));
}

void nested_timeout() {
    runs().push_back(1);
    int fired = -1;
    EXPECT_EQ(TimerManager::GetInstance().Timeout(&fired), 0);
    EXPECT_EQ(fired, 0);
}

TEST_F(TimerTest, TimeoutWithoutTimersOrFromInsideAHandler) {
    EXPECT_EQ(tm().Timeout(), -1);
    EXPECT_TRUE(logged("Empty timer list, nothing to do"));
    tm().NewTimer(0, nested_timeout, "nested");
    tm().NewTimer(0, record<2>, "second");
    EXPECT_EQ(tm().Timeout(), -1);
    EXPECT_EQ(runs(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(logged("DaemonCore Timeout() called and in_timeout is non-NULL"));
}

struct HandlerFailure {};
void throw_failure() {
    runs().push_back(9);
    throw HandlerFailure{};
}
void cancel_self_and_throw() {
    runs().push_back(8);
    TimerManager::GetInstance().DropTimer(current_id());
    throw HandlerFailure{};
}

// A handler that throws to whoever runs the cycle leaves the manager as a
// return would: its timer is done (a one-shot gone, a periodic one
// rescheduled, a cancelled one destroyed), and the next call runs timers.
TEST_F(TimerTest, AThrowingHandlerLeavesTheManagerWorking) {
    struct Case {
        const char* name;
        unsigned period;
        void (*handler)();
        int later_runs;  // of the thrower, in the later call
    } cases[] = {{"one-shot", 0, throw_failure, 0},
                 {"periodic", 5, throw_failure, 1},
                 {"cancelled", 5, cancel_self_and_throw, 0}};
    for (const Case& c : cases) {
        runs().clear();
        const int thrower = tm().NewTimer(0, c.handler, c.name, c.period);
        current_id() = thrower;
        EXPECT_THROW(tm().Timeout(), HandlerFailure) << c.name;
        EXPECT_EQ(curr_dataptr, nullptr) << c.name;
        tm().NewTimer(0, record<1>, "after");
        advance(5);
        int fired = 0;
        try {
            tm().Timeout(&fired);
        } catch (const HandlerFailure&) {
            ++fired;  // the periodic thrower ran again
        }
        EXPECT_EQ(std::count(runs().begin(), runs().end(), 1), 1) << c.name;
        EXPECT_EQ(static_cast<int>(runs().size()) - 2, c.later_runs) << c.name;
        tm().DropTimer(thrower);
    }
}

TEST_F(TimerTest, ResetsOfPeriodAndTimeslice) {
    int id = tm().NewTimer(100, record<1>, "slow", 100);
    advance(30);
    // The period shrinks to 40: due at creation + 40, 10 seconds from now.
    EXPECT_EQ(tm().ResetTimer(id, 0, 40, true), 0);
    EXPECT_EQ(tm().Timeout(), 10);
    EXPECT_TRUE(logged("Changing period of timer 0 (slow) from 100 to 40 (added -60s to time of next scheduled call)"));
    // A period shorter than what has passed makes the timer due at once.
    EXPECT_EQ(tm().ResetTimer(id, 0, 20, true), 0);
    EXPECT_EQ(tm().Timeout(), 20);
    EXPECT_EQ(runs(), std::vector<int>{1});

    PacedSchedule slice;
    slice.setFraction(0.1);
    slice.setBaseInterval(30);
    int sliced = tm().NewTimer(slice, record<2>, "paced");
    PacedSchedule copy;
    EXPECT_TRUE(tm().GetTimerSchedule(sliced, copy));
    EXPECT_DOUBLE_EQ(copy.baseInterval(), 30);
    EXPECT_FALSE(tm().GetTimerSchedule(id, copy));
    EXPECT_EQ(tm().ResetTimer(sliced, 5, 5), 0);
    EXPECT_TRUE(logged("Timer 1 with timeslice can't be reset"));
    EXPECT_EQ(tm().ResetTimer(77, 5, 5), -1);
    tm().DumpTimers(D_ALWAYS);
    EXPECT_TRUE(
        logged("DaemonCore--> id = 1, when = 1700000030, timeslice = 0.1, period = 30.0, initial period = -1.0, "
               "handler_descrip=<paced>"));
}

// How many timer rows a log text holds.
int timer_rows_in(const std::string& text) {
    int rows = 0;
    for (size_t at = text.find("handler_descrip=<"); at != std::string::npos;
         at = text.find("handler_descrip=<", at + 1)) {
        ++rows;
    }
    return rows;
}

// At verbose logging each registration and each Timeout dumps the list:
// the dump shows its first rows and counts the rest, so a long list costs
// the log no more than a short one.  An operator's dump still shows all.
TEST_F(TimerTest, RoutineDumpsOfALongListAreBounded) {
    const int timers = 300;
    const int bound = TimerManager::kRoutineDumpRows;
    for (int i = 0; i < timers; ++i) tm().NewTimer(1000 + static_cast<unsigned>(i), record<1>, "long list");
    EXPECT_EQ(tm().timerCount(), timers);
    EXPECT_LE(timer_rows_in(log_text()), timers * bound) << "every dump of a registration is bounded";
    EXPECT_TRUE(logged("DaemonCore--> ... and " + std::to_string(timers - bound) + " more timers (" +
                       std::to_string(timers) + " in all)"));

    size_t before = log_text().size();
    EXPECT_GT(tm().Timeout(), 0);
    EXPECT_EQ(timer_rows_in(log_text().substr(before)), bound) << "the dump of a Timeout is bounded";

    before = log_text().size();
    tm().DumpTimers(D_ALWAYS);
    EXPECT_EQ(timer_rows_in(log_text().substr(before)), timers) << "an explicit dump shows every timer";

    EXPECT_EQ(tm().DropTimer(0), 0);
    EXPECT_EQ(tm().timerCount(), timers - 1);
}

TEST_F(TimerTest, SecondManagerIsFatal) {
    tm();
    EXPECT_DEATH({ TimerManager second; }, "");
    EXPECT_TRUE(logged("TimerManager object exists!"));
}

}  // namespace
