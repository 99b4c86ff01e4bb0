// Host authorisation: reading the per-level lists into host lists and user
// tables, and checking a peer against openings, the behaviour of its level,
// the decision cache and finally the lists themselves (addresses first, then
// the peer's verified host names, then the levels that imply this one; a
// level open only because nothing configured it carries no other level).
#include "varkel_io/security/ip_verify.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/ascii_text.h"
#include "varkel_io/security/authorization_entry.h"
#include "varkel_io/security/internal/resolved_auth_table.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/net/netaddr.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/strings/stl_string_utils.h"

const char* const kPresetParentIdentity = "varkel@parent";
const char* const kPresetChildIdentity = "varkel@child";

namespace {

enum AuthBehavior { ALLOW_ANYONE = 0, CHECK_LISTS = 1, DENY_LIST_ONLY = 2, DENY_EVERYONE = 3 };

// One side (allow or deny) of a level: the host keys in the order read, and
// the user patterns written for each.
struct HostSide {
    NetStringList hosts{nullptr, " ,"};
    std::map<std::string, std::vector<std::string>> users;
};

struct LevelPolicy {
    AuthBehavior behavior = CHECK_LISTS;
    // No key answered for the level: it admits anyone only because nothing
    // closed it, which says nothing about the levels it implies.
    bool unconfigured = false;
    std::unique_ptr<HostSide> allow;
    std::unique_ptr<HostSide> deny;
};

// An opening: the identity and, for a reserved identity, the session it
// belongs to ("" for every other identity).
using HoleKey = std::pair<std::string, std::string>;

bool is_reserved_identity(const std::string& identity) {
    std::string user = identity.substr(0, identity.find('/'));
    return user == kPresetParentIdentity || user == kPresetChildIdentity;
}

HoleKey hole_key(const std::string& identity, const char* session_id) {
    if (!is_reserved_identity(identity)) return {identity, ""};
    return {identity, session_id ? session_id : ""};
}

std::string joined_list(char* first, char* second) {
    std::string list;
    if (first && second) {
        string_printf(list, "%s,%s", first, second);
    } else if (first || second) {
        list = first ? first : second;
    }
    free(first);
    free(second);
    return list;
}

bool looks_like_contact_string(const std::string& host) { return host.find_first_of("<>?:") != std::string::npos; }

// The host keys of an entry: itself, and the addresses of a plain name.
std::vector<std::string> host_keys(const std::string& host) {
    std::vector<std::string> keys{host};
    if (host.find_first_of("*/") != std::string::npos) return keys;
    varkel_netaddr network;
    if (network.parse_net_text(host.c_str())) return keys;
    if (looks_like_contact_string(host)) {
        dprintf(D_ALWAYS,
                "WARNING: Not attempting to resolve '%s' from the security list: it looks like a Sinful string.  "
                "A Sinful string specifies how to contact a daemon, but not which address it uses when contacting "
                "others.  Use the bare hostname of the trusted machine, or an IP address (if known and unique).\n",
                host.c_str());
        return keys;
    }
    for (const varkel_sockaddr& address : resolve_host_addresses(host.c_str())) {
        keys.push_back(address.ip_text().toStdString());
    }
    return keys;
}

std::unique_ptr<HostSide> read_side(const std::string& list) {
    auto side = std::make_unique<HostSide>();
    StringList entries(list.c_str(), " ,");
    entries.rewind();
    while (const char* text = entries.next()) {
        if (!*text) continue;
        AuthorizationEntry entry = split_authorization_entry(text);
        for (const std::string& key : host_keys(entry.host)) {
            auto row = side->users.find(key);
            if (row == side->users.end()) {
                side->users[key].push_back(entry.user);
                side->hosts.append(key.c_str());
            } else {
                row->second.push_back(entry.user);
            }
        }
    }
    return side;
}

// A level's allow and deny lists as the configuration writes them; a list
// is present when some key answered, even with nothing in it.
struct LevelLists {
    std::string allow;
    std::string deny;
    bool has_allow = false;
    bool has_deny = false;
};

LevelLists read_level_lists(PermissionLevel level, const char* subsystem) {
    LevelLists lists;
    std::string allow_keys, deny_keys;
    PermissionHierarchy levels(level);
    // An allow list written to expand to nothing is present and admits
    // nobody; only a level no key configured stays open.
    char* a = SecMan::levelList("ALLOW_%s", levels, &allow_keys, subsystem);
    char* ha = SecMan::levelList("HOSTALLOW_%s", levels, &allow_keys, subsystem);
    char* d = SecMan::levelSetting("DENY_%s", levels, &deny_keys, subsystem);
    char* hd = SecMan::levelSetting("HOSTDENY_%s", levels, &deny_keys, subsystem);
    lists.has_allow = a || ha;
    lists.has_deny = d || hd;
    lists.allow = joined_list(a, ha);
    lists.deny = joined_list(d, hd);
    const char* name = PermissionLevelString(level);
    if (lists.has_allow) {
        dprintf(D_SECURITY, "IPVERIFY: allow %s: %s (from config value %s)\n", name, lists.allow.c_str(),
                allow_keys.c_str());
    }
    if (lists.has_deny) {
        dprintf(D_SECURITY, "IPVERIFY: deny %s: %s (from config value %s)\n", name, lists.deny.c_str(),
                deny_keys.c_str());
    }
    return lists;
}

// How a level decides, from which of its lists are written: with none, every
// level but CONFIG admits anyone and CONFIG no one; an allow list of anyone
// ("*") is as good as none, except at CONFIG.
AuthBehavior level_behavior(PermissionLevel level, bool has_allow, bool has_deny) {
    const char* name = PermissionLevelString(level);
    if (has_allow) return CHECK_LISTS;
    if (has_deny) return level == CONFIG_PERM ? CHECK_LISTS : DENY_LIST_ONLY;
    if (level == CONFIG_PERM) {
        dprintf(D_SECURITY, "ipverify: %s optimized to deny everyone\n", name);
        return DENY_EVERYONE;
    }
    if (level != ALLOW) dprintf(D_SECURITY, "ipverify: %s optimized to allow anyone\n", name);
    return ALLOW_ANYONE;
}

LevelPolicy level_policy(PermissionLevel level, const LevelLists& lists) {
    LevelPolicy policy;
    policy.unconfigured = !lists.has_allow && !lists.has_deny;
    bool has_allow = lists.has_allow;
    if (level != CONFIG_PERM && (lists.allow == "*" || lists.allow == "*/*")) has_allow = false;
    policy.behavior = level_behavior(level, has_allow, lists.has_deny);
    if (has_allow) policy.allow = read_side(lists.allow);
    if (lists.has_deny) policy.deny = read_side(lists.deny);
    return policy;
}

// The lists of one side still to be resolved, as " user/host" each.
std::string side_text(const HostSide& side) {
    std::string text;
    NetStringList hosts(side.hosts);
    hosts.rewind();
    while (const char* host = hosts.next()) {
        for (const std::string& user : side.users.at(host)) string_append_printf(text, " %s/%s", user.c_str(), host);
    }
    return text;
}

// Whether the user patterns written for a matched host entry admit who.
bool users_match(const HostSide& side, const char* host_entry, const char* who, const char* kind) {
    auto row = side.users.find(host_entry);
    VARKEL_ASSERT_AS(row != side.users.end(), "users->lookup(hostmatch,userlist) != -1");
    for (const std::string& pattern : row->second) {
        if (authorization_pattern_matches(pattern.c_str(), who)) {
            dprintf(D_SECURITY, "IPVERIFY: matched user %s from %s to %s list\n", who, host_entry, kind);
            return true;
        }
    }
    return false;
}

bool address_listed(HostSide* side, const char* address_text, const char* who, const char* kind) {
    if (!side) return false;
    StringList matches;
    if (!side->hosts.collectNetworkMatches(address_text, &matches)) return false;
    matches.rewind();
    while (const char* host = matches.next()) {
        if (users_match(*side, host, who, kind)) return true;
    }
    return false;
}

bool name_listed(HostSide* side, const char* name, const char* who, const char* kind) {
    if (!side) return false;
    side->hosts.rewind();
    std::vector<std::string> matches;
    while (const char* host = side->hosts.next()) {
        if (authorization_pattern_matches(host, name)) matches.emplace_back(host);
    }
    for (const std::string& host : matches) {
        if (users_match(*side, host.c_str(), who, kind)) return true;
    }
    return false;
}

// The cache's address text: IPv4 for a mapped IPv4 address.
std::string cached_address_text(const in6_addr& address) {
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        in_addr v4;
        memcpy(&v4, address.s6_addr + 12, 4);
        return varkel_sockaddr(v4, 0).ip_text().toStdString();
    }
    return varkel_sockaddr(address, 0).ip_text().toStdString();
}

