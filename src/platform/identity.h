// Identities, access tokens and per-thread impersonation.
//
// Linux has no access tokens, so they are simulated: a token is a small
// record {user, domain, SID text} reached through a handle.  Handles are
// numbers that are never reused within a process, so a closed handle stays
// invalid (kErrorInvalidHandle) instead of naming some later token.
//
// Impersonation is per thread and changes nothing about the real process
// credentials: it only changes what `thread_identity` answers.  It takes a
// copy of the token's record, so closing the handle afterwards does not end
// the impersonation (as on Windows, where impersonation holds a reference).
//
// The process's own identity is a fact with a documented default that tests
// replace: root is LocalSystem ("SYSTEM" in "NT AUTHORITY", S-1-5-18); any
// other user is a local account named after its password entry, in the
// machine's domain (the computer name), with SID S-1-5-21-0-0-0-<1000 + uid>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using TokenHandle = std::uint64_t;
constexpr TokenHandle kNoToken = 0;

constexpr const char* kLocalSystemSid = "S-1-5-18";
constexpr const char* kAnonymousSid = "S-1-5-7";
constexpr const char* kUsersGroupSid = "S-1-5-32-545";

struct Identity {
    std::string user;
    std::string domain;
    std::string sid;
};

// The SID of a host user, and the host user (name and computer name) a SID
// stands for; false for any other SID, for root and for an unknown uid.
std::string host_account_sid(unsigned long uid);
bool host_account_of_sid(const std::string& sid, Identity* out);

// The process's identity (see above) and its replacement for tests.
Identity process_identity();
void set_process_identity(const Identity& identity);
void reset_process_identity();

// Tokens.  Failures answer kNoToken / false and set the last error.
TokenHandle open_token(const Identity& identity);
TokenHandle open_process_token();
TokenHandle open_thread_token();  // kErrorNoToken when not impersonating
TokenHandle duplicate_token(TokenHandle token);
bool token_identity(TokenHandle token, Identity* out);
bool close_token(TokenHandle token);
bool token_is_open(TokenHandle token);
std::size_t open_token_count();

// Impersonation of the calling thread.
bool impersonate(TokenHandle token);  // kErrorInvalidHandle for a closed handle
void impersonate_anonymous();         // an identity that may touch nothing
void revert_to_self();
bool thread_is_impersonating();
Identity thread_identity();  // the impersonated identity, else the process's

// Test hook: the next `count` calls of `impersonate` fail with
// kErrorBadImpersonationLevel, as Windows does when the caller lacks the
// privilege to impersonate.
void fail_next_impersonations(int count);

}  // namespace platform
