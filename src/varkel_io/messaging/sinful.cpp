// Sinful (see the header): parsing both text forms, regenerating them, and
// deciding whether a contact reaches this process.
#include "varkel_io/messaging/sinful.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "platform/ascii_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/string_list.h"

namespace {

// Keeps a contact as host, port, parameters and an address list, and writes two texts from them:
// the contact text in angle brackets and the v1 route list in braces. The constructor picks a
// parser by the first character, then regenerate replaces the input with the canonical form of
// both texts. The public setters end in regenerate too, while the parsers fill in parameters
// quietly and leave the texts to the constructor. Brokers and private addresses are contacts in
// their own right, so parsing, writing and comparing create further Sinful objects for them.
const char kInternet[] = "Internet";

RouteProtocol route_protocol_of(const varkel_sockaddr& address) {
    return address.is_ipv6() ? RouteProtocol::kIpv6 : RouteProtocol::kIpv4;
}

varkel_sockaddr route_address(const SourceRoute& route) {
    varkel_sockaddr address;
    address.from_ip_string(route.address.c_str());
    address.assign_port(route.port);
    return address;
}

std::string join_routes(const std::vector<SourceRoute>& routes) {
    std::string out = "{";
    for (size_t k = 0; k < routes.size(); ++k) {
        if (k) out += ", ";
        out += routes[k].serialize();
    }
    return out + "}";
}

// The "addrs" parameter: every address's entry form, joined by '+'.
std::string addrs_param_text(const std::vector<varkel_sockaddr>& addrs) {
    std::string entries;
    for (const varkel_sockaddr& a : addrs) {
        if (!entries.empty()) entries += "+";
        entries += a.addrs_entry_text().c_str();
    }
    return entries;
}

}  // namespace

bool split_brx_contact(const char* contact, std::string& address, std::string& id, const char* connecting_to) {
    const char* hash = contact ? strchr(contact, '#') : nullptr;
    if (!hash) {
        dprintf(D_ALWAYS, "Bad BRX contact '%s' when connecting to %s.\n", contact ? contact : "", connecting_to);
        return false;
    }
    address.assign(contact, static_cast<size_t>(hash - contact));
    id = hash + 1;
    return true;
}

bool parse_brx_id(uint32_t& id, const char* text) {
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so the
    // text has to begin with a digit.
    if (!text || !ascii_isdigit(static_cast<unsigned char>(*text))) return false;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    // Refuses 4294967296 and above. A number too large even for strtoull comes back as its
    // maximum, so this one test covers that overflow too.
    if (v > UINT32_MAX) return false;
    id = static_cast<uint32_t>(v);
    return true;
}

std::string brx_contact_text(const char* address, uint32_t id) {
    return std::string(address) + "#" + std::to_string(id);
}

// The members get their initial values first, so the assignment has a complete object to move
// into.
Sinful::Sinful(Sinful&& other) noexcept { *this = std::move(other); }

Sinful& Sinful::operator=(Sinful&& other) noexcept {
    if (this == &other) return *this;
    v1_ = std::move(other.v1_);
    contact_ = std::move(other.contact_);
    valid_ = other.valid_;
    texts_current_ = other.texts_current_;
    // The source's texts are about to be emptied, so setHostAndPort must not take them for current
    // later.
    other.texts_current_ = false;
    host_ = std::move(other.host_);
    port_ = std::move(other.port_);
    params_ = std::move(other.params_);
    addrs_ = std::move(other.addrs_);
    // A moved-from string or container is only "valid but unspecified":
    // the source is emptied explicitly.
    other.v1_.clear();
    other.contact_.clear();
    other.valid_ = false;
    other.host_.clear();
    other.port_.clear();
    other.params_.clear();
    other.addrs_.clear();
    return *this;
}

