// Host identification and the resolver wrappers, run against a fake resolver
// and device list and a fake clock: interface ranking and the drop rules,
// the interface check's errors, the NO_DNS rule, retries without real
// waits, answer order, slow-lookup logging and port ranges.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../log/debug_log_fixture.h"
#include "platform/host_name.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/net/resolver.h"

namespace {

// What the fake resolver answers for one name.
struct FakeAnswer {
    // Returned by the lookup when it is not 0, once fail_times is used up; the addresses are then
    // ignored.
    int rc = 0;
    std::vector<std::string> addresses;  // numeric texts, in resolver order
    std::string canonical;
    int seconds = 0;                // how far the lookup moves the fake clock
    int fail_times = 0;             // answers EAI_AGAIN this many times first
    bool odd_family_first = false;  // leads with an entry of another family
};

// State behind the fake network functions below. A test fills answers, devices, reverse and
// aliases; the functions note in the other fields what they were asked, so a test can also prove
// that no lookup took place.
struct FakeNet {
    std::map<std::string, FakeAnswer> answers;
    std::vector<NetworkDevice> devices;
    std::map<std::string, std::string> reverse;  // address text -> name
    std::map<std::string, std::vector<std::string>> aliases;
    std::vector<std::string> lookups;
    std::vector<int> sleeps_ms;
    // Family in the hints of the latest lookup, or -1 if it came without hints.
    int families_hint = -1;
    // Families wanted by the latest device query. Both stay false if the devices were never
    // consulted.
    bool asked_v4 = false, asked_v6 = false;
    // Entries built by make_entry and not yet released. TearDown expects 0, which catches an
    // answer that was leaked.
    int live_entries = 0;
};

// The network functions are installed as plain function pointers with no context argument, so they
// reach the running test's FakeNet through this pointer. It is set in SetUp and cleared in
// TearDown; they must not be called outside that span.
FakeNet* g_fake = nullptr;

// Leaves fail_times and odd_family_first at their defaults; tests that need them set them on the
// result.
FakeAnswer ans(int rc, std::vector<std::string> addresses = {}, std::string canonical = "", int seconds = 0) {
    FakeAnswer a;
    a.rc = rc;
    a.addresses = std::move(addresses);
    a.canonical = std::move(canonical);
    a.seconds = seconds;
    return a;
}

// Builds one answer entry from raw address bytes in network order, 4 for IPv4 and 16 for IPv6. The
// entry and its address are separate zeroed allocations, so the link and the canonical name start
// as null and fake_freeaddrinfo can release each part with free.
addrinfo* make_entry(int family, const void* raw) {
    auto* e = static_cast<addrinfo*>(calloc(1, sizeof(addrinfo)));
    e->ai_family = family;
    e->ai_socktype = SOCK_STREAM;
    if (family == AF_INET) {
        auto* sin = static_cast<sockaddr_in*>(calloc(1, sizeof(sockaddr_in)));
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, raw, 4);
        e->ai_addr = reinterpret_cast<sockaddr*>(sin);
        e->ai_addrlen = sizeof(sockaddr_in);
    } else if (family == AF_INET6) {
        auto* sin6 = static_cast<sockaddr_in6*>(calloc(1, sizeof(sockaddr_in6)));
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, raw, 16);
        e->ai_addr = reinterpret_cast<sockaddr*>(sin6);
        e->ai_addrlen = sizeof(sockaddr_in6);
    } else {
        // For another family just the family number matters; raw is not read.
        e->ai_addr = static_cast<sockaddr*>(calloc(1, sizeof(sockaddr)));
        e->ai_addr->sa_family = static_cast<sa_family_t>(family);
        e->ai_addrlen = sizeof(sockaddr);
    }
    ++g_fake->live_entries;
    return e;
}

// Stands in for getaddrinfo. The request is noted first, then the clock moves, and then a failure
// or a list is returned, so refused lookups are counted and timed too.
int fake_getaddrinfo(const char* node, const char*, const addrinfo* hints, addrinfo** result) {
    g_fake->lookups.push_back(node ? node : "");
    g_fake->families_hint = hints ? hints->ai_family : -1;
    auto it = g_fake->answers.find(node ? node : "");
    if (it == g_fake->answers.end()) return EAI_NONAME;
    FakeAnswer& a = it->second;
    // Moves the clock before any return for a known name, so a failure can also be slow. With
    // retries, each attempt adds the seconds again.
    testclock::now() += a.seconds;
    // Counts down in the stored answer, so the state lasts from call to call. With fail_times 2,
    // two calls return EAI_AGAIN and the third gets the real answer.
    if (a.fail_times > 0) {
        --a.fail_times;
        return EAI_AGAIN;
    }
    if (a.rc != 0) return a.rc;
    addrinfo* head = nullptr;
    // Points at the link to fill next: head at first, then the last entry's ai_next. Entries are
    // thus appended in order without a special case for the first.
    addrinfo** tail = &head;
    if (a.odd_family_first) {
        unsigned char none[4] = {};
        *tail = make_entry(AF_APPLETALK, none);
        tail = &(*tail)->ai_next;
    }
    for (const std::string& text : a.addresses) {
        unsigned char raw[16];
        // A colon marks the text as IPv6; raw has 16 bytes and so fits either family.
        int family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        EXPECT_EQ(inet_pton(family, text.c_str(), raw), 1) << text;
        *tail = make_entry(family, raw);
        tail = &(*tail)->ai_next;
    }
    // The name goes on the first entry, as the real resolver does. When odd_family_first is set,
    // that is the foreign entry, so a caller that drops it has to save the name.
    if (head && !a.canonical.empty()) head->ai_canonname = strdup(a.canonical.c_str());
    *result = head;
    // An answer with rc 0 but no addresses is reported as an unknown name, never as success with
    // an empty list.
    return head ? 0 : EAI_NONAME;
}

