// See dynuser.h.
#include "varkel_utils/identity/dynuser.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/accounts.h"
#include "platform/secure_random.h"
#include "platform/win_error.h"
#include "varkel_utils/config/param_info.h"
#include "platform/ascii_text.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

// Creates or re-enables a local account, logs it on and takes it down again. createuser picks a
// name, either a slot account that is kept and later disabled or a per-process one that is later
// deleted, and draws a random password. logon_user then prepares the account, obtains the token
// and wipes the password. The destructor disables or deletes the account according to
// reuse_account_, and deletion is limited to names that start with this prefix. process_dynuser
// shares one object that is destroyed at exit.
const char* const kRunPrefix = "varkel-run-";
const size_t kMaxAccountName = 100;

// Looks the name up by SID because Windows translates the names of built-in accounts and groups.
// The result is malloc'd for the caller to free, and null when the lookup fails.
char* well_known(const char* sid, bool want_domain) {
    std::string name, domain;
    if (!platform::lookup_account_sid(sid, &name, &domain)) {
        printf("LookupAccountSid Error %u\n", static_cast<unsigned>(platform::last_error()));
        return nullptr;
    }
    return strdup(want_domain ? domain.c_str() : name.c_str());
}

// The slot name from STARTER_LOG: the at most 9 characters after the "." of
// the slot marker; "slot1" when there is no marker.
std::string slot_name() {
    char* prefix = param_get_string("MALVEK_RESOURCE_PREFIX");
    std::string marker = std::string(".") + (prefix ? prefix : "slot");
    free(prefix);
    char* starter_log = param_get_string("STARTER_LOG");
    std::string slot;
    if (starter_log) {
        // The "+ 1" skips the dot: with the marker ".slot", a log ending in ".slot1_2" gives
        // "slot1_2", and ".slot12345678" is cut to "slot12345".
        if (const char* found = strstr(starter_log, marker.c_str())) slot = std::string(found + 1).substr(0, 9);
        free(starter_log);
    }
    if (slot.empty()) {
        dprintf(D_FULLDEBUG, "Dynuser: Couldn't param slot# - using 1 by default\n");
        slot = "slot1";
    }
    return slot;
}

}  // namespace

dynuser::dynuser() = default;

dynuser::~dynuser() {
    // This must come before reset, which clears the name and the reuse flag that the choice
    // depends on.
    if (reuse_account_) {
        disable_account();
    } else if (!accountname_.empty()) {
        // A copy is passed because deleteuser assigns to accountname_ and clears it while still
        // using its argument's object.
        std::string name = accountname_;
        deleteuser(name.c_str());
    }
    reset();
}

void dynuser::wipe_password() {
    // The bytes are overwritten before clear, which only shortens the string and may leave the
    // text in memory.
    if (!password_.empty()) platform::wipe_secret(&password_[0], password_.size());
    password_.clear();
}

void dynuser::reset() {
    // With reuse set and the name empty, a destructor that runs after reset has no account to act
    // on.
    reuse_account_ = true;
    accountname_.clear();
    sid_.clear();
    wipe_password();
    if (token_ != platform::kNoToken) platform::close_token(token_);
    token_ = platform::kNoToken;
}

const char* dynuser::get_accountname() const {
    // The name is given out only while a logon token is held.
    return token_ != platform::kNoToken && !accountname_.empty() ? accountname_.c_str() : nullptr;
}

bool dynuser::generate_password(std::string* out) {
    out->clear();
    // Some bytes are rejected below, so one block of 32 may not fill the password and more blocks
    // are drawn until it is full.
    while (out->size() < static_cast<size_t>(kPasswordLength)) {
        unsigned char bytes[32];
        if (!platform::secure_random_bytes(bytes, sizeof bytes)) {
            // The part drawn so far is wiped, so a failure hands out no short password.
            platform::wipe_secret(&(*out)[0], out->size());
            out->clear();
            return false;
        }
        for (unsigned char b : bytes) {
            // 192 = 2 * 96 keeps every code equally likely; 127 is not printable.
            if (b >= 192) continue;
            // Byte 100 gives 100 % 96 + 32 = 36, which is "$"; byte 95 gives 127 and is skipped.
            char c = static_cast<char>(b % 96 + 32);
            if (c == 127) continue;
            if (out->size() < static_cast<size_t>(kPasswordLength)) out->push_back(c);
        }
        // The random bytes determine the password, so they are wiped like the password itself.
        platform::wipe_secret(bytes, sizeof bytes);
    }
    return true;
}

bool dynuser::createuser() {
    // The name is chosen once. A later call returns at once while the token is held; without a
    // token it draws a new password and logs the same account on again.
    if (accountname_.empty()) {
        reuse_account_ = param_get_bool_fast("REUSE_VARKEL_RUN_ACCOUNT", true);
        if (reuse_account_) {
            accountname_ = "varkel-" + slot_name();
        } else {
            // Process 1234 gets "varkel-run-1234". The prefix matters because deleteuser refuses
            // other names, such as the reusable "varkel-slot1".
            accountname_ = kRunPrefix + std::to_string(getpid());
        }
        if (accountname_.size() >= kMaxAccountName) VARKEL_FATAL("account name to create too long");
    } else if (token_ != platform::kNoToken) {
        return true;
    }
    if (!generate_password(&password_)) {
        dprintf(D_ALWAYS, "dynuser: cannot draw a password for %s\n", accountname_.c_str());
        return false;
    }
    return logon_user();
}