Sinful::Sinful(const char* text) {
    // No text is a valid contact with nothing in it; parsing and regenerating are both skipped,
    // and the first setter writes the texts.
    if (!text) {
        valid_ = true;
        return;
    }
    if (text[0] == '<') {
        contact_ = text;
        parseContactText();
    } else if (text[0] == '[') {
        contact_ = std::string("<") + text + ">";
        parseContactText();
    } else if (text[0] == '{') {
        v1_ = text;
        parseV1Text();
    } else {
        contact_ = looks_like_ipv6_host(text) ? std::string("<[") + text + "]>" : std::string("<") + text + ">";
        parseContactText();
    }
    // An input that failed to parse is not regenerated: the member it was stored in keeps the text
    // as given or wrapped.
    if (valid_) regenerate();
    // Texts may hold any bytes; a host that the canonical text cannot carry
    // (a '?', '>' or '[' in it, say) would read back as another contact.
    if (valid_ && !canonicalTextReadsBack()) {
        // The v1 text was written while the contact still counted as valid, so it is written again
        // and becomes "{}".
        valid_ = false;
        regenerateV1Text();
    }
}

void Sinful::parseContactText() {
    char *host = nullptr, *port = nullptr, *params = nullptr;
    // The three parts are allocated by the split and belong to this method, which frees them on
    // both outcomes. A part left null becomes an empty string, and free ignores it.
    valid_ = split_contact_text(contact_.c_str(), &host, &port, &params);
    if (valid_) {
        host_ = host ? host : "";
        port_ = port ? port : "";
        if (params && !decode_contact_params(params, params_)) valid_ = false;
    }
    free(host);
    free(port);
    free(params);
    // Needs the decoded parameters, so it comes after them. An entry that does not parse makes the
    // whole contact invalid, though the loop goes on and the good entries are still added.
    const char* entries = valid_ ? getParam("addrs") : nullptr;
    if (!entries) return;
    StringList list(entries, "+");
    list.rewind();
    for (const char* entry = list.next(); entry; entry = list.next()) {
        varkel_sockaddr address;
        if (address.from_addrs_entry(entry)) {
            addrs_.push_back(address);
        } else {
            valid_ = false;
        }
    }
}

