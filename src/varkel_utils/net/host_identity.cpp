// Host identification: the host name, the interface addresses chosen by
// NETWORK_INTERFACE and preference rank, the NO_DNS naming rule and the
// name/address conversions built on the resolver.
#include "varkel_utils/net/host_identity.h"

#include <cstdlib>
#include <cstring>

#include "platform/ascii_text.h"
#include "platform/clock_seam.h"
#include "varkel_utils/config/config_reader.h"
#include "varkel_utils/config/config_value_parsers.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/strings/string_list.h"

namespace {

// Works out what this machine is called and which addresses it uses, and keeps the result in one
// process-wide record. Discovery takes a name from the configuration or the system, picks an
// address through network_interface_to_ip, asks the resolver for a canonical name where allowed,
// and splits the result into short and full names. Accessors run discovery on demand through
// ensure_identified. The conversion functions translate between names and addresses, either by the
// NO_DNS rule or by resolver lookups, and the last function hands the accessors to the
// configuration code as a table of callbacks.
struct HostIdentity {
    MyString hostname;
    MyString full_hostname;
    varkel_sockaddr primary;
    varkel_sockaddr ipv4;
    varkel_sockaddr ipv6;
    bool identified = false;
};

// The record is built on first use, so code that runs during static initialisation can already
// reach it. Callers get a reference to the one object and change it in place.
HostIdentity& identity() {
    static HostIdentity id;
    return id;
}

// How often, and how far apart, a "try again" answer for our own name is
// retried before identification goes on without a canonical name.
constexpr int kResolveTries = 20;
// The last try gives up without sleeping, so 20 tries wait at most 19 * 3 = 57 seconds in all, on
// top of the time the lookups themselves take.
constexpr int kResolveRetrySeconds = 3;

bool no_dns() { return param_get_bool("NO_DNS", false); }

// An empty result stands for no configured domain, and callers test for that before they build a
// name with it.
MyString default_domain() {
    MyString domain;
    param_get_string(domain, "DEFAULT_DOMAIN_NAME");
    return domain;
}

// The name with a dot and the domain appended (no second dot when the domain
// already starts with one).
MyString append_domain(const char* name, const MyString& domain) {
    // "node1" becomes "node1.example.org" with either "example.org" or ".example.org" as the
    // domain. Callers pass a domain that is not empty.
    MyString out(name);
    if (domain[0] != '.') out += ".";
    out += domain;
    return out;
}

// Whether the text is explicitly true or explicitly false.
enum class Tri { kTrue, kFalse, kNeither };
// Empty text and text that does not parse as a boolean both give kNeither. init_network_interfaces
// needs this third answer to tell "auto" and bad values from a plain false.
Tri explicit_bool(const MyString& text) {
    bool value = false;
    if (text.empty() || !parse_config_bool(text.c_str(), value, nullptr, nullptr, nullptr)) return Tri::kNeither;
    return value ? Tri::kTrue : Tri::kFalse;
}

// Null counts as having no dot, so a resolver's ai_canonname can be passed without a test.
bool contains_dot(const char* s) { return s && strchr(s, '.') != nullptr; }

// Fills the record in steps: name, address, canonical name, then the split into short and full
// name. The one failure is a missing system name, which is found before anything is written. A
// host without a usable address still returns true, so success does not promise a valid primary
// address.
bool init_local_hostname_impl() {
    HostIdentity& id = identity();
    MyString network_hostname;
    // Remembered for later: a configured name is taken as it stands, and only a name from the
    // system is sent to the resolver.
    bool from_config = param_get_string(network_hostname, "NETWORK_HOSTNAME");
    if (from_config) {
        id.hostname = network_hostname;
        dprintf(D_HOSTNAME, "NETWORK_HOSTNAME says we are %s\n", id.hostname.c_str());
    } else {
        // Holds a name of up to 63 characters and its terminator. varkel_gethostname fails on a
        // longer name and does not cut it.
        char buf[64];
        if (varkel_gethostname(buf, sizeof(buf)) != 0) {
            dprintf(D_ALWAYS, "varkel_gethostname() failed. Cannot initialize local hostname, ip address, FQDN.\n");
            return false;
        }
        id.hostname = buf;
    }

    MyString iface;
    param_get_string(iface, "NETWORK_INTERFACE");
    bool have_address = false;
    varkel_sockaddr given;
    // A plain address is accepted without listing the devices, so nothing here checks that an
    // interface really carries it.
    if (!iface.empty() && given.from_ip_string(iface)) {
        id.primary = given;
        (given.is_ipv4() ? id.ipv4 : id.ipv6) = given;
        have_address = true;
    } else {
        std::string v4, v6, best;
        if (network_interface_to_ip("NETWORK_INTERFACE", iface.c_str(), v4, v6, best)) {
            // The parse happens inside the asserted expression, so the assertion must stay
            // evaluated in every build or the primary address would never be set. It holds because
            // network_interface_to_ip returns only text that it has parsed itself.
            VARKEL_ASSERT_AS(id.primary.from_ip_string(best), "local_ipaddr.from_ip_string(ipbest)");
            if (!v4.empty()) {
                id.ipv4.clear();
                id.ipv4.from_ip_string(v4);
                VARKEL_ASSERT_AS(id.ipv4.is_ipv4(), "local_ipv4addr.is_ipv4()");
            }
            if (!v6.empty()) {
                id.ipv6.clear();
                id.ipv6.from_ip_string(v6);
                VARKEL_ASSERT_AS(id.ipv6.is_ipv6(), "local_ipv6addr.is_ipv6()");
            }
            have_address = true;
        } else {
            // Identification goes on without an address, because the name part can still succeed.
            dprintf(D_ALWAYS,
                    "Unable to identify IP address from interfaces.  None match NETWORK_INTERFACE=%s. Problems are "
                    "likely.\n",
                    iface.c_str());
        }
    }

    if (no_dns()) {
        id.full_hostname = id.hostname;
        // Under NO_DNS a name can encode its address, so the name serves as the fallback when no
        // interface matched: "10-0-0-5.example.org" gives 10.0.0.5. A name outside that form gives
        // an invalid address.
        if (!have_address) id.primary = no_dns_name_to_address(id.hostname.c_str());
    } else if (!from_config) {
        addrinfo hints = default_lookup_hints();
        for (int attempt = 1; attempt <= kResolveTries; ++attempt) {
            // Declared inside the loop so that each try starts with an empty holder.
            AddressListHolder answer;
            int rc = ipv6_getaddrinfo(id.hostname.c_str(), nullptr, answer, hints);
            if (rc == 0) {
                addrinfo* first = answer.get();
                // The canonical name is expected on the first entry, where reordering also puts
                // it. It may turn "node1" into "node1.example.org", which the split further down
                // relies on. Without one the system's name stays.
                if (first && first->ai_canonname) id.hostname = first->ai_canonname;
                break;
            }
            // EAI_AGAIN marks a temporary resolver failure, so only this code is worth waiting
            // for. The others end the loop at once and leave the name as it was.
            if (rc == EAI_AGAIN) {
                if (attempt == kResolveTries) {
                    dprintf(D_ALWAYS,
                            "init_local_hostname_impl: ipv6_getaddrinfo() never succeeded. Giving up. Problems are "
                            "likely\n");
                    break;
                }
                // The message names the try that follows the sleep, so the first failure logs "try
                // 2 of 20".
                dprintf(D_ALWAYS,
                        "init_local_hostname_impl: ipv6_getaddrinfo() returned EAI_AGAIN for '%s'.  Will try again "
                        "after sleeping %d seconds (try %d of %d).\n",
                        id.hostname.c_str(), kResolveRetrySeconds, attempt + 1, kResolveTries);
                // Blocks the calling thread for 3000 ms, so the first accessor call on a host with
                // a slow resolver can take about a minute.
                clock_services().sleep_ms(kResolveRetrySeconds * 1000);
                continue;
            }
            dprintf(D_ALWAYS,
                    "init_local_hostname_impl: ipv6_getaddrinfo() could not look up '%s': %s (%d).  Error is not "
                    "recoverable; giving up.  Problems are likely.\n",
                    id.hostname.c_str(), resolver_error_text(rc), rc);
            break;
        }
    }

    int dot = id.hostname.findChar('.');
    if (dot >= 0) {
        // The full name has to be copied before the short name is cut from it. "node1.example.org"
        // leaves "node1" as hostname and the whole text as full_hostname.
        id.full_hostname = id.hostname;
        id.hostname = id.hostname.substr(0, dot);
    } else {
        MyString domain = default_domain();
        // Without a default domain the full name equals the short one and has no dot.
        id.full_hostname = domain.empty() ? id.hostname : append_domain(id.hostname.c_str(), domain);
    }
    dprintf(D_HOSTNAME, "hostname: %s\n", id.full_hostname.c_str());
    return true;
}

// The result of discovery is not passed on, so after a failure accessors answer with whatever the
// record holds, and the next accessor call tries again.
void ensure_identified() {
    if (!identity().identified) discover_local_hostname();
}

// Has the plain function form that set_full_hostname_hook takes, and identifies first so that the
// hook also works when the flag is false.
MyString identified_full_hostname() {
    ensure_identified();
    return identity().full_hostname;
}

}  // namespace

