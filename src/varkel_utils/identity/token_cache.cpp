// See token_cache.h.
#include "varkel_utils/identity/token_cache.h"

#include <climits>

#include "platform/ascii_text.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/hash_functions.h"

// Keeps heap-allocated entries, each an id and a token, under a text key built by keyOf, so stores
// and lookups of one account meet whatever the case of its domain. storeToken makes room by
// evicting the smallest id before it inserts; getToken only reads, so use does not make an entry
// younger. Callers receive the handle itself, not a duplicate, and it is closed under them by
// eviction or clearAndClose.
TokenCache::TokenCache() : table_(hash_mystring) {}

TokenCache::~TokenCache() {
    Entry* entry;
    table_.restartIteration();
    while (table_.iterate(entry)) delete entry;
}

MyString TokenCache::keyOf(const char* user, const char* domain) {
    // "Bob" and "corp" give "Bob@CORP"; a null part counts as empty.
    MyString upper_domain(domain ? domain : "");
    upper_domain.toUpper();
    MyString key(user ? user : "");
    key += "@";
    key += upper_domain;
    return key;
}

bool TokenCache::storeToken(const char* user, const char* domain, platform::TokenHandle token) {
    MyString key = keyOf(user, domain);
    Entry* existing = nullptr;
    // lookup answers 0 on a hit; returning here, before the size check, keeps a repeated store
    // from evicting another entry.
    if (table_.lookup(key, existing) == 0) return true;
    if (table_.getNumElements() >= kMaxTokens) {
        dprintf(D_FULLDEBUG, "token_cache: Removing oldest token to make space.\n");
        removeOldestToken();
    }
    Entry* entry = new Entry{next_id_++, token};
    if (table_.insert(key, entry) != 0) {
        delete entry;
        dprintf(D_ALWAYS, "token_cache: failed to cache token!\n");
        return false;
    }
    return true;
}

platform::TokenHandle TokenCache::getToken(const char* user, const char* domain) {
    Entry* entry = nullptr;
    if (table_.lookup(keyOf(user, domain), entry) != 0 || !entry) return platform::kNoToken;
    return entry->token;
}

void TokenCache::removeOldestToken() {
    MyString key, oldest_key;
    Entry* entry = nullptr;
    Entry* oldest = nullptr;
    table_.restartIteration();
    while (table_.iterate(key, entry)) {
        if (!oldest || entry->id < oldest->id) {
            oldest = entry;
            oldest_key = key;
        }
    }
    if (!oldest) return;
    platform::close_token(oldest->token);
    // The table holds only a pointer, so removing the key does not free the entry.
    table_.remove(oldest_key);
    delete oldest;
}

MyString TokenCache::cacheToString() {
    MyString out, key;
    Entry* entry;
    table_.restartIteration();
    while (table_.iterate(key, entry)) {
        out += key;
        out += "\n";
    }
    return out;
}

void TokenCache::clearAndClose() {
    Entry* entry;
    table_.restartIteration();
    while (table_.iterate(entry)) {
        platform::close_token(entry->token);
        delete entry;
    }
    // The table still holds the deleted pointers until this call. Ids keep counting from where
    // they were.
    table_.clear();
}

TokenCache& process_token_cache() {
    static TokenCache* cache = new TokenCache;
    return *cache;
}
