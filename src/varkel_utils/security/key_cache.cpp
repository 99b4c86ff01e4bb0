// KeyCache and its process-wide instances; see key_cache.h.
#include "varkel_utils/security/key_cache.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/seam.h"

namespace {

// Keeps sessions in a map that owns a copy of each entry, beside an index from key to session ids,
// and keeps one such cache per tag. The entry type is opaque here, so copying, freeing, indexing
// and dating go through the installed table, which must be in place before a cache holds entries
// and stay until they are freed. Insertion and removal change both maps together; index lookups
// yield ids, which callers resolve through lookup.
Seam<const KeyCacheEntryOps*> g_ops;

// The format must take exactly one pointer. Without a table or a log function the line is dropped.
void log_line(const char* format, const void* pointer) {
    const KeyCacheEntryOps* ops = g_ops.get();
    if (!ops || !ops->log) return;
    char line[64];
    snprintf(line, sizeof line, format, pointer);
    ops->log(line);
}

}  // namespace

const KeyCacheEntryOps* set_key_cache_entry_services(const KeyCacheEntryOps* ops) { return g_ops.set(ops); }

const KeyCacheEntryOps* key_cache_entry_services() { return g_ops.get(); }

KeyCache::KeyCache() { log_line("KEYCACHE: created: %p\n", this); }

KeyCache::KeyCache(const KeyCache& other) : KeyCache() { copyFrom(other); }

KeyCache& KeyCache::operator=(const KeyCache& other) {
    // Clearing first would free the very entries to be copied if a cache were assigned to itself.
    if (this != &other) {
        clear();
        copyFrom(other);
    }
    return *this;
}

KeyCache::~KeyCache() { clear(); }

// Index keys are asked for afresh, not taken from the other cache's slots, and sessions arrive in
// id order, so the copy's index lists may be ordered differently.
void KeyCache::copyFrom(const KeyCache& other) {
    for (const auto& session : other.sessions_) insert(*session.second.entry);
}

bool KeyCache::insert(const KeyCacheEntry& entry) {
    if (key_cache_entry_services() == nullptr) return false;
    const std::string& id = g_ops.get()->id(entry);
    if (sessions_.count(id)) return false;
    // The duplicate test comes before this copy, so a refused insert has nothing to free. Indexing
    // reads slot.keys and must precede the move.
    Slot slot{g_ops.get()->copy(entry), g_ops.get()->indexKeys(entry)};
    indexEntry(id, slot.keys);
    sessions_.emplace(id, std::move(slot));
    return true;
}

KeyCacheEntry* KeyCache::lookup(const std::string& id) const {
    auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second.entry;
}

bool KeyCache::lookup(const std::string& id, KeyCacheEntry*& entry) const {
    KeyCacheEntry* found = lookup(id);
    if (!found) return false;
    entry = found;
    return true;
}

bool KeyCache::remove(const std::string& id) {
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return false;
    // The keys live in the slot, so unfiling has to come before the erase; the entry is freed
    // last, when neither map refers to it.
    unindexEntry(id, found->second.keys);
    KeyCacheEntry* entry = found->second.entry;
    sessions_.erase(found);
    g_ops.get()->destroy(entry);
    return true;
}

void KeyCache::expire(KeyCacheEntry* entry) {
    if (!entry) return;
    // The id outlives the entry it names.
    std::string id = g_ops.get()->id(*entry);
    g_ops.get()->logExpired(*entry);
    remove(id);
    if (g_ops.get()->log) g_ops.get()->log("KEYCACHE: Removed " + id + " from key cache.\n");
}

void KeyCache::clear() {
    for (auto& session : sessions_) {
        log_line("KEYCACHEENTRY: deleted: %p\n", session.second.entry);
        g_ops.get()->destroy(session.second.entry);
    }
    // A cache that is already empty is cleared, or destroyed, without this line.
    if (!sessions_.empty()) log_line("KEYCACHE: deleted: %p\n", this);
    sessions_.clear();
    index_.clear();
}

void KeyCache::indexEntry(const std::string& id, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        if (!key.empty()) index_[key].push_back(id);
    }
}

// One occurrence is taken out per key, mirroring indexEntry: an entry with keys {A, A} is filed
// twice under A, and the second pass empties the list and drops A.
void KeyCache::unindexEntry(const std::string& id, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        auto list = index_.find(key);
        if (list == index_.end()) continue;
        auto at = std::find(list->second.begin(), list->second.end(), id);
        if (at != list->second.end()) list->second.erase(at);
        if (list->second.empty()) index_.erase(list);
    }
}

std::vector<std::string> KeyCache::expiredSessions(int64_t now) const {
    std::vector<std::string> ids;
    for (const auto& session : sessions_) {
        int64_t expiration = g_ops.get()->expiration(*session.second.entry);
        // With now at 100, an expiration of 100 is listed and 101 is not. Nothing is removed here.
        if (expiration != 0 && expiration <= now) ids.push_back(session.first);
    }
    return ids;
}

std::vector<std::string> KeyCache::sessionsForAddress(const std::string& address) const {
    if (address.empty()) return {};
    auto found = index_.find(address);
    return found == index_.end() ? std::vector<std::string>{} : found->second;
}

std::vector<std::string> KeyCache::sessionsOfProcess(const std::string& parent_unique_id, int pid) const {
    return sessionsForAddress(processIndexKey(parent_unique_id, pid));
}

std::string KeyCache::processIndexKey(const std::string& parent_unique_id, int pid) {
    // For example, "host" and 42 give "host.42". The empty result makes sessionsOfProcess return
    // no ids.
    if (parent_unique_id.empty() || pid == 0) return std::string();
    return parent_unique_id + "." + std::to_string(pid);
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
    // A new tag gets a null pointer from the map, filled just below. The cache sits on the heap,
    // so the returned reference holds until the reset.
    std::unique_ptr<KeyCache>& cache = caches().by_tag[tag];
    if (!cache) cache = std::make_unique<KeyCache>();
    return *cache;
}

KeyCache& process_key_cache() { return session_cache_of_tag(std::string()); }

const std::string& current_session_tag() { return caches().current_tag; }

KeyCache& current_session_cache() { return session_cache_of_tag(caches().current_tag); }

void set_current_session_tag(const std::string& tag) {
    caches().current_tag = tag;
    // Creates the cache at once, so for_each_session_cache visits it even if it is never used.
    session_cache_of_tag(tag);
}

void for_each_session_cache(void (*visit)(const std::string& tag, KeyCache& cache, void* data), void* data) {
    process_key_cache();
    // The empty tag sorts first, so the default cache is visited first.
    for (auto& tagged : caches().by_tag) visit(tagged.first, *tagged.second, data);
}

void process_key_cache_reset_for_tests() {
    // Every KeyCache reference handed out earlier dangles after this.
    caches().by_tag.clear();
    caches().current_tag.clear();
}
