// Waiting for events: budgets of 0, 100 ms and none against a writer thread
// that appends on the simulated clock, the trigger's view of growth and
// shrinking, a flat stack however often the file changes, and a wake by
// file notification with no poll.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reader_fixtures.h"
#include "varkel_utils/eventlog/wait_for_user_log.h"

namespace wait_for_user_log_test {

using namespace reader_test;

namespace {

// A writer thread that appends each text of its script once the simulated
// clock reaches its time (milliseconds after the writer was made).  Every
// simulated sleep waits until the writer has caught up with the clock, so
// the run is the same every time.
class ScriptedWriter {
public:
    ScriptedWriter(std::string path, std::vector<std::pair<int64_t, std::string>> script)
        : path_(std::move(path)), script_(std::move(script)), base_(SimClock::now_ms()), now_(base_) {
        thread_ = std::thread([this] { run(); });
        SimClock::on_sleep = [this] { catch_up(SimClock::now_ms()); };
    }
    ~ScriptedWriter() {
        SimClock::on_sleep = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    bool due() const { return next_ < script_.size() && base_ + script_[next_].first <= now_; }
    void catch_up(int64_t now) {
        std::unique_lock<std::mutex> lock(mutex_);
        now_ = now;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !due(); });
    }
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || due(); });
            if (stop_) return;
            append_file(path_, script_[next_].second);
            ++next_;
            cv_.notify_all();
        }
    }

    std::string path_;
    std::vector<std::pair<int64_t, std::string>> script_;
    int64_t base_;
    int64_t now_;
    size_t next_ = 0;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
};

// A waiter on the path polling only, so that every pause is a simulated
// sleep.
std::unique_ptr<WaitForUserLog> polling_waiter(const std::string& log) {
    std::unique_ptr<WaitForUserLog> waiter(new WaitForUserLog(log));
    waiter->trigger().useNotification(false);
    return waiter;
}

int wait_read(WaitForUserLog& waiter, int budget, bool following, int* cluster = nullptr) {
    ULogEvent* event = nullptr;
    int outcome = waiter.readEvent(event, budget, following);
    std::unique_ptr<ULogEvent> owned(event);
    if (cluster) *cluster = owned ? owned->cluster : -1;
    return outcome;
}

using WaitTest = ReaderTest;

TEST_F(WaitTest, ALogThatCannotBeOpened) {
    WaitForUserLog waiter(path("absent.log"));
    EXPECT_FALSE(waiter.isInitialized());
    EXPECT_EQ(wait_read(waiter, 0, true), ULOG_RD_ERROR);
    EXPECT_EQ(logged("FileModifiedTrigger( " + path("absent.log") + " ): open() failed:"), 1u);
}

TEST_F(WaitTest, BudgetZeroLooksOnce) {
    const std::string log = path("job.log");
    write_file(log, "");
    auto waiter = polling_waiter(log);
    ASSERT_TRUE(waiter->isInitialized());
    EXPECT_EQ(wait_read(*waiter, 100, false), ULOG_NO_EVENT);
    EXPECT_TRUE(SimClock::sleeps.empty());
    EXPECT_EQ(wait_read(*waiter, 0, true), ULOG_NO_EVENT);
    EXPECT_EQ(SimClock::sleeps, std::vector<int>{0});

    append_file(log, job_text(4));
    int cluster = 0;
    EXPECT_EQ(wait_read(*waiter, 0, true, &cluster), ULOG_OK);
    EXPECT_EQ(cluster, 4);
}

