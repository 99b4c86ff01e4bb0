// Socket addresses: the text readers and writers, the classification and
// preference order and comparisons.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "varkel_utils/net/sockaddr.h"

namespace {

// The port is set after reading, because a fresh address that has read its text has port 0.
varkel_sockaddr ip(const char* text, int port = 0) {
    varkel_sockaddr a;
    EXPECT_TRUE(a.from_ip_string(text)) << text;
    a.assign_port(port);
    return a;
}

struct ReadCase {
    const char* text;
    bool ok;
    int family;
    const char* printed;  // ip_text(false) after reading
};

// An IPv4-mapped address keeps the family AF_INET6 but prints as dotted IPv4, so the printed text
// alone doesn't tell the family. Brackets are accepted around either family, but an opening one
// needs its partner.
TEST(SockaddrTest, ReadsNumericAddressText) {
    const ReadCase cases[] = {
        {"10.0.0.5", true, AF_INET, "10.0.0.5"},
        {"::1", true, AF_INET6, "::1"},
        {"[::1]", true, AF_INET6, "::1"},
        {"[2001:db8::5]", true, AF_INET6, "2001:db8::5"},
        {"::ffff:10.0.0.5", true, AF_INET6, "10.0.0.5"},
        {"[10.0.0.5]", true, AF_INET, "10.0.0.5"},
        {"256.0.0.1", false, 0, ""},
        {"node7.example.net", false, 0, ""},
        {"", false, 0, ""},
        // Forty characters between the brackets: read with them, and fail.
        {"[0000:0000:0000:0000:0000:0000:0000:00001]", false, 0, ""},
        {"[::1", false, 0, ""},
    };
    for (const ReadCase& c : cases) {
        varkel_sockaddr a;
        EXPECT_EQ(a.from_ip_string(c.text), c.ok) << c.text;
        // These checks run for refused texts as well: a failed read must leave family 0, port 0
        // and no printable address.
        EXPECT_EQ(a.family(), c.family) << c.text;
        EXPECT_EQ(a.port(), 0) << c.text;
        EXPECT_STREQ(a.ip_text().c_str(), c.printed) << c.text;
    }
    // Brackets leave no trace in the stored address, since == compares the whole storage.
    EXPECT_EQ(ip("[::1]"), ip("::1"));
}

TEST(SockaddrTest, WritesTextForms) {
    struct WriteCase {
        const char* address;
        int port;
        const char* bracketed;
        const char* contact;
        const char* ip_and_port;
        const char* entry;
    };
    const WriteCase cases[] = {
        {"10.0.0.5", 9618, "10.0.0.5", "<10.0.0.5:9618>", "10.0.0.5:9618", "10.0.0.5-9618"},
        {"::1", 9618, "[::1]", "<[::1]:9618>", "[::1]:9618", "[--1]-9618"},
        {"::ffff:10.0.0.5", 7, "[10.0.0.5]", "<[10.0.0.5]:7>", "[10.0.0.5]:7", "[10.0.0.5]-7"},
        {"2001:db8::5", 0, "[2001:db8::5]", "<[2001:db8::5]:0>", "[2001:db8::5]:0", "[2001-db8--5]-0"},
    };
    for (const WriteCase& c : cases) {
        varkel_sockaddr a = ip(c.address, c.port);
        EXPECT_STREQ(a.ip_text(true).c_str(), c.bracketed) << c.address;
        EXPECT_STREQ(a.contact_text().c_str(), c.contact) << c.address;
        EXPECT_STREQ(a.contact_text_as_is().c_str(), c.contact) << c.address;
        EXPECT_STREQ(a.ip_and_port_text().c_str(), c.ip_and_port) << c.address;
        EXPECT_STREQ(a.addrs_entry_text().c_str(), c.entry) << c.address;

        // Every written form reads back as the same address and port; a
        // mapped address is written in IPv4 form and reads back as IPv4.
        if (strcmp(c.address, "::ffff:10.0.0.5") == 0) continue;
        // Each reader gets a fresh object, so a value left by one can't hide a failure of the
        // next.
        varkel_sockaddr back;
        ASSERT_TRUE(back.from_addrs_entry(c.entry)) << c.entry;
        EXPECT_TRUE(back.same_address(a)) << c.entry;
        EXPECT_EQ(back.port(), c.port);
        varkel_sockaddr back2;
        ASSERT_TRUE(back2.from_ip_and_port_string(c.ip_and_port)) << c.ip_and_port;
        EXPECT_EQ(back2.port(), c.port);
        varkel_sockaddr back3;
        ASSERT_TRUE(back3.from_sinful(c.contact)) << c.contact;
        EXPECT_TRUE(back3.same_address(a));
        EXPECT_EQ(back3.port(), c.port);
    }
    varkel_sockaddr mapped_back;
    ASSERT_TRUE(mapped_back.from_addrs_entry("[10.0.0.5]-7"));
    // The family that comes back is AF_INET: the brackets in the entry don't make the address IPv6
    // again.
    EXPECT_EQ(mapped_back, ip("10.0.0.5", 7));
    varkel_sockaddr loop6 = ip("::1", 9618);
    varkel_sockaddr entry;
    ASSERT_TRUE(entry.from_addrs_entry("[--1]-9618"));
    // This is stricter than the same_address() and port checks in the loop above, because == also
    // sees the rest of the storage.
    EXPECT_EQ(entry, loop6);
}

TEST(SockaddrTest, EmptyAddressWritesNothing) {
    varkel_sockaddr empty;
    char buf[IP_TEXT_BUFFER_SIZE];
    // The buffer receives a message even though the result is null, so a caller has to test the
    // returned pointer and not the buffer to know whether an address was written.
    EXPECT_EQ(empty.ip_text(buf, sizeof(buf), false), nullptr);
    EXPECT_STREQ(buf, "0 INVALID ADDRESS FAMILY");
    EXPECT_TRUE(empty.ip_text().empty());
    EXPECT_TRUE(empty.contact_text_as_is().empty());
    EXPECT_TRUE(empty.ip_and_port_text().empty());
    EXPECT_TRUE(empty.addrs_entry_text().empty());
    EXPECT_EQ(empty.contact_text(buf, sizeof(buf)), nullptr);
    // A bracketed text that does not fit closes without the bracket.
    varkel_sockaddr a = ip("2001:db8::5");
    char small[14];
    EXPECT_STREQ(a.ip_text(small, sizeof(small), true), "[2001:db8::5");
}

// The dotted-quad writer against the system's inet_ntop: every width of
// each byte, and every buffer size around the text's own.
TEST(SockaddrTest, WritesIpv4TextAsTheSystemDoes) {
    // The bytes mix one, two and three digits and include zeros inside longer numbers, as in 100
    // and 200, where a writer that drops leading zeros could go wrong.
    const char* const addresses[] = {"0.0.0.0",    "255.255.255.255", "127.0.0.1",   "10.0.100.9",
                                     "1.22.133.4", "99.100.9.10",     "200.0.50.255"};
    for (const char* text : addresses) {
        in_addr raw{};
        ASSERT_EQ(inet_pton(AF_INET, text, &raw), 1) << text;
        const varkel_sockaddr plain(raw, 0);
        // The same four bytes as an IPv4-mapped IPv6 address.
        in6_addr raw6{};
        // Ten zero bytes, two of 0xff and then the four IPv4 bytes make up the mapped form. The
        // zeros come from the empty braces above, and the copy keeps network byte order.
        raw6.s6_addr[10] = raw6.s6_addr[11] = 0xff;
        memcpy(raw6.s6_addr + 12, &raw, 4);
        const varkel_sockaddr mapped(raw6, 0);
        // Without this check a constructor that turned mapped addresses into IPv4 would make the
        // second half of the loop repeat the first.
        ASSERT_TRUE(mapped.is_ipv6()) << text;
        for (int len = 1; len <= 17; ++len) {
            char expected[32], ours[32], ours_mapped[32];
            // inet_ntop() returns null when the text and its terminator don't fit, and that answer
            // decides what both of our writers must return.
            const bool fits = inet_ntop(AF_INET, &raw, expected, static_cast<socklen_t>(len)) != nullptr;
            EXPECT_EQ(plain.ip_text(ours, len, false) != nullptr, fits) << text << " in " << len;
            EXPECT_EQ(mapped.ip_text(ours_mapped, len, false) != nullptr, fits) << text << " in " << len;
            // On a length that is too small only the null result is compared; what the buffers
            // then hold is left open.
            if (!fits) continue;
            EXPECT_STREQ(ours, expected) << text;
            EXPECT_STREQ(ours_mapped, expected) << text;
        }
    }
}

TEST(SockaddrTest, ReadsPortForms) {
    struct PortCase {
        const char* text;
        bool ok;
        int port;
    };
    // An IPv6 address needs brackets here: "2001:db8::5" is refused and its last group is not
    // taken for a port. The port must be present, all digits and at most 65535, so 65536 and -1
    // both fail.
    const PortCase ip_and_port[] = {
        {"10.0.0.5:9618", true, 9618}, {"[::1]:80", true, 80}, {"2001:db8::5", false, 0},    {"10.0.0.5:", false, 0},
        {"10.0.0.5:96x", false, 0},    {"10.0.0.5", false, 0}, {"10.0.0.5:65536", false, 0}, {"10.0.0.5:-1", false, 0},
    };
    for (const PortCase& c : ip_and_port) {
        varkel_sockaddr a;
        EXPECT_EQ(a.from_ip_and_port_string(c.text), c.ok) << c.text;
        // The port after a failed read is not part of what this test fixes.
        if (c.ok) {
            EXPECT_EQ(a.port(), c.port) << c.text;
        }
    }
    // The dash before the port is required and so are digits after it. Dashes inside the brackets
    // stand for colons, so [fe80--1]-22 is fe80::1 with port 22.
    const PortCase entries[] = {
        {"10.0.0.5-9618", true, 9618},
        {"[fe80--1]-22", true, 22},
        {"10.0.0.5", false, 0},
        {"10.0.0.5-", false, 0},
    };
    for (const PortCase& c : entries) {
        varkel_sockaddr a;
        EXPECT_EQ(a.from_addrs_entry(c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a.port(), c.port) << c.text;
        }
    }
}

TEST(SockaddrTest, ReadsContactStrings) {
    struct SinfulCase {
        const char* text;
        bool ok;
        const char* address;
        int port;
    };
    const SinfulCase cases[] = {
        {"<10.0.0.5>", true, "10.0.0.5", 0},
        {"<10.0.0.5:9618>", true, "10.0.0.5", 9618},
        {"<[fe80::1]:9618?sock=x>", true, "fe80::1", 9618},
        {"<10.0.0.5:9618?addrs=10.0.0.5-9618&alias=a>", true, "10.0.0.5", 9618},
        {"10.0.0.5:9618", false, "", 0},
        {"<10.0.0.5:9618", false, "", 0},
        {"<10.0.0.5:9618>x", false, "", 0},
        {"<[fe80::1:9618>", false, "", 0},
        {"<[10.0.0.5]:1>", false, "", 0},
        {"<bad..name:1>", false, "", 0},
    };
    for (const SinfulCase& c : cases) {
        varkel_sockaddr a;
        EXPECT_EQ(a.from_sinful(c.text), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_STREQ(a.ip_text().c_str(), c.address) << c.text;
        EXPECT_EQ(a.port(), c.port) << c.text;
    }
    // A null text is an ordinary failed read here, while from_ip_string() ends the process on one,
    // as the death test below expects.
    EXPECT_FALSE(varkel_sockaddr().from_sinful(static_cast<const char*>(nullptr)));
}

// The ranks run from 1 for IPv6 link-local through 2 for loopback, 3 for IPv4 link-local and 4 for
// private to 5 for the rest, wildcards included. Link-local is thus the one class whose rank
// depends on the family.
TEST(SockaddrTest, ClassifiesAndRanks) {
    struct ClassCase {
        const char* address;
        bool loopback, link_local, is_private, wildcard;
        int rank;
    };
    const ClassCase cases[] = {
        {"fe80::1", false, true, false, false, 1},
        {"febf::1", false, true, false, false, 1},
        {"fec0::1", false, false, false, false, 5},
        {"127.0.0.1", true, false, false, false, 2},
        {"127.255.0.9", true, false, false, false, 2},
        {"::1", true, false, false, false, 2},
        {"169.254.1.1", false, true, false, false, 3},
        {"169.255.0.1", false, false, false, false, 5},
        {"192.168.1.1", false, false, true, false, 4},
        {"10.255.255.255", false, false, true, false, 4},
        {"11.0.0.1", false, false, false, false, 5},
        {"172.16.0.0", false, false, true, false, 4},
        {"172.31.255.255", false, false, true, false, 4},
        {"172.32.0.1", false, false, false, false, 5},
        {"172.15.255.255", false, false, false, false, 5},
        {"fd00::1", false, false, true, false, 4},
        {"fc00::", false, false, true, false, 4},
        {"fe00::1", false, false, false, false, 5},
        {"203.0.113.7", false, false, false, false, 5},
        {"0.0.0.0", false, false, false, true, 5},
        {"::", false, false, false, true, 5},
        // An IPv4-mapped address is classified as the IPv6 address it is.
        {"::ffff:10.0.0.5", false, false, false, false, 5},
    };
    for (const ClassCase& c : cases) {
        varkel_sockaddr a = ip(c.address);
        EXPECT_EQ(a.loopback(), c.loopback) << c.address;
        EXPECT_EQ(a.is_link_local(), c.link_local) << c.address;
        EXPECT_EQ(a.is_private_address(), c.is_private) << c.address;
        EXPECT_EQ(a.is_wildcard(), c.wildcard) << c.address;
        EXPECT_EQ(a.preference_rank(), c.rank) << c.address;
    }
}

TEST(SockaddrTest, ComparesWholeStorage) {
    varkel_sockaddr a = ip("10.0.0.5", 1);
    varkel_sockaddr b = ip("10.0.0.5", 2);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.same_address(b));
    // Two addresses that differ only in port must be ordered one way or the other, or an ordered
    // container would treat them as one key. Which comes first is left open.
    EXPECT_TRUE(a < b || b < a);
    // same_address() ignores the port but not the family, so a mapped address differs from the
    // IPv4 address inside it.
    EXPECT_FALSE(a.same_address(ip("::ffff:10.0.0.5", 1)));
    // Two empty addresses are not the same address, although == holds between them, as the end of
    // this test shows.
    EXPECT_FALSE(varkel_sockaddr().same_address(varkel_sockaddr()));

    sockaddr_in sin;
    // Zeroing the structure also clears its padding, which could otherwise reach the stored bytes
    // and upset the comparisons with == below.
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(9618);
    inet_pton(AF_INET, "10.0.0.5", &sin.sin_addr);
    varkel_sockaddr from_system(reinterpret_cast<const sockaddr*>(&sin));
    EXPECT_EQ(from_system, ip("10.0.0.5", 9618));
    EXPECT_EQ(varkel_sockaddr(&sin), from_system);
    // This constructor takes the port in host byte order, while the two that read a sockaddr find
    // it already in network order. All three must end in equal storage.
    EXPECT_EQ(varkel_sockaddr(sin.sin_addr, 9618), from_system);
    EXPECT_EQ(from_system.system_length(), sizeof(sockaddr_in));
    EXPECT_EQ(from_system.as_sockaddr_in().sin_port, htons(9618));

    // A local-socket address is copied as it is; nothing behind it is read.
    sockaddr_un un;
    memset(&un, 0, sizeof(un));
    un.sun_family = AF_UNIX;
    strcpy(un.sun_path, "/tmp/varkel-sock");
    varkel_sockaddr local(reinterpret_cast<const sockaddr*>(&un));
    EXPECT_EQ(local.family(), AF_UNIX);
    EXPECT_FALSE(local.is_valid());
    // The path has 16 characters, so comparing 17 bytes includes its terminator.
    EXPECT_EQ(memcmp(reinterpret_cast<const sockaddr_un*>(local.as_sockaddr())->sun_path, "/tmp/varkel-sock", 17), 0);
    EXPECT_TRUE(local.ip_text().empty());

    // Clearing leaves no byte behind that == would see.
    varkel_sockaddr cleared = from_system;
    // The object held an address and port before, so a clear() that reset only the family would
    // fail the comparison.
    cleared.clear();
    EXPECT_EQ(cleared, varkel_sockaddr());
}

TEST(SockaddrTest, QueriesAndChanges) {
    varkel_sockaddr v4 = ip("10.0.0.5", 80);
    varkel_sockaddr v6 = ip("fe80::1", 80);
    EXPECT_EQ(v4.protocol_kind(), CP_IPV4);
    EXPECT_EQ(v6.protocol_kind(), CP_IPV6);
    EXPECT_EQ(varkel_sockaddr().protocol_kind(), CP_INVALID_MIN);
    // The raw address is counted in 32-bit words: 4 bytes make one for IPv4 and 16 bytes make four
    // for IPv6.
    EXPECT_EQ(v4.raw_address_words(), 1);
    EXPECT_EQ(v6.raw_address_words(), 4);
    EXPECT_EQ(varkel_sockaddr().raw_address(), nullptr);
    EXPECT_EQ(v6.system_length(), sizeof(sockaddr_in6));
    // With no family set, the length is that of the whole storage and not 0.
    EXPECT_EQ(varkel_sockaddr().system_length(), sizeof(sockaddr_storage));
    // AF_INET6 has different values on different systems, so the family is translated to a
    // constant of its own before it is compared with the wire value.
    EXPECT_EQ(wire_family(v6.family()), kWireFamilyIPv6);
    EXPECT_EQ(wire_family(v4.family()), kWireFamilyIPv4);

    in6_addr mapped = v4.as_ipv6();
    varkel_sockaddr m(mapped, 0);
    EXPECT_STREQ(m.ip_text().c_str(), "10.0.0.5");
    EXPECT_TRUE(m.is_ipv6());

    // The changes are made on copies because v6 is needed unchanged for the scope checks at the
    // end.
    varkel_sockaddr w = v6;
    w.set_wildcard();
    EXPECT_TRUE(w.is_wildcard());
    EXPECT_EQ(w.port(), 80);
    w.set_loopback();
    EXPECT_STREQ(w.ip_text().c_str(), "::1");
    varkel_sockaddr l = v4;
    l.set_loopback();
    EXPECT_STREQ(l.ip_text().c_str(), "127.0.0.1");

    varkel_sockaddr p;
    p.set_protocol(CP_IPV6);
    EXPECT_TRUE(p.is_ipv6());
    // The second call acts on an object that is already IPv6, so set_protocol() must replace a
    // family as well as set a first one.
    p.set_protocol(CP_IPV4);
    EXPECT_TRUE(p.is_ipv4());

    v6.set_scope_id(3);
    EXPECT_EQ(v6.as_sockaddr_in6().sin6_scope_id, 3u);
    // The scope id belongs to the storage that == compares, but same_address() leaves it out, just
    // as it does the port.
    EXPECT_NE(v6, ip("fe80::1", 80));
    EXPECT_TRUE(v6.same_address(ip("fe80::1", 80)));
}

TEST(SockaddrTest, ProtocolNames) {
    // The position in this table is the protocol's numeric value, so the order matters: the loop
    // converts the index to the name and the name back to the index.
    const char* names[] = {"primary", "invalid-min", "IPv4", "IPv6", "invalid-max", "parse-invalid"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(protocol_to_str(i), names[i]);
        EXPECT_EQ(protocol_from_str(names[i]), i);
    }
    // A number without a name still gives a text, which holds the number and ends in a newline.
    EXPECT_EQ(protocol_to_str(9), "Unknown protocol 9\n");
    // Names are matched with their case, so "ipv4" is as unknown as a null text.
    EXPECT_EQ(protocol_from_str("ipv4"), CP_PARSE_INVALID);
    EXPECT_EQ(protocol_from_str(nullptr), CP_PARSE_INVALID);
}

// EXPECT_EXIT runs each statement in a child process and needs both the exit code 4 and a matching
// message on standard error. The test process itself goes on.
TEST(SockaddrDeathTest, ProgrammingErrorsEndTheProcess) {
    EXPECT_EXIT(varkel_sockaddr().from_ip_string(static_cast<const char*>(nullptr)), ::testing::ExitedWithCode(4),
                "ip_string");
    EXPECT_EXIT(varkel_sockaddr().from_ip_and_port_string(nullptr), ::testing::ExitedWithCode(4), "ip_and_port_string");
    // The pattern is a regular expression, so the parentheses around the 0 are escaped to match as
    // plain characters.
    EXPECT_EXIT(varkel_sockaddr().set_protocol(CP_PRIMARY), ::testing::ExitedWithCode(4), "\\(0\\)");
    sockaddr odd;
    memset(&odd, 0, sizeof(odd));
    odd.sa_family = AF_APPLETALK;
    // The braces are needed: with parentheses the statement would declare a reference named odd
    // instead of building an address from &odd.
    EXPECT_EXIT(varkel_sockaddr{&odd}, ::testing::ExitedWithCode(4), "unrecognized address family");
}

}  // namespace
