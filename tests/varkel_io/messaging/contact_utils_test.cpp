// Contact-string utilities: formatting, reading hosts and ports out of
// address texts, the numeric-contact check, domains and dotted IPv4 with
// wildcards, and a descriptor's local address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "varkel_io/messaging/contact_utils.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/strings/mystring.h"

TEST(ContactUtils, FormatsAndReadsAddressTexts) {
    // An address with colons is put in brackets, so that the colon before the port stays
    // unambiguous.
    EXPECT_STREQ(make_contact_text("fe80::1", 9618).c_str(), "<[fe80::1]:9618>");
    EXPECT_STREQ(make_contact_text("10.0.0.5", 9618).c_str(), "<10.0.0.5:9618>");
    char small[8];
    // Returns the length of the whole text, 15, even when it does not fit, as snprintf does. The
    // 8-byte buffer gets 7 characters and the terminator.
    EXPECT_EQ(make_contact_text(small, sizeof small, "10.0.0.5", 9618), 15);
    EXPECT_STREQ(small, "<10.0.0");

    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    // The host starts after an '@' if there is one. An empty result there gives null, but an
    // unclosed bracket gives an empty string, so callers have to expect both. A port that is
    // missing, negative or above the 16-bit range reads as -1, and the host is still returned.
    const Case cases[] = {
        {"<10.0.0.5:9618>", "10.0.0.5", 9618},
        {"<[::1]:9618>", "::1", 9618},
        {"[fe80::1]:9618", "fe80::1", 9618},
        {"alice@node7.example.org", "node7.example.org", -1},
        {"alice@", nullptr, -1},
        {"<10.0.0.5>", "10.0.0.5", -1},
        {"<10.0.0.5:-1>", "10.0.0.5", -1},
        {"<10.0.0.5:99999>", "10.0.0.5", -1},
        {"<[::1:9618>", "", -1},
        {"", nullptr, -1},
    };
    for (const Case& c : cases) {
        char* host = host_from_address(c.text);
        if (c.host) {
            EXPECT_STREQ(host, c.host) << c.text;
        } else {
            EXPECT_EQ(host, nullptr) << c.text;
        }
        // The host is the caller's to free; for the null cases free() does nothing.
        free(host);
        EXPECT_EQ(port_from_address(c.text), c.port) << c.text;
    }
    EXPECT_EQ(host_from_address(nullptr), nullptr);
    EXPECT_EQ(port_from_address(nullptr), -1);

    MyString ip("untouched");
    EXPECT_TRUE(contact_text_to_ip_text("<[::1]:9618>", ip));
    EXPECT_STREQ(ip.c_str(), "::1");
    EXPECT_FALSE(contact_text_to_ip_text("<node7:9618>", ip));
    // A host name is not an IP text: the call fails and leaves the earlier result in place.
    EXPECT_STREQ(ip.c_str(), "::1");
}

TEST(ContactUtils, SinfulCheckAcceptsNumericContactsOnly) {
    // A named string, because the table keeps only its c_str() and the text must outlive the loop.
    // Its host is 65 characters long, more than a numeric address takes.
    const std::string long_v6 = "<[" + std::string(65, 'a') + "]:9618>";
    struct Case {
        const char* text;
        int valid;
        int port;
    };
    const Case cases[] = {
        {"<10.0.0.5:9618>", 1, 9618}, {"<[::1]:9618?sock=x>", 1, 9618}, {"<node7:9618>", 0, 0},
        {"<10.0.0.5>", 0, 0},         {"<10.0.0.5:9618", 0, 0},         {"10.0.0.5:9618>", 0, 0},
        {"<[::1:9618>", 0, 0},        {"<[zz::1]:9618>", 0, 0},         {"<10.0.0:9618>", 0, 0},
        {long_v6.c_str(), 0, 0},
    };
    for (const Case& c : cases) {
        // Unlike the readers above, this check wants the whole form: both angle brackets, a
        // numeric host and a port. port_from_sinful returns 0 for a text that fails it, where
        // port_from_address returns -1.
        EXPECT_EQ(is_valid_sinful(c.text), c.valid) << c.text;
        EXPECT_EQ(port_from_sinful(c.text), c.port) << c.text;
    }
    EXPECT_EQ(is_valid_sinful(nullptr), 0);
}