void fake_freeaddrinfo(addrinfo* list) {
    while (list) {
        // The link must be read before the entry that holds it is freed.
        addrinfo* next = list->ai_next;
        free(list->ai_addr);
        free(list->ai_canonname);
        free(list);
        --g_fake->live_entries;
        list = next;
    }
}

const char* fake_strerror(int code) { return code == EAI_NONAME ? "no such name" : "resolver trouble"; }

// Finds the name by the address's numeric text. A name longer than the caller's buffer is cut to
// fit, with its terminator.
int fake_getnameinfo(const sockaddr* sa, socklen_t, char* host, socklen_t len) {
    std::string text = varkel_sockaddr(sa).ip_text().toStdString();
    auto it = g_fake->reverse.find(text);
    if (it == g_fake->reverse.end()) return EAI_NONAME;
    snprintf(host, len, "%s", it->second.c_str());
    return 0;
}

// Knows just the names in aliases and gives the queried name back as the official one. The address
// list is left as it came.
bool fake_host_entry(const char* name, std::string& official, std::vector<std::string>& aliases,
                     std::vector<varkel_sockaddr>&) {
    auto it = g_fake->aliases.find(name);
    if (it == g_fake->aliases.end()) return false;
    official = name;
    aliases = it->second;
    return true;
}

bool fake_devices(bool want_v4, bool want_v6, std::vector<NetworkDevice>& out) {
    g_fake->asked_v4 = want_v4;
    g_fake->asked_v6 = want_v6;
    for (const NetworkDevice& d : g_fake->devices) {
        bool v6 = d.address.find(':') != std::string::npos;
        // A device without an address has no family to filter by, so it passes whatever is wanted.
        // The rule that skips unusable addresses can then be tested.
        if ((v6 && want_v6) || (!v6 && want_v4) || d.address.empty()) out.push_back(d);
    }
    return true;
}

// Records the wait without moving the fake clock, so retries take no time at all.
void fake_sleep(int ms) { g_fake->sleeps_ms.push_back(ms); }

// What the timing hook received, in order. It is a global because the hook is a plain function;
// SetUp empties it.
std::vector<std::pair<NameResolveProbe, double>> recorded;
void record_lookup(NameResolveProbe probe, double seconds) { recorded.emplace_back(probe, seconds); }

// Replaces the resolver, the device list, the sleep and the system's host name around each test.
// Log lines go to a memory buffer, which logged() searches.
class HostIdentityTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        // Must come before the network functions are installed, since they use this pointer
        // unchecked.
        g_fake = &fake_;
        // Starts from the services now in force and changes the sleep alone, so the rest of the
        // clock stays as it was.
        ClockSeam clock = clock_services();
        clock.sleep_ms = fake_sleep;
        set_clock_services(clock);
        set_net_services(NetSeam{fake_getaddrinfo, fake_freeaddrinfo, fake_strerror, fake_getnameinfo, fake_host_entry,
                                 fake_devices});
        recorded.clear();
        previous_recorder_ = set_name_resolve_hook(record_lookup);
        // The identified host name outlives a test, so it is forgotten here and again in TearDown.
        reset_local_hostname();
        platform::set_host_name_for_testing("node7");
        install_buffer(0);
    }
    void TearDown() override {
        reset_local_hostname();
        reset_net_services();
        set_name_resolve_hook(previous_recorder_);
        platform::set_host_name_for_testing("");
        // The test's own address holders have gone out of scope by now, so an entry still alive
        // means an answer that was not released. The check needs g_fake's state and so precedes
        // clearing the pointer.
        EXPECT_EQ(fake_.live_entries, 0) << "lookup answers not released";
        g_fake = nullptr;
        DebugLogTest::TearDown();
    }
    void set(const char* key, const char* value) { param_table_set(key, value); }
    // Searches the whole buffer, so a line from an earlier case of the same test matches too. A
    // test that must tell its cases apart has to reinstall the buffer, as PortRanges does.
    bool logged(const std::string& text) { return buffer_text().find(text) != std::string::npos; }
    static std::vector<std::string> texts(const std::vector<varkel_sockaddr>& addrs) {
        std::vector<std::string> out;
        for (const varkel_sockaddr& a : addrs) out.push_back(a.ip_text().toStdString());
        return out;
    }

    FakeNet fake_;
    NameResolveRecorder previous_recorder_ = nullptr;
};

// One loopback address, one private IPv4 and one public IPv6. The last ranks highest, so "*"
// chooses 2001:db8::5 as best while v4 is still 10.1.2.3.
const std::vector<NetworkDevice> kLoEthEth = {
    {"lo", "127.0.0.1", true}, {"eth0", "10.1.2.3", true}, {"eth1", "2001:db8::5", true}};

