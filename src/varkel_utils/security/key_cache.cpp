// KeyCache container and its process-wide instance; see key_cache.h.
//
// Invariant: every id in by_peer_ is a key of sessions_ whose slot names
// that peer, and no peer maps to an empty set.
#include "varkel_utils/security/key_cache.h"

#include <memory>

void (*KeyCache::destroy_entry)(KeyCacheEntry*) = nullptr;

KeyCache::~KeyCache() {
    clear();
}

bool KeyCache::insert(const std::string& id, const std::string& peer, KeyCacheEntry* entry) {
    if (!entry || !destroy_entry || sessions_.count(id)) return false;
    sessions_[id] = Slot{peer, entry};
    by_peer_[peer].insert(id);
    return true;
}

KeyCacheEntry* KeyCache::lookup(const std::string& id) const {
    auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second.entry;
}

bool KeyCache::remove(const std::string& id) {
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return false;
    auto peer = by_peer_.find(found->second.peer);
    if (peer != by_peer_.end()) {
        peer->second.erase(id);
        if (peer->second.empty()) by_peer_.erase(peer);
    }
    destroy_entry(found->second.entry);
    sessions_.erase(found);
    return true;
}

std::set<std::string> KeyCache::sessionsOfPeer(const std::string& peer) const {
    auto found = by_peer_.find(peer);
    return found == by_peer_.end() ? std::set<std::string>{} : found->second;
}

void KeyCache::clear() {
    for (auto& session : sessions_) destroy_entry(session.second.entry);
    sessions_.clear();
    by_peer_.clear();
}

namespace {
std::unique_ptr<KeyCache> instance;
}

KeyCache& process_key_cache() {
    if (!instance) instance = std::make_unique<KeyCache>();
    return *instance;
}

void process_key_cache_reset_for_tests() {
    instance.reset();
}
