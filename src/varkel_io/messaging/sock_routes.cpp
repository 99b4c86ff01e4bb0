// Sock: the indirect routes a contact string names and the contact a daemon
// advertises for a socket (see the header).  A daemon behind this host's
// shared port is reached without the shared-port server's TCP port when
// the server's address is not yet known or when the target is this very
// process, since neither can answer on that port.
#include <cstring>
#include <string>
#include <vector>

#include "varkel_io/messaging/sinful.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/messaging/stream_routes.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/host_identity.h"

namespace {

bool same_text(const char* a, const char* b) { return (a ? a : std::string()) == (b ? b : std::string()); }

// The shared-port server cannot be reached on its port yet, or the target
// is this process: the socket goes straight to the daemon.
bool bypass_shared_port_server(const Sinful& target, const char* contact) {
    const char* ipv4 = local_ipv4_text();
    if (same_text(target.portText(), "0") && ipv4 && same_text(target.hostText(), ipv4)) {
        dprintf(D_FULLDEBUG,
                "Bypassing connection to shared port server, because its address is not yet established; passing "
                "socket directly to %s.\n",
                contact);
        return true;
    }
    const auto& own = stream_route_services().public_command_contact;
    if (!own) return false;
    std::string own_text = own();
    Sinful me(own_text.c_str());
    if (!me.valid() || !same_text(me.hostText(), target.hostText()) || !same_text(me.portText(), target.portText())) {
        return false;
    }
    if (me.getSharedPortID() && !same_text(me.getSharedPortID(), target.getSharedPortID())) return false;
    dprintf(D_FULLDEBUG, "Bypassing connection to shared port server %s, because that is me.\n", own_text.c_str());
    return true;
}

}  // namespace

int Sock::special_connect(const char* host, int /*port*/, bool non_blocking) {
    if (!host || host[0] != '<') return kConnectOrdinary;
    // Usually the contact just chosen for this connect: parsed already.
    const bool picked = picked_contact_kept_ && picked_contact_.asText() && strcmp(picked_contact_.asText(), host) == 0;
    picked_contact_kept_ = false;
    Sinful parsed;
    if (!picked) parsed = Sinful(host);
    const Sinful& target = picked ? picked_contact_ : parsed;
    if (!target.valid()) return kConnectOrdinary;
    const char* id = target.getSharedPortID();
    if (id && bypass_shared_port_server(target, host)) {
        const char* server_host = target.hostText();
        VARKEL_ASSERT_AS(server_host != nullptr, "sharedPortIP");
        return connect_via_local_shared_port(id, non_blocking, server_host);
    }
    set_shared_port_target(id);
    const char* broker = target.getBRXContact();
    if (broker && *broker) return begin_reverse_connect(broker, non_blocking);
    return kConnectOrdinary;
}

int Sock::connect_via_local_shared_port(const char* id, bool, const char*) {
    dprintf(D_ALWAYS, "Sock: cannot connect to shared port id %s: this stream has no shared-port route.\n",
            id ? id : "(null)");
    return false;
}

int Sock::begin_reverse_connect(const char* broker_contacts, bool) {
    dprintf(D_ALWAYS, "Sock: cannot reverse connect via %s: this stream has no broker route.\n",
            broker_contacts ? broker_contacts : "(null)");
    return false;
}

const char* Sock::public_contact_text() {
    std::string forwarding;
    if (!param_get_string(forwarding, "TCP_FORWARDING_HOST") || forwarding.empty()) return contact_text();
    varkel_sockaddr address;
    if (!address.from_ip_string(forwarding.c_str())) {
        std::vector<varkel_sockaddr> found = resolve_host_addresses(forwarding.c_str());
        if (found.empty()) {
            dprintf(D_ALWAYS, "failed to resolve address of TCP_FORWARDING_HOST=%s\n", forwarding.c_str());
            return nullptr;
        }
        address = found.front();
    }
    address.assign_port(local_port());
    public_contact_ = address.contact_text().c_str();
    std::string alias;
    if (param_get_string(alias, "HOST_ALIAS") && !alias.empty()) {
        Sinful contact(public_contact_.c_str());
        contact.setAliasText(alias.c_str());
        if (contact.valid() && contact.asText()) public_contact_ = contact.asText();
    }
    return public_contact_.c_str();
}
