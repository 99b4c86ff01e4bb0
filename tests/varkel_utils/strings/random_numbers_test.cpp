// Tests of the random helpers: ranges of every draw, the jitter bounds, the
// repeatability of a seed, and the secure generator.
#include "varkel_utils/strings/random_numbers.h"

#include "varkel_utils/time/process_stamp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

TEST(RandomNumbers, DrawsStayInRange) {
    // The fixed seed lets a failing draw be met again on the next run.
    seed_random(12345);
    for (int i = 0; i < 5000; ++i) {
        int n = random_integer();
        ASSERT_GE(n, 0);
        // The integer range includes its upper end, 32767, while both fractions stop short of 1.
        ASSERT_LE(n, 32767);
        float f = random_fraction_float();
        ASSERT_GE(f, 0.0f);
        ASSERT_LT(f, 1.0f);
        double d = random_fraction_double();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
    }
}

TEST(RandomNumbers, SeedRepeatsTheSequenceAndZeroMeansNow) {
    seed_random(77);
    uint32_t a = random_uint32();
    seed_random(77);
    EXPECT_EQ(random_uint32(), a);
    EXPECT_NE(seed_random(0), 0u);
}

TEST(RandomNumbers, PeriodJitterBounds) {
    struct Case {
        int period;
        int low;
        int high;
    } cases[] = {{0, 0, 0}, {-30, 0, 0}, {1, 0, 0}, {2, 0, 1}, {5, -2, 2}, {100, -5, 5}, {3600, -180, 180}};
    // From 100 up, the rows allow a twentieth of the period each way: 100 gives 5 and 3600 gives
    // 180. Periods of zero or less, and 1, get no jitter.
    for (const Case& c : cases) {
        std::set<int> seen;
        for (int i = 0; i < 3000; ++i) {
            int j = random_period_jitter(c.period);
            ASSERT_GE(j, c.low) << c.period;
            ASSERT_LE(j, c.high) << c.period;
            if (c.period > 0) {
                // Jitter must not push a period down to zero or below; the worst case for 5 is 5 -
                // 2 = 3.
                ASSERT_GT(c.period + j, 0);
            }
            seen.insert(j);
        }
        if (c.period == 100) {
            // With 3000 draws over 11 values each comes up about 270 times, so a missing one means
            // a wrong range, not bad luck.
            EXPECT_EQ(seen.size(), 11u);  // every value of -5 .. 5 shows up
        }
    }
}

TEST(RandomNumbers, SecureBytesAreFilled) {
    unsigned char a[32] = {};
    unsigned char b[32] = {};
    ASSERT_TRUE(secure_random_bytes(a, sizeof a));
    ASSERT_TRUE(secure_random_bytes(b, sizeof b));
    // Both buffers start zeroed, so two calls that wrote nothing would compare equal here.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    uint32_t word = 0;
    EXPECT_TRUE(secure_random_uint32(&word));
    EXPECT_FALSE(secure_random_uint32(nullptr));
}

TEST(ProcessStamp, CounterAdvancesByOne) {
    int64_t t1 = 0, t2 = 0;
    uint32_t c1 = 0, c2 = 0;
    next_process_stamp(&t1, &c1);
    next_process_stamp(&t2, &c2);
    EXPECT_EQ(c2, c1 + 1);
    EXPECT_GT(t1, 1500000000);
    // Two calls can fall in the same clock tick, so equal times are accepted.
    EXPECT_GE(t2, t1);
}

}  // namespace