// Runs the whole identification again even when the host is already identified, which is how a
// changed configuration is picked up.
bool discover_local_hostname() {
    HostIdentity& id = identity();
    if (!init_local_hostname_impl()) {
        dprintf(D_ALWAYS, "Something went wrong identifying my hostname and IP address.\n");
        id.identified = false;
        return false;
    }
    // Set before the hook is installed, so a call through the hook finds the host identified and
    // does not start discovery again.
    id.identified = true;
    set_full_hostname_hook(identified_full_hostname);
    dprintf(D_HOSTNAME, "I am: hostname: %s, fully qualified doman name: %s, IP: %s, IPv4: %s, IPv6: %s\n",
            id.hostname.c_str(), id.full_hostname.c_str(), id.primary.ip_text().c_str(), id.ipv4.ip_text().c_str(),
            id.ipv6.ip_text().c_str());
    return true;
}

// Returns its own MyString, not a reference into the record, so the caller's value is not tied to
// a later reset.
MyString local_short_hostname() {
    ensure_identified();
    return identity().hostname;
}

// The fallback can be of the other family or invalid: asking an IPv4-only host for CP_IPV6 returns
// its IPv4 primary. Callers that need one family must check the result, as config_address does.
varkel_sockaddr local_ip_address(int protocol) {
    ensure_identified();
    const HostIdentity& id = identity();
    if (protocol == CP_IPV4 && id.ipv4.is_ipv4()) return id.ipv4;
    if (protocol == CP_IPV6 && id.ipv6.is_ipv6()) return id.ipv6;
    return id.primary;
}

