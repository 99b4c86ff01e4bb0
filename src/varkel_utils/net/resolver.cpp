// The timed lookup wrapper, its answer reordering, the host name, the port
// ranges and the replaceable table of system name services.
#include "varkel_utils/net/resolver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/clock_seam.h"
#include "platform/host_name.h"
#include "platform/seam.h"
#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/host_identity.h"

namespace {

// Puts the system's name services behind a replaceable table and builds the lookups on it.
// ipv6_getaddrinfo times each query, reports it to an optional recorder, orders the answer by the
// configured family preference and returns it in a shared holder, which AddressListCursor walks.
// The rest finds this host's name, which under NO_DNS is derived from an address, reads port
// ranges through per-thread memos, and reads the addresses at both ends of a socket.
int system_getnameinfo(const sockaddr* sa, socklen_t len, char* host, socklen_t host_len) {
    return getnameinfo(sa, len, host, host_len, nullptr, 0, NI_NAMEREQD);
}

bool system_host_entry(const char* name, std::string& official, std::vector<std::string>& aliases,
                       std::vector<varkel_sockaddr>& addresses) {
    hostent entry;
    hostent* found = nullptr;
    // The entry's pointers lead into this buffer, so names and addresses are copied out before it
    // goes away.
    std::vector<char> work(8192);
    int err = 0;
    // ERANGE means the buffer was too small, so it doubles, 8192 to 16384 and so on, until the
    // entry fits.
    while (gethostbyname_r(name, &entry, work.data(), work.size(), &found, &err) == ERANGE) {
        work.resize(work.size() * 2);
    }
    if (!found) return false;
    official = found->h_name ? found->h_name : "";
    for (char** a = found->h_aliases; a && *a; ++a) aliases.push_back(*a);
    for (char** p = found->h_addr_list; p && *p; ++p) {
        if (found->h_addrtype == AF_INET) {
            in_addr a;
            memcpy(&a, *p, sizeof(a));
            addresses.push_back(varkel_sockaddr(a, 0));
        } else if (found->h_addrtype == AF_INET6) {
            in6_addr a;
            memcpy(&a, *p, sizeof(a));
            addresses.push_back(varkel_sockaddr(a, 0));
        }
    }
    return true;
}

// Adds one device per address, so an interface with two addresses appears twice. Interfaces that
// are down are included and marked, and the caller ranks them lower.
bool system_list_devices(bool want_ipv4, bool want_ipv6, std::vector<NetworkDevice>& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs also lists interfaces without an address, for which this pointer is null.
        if (!i->ifa_addr) continue;
        int fam = i->ifa_addr->sa_family;
        if (!((fam == AF_INET && want_ipv4) || (fam == AF_INET6 && want_ipv6))) continue;
        NetworkDevice dev;
        dev.name = i->ifa_name ? i->ifa_name : "";
        dev.address = varkel_sockaddr(i->ifa_addr).ip_text().toStdString();
        dev.up = (i->ifa_flags & IFF_UP) != 0;
        out.push_back(dev);
    }
    freeifaddrs(list);
    return true;
}

// The initialisers are positional and must follow the member order of NetSeam.
const NetSeam kSystemSeam = {::getaddrinfo,      ::freeaddrinfo,    ::gai_strerror,
                             system_getnameinfo, system_host_entry, system_list_devices};
// Set only at start-up or in a test: read without a lock.
Seam<NetSeam>& resolver_seam() {
    static Seam<NetSeam> seam(kSystemSeam);
    return seam;
}
// May be empty, so the lookup tests the recorder before calling it.
Seam<NameResolveRecorder> g_resolve_recorder;

double now_seconds() {
    int64_t s = 0;
    int32_t us = 0;
    clock_services().precise(&s, &us);
    return static_cast<double>(s) + us / 1e6;
}

void log_address_list(const char* heading, const addrinfo* list) {
    dprintf(D_HOSTNAME, "%s", heading);
    for (const addrinfo* e = list; e; e = e->ai_next) {
        const char* text = "";
        MyString ip;
        if (e->ai_addr && (e->ai_family == AF_INET || e->ai_family == AF_INET6)) {
            ip = varkel_sockaddr(e->ai_addr).ip_text();
            text = ip.c_str();
        }
        dprintf(D_HOSTNAME, "\t%s\n", text);
    }
}

