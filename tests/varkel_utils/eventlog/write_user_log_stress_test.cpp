// Eight processes append events to one job log and to a global log that
// rotates every 64 KiB (16 KiB under the sanitizers): every event must come
// back whole, each writer's in order, none twice, and the headers must chain
// the files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/clock_seam.h"
#include "platform/sanitizer.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/read_user_log.h"
#include "varkel_utils/eventlog/internal/user_log_header.h"
#include "writer_fixtures.h"

namespace write_user_log_stress_test {

using namespace writer_test;

namespace {

constexpr int kWriters = 8;
// The sanitizers slow the writers several times over; fewer events in
// smaller files still give as many rotations.
#if defined(VARKEL_ADDRESS_SANITIZER)
constexpr int kEvents = 2500;
constexpr const char* kMaxSize = "16384";
#else
constexpr int kEvents = 10000;
constexpr const char* kMaxSize = "65536";
#endif

// Checks that the events hold every writer's numbers 0..kEvents-1 in order.
void expect_complete(const std::vector<std::unique_ptr<ULogEvent>>& events, const char* what) {
    SCOPED_TRACE(what);
    std::vector<int> next(kWriters, 0);
    size_t bad = 0;
    for (const auto& event : events) {
        auto* generic = dynamic_cast<GenericEvent*>(event.get());
        int writer = -1, number = -1;
        if (generic == nullptr || sscanf(generic->info, "stress %d %d", &writer, &number) != 2 || writer < 0 ||
            writer >= kWriters || event->cluster != writer || number != next[writer]) {
            if (++bad < 5) ADD_FAILURE() << "unexpected event " << (generic ? generic->info : "?");
            continue;
        }
        ++next[writer];
    }
    EXPECT_EQ(bad, 0u);
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kEvents) << "writer " << w;
}

TEST_F(WriterTest, EightProcessesLoseNoEventAcrossRotations) {
    global_log("EventLog", {{"EVENT_LOG_LOCKING", "true"},
                            {"EVENT_LOG_MAX_SIZE", kMaxSize},
                            {"EVENT_LOG_MAX_ROTATIONS", "1000"},
                            {"ENABLE_USERLOG_LOCKING", "true"},
                            {"ENABLE_USERLOG_FSYNC", "false"}});
    std::string job_log = path("job.log"), base = path("EventLog");
    pid_t children[kWriters];
    for (int w = 0; w < kWriters; ++w) {
        children[w] = fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            // Writers wait for one another's locks on the real clock: the
            // test clock's sleeps return at once, which would turn every
            // wait into a spin and let the hour-long bound run out.
            reset_clock_services();
            WriteUserLog writer;
            if (!writer.initialize(job_log.c_str(), w, 0, 0)) _exit(2);
            GenericEvent event;
            for (int n = 0; n < kEvents; ++n) {
                char info[64];
                snprintf(info, sizeof info, "stress %d %d", w, n);
                event.setInfo(info);
                if (!writer.writeEvent(&event)) _exit(3);
            }
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(logged("gave up waiting"), 0u);

    expect_complete(read_events(job_log), "job log");

    int oldest = 0;
    while (TempTree::exists(base + "." + std::to_string(oldest + 1))) ++oldest;
    EXPECT_GT(oldest, 40) << "some 60 rotations expected";
    // Oldest first: every file starts with a header one sequence number on
    // from the last, placed where the files before it end; a rotated file's
    // header was rewritten with that file's final length.
    std::vector<std::unique_ptr<ULogEvent>> all;
    int64_t offset = 0;
    for (int i = oldest; i >= 0; --i) {
        std::string file = i == 0 ? base : base + "." + std::to_string(i);
        SCOPED_TRACE(file);
        auto events = read_events(file);
        ASSERT_FALSE(events.empty());
        UserLogHeader header;
        ASSERT_EQ(header.ExtractEvent(events[0].get()), ULOG_OK);
        EXPECT_EQ(header.getSequence(), oldest - i + 1);
        EXPECT_EQ(header.getFileOffset(), offset);
        if (i > 0) {
            struct stat st;
            ASSERT_EQ(stat(file.c_str(), &st), 0);
            EXPECT_EQ(header.getSize(), static_cast<int64_t>(st.st_size));
            offset += st.st_size;
        }
        for (size_t e = 1; e < events.size(); ++e) all.push_back(std::move(events[e]));
    }
    expect_complete(all, "global log");
}

// Two processes write the global log, which rotates every few events,
// while a reader follows it through its rotations: every event written comes
// back exactly once, and none is reported missed.  The writers wait for
// nothing of the reader; the reader's loop ends when it has every event or
// when the writers are gone and it has nothing more to give.
TEST_F(WriterTest, AReaderFollowingRotatingWritersGetsEveryEventOnce) {
    constexpr int kFollowWriters = 2;
    constexpr int kFollowEvents = 3000;
    global_log("EventLog",
               {{"EVENT_LOG_LOCKING", "true"}, {"EVENT_LOG_MAX_SIZE", "4096"}, {"EVENT_LOG_MAX_ROTATIONS", "1000"}});
    const std::string base = path("EventLog");
    pid_t children[kFollowWriters];
    for (int w = 0; w < kFollowWriters; ++w) {
        children[w] = fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            reset_clock_services();
            WriteUserLog writer;
            if (!writer.initialize(w, 0, 0)) _exit(2);
            GenericEvent event;
            for (int n = 0; n < kFollowEvents; ++n) {
                char info[64];
                snprintf(info, sizeof info, "follow %d %d", w, n);
                event.setInfo(info);
                if (!writer.writeEvent(&event)) _exit(3);
            }
            _exit(0);
        }
    }
    // The reader starts once the first file has its header.
    struct stat st;
    while (stat(base.c_str(), &st) != 0 || st.st_size == 0) usleep(1000);

    ReadUserLog reader;
    ASSERT_TRUE(reader.initialize(base.c_str(), 1000, true, true));
    std::vector<std::vector<int>> seen(kFollowWriters, std::vector<int>(kFollowEvents, 0));
    int returned = 0, duplicates = 0, missed = 0, errors = 0, strangers = 0, running = kFollowWriters;
    int idle_after_exit = 0;
    while (returned < kFollowWriters * kFollowEvents && idle_after_exit < 3 && errors < 100) {
        ULogEvent* raw = nullptr;
        int outcome = reader.readEvent(raw);
        std::unique_ptr<ULogEvent> event(raw);
        if (outcome == ULOG_OK) {
            auto* generic = dynamic_cast<GenericEvent*>(event.get());
            int w = -1, n = -1;
            if (generic != nullptr && strncmp(generic->info, "Global JobLog", 13) == 0) continue;
            if (generic == nullptr || sscanf(generic->info, "follow %d %d", &w, &n) != 2 || w < 0 ||
                w >= kFollowWriters || n < 0 || n >= kFollowEvents) {
                ++strangers;
                continue;
            }
            if (seen[w][n]++)
                ++duplicates;
            else
                ++returned;
            continue;
        }
        if (outcome == ULOG_MISSED_EVENT)
            ++missed;
        else if (outcome != ULOG_NO_EVENT)
            ++errors;
        if (running > 0) {
            for (pid_t& child : children) {
                int status = 0;
                if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                    child = -1;
                    --running;
                }
            }
            usleep(200);  // pacing only: the writers are still at work
        } else if (outcome == ULOG_NO_EVENT) {
            ++idle_after_exit;
        }
    }
    for (pid_t child : children) {
        if (child > 0) waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(returned, kFollowWriters * kFollowEvents);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(strangers, 0);
    EXPECT_TRUE(TempTree::exists(base + ".10")) << "many rotations expected";
}

}  // namespace
}  // namespace write_user_log_stress_test