void Sinful::parseV1Text() {
    // Stays false until the last line, so that each early return below leaves the contact invalid,
    // even with some members already filled.
    valid_ = false;
    std::vector<SourceRoute> routes;
    if (!parse_route_list(v1_.c_str(), routes, &host_, &port_)) return;

    const std::string spid = routes[0].spid;
    std::string alias;
    std::string private_network;
    bool no_udp = false;
    // A contact has one shared-port id, one alias and one private network, so the routes have to
    // agree. The id must be equal in all of them, missing ones included; an alias may be missing
    // from some; networks other than "Internet" must share one name. A single route with noUDP
    // sets it for the contact.
    for (const SourceRoute& r : routes) {
        if (r.spid != spid) return;
        if (!r.alias.empty()) {
            if (!alias.empty() && alias != r.alias) return;
            alias = r.alias;
        }
        if (r.network != kInternet) {
            if (!private_network.empty() && private_network != r.network) return;
            private_network = r.network;
        }
        no_udp = no_udp || r.noUDP;
    }
    // Set quietly, as setParam would regenerate both texts from a half-filled contact after each
    // parameter.
    if (!spid.empty()) setParamQuietly("sock", spid.c_str());
    if (!alias.empty()) setParamQuietly("alias", alias.c_str());
    if (!private_network.empty()) setParamQuietly("PrivNet", private_network.c_str());

    // Broker routes, grouped by their index.
    std::map<int, std::vector<SourceRoute>> groups;
    std::map<int, std::string> group_ids;
    for (const SourceRoute& r : routes) {
        if (r.brxid.empty()) continue;
        // The copy is turned into a route to the broker itself: the broker's own shared-port id
        // moves into spid and the broker fields are emptied. The group then reads as a plain v1
        // contact without brokers, which also ends the recursion below.
        SourceRoute copy = r;
        copy.spid = r.brxspid;
        copy.brxid.clear();
        copy.brxspid.clear();
        dprintf(D_ALWAYS, "broker %u = %s\n", static_cast<unsigned>(r.brokerIndex), copy.serialize().c_str());
        std::vector<SourceRoute>& group = groups[r.brokerIndex];
        bool seen = false;
        // Routes that serialize alike are kept once.
        for (const SourceRoute& g : group) seen = seen || g.serialize() == copy.serialize();
        if (!seen) group.push_back(copy);
        group_ids[r.brokerIndex] = r.brxid;
    }
    std::string brokers;
    // Indexes have to run from 0 without a gap, because the list written to BRXID keeps only the
    // position. With indexes 0 and 2 the size is 2, index 1 is not found, and the contact is
    // refused.
    for (int index = 0; index < static_cast<int>(groups.size()); ++index) {
        auto it = groups.find(index);
        if (it == groups.end()) return;
        Sinful broker(join_routes(it->second).c_str());
        uint32_t id = 0;
        if (!broker.valid() || !broker.asText() || !parse_brx_id(id, group_ids[index].c_str())) return;
        if (!brokers.empty()) brokers += " ";
        // The entries are "address#id" joined by blanks, the form regenerateV1Text splits again.
        brokers += brx_contact_text(broker.brokerAddressText().c_str(), id);
    }
    if (!brokers.empty()) setParamQuietly("BRXID", brokers.c_str());

    for (const SourceRoute& r : routes) {
        // The primary route is left out, since it only repeats the host and port already taken by
        // parse_route_list.
        if (r.protocol != RouteProtocol::kPrimary && r.brxid.empty() && r.network == kInternet) {
            addrs_.push_back(route_address(r));
        }
    }
    if (!addrs_.empty()) {
        setParamQuietly("addrs", addrs_param_text(addrs_).c_str());
    }
    for (const SourceRoute& r : routes) {
        if (!r.brxid.empty() || r.network == kInternet) continue;
        varkel_sockaddr address = route_address(r);
        bool listed = false;
        // A private route to a public address adds nothing but the network name: regenerateV1Text
        // writes such routes when PrivNet is set without PrivAddr. Only an address not listed
        // needs PrivAddr.
        for (const varkel_sockaddr& a : addrs_) listed = listed || a == address;
        if (listed) continue;
        // There is room for one private address; a second unlisted route makes the contact
        // invalid.
        if (getParam("PrivAddr")) return;
        Sinful priv(address.ip_and_port_text().c_str());
        // The private address leads to the same daemon, so it has to carry the same shared-port
        // id.
        if (const char* sock = getParam("sock")) priv.setSharedPortName(sock);
        if (!priv.asText()) return;
        setParamQuietly("PrivAddr", priv.asText());
    }
    // An empty value still makes an entry; a null one would erase it.
    if (no_udp) setParamQuietly("noUDP", "");
    valid_ = true;
}

// Splits the text just written and compares host and port with the members. The parameters are not
// compared.
bool Sinful::canonicalTextReadsBack() const {
    char *host = nullptr, *port = nullptr;
    bool same = split_contact_text(contact_.c_str(), &host, &port, nullptr) && host_ == (host ? host : "") &&
                port_ == (port ? port : "");
    free(host);
    free(port);
    return same;
}

// Writing the v1 text can clear valid_, when PrivAddr or BRXID holds something unusable, so a
// setter may leave the contact invalid. Nothing here sets it back to true.
void Sinful::regenerate() {
    regenerateContactText();
    regenerateV1Text();
    texts_current_ = true;
}

void Sinful::regenerateContactText() {
    contact_ = "<";
    if (!host_.empty()) {
        // Only a host with a colon and no bracket yet is wrapped: "::1" with port "80" gives
        // "<[::1]:80>", while "[::1]" is taken as it is. Without the brackets the port could not
        // be told from the address.
        bool bracket = host_.find(':') != std::string::npos && host_.find('[') == std::string::npos;
        contact_ += bracket ? "[" + host_ + "]" : host_;
    }
    if (!port_.empty()) contact_ += ":" + port_;
    if (!params_.empty()) contact_ += "?" + encode_contact_params(params_);
    contact_ += ">";
}

