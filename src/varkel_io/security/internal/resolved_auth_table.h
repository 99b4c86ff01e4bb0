// ResolvedAuthTable: the cache of host-authorisation decisions, a 64-bit
// permission mask per (peer address, user).  A level's allow bit is bit
// 2L + 1 and its deny bit 2L + 2.
//
// Invariants: addresses are keyed by their 16 IPv6 bytes (IPv4 in the
// mapped form), so an IPv4 peer and its mapped IPv6 form share a row.  The
// table never holds more pairs than its limit: adding a new pair to a full
// table first drops the least recently used one.  A dropped pair is only
// worked out again, so a bound never changes a decision.
#ifndef VARKEL_IO_SECURITY_RESOLVED_AUTH_TABLE_H
#define VARKEL_IO_SECURITY_RESOLVED_AUTH_TABLE_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

#include "varkel_utils/security/permission_level.h"

inline uint64_t allow_bit(PermissionLevel level) { return uint64_t{1} << (2 * level + 1); }
inline uint64_t deny_bit(PermissionLevel level) { return uint64_t{1} << (2 * level + 2); }
// The levels of the allow bits, then "DENY_" and the level of each deny
// bit, in level order, separated by ",".
std::string permission_mask_text(uint64_t mask);

class ResolvedAuthTable {
public:
    explicit ResolvedAuthTable(size_t limit);

    // The pair's mask, the pair becoming the most recently used; false when
    // the pair is not held.
    bool lookup(const in6_addr& address, const std::string& user, uint64_t& mask);
    // The same without changing the use order.
    bool peek(const in6_addr& address, const std::string& user, uint64_t& mask) const;
    // ORs the bits into the pair's mask, adding the pair when missing.
    void add(const in6_addr& address, const std::string& user, uint64_t mask);
    void clear();
    size_t size() const { return index_.size(); }
    size_t limit() const { return limit_; }
    // Every pair, most recently used first.
    void forEach(const std::function<void(const in6_addr&, const std::string&, uint64_t)>& visit) const;

private:
    struct Key {
        in6_addr address;
        std::string user;
        bool operator==(const Key& other) const;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const;
    };
    struct Pair {
        Key key;
        uint64_t mask;
    };

    size_t limit_;
    std::list<Pair> pairs_;  // most recently used first
    std::unordered_map<Key, std::list<Pair>::iterator, KeyHash> index_;
};

#endif
