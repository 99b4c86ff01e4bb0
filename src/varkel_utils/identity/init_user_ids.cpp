// init_user_ids: obtaining the owner's logon token, from the token cache,
// the calling account itself, a dynamic run account (owner "nobody"), or a
// logon with a password from the local store or the credential daemon.
// Every buffer that held a password is wiped before the call returns.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/accounts.h"
#include "platform/secure_random.h"
#include "platform/win_error.h"
#include "varkel_utils/config/param_info.h"
#include "platform/ascii_text.h"
#include "varkel_utils/identity/credential_sources.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/identity/dynuser.h"
#include "varkel_utils/identity/token_cache.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/identity/uids_state.h"
#include "varkel_utils/tables/windows_error_text.h"

namespace {

const int kPasswordSize = 255;

// The logon type to try first (interactive for the two automatic codes) and
// whether a network logon may follow when that type is not granted.
int first_logon_type(bool* fallback) {
    int configured = windows_logon_type();
    *fallback = configured <= 1;
    return configured <= 1 ? platform::kLogonInteractive : configured;
}

class PasswordBuffer {
public:
    PasswordBuffer() { memset(buf_, 0, sizeof buf_); }
    ~PasswordBuffer() { platform::wipe_secret(buf_, sizeof buf_); }
    char* data() { return buf_; }
    int size() const { return kPasswordSize; }
    void assign(const std::string& text) {
        platform::wipe_secret(buf_, sizeof buf_);
        strncpy(buf_, text.c_str(), kPasswordSize - 1);
    }

private:
    char buf_[kPasswordSize];
};

bool init_nobody() {
    OwnerIdentity& owner = owner_identity();
    dprintf(D_FULLDEBUG, "Using dynamic user account.\n");
    dynuser& account = process_dynuser();
    account.reset();
    if (!account.createuser()) {
        // An account that cannot be made is an ordinary failure here, not
        // the end of the process: the job simply cannot run as "nobody".
        dprintf(D_ALWAYS, "Failed to create a user nobody\n");
        return false;
    }
    platform::TokenHandle token = platform::duplicate_token(account.get_token());
    set_owned_text(owner.login, account.get_accountname());
    set_owned_text(owner.domain, ".");
    owner.token = token;
    process_token_cache().storeToken(owner.login, owner.domain, token);
    owner.inited = true;
    return true;
}

}  // namespace

bool init_user_ids(const char* user, const char* domain) {
    OwnerIdentity& owner = owner_identity();
    if (!user || !domain) {
        dprintf(D_ALWAYS, "WARNING: init_user_ids() called with NULL arguments!\n");
        return false;
    }
    char* my_name = my_username();
    char* my_domain = current_user_domain();
    dprintf(D_FULLDEBUG, "init_user_ids: want user '%s@%s', current is '%s@%s'\n", user, domain,
            my_name ? my_name : "", my_domain ? my_domain : "");

    platform::TokenHandle cached = process_token_cache().getToken(user, domain);
    if (cached != platform::kNoToken) {
        owner.token = cached;
        owner.inited = true;
        if (!owner.login) set_owned_text(owner.login, user);
        if (!owner.domain) set_owned_text(owner.domain, domain);
        dprintf(D_FULLDEBUG, "init_user_ids: Already have handle for %s@%s, so returning.\n", user, domain);
        free(my_name);
        free(my_domain);
        return true;
    }

    owner.inited = false;
    if (my_name && my_domain && strcmp(user, my_name) == 0 && ascii_stricmp(domain, my_domain) == 0) {
        dprintf(D_FULLDEBUG, "init_user_ids: Calling thread has token we want, so returning.\n");
        owner.token = current_access_token();
        if (owner.token != platform::kNoToken) {
            owner.inited = true;
        } else {
            dprintf(D_FULLDEBUG, "init_user_ids: handle is null!\n");
        }
        set_owned_text(owner.login, my_name);
        set_owned_text(owner.domain, my_domain);
        process_token_cache().storeToken(user, domain, owner.token);
        free(my_name);
        free(my_domain);
        return true;
    }
    free(my_name);
    free(my_domain);

    if (!can_switch_ids()) {
        dprintf(D_ALWAYS, "init_user_ids: failed because user switching is disabled\n");
        return false;
    }
    if (strcmp(user, "nobody") == 0) return init_nobody();

    PasswordBuffer password;
    bool have_password = false;
    bool from_pemrod = false;
    platform::TokenHandle token = platform::kNoToken;
    bool fallback = false;
    int type = first_logon_type(&fallback);

    std::string stored;
    if (query_local_password(user, domain, &stored)) {
        password.assign(stored);
        platform::wipe_secret(&stored[0], stored.size());
        token = platform::logon_user(user, domain, password.data(), type);
        if (token == platform::kNoToken) {
            int32_t err = platform::last_error();
            dprintf(D_FULLDEBUG, "Locally stored credential for %s@%s is invalid for %s. NTStatus=%d : %s\n", user,
                    domain, logon_type_name(type), static_cast<int>(err), windows_error_text(err));
            if (err == platform::kErrorLogonTypeNotGranted && fallback) {
                token = platform::logon_user(user, domain, password.data(), platform::kLogonNetwork);
                if (token == platform::kNoToken) {
                    int32_t err2 = platform::last_error();
                    dprintf(D_FULLDEBUG,
                            "Locally stored credential for %s@%s is also invalid for %s. NTStatus=%d : %s\n", user,
                            domain, logon_type_name(platform::kLogonNetwork), static_cast<int>(err2),
                            windows_error_text(err2));
                }
            }
        }
        have_password = token != platform::kNoToken;
    }

    if (!have_password) {
        char* pemrod_host = param_get_string("PEMROD_HOST");
        if (pemrod_host) {
            have_password = fetch_password_from_pemrod(pemrod_host, user, domain, password.data(), password.size());
            from_pemrod = have_password;
            free(pemrod_host);
        }
    }
    if (!have_password) {
        dprintf(D_ALWAYS, "ERROR: Could not locate valid credential for user '%s@%s'\n", user, domain);
        return false;
    }

    dprintf(D_FULLDEBUG, "Found credential for user '%s'\n", user);
    if (token == platform::kNoToken) {
        token = platform::logon_user(user, domain, password.data(), type);
        if (token == platform::kNoToken && fallback && platform::last_error() == platform::kErrorLogonTypeNotGranted) {
            int32_t first_error = platform::last_error();
            token = platform::logon_user(user, domain, password.data(), platform::kLogonNetwork);
            if (token == platform::kNoToken) {
                int32_t err = platform::last_error();
                dprintf(D_FULLDEBUG, "init_user_ids: LogonUser(%s) failed with NT Status %d : %s\n\n",
                        logon_type_name(platform::kLogonNetwork), static_cast<int>(err), windows_error_text(err));
                platform::set_last_error(first_error);
            }
        }
    }

    set_owned_text(owner.login, user);
    set_owned_text(owner.domain, domain);
    if (token == platform::kNoToken) {
        int32_t err = platform::last_error();
        dprintf(D_ALWAYS, "init_user_ids: %s@%s LogonUser(%s) failed with NT Status %d : %s\n", user, domain,
                logon_type_name(type), static_cast<int>(err), windows_error_text(err));
        return false;
    }
    dprintf(D_FULLDEBUG, "LogonUser completed.\n");
    owner.token = token;
    process_token_cache().storeToken(user, domain, token);
    owner.inited = true;
    if (from_pemrod && param_get_bool("PEMROD_CACHE_LOCALLY", false, true, nullptr, nullptr, true)) {
        stash_password_locally(user, domain, password.data());
    }
    return true;
}
