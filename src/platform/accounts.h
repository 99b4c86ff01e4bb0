// Simulated local accounts, groups, account rights and logons.
//
// Linux users are not Windows accounts, so local accounts live in a store of
// files under a directory that the caller names (`set_account_store_dir`;
// default: $VARKEL_PLATFORM_DIR/accounts when that variable is set).  Without
// a directory every call fails with kErrorNotSupported: an unconfigured store
// knows no account, it never grants anything.  No real account is ever made
// on the machine.
//
// Semantics kept from the Windows calls the code was written against:
// names compare ignoring case; an unknown account is an error (never a grant);
// status-returning calls answer 0 or a Windows/network error number; logons
// check the password, the disabled flag and the logon types the account may
// use.  Passwords are never stored: each account keeps a random salt and a
// PBKDF2-HMAC-SHA256 digest.  Files are written whole through a rename, mode
// 0600, so a crash leaves the old or the new record, never half of one.
//
// Two switches exist only to model conditions of a real machine in tests:
// `account_deny_logon_type` (a local policy refusing a logon type) and
// `account_lock_rights` (a policy that refuses to remove the account's rights).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/identity.h"

namespace platform {

enum : std::uint32_t {
    kUfScript = 0x1,
    kUfAccountDisable = 0x2,
    kUfPasswdCantChange = 0x40,
    kUfDontExpirePasswd = 0x10000,
};

enum : int {
    kLogonInteractive = 2,
    kLogonNetwork = 3,
    kLogonBatch = 4,
    kLogonService = 5,
};

struct AccountInfo {
    std::string name;  // as created (case kept)
    std::string sid;
    std::string comment;
    std::uint32_t flags = 0;
    bool hidden = false;
};

void set_account_store_dir(const std::string& dir);
std::string account_store_dir();  // "" when unconfigured

// Status calls: 0 on success, else an error number.
std::int32_t account_add(const std::string& name, const std::string& password, const std::string& comment,
                         std::uint32_t flags);
std::int32_t account_delete(const std::string& name);  // kNerrUserNotFound
std::int32_t account_set_password(const std::string& name, const std::string& password);
std::int32_t account_set_flags(const std::string& name, std::uint32_t flags);
std::int32_t account_set_hidden(const std::string& name, bool hidden);
std::int32_t account_enum(std::vector<std::string>* names);  // names as created
std::int32_t account_deny_logon_type(const std::string& name, int logon_type);
std::int32_t account_lock_rights(const std::string& name, bool locked);

// Lookups: false and the last error set (kErrorNoneMapped for an unknown name).
bool account_lookup(const std::string& name, AccountInfo* out);
// Well-known SIDs (LocalSystem, Users) and store accounts.
bool lookup_account_sid(const std::string& sid, std::string* name, std::string* domain);

// Local groups.  "Users" and "Administrators" always exist.
std::int32_t group_add_member(const std::string& group, const std::string& sid);
std::int32_t group_del_member(const std::string& group, const std::string& sid);
std::int32_t group_members(const std::string& group, std::vector<std::string>* sids);

// Removes every right of the account with that SID (kErrorAccessDenied when
// the account's rights are locked, kErrorFileNotFound for an unknown SID).
std::int32_t account_remove_rights(const std::string& sid);

// A logon of a local account ("." or the computer name as domain); other
// domains have no logon server here.  kNoToken and the last error on failure.
TokenHandle logon_user(const std::string& user, const std::string& domain, const std::string& password, int logon_type);

// Writes the account's line into the NTLM user file at `path` (ntlm_auth.h),
// under the computer name as domain and the name as created, so the NTLM
// mechanism knows the account.  The store keeps no password, so the caller
// gives it and it must be the account's (kErrorLogonFailure otherwise;
// kNerrUserNotFound for an unknown account, kErrorAccountDisabled for a
// disabled one).
std::int32_t account_write_ntlm_credentials(const std::string& path, const std::string& name,
                                            const std::string& password);

}  // namespace platform