TEST_F(HostIdentityTest, ChoosesInterfacesByRank) {
    struct Case {
        const char* what;
        std::vector<NetworkDevice> devices;
        const char* pattern;
        const char* enable_v4;
        const char* enable_v6;
        bool ok;
        // Expected texts; an empty one means no address of that kind. The best address is one of
        // the other two.
        const char *v4, *v6, *best;
    };
    const Case cases[] = {
        {"all devices", kLoEthEth, "*", nullptr, nullptr, true, "10.1.2.3", "2001:db8::5", "2001:db8::5"},
        {"by device name", kLoEthEth, "eth0", nullptr, nullptr, true, "10.1.2.3", "", "10.1.2.3"},
        {"by address wildcard, any case", kLoEthEth, "LO, 10.1.*", nullptr, nullptr, true, "10.1.2.3", "", "10.1.2.3"},
        {"loopback IPv4 dropped beside public IPv6",
         {{"lo", "127.0.0.1", true}, {"eth1", "2001:db8::5", true}},
         "*",
         "auto",
         nullptr,
         true,
         "",
         "2001:db8::5",
         "2001:db8::5"},
        {"loopback IPv4 kept when IPv4 is asked for",
         {{"lo", "127.0.0.1", true}, {"eth1", "2001:db8::5", true}},
         "*",
         "true",
         nullptr,
         true,
         "127.0.0.1",
         "2001:db8::5",
         "2001:db8::5"},
        {"link-local IPv6 dropped beside private IPv4",
         {{"eth1", "fe80::1", true}, {"eth0", "192.168.1.4", true}},
         "*",
         nullptr,
         nullptr,
         true,
         "192.168.1.4",
         "",
         "192.168.1.4"},
        {"link-local IPv6 kept when IPv6 is asked for",
         {{"eth1", "fe80::1", true}, {"eth0", "192.168.1.4", true}},
         "*",
         nullptr,
         "TRUE",
         true,
         "192.168.1.4",
         "fe80::1",
         "192.168.1.4"},
        {"both low: nothing dropped",
         {{"lo", "127.0.0.1", true}, {"lo", "::1", true}},
         "*",
         nullptr,
         nullptr,
         true,
         "127.0.0.1",
         "::1",
         "127.0.0.1"},
        {"an up device beats a better down one",
         {{"wan", "203.0.113.7", false}, {"lan", "10.0.0.1", true}},
         "*",
         nullptr,
         nullptr,
         true,
         "10.0.0.1",
         "",
         "10.0.0.1"},
        {"ties keep the earlier device",
         {{"a", "10.0.0.1", true}, {"b", "10.0.0.2", true}},
         "*",
         nullptr,
         nullptr,
         true,
         "10.0.0.1",
         "",
         "10.0.0.1"},
        {"IPv6 turned off", kLoEthEth, "*", nullptr, "false", true, "10.1.2.3", "", "10.1.2.3"},
        {"unusable address skipped",
         {{"tun0", "", true}, {"eth0", "10.1.2.3", true}},
         "*",
         nullptr,
         nullptr,
         true,
         "10.1.2.3",
         "",
         "10.1.2.3"},
        {"an address given outright", {}, "192.168.1.10", nullptr, nullptr, true, "192.168.1.10", "", "192.168.1.10"},
        {"nothing matches", kLoEthEth, "wlan*", nullptr, nullptr, false, "", "", ""},
    };
    for (const Case& c : cases) {
        // Settings from the previous case would otherwise carry over, since a null entry means the
        // setting is not made.
        param_table_clear();
        if (c.enable_v4) set("ENABLE_IPV4", c.enable_v4);
        if (c.enable_v6) set("ENABLE_IPV6", c.enable_v6);
        fake_.devices = c.devices;
        // The start value shows that the function clears what it does not find: the failing row
        // expects three empty texts, not "x".
        std::string v4 = "x", v6 = "x", best = "x";
        EXPECT_EQ(network_interface_to_ip("NETWORK_INTERFACE", c.pattern, v4, v6, best), c.ok) << c.what;
        EXPECT_EQ(v4, c.v4) << c.what;
        EXPECT_EQ(v6, c.v6) << c.what;
        EXPECT_EQ(best, c.best) << c.what;
    }
    // These lines come from different rows of the table; the buffer has collected them all. The
    // tun0 line, for example, belongs to the row with an unusable address.
    EXPECT_TRUE(logged("NETWORK_INTERFACE=192.168.1.10, so choosing IP 192.168.1.10\n"));
    EXPECT_TRUE(logged("Ignoring network interface tun0 () because it does not have a useable IP address.\n"));
    EXPECT_TRUE(
        logged("Ignoring network interface lo (127.0.0.1) because it does not match NETWORK_INTERFACE=eth0.\n"));
    EXPECT_TRUE(
        logged("NETWORK_INTERFACE=* matches lo 127.0.0.1, eth0 10.1.2.3, eth1 2001:db8::5, choosing IP "
               "2001:db8::5\n"));
    EXPECT_TRUE(logged("Failed to convert NETWORK_INTERFACE=wlan* to an IP address.\n"));
}

// Each row but the last two breaks one rule and expects that rule's code and message on top of the
// error stack.
TEST_F(HostIdentityTest, InterfaceCheckErrors) {
    struct Case {
        const char* enable_v4;
        const char* enable_v6;
        const char* pattern;
        int code;  // 0: accepted
        const char* message;
    };
    // Row 3 asks for IPv4 but names eth1, which has just an IPv6 address. Rows 7 and 8 name an
    // address outright, which is taken although its family is turned off, and then reported. The
    // last row shows that 1 and 0 are read as true and false.
    const Case cases[] = {
        {"false", "false", "*", 1, "ENABLE_IPV4 and ENABLE_IPV6 are both false."},
        {nullptr, nullptr, "wlan0", 2, "Failed to determine my IP address using NETWORK_INTERFACE=wlan0"},
        {"true", nullptr, "eth1", 3,
         "ENABLE_IPV4 is TRUE, but no IPv4 address was detected.  Ensure that your NETWORK_INTERFACE parameter is "
         "not set to an IPv6 address."},
        {"maybe", nullptr, "*", 4, "ENABLE_IPV4 is 'maybe', must be 'true', 'false', or 'auto'."},
        {nullptr, "true", "eth0", 5,
         "ENABLE_IPV6 is TRUE, but no IPv6 address was detected.  Ensure that your NETWORK_INTERFACE parameter is "
         "not set to an IPv4 address."},
        {"Auto", "sometimes", "*", 6, "ENABLE_IPV6 is 'sometimes', must be 'true', 'false', or 'auto'."},
        {"false", nullptr, "10.1.2.3", 7,
         "ENABLE_IPV4 is false, yet we found an IPv4 address.  Ensure that NETWORK_INTERFACE is set "
         "appropriately."},
        {nullptr, "false", "2001:db8::5", 8,
         "ENABLE_IPV6 is false, yet we found an IPv6 address.  Ensure that NETWORK_INTERFACE is set "
         "appropriately."},
        {"AUTO", "auto", "*", 0, ""},
        {"1", "0", "*", 0, ""},
    };
    fake_.devices = kLoEthEth;
    for (const Case& c : cases) {
        param_table_clear();
        if (c.enable_v4) set("ENABLE_IPV4", c.enable_v4);
        if (c.enable_v6) set("ENABLE_IPV6", c.enable_v6);
        set("NETWORK_INTERFACE", c.pattern);
        ErrorStack errors;
        EXPECT_EQ(init_network_interfaces(errors), c.code == 0) << c.code;
        if (c.code == 0) {
            EXPECT_TRUE(errors.isEmpty()) << c.pattern;
            // An accepted row has no error entry to inspect.
            continue;
        }
        EXPECT_EQ(errors.codeAt(0), c.code);
        EXPECT_STREQ(errors.subsystemAt(0), "init_network_interfaces");
        EXPECT_STREQ(errors.messageAt(0), c.message);
    }
}

