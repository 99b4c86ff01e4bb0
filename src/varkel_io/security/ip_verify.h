// IpVerify: host authorisation.  Decides whether a peer, given by its
// address and (once authenticated) its user name, may use a permission
// level, from the ALLOW_/HOSTALLOW_/DENY_/HOSTDENY_ lists of the
// configuration, from openings punched for the framework's parent and child
// processes, and from a cache of earlier decisions.
//
// Invariants:
// - With nothing configured every level but CONFIG admits anyone and CONFIG
//   admits no one; a deny entry always beats an allow entry.  An allow key
//   the configuration writes (not a compiled default) whose value expands to
//   nothing is an empty list: its level admits nobody by its own lists.
// - Each reading of the lists logs which levels admit anyone.
// - A level that no key configured never opens, by implication, a level
//   whose lists are configured (an explicit "*" does).
// - The lists are read on the first check after construction or
//   markForReload; reading empties the decision cache.  Openings survive it.
// - An opening for the reserved identities (kPresetParentIdentity,
//   kPresetChildIdentity) belongs to the security session it was punched
//   for: it admits only a check that names that session.
// - Forward lookups (when the lists are read) and reverse lookups (when a
//   peer is checked) go only through the resolver seam.
// - One thread at a time (the module lock, or the daemon's event loop).
#ifndef VARKEL_IO_SECURITY_IP_VERIFY_H
#define VARKEL_IO_SECURITY_IP_VERIFY_H

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <memory>
#include <string>

#include "varkel_utils/security/permission_level.h"

class varkel_sockaddr;

// The identities the daemon framework opens the DAEMON level to for the
// processes it starts and for the one that started it.
extern const char* const kPresetParentIdentity;
extern const char* const kPresetChildIdentity;

class IpVerify {
public:
    static constexpr size_t kDefaultCacheLimit = 100000;

    // limit: how many (address, user) decisions the cache keeps.
    explicit IpVerify(size_t cache_limit = kDefaultCacheLimit);
    ~IpVerify();
    IpVerify(const IpVerify&) = delete;
    IpVerify& operator=(const IpVerify&) = delete;

    // 1 when the peer may use the level, else 0.  A null or empty user is
    // checked as "*".  The reasons, when asked for, receive why.  session_id
    // is the id of the stream's security session (null when it has none).
    int Verify(PermissionLevel level, const varkel_sockaddr& peer, const char* user = nullptr,
               std::string* allow_reason = nullptr, std::string* deny_reason = nullptr,
               const char* session_id = nullptr);

    // Opens the level, and every level it implies, to the identity: a user,
    // "user/address" or an address.  For a reserved identity the opening
    // belongs to session_id.  Always true.
    bool PunchHole(PermissionLevel level, const std::string& identity, const char* session_id = nullptr);
    // Closes one opening made by PunchHole with the same arguments; false
    // when there was none at the level.
    bool FillHole(PermissionLevel level, const std::string& identity, const char* session_id = nullptr);

    void markForReload() { loaded_ = false; }
    void loadPolicy();
    // Logs the cached decisions and the lists still to be resolved.
    void printAuthTable(int debug_flags);

    size_t cachedDecisions() const;
    // The cached mask of (peer, user) without touching its use order.
    bool cachedMask(const varkel_sockaddr& peer, const char* user, uint64_t& mask) const;

private:
    // Verify; implying: asked for a level that this one implies.
    int verifyLevel(PermissionLevel level, const varkel_sockaddr& peer, const char* user, std::string* allow_reason,
                    std::string* deny_reason, const char* session_id, bool implying);
    // 1 when a level directly implying this one admits the peer.
    int verifyImplying(PermissionLevel level, const varkel_sockaddr& peer, const char* user, std::string* allow_reason);
    // The steps of verifyLevel, each on one question (ip_verify.cpp).
    struct Query;
    bool openingAdmits(const Query& query, const char* user, const char* session_id) const;
    bool cachedDecision(const Query& query, const in6_addr& key, uint64_t& mask);
    uint64_t policyDecision(const Query& query, const varkel_sockaddr& peer, const char* user);
    uint64_t listedDecision(const Query& query, const varkel_sockaddr& peer, std::string& identifiers,
                            size_t& name_count) const;
    void cacheDecision(const in6_addr& key, const char* who, uint64_t mask);
    void logOpenLevels() const;

    struct State;
    bool loaded_ = false;
    std::unique_ptr<State> state_;
};

#endif