// The pointer refers to a static string that the next call overwrites, so copy the text to keep
// it. When no IPv4 address is known, the text is that of the primary address, whatever its family.
const char* local_ipv4_text() {
    static MyString text;
    text = local_ip_address(CP_IPV4).ip_text();
    return text.c_str();
}

void reset_local_hostname() {
    // Assigns over the static record, so references from identity() stay usable, and the fresh
    // value brings the identified flag back to false.
    identity() = HostIdentity();
    set_full_hostname_hook(nullptr);
}

// Scores each device whose name or address matches a pattern and keeps the highest score per
// family and overall. The three outputs are cleared first, and a false return leaves them all
// empty. The pattern may be empty but not null.
bool network_interface_to_ip(const char* key, const char* pattern, std::string& ipv4, std::string& ipv6,
                             std::string& best) {
    VARKEL_ASSERT_AS(pattern, "interface_pattern");
    ipv4.clear();
    ipv6.clear();
    best.clear();
    varkel_sockaddr given;
    // An address given literally is returned as it is, without regard to ENABLE_IPV4, ENABLE_IPV6
    // or the devices. init_network_interfaces reports a conflict with those settings afterwards.
    if (given.from_ip_string(pattern)) {
        (given.is_ipv4() ? ipv4 : ipv6) = pattern;
        best = pattern;
        dprintf(D_HOSTNAME, "%s=%s, so choosing IP %s\n", key, pattern, best.c_str());
        return true;
    }
    // Spaces and commas both separate patterns, so "eth*, 10.0.*" asks for two of them, and
    // matching either is enough.
    StringList patterns(pattern, " ,");
    // Only an explicit false shuts a family out, so "auto" still lists its devices.
    bool want_v4 = !param_is_false("ENABLE_IPV4");
    bool want_v6 = !param_is_false("ENABLE_IPV6");
    std::vector<NetworkDevice> devices;
    // The result needs no test of its own: if listing fails, no device is found and the empty best
    // address below reports the failure.
    net_services().list_devices(want_v4, want_v6, devices);

    MyString matches;
    // Starting below zero lets a device with a score of 0 still be chosen.
    int best_v4 = -1, best_v6 = -1, best_any = -1;
    for (const NetworkDevice& dev : devices) {
        bool hit = (!dev.name.empty() && patterns.matchesWildcardNoCase(dev.name.c_str())) ||
                   (!dev.address.empty() && patterns.matchesWildcardNoCase(dev.address.c_str()));
        if (!hit) {
            dprintf(D_HOSTNAME, "Ignoring network interface %s (%s) because it does not match %s=%s.\n",
                    dev.name.c_str(), dev.address.c_str(), key, pattern);
            continue;
        }
        varkel_sockaddr addr;
        if (!addr.from_ip_string(dev.address.c_str())) {
            dprintf(D_HOSTNAME, "Ignoring network interface %s (%s) because it does not have a useable IP address.\n",
                    dev.name.c_str(), dev.address.c_str());
            continue;
        }
        MyString entry(dev.name);
        entry += " ";
        entry += dev.address;
        matches.appendToList(entry.c_str(), ", ");
        // Being up multiplies the rank by ten: an up device of rank 2 scores 20 and beats a down
        // one of rank 4, which scores 4. A down device can still win when nothing better matches.
        int desirability = addr.preference_rank() * (dev.up ? 10 : 1);
        // The strict comparison keeps the earlier device when two have equal scores, so the order
        // of the device list settles ties.
        if (addr.is_ipv4() && desirability > best_v4) {
            best_v4 = desirability;
            ipv4 = dev.address;
        } else if (addr.is_ipv6() && desirability > best_v6) {
            best_v6 = desirability;
            ipv6 = dev.address;
        }
        // Tracked apart from the family winners, since best may come from either one.
        if (desirability > best_any) {
            best_any = desirability;
            best = dev.address;
        }
    }
    if (best.empty()) {
        dprintf(D_ALWAYS, "Failed to convert %s=%s to an IP address.\n", key, pattern);
        return false;
    }
    if (!ipv4.empty() && !ipv6.empty()) {
        varkel_sockaddr a4, a6;
        a4.from_ip_string(ipv4);
        a6.from_ip_string(ipv6);
        // A host-internal address of one family is not worth advertising
        // next to a reachable one of the other, unless asked for by name.
        bool v4_low = a4.preference_rank() < 4;
        // The plain rank is used here, without the factor for being up, because the question is
        // how far the address reaches. When both families are low, both are kept.
        bool v6_low = a6.preference_rank() < 4;
        // best must change along with the dropped family. With an up IPv4 of rank 2 (score 20) and
        // a down IPv6 of rank 5 (score 5), best was the IPv4 address that is now cleared.
        if (v4_low && !v6_low && want_v4 && !param_is_true("ENABLE_IPV4")) {
            ipv4.clear();
            best = ipv6;
        } else if (v6_low && !v4_low && want_v6 && !param_is_true("ENABLE_IPV6")) {
            ipv6.clear();
            best = ipv4;
        }
    }
    dprintf(D_HOSTNAME, "%s=%s matches %s, choosing IP %s\n", key, pattern, matches.c_str(), best.c_str());
    return true;
}

