// The decision cache: ORed masks, the mask text, and the least recently used
// pair dropped at the bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "varkel_io/security/internal/resolved_auth_table.h"

namespace {

// Fills a bounded table with masks keyed by address and name, then checks what accumulates, how a
// mask prints and which pair is evicted. Addresses are given as IPv6 text, with IPv4 ones in
// mapped form, and a malformed one fails the test. A lookup counts as a use and makes its pair the
// most recent, while peek does not, so survivors can be inspected between evictions without
// changing which goes next.
in6_addr v6(const char* text) {
    in6_addr a;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

TEST(ResolvedAuthTable, MasksAccumulateAndPrint) {
    ResolvedAuthTable table(10);
    table.add(v6("::ffff:10.1.1.1"), "*", allow_bit(WRITE));
    table.add(v6("::ffff:10.1.1.1"), "*", allow_bit(READ) | deny_bit(ADMINISTRATOR));
    uint64_t mask = 0;
    ASSERT_TRUE(table.lookup(v6("::ffff:10.1.1.1"), "*", mask));
    EXPECT_EQ(mask, allow_bit(READ) | allow_bit(WRITE) | deny_bit(ADMINISTRATOR));
    EXPECT_EQ(permission_mask_text(mask), "READ,WRITE,DENY_ADMINISTRATOR");
    // For READ the deny bit sits directly above the allow bit: 8 and 16.
    EXPECT_EQ(allow_bit(READ), uint64_t{1} << 3);
    EXPECT_EQ(deny_bit(READ), uint64_t{1} << 4);
    EXPECT_FALSE(table.lookup(v6("::ffff:10.1.1.1"), "joe", mask));
    EXPECT_FALSE(table.lookup(v6("::1"), "*", mask));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(permission_mask_text(0), "");
}

TEST(ResolvedAuthTable, DropsTheLeastRecentlyUsedPairAtTheBound) {
    ResolvedAuthTable table(3);
    table.add(v6("::1"), "a", allow_bit(READ));
    table.add(v6("::2"), "a", allow_bit(READ));
    table.add(v6("::3"), "a", allow_bit(READ));
    uint64_t mask;
    ASSERT_TRUE(table.lookup(v6("::1"), "a", mask));  // ::1 becomes the most recent
    table.add(v6("::4"), "a", deny_bit(READ));
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(table.peek(v6("::1"), "a", mask));
    EXPECT_FALSE(table.peek(v6("::2"), "a", mask));
    // peek leaves the order alone: ::3 is still the oldest.
    EXPECT_TRUE(table.peek(v6("::3"), "a", mask));
    // Newest to oldest the table holds ::4, ::1, ::3, so a further pair pushes out ::3.
    table.add(v6("::5"), "a", deny_bit(READ));
    EXPECT_FALSE(table.peek(v6("::3"), "a", mask));
    std::string order;
    table.forEach(
        [&order](const in6_addr& a, const std::string&, uint64_t) { order += std::to_string(a.s6_addr[15]); });
    // The walk runs from newest to oldest, one final address byte each: ::5, ::4, ::1.
    EXPECT_EQ(order, "541");
    table.clear();
    EXPECT_EQ(table.size(), 0u);
}

}  // namespace