// The file followed is renamed away, replaced or cut back: once its events
// are read, the waiter says so, naming the file, rather than wait for events
// that will never come into it; a file that only grows is waited for.
TEST_F(WaitTest, AFileRotatedAwayIsAnErrorNamingIt) {
    const std::string log = path("job.log");
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"renamed away", [&] { ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0); }},
        {"renamed away, a new file in its place",
         [&] {
             ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
             write_file(log, job_text(8));
         }},
        {"cut back", [&] { ASSERT_EQ(::truncate(log.c_str(), 10), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(log, job_text(1) + job_text(2));
        auto waiter = polling_waiter(log);
        ASSERT_TRUE(waiter->isInitialized());
        int cluster = 0;
        EXPECT_EQ(wait_read(*waiter, 0, true, &cluster), ULOG_OK);
        EXPECT_EQ(wait_read(*waiter, 0, true, &cluster), ULOG_OK);
        EXPECT_EQ(waiter->error(), "");
        c.change();
        EXPECT_EQ(wait_read(*waiter, 0, true), ULOG_RD_ERROR);
        EXPECT_NE(waiter->error().find(log), std::string::npos) << waiter->error();
        // It stays so, and a wait without limit does not begin.
        EXPECT_EQ(wait_read(*waiter, -1, true), ULOG_RD_ERROR);
        ::unlink((log + ".1").c_str());
    }
}

// Half an event, then the rest after 50 ms (in time) or 150 ms (too late).
TEST_F(WaitTest, HundredMillisecondsForTheRestOfAnEvent) {
    const std::string text = job_text(8);
    const std::string half = text.substr(0, text.size() - 4);
    const struct {
        int64_t rest_at;
        int outcome;
    } cases[] = {{50, ULOG_OK}, {150, ULOG_NO_EVENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest_at);
        const std::string log = path("job" + std::to_string(c.rest_at) + ".log");
        write_file(log, half);
        auto waiter = polling_waiter(log);
        const int64_t start = SimClock::now_ms();
        int cluster = -1;
        {
            ScriptedWriter writer(log, {{c.rest_at, "...\n"}});
            EXPECT_EQ(wait_read(*waiter, 100, true, &cluster), c.outcome);
        }
        EXPECT_EQ(SimClock::now_ms() - start, 100);
        if (c.outcome == ULOG_OK) {
            EXPECT_EQ(cluster, 8);
        }
        // No retry pause: the event was complete but for its end line.
        for (int slept : SimClock::sleeps) EXPECT_NE(slept, 1000);
        SimClock::sleeps.clear();
    }
}

// Without a limit the waiter looks every 5 s until the file changes.
TEST_F(WaitTest, UnlimitedBudgetPollsEveryFiveSeconds) {
    const std::string log = path("job.log");
    write_file(log, "");
    auto waiter = polling_waiter(log);
    int cluster = -1;
    {
        ScriptedWriter writer(log, {{7000, job_text(3)}});
        EXPECT_EQ(wait_read(*waiter, -1, true, &cluster), ULOG_OK);
    }
    EXPECT_EQ(cluster, 3);
    EXPECT_EQ(SimClock::sleeps, (std::vector<int>{5000, 5000}));
}

TEST_F(WaitTest, GrowingAndShrinkingBothCountAsChanges) {
    const std::string log = path("job.log");
    write_file(log, job_text(1));
    FileModifiedTrigger trigger(log);
    trigger.useNotification(false);
    ASSERT_TRUE(trigger.isInitialized());
    EXPECT_EQ(trigger.wait(0), 1);  // first look: not empty
    EXPECT_EQ(trigger.wait(0), 0);
    ASSERT_EQ(::truncate(log.c_str(), 5), 0);
    EXPECT_EQ(trigger.wait(0), 1);
    append_file(log, "x");
    EXPECT_EQ(trigger.wait(0), 1);
    SimClock::sleeps.clear();
    EXPECT_EQ(trigger.wait(10), 0);
    // The budget, then a zero sleep at the deadline itself.
    EXPECT_EQ(SimClock::sleeps, (std::vector<int>{10, 0}));
}

// 100,000 changes that never complete an event, then one that does: the
// waiter keeps the same stack depth throughout.
TEST_F(WaitTest, ManyChangesLeaveTheStackFlat) {
    const std::string log = path("job.log");
    write_file(log, job_text(5));
    auto waiter = polling_waiter(log);
    int first = -1;
    ASSERT_EQ(wait_read(*waiter, 0, true, &first), ULOG_OK);
    ASSERT_EQ(first, 5);
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string event = job_text(6);
    int changes = 0;
    uintptr_t lowest = UINTPTR_MAX, highest = 0;
    SimClock::on_precise = [&] {
        volatile char marker = 0;
        uintptr_t at = reinterpret_cast<uintptr_t>(&marker);
        lowest = at < lowest ? at : lowest;
        highest = at > highest ? at : highest;
        if (changes < 100000) {
            ASSERT_EQ(::write(fd, " ", 1), 1);
        } else if (changes == 100000) {
            ASSERT_EQ(::write(fd, event.data(), event.size()), static_cast<ssize_t>(event.size()));
        }
        ++changes;
    };
    int cluster = -1;
    EXPECT_EQ(wait_read(*waiter, -1, true, &cluster), ULOG_OK);
    SimClock::on_precise = nullptr;
    ::close(fd);
    EXPECT_EQ(cluster, 6);
    EXPECT_GT(changes, 100000);
    EXPECT_LT(highest - lowest, 4096u);
    EXPECT_TRUE(SimClock::sleeps.empty());
}

// The waiter blocks on the file notification and never polls: the writer's
// append ends its wait with no sleep on the clock (a poll would show as
// simulated sleeps, however slow or busy the machine).  That a watch wakes
// long before its timeout is the file watch's own test.
TEST_F(WaitTest, NotificationWakesTheWaiterEarly) {
    const std::string log = path("job.log");
    write_file(log, "");
    WaitForUserLog waiter(log);
    ASSERT_TRUE(waiter.isInitialized());
    // The writer appends once the waiter has read the clock for its wait.
    std::mutex mutex;
    std::condition_variable read_clock;
    int reads = 0;
    SimClock::on_precise = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++reads;
        read_clock.notify_all();
    };
    std::thread writer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        read_clock.wait(lock, [&] { return reads >= 2; });
        lock.unlock();
        append_file(log, job_text(2));
    });
    int cluster = -1;
    EXPECT_EQ(wait_read(waiter, -1, true, &cluster), ULOG_OK);
    writer.join();
    SimClock::on_precise = nullptr;
    EXPECT_EQ(cluster, 2);
    EXPECT_TRUE(SimClock::sleeps.empty());
}

}  // namespace
}  // namespace wait_for_user_log_test