// Checks that the settings and the addresses found agree, without changing the stored identity. A
// failure pushes one entry with a code from 1 to 8, and the first problem found ends the check.
bool init_network_interfaces(ErrorStack& errors) {
    static const char* const kSubsys = "init_network_interfaces";
    dprintf(D_HOSTNAME, "Trying to getting network interface information after reading config\n");
    MyString enable_v4_text, enable_v6_text;
    param_get_string(enable_v4_text, "ENABLE_IPV4");
    param_get_string(enable_v6_text, "ENABLE_IPV6");
    Tri v4 = explicit_bool(enable_v4_text);
    Tri v6 = explicit_bool(enable_v6_text);
    // Tested before the interface lookup, because with both families off that lookup would ask for
    // no devices and give a less useful error.
    if (v4 == Tri::kFalse && v6 == Tri::kFalse) {
        errors.pushEntry(kSubsys, 1, "ENABLE_IPV4 and ENABLE_IPV6 are both false.");
        return false;
    }
    MyString iface;
    param_get_string(iface, "NETWORK_INTERFACE");
    std::string ipv4, ipv6, best;
    if (!network_interface_to_ip("NETWORK_INTERFACE", iface.c_str(), ipv4, ipv6, best)) {
        errors.pushEntryf(kSubsys, 2, "Failed to determine my IP address using NETWORK_INTERFACE=%s", iface.c_str());
        return false;
    }
    // These strings must outlive the table below and stay unchanged, because the table keeps
    // pointers to their text. They are built whether or not they are needed.
    MyString bad_v4, bad_v6;
    bad_v4.format("ENABLE_IPV4 is '%s', must be 'true', 'false', or 'auto'.", enable_v4_text.c_str());
    bad_v6.format("ENABLE_IPV6 is '%s', must be 'true', 'false', or 'auto'.", enable_v6_text.c_str());
    // The first contradiction in this order is the one reported.
    const struct {
        // True when the contradiction is present. Empty text is kNeither and differs from "auto",
        // so it is reported as a bad value under code 4 or 6.
        bool found;
        int code;
        const char* message;
    } checks[] = {
        {v4 == Tri::kTrue && ipv4.empty(), 3,
         "ENABLE_IPV4 is TRUE, but no IPv4 address was detected.  Ensure that your NETWORK_INTERFACE parameter is "
         "not set to an IPv6 address."},
        {v4 == Tri::kNeither && ascii_stricmp(enable_v4_text.c_str(), "auto") != 0, 4, bad_v4.c_str()},
        {v6 == Tri::kTrue && ipv6.empty(), 5,
         "ENABLE_IPV6 is TRUE, but no IPv6 address was detected.  Ensure that your NETWORK_INTERFACE parameter is "
         "not set to an IPv4 address."},
        {v6 == Tri::kNeither && ascii_stricmp(enable_v6_text.c_str(), "auto") != 0, 6, bad_v6.c_str()},
        {!ipv4.empty() && v4 == Tri::kFalse, 7,
         "ENABLE_IPV4 is false, yet we found an IPv4 address.  Ensure that NETWORK_INTERFACE is set appropriately."},
        {!ipv6.empty() && v6 == Tri::kFalse, 8,
         "ENABLE_IPV6 is false, yet we found an IPv6 address.  Ensure that NETWORK_INTERFACE is set appropriately."},
    };
    for (const auto& check : checks) {
        if (check.found) {
            errors.pushEntry(kSubsys, check.code, check.message);
            return false;
        }
    }
    return true;
}