// Makes a copy that can be linked into a new order. The resolver's own entries must stay in their
// list, which is released as a whole.
addrinfo* copy_entry(const addrinfo* e) {
    auto* rv = static_cast<addrinfo*>(malloc(sizeof(addrinfo)));
    VARKEL_ASSERT_AS(rv, "rv");
    *rv = *e;
    // The struct copy brought over the source's pointers. They are cleared so that the copy owns
    // only what is allocated for it below.
    rv->ai_next = nullptr;
    rv->ai_canonname = nullptr;
    rv->ai_addr = nullptr;
    if (e->ai_addr) {
        rv->ai_addr = static_cast<sockaddr*>(malloc(e->ai_addrlen));
        VARKEL_ASSERT_AS(rv->ai_addr, "rv->ai_addr");
        memcpy(rv->ai_addr, e->ai_addr, e->ai_addrlen);
    }
    if (e->ai_canonname) {
        rv->ai_canonname = strdup(e->ai_canonname);
        VARKEL_ASSERT_AS(rv->ai_canonname, "rv->ai_canonname");
    }
    return rv;
}

// Reads one port-range knob pair; 0 when the low knob is set without the
// high one (logged), 1 otherwise with both values (0 when unset).
// The settings of one port range as the configuration holds them.
struct PortPairSettings {
    bool low_set = false;
    bool high_set = false;
    int low = 0;
    int high = 0;
};

PortPairSettings read_port_pair_settings(const char* low_key, const char* high_key) {
    PortPairSettings s;
    s.low_set = param_is_set(low_key);
    // The high knob is looked at only when the low one is set, so a high knob alone counts as an
    // unset pair.
    if (s.low_set) {
        s.low = param_get_int(low_key, 0);
        s.high_set = param_is_set(high_key);
        if (s.high_set) s.high = param_get_int(high_key, 0);
    }
    return s;
}

// Every bind outside a port range asks for the outbound pair: it is read
// once per configuration change.
enum PortPairKind { kOutPorts, kInPorts, kPorts, kPortPairKinds };

const PortPairSettings& port_pair_settings(PortPairKind kind, const char* low_key, const char* high_key) {
    // Each kind has its own slot and the memo does not see the keys, so a kind must be used with
    // the same two keys at each call. The slots are per thread, which avoids a lock, and the
    // returned reference belongs to the calling thread.
    thread_local ConfigMemo<PortPairSettings> memos[kPortPairKinds];
    return memos[kind].get([&] { return read_port_pair_settings(low_key, high_key); });
}

// Only the settings are remembered; the log lines are written at each call. When the low knob is
// unset this returns true with both values 0.
bool read_port_pair(PortPairKind kind, const char* low_key, const char* high_key, int& low, int& high) {
    const PortPairSettings& s = port_pair_settings(kind, low_key, high_key);
    low = 0;
    high = 0;
    if (s.low_set) {
        low = s.low;
        if (!s.high_set) {
            dprintf(D_ALWAYS, "get_port_range - ERROR: %s defined but no %s.\n", low_key, high_key);
            return false;
        }
        high = s.high;
        dprintf(D_NETWORK, "get_port_range - (%s,%s) is (%i,%i).\n", low_key, high_key, low, high);
    }
    return true;
}

}  // namespace

// Frees each part separately, which matches how copy_entry allocates. A list straight from the
// resolver must not be passed here.
void free_address_list_copy(addrinfo* list) {
    while (list) {
        addrinfo* next = list->ai_next;
        free(list->ai_addr);
        free(list->ai_canonname);
        free(list);
        list = next;
    }
}

const NetSeam& net_services() { return resolver_seam().get(); }
NetSeam set_net_services(const NetSeam& seam) { return resolver_seam().set(seam); }
void reset_net_services() { resolver_seam().reset(); }
const NetSeam& system_net_services() { return kSystemSeam; }

NameResolveRecorder set_name_resolve_hook(NameResolveRecorder recorder) { return g_resolve_recorder.set(recorder); }

AddressListHolder::Record::~Record() {
    if (!list) return;
    if (own_copy) {
        free_address_list_copy(list);
    } else {
        // Uses the table installed at the time of release, so a list should be released under the
        // same services that produced it.
        net_services().freeaddrinfo(list);
    }
}

