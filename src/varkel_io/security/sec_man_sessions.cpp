// The security manager's sessions: selection of the cache by tag, the live
// lookup that expires lazily, invalidation of one session with its command
// mappings, the sweeps by address, by process and by expiry, the bound on the
// sessions peers negotiate with a daemon, and the command map itself.  See
// sec_man.h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>

#include "platform/clock_seam.h"
#include "varkel_io/security/key_cache_entry.h"
#include "varkel_io/security/internal/peer_list.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/internal/sec_man_state.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/security/key_cache.h"

SecManProcessState& secman_state() {
    static SecManProcessState state;
    return state;
}

void SecMan::forgetProcessStateAfterFork() {
    process_key_cache_reset_for_tests();
    secman_state() = SecManProcessState();
}

void SecMan::resetProcessStateForTests() { forgetProcessStateAfterFork(); }

// --- caches

void SecMan::selectSessionCache(const std::string& tag) { set_current_session_tag(tag); }

const std::string& SecMan::currentTag() { return current_session_tag(); }

// The varkel module's name for forgetAllSessions.
void SecMan::clearCurrentSessionCache() { forgetAllSessions(); }

bool SecMan::lookupLiveSession(const std::string& id, KeyCacheEntry*& entry) {
    KeyCache& cache = current_session_cache();
    KeyCacheEntry* found = cache.lookup(id);
    if (!found) return false;
    int64_t expiration = found->expiration();
    if (expiration != 0 && expiration <= clock_services().now()) {
        cache.expire(found);
        entry = nullptr;
        return false;
    }
    entry = found;
    return true;
}

namespace {

// The session of the current cache, or null after logging that the
// operation found none.
KeyCacheEntry* session_for(const char* operation, const char* id) {
    VARKEL_ASSERT_AS(id, "session_id");
    KeyCacheEntry* entry = current_session_cache().lookup(id);
    if (!entry) dprintf(D_ALWAYS, "SECMAN: %s failed to find session %s\n", operation, id);
    return entry;
}

}  // namespace

bool SecMan::SetSessionExpiration(const char* id, int64_t when) {
    KeyCacheEntry* entry = session_for("SetSessionExpiration", id);
    if (!entry) return false;
    entry->setExpiration(when);
    dprintf(D_SECURITY, "Set expiration time for security session %s to %ds\n", id,
            static_cast<int>(when - clock_services().now()));
    return true;
}

bool SecMan::SetSessionLingerFlag(const char* id) {
    KeyCacheEntry* entry = session_for("SetSessionLingerFlag", id);
    if (!entry) return false;
    entry->setLingering(true);
    return true;
}

void SecMan::removeCommandMappings(const KeyCacheEntry& entry) {
    if (!entry.policy() || !entry.address()) return;
    std::string commands;
    if (!entry.policy()->EvalAttributeText("ValidCommands", commands)) return;
    std::string peer = entry.address()->contact_text().c_str();
    // The list was accepted when the session was made; however long, every
    // mapping it made is removed (the keys are built without a size limit).
    std::vector<std::string> elements;
    split_peer_list(commands.c_str(), elements, SIZE_MAX, SIZE_MAX);
    for (const std::string& element : elements) secman_state().command_map.erase("{" + peer + ",<" + element + ">}");
}

void SecMan::dropSessionIn(KeyCache& cache, const std::string& id) {
    KeyCacheEntry* entry = cache.lookup(id);
    if (entry) {
        int64_t expiration = entry->expiration();
        if (expiration != 0 && expiration <= clock_services().now())
            dprintf(D_SECURITY, "DC_INVALIDATE_KEY: security session %s %s expired.\n", id.c_str(),
                    entry->expiryKind());
        removeCommandMappings(*entry);
    }
    secman_state().negotiated.erase(id);
    secman_state().orphans.erase(id);
    if (cache.remove(id))
        dprintf(D_SECURITY, "DC_INVALIDATE_KEY: removed key id %s.\n", id.c_str());
    else
        dprintf(D_SECURITY, "DC_INVALIDATE_KEY: ignoring request to invalidate non-existant key %s.\n", id.c_str());
}

bool SecMan::dropSession(const std::string& id) {
    dropSessionIn(current_session_cache(), id);
    return true;
}

void SecMan::dropSessionsForAddress(const std::string& address) {
    for (const std::string& id : current_session_cache().sessionsForAddress(address)) {
        dprintf(D_SECURITY, "KEYCACHE: removing session %s for %s\n", id.c_str(), address.c_str());
        dropSession(id);
    }
}

void SecMan::dropSessionsOfProcess(const std::string& parent_unique_id, int pid) {
    for (const std::string& id : current_session_cache().sessionsOfProcess(parent_unique_id, pid)) {
        dprintf(D_SECURITY, "KEYCACHE: removing session %s for %s pid %d\n", id.c_str(), parent_unique_id.c_str(), pid);
        dropSession(id);
    }
}