MyString no_dns_address_to_name(const varkel_sockaddr& address) {
    MyString domain = default_domain();
    if (domain.empty()) {
        dprintf(D_HOSTNAME, "NO_DNS: DEFAULT_DOMAIN_NAME must be defined in your top-level config file\n");
        return MyString();
    }
    MyString text = address.ip_text();
    for (int i = 0; i < text.length(); ++i) {
        if (text[i] == '.' || text[i] == ':') text.setChar(i, '-');
    }
    MyString out;
    // A shortened IPv6 address can start with a colon, which would make the label start with a
    // dash. "::1" becomes "0--1", and the reverse conversion reads that as "0::1", the same
    // address.
    if (text[0] == '-') out = "0";
    out += text;
    out += ".";
    out += domain;
    return out;
}

// Reverses no_dns_address_to_name: the domain is cut off, dashes become dots or colons, and the
// rest is parsed as an address. A name without the domain is accepted too. Null or text that is no
// address gives an invalid result, which callers can test with is_valid().
varkel_sockaddr no_dns_name_to_address(const char* name) {
    varkel_sockaddr out;
    if (!name) return out;
    std::string kept(name);
    MyString domain = default_domain();
    if (!domain.empty()) {
        size_t at = kept.find("." + domain.toStdString());
        if (at != std::string::npos) kept.resize(at);
    }
    size_t dashes = 0;
    for (char c : kept) dashes += (c == '-');
    // A double dash comes from "::", and seven dashes separate the eight groups of an IPv6 address
    // written in full. Other names are read as IPv4, as with the three dashes of "10-0-0-5".
    char replacement = (kept.find("--") != std::string::npos || dashes == 7) ? ':' : '.';
    for (char& c : kept) {
        if (c == '-') c = replacement;
    }
    if (!out.from_ip_string(kept)) out.clear();
    return out;
}

