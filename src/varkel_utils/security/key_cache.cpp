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

struct SessionCaches {
    std::map<std::string, std::unique_ptr<KeyCache>> by_tag;
    std::string current_tag;
};

SessionCaches& caches() {
    static SessionCaches instance;
    return instance;
}

}  // namespace

KeyCache& session_cache_of_tag(const std::string& tag) {
    std::unique_ptr<KeyCache>& cache = caches().by_tag[tag];
    if (!cache) cache = std::make_unique<KeyCache>();
    return *cache;
}

KeyCache& process_key_cache() { return session_cache_of_tag(std::string()); }

const std::string& current_session_tag() { return caches().current_tag; }

KeyCache& current_session_cache() { return session_cache_of_tag(caches().current_tag); }

void set_current_session_tag(const std::string& tag) {
    caches().current_tag = tag;
    session_cache_of_tag(tag);
}

void process_key_cache_reset_for_tests() {
    caches().by_tag.clear();
    caches().current_tag.clear();
}
