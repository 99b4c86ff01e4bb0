// The decision cache: a list in use order and an index into it, so lookup,
// refresh and eviction each take constant time.
#include "varkel_io/security/internal/resolved_auth_table.h"

#include <cstring>
#include <string_view>

std::string permission_mask_text(uint64_t mask) {
    std::string text;
    for (int l = ALLOW; l < LAST_PERM; ++l) {
        PermissionLevel level = static_cast<PermissionLevel>(l);
        if (mask & allow_bit(level)) {
            if (!text.empty()) text += ",";
            text += PermissionLevelString(level);
        }
        if (mask & deny_bit(level)) {
            if (!text.empty()) text += ",";
            text += "DENY_";
            text += PermissionLevelString(level);
        }
    }
    return text;
}

bool ResolvedAuthTable::Key::operator==(const Key& other) const {
    return memcmp(&address, &other.address, sizeof(address)) == 0 && user == other.user;
}

size_t ResolvedAuthTable::KeyHash::operator()(const Key& key) const {
    // Peers choose their addresses (a whole IPv6 prefix, say), so the hash
    // must scatter them: a simple polynomial over the bytes lets a peer pile
    // its addresses into one bucket and make every check walk it.
    std::string_view bytes(reinterpret_cast<const char*>(key.address.s6_addr), sizeof(key.address.s6_addr));
    size_t h = std::hash<std::string_view>()(bytes);
    return h ^ (std::hash<std::string>()(key.user) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

ResolvedAuthTable::ResolvedAuthTable(size_t limit) : limit_(limit > 0 ? limit : 1) {}

bool ResolvedAuthTable::lookup(const in6_addr& address, const std::string& user, uint64_t& mask) {
    auto found = index_.find(Key{address, user});
    if (found == index_.end()) return false;
    pairs_.splice(pairs_.begin(), pairs_, found->second);
    mask = found->second->mask;
    return true;
}

bool ResolvedAuthTable::peek(const in6_addr& address, const std::string& user, uint64_t& mask) const {
    auto found = index_.find(Key{address, user});
    if (found == index_.end()) return false;
    mask = found->second->mask;
    return true;
}

void ResolvedAuthTable::add(const in6_addr& address, const std::string& user, uint64_t mask) {
    Key key{address, user};
    auto found = index_.find(key);
    if (found != index_.end()) {
        pairs_.splice(pairs_.begin(), pairs_, found->second);
        found->second->mask |= mask;
        return;
    }
    if (index_.size() >= limit_) {
        index_.erase(pairs_.back().key);
        pairs_.pop_back();
    }
    pairs_.push_front(Pair{key, mask});
    index_.emplace(std::move(key), pairs_.begin());
}

void ResolvedAuthTable::clear() {
    index_.clear();
    pairs_.clear();
}

void ResolvedAuthTable::forEach(const std::function<void(const in6_addr&, const std::string&, uint64_t)>& visit) const {
    for (const Pair& p : pairs_) visit(p.key.address, p.key.user, p.mask);
}
