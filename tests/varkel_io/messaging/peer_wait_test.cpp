// A wait for a peer's first word: through the installed hook only inside a
// scope, and answering ready, timed out or interrupted as the descriptor
// and the interrupt check have it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "varkel_io/messaging/peer_wait.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_io/messaging/internal/timed_io.h"

namespace {

int g_hook_calls = 0;
PeerWait counting_aside(PeerWait (*wait)(void*), void* data) {
    ++g_hook_calls;
    return wait(data);
}
bool always_interrupted() { return true; }

// The hook of a read's wait: the peer speaks (or hangs up) only once the
// reader waits through the hook, so bytes read prove the wait ran there.
int g_speaker = -1;
const char* g_words = nullptr;
PeerWait speaking_aside(PeerWait (*wait)(void*), void* data) {
    ++g_hook_calls;
    if (g_words) {
        EXPECT_EQ(write(g_speaker, g_words, 2), 2);
    } else {
        close(g_speaker);
    }
    return wait(data);
}

class PeerWaitTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
        g_hook_calls = 0;
        previous_ = set_peer_wait_aside_hook(counting_aside);
    }
    void TearDown() override {
        set_peer_wait_aside_hook(previous_);
        set_wait_interrupt_hook(nullptr);
        close(pair_[0]);
        if (pair_[1] >= 0) close(pair_[1]);
    }
    int pair_[2] = {-1, -1};
    PeerWaitAside previous_ = nullptr;
};

TEST_F(PeerWaitTest, TheHookRunsOnlyInsideAScope) {
    ASSERT_EQ(write(pair_[1], "x", 1), 1);
    EXPECT_EQ(wait_readable_aside(pair_[0], 1), PeerWait::kReady);
    EXPECT_EQ(g_hook_calls, 0);
    {
        PeerWaitAsideScope aside;
        EXPECT_EQ(wait_readable_aside(pair_[0], 1), PeerWait::kReady);
    }
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(wait_readable_aside(pair_[0], 1), PeerWait::kReady);
    EXPECT_EQ(g_hook_calls, 1);
}

TEST_F(PeerWaitTest, SilenceTimesOutAndAClosedPeerCountsAsReady) {
    PeerWaitAsideScope aside;
    EXPECT_EQ(wait_readable_aside(pair_[0], 1), PeerWait::kTimedOut);
    close(pair_[1]);
    pair_[1] = -1;
    EXPECT_EQ(wait_readable_aside(pair_[0], 1), PeerWait::kReady);
}

TEST_F(PeerWaitTest, TheInterruptCheckEndsAWaitWithoutLimit) {
    set_wait_interrupt_hook(always_interrupted);
    PeerWaitAsideScope aside;
    EXPECT_EQ(wait_readable_aside(pair_[0], 0), PeerWait::kInterrupted);
}

TEST_F(PeerWaitTest, ABlockingReadWaitsThroughTheHookOnlyWhereReadsAreAside) {
    char buffer[2] = {};
    {
        PeerWaitAsideScope aside;
        EXPECT_EQ(varkel_read("peer", pair_[0], buffer, 2, 1, 0), -1);  // waited in place
    }
    EXPECT_EQ(g_hook_calls, 0);
    set_peer_wait_aside_hook(speaking_aside);
    g_speaker = pair_[1];
    g_words = "cd";
    PeerWaitAsideScope aside;
    PeerReadsAside reads;
    EXPECT_EQ(varkel_read("peer", pair_[0], buffer, 2, 5, 0), 2);
    EXPECT_EQ(std::string(buffer, 2), "cd");
    EXPECT_EQ(g_hook_calls, 1);
}

TEST_F(PeerWaitTest, AReadAsideEndsAtOnceWhenThePeerHangsUp) {
    set_peer_wait_aside_hook(speaking_aside);
    g_speaker = pair_[1];
    g_words = nullptr;
    pair_[1] = -1;  // the hook closes it
    PeerWaitAsideScope aside;
    PeerReadsAside reads;
    char buffer[2] = {};
    EXPECT_EQ(varkel_read("peer", pair_[0], buffer, 2, 30, 0), -2);
    EXPECT_EQ(g_hook_calls, 1);
}

TEST_F(PeerWaitTest, ASilentPeerTimesOutAReadAside) {
    PeerWaitAsideScope aside;
    PeerReadsAside reads;
    char buffer[2] = {};
    EXPECT_EQ(varkel_read("peer", pair_[0], buffer, 2, 1, 0), -1);
    EXPECT_GE(g_hook_calls, 1);
}

}  // namespace