void Sinful::regenerateV1Text() {
    if (!valid_) {
        v1_ = "{}";
        return;
    }
    SourceRoute primary;
    primary.protocol = RouteProtocol::kPrimary;
    primary.address = host_;
    primary.port = portNumber();
    primary.network = kInternet;

    std::vector<SourceRoute> publics;
    varkel_sockaddr numeric;
    if (params_.empty() && numeric.from_ip_string(host_.c_str())) {
        SourceRoute* simple = simpleRoute(kInternet);
        if (simple) publics.push_back(*simple);
        delete simple;
    } else {
        for (const varkel_sockaddr& a : addrs_) {
            SourceRoute r;
            r.protocol = route_protocol_of(a);
            r.address = a.ip_text(false).c_str();
            r.port = a.port();
            r.network = kInternet;
            publics.push_back(r);
        }
    }

    std::vector<SourceRoute> privates;
    if (const char* network = getParam("PrivNet")) {
        if (const char* priv_text = getParam("PrivAddr")) {
            Sinful priv(priv_text);
            // The private contact must be a numeric address with a port, or simpleRoute has no
            // route to give.
            SourceRoute* route = priv.valid() ? priv.simpleRoute(network) : nullptr;
            if (!route) {
                valid_ = false;
                return;
            }
            privates.push_back(*route);
            delete route;
        } else {
            // Works on copies, as the public routes are still needed with the network "Internet".
            for (SourceRoute r : publics) {
                r.network = network;
                privates.push_back(r);
            }
        }
    }

    std::vector<SourceRoute> broker_routes;
    if (const char* brx = getParam("BRXID")) {
        StringList contacts(brx, " ");
        contacts.rewind();
        int index = 0;
        // The position in the list becomes the broker index: "a:1#5 b:2#9" gives index 0 with id 5
        // and index 1 with id 9.
        for (const char* c = contacts.next(); c; c = contacts.next(), ++index) {
            std::string address, id;
            if (!split_brx_contact(c, address, id, "er, constructing v1 Sinful string")) {
                valid_ = false;
                v1_ = "{}";
                return;
            }
            // Puts back the angle brackets that brokerAddressText took off.
            Sinful broker(("<" + address + ">").c_str());
            std::vector<SourceRoute> routes;
            if (!broker.valid() || !parse_route_list(broker.asV1Text(), routes, nullptr, nullptr)) {
                valid_ = false;
                v1_ = "{}";
                return;
            }
            for (SourceRoute r : routes) {
                r.brokerIndex = index;
                r.brxid = id;
                // spid is kept for this contact's own shared-port id, filled in below; the
                // broker's goes into brxspid, from where parseV1Text takes it back.
                r.spid.clear();
                if (const char* sock = broker.getSharedPortID()) r.brxspid = sock;
                broker_routes.push_back(r);
            }
        }
    }

    std::vector<SourceRoute> all{primary};
    all.insert(all.end(), privates.begin(), privates.end());
    all.insert(all.end(), broker_routes.begin(), broker_routes.end());
    all.insert(all.end(), publics.begin(), publics.end());
    const char* alias = getParam("alias");
    const char* sock = getParam("sock");
    // Written into every route, broker routes included, because parseV1Text refuses a list whose
    // shared-port ids differ.
    for (SourceRoute& r : all) {
        if (alias) r.alias = alias;
        if (sock) r.spid = sock;
        if (udpDisabled()) r.noUDP = true;
    }
    v1_ = join_routes(all);
}

int Sinful::portNumber() const {
    // An empty port gives -1, which tells it from port 0; text that does not start with a number
    // gives 0, as atoi does.
    if (port_.empty()) return -1;
    return atoi(port_.c_str());
}

void Sinful::setHostText(const char* host) {
    VARKEL_ASSERT_AS(host != nullptr, "host");
    host_ = host;
    regenerate();
}

void Sinful::setPortText(const char* port) {
    VARKEL_ASSERT_AS(port != nullptr, "port");
    port_ = port;
    regenerate();
}

void Sinful::setPortText(int port) {
    port_ = std::to_string(port);
    regenerate();
}

