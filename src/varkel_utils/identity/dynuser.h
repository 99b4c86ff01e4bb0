// dynuser: the local run accounts under which jobs of the owner "nobody"
// run: created or re-enabled with a fresh password, logged on, hidden from
// the welcome screen, disabled or deleted afterwards, and orphans of
// earlier processes removed.
//
// Accounts live in the platform layer's simulated account store; no account
// is ever made on the machine.  Passwords come from the kernel's random
// generator and are wiped as soon as the logon is done.  Only accounts whose
// names begin with "varkel-run-" may be deleted.
#ifndef VARKEL_UTILS_IDENTITY_DYNUSER_H
#define VARKEL_UTILS_IDENTITY_DYNUSER_H

#include <string>

#include "platform/identity.h"

class dynuser {
public:
    static const int kPasswordLength = 14;

    dynuser();
    // Disables a reused account, deletes any other, then resets.
    ~dynuser();
    dynuser(const dynuser&) = delete;
    dynuser& operator=(const dynuser&) = delete;

    bool createuser();
    bool deleteuser(const char* name);
    bool cleanup_varkel_users(const char* prefix);
    // Back to a fresh object: reuse on, names and password dropped, the
    // logon token closed.
    void reset();

    // The account name while logged on, else null.
    const char* get_accountname() const;
    platform::TokenHandle get_token() const { return token_; }

    bool update_psid();
    bool logon_user();
    bool add_users_group();
    bool del_users_group();
    bool hide_user();
    void disable_account();
    void enable_account();

    // A fresh password: 14 characters with codes 32 to 126 from the kernel's
    // generator; false (and an empty text) when the generator fails.
    static bool generate_password(std::string* out);

private:
    bool create_account();
    void wipe_password();
    std::string group_name() const;

    std::string accountname_;
    std::string password_;
    std::string sid_;
    bool reuse_account_ = true;
    platform::TokenHandle token_ = platform::kNoToken;
};

// The process-wide instance: constructed on first use, torn down (account
// disabled or deleted) by an exit handler registered at construction.
dynuser& process_dynuser();

// Names of well-known accounts, malloc'd; null on failure.
char* users_group_name();
char* users_group_domain();
char* local_system_name();
char* local_system_domain();

#endif