// Takes ownership of the list. Copies of the holder share the record, and the last one to go frees
// it.
AddressListHolder::AddressListHolder(addrinfo* resolver_list) : record_(std::make_shared<Record>()) {
    record_->list = resolver_list;
}

// Copies the entries into one chain per family and joins the chains, keeping the order within
// each. With IPv4 first, the answer v6a, v4a, v6b becomes v4a, v6a, v6b. Other families are
// dropped, so the result can be empty.
void AddressListHolder::reorder(bool ipv4_first) {
    if (!record_ || !record_->list) return;
    addrinfo* v4_head = nullptr;
    // The tail points at the link to fill next, so the first entry needs no special case, and
    // joining also works when a chain is empty.
    addrinfo** v4_tail = &v4_head;
    addrinfo* v6_head = nullptr;
    addrinfo** v6_tail = &v6_head;
    const char* canonical = nullptr;
    for (const addrinfo* e = record_->list; e; e = e->ai_next) {
        if (!canonical) canonical = e->ai_canonname;
        if (e->ai_family == AF_INET) {
            *v4_tail = copy_entry(e);
            v4_tail = &(*v4_tail)->ai_next;
        } else if (e->ai_family == AF_INET6) {
            *v6_tail = copy_entry(e);
            v6_tail = &(*v6_tail)->ai_next;
        } else {
            dprintf(D_NETWORK, "Ignoring address with family %d, which is neither IPv4 nor IPv6.\n",
                    wire_family(e->ai_family));
        }
    }
    addrinfo* result;
    if (ipv4_first) {
        *v4_tail = v6_head;
        result = v4_head ? v4_head : v6_head;
    } else {
        *v6_tail = v4_head;
        result = v6_head ? v6_head : v4_head;
    }
    // The canonical name travels on the first entry whatever order the
    // groups end up in, even when the entry that carried it was dropped.
    for (addrinfo* e = result; e; e = e->ai_next) {
        free(e->ai_canonname);
        e->ai_canonname = nullptr;
    }
    if (result && canonical) {
        result->ai_canonname = strdup(canonical);
        VARKEL_ASSERT_AS(result->ai_canonname, "rv->ai_canonname");
    }
    auto fresh = std::make_shared<Record>();
    fresh->list = result;
    fresh->own_copy = true;
    // Replaced last, because canonical still points into the old list until it has been
    // duplicated. Other holders of the old record keep their list unchanged.
    record_ = fresh;
}

addrinfo* AddressListCursor::next() {
    for (;;) {
        bool first = !started_;
        // Once the end is reached current_ stays null, so further calls keep returning null.
        current_ = started_ ? (current_ ? current_->ai_next : nullptr) : holder_.get();
        started_ = true;
        if (!current_) return nullptr;
        int fam = current_->ai_family;
        if (fam == AF_UNIX || fam == AF_INET || fam == AF_INET6) {
            if (carried_name_ && !current_->ai_canonname) {
                // Hands the canonical name of a skipped first entry to the first entry returned,
                // where callers look for it. The held list itself is edited.
                current_->ai_canonname = const_cast<char*>(carried_name_);
            }
            carried_name_ = nullptr;
            return current_;
        }
        if (first && current_->ai_canonname) {
            carried_name_ = current_->ai_canonname;
            // Cleared so that the name is not referenced from two entries once it has moved.
            current_->ai_canonname = nullptr;
        }
    }
}

// Returns the resolver's own error code, and on failure leaves out as it was. The time is measured
// around the call alone, without the reordering.
int ipv6_getaddrinfo(const char* host, const char* service, AddressListHolder& out, const addrinfo& hints) {
    addrinfo* answer = nullptr;
    double start = now_seconds();
    int rc = net_services().getaddrinfo(host, service, &hints, &answer);
    double elapsed = now_seconds() - start;
    // Fetched once, so both records of a lookup go to the same recorder: kAll for each lookup,
    // then one of kFail, kSlow or kFast.
    const NameResolveRecorder record = g_resolve_recorder.get();
    if (record) record(NameResolveProbe::kAll, elapsed);
    if (elapsed > kSlowLookupSeconds) {
        dprintf(D_ALWAYS,
                "WARNING: Saw slow DNS query, which may impact entire system: getaddrinfo(%s) took %f seconds.\n",
                host ? host : "(null)", elapsed);
    }
    if (rc != 0) {
        if (record) record(NameResolveProbe::kFail, elapsed);
        return rc;
    }
    if (record) record(elapsed > kSlowLookupSeconds ? NameResolveProbe::kSlow : NameResolveProbe::kFast, elapsed);
    AddressListHolder holder(answer);
    bool prefer_ipv4 = param_get_bool("PREFER_IPV4", true);
    // PREFER_IPV4 is the default for both knobs. With nothing set the answer is reordered with
    // IPv4 first; with only PREFER_IPV4 set to false the resolver's order stays.
    if (param_get_bool("IGNORE_DNS_PROTOCOL_PREFERENCE", prefer_ipv4)) {
        log_address_list("DNS returned:\n", holder.get());
        holder.reorder(param_get_bool("PREFER_OUTBOUND_IPV4", prefer_ipv4));
        log_address_list("We returned:\n", holder.get());
    }
    out = holder;
    return 0;
}