// The early return asks for current texts as well as an equal host and port: after a quiet
// parameter change the texts would otherwise stay old.
void Sinful::setHostAndPort(const char* host, int port) {
    VARKEL_ASSERT_AS(host != nullptr, "host");
    std::string port_text = std::to_string(port);
    // Picking a contact's own address, the usual case, changes nothing.
    if (valid_ && texts_current_ && host_ == host && port_ == port_text) return;
    host_ = host;
    port_ = std::move(port_text);
    regenerate();
}

// Null means the key is absent, while a key set without a value gives "". The pointer leads into
// params_, so it must not be used after that parameter is changed or erased.
const char* Sinful::getParam(const char* key) const {
    auto it = params_.find(key);
    return it == params_.end() ? nullptr : it->second.c_str();
}

void Sinful::setParamQuietly(const char* key, const char* value) {
    texts_current_ = false;
    if (value) {
        params_[key] = value;
    } else {
        params_.erase(key);
    }
}

void Sinful::setParam(const char* key, const char* value) {
    setParamQuietly(key, value);
    regenerate();
}

void Sinful::clearParameters() {
    params_.clear();
    regenerate();
}

void Sinful::appendAddress(const varkel_sockaddr& address) {
    // The list grows first, as the parameter text is made from all of it and the v1 text written
    // by setParam reads addrs_ itself.
    addrs_.push_back(address);
    setParam("addrs", addrs_param_text(addrs_).c_str());
}

void Sinful::clearAddresses() {
    addrs_.clear();
    setParam("addrs", nullptr);
}

std::string Sinful::brokerAddressText() const {
    // Two characters at least, or front and back would have nothing to read and the length below
    // would wrap around.
    VARKEL_ASSERT_AS(contact_.size() >= 2 && contact_.front() == '<' && contact_.back() == '>',
                     "brxAddressString[0] == '<' && brxAddressString[brxAddressString.length() - 1] == '>'");
    return contact_.substr(1, contact_.size() - 2);
}

// The caller owns the route and deletes it. Null is the answer for an invalid contact, an empty
// host or port, or a host that is not a numeric address.
SourceRoute* Sinful::simpleRoute(const char* network) const {
    varkel_sockaddr address;
    if (!valid_ || host_.empty() || port_.empty() || !address.from_ip_string(host_.c_str())) return nullptr;
    SourceRoute* route = new SourceRoute;
    route->protocol = route_protocol_of(address);
    route->address = host_;
    route->port = portNumber();
    route->network = network;
    return route;
}

bool Sinful::refersToThisProcess(const Sinful& other) const {
    // Ports are compared as text, and an empty one matches nothing.
    if (!host_.empty() && !port_.empty() && !other.port_.empty() && port_ == other.port_) {
        bool same_place = host_ == other.host_;
        varkel_sockaddr theirs;
        // The other host is not looked up: a name matches only when spelled like host_, while a
        // numeric address may also match an entry of addrs_, port included.
        if (!same_place && theirs.from_ip_string(other.host_.c_str())) {
            theirs.assign_port(other.portNumber());
            for (const varkel_sockaddr& a : addrs_) same_place = same_place || a == theirs;
        }
        // Without a daemon framework this process has no public contact of
        // its own, so the loopback rule has nothing to compare with.
        if (same_place) {
            // One address may serve several daemons behind a shared port, so the ids decide. Two
            // different ids do not end the search; the private address is still tried.
            const char* mine = getSharedPortID();
            const char* its = other.getSharedPortID();
            if (!mine && !its) return true;
            if (mine && its) {
                if (strcmp(mine, its) == 0) return true;
            } else {
                // A contact without an id stands for the default daemon. With the parameter unset,
                // "collector" against no id is a match and "other" against none is not; the answer
                // is final, without a look at the private address.
                std::string default_id;
                param_get_string(default_id, "SHARED_PORT_DEFAULT_ID");
                if (default_id.empty()) default_id = "collector";
                return default_id == (mine ? mine : its);
            }
        }
    }
    // The private address is a contact of its own and goes through the same rules, with its own
    // host, port and shared-port id.
    if (const char* priv = privateAddress()) return Sinful(priv).refersToThisProcess(other);
    return false;
}