bool dynuser::update_psid() {
    platform::AccountInfo info;
    if (!platform::account_lookup(accountname_, &info)) {
        dprintf(D_FULLDEBUG, "dynuser::update_psid() LookupAccountName(%s) failed!\n", accountname_.c_str());
        // Clearing keeps the SID of an earlier account from being used for this name.
        sid_.clear();
        return false;
    }
    sid_ = info.sid;
    return true;
}

bool dynuser::create_account() {
    int32_t err =
        platform::account_add(accountname_, password_, "Dynamically created Varkel account.", platform::kUfScript);
    if (err == 0) {
        dprintf(D_FULLDEBUG, "Account %s created successfully\n", accountname_.c_str());
    } else if (err == platform::kNerrUserExists) {
        dprintf(D_ALWAYS, "Account %s already exists!\n", accountname_.c_str());
    } else {
        dprintf(D_ALWAYS, "Account %s creation failed! (err=%d)\n", accountname_.c_str(), static_cast<int>(err));
    }
    // An account that already exists also answers false here.
    return err == 0;
}

bool dynuser::logon_user() {
    // The SID lookup doubles as the test for whether the account exists.
    if (update_psid()) {
        dprintf(D_FULLDEBUG, "dynuser: Re-enabling account (%s)\n", accountname_.c_str());
        enable_account();
        // An existing account needs the new password, because the one from an earlier logon was
        // wiped. A failure is only logged, and the logon below then decides.
        if (platform::account_set_password(accountname_, password_) != 0) {
            dprintf(D_ALWAYS, "Error setting password on account %s\n", accountname_.c_str());
        }
    } else {
        dprintf(D_FULLDEBUG, "update_psid() failed, so creating a new account\n");
        create_account();
        // The result of create_account is not used; what counts is that the account can now be
        // found. This also fills in the SID that add_users_group needs.
        if (!update_psid()) {
            dprintf(D_ALWAYS, "update_psid() failed after account creation!\n");
            wipe_password();
            return false;
        }
        // Failing to join the group or to hide the account is logged, but the logon is still
        // tried.
        if (!add_users_group()) dprintf(D_ALWAYS, "dynuser::logon_user() - Failed to add account to users group!\n");
        if (!hide_user()) {
            dprintf(D_ALWAYS, "dynuser::logon_user() - Failed to hide the user from the welcome screen!\n");
        }
    }
    // The domain "." makes Windows look only in the local account database.
    token_ = platform::logon_user(accountname_, ".", password_, platform::kLogonInteractive);
    // Wiped before the token is tested, so success and failure both leave no password behind.
    wipe_password();
    if (token_ == platform::kNoToken) {
        dprintf(D_ALWAYS, "LogonUser(%s, ... ) failed with status %d\n", accountname_.c_str(),
                static_cast<int>(platform::last_error()));
        return false;
    }
    dprintf(D_FULLDEBUG, "dynuser::createuser(%s) successful\n", accountname_.c_str());
    return true;
}

// The configured group comes first, then the system's own name for its users group, and the
// literal "Users" only when that lookup fails.
std::string dynuser::group_name() const {
    char* configured = param_get_string("DYNAMIC_RUN_ACCOUNT_LOCAL_GROUP");
    std::string group;
    if (configured) {
        group = configured;
        free(configured);
    } else if (char* users = users_group_name()) {
        group = users;
        free(users);
    } else {
        group = "Users";
    }
    return group;
}

bool dynuser::add_users_group() {
    std::string group = group_name();
    int32_t err = platform::group_add_member(group, sid_);
    if (err == 0) return true;
    // The group comes from configuration, so a refusal fails the account
    // set-up instead of ending the process.
    if (err == platform::kErrorAccessDenied) {
        dprintf(D_ALWAYS, "User %s not added to \"%s\" group, access denied.\n", accountname_.c_str(), group.c_str());
    } else {
        dprintf(D_ALWAYS, "Cannot add %s to \"%s\" group, unknown error (err=%d).\n", accountname_.c_str(),
                group.c_str(), static_cast<int>(err));
    }
    return false;
}

bool dynuser::del_users_group() {
    if (platform::group_del_member(group_name(), sid_) != 0) {
        dprintf(D_ALWAYS, "dynuser::del_users_group() NetLocalGroupDelMembers failed\n");
        return false;
    }
    return true;
}