// IPv6 is tested first, so if both families are off the lookup asks for IPv4.
addrinfo default_lookup_hints() {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Without this flag the resolver returns no canonical name, and the host name lookups depend
    // on it.
    hints.ai_flags = AI_CANONNAME;
    if (param_is_false("ENABLE_IPV6")) {
        hints.ai_family = AF_INET;
    } else if (param_is_false("ENABLE_IPV4")) {
        hints.ai_family = AF_INET6;
    } else {
        hints.ai_family = AF_UNSPEC;
    }
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return hints;
}

const char* resolver_error_text(int code) {
    // Shared by all calls: the text holds until the next one, so it must be used or copied at
    // once.
    static char buf[1024];
    const char* text = net_services().gai_strerror(code);
    snprintf(buf, sizeof(buf), "%s", text ? text : "");
    return buf;
}

namespace {

// The NO_DNS host name through the local address a UDP socket would use to
// reach the collector.
bool no_dns_name_via_collector(const char* collector, MyString& answer) {
    dprintf(D_HOSTNAME, "NO_DNS: Using COLLECTOR_HOST='%s' to determine hostname\n", collector);
    std::string host(collector);
    // Cuts off a port: "head.example.org:9000" becomes "head.example.org". Without a colon the
    // whole text is kept.
    host = host.substr(0, host.find(':'));
    if (host.size() > 63) host.resize(63);
    // With NO_DNS set this applies the naming rule, so the collector's name has to encode its
    // address.
    std::vector<varkel_sockaddr> found = resolve_host_addresses(host.c_str());
    if (found.empty()) {
        dprintf(D_HOSTNAME, "NO_DNS: Failed to get IP address of collector host '%s'\n", host.c_str());
        return false;
    }
    varkel_sockaddr target = found.front();
    target.assign_port(1980);
    int fd = socket(target.family(), SOCK_DGRAM, 0);
    if (fd < 0) {
        dprintf(D_HOSTNAME, "NO_DNS: Failed to create socket, errno=%d (%s)\n", errno, strerror(errno));
        return false;
    }
    bool ok = false;
    varkel_sockaddr local;
    // Connecting a UDP socket sends nothing. It makes the system choose a route and with it the
    // local address read next, so no one needs to listen at the port.
    if (connect(fd, target.as_sockaddr(), target.system_length()) != 0) {
        dprintf(D_HOSTNAME, "NO_DNS: Failed to bind socket, errno=%d (%s)\n", errno, strerror(errno));
    } else if (varkel_getsockname(fd, local) != 0) {
        dprintf(D_HOSTNAME, "NO_DNS: Failed to get socket name, errno=%d (%s)\n", errno, strerror(errno));
    } else {
        answer = no_dns_address_to_name(local);
        ok = true;
    }
    close(fd);
    return ok;
}

// Tries NETWORK_INTERFACE, then COLLECTOR_HOST, then the system's name. The first source that is
// set decides, and if it fails the later ones are not tried.
bool no_dns_hostname(MyString& answer) {
    MyString pattern;
    if (param_get_string(pattern, "NETWORK_INTERFACE")) {
        dprintf(D_HOSTNAME, "NO_DNS: Using NETWORK_INTERFACE='%s' to determine hostname\n", pattern.c_str());
        std::string v4, v6, best;
        if (!network_interface_to_ip("NETWORK_INTERFACE", pattern.c_str(), v4, v6, best)) {
            dprintf(D_HOSTNAME, "NO_DNS: network_interface_to_ip() failed\n");
            return false;
        }
        varkel_sockaddr addr;
        if (best.size() > 63 || !addr.from_ip_string(best)) {
            dprintf(D_HOSTNAME, "NO_DNS: NETWORK_INTERFACE is invalid: %s\n", best.c_str());
            return false;
        }
        answer = no_dns_address_to_name(addr);
        return true;
    }
    MyString collector;
    if (param_get_string(collector, "COLLECTOR_HOST")) return no_dns_name_via_collector(collector.c_str(), answer);
    std::string name = platform::host_name();
    if (name.empty() || name.size() >= 64) {
        dprintf(D_HOSTNAME, "Failed in determining hostname for this machine\n");
        return false;
    }
    dprintf(D_HOSTNAME, "NO_DNS: Using gethostname()='%s' to determine hostname\n", name.c_str());
    // The raw lookup is needed because the system's name need not encode an address, and
    // resolve_host_addresses would apply only the NO_DNS rule.
    std::vector<varkel_sockaddr> found = resolve_hostname_raw(name.c_str());
    if (found.empty()) {
        dprintf(D_HOSTNAME, "NO_DNS: resolve_hostname_raw() failed, errno=%d (%s)\n", errno, strerror(errno));
        return false;
    }
    answer = no_dns_address_to_name(found.front());
    return true;
}

}  // namespace

