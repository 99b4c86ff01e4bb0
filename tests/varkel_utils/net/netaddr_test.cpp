// Network patterns: every form a list may use, the prefix arithmetic, and
// host lists collecting the items an address falls into.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "varkel_utils/net/netaddr.h"
#include "varkel_utils/net/sockaddr.h"

namespace netaddr_test {

namespace {

// A text that can't be read is only a non-fatal failure here, so the calling test goes on with
// whatever from_ip_string() left in the address.
varkel_sockaddr ip(const char* text) {
    varkel_sockaddr a;
    EXPECT_TRUE(a.from_ip_string(text)) << text;
    return a;
}

TEST(NetaddrTest, ParsesAndMatchesPatterns) {
    struct PatternCase {
        const char* pattern;
        bool valid;
        const char* inside;   // null: none to test
        const char* outside;  // null: none to test
    };
    const PatternCase cases[] = {
        {"*", true, "10.1.2.3", nullptr},
        {"*/*", true, "::1", nullptr},
        {"10.0.0.0/8", true, "10.200.1.1", "11.0.0.1"},
        {"10.0.0.0/255.0.0.0", true, "10.200.1.1", "11.0.0.1"},
        {"10.0.0.0/255.0.255.0", false, nullptr, "10.0.0.1"},
        {"10.*", true, "10.255.255.255", "11.0.0.0"},
        {"10.", true, "10.0.0.0", "9.255.255.255"},
        {"10", true, "10.1.1.1", "100.0.0.1"},
        {"10.*", true, "10.0.0.0", "9.255.255.255"},
        {"10.", true, "10.255.255.255", "11.0.0.0"},
        {"10", true, "10.0.0.0", "11.0.0.0"},
        {"10", true, "10.255.255.255", "9.255.255.255"},
        {"10.0.*", true, "10.0.7.7", "10.1.0.0"},
        {"192.168.1.7", true, "192.168.1.7", "192.168.1.8"},
        {"1.2.3.4/0", true, "200.1.1.1", "::1"},
        {"::/0", true, "fe80::1", "1.2.3.4"},
        {"1.2.3.4/40", true, "1.2.3.4", "1.2.3.5"},
        {"1.2.3.4/99999999999", true, "1.2.3.4", "1.2.3.5"},
        {"fe80::/200", true, "fe80::", "fe80::1"},
        {"10.0.0.0/", false, nullptr, "10.0.0.0"},
        {"fe80:*", true, "fe80::1", "fe81::1"},
        {"2001:db8:*", true, "2001:db8:1::1", "2001:db9::1"},
        {"fe80::1", true, "fe80::1", "fe80::2"},
        {"fe80:*:1", false, nullptr, "fe80::1"},
        {"fc00::/7", true, "fdff::1", "fe00::1"},
        {"fc00::/255.0.0.0", false, nullptr, nullptr},
        {"10.0.0.0.0", false, nullptr, "10.0.0.0"},
        {"10.*.1", false, nullptr, nullptr},
        {"256.1", false, nullptr, nullptr},
        {"bogus/8", false, nullptr, nullptr},
        {"10.0.0.0/x", false, nullptr, nullptr},
    };
    for (const PatternCase& c : cases) {
        varkel_netaddr n;
        EXPECT_EQ(n.parse_net_text(c.pattern), c.valid) << c.pattern;
        if (c.inside) {
            EXPECT_TRUE(n.matches(ip(c.inside))) << c.pattern << " / " << c.inside;
        }
        if (c.outside) {
            EXPECT_FALSE(n.matches(ip(c.outside))) << c.pattern << " / " << c.outside;
        }
    }
    EXPECT_FALSE(varkel_netaddr().matches(ip("10.0.0.1")));
    varkel_netaddr fe80;
    ASSERT_TRUE(fe80.parse_net_text("fe80:*"));
    // Each written IPv6 group counts 16 bits, so "fe80:*" has 16 and "2001:db8:*" has 32.
    EXPECT_EQ(fe80.maskbit(), 16);
    varkel_netaddr db8;
    ASSERT_TRUE(db8.parse_net_text("2001:db8:*"));
    EXPECT_EQ(db8.maskbit(), 32);
}

TEST(NetaddrTest, MaskToBits) {
    struct MaskCase {
        const char* mask;
        int bits;
    };
    const MaskCase cases[] = {{"255.255.255.0", 24},   {"255.0.255.0", -1}, {"0.0.0.0", 0},
                              {"255.255.255.255", 32}, {"255.254.0.0", 15}, {"0.255.255.255", 24}};
    for (const MaskCase& c : cases) {
        in_addr m;
        ASSERT_EQ(inet_pton(AF_INET, c.mask, &m), 1);
        // The mask goes in as inet_pton() leaves it, in network byte order.
        EXPECT_EQ(varkel_netaddr::maskToBits(m.s_addr), c.bits) << c.mask;
    }
}

TEST(NetaddrTest, WildcardFormsAreOnePrefix) {
    for (const char* text : {"10.*", "10.", "10"}) {
        varkel_netaddr n;
        ASSERT_TRUE(n.parse_net_text(text)) << text;
        // One written octet gives 8 bits, and the octets left out of the text are zero in the
        // base.
        EXPECT_EQ(n.maskbit(), 8) << text;
        EXPECT_TRUE(n.base().same_address(ip("10.0.0.0"))) << text;
    }
    varkel_netaddr single;
    ASSERT_TRUE(single.parse_net_text("192.168.1.7"));
    EXPECT_EQ(single.maskbit(), 32);
    // The same object parses a second pattern, so the 32 bits of the first must give way to 128.
    ASSERT_TRUE(single.parse_net_text("fe80::1"));
    EXPECT_EQ(single.maskbit(), 128);
}

TEST(NetaddrTest, HostListsCollectMatchingItems) {
    NetStringList list("10.0.0.0/8, node7.example.net, 192.168.0.0/16", ", ");
    StringList one;
    EXPECT_TRUE(list.collectNetworkMatches("192.168.3.4", &one));
    ASSERT_EQ(one.number(), 1);
    one.rewind();
    EXPECT_STREQ(one.next(), "192.168.0.0/16");

    list.append("192.168.3.*");
    StringList found;
    EXPECT_TRUE(list.collectNetworkMatches("192.168.3.4", &found));
    ASSERT_EQ(found.number(), 2);
    found.rewind();
    EXPECT_STREQ(found.next(), "192.168.0.0/16");
    EXPECT_STREQ(found.next(), "192.168.3.*");

    EXPECT_TRUE(list.collectNetworkMatches("10.1.1.1", nullptr));
    EXPECT_FALSE(list.collectNetworkMatches("172.16.0.1", nullptr));
    // The list holds this very name, yet the answer is false: entries are matched against an
    // address, not compared as text.
    EXPECT_FALSE(list.collectNetworkMatches("node7.example.net", nullptr));
    // Entries held before count towards the answer.
    StringList earlier("x", ",");
    EXPECT_TRUE(list.collectNetworkMatches("172.16.0.1", &earlier));
    EXPECT_EQ(earlier.number(), 1);
    StringList none;
    EXPECT_FALSE(list.collectNetworkMatches("172.16.0.1", &none));
}

}  // namespace

}  // namespace netaddr_test
