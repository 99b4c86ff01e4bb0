// Tests of the open-flag wire values and the signal-number conversions.
#include "varkel_utils/tables/internal/open_flags_wire.h"
#include "varkel_utils/tables/signal_numbers.h"

#include "platform/open_flags.h"

#include <gtest/gtest.h>

namespace {

// Holds both directions of the open-flag table to literal numbers, singly and combined, then
// checks that signal numbers pass through unchanged while names are not translated.
TEST(OpenFlagsWire, EachFlagBothWays) {
    struct Case {
        int local;
        int wire;
    } cases[] = {
        {WIN_O_RDONLY, 0},
        {WIN_O_WRONLY, 1},
        {WIN_O_RDWR, 2},
        {WIN_O_CREAT, 0x100},
        {WIN_O_TRUNC, 0x200},
        {WIN_O_EXCL, 0x400},
        {WIN_O_APPEND, 0x1000},
        {WIN_O_WRONLY | WIN_O_CREAT | WIN_O_TRUNC, 0x301},
        {WIN_O_RDWR | WIN_O_APPEND | WIN_O_EXCL, 0x1402},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open_flags_to_wire(c.local), c.wire) << c.local;
        // A round trip is not the identity: the reader adds WIN_O_BINARY, so wire 0 comes back as
        // WIN_O_RDONLY | WIN_O_BINARY.
        EXPECT_EQ(open_flags_from_wire(c.wire), c.local | WIN_O_BINARY) << c.wire;
    }
    // Spelled in plain numbers to hold the local values too: 0x1000 becomes 8, 1 stays 1, and
    // 0x8000 is the added binary flag.
    EXPECT_EQ(open_flags_from_wire(0x1000 | 1), 8 | 1 | 0x8000);
    EXPECT_EQ(open_flags_to_wire(8), 0x1000);
    EXPECT_EQ(open_flags_to_wire(WIN_O_BINARY | WIN_O_TEXT), 0);  // no wire meaning
}

TEST(SignalNumbers, IdentityAndNoNames) {
    for (int n : {1, 9, 15, 64}) {
        EXPECT_EQ(signal_number_to_portable(n), n);
        EXPECT_EQ(signal_number_from_portable(n), n);
    }
    EXPECT_EQ(signal_number_from_name("SIGTERM"), -1);
    EXPECT_EQ(null_name_stub(), nullptr);
}

}  // namespace