void set_reason(std::string* reason, const char* format, const char* a, const char* b)
    __attribute__((format(printf, 2, 0)));
void set_reason(std::string* reason, const char* format, const char* a, const char* b) {
    if (reason) string_printf(*reason, format, a, b);
}

}  // namespace

struct IpVerify::State {
    explicit State(size_t limit) : cache(limit) {}

    LevelPolicy levels[LAST_PERM];
    std::map<HoleKey, int32_t> holes[LAST_PERM];
    ResolvedAuthTable cache;
};

IpVerify::IpVerify(size_t cache_limit) : state_(std::make_unique<State>(cache_limit)) {}

IpVerify::~IpVerify() = default;

size_t IpVerify::cachedDecisions() const { return state_->cache.size(); }

bool IpVerify::cachedMask(const varkel_sockaddr& peer, const char* user, uint64_t& mask) const {
    return state_->cache.peek(peer.as_ipv6(), user && *user ? user : "*", mask);
}

void IpVerify::loadPolicy() {
    loaded_ = true;
    state_->cache.clear();
    const char* subsystem = subsystem_config_name();
    // Tools and submission accept commands only as clients.
    bool client_only = strcmp(subsystem, "TOOL") == 0 || strcmp(subsystem, "SUBMIT") == 0;
    for (int l = ALLOW; l < LAST_PERM; ++l) {
        PermissionLevel level = static_cast<PermissionLevel>(l);
        dprintf(D_SECURITY, "IPVERIFY: Subsystem %s\n", subsystem);
        dprintf(D_SECURITY, "IPVERIFY: Permission %s\n", PermissionLevelString(level));
        LevelLists lists;
        if (!client_only || level == CLIENT_PERM) lists = read_level_lists(level, subsystem);
        state_->levels[level] = level_policy(level, lists);
    }
    if (!client_only) logOpenLevels();
    dprintf(D_SECURITY | D_FULLDEBUG, "Initialized the following authorization table:\n");
    printAuthTable(D_SECURITY | D_FULLDEBUG);
}

