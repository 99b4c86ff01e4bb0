// KeyCache: the process's cache of security sessions, a table from session
// id to cached session and an index from peer address to its session ids.
//
// Only the container and its process-wide instances live here; the session
// contents belong to the security layer.  The process keeps one cache per
// session tag: the empty tag names the default cache, and the current tag
// (a process-wide string, empty at start) selects the cache that sessions
// are looked up in.  Each cache is built on first use and torn down at exit;
// tests may reset them all.  Callers serialise their use (the module lock).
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

// The default cache (the empty tag's).
KeyCache& process_key_cache();
// The cache of a tag, made on first use.
KeyCache& session_cache_of_tag(const std::string& tag);
const std::string& current_session_tag();
KeyCache& current_session_cache();
// Makes the tag current, which selects its cache.
void set_current_session_tag(const std::string& tag);
// Drops every cache (their entries freed) and empties the current tag.
void process_key_cache_reset_for_tests();

#endif
