// TokenCache: the logon tokens of job owners, kept so that an owner's
// identity is obtained once.
//
// Invariants: at most 10 tokens; the key is the login name (case kept), "@"
// and the domain in upper case; each stored entry takes the next id (from
// 1), so the smallest id is the oldest entry.  The cache owns its tokens:
// evicting an entry closes its token.  Destroying the cache closes nothing
// (tokens may still be in use by impersonating threads at exit).  Not
// locked: used under the module's global lock.
#ifndef VARKEL_UTILS_IDENTITY_TOKEN_CACHE_H
#define VARKEL_UTILS_IDENTITY_TOKEN_CACHE_H

#include "platform/identity.h"
#include "varkel_utils/strings/hashtable.h"
#include "varkel_utils/strings/mystring.h"

class TokenCache {
public:
    static const int kMaxTokens = 10;

    TokenCache();
    ~TokenCache();
    TokenCache(const TokenCache&) = delete;
    TokenCache& operator=(const TokenCache&) = delete;

    // True when stored or already cached under the key (then nothing is
    // stored and the caller keeps its token).
    bool storeToken(const char* user, const char* domain, platform::TokenHandle token);
    platform::TokenHandle getToken(const char* user, const char* domain);
    void removeOldestToken();
    // Every key followed by "\n", in table order.
    MyString cacheToString();
    int size() const { return table_.getNumElements(); }
    // Closes every token and empties the cache (tests, reset).
    void clearAndClose();

private:
    struct Entry {
        int id;
        platform::TokenHandle token;
    };
    static MyString keyOf(const char* user, const char* domain);

    HashTable<MyString, Entry*> table_;
    int next_id_ = 1;
};

// The process-wide cache, constructed on first use and never destroyed
// (impersonating threads may still use its tokens during exit).
TokenCache& process_token_cache();

#endif
