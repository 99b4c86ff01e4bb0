// The name lookups of the networking layer: the timed getaddrinfo wrapper
// with its shared, counted result list, the default hints, the host name
// with its NO_DNS rule, the configured port ranges and the local and peer
// address of a descriptor.
//
// Name resolution, reverse lookup and the list of network devices go through
// one replaceable table (NetSeam), so tests run with a fake resolver and
// device list; time and sleeping go through the clock seam.  Install and
// reset happen on one thread while nothing else resolves.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varkel_utils/net/sockaddr.h"

struct NetworkDevice {
    std::string name;
    std::string address;  // numeric text
    bool up = false;
};

struct NetSeam {
    int (*getaddrinfo)(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
    void (*freeaddrinfo)(addrinfo* list);
    // The resolver's text for an error code.
    const char* (*gai_strerror)(int code);
    // Reverse lookup of an address to a name; 0 on success.
    int (*getnameinfo)(const sockaddr* sa, socklen_t len, char* host, socklen_t host_len);
    // The host entry of a name: official name, aliases, addresses; false
    // when there is none.
    bool (*host_entry)(const char* name, std::string& official, std::vector<std::string>& aliases,
                       std::vector<varkel_sockaddr>& addresses);
    // The network devices with an address of a wanted family.
    bool (*list_devices)(bool want_ipv4, bool want_ipv6, std::vector<NetworkDevice>& out);
};

const NetSeam& net_services();
NetSeam set_net_services(const NetSeam& seam);
void reset_net_services();
const NetSeam& system_net_services();

// Where a lookup's duration is recorded: every lookup goes to All, then a
// failed one to Fail, a successful one to Slow or Fast.  The statistics live
// with the daemon framework, which installs the recorder; without one the
// durations are only logged when slow.
enum class NameResolveProbe { kAll, kFast, kSlow, kFail };
typedef void (*NameResolveRecorder)(NameResolveProbe probe, double seconds);
// Installs a recorder (null removes it); answers the one it replaces.
NameResolveRecorder set_name_resolve_hook(NameResolveRecorder recorder);

// A lookup answer shared by copies; the last copy frees the list (through
// the seam's freeaddrinfo when it is the resolver's list, entry by entry
// when it is a reordered copy).
class AddressListHolder {
public:
    AddressListHolder() = default;
    // Takes the resolver's list as it is.
    explicit AddressListHolder(addrinfo* resolver_list);
    addrinfo* get() const { return record_ ? record_->list : nullptr; }
    // Replaces the list by a copy with IPv4 and IPv6 entries grouped (IPv4
    // first when ipv4_first), other families dropped, the canonical name on
    // the first entry; the resolver's list is released.
    void reorder(bool ipv4_first);
    long use_count() const { return record_.use_count(); }

private:
    struct Record {
        addrinfo* list = nullptr;
        bool own_copy = false;
        ~Record();
    };
    std::shared_ptr<Record> record_;
};

// Frees a list whose entries, addresses and names were each malloc'd on
// their own (a reordered copy, or a list a fake resolver built).
void free_address_list_copy(addrinfo* list);

class AddressListCursor {
public:
    explicit AddressListCursor(const AddressListHolder& holder) : holder_(holder) {}
    // The next entry of the local, IPv4 or IPv6 family; null at the end.
    addrinfo* next();
    void reset() {
        current_ = nullptr;
        started_ = false;
    }

private:
    AddressListHolder holder_;
    addrinfo* current_ = nullptr;
    bool started_ = false;
    const char* carried_name_ = nullptr;
};

// Lookups slower than this are logged as a warning.
constexpr double kSlowLookupSeconds = 2.0;

// 0 and the answer, or the resolver's error code.
int ipv6_getaddrinfo(const char* host, const char* service, AddressListHolder& out, const addrinfo& hints);
// Canonical name, stream sockets, TCP; the family follows ENABLE_IPV4/6.
addrinfo default_lookup_hints();
// The resolver's text of an error code (a process-wide buffer).
const char* resolver_error_text(int code);

// This host's name (NO_DNS: formed by rule); 0, or -1 on failure.
int varkel_gethostname(char* buffer, size_t size);

// True when a usable port range is configured for outgoing or incoming
// sockets.
bool get_port_range(bool outgoing, int* low, int* high);
bool bind_all_interfaces();

int varkel_getsockname(int fd, varkel_sockaddr& out);
int varkel_getpeername(int fd, varkel_sockaddr& out);
