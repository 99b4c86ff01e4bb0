// The wake-up event: wake-ups pending until one drain takes them all, and
// clear failures on a closed event.
#include "platform/wake_event.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>

#include <thread>
#include <vector>

namespace {

bool readable(int fd) {
    // A zero timeout makes poll report the present state at once, so the descriptor is checked as
    // an outside poll loop would see it.
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(WakeEvent, WakeUpsStayPendingUntilOneDrainTakesThemAll) {
    platform::WakeEvent event;
    ASSERT_TRUE(event.open());
    const int fd = event.fd();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(event.open()) << "opening again keeps the descriptor";
    EXPECT_EQ(event.fd(), fd);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);

    EXPECT_FALSE(event.pending());
    EXPECT_EQ(event.drain(), 0) << "an empty event does not block the drain";
    std::vector<std::thread> wakers;
    // Four threads wake 250 times each with no drain in between, which makes 1,000 wake-ups.
    for (int t = 0; t < 4; ++t) {
        wakers.emplace_back([&event] {
            for (int i = 0; i < 250; ++i) EXPECT_TRUE(event.wake());
        });
    }
    // All wakers must finish before the drain; a later wake-up would make the event pending again
    // and upset the checks that follow.
    for (auto& w : wakers) w.join();
    EXPECT_TRUE(event.pending());
    EXPECT_TRUE(readable(fd));
    // Drain answers 1 when it took something, however many wake-ups there were, 0 when nothing was
    // pending and -1 on a closed event.
    EXPECT_EQ(event.drain(), 1) << "one drain takes all 1,000";
    EXPECT_FALSE(event.pending());
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(event.drain(), 0);
}

TEST(WakeEvent, AClosedEventRefusesClearly) {
    platform::WakeEvent event;
    struct Step {
        const char* what;
        bool open;
    };
    // Both steps share one event, so the never opened case has to come first.
    for (const Step& step : {Step{"never opened", false}, Step{"closed", true}}) {
        if (step.open) {
            ASSERT_TRUE(event.open());
            event.close();
        }
        EXPECT_FALSE(event.is_open()) << step.what;
        EXPECT_EQ(event.fd(), -1) << step.what;
        errno = 0;
        EXPECT_FALSE(event.wake()) << step.what;
        EXPECT_EQ(errno, EBADF) << step.what;
        // Cleared again so that the EBADF left by wake cannot pass for one set by drain.
        errno = 0;
        EXPECT_EQ(event.drain(), -1) << step.what;
        EXPECT_EQ(errno, EBADF) << step.what;
        EXPECT_FALSE(event.pending()) << step.what;
    }
    event.close();  // closing twice is harmless
}

}  // namespace