bool dynuser::hide_user() {
    // Concerns the welcome screen only; the account can still log on.
    int32_t err = platform::account_set_hidden(accountname_, true);
    if (err == 0) return true;
    dprintf(D_FULLDEBUG, "dynuser::hide_user() RegSetValueEx(%s, hide_user=0)) failed (error=%d)\n",
            accountname_.c_str(), static_cast<int>(err));
    dprintf(D_FULLDEBUG, "dynuser::hide_user() failed to hide user \"%s\" from the Windows Welcom Screen (error=%d)\n",
            accountname_.c_str(), static_cast<int>(err));
    return false;
}

void dynuser::disable_account() {
    // The destructor relies on this when no account was ever named.
    if (accountname_.empty()) return;
    int32_t err = platform::account_set_flags(accountname_, 0x10042);
    if (err == platform::kErrorAccessDenied) {
        dprintf(D_ALWAYS, "Error disabling account %s (ACCESS DENIED)\n", accountname_.c_str());
    } else if (err != 0) {
        dprintf(D_ALWAYS, "Error disabling account %s (INVALID PARAMETER)\n", accountname_.c_str());
    }
}

void dynuser::enable_account() {
    if (accountname_.empty()) return;
    if (platform::account_set_flags(accountname_, 0x10040) != 0) {
        dprintf(D_ALWAYS, "Error enabling account %s\n", accountname_.c_str());
    }
}

bool dynuser::deleteuser(const char* name) {
    if (!name) return false;
    // Guards against deleting unrelated accounts. The comparison is case-sensitive.
    if (strncmp(name, kRunPrefix, strlen(kRunPrefix)) != 0) {
        dprintf(D_ALWAYS, "Yikes! Asked to delete account %s - ig!\n", name);
        return false;
    }
    // update_psid looks up the object's own name, so the argument takes its place. It is cleared
    // at the end, which keeps the destructor from deleting the account a second time.
    accountname_ = name;
    bool have_sid = update_psid();
    // Rights are removed while the SID can still be looked up, and the account is deleted only if
    // that worked. An account that cannot be found counts as kErrorNoneMapped, so the answer is
    // false.
    int32_t err = have_sid ? platform::account_remove_rights(sid_) : platform::kErrorNoneMapped;
    bool ok = false;
    if (err != 0) {
        dprintf(D_ALWAYS, "dynuser: LsaRemoveAccountRights Failed winerr=%ul\n", static_cast<unsigned>(err));
    } else {
        int32_t nerr = platform::account_delete(accountname_);
        // An account that is already gone counts as deleted.
        if (nerr == 0 || nerr == platform::kNerrUserNotFound) {
            dprintf(D_FULLDEBUG, "dynuser::deleteuser() Successfully deleted user %s\n", accountname_.c_str());
            ok = true;
        } else {
            dprintf(D_ALWAYS, "dynuser::deleteuser() failed! nerr=%d\n", static_cast<int>(nerr));
        }
    }
    accountname_.clear();
    return ok;
}

bool dynuser::cleanup_varkel_users(const char* prefix) {
    // An empty prefix would match every account, since comparing zero characters finds them equal.
    if (!prefix || !*prefix) {
        dprintf(D_ALWAYS, "dynuser::cleanup_varkel_users() called with no user_prefix\n");
        return false;
    }
    std::vector<std::string> names;
    int32_t status = platform::account_enum(&names);
    bool all_ok = true;
    // After a failed enumeration, matching names that were still returned are logged but not
    // deleted.
    if (status != 0) {
        dprintf(D_ALWAYS, "dynuser::cleanup_varkel_users() Got bad status (%d) from NetUserEnum\n",
                static_cast<int>(status));
        all_ok = false;
    }
    for (const std::string& name : names) {
        // The match ignores case and only selects candidates; deleteuser applies its own prefix
        // test to each.
        if (ascii_strnicmp(name.c_str(), prefix, strlen(prefix)) != 0) continue;
        dprintf(D_FULLDEBUG, "dynuser::cleanup_varkel_users() Found orphaned account: %s\n", name.c_str());
        // The first failed deletion stops further ones, and the remaining matches are only logged.
        if (all_ok) {
            // A fresh object for each name keeps this work apart from other accounts. Its name is
            // empty after deleteuser, so its destructor touches no account.
            dynuser temporary;
            if (!temporary.deleteuser(name.c_str())) all_ok = false;
        }
    }
    return all_ok;
}

namespace {
dynuser* g_process_dynuser = nullptr;

void destroy_process_dynuser() {
    delete g_process_dynuser;
    g_process_dynuser = nullptr;
}
}  // namespace

dynuser& process_dynuser() {
    if (!g_process_dynuser) {
        g_process_dynuser = new dynuser;
        // Registered only when the object is created, so that a normal exit runs the destructor
        // and the account is disabled or deleted.
        atexit(destroy_process_dynuser);
    }
    return *g_process_dynuser;
}

// These four differ only in the SID and in which half of the lookup they return.
char* users_group_name() { return well_known(platform::kUsersGroupSid, false); }
char* users_group_domain() { return well_known(platform::kUsersGroupSid, true); }
char* local_system_name() { return well_known(platform::kLocalSystemSid, false); }
char* local_system_domain() { return well_known(platform::kLocalSystemSid, true); }