TEST_F(HostIdentityTest, IdentifiesHostNames) {
    struct Case {
        const char* network_hostname;  // null: the system's name "node7"
        const char* domain;
        // Null and empty both mean that the resolver gives no canonical name.
        const char* canonical;  // the resolver's canonical name for node7
        const char *shortname, *full;
    };
    // A domain is added just to a name without a dot, and works with or without its own leading
    // dot: "node7" becomes "node7.example.net" both ways. Without a domain or a canonical name,
    // the full name stays "node7".
    const Case cases[] = {
        {"node7.example.net", nullptr, nullptr, "node7", "node7.example.net"},
        {"node7", ".example.net", nullptr, "node7", "node7.example.net"},
        {"node7", "example.net", nullptr, "node7", "node7.example.net"},
        {"node7", nullptr, nullptr, "node7", "node7"},
        {nullptr, nullptr, "node7.cluster.example", "node7", "node7.cluster.example"},
        {nullptr, "example.net", "", "node7", "node7.example.net"},
    };
    fake_.devices = kLoEthEth;
    for (const Case& c : cases) {
        param_table_clear();
        // Without this the name found for the previous case would be returned again.
        reset_local_hostname();
        fake_.lookups.clear();
        if (c.network_hostname) set("NETWORK_HOSTNAME", c.network_hostname);
        if (c.domain) set("DEFAULT_DOMAIN_NAME", c.domain);
        fake_.answers["node7"] = ans(0, {"10.1.2.3"}, c.canonical ? c.canonical : "");
        // This call performs the identification, so it must stay ahead of local_full_hostname,
        // which until then answers with the platform's name.
        EXPECT_STREQ(local_short_hostname().c_str(), c.shortname);
        EXPECT_STREQ(local_full_hostname().c_str(), c.full);
        // A configured name is taken as it is, without asking the resolver.
        EXPECT_EQ(fake_.lookups.size(), c.network_hostname ? 0u : 1u);
    }
    // The identity of the last case is still in force. Its primary address is the best-ranked one,
    // the IPv6 address of eth1.
    EXPECT_STREQ(local_ip_address(CP_PRIMARY).ip_text().c_str(), "2001:db8::5");
    EXPECT_STREQ(local_ip_address(CP_IPV4).ip_text().c_str(), "10.1.2.3");
    EXPECT_STREQ(local_ipv4_text(), "10.1.2.3");
    EXPECT_STREQ(local_ip_address(CP_IPV6).ip_text().c_str(), "2001:db8::5");
    EXPECT_TRUE(
        logged("I am: hostname: node7, fully qualified doman name: node7.example.net, IP: 2001:db8::5, IPv4: "
               "10.1.2.3, IPv6: 2001:db8::5\n"));
}

// An address in NETWORK_INTERFACE is used as given, even though no device in the list has it.
TEST_F(HostIdentityTest, GivenAddressIsPrimaryAndStandsInForWildcards) {
    set("NETWORK_HOSTNAME", "node7");
    set("NETWORK_INTERFACE", "192.168.1.10");
    fake_.devices = kLoEthEth;
    ASSERT_TRUE(discover_local_hostname());
    EXPECT_STREQ(local_ip_address(CP_PRIMARY).ip_text().c_str(), "192.168.1.10");
    EXPECT_STREQ(local_ip_address(CP_IPV4).ip_text().c_str(), "192.168.1.10");
    // No IPv6 address: the primary one answers.
    EXPECT_STREQ(local_ip_address(CP_IPV6).ip_text().c_str(), "192.168.1.10");
    // The flags are set by fake_devices, so both being false proves it was never called.
    EXPECT_FALSE(fake_.asked_v4 || fake_.asked_v6) << "devices consulted although the address was given";

    varkel_sockaddr any;
    ASSERT_TRUE(any.from_ip_string("0.0.0.0"));
    any.assign_port(9618);
    EXPECT_STREQ(any.contact_text().c_str(), "<192.168.1.10:9618>");
    EXPECT_STREQ(any.contact_text_as_is().c_str(), "<0.0.0.0:9618>");
    EXPECT_STREQ(any.ip_text_or_local().c_str(), "192.168.1.10");
}

TEST_F(HostIdentityTest, LowerLayersReportTheIdentifiedName) {
    set("NETWORK_HOSTNAME", "node7.example.net");
    set("NETWORK_INTERFACE", "10.1.2.3");
    // Before identification the platform's name stands in.
    EXPECT_STREQ(local_full_hostname().c_str(), "node7");
    ASSERT_TRUE(discover_local_hostname());
    EXPECT_STREQ(local_full_hostname().c_str(), "node7.example.net");
    reset_local_hostname();
    EXPECT_STREQ(local_full_hostname().c_str(), "node7");
}