void SecMan::dropExpiredSessions() {
    for_each_session_cache(
        [](const std::string&, KeyCache& cache, void*) {
            for (const std::string& id : cache.expiredSessions(clock_services().now())) dropSessionIn(cache, id);
        },
        nullptr);
    IncomingSessions& incoming = secman_state().incoming;
    if (incoming.dropped == 0) return;
    dprintf(D_ALWAYS,
            "SECMAN: the session cache was full (SEC_MAX_INCOMING_SESSIONS); dropped %zu sessions since the last "
            "sweep, %zu of them never authenticated.\n",
            incoming.dropped, incoming.dropped_unauthenticated);
    incoming.dropped = incoming.dropped_unauthenticated = 0;
}

namespace {

// Drops the oldest session of the line that is still cached; false when
// the line has none left.
bool drop_oldest(PeerSessionLine& line, KeyCache& cache) {
    while (!line.empty()) {
        const std::string id = line.front().second;
        line.pop_front();
        if (!cache.lookup(id)) continue;
        dprintf(D_SECURITY, "SECMAN: session cache full, dropping session %s.\n", id.c_str());
        SecMan::dropSession(id);
        return true;
    }
    return false;
}

// Forgets the ids of sessions that have left the cache, and the peers left
// with none.
void forget_gone(PeerSessionLines& lines, const KeyCache& cache) {
    for (auto it = lines.begin(); it != lines.end();) {
        PeerSessionLine kept;
        for (auto& place : it->second) {
            if (cache.lookup(place.second)) kept.push_back(std::move(place));
        }
        it->second.swap(kept);
        it = it->second.empty() ? lines.erase(it) : std::next(it);
    }
}

size_t session_count(const PeerSessionLines& lines) {
    size_t count = 0;
    for (const auto& line : lines) count += line.second.size();
    return count;
}

// The line of the peer that holds the most sessions; of peers that hold as
// many, the one whose oldest session came last (a peer spread over many
// names pays before one that has long held its few).  Null when empty.
PeerSessionLine* largest_line(PeerSessionLines& lines) {
    PeerSessionLine* largest = nullptr;
    for (auto& line : lines) {
        PeerSessionLine& candidate = line.second;
        if (candidate.empty()) continue;
        if (!largest || candidate.size() > largest->size() ||
            (candidate.size() == largest->size() && candidate.front().first > largest->front().first)) {
            largest = &candidate;
        }
    }
    return largest;
}

// Whether the session's method proved who the peer is: CLAIMTOBE and
// ANONYMOUS name whoever asks.
bool proves_identity(const KeyCacheEntry& entry) {
    std::string method;
    if (!entry.policy() || !entry.policy()->LookupString("AuthMethods", method)) return true;
    return strcasecmp(method.c_str(), "CLAIMTOBE") != 0 && strcasecmp(method.c_str(), "ANONYMOUS") != 0;
}

// The addresses one party may hold all of: any local account may use every
// address of 127.0.0.0/8, so that is one; elsewhere a /24 of IPv4 or a /64
// of IPv6.
std::string address_prefix(const varkel_sockaddr& address) {
    in6_addr bytes = address.as_ipv6();
    char text[INET6_ADDRSTRLEN + 8] = {};
    if (address.is_ipv4() || IN6_IS_ADDR_V4MAPPED(&bytes)) {
        uint32_t ip = 0;
        memcpy(&ip, bytes.s6_addr + 12, sizeof ip);
        ip = ntohl(ip);
        const int bits = (ip >> 24) == 127 ? 8 : 24;
        ip &= ~0u << (32 - bits);
        snprintf(text, sizeof text, "%u.%u.%u.%u/%d", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, bits);
        return text;
    }
    memset(bytes.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &bytes, text, sizeof text);
    return std::string(text) + "/64";
}

// A peer that authenticated is the address the session was made from and
// the user it was made for; one that did not is its address prefix alone,
// whatever name it gave.
std::string peer_of(const KeyCacheEntry& entry, bool authenticated) {
    if (!authenticated) return entry.address() ? address_prefix(*entry.address()) : "(no address)";
    std::string peer = "(no address)";
    char text[64];
    if (entry.address() && entry.address()->ip_text(text, sizeof text, false)) peer = text;
    std::string user;
    if (entry.policy()) entry.policy()->LookupString("User", user);
    return peer + " " + user;
}

}  // namespace

