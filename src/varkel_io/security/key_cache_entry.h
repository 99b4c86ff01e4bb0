// KeyCacheEntry: one cached security session: the id the daemon side chose,
// the peer's address, the session key, the negotiated policy record, and
// when the session ends: a lifetime (an absolute expiration) and a lease
// that every use renews.
//
// Invariants: every member is owned and copied deeply; times are seconds
// since 1970 read through the clock seam; the lease expiration is set
// exactly when the lease interval is not 0.  KeyCache copies and frees the
// entries it is handed through the entry operations of this file, which a
// program's start-up installs (install_security_services); constructing an
// entry installs nothing.
#ifndef VARKEL_IO_SECURITY_KEY_CACHE_ENTRY_H
#define VARKEL_IO_SECURITY_KEY_CACHE_ENTRY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varkel_utils/security/key_cache.h"

class CipherKey;
class varkel_sockaddr;
namespace compat_lodax {
class Lodax;
}

class KeyCacheEntry {
public:
    KeyCacheEntry(const std::string& id, const varkel_sockaddr* address, const CipherKey* key,
                  const compat_lodax::Lodax* policy, int64_t expiration, int lease_interval);
    KeyCacheEntry(const KeyCacheEntry& other);
    KeyCacheEntry& operator=(const KeyCacheEntry& other);
    ~KeyCacheEntry();

    const std::string& id() const { return id_; }
    const varkel_sockaddr* address() const { return address_.get(); }
    CipherKey* key() const { return key_.get(); }
    compat_lodax::Lodax* policy() const { return policy_.get(); }
    // The effective expiration: the earlier of the lifetime and the lease
    // (whichever is set); 0 never expires.
    int64_t expiration() const;
    // "lease", "lifetime" or "" (never expires).
    const char* expiryKind() const;
    int leaseInterval() const { return lease_interval_; }
    int64_t leaseExpiration() const { return lease_expiration_; }
    void setExpiration(int64_t when) { expiration_ = when; }
    void renewLease();
    bool lingering() const { return lingering_; }
    void setLingering(bool on) { lingering_ = on; }

    // The peer's contact text, the policy's ServerCommandSock and the
    // process key of its ParentUniqueID and ServerPid, those not empty.
    std::vector<std::string> indexKeys() const;

private:
    void copyFrom(const KeyCacheEntry& other);

    std::string id_;
    std::unique_ptr<varkel_sockaddr> address_;
    std::unique_ptr<CipherKey> key_;
    std::unique_ptr<compat_lodax::Lodax> policy_;
    int64_t expiration_ = 0;
    int32_t lease_interval_ = 0;
    int64_t lease_expiration_ = 0;
    bool lingering_ = false;
};

// Fills KeyCache's entry operations with this class's, unless operations
// are installed already (a test's stay).
void install_key_cache_entry_services();

#endif