namespace {

void log_lookup_failure(const char* name, int rc) {
    dprintf(D_HOSTNAME, "ipv6_getaddrinfo() could not look up %s: %s (%d)\n", name, resolver_error_text(rc), rc);
}

// The official name of the host entry when it has a dot, else its first
// alias with one; the entry's first address too.
bool dotted_name_from_host_entry(const char* name, MyString& fqdn, varkel_sockaddr* address) {
    std::string official;
    std::vector<std::string> aliases;
    std::vector<varkel_sockaddr> addrs;
    // Fails when there is no entry, no name with a dot, or no address although one was asked for.
    // fqdn may already be written by then, so callers go by the return value.
    if (!net_services().host_entry(name, official, aliases, addrs)) return false;
    // Points into the local strings, which are not modified again before the name is copied out.
    const std::string* found = contains_dot(official.c_str()) ? &official : nullptr;
    for (size_t i = 0; !found && i < aliases.size(); ++i) {
        if (contains_dot(aliases[i].c_str())) found = &aliases[i];
    }
    if (!found) return false;
    fqdn = found->c_str();
    if (address) {
        if (addrs.empty()) return false;
        *address = addrs.front();
    }
    return true;
}

}  // namespace

// Tries the NO_DNS rule, then the resolver, then the host entry. A name that the rule cannot turn
// into an address goes on to the resolver. The outputs are meaningful only when the result is
// true.
bool full_name_and_ip_of_host(const char* name, MyString& fqdn, varkel_sockaddr& address) {
    if (!name) return false;
    if (no_dns()) {
        varkel_sockaddr by_rule = no_dns_name_to_address(name);
        if (by_rule.is_valid()) {
            address = by_rule;
            if (contains_dot(name)) {
                fqdn = name;
                return true;
            }
            MyString domain = default_domain();
            if (domain.empty()) return false;
            size_t n = strlen(name);
            fqdn = (n && name[n - 1] == '.') ? MyString(name) + domain : append_domain(name, domain);
            return true;
        }
    }
    AddressListHolder answer;
    int rc = ipv6_getaddrinfo(name, nullptr, answer, default_lookup_hints());
    if (rc != 0) {
        log_lookup_failure(name, rc);
        return false;
    }
    addrinfo* first = answer.get();
    // Name and address must come from the same entry. If either is missing, the host entry
    // supplies both, and there the name must have a dot.
    if (first && first->ai_canonname && first->ai_addr) {
        fqdn = first->ai_canonname;
        address = varkel_sockaddr(first->ai_addr);
        return true;
    }
    return dotted_name_from_host_entry(name, fqdn, &address);
}

