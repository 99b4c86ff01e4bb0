// KeyCache: a cache of security sessions, a table from session id to the
// cached session and an index from index key (a peer's contact text, the
// command address a session's policy names, a "<parent id>.<pid>" process
// key) to the sessions filed under it.
//
// The session record itself (KeyCacheEntry) belongs to the security layer,
// which sits above this one: it fills in KeyCacheEntryOps, the small table
// through which the cache copies, frees, indexes and dates its entries.
// Until the table is installed nothing can be inserted.
//
// The process keeps one cache per session tag: the empty tag names the
// default cache, and the current tag (a process-wide string, empty at start)
// selects the cache that sessions are looked up in.  Each cache is built on
// first use and torn down at exit; tests may reset them all.  Callers
// serialise their use (the module lock, or a daemon's big lock).
//
// Invariants: a cache owns its entries; an insert stores a copy; every index
// list holds only entries of the session table, filed under the keys they had
// when inserted (kept with the entry, so a later change of its policy cannot
// strand it), and no index key maps to an empty list.
#ifndef VARKEL_UTILS_SECURITY_KEY_CACHE_H
#define VARKEL_UTILS_SECURITY_KEY_CACHE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class KeyCacheEntry;  // the security layer's session record

struct KeyCacheEntryOps {
    KeyCacheEntry* (*copy)(const KeyCacheEntry& entry);
    void (*destroy)(KeyCacheEntry* entry);
    const std::string& (*id)(const KeyCacheEntry& entry);
    // The non-empty index keys of the entry, in filing order.
    std::vector<std::string> (*indexKeys)(const KeyCacheEntry& entry);
    // The effective expiration (seconds since 1970); 0 never expires.
    int64_t (*expiration)(const KeyCacheEntry& entry);
    // Logs that the entry has expired and is about to be removed.
    void (*logExpired)(const KeyCacheEntry& entry);
    // A debug line of the security category.
    void (*log)(const std::string& text);
};

class KeyCache {
public:
    KeyCache();
    // Both insert a copy of every entry of the other cache.
    KeyCache(const KeyCache& other);
    KeyCache& operator=(const KeyCache& other);
    ~KeyCache();

    // Stores a copy of the entry under its id; false (nothing stored) when
    // the id is already cached.  The caller keeps its entry.
    bool insert(const KeyCacheEntry& entry);
    // The stored entry (still the cache's) or null.
    KeyCacheEntry* lookup(const std::string& id) const;
    bool lookup(const std::string& id, KeyCacheEntry*& entry) const;
    // Unfiles, removes and frees the entry; false when the id is unknown.
    bool remove(const std::string& id);
    // Logs the expiry and removes the entry.
    void expire(KeyCacheEntry* entry);
    void clear();
    size_t count() const { return sessions_.size(); }

    // Ids whose effective expiration is set and not later than `now`.
    std::vector<std::string> expiredSessions(int64_t now) const;
    // Ids filed under the index key, in filing order; empty for an empty key.
    std::vector<std::string> sessionsForAddress(const std::string& address) const;
    std::vector<std::string> sessionsOfProcess(const std::string& parent_unique_id, int pid) const;
    // "<id>.<pid>", or "" when the id is empty or the pid is 0.
    static std::string processIndexKey(const std::string& parent_unique_id, int pid);

private:
    struct Slot {
        KeyCacheEntry* entry;
        std::vector<std::string> keys;
    };
    void indexEntry(const std::string& id, const std::vector<std::string>& keys);
    void unindexEntry(const std::string& id, const std::vector<std::string>& keys);
    void copyFrom(const KeyCache& other);

    std::map<std::string, Slot> sessions_;
    std::map<std::string, std::vector<std::string>> index_;
};

// Installs the security layer's entry operations (the table stays the
// caller's); answers the table it replaces.
const KeyCacheEntryOps* set_key_cache_entry_services(const KeyCacheEntryOps* ops);
// The operations in force; null until installed.
const KeyCacheEntryOps* key_cache_entry_services();

// The default cache (the empty tag's).
KeyCache& process_key_cache();
// The cache of a tag, made on first use.
KeyCache& session_cache_of_tag(const std::string& tag);
const std::string& current_session_tag();
KeyCache& current_session_cache();
// Makes the tag current, which selects its cache.
void set_current_session_tag(const std::string& tag);
// Calls visit for the default cache and then every tagged cache.
void for_each_session_cache(void (*visit)(const std::string& tag, KeyCache& cache, void* data), void* data);
// Drops every cache (their entries freed) and empties the current tag.
void process_key_cache_reset_for_tests();

#endif
