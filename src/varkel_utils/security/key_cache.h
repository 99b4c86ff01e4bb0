// KeyCache: the process's cache of security sessions, a table from session
// id to cached session and an index from peer address to its session ids.
//
// Only the container and its process-wide instance live here; the session
// contents belong to the security layer. The instance is built on first use
// and torn down at exit; tests may reset it.
#ifndef VARKEL_UTILS_SECURITY_KEY_CACHE_H
#define VARKEL_UTILS_SECURITY_KEY_CACHE_H

#include <cstddef>
#include <map>
#include <set>
#include <string>

struct KeyCacheEntry;  // the security layer's session record

class KeyCache {
public:
    KeyCache() = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    ~KeyCache();

    // Takes ownership of `entry`; false (and nothing stored) when the id is
    // already cached or `entry` is null.
    bool insert(const std::string& id, const std::string& peer, KeyCacheEntry* entry);
    KeyCacheEntry* lookup(const std::string& id) const;
    bool remove(const std::string& id);
    std::set<std::string> sessionsOfPeer(const std::string& peer) const;
    size_t count() const { return sessions_.size(); }
    void clear();

    // Frees a stored entry; filled in by the security layer, which alone
    // knows the entry's type. Until then entries cannot be inserted.
    static void (*destroy_entry)(KeyCacheEntry*);

private:
    struct Slot {
        std::string peer;
        KeyCacheEntry* entry;
    };
    std::map<std::string, Slot> sessions_;
    std::map<std::string, std::set<std::string>> by_peer_;
};

KeyCache& process_key_cache();
void process_key_cache_reset_for_tests();

#endif