// Returns a dotted name unchanged and without a lookup. A failed lookup gives an empty name; the
// default domain is used only under NO_DNS or when the lookup succeeds but yields no dotted name.
MyString full_name_of_host(const char* name) {
    if (!name) return MyString();
    if (contains_dot(name)) return MyString(name);
    if (!no_dns()) {
        AddressListHolder answer;
        int rc = ipv6_getaddrinfo(name, nullptr, answer, default_lookup_hints());
        if (rc != 0) {
            log_lookup_failure(name, rc);
            return MyString();
        }
        addrinfo* first = answer.get();
        if (first && contains_dot(first->ai_canonname)) return MyString(first->ai_canonname);
        MyString fqdn;
        if (dotted_name_from_host_entry(name, fqdn, nullptr)) return fqdn;
    }
    MyString domain = default_domain();
    if (domain.empty()) return MyString();
    size_t n = strlen(name);
    return (n && name[n - 1] == '.') ? MyString(name) + domain : append_domain(name, domain);
}

// The result can be fully qualified, under NO_DNS as well as from the resolver. It is empty when
// no name is found.
MyString short_name_of_address(const varkel_sockaddr& address) {
    if (no_dns()) return no_dns_address_to_name(address);
    varkel_sockaddr target = address;
    // A wildcard address belongs to no particular host, so this host's own address of the same
    // kind is looked up in its place.
    if (target.is_wildcard()) target = local_ip_address(target.protocol_kind());
    // The scope id only selects a local interface and is no part of what a name maps to. The
    // change is made on the copy.
    if (target.is_ipv6()) target.set_scope_id(0);
    char host[1025];
    if (net_services().getnameinfo(target.as_sockaddr(), target.system_length(), host, sizeof(host)) != 0) {
        return MyString();
    }
    return MyString(host);
}

// Collects the name found for the address and its aliases, and keeps those that resolve back to
// the address, since a reverse lookup alone does not prove that a name belongs to it. NO_DNS names
// are computed from the address and skip that check.
std::vector<MyString> host_names_with_aliases(const varkel_sockaddr& address) {
    std::vector<MyString> names;
    MyString name = short_name_of_address(address);
    if (name.empty()) return names;
    if (no_dns()) {
        names.push_back(name);
        return names;
    }
    // The looked-up name goes in first, and get_full_hostname relies on this order when it takes
    // the front element.
    std::vector<std::string> candidates{name.toStdString()};
    std::string official;
    std::vector<std::string> aliases;
    std::vector<varkel_sockaddr> addrs;
    if (net_services().host_entry(name.c_str(), official, aliases, addrs)) {
        candidates.insert(candidates.end(), aliases.begin(), aliases.end());
    }
    for (const std::string& c : candidates) {
        if (hostname_matches_address(c.c_str(), address)) {
            names.push_back(MyString(c));
        } else {
            dprintf(D_ALWAYS, "WARNING: forward resolution of %s doesn't match %s!\n", c.c_str(),
                    address.ip_text().c_str());
        }
    }
    return names;
}

// Prefers the first confirmed name that has a dot, and otherwise extends the first one with the
// default domain. With no confirmed name, or with no dot and no domain, the result is empty.
MyString get_full_hostname(const varkel_sockaddr& address) {
    std::vector<MyString> names = host_names_with_aliases(address);
    for (const MyString& n : names) {
        if (contains_dot(n.c_str())) return n;
    }
    MyString domain = default_domain();
    if (names.empty() || domain.empty()) return MyString();
    return append_domain(names.front().c_str(), domain);
}

std::vector<varkel_sockaddr> resolve_host_addresses(const MyString& name) {
    return resolve_host_addresses(name.c_str());
}

// Under NO_DNS the list holds at most one address, computed from the name. A null name gives an
// empty list either way.
std::vector<varkel_sockaddr> resolve_host_addresses(const char* name) {
    if (no_dns()) {
        std::vector<varkel_sockaddr> out;
        varkel_sockaddr by_rule = no_dns_name_to_address(name);
        if (by_rule.is_valid()) out.push_back(by_rule);
        return out;
    }
    return resolve_hostname_raw(name);
}

