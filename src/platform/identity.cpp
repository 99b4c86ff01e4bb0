// Simulated tokens and per-thread impersonation.  The handle table is
// process-wide under one mutex; the impersonated identity is thread-local.
#include "platform/identity.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/host_name.h"
#include "platform/win_error.h"

namespace platform {

namespace {

// Simulates access tokens as Identity records in one process-wide table keyed by handle.
// open_token files a copy, token_identity copies it out, and impersonate stores such a copy in the
// thread-local t_impersonated, which thread_identity prefers to the process identity. The mutex
// guards the table and the process override; functions that need both a lookup and an insertion
// call the locking functions one after the other, because nesting them would deadlock.
struct TokenTable {
    std::mutex mutex;
    std::unordered_map<TokenHandle, Identity> tokens;
    TokenHandle next = 0x100;
    std::optional<Identity> process_override;
};

TokenTable& table() {
    static TokenTable* t = new TokenTable;  // lives to the end: threads may still close tokens at exit
    return *t;
}

thread_local std::optional<Identity> t_impersonated;
std::atomic<int> g_failing_impersonations{0};

Identity default_process_identity() {
    uid_t uid = geteuid();
    if (uid == 0) return {"SYSTEM", "NT AUTHORITY", kLocalSystemSid};
    Identity id;
    struct passwd pw, *found = nullptr;
    char buf[4096];
    // getpwuid_r returns 0 with found left null when the uid has no entry, so both are tested. uid
    // 1234 without an entry is then named uid1234.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) {
        id.user = found->pw_name;
    } else {
        id.user = "uid" + std::to_string(uid);
    }
    id.domain = computer_name();
    id.sid = host_account_sid(uid);
    return id;
}

// An array rather than a pointer, so that sizeof less one is the prefix length in
// host_account_of_sid.
constexpr char kHostSidPrefix[] = "S-1-5-21-0-0-0-";

}  // namespace

// uid 1000 gives S-1-5-21-0-0-0-2000. The ULL constant makes the sum 64 bits wide, so a large uid
// does not wrap.
std::string host_account_sid(unsigned long uid) { return kHostSidPrefix + std::to_string(1000ULL + uid); }

bool host_account_of_sid(const std::string& sid, Identity* out) {
    if (sid.compare(0, sizeof kHostSidPrefix - 1, kHostSidPrefix) != 0) return false;
    const char* digits = sid.c_str() + sizeof kHostSidPrefix - 1;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(digits, &end, 10);
    // strtoull accepts leading blanks and signs, stops at the first non-digit and reports overflow
    // only through errno, so the first character, the end and errno are each checked. The test
    // against 1000 must come before the subtraction, which would wrap for 999. The upper bound
    // makes the cast to uid_t exact and leaves out uid_t(-1), which is no valid user.
    if (*digits < '0' || *digits > '9' || *end != '\0' || errno != 0 || n < 1000 ||
        n - 1000 > static_cast<unsigned long long>(static_cast<uid_t>(-1) - 1)) {
        return false;
    }
    uid_t uid = static_cast<uid_t>(n - 1000);
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (uid == 0 || getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
    *out = Identity{found->pw_name, computer_name(), sid};
    return true;
}

Identity process_identity() {
    {
        std::lock_guard<std::mutex> lock(table().mutex);
        if (table().process_override) return *table().process_override;
    }
    // Runs after the lock is released, so lookups in the password database do not hold up other
    // threads' token calls.
    return default_process_identity();
}

void set_process_identity(const Identity& identity) {
    std::lock_guard<std::mutex> lock(table().mutex);
    table().process_override = identity;
}

void reset_process_identity() {
    std::lock_guard<std::mutex> lock(table().mutex);
    table().process_override.reset();
}

TokenHandle open_token(const Identity& identity) {
    std::lock_guard<std::mutex> lock(table().mutex);
    TokenHandle h = table().next;
    // Handles run 0x100, 0x104, 0x108 and only go up, which keeps them apart from kNoToken and
    // from closed ones.
    table().next += 4;
    table().tokens.emplace(h, identity);
    return h;
}

TokenHandle open_process_token() { return open_token(process_identity()); }

TokenHandle open_thread_token() {
    if (!t_impersonated) {
        set_last_error(kErrorNoToken);
        return kNoToken;
    }
    return open_token(*t_impersonated);
}

TokenHandle duplicate_token(TokenHandle token) {
    Identity id;
    if (!token_identity(token, &id)) return kNoToken;
    return open_token(id);
}

bool token_identity(TokenHandle token, Identity* out) {
    std::lock_guard<std::mutex> lock(table().mutex);
    auto it = table().tokens.find(token);
    if (it == table().tokens.end()) {
        set_last_error(kErrorInvalidHandle);
        return false;
    }
    if (out) *out = it->second;
    return true;
}

bool close_token(TokenHandle token) {
    std::lock_guard<std::mutex> lock(table().mutex);
    if (table().tokens.erase(token) == 0) {
        set_last_error(kErrorInvalidHandle);
        return false;
    }
    return true;
}

bool token_is_open(TokenHandle token) {
    std::lock_guard<std::mutex> lock(table().mutex);
    return table().tokens.count(token) != 0;
}

std::size_t open_token_count() {
    std::lock_guard<std::mutex> lock(table().mutex);
    return table().tokens.size();
}

bool impersonate(TokenHandle token) {
    Identity id;
    if (!token_identity(token, &id)) return false;
    int pending = g_failing_impersonations.load();
    while (pending > 0) {
        // A failed exchange reloads pending, so threads racing here each use up a separate forced
        // failure and the count cannot drop below zero. A bad handle was turned away earlier and
        // uses none up.
        if (g_failing_impersonations.compare_exchange_weak(pending, pending - 1)) {
            set_last_error(kErrorBadImpersonationLevel);
            return false;
        }
    }
    // Set only after every check has passed, so a failed call leaves the thread's earlier identity
    // in force.
    t_impersonated = std::move(id);
    return true;
}

void impersonate_anonymous() { t_impersonated = Identity{"ANONYMOUS LOGON", "NT AUTHORITY", kAnonymousSid}; }

void revert_to_self() { t_impersonated.reset(); }

bool thread_is_impersonating() { return t_impersonated.has_value(); }

Identity thread_identity() { return t_impersonated ? *t_impersonated : process_identity(); }

void fail_next_impersonations(int count) { g_failing_impersonations.store(count < 0 ? 0 : count); }

}  // namespace platform
