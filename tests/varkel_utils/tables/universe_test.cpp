// Tests of the universe names, toppings and the reconnect property.
#include "varkel_utils/tables/universe.h"

#include <gtest/gtest.h>

namespace {

// Valid universes run from 1 to 13, so 0 and 14 are the nearest values outside. Both lookups
// answer those with a text, never null.
TEST(Universe, NamesAndDisplayNames) {
    EXPECT_STREQ(universe_name(5), "VANILLA");
    EXPECT_STREQ(universe_display_name(13), "VM");
    EXPECT_STREQ(universe_name(0), "UNKNOWN");
    EXPECT_STREQ(universe_name(14), "UNKNOWN");
    EXPECT_STREQ(universe_display_name(14), "Unknown");
    EXPECT_STREQ(universe_display_name(-3), "Unknown");
}

TEST(Universe, NumberFromName) {
    // "globus" and "Grid" are two names for universe 9. "Docker" gives 0 because it is a topping
    // of universe 5 and not a universe. Zero can report failure since no universe has that number.
    struct Case {
        const char* name;
        int universe;
    } cases[] = {{"globus", 9}, {"Grid", 9},     {"vanilla", 5}, {"STANDARD", 1}, {"vm", 13},
                 {"Docker", 0}, {"nonsense", 0}, {"", 0},        {nullptr, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(universe_number_from_name(c.name), c.universe) << (c.name ? c.name : "(null)");
    }
    // Every upper-case universe name converts back to its number.
    for (int u = kUniverseMin; u <= kUniverseMax; ++u) {
        EXPECT_EQ(universe_number_from_name(universe_name(u)), u);
    }
}

// The second argument is the topping. Universe 9 ignores topping 1 and stays "Grid", while
// universe 5 answers "Unknown" for topping 2 and does not fall back to "Vanilla".
TEST(Universe, ToppingDisplayNames) {
    EXPECT_STREQ(universe_topping_display_name(5, 1), "Docker");
    EXPECT_STREQ(universe_topping_display_name(5, 0), "Vanilla");
    EXPECT_STREQ(universe_topping_display_name(9, 1), "Grid");
    EXPECT_STREQ(universe_topping_display_name(5, 2), "Unknown");
    EXPECT_STREQ(universe_topping_display_name(0, 1), "Unknown");
}

TEST(Universe, ReconnectOnlyForItsUniverses) {
    for (int u = kUniverseMin; u <= kUniverseMax; ++u) {
        bool expected = (u == 5 || u == 10 || u == 11 || u == 13);
        EXPECT_EQ(universeCanReconnect(u), expected) << u;
    }
}

// EXPECT_EXIT runs the call in a child process, so the exit with code 4 does not end the test
// program. The expected text is a regular expression matched against stderr, which is why its
// parentheses are escaped.
TEST(UniverseDeathTest, ReconnectOfAnUnknownUniverseIsFatal) {
    EXPECT_EXIT(universeCanReconnect(14), testing::ExitedWithCode(4),
                "Unknown universe \\(14\\) in universeCanReconnect\\(\\)");
}

}  // namespace