namespace {

// Letters, digits, '-' and '.', with every '.' followed by something other
// than a '.' (no empty label, no trailing dot).
bool valid_dns_name(const char* name) {
    if (!name || !*name) return false;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '.') {
            if (p[1] == '\0' || p[1] == '.') return false;
        } else if (!ascii_isalnum(c) && c != '-') {
            return false;
        }
    }
    return true;
}

}  // namespace

// Asks the resolver even when NO_DNS is set, which no_dns_hostname depends on. Invalid names and
// failed lookups both give an empty list, and otherwise the answer's order is kept.
std::vector<varkel_sockaddr> resolve_hostname_raw(const char* name) {
    std::vector<varkel_sockaddr> out;
    if (!valid_dns_name(name)) {
        dprintf(D_HOSTNAME, "resolve_hostname_raw(): argument '%s' is not a valid DNS name, returning no addresses.\n",
                name ? name : "");
        return out;
    }
    AddressListHolder answer;
    int rc = ipv6_getaddrinfo(name, nullptr, answer, default_lookup_hints());
    if (rc != 0) {
        log_lookup_failure(name, rc);
        return out;
    }
    AddressListCursor cursor(answer);
    while (addrinfo* e = cursor.next()) {
        if (!e->ai_addr || (e->ai_family != AF_INET && e->ai_family != AF_INET6)) continue;
        varkel_sockaddr addr(e->ai_addr);
        bool seen = false;
        // Compares with each address already kept, so the first of several equal ones decides the
        // position.
        for (const varkel_sockaddr& o : out) seen = seen || o == addr;
        if (!seen) out.push_back(addr);
    }
    return out;
}

bool hostname_matches_address(const char* name, const varkel_sockaddr& address) {
    std::vector<varkel_sockaddr> addrs = resolve_host_addresses(name);
    MyString wanted = address.ip_text();
    // The list text serves only the log line, so it is not built when that level is off.
    if (is_debug_level_wanted(D_SECURITY | D_FULLDEBUG)) {
        MyString list;
        for (const varkel_sockaddr& a : addrs) {
            list += "\n\t";
            list += a.ip_text();
        }
        dprintf(D_SECURITY | D_FULLDEBUG, "IPVERIFY: checking %s against %s addrs are:%s\n", name, wanted.c_str(),
                list.c_str());
    }
    // Comparing the printed addresses leaves the port out of the match.
    for (const varkel_sockaddr& a : addrs) {
        MyString text = a.ip_text();
        if (strcmp(text.c_str(), wanted.c_str()) == 0) {
            dprintf(D_SECURITY, "IPVERIFY: for %s matched %s to %s\n", name, text.c_str(), wanted.c_str());
            return true;
        }
    }
    return false;
}

namespace {

void config_identify_host() { discover_local_hostname(); }
std::string config_short_name() { return local_short_hostname().c_str(); }
std::string config_full_name() { return local_full_hostname().c_str(); }
// local_ip_address may fall back to the primary of the other family. The family test turns that
// into an empty string, so an IPv4-only host reports no IPv6 address.
std::string config_address(int protocol) {
    varkel_sockaddr address = local_ip_address(protocol);
    if (!address.is_valid() || address.family() != (protocol == CP_IPV4 ? AF_INET : AF_INET6)) return "";
    return address.ip_text().c_str();
}
std::string config_ipv4_address() { return config_address(CP_IPV4); }
std::string config_ipv6_address() { return config_address(CP_IPV6); }
// Flattens the error stack into one string for the callback. error is left alone on success.
bool config_init_network_interfaces(std::string& error) {
    ErrorStack errors;
    if (init_network_interfaces(errors)) return true;
    error = errors.joinedText();
    return false;
}

}  // namespace

void install_config_host_identity() {
    ConfigHostFacts facts{};
    facts.identify_host = config_identify_host;
    facts.short_name = config_short_name;
    facts.full_name = config_full_name;
    facts.ipv4_address = config_ipv4_address;
    facts.ipv6_address = config_ipv6_address;
    facts.init_network_interfaces = config_init_network_interfaces;
    merge_config_host_facts(facts);
}