TEST_F(HostIdentityTest, RetriesTryAgainWithoutRealWaits) {
    struct Case {
        int fail_times;
        int rc;
        size_t lookups;
        size_t sleeps;
        const char* full;
        const char* log;
    };
    // Two temporary failures need 3 lookups and 2 waits. With 25 failures the limit of 20 tries is
    // reached, and there is no wait after the last, hence 19. EAI_FAIL is permanent, so one lookup
    // is enough. Both failing rows fall back to the plain system name.
    const Case cases[] = {
        {2, 0, 3, 2, "node7.cluster.example",
         "init_local_hostname_impl: ipv6_getaddrinfo() returned EAI_AGAIN for 'node7'.  Will try again after "
         "sleeping 3 seconds (try 3 of 20).\n"},
        {25, 0, 20, 19, "node7",
         "init_local_hostname_impl: ipv6_getaddrinfo() never succeeded. Giving up. Problems are likely\n"},
        {0, EAI_FAIL, 1, 0, "node7",
         "init_local_hostname_impl: ipv6_getaddrinfo() could not look up 'node7': resolver trouble (-4).  Error is "
         "not recoverable; giving up.  Problems are likely.\n"},
    };
    fake_.devices = kLoEthEth;
    for (const Case& c : cases) {
        reset_local_hostname();
        fake_.lookups.clear();
        fake_.sleeps_ms.clear();
        FakeAnswer a = ans(c.rc, {"10.1.2.3"}, "node7.cluster.example");
        // The count is used up by the lookups, so each case stores a fresh answer.
        a.fail_times = c.fail_times;
        fake_.answers["node7"] = a;
        // A failed lookup does not fail the identification.
        EXPECT_TRUE(discover_local_hostname());
        EXPECT_EQ(fake_.lookups.size(), c.lookups);
        // Each recorded wait must be exactly 3000 milliseconds, the 3 seconds named in the log
        // line.
        EXPECT_EQ(fake_.sleeps_ms, std::vector<int>(c.sleeps, 3000));
        EXPECT_STREQ(local_full_hostname().c_str(), c.full);
        EXPECT_TRUE(logged(c.log)) << c.log;
    }
}

