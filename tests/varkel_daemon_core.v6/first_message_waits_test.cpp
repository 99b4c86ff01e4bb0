// The record of connections waiting for their first message: the oldest is
// closed first, one address over its bound loses its own oldest (never the
// one recording itself), and an ended wait is never closed.
#include "varkel_daemon_core.v6/internal/first_message_waits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varkel_utils/config/param_info.h"

namespace {

class FirstMessageWaitsTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const int& waiter : waiters_) first_message_wait_end(&waiter);
        param_table_clear();
    }
    // Records waiter i from the address; its drop notes i.
    void begin(int i, const std::string& address) {
        first_message_wait_begin(&waiters_[i], address, [this, i](const char*) { closed_.push_back(i); });
    }
    int waiters_[8] = {};
    std::vector<int> closed_;
};

TEST_F(FirstMessageWaitsTest, OldestClosedFirstAndEndedWaitsNever) {
    for (int i = 0; i < 4; ++i) begin(i, "10.0.0." + std::to_string(i));
    begin(0, "10.0.0.0");  // a second wait of the same connection keeps its place
    first_message_wait_end(&waiters_[1]);
    EXPECT_EQ(first_message_wait_count(), 3u);
    EXPECT_TRUE(close_oldest_first_message_wait("test"));
    EXPECT_TRUE(close_oldest_first_message_wait("test"));
    EXPECT_EQ(closed_, (std::vector<int>{0, 2}));
    EXPECT_TRUE(close_oldest_first_message_wait("test"));
    EXPECT_FALSE(close_oldest_first_message_wait("test"));
    EXPECT_EQ(closed_, (std::vector<int>{0, 2, 3}));
}

TEST_F(FirstMessageWaitsTest, AnAddressOverItsBoundLosesItsOwnOldest) {
    param_table_set("SEC_TCP_IDLE_CONNECTIONS_PER_PEER", "2");
    begin(0, "10.0.0.1");
    begin(1, "10.0.0.2");
    begin(2, "10.0.0.1");
    EXPECT_TRUE(closed_.empty());
    begin(3, "10.0.0.1");
    EXPECT_EQ(closed_, (std::vector<int>{0}));
    begin(4, "10.0.0.1");
    EXPECT_EQ(closed_, (std::vector<int>{0, 2}));
    EXPECT_EQ(first_message_wait_count(), 3u);
}

}  // namespace