TEST(ContactUtils, HostsInDomains) {
    struct Case {
        const char* host;
        const char* domain;
        int in;
    };
    // The domain has to match from a label boundary, so "badexample.org" is not in "example.org".
    // A leading dot on the domain changes nothing, case is ignored, and a host equal to the domain
    // is inside it.
    const Case cases[] = {
        {"node7.example.org", "example.org", 1},
        {"node7.badexample.org", "example.org", 0},
        {"node7.example.org", ".example.org", 1},
        {"EXAMPLE.org", "example.ORG", 1},
        {"org", "example.org", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(host_in_domain(c.host, c.domain), c.in) << c.host << " " << c.domain;
    // A null name equals nothing and gives 0.
    EXPECT_EQ(same_host(nullptr, "a"), 0);
    EXPECT_EQ(same_host("node7", "node7"), 1);
}

TEST(ContactUtils, DottedIpv4WithWildcards) {
    struct Case {
        const char* text;
        bool wildcard;
        int ok;
        unsigned char address[4];
        unsigned char mask[4];
    };
    const Case cases[] = {
        {"10.*", true, 1, {10, 255, 255, 255}, {255, 0, 0, 0}},
        {"10.0.*", true, 1, {10, 0, 255, 255}, {255, 255, 0, 0}},
        {"10.0.0.1", false, 1, {10, 0, 0, 1}, {255, 255, 255, 255}},
        {"10.0.0", false, 0, {}, {}},
        {"10.0.0", true, 1, {10, 0, 0, 255}, {255, 255, 255, 0}},
        {"10.0.0.256", false, 0, {}, {}},
        {"10..0.1", false, 0, {}, {}},
        {"10.0.0.1.2", true, 0, {}, {}},
        {"10.a.0.1", false, 0, {}, {}},
        {"", true, 0, {}, {}},
        {"1000.0.0.1", false, 0, {}, {}},
        {"192.168.100.100.", false, 0, {}, {}},
    };
    for (const Case& c : cases) {
        unsigned char address[4] = {}, mask[4] = {};
        EXPECT_EQ(parse_ipv4_dotted(c.text, address, mask, c.wildcard), c.ok) << c.text;
        if (!c.ok) continue;
        // Built from a pointer range, the strings keep zero octets, which a C string would end at.
        EXPECT_EQ(std::string(address, address + 4), std::string(c.address, c.address + 4)) << c.text;
        EXPECT_EQ(std::string(mask, mask + 4), std::string(c.mask, c.mask + 4)) << c.text;
    }
    // Both outputs may be null when only the verdict is wanted.
    EXPECT_EQ(parse_ipv4_dotted("10.0.0.1", nullptr, nullptr, false), 1);
}

TEST(ContactUtils, LocalAddressOfADescriptor) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // The bind left the port at 0, so the kernel chose one; it has to be read back to build the
    // expected text.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string expected = "<127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ">";
    EXPECT_EQ(std::string(socket_ip_string(fd)), expected);
    const sockaddr_in* local = local_ipv4_sockaddr(fd);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    close(fd);
    // On a closed descriptor the two calls report failure differently: an empty string here, null
    // below. No descriptor may be opened in between, or its number could be this one again.
    EXPECT_STREQ(socket_ip_string(fd), "");
    EXPECT_EQ(local_ipv4_sockaddr(fd), nullptr);

    // An IPv6 socket has no IPv4 address to give.
    int v6 = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    EXPECT_EQ(local_ipv4_sockaddr(v6), nullptr);
    close(v6);
}

namespace {

// Stands in for the system's device list: a host whose one interface has an IPv6 address. A query
// for IPv4 alone succeeds with an empty list, which is different from a failed query.
bool only_ipv6_devices(bool, bool want_ipv6, std::vector<NetworkDevice>& out) {
    out.clear();
    if (want_ipv6) out.push_back({"eth0", "2001:db8::5", true});
    return true;
}

}  // namespace

TEST(ContactUtils, WildcardAddressOnAHostWithoutIpv4FailsTheCall) {
    // Starts from the real services and replaces only the device list, so the rest goes on working
    // as usual.
    NetSeam seam = system_net_services();
    seam.list_devices = only_ipv6_devices;
    set_net_services(seam);
    // Has to follow the swap, so that the local host is looked up again through the replaced list.
    reset_local_hostname();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The address stays zero, which is INADDR_ANY. The socket then has no address of its own to
    // report, and this host has no IPv4 address to put in its place, so the call gives null.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(local_ipv4_sockaddr(fd), nullptr);
    close(fd);
    // Clears what was learned from the made-up device list before the real services return, so
    // later tests do not see it.
    reset_local_hostname();
    reset_net_services();
}