// Under NO_DNS a host name is its address written with dashes plus the default domain, so both
// directions are plain text work. The later parts change NETWORK_INTERFACE, COLLECTOR_HOST and the
// domain step by step, each building on the settings left before it.
TEST_F(HostIdentityTest, NoDnsRuleBothWays) {
    set("NO_DNS", "true");
    set("DEFAULT_DOMAIN_NAME", "example.net");
    struct Case {
        const char* name;
        const char* address;  // "" : no address
    };
    const Case to_address[] = {
        {"10-0-0-5.example.net", "10.0.0.5"},
        {"fe80--1.example.net", "fe80::1"},
        {"0--1.example.net", "::1"},
        {"2001-db8-0-0-0-0-0-5.example.net", "2001:db8::5"},
        {"10-0-0-5", "10.0.0.5"},
        {"node7.example.net", ""},
        {"10-0-0-5.other.org", ""},
    };
    for (const Case& c : to_address) {
        EXPECT_STREQ(no_dns_name_to_address(c.name).ip_text().c_str(), c.address) << c.name;
    }
    // For ::1 a zero is put in front, giving "0--1", because a host name label must not begin with
    // a dash.
    const Case to_name[] = {
        {"10-0-0-5.example.net", "10.0.0.5"},
        {"fe80--1.example.net", "fe80::1"},
        {"0--1.example.net", "::1"},
    };
    for (const Case& c : to_name) {
        varkel_sockaddr a;
        ASSERT_TRUE(a.from_ip_string(c.address));
        EXPECT_STREQ(no_dns_address_to_name(a).c_str(), c.name) << c.address;
        EXPECT_STREQ(short_name_of_address(a).c_str(), c.name) << c.address;
        // Converting back gives the address again.
        EXPECT_EQ(no_dns_name_to_address(c.name), a) << c.name;
    }

    // Under NO_DNS nothing asks the resolver.
    fake_.answers["node7"] = ans(0, {"10.9.9.9"}, "node7.cluster.example");
    EXPECT_EQ(texts(resolve_host_addresses("10-0-0-5.example.net")), std::vector<std::string>{"10.0.0.5"});
    // The fake resolver does have an answer for node7, so an empty result shows it was not asked.
    EXPECT_TRUE(resolve_host_addresses("node7").empty());
    MyString fqdn;
    varkel_sockaddr addr;
    // A name without a domain gets the default one added, and its address is read from the dashes.
    // The address is used again below.
    EXPECT_TRUE(full_name_and_ip_of_host("10-0-0-5", fqdn, addr));
    EXPECT_STREQ(fqdn.c_str(), "10-0-0-5.example.net");
    EXPECT_STREQ(full_name_of_host("node7").c_str(), "node7.example.net");
    EXPECT_TRUE(hostname_matches_address("10-0-0-5.example.net", addr));
    EXPECT_TRUE(fake_.lookups.empty());

    // The host name comes from the chosen interface address.
    fake_.devices = kLoEthEth;
    set("NETWORK_INTERFACE", "eth0");
    char buf[64];
    ASSERT_EQ(varkel_gethostname(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "10-1-2-3.example.net");
    // The name "10-1-2-3.example.net" has 20 characters and needs 21 bytes with its terminator, so
    // this buffer is one byte short. The call must fail, not cut the name.
    char small[20];
    EXPECT_EQ(varkel_gethostname(small, sizeof(small)), -1);
    set("NETWORK_INTERFACE", "wlan0");
    EXPECT_EQ(varkel_gethostname(buf, sizeof(buf)), -1);
    EXPECT_TRUE(logged("NO_DNS: network_interface_to_ip() failed\n"));
    set("NETWORK_INTERFACE", "eth0");
    ASSERT_TRUE(discover_local_hostname());
    EXPECT_STREQ(local_full_hostname().c_str(), "10-1-2-3.example.net");
    EXPECT_STREQ(local_short_hostname().c_str(), "10-1-2-3");
    EXPECT_TRUE(fake_.lookups.empty());

    // Without NETWORK_INTERFACE: the local address a UDP socket would use
    // towards the collector, else the system's name resolved directly.
    set("NETWORK_INTERFACE", "");
    set("COLLECTOR_HOST", "127.0.0.1:9618");
    ASSERT_EQ(varkel_gethostname(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "127-0-0-1.example.net");
    EXPECT_TRUE(fake_.lookups.empty());
    param_table_set("COLLECTOR_HOST", "");
    ASSERT_EQ(varkel_gethostname(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "10-9-9-9.example.net");
    EXPECT_EQ(fake_.lookups, std::vector<std::string>{"node7"});
    EXPECT_TRUE(logged("NO_DNS: Using gethostname()='node7' to determine hostname\n"));

    // Without the domain the rule gives no name.
    param_table_set("DEFAULT_DOMAIN_NAME", "");
    // An address is still at hand here; what is missing is the domain that completes the name.
    EXPECT_EQ(varkel_gethostname(buf, sizeof(buf)), -1);
    EXPECT_TRUE(logged("NO_DNS: DEFAULT_DOMAIN_NAME must be defined in your top-level config file\n"));

    // With NO_DNS off the system's name is used whatever NETWORK_INTERFACE says.
    set("NO_DNS", "false");
    ASSERT_EQ(varkel_gethostname(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "node7");
}

TEST_F(HostIdentityTest, AnswerOrderFollowsPreference) {
    struct Case {
        const char* prefer_ipv4;
        const char* prefer_outbound;
        const char* ignore_preference;
        std::vector<std::string> order;
    };
    // The families alternate, so sorting by family and leaving the list alone give different
    // results.
    const std::vector<std::string> resolver_order = {"2001:db8::1", "10.0.0.1", "2001:db8::2", "10.0.0.2"};
    // Sorting puts one family first and keeps the resolver's order within each. IPv4 leads by
    // default; PREFER_OUTBOUND_IPV4 false puts IPv6 first. PREFER_IPV4 false on its own leaves the
    // resolver's order, and with IGNORE_DNS_PROTOCOL_PREFERENCE true it also puts IPv6 first.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, {"10.0.0.1", "10.0.0.2", "2001:db8::1", "2001:db8::2"}},
        {nullptr, "false", nullptr, {"2001:db8::1", "2001:db8::2", "10.0.0.1", "10.0.0.2"}},
        {"false", nullptr, "true", {"2001:db8::1", "2001:db8::2", "10.0.0.1", "10.0.0.2"}},
        {nullptr, nullptr, "false", resolver_order},
        {"false", nullptr, nullptr, resolver_order},
    };
    for (const Case& c : cases) {
        param_table_clear();
        if (c.prefer_ipv4) set("PREFER_IPV4", c.prefer_ipv4);
        if (c.prefer_outbound) set("PREFER_OUTBOUND_IPV4", c.prefer_outbound);
        if (c.ignore_preference) set("IGNORE_DNS_PROTOCOL_PREFERENCE", c.ignore_preference);
        FakeAnswer a = ans(0, resolver_order, "mixed.example.net");
        // The foreign entry comes first and carries the canonical name. It must be dropped, while
        // its name has to move to the first entry that is kept.
        a.odd_family_first = true;
        fake_.answers["mixed"] = a;
        AddressListHolder holder;
        ASSERT_EQ(ipv6_getaddrinfo("mixed", nullptr, holder, default_lookup_hints()), 0);
        // The canonical name is on the first entry whatever the order.
        ASSERT_NE(holder.get(), nullptr);
        ASSERT_NE(holder.get()->ai_canonname, nullptr);
        EXPECT_STREQ(holder.get()->ai_canonname, "mixed.example.net");
        std::vector<std::string> got;
        AddressListCursor cursor(holder);
        while (addrinfo* e = cursor.next()) got.push_back(varkel_sockaddr(e->ai_addr).ip_text().toStdString());
        EXPECT_EQ(got, c.order);
        // A copy shares the answer; both release it once.
        AddressListHolder copy = holder;
        EXPECT_EQ(holder.use_count(), 3);  // holder, the cursor's copy and this one
        // Starts again from the first entry; the loop above had run the cursor to its end.
        cursor.reset();
        ASSERT_NE(cursor.next(), nullptr);
        EXPECT_EQ(texts(resolve_hostname_raw("mixed")), c.order);
    }
    // Family 5 is AF_APPLETALK on Linux, the entry that odd_family_first adds.
    EXPECT_TRUE(logged("Ignoring address with family 5, which is neither IPv4 nor IPv6.\n"));
    EXPECT_TRUE(logged("DNS returned:\n"));
    EXPECT_TRUE(logged("We returned:\n"));
    EXPECT_TRUE(logged(" \t2001:db8::2\n"));
}

TEST_F(HostIdentityTest, LookupHintsFollowEnabledFamilies) {
    struct Case {
        const char *v4, *v6;
        int family;
    };
    // With one family turned off the lookup is limited to the other, and "auto" counts as on. With
    // both off the hints still name a usable family, AF_INET.
    const Case cases[] = {{nullptr, nullptr, AF_UNSPEC},
                          {"true", "false", AF_INET},
                          {"false", "auto", AF_INET6},
                          {"false", "false", AF_INET}};
    for (const Case& c : cases) {
        param_table_clear();
        if (c.v4) set("ENABLE_IPV4", c.v4);
        if (c.v6) set("ENABLE_IPV6", c.v6);
        addrinfo h = default_lookup_hints();
        EXPECT_EQ(h.ai_family, c.family);
        EXPECT_EQ(h.ai_flags, AI_CANONNAME);
        EXPECT_EQ(h.ai_socktype, SOCK_STREAM);
        EXPECT_EQ(h.ai_protocol, IPPROTO_TCP);
    }
}

// The fake clock moves 3, 1 and 3 seconds during the three lookups, which gives exact durations
// without waiting.
TEST_F(HostIdentityTest, SlowLookupsAreLoggedAndCounted) {
    fake_.answers["slow.example.net"] = ans(EAI_FAIL, {}, "", 3);
    fake_.answers["quick.example.net"] = ans(0, {"10.0.0.1"}, "", 1);
    fake_.answers["late.example.net"] = ans(0, {"10.0.0.2"}, "", 3);
    AddressListHolder h;
    EXPECT_EQ(ipv6_getaddrinfo("slow.example.net", nullptr, h, default_lookup_hints()), EAI_FAIL);
    EXPECT_TRUE(
        logged("WARNING: Saw slow DNS query, which may impact entire system: getaddrinfo(slow.example.net) "
               "took 3.000000 seconds.\n"));
    EXPECT_FALSE(logged("quick.example.net) took"));
    EXPECT_EQ(ipv6_getaddrinfo("quick.example.net", nullptr, h, default_lookup_hints()), 0);
    EXPECT_EQ(ipv6_getaddrinfo("late.example.net", nullptr, h, default_lookup_hints()), 0);
    // Each lookup reports twice: first under kAll, then under one of kFail, kFast or kSlow.
    // Failure goes before speed, so the 3 seconds of slow.example.net count as kFail and not as
    // kSlow.
    const std::vector<std::pair<NameResolveProbe, double>> expected = {
        {NameResolveProbe::kAll, 3.0},  {NameResolveProbe::kFail, 3.0}, {NameResolveProbe::kAll, 1.0},
        {NameResolveProbe::kFast, 1.0}, {NameResolveProbe::kAll, 3.0},  {NameResolveProbe::kSlow, 3.0}};
    EXPECT_EQ(recorded, expected);
}

TEST_F(HostIdentityTest, RefusesInvalidDnsNames) {
    // The same address twice, for the check further down that duplicates are removed.
    fake_.answers["host-1.example.net"] = ans(0, {"10.0.0.1", "10.0.0.1"});
    struct Case {
        const char* name;
        bool valid;
    };
    // Refused are empty labels, a trailing dot, underscores, spaces and other signs. "unknown" is
    // well formed, so it passes the check although the resolver has no answer for it.
    const Case cases[] = {
        {"bad..name", false},         {"name.", false},  {"", false},
        {"under_score", false},       {"a b", false},    {"x;rm", false},
        {"host-1.example.net", true}, {"unknown", true},
    };
    for (const Case& c : cases) {
        fake_.lookups.clear();
        std::vector<varkel_sockaddr> got = resolve_hostname_raw(c.name);
        // A refused name must not reach the resolver at all; a valid one is asked for exactly
        // once.
        EXPECT_EQ(fake_.lookups.size(), c.valid ? 1u : 0u) << c.name;
        std::string line = std::string("resolve_hostname_raw(): argument '") + c.name +
                           "' is not a valid DNS name, returning no addresses.\n";
        // The complaint must appear for refused names and be absent for valid ones, so it is
        // compared and not just searched for.
        EXPECT_EQ(logged(line), !c.valid) << c.name;
        if (!c.valid) {
            EXPECT_TRUE(got.empty());
        }
    }
    // Each address once.
    EXPECT_EQ(texts(resolve_hostname_raw("host-1.example.net")), std::vector<std::string>{"10.0.0.1"});
    // The code -2 is EAI_NONAME, returned for the valid name without an answer.
    EXPECT_TRUE(logged("ipv6_getaddrinfo() could not look up unknown: no such name (-2)\n"));
}

TEST_F(HostIdentityTest, NamesOfAddresses) {
    set("DEFAULT_DOMAIN_NAME", "example.net");
    fake_.reverse["10.0.0.1"] = "web";
    fake_.aliases["web"] = {"www.example.net", "stale.example.net"};
    fake_.answers["web"] = ans(0, {"10.0.0.1"});
    // The matching address is second in the list, so the check has to look beyond the first one.
    fake_.answers["www.example.net"] = ans(0, {"10.0.0.9", "10.0.0.1"});
    fake_.answers["stale.example.net"] = ans(0, {"10.0.0.2"});
    varkel_sockaddr a;
    ASSERT_TRUE(a.from_ip_string("10.0.0.1"));
    std::vector<MyString> names = host_names_with_aliases(a);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_STREQ(names[0].c_str(), "web");
    EXPECT_STREQ(names[1].c_str(), "www.example.net");
    EXPECT_TRUE(logged("WARNING: forward resolution of stale.example.net doesn't match 10.0.0.1!\n"));
    // The first name with a dot is the full one; "web" comes earlier in the list but has none.
    EXPECT_STREQ(get_full_hostname(a).c_str(), "www.example.net");
    EXPECT_STREQ(short_name_of_address(a).c_str(), "web");

    varkel_sockaddr unknown;
    ASSERT_TRUE(unknown.from_ip_string("10.0.0.7"));
    // No reverse entry exists for this address, so the result is empty, and the full name below is
    // an empty text.
    EXPECT_TRUE(host_names_with_aliases(unknown).empty());
    EXPECT_STREQ(get_full_hostname(unknown).c_str(), "");

    MyString fqdn;
    varkel_sockaddr addr;
    fake_.answers["db"] = ans(0, {"10.0.0.3"}, "db.example.net");
    EXPECT_TRUE(full_name_and_ip_of_host("db", fqdn, addr));
    EXPECT_STREQ(fqdn.c_str(), "db.example.net");
    EXPECT_STREQ(addr.ip_text().c_str(), "10.0.0.3");
    EXPECT_FALSE(full_name_and_ip_of_host("nowhere", fqdn, addr));
    EXPECT_STREQ(full_name_of_host("nowhere").c_str(), "");
    EXPECT_STREQ(full_name_of_host("db").c_str(), "db.example.net");
    // A name that already has a dot is returned unchanged; the fake resolver knows nothing about
    // it.
    EXPECT_STREQ(full_name_of_host("a.b").c_str(), "a.b");
    // No dotted canonical name: the host entry's first dotted alias, else
    // the name with the domain.
    EXPECT_STREQ(full_name_of_host("web").c_str(), "www.example.net");
    fake_.answers["plain"] = ans(0, {"10.0.0.4"});
    // Neither a canonical name nor an alias is known here, so DEFAULT_DOMAIN_NAME supplies the
    // rest.
    EXPECT_STREQ(full_name_of_host("plain").c_str(), "plain.example.net");
}

TEST_F(HostIdentityTest, PortRanges) {
    struct Case {
        bool outgoing;
        std::vector<std::pair<const char*, const char*>> knobs;
        bool ok;
        // Expected outputs, which are checked on failure too: a reversed or negative range is
        // refused but still stored.
        int low, high;
        const char* log;
    };
    // The IN_ or OUT_ pair for the direction comes first; with both pairs set, 9600 to 9700 wins
    // over 5000 to 5100. LOWPORT and HIGHPORT serve incoming connections, while outgoing ones skip
    // them and log that. Half a pair is an error, and no setting at all returns false with 0 and
    // 0.
    const Case cases[] = {
        {false,
         {{"IN_LOWPORT", "9600"}, {"IN_HIGHPORT", "9700"}},
         true,
         9600,
         9700,
         "get_port_range - (IN_LOWPORT,IN_HIGHPORT) is (9600,9700).\n"},
        {false,
         {{"IN_LOWPORT", "9600"}},
         false,
         -1,
         -1,
         "get_port_range - ERROR: IN_LOWPORT defined but no IN_HIGHPORT.\n"},
        {false,
         {{"IN_LOWPORT", "9700"}, {"IN_HIGHPORT", "9600"}},
         false,
         9700,
         9600,
         "get_port_range - ERROR: invalid port range (9700,9600)\n "},
        {false,
         {{"IN_LOWPORT", "-1"}, {"IN_HIGHPORT", "9600"}},
         false,
         -1,
         9600,
         "get_port_range - ERROR: invalid port range (-1,9600)\n "},
        {false,
         {{"LOWPORT", "5000"}, {"HIGHPORT", "5100"}},
         true,
         5000,
         5100,
         "get_port_range - (LOWPORT,HIGHPORT) is (5000,5100).\n"},
        {false, {{"LOWPORT", "5000"}}, false, -1, -1, "get_port_range - ERROR: LOWPORT defined but no HIGHPORT.\n"},
        {false,
         {{"IN_LOWPORT", "9600"}, {"IN_HIGHPORT", "9700"}, {"LOWPORT", "5000"}, {"HIGHPORT", "5100"}},
         true,
         9600,
         9700,
         ""},
        {false, {}, false, 0, 0, ""},
        {true,
         {{"OUT_LOWPORT", "20000"}, {"OUT_HIGHPORT", "20100"}},
         true,
         20000,
         20100,
         "get_port_range - (OUT_LOWPORT,OUT_HIGHPORT) is (20000,20100).\n"},
        {true,
         {{"OUT_LOWPORT", "20000"}},
         false,
         -1,
         -1,
         "get_port_range - ERROR: OUT_LOWPORT defined but no OUT_HIGHPORT.\n"},
        {true,
         {{"LOWPORT", "5000"}, {"HIGHPORT", "5100"}},
         false,
         -1,
         -1,
         "get_port_range - not checking LOWPORT, HIGHPORT for outgoing connection on Windows.\n"},
    };
    for (const Case& c : cases) {
        param_table_clear();
        // Starts an empty buffer for each case, so the expected line cannot be one left by an
        // earlier case.
        reset_debug_log();
        install_buffer(0);
        for (const auto& k : c.knobs) set(k.first, k.second);
        int low = -1, high = -1;
        EXPECT_EQ(get_port_range(c.outgoing, &low, &high), c.ok) << c.log;
        EXPECT_EQ(low, c.low) << c.log;
        EXPECT_EQ(high, c.high) << c.log;
        // An empty text means that the row does not check the log.
        if (*c.log) {
            EXPECT_TRUE(logged(c.log)) << c.log;
        }
    }
    param_table_clear();
    // Without the setting the answer is true.
    EXPECT_TRUE(bind_all_interfaces());
    set("BIND_ALL_INTERFACES", "false");
    EXPECT_FALSE(bind_all_interfaces());
}

// Runs without the fixture, on a real socket. Connecting a datagram socket sends nothing; it just
// fixes the peer and makes the system choose a local address, so nobody has to listen on port 9.
TEST(SocketNamesTest, ReadsLocalAndPeerAddresses) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    varkel_sockaddr target;
    ASSERT_TRUE(target.from_ip_and_port_string("127.0.0.1:9"));
    ASSERT_EQ(connect(fd, target.as_sockaddr(), target.system_length()), 0);
    varkel_sockaddr local, peer;
    EXPECT_EQ(varkel_getsockname(fd, local), 0);
    EXPECT_EQ(varkel_getpeername(fd, peer), 0);
    close(fd);
    EXPECT_TRUE(local.loopback());
    // The socket was never bound, so this port was assigned by the system during connect.
    EXPECT_NE(local.port(), 0);
    EXPECT_EQ(peer, target);
    varkel_sockaddr untouched;
    EXPECT_NE(varkel_getsockname(-1, untouched), 0);
    // A failed call must leave the caller's address invalid, without half-filled data.
    EXPECT_FALSE(untouched.is_valid());
}

}  // namespace