// Once per reading of the lists: the levels that admit any peer (a tool or
// submission accepts commands only as a client, so it says nothing).
void IpVerify::logOpenLevels() const {
    std::string open;
    for (int l = READ; l < LAST_PERM; ++l) {
        if (l == DEFAULT_PERM || state_->levels[l].behavior != ALLOW_ANYONE) continue;
        if (!open.empty()) open += ", ";
        open += PermissionLevelString(static_cast<PermissionLevel>(l));
    }
    if (open.empty()) {
        dprintf(D_ALWAYS, "IPVERIFY: no permission level is open to anyone\n");
    } else {
        dprintf(D_ALWAYS, "IPVERIFY: permission levels open to anyone: %s\n", open.c_str());
    }
}

int IpVerify::Verify(PermissionLevel level, const varkel_sockaddr& peer, const char* user, std::string* allow_reason,
                     std::string* deny_reason, const char* session_id) {
    return verifyLevel(level, peer, user, allow_reason, deny_reason, session_id, false);
}

int IpVerify::verifyImplying(PermissionLevel level, const varkel_sockaddr& peer, const char* user,
                             std::string* allow_reason) {
    const char* name = PermissionLevelString(level);
    PermissionHierarchy hierarchy(level);
    for (const PermissionLevel* up = hierarchy.directlyImpliedBy(); *up != LAST_PERM; ++up) {
        std::string inner;
        if (!verifyLevel(*up, peer, user, allow_reason ? &inner : nullptr, nullptr, nullptr, true)) continue;
        dprintf(D_SECURITY, "IPVERIFY: allowing %s at %s for %s because %s is allowed\n", user && *user ? user : "*",
                peer.contact_text().c_str(), name, PermissionLevelString(*up));
        if (allow_reason) {
            string_printf(*allow_reason, "%s is implied by %s; %s", name, PermissionLevelString(*up), inner.c_str());
        }
        return 1;
    }
    return 0;
}

// One question to the policy: the level asked for, the peer as the lists
// name it, and where the reasons go.
struct IpVerify::Query {
    PermissionLevel level;
    const char* name;  // the level's
    const char* who;   // the user, "*" for none
    std::string address;
    std::string* allow_reason;
    std::string* deny_reason;
    uint64_t allow;  // the level's bits in a cached mask
    uint64_t deny;
};