int varkel_gethostname(char* buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    MyString answer;
    if (!param_get_bool("NO_DNS", false)) {
        answer = platform::host_name();
    } else if (!no_dns_hostname(answer)) {
        return -1;
    }
    // A name that does not fit with its terminator is an error and is not cut, so 64 bytes take at
    // most 63 characters. This also catches the empty name that results when no default domain is
    // set.
    if (answer.empty() || static_cast<size_t>(answer.length()) >= size) return -1;
    memcpy(buffer, answer.c_str(), static_cast<size_t>(answer.length()) + 1);
    return 0;
}

// Returns true only for a usable range. Incoming sockets fall back from the IN_ pair to LOWPORT
// and HIGHPORT; outgoing ones have no fallback.
bool get_port_range(bool outgoing, int* low, int* high) {
    int lo = 0, hi = 0;
    if (outgoing) {
        if (!read_port_pair(kOutPorts, "OUT_LOWPORT", "OUT_HIGHPORT", lo, hi)) return false;
        if (lo == 0 && hi == 0) {
            dprintf(D_NETWORK, "get_port_range - not checking LOWPORT, HIGHPORT for outgoing connection on Windows.\n");
            return false;
        }
    } else {
        if (!read_port_pair(kInPorts, "IN_LOWPORT", "IN_HIGHPORT", lo, hi)) return false;
        if (lo == 0 && hi == 0 && !read_port_pair(kPorts, "LOWPORT", "HIGHPORT", lo, hi)) return false;
    }
    *low = lo;
    *high = hi;
    // The outputs are already written here, so a refused range such as (5000,4000) is visible in
    // them and callers must go by the result.
    if (lo < 0 || hi < 0 || hi < lo) {
        dprintf(D_ALWAYS, "get_port_range - ERROR: invalid port range (%d,%d)\n ", lo, hi);
        return false;
    }
    return lo != 0 || hi != 0;
}

bool bind_all_interfaces() {
    // Remembered per thread, so repeated calls need no lock.
    thread_local ConfigMemo<bool> memo;
    return memo.get([] { return param_get_bool_fast("BIND_ALL_INTERFACES", true); });
}

namespace {

int read_name(int (*call)(int, sockaddr*, socklen_t*), int fd, varkel_sockaddr& out) {
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    // Passed in as the room available and overwritten with the length used, so it must be set
    // before the call.
    socklen_t len = sizeof(ss);
    int rc = call(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0) return rc;
    int fam = ss.ss_family;
    // Other families are refused with -1, and errno is not set for that case. out changes only on
    // success.
    if (fam != AF_INET && fam != AF_INET6 && fam != AF_UNIX) return -1;
    out = varkel_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    return 0;
}

}  // namespace

int varkel_getsockname(int fd, varkel_sockaddr& out) { return read_name(::getsockname, fd, out); }
// getpeername fails on a socket that is not connected, and out then keeps its value.
int varkel_getpeername(int fd, varkel_sockaddr& out) { return read_name(::getpeername, fd, out); }
