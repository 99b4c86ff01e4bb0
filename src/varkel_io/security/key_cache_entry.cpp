// KeyCacheEntry and the entry operations it lends KeyCache.
#include "varkel_io/security/key_cache_entry.h"

#include <ctime>

#include "platform/clock_seam.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// Holds a session's address, key and policy as its own copies, and works out when the session ends
// and under which texts it can be found. The free functions wrap these methods in a table of
// function pointers, through which KeyCache copies, indexes, expires and frees entries; the table
// must be installed before a cache handles entries. Creating an entry starts its lease, renewLease
// moves the lease end on, and a copy takes over the end of its source.
KeyCacheEntry* copy_entry(const KeyCacheEntry& entry) { return new KeyCacheEntry(entry); }
void destroy_entry(KeyCacheEntry* entry) { delete entry; }
const std::string& entry_id(const KeyCacheEntry& entry) { return entry.id(); }
std::vector<std::string> entry_index_keys(const KeyCacheEntry& entry) { return entry.indexKeys(); }
int64_t entry_expiration(const KeyCacheEntry& entry) { return entry.expiration(); }

// The local time of the moment in the fixed form of ctime, newline included.
std::string local_time_text(int64_t when) {
    struct tm parts {};
    // Stays as the result when the clock seam cannot convert the time; it ends in a newline like
    // the formatted text, since log_expired adds none.
    char text[64] = "(unknown time)\n";
    if (clock_services().local_time(when, &parts)) strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &parts);
    return text;
}

void log_expired(const KeyCacheEntry& entry) {
    dprintf(D_SECURITY, "KEYCACHE: Session %s %s expired at %s", entry.id().c_str(), entry.expiryKind(),
            local_time_text(entry.expiration()).c_str());
}

void log_debug(const std::string& text) { dprintf(D_SECURITY, "%s", text.c_str()); }

// The initialisers are positional, so their order must match the fields of KeyCacheEntryOps.
const KeyCacheEntryOps kEntryOps = {copy_entry,       destroy_entry, entry_id, entry_index_keys,
                                    entry_expiration, log_expired,   log_debug};

}  // namespace

void install_key_cache_entry_services() {
    if (key_cache_entry_services() == nullptr) set_key_cache_entry_services(&kEntryOps);
}

KeyCacheEntry::KeyCacheEntry(const std::string& id, const varkel_sockaddr* address, const CipherKey* key,
                             const compat_lodax::Lodax* policy, int64_t expiration, int lease_interval)
    : id_(id),
      address_(address ? std::make_unique<varkel_sockaddr>(*address) : nullptr),
      key_(key ? std::make_unique<CipherKey>(*key) : nullptr),
      policy_(policy ? std::make_unique<compat_lodax::Lodax>(*policy) : nullptr),
      expiration_(expiration),
      lease_interval_(lease_interval) {
    renewLease();
}

KeyCacheEntry::KeyCacheEntry(const KeyCacheEntry& other) { copyFrom(other); }

KeyCacheEntry& KeyCacheEntry::operator=(const KeyCacheEntry& other) {
    if (this != &other) copyFrom(other);
    return *this;
}

// Defined here, where the owned types are complete: the header only forward-declares them, and
// unique_ptr cannot delete an incomplete type.
KeyCacheEntry::~KeyCacheEntry() = default;

// Replaces the owned objects, so pointers taken earlier from address(), key() or policy() of this
// entry dangle afterwards.
void KeyCacheEntry::copyFrom(const KeyCacheEntry& other) {
    id_ = other.id_;
    address_ = other.address_ ? std::make_unique<varkel_sockaddr>(*other.address_) : nullptr;
    key_ = other.key_ ? std::make_unique<CipherKey>(*other.key_) : nullptr;
    policy_ = other.policy_ ? std::make_unique<compat_lodax::Lodax>(*other.policy_) : nullptr;
    expiration_ = other.expiration_;
    lease_interval_ = other.lease_interval_;
    lease_expiration_ = other.lease_expiration_;
    lingering_ = other.lingering_;
}

// A lifetime end of 5000 and a lease end of 1300 give 1300. The zero tests come first because 0
// means no limit and must not win as the smaller number.
int64_t KeyCacheEntry::expiration() const {
    if (lease_expiration_ == 0) return expiration_;
    if (expiration_ == 0) return lease_expiration_;
    return lease_expiration_ < expiration_ ? lease_expiration_ : expiration_;
}

const char* KeyCacheEntry::expiryKind() const {
    // Strictly earlier, so when both ends fall on the same second the kind is "lifetime".
    if (lease_expiration_ != 0 && (expiration_ == 0 || lease_expiration_ < expiration_)) return "lease";
    return expiration_ != 0 ? "lifetime" : "";
}

void KeyCacheEntry::renewLease() {
    lease_expiration_ = lease_interval_ != 0 ? clock_services().now() + lease_interval_ : 0;
}

std::vector<std::string> KeyCacheEntry::indexKeys() const {
    std::vector<std::string> keys;
    if (address_) {
        MyString contact = address_->contact_text();
        if (!contact.empty()) keys.emplace_back(contact.c_str());
    }
    if (policy_) {
        std::string command_sock;
        if (policy_->LookupString("ServerCommandSock", command_sock) && !command_sock.empty())
            keys.push_back(command_sock);
        std::string parent_id;
        int pid = 0;
        // Missing attributes leave the id empty and the pid 0; an empty key made from them is left
        // out below.
        policy_->LookupString("ParentUniqueID", parent_id);
        policy_->LookupIntValue("ServerPid", pid);
        std::string process_key = KeyCache::processIndexKey(parent_id, pid);
        if (!process_key.empty()) keys.push_back(process_key);
    }
    return keys;
}