int IpVerify::verifyLevel(PermissionLevel level, const varkel_sockaddr& peer, const char* user,
                          std::string* allow_reason, std::string* deny_reason, const char* session_id, bool implying) {
    if (!loaded_) loadPolicy();
    if (level == ALLOW) return 1;
    if (!is_permission_level(level)) {
        VARKEL_FATAL("IpVerify::Verify: called with unknown permission %d", static_cast<int>(level));
    }
    const Query query{level,
                      PermissionLevelString(level),
                      user && *user ? user : "*",
                      peer.ip_text().toStdString(),
                      allow_reason,
                      deny_reason,
                      allow_bit(level),
                      deny_bit(level)};
    if (openingAdmits(query, user, session_id)) return 1;

    const LevelPolicy& policy = state_->levels[level];
    // Asked on behalf of a level it implies, a level that nothing configured
    // has no list of its own to grant from: only the levels above it may.
    // Nothing is cached for it, as asked for itself it admits anyone.
    if (implying && policy.unconfigured) return verifyImplying(level, peer, user, allow_reason);
    if (policy.behavior == ALLOW_ANYONE) {
        set_reason(allow_reason, "%s authorization policy allows access by anyone", query.name, nullptr);
        return 1;
    }
    if (policy.behavior == DENY_EVERYONE) {
        set_reason(deny_reason, "%s authorization policy denies all access", query.name, nullptr);
        return 0;
    }

    uint64_t mask = 0;
    // Only IP peers have an address to cache under.
    const bool cacheable = peer.is_valid();
    const in6_addr key = peer.as_ipv6();
    if (cacheable && cachedDecision(query, key, mask)) return (mask & query.deny) || !(mask & query.allow) ? 0 : 1;
    mask = policyDecision(query, peer, user);
    if (cacheable) cacheDecision(key, query.who, mask);
    return (mask & query.deny) || !(mask & query.allow) ? 0 : 1;
}

// Openings: the user, the user at this address, then the address.
bool IpVerify::openingAdmits(const Query& query, const char* user, const char* session_id) const {
    const std::map<HoleKey, int32_t>& holes = state_->holes[query.level];
    if (holes.empty()) return false;
    std::vector<std::string> identities;
    if (user && *user) {
        identities.push_back(query.who);
        identities.push_back(std::string(query.who) + "/" + query.address);
    }
    identities.push_back(query.address);
    for (const std::string& identity : identities) {
        HoleKey key = hole_key(identity, session_id);
        // A reserved identity without its session is only a claim.
        if (is_reserved_identity(identity) && key.second.empty()) continue;
        if (holes.count(key)) {
            set_reason(query.allow_reason, "%s authorization has been made automatic for %s", query.name,
                       identity.c_str());
            return true;
        }
    }
    return false;
}

// A decision cached for the peer and user at this level, with its reason.
bool IpVerify::cachedDecision(const Query& query, const in6_addr& key, uint64_t& mask) {
    if (!state_->cache.lookup(key, query.who, mask) || !(mask & (query.allow | query.deny))) return false;
    set_reason((mask & query.deny) ? query.deny_reason : query.allow_reason,
               "cached result for %s; see first case for the full reason", query.name, nullptr);
    return true;
}

// The level's lists decide; a peer on neither is decided by the level's
// behavior, or by the levels that imply this one.
uint64_t IpVerify::policyDecision(const Query& query, const varkel_sockaddr& peer, const char* user) {
    std::string identifiers = query.address;
    size_t name_count = 0;
    uint64_t mask = listedDecision(query, peer, identifiers, name_count);
    bool implied = false;
    if (!mask && state_->levels[query.level].behavior == DENY_LIST_ONLY) {
        mask |= query.allow;
        dprintf(D_SECURITY, "IPVERIFY: %s at %s not matched to deny list, so allowing.\n", query.who,
                peer.contact_text().c_str());
        set_reason(query.allow_reason, "%s authorization policy does not deny, so allowing", query.name, nullptr);
    } else if (!mask) {
        // The inner checks get no session: a grant through an opening must
        // not be cached for whoever next claims the same name.
        implied = verifyImplying(query.level, peer, user, query.allow_reason) == 1;
        mask |= implied ? query.allow : query.deny;
        if (!implied && query.deny_reason) {
            string_printf(*query.deny_reason,
                          "%s authorization policy contains no matching ALLOW entry for this request; "
                          "identifiers used for this host: %s, hostname size = %lu, original ip address = %s",
                          query.name, identifiers.c_str(), static_cast<unsigned long>(name_count),
                          query.address.c_str());
        }
    }
    if (!implied && (mask & query.allow) && query.allow_reason && !identifiers.empty()) {
        string_append_printf(*query.allow_reason, "; identifiers used for this remote host: %s", identifiers.c_str());
    }
    return mask;
}