bool SecMan::cacheIncomingSession(const KeyCacheEntry& entry, bool authenticated) {
    KeyCache& cache = current_session_cache();
    if (cache.lookup(entry.id())) return false;
    authenticated = authenticated && proves_identity(entry);
    IncomingSessions& incoming = secman_state().incoming;
    const size_t bound = static_cast<size_t>(param_get_int("SEC_MAX_INCOMING_SESSIONS", 5000, 1));
    const size_t per_peer = static_cast<size_t>(param_get_int("SEC_MAX_INCOMING_SESSIONS_PER_PEER", 1000, 1));
    PeerSessionLines& kind = authenticated ? incoming.authenticated : incoming.unauthenticated;
    const std::string peer = peer_of(entry, authenticated);
    // A peer at its own bound gives up its own oldest.
    if (kind[peer].size() >= per_peer) forget_gone(kind, cache);
    while (kind[peer].size() >= per_peer && drop_oldest(kind[peer], cache)) {
        ++incoming.dropped;
        if (!authenticated) ++incoming.dropped_unauthenticated;
    }
    if (session_count(incoming.unauthenticated) + session_count(incoming.authenticated) >= bound) {
        forget_gone(incoming.unauthenticated, cache);
        forget_gone(incoming.authenticated, cache);
    }
    while (session_count(incoming.unauthenticated) + session_count(incoming.authenticated) >= bound) {
        PeerSessionLine* stranger = largest_line(incoming.unauthenticated);
        PeerSessionLine* known = largest_line(incoming.authenticated);
        if (stranger && drop_oldest(*stranger, cache)) {
            ++incoming.dropped_unauthenticated;
        } else if (!known || !drop_oldest(*known, cache)) {
            break;
        }
        ++incoming.dropped;
    }
    if (!cache.insert(entry)) return false;
    kind[peer].emplace_back(incoming.next_place++, entry.id());
    return true;
}

void SecMan::forgetAllSessions() {
    current_session_cache().clear();
    secman_state().command_map.clear();
}

bool SecMan::sessionStringAttribute(const std::string& id, const char* name, std::string& value) {
    KeyCacheEntry* entry = current_session_cache().lookup(id);
    return entry && entry->policy() && entry->policy()->EvalAttributeText(name, value);
}

bool SecMan::sessionProxyAttributes(const std::string& id, lodax::Lodax& record) {
    KeyCacheEntry* entry = current_session_cache().lookup(id);
    if (!entry || !entry->policy()) return false;
    static const char* const kProxyAttributes[] = {"x509userproxysubject",   "x509UserProxyExpiration",
                                                   "x509UserProxyEmail",     "x509UserProxyVOName",
                                                   "x509UserProxyFirstFQAN", "x509UserProxyFQAN"};
    for (const char* name : kProxyAttributes) copyPolicyAttribute(record, *entry->policy(), name);
    return true;
}

// --- command map

namespace {

std::string command_key_text(const std::string& tag, const std::string& address, const std::string& command) {
    if (tag.empty()) return "{" + address + ",<" + command + ">}";
    return "{" + tag + "," + address + ",<" + command + ">}";
}

}  // namespace

std::string SecMan::commandKey(const std::string& address, const std::string& command) {
    return command_key_text(current_session_tag(), address, command);
}

std::string SecMan::commandKeyOfTag(const std::string& tag, const std::string& address, int command) {
    return command_key_text(tag, address, std::to_string(command));
}

std::string SecMan::commandKey(const std::string& address, int command) {
    return commandKey(address, std::to_string(command));
}

void SecMan::mapCommand(const std::string& key, const std::string& session_id) {
    secman_state().command_map[key] = session_id;
}

namespace {

// True when a key outside `taken` names the session.
bool named_by_another_key(const std::string& id, const std::set<std::string>& taken) {
    for (const auto& [key, mapped] : secman_state().command_map) {
        if (mapped == id && !taken.count(key)) return true;
    }
    return false;
}

}  // namespace

// The sessions are dropped before the new one is mapped: dropping one
// removes the mappings of all its commands, which are the new session's
// keys too.  The start that calls this is one of those in progress.
void SecMan::mapNegotiatedSession(const std::vector<std::string>& keys, const std::string& session_id) {
    SecManProcessState& state = secman_state();
    KeyCache& cache = current_session_cache();
    for (const std::string& id : cache.expiredSessions(clock_services().now())) dropSessionIn(cache, id);
    for (const std::string& key : keys) {
        std::string previous;
        if (mappedSession(key, previous) && previous != session_id && state.negotiated.count(previous)) {
            state.orphans.insert(previous);
        }
    }
    if (state.starts_in_progress <= 1) {
        const std::set<std::string> taken(keys.begin(), keys.end());
        const std::set<std::string> orphans = state.orphans;
        for (const std::string& id : orphans) {
            if (named_by_another_key(id, taken) || !cache.lookup(id)) continue;
            dprintf(D_SECURITY, "SECMAN: session %s is named by no command any more; dropped.\n", id.c_str());
            dropSessionIn(cache, id);
        }
        state.orphans.clear();
    }
    for (const std::string& key : keys) mapCommand(key, session_id);
    state.negotiated.insert(session_id);
}

bool SecMan::mappedSession(const std::string& key, std::string& session_id) {
    const std::map<std::string, std::string>& map = secman_state().command_map;
    auto found = map.find(key);
    if (found == map.end()) return false;
    session_id = found->second;
    return true;
}

bool SecMan::unmapCommand(const std::string& key) { return secman_state().command_map.erase(key) > 0; }

size_t SecMan::commandMapSize() { return secman_state().command_map.size(); }