// The deny and allow lists, by address and then by each of the peer's host
// names; a deny wins.  identifiers gathers what was matched against.
uint64_t IpVerify::listedDecision(const Query& query, const varkel_sockaddr& peer, std::string& identifiers,
                                  size_t& name_count) const {
    const LevelPolicy& policy = state_->levels[query.level];
    uint64_t mask = 0;
    if (address_listed(policy.deny.get(), query.address.c_str(), query.who, "deny")) {
        mask |= query.deny;
        set_reason(query.deny_reason, "%s authorization policy denies IP address %s", query.name,
                   query.address.c_str());
    }
    if (!mask && address_listed(policy.allow.get(), query.address.c_str(), query.who, "allow")) {
        mask |= query.allow;
        set_reason(query.allow_reason, "%s authorization policy allows IP address %s", query.name,
                   query.address.c_str());
    }
    if (mask & query.deny) return mask;
    std::vector<MyString> names = host_names_with_aliases(peer);
    name_count = names.size();
    for (const MyString& host : names) {
        identifiers += ",";
        identifiers += host.c_str();
        if (!(mask & query.deny) && name_listed(policy.deny.get(), host.c_str(), query.who, "deny")) {
            mask |= query.deny;
            set_reason(query.deny_reason, "%s authorization policy denies hostname %s", query.name, host.c_str());
        }
        if (!mask && name_listed(policy.allow.get(), host.c_str(), query.who, "allow")) {
            mask |= query.allow;
            set_reason(query.allow_reason, "%s authorization policy allows hostname %s", query.name, host.c_str());
        }
    }
    return mask;
}

// Caches the decision, and logs what the cache now holds for the peer.
void IpVerify::cacheDecision(const in6_addr& key, const char* who, uint64_t mask) {
    state_->cache.add(key, who, mask);
    if (!is_debug_level_wanted(D_SECURITY | D_FULLDEBUG)) return;
    uint64_t stored = mask;
    state_->cache.peek(key, who, stored);
    dprintf(D_SECURITY | D_FULLDEBUG, "Adding to resolved authorization table: %s/%s: %s\n", who,
            cached_address_text(key).c_str(), permission_mask_text(stored).c_str());
}

bool IpVerify::PunchHole(PermissionLevel level, const std::string& identity, const char* session_id) {
    VARKEL_ASSERT_AS(is_permission_level(level), "PunchedHoleArray[perm] != 0");
    PermissionHierarchy hierarchy(level);
    for (const PermissionLevel* l = hierarchy.impliedLevels(); *l != LAST_PERM; ++l) {
        int32_t& count = state_->holes[*l][hole_key(identity, session_id)];
        ++count;
        if (count == 1) {
            dprintf(D_SECURITY, "IpVerify::PunchHole: opened %s level to %s\n", PermissionLevelString(*l),
                    identity.c_str());
        } else {
            dprintf(D_SECURITY, "IpVerify::PunchHole: open count at level %s for %s now %d\n",
                    PermissionLevelString(*l), identity.c_str(), count);
        }
    }
    return true;
}

bool IpVerify::FillHole(PermissionLevel level, const std::string& identity, const char* session_id) {
    if (!is_permission_level(level)) return false;
    HoleKey key = hole_key(identity, session_id);
    if (!state_->holes[level].count(key)) return false;
    PermissionHierarchy hierarchy(level);
    for (const PermissionLevel* l = hierarchy.impliedLevels(); *l != LAST_PERM; ++l) {
        std::map<HoleKey, int32_t>& holes = state_->holes[*l];
        auto row = holes.find(key);
        if (row == holes.end()) continue;
        int32_t count = --row->second;
        if (count == 0) {
            holes.erase(row);
            dprintf(D_SECURITY, "IpVerify::FillHole: removed %s-level opening for %s\n", PermissionLevelString(*l),
                    identity.c_str());
        } else {
            dprintf(D_SECURITY, "IpVerify::FillHole: open count at level %s for %s now %d\n", PermissionLevelString(*l),
                    identity.c_str(), count);
        }
    }
    return true;
}

void IpVerify::printAuthTable(int debug_flags) {
    if (!is_debug_level_wanted(debug_flags)) return;
    state_->cache.forEach([debug_flags](const in6_addr& address, const std::string& user, uint64_t mask) {
        dprintf(debug_flags, "%s/%s: %s\n", user.c_str(), cached_address_text(address).c_str(),
                permission_mask_text(mask).c_str());
    });
    dprintf(debug_flags, "Authorizations yet to be resolved:\n");
    for (int l = ALLOW; l < LAST_PERM; ++l) {
        const LevelPolicy& policy = state_->levels[l];
        const char* name = PermissionLevelString(static_cast<PermissionLevel>(l));
        if (policy.allow && !policy.allow->users.empty()) {
            dprintf(debug_flags, "allow %s: %s\n", name, side_text(*policy.allow).c_str());
        }
        if (policy.deny && !policy.deny->users.empty()) {
            dprintf(debug_flags, "deny %s: %s\n", name, side_text(*policy.deny).c_str());
        }
    }
}
