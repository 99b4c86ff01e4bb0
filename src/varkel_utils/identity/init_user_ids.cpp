// init_user_ids: obtaining the owner's logon token, from the token cache,
// the calling account itself, a dynamic run account (owner "nobody"), or a
// logon with a password from the local store or the credential daemon.
// Every buffer that held a password is wiped before the call returns.
#include <cstdlib>
#include <cstring>
#include <memory>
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
#include "varkel_utils/identity/internal/uids_state.h"
#include "varkel_utils/tables/windows_error_text.h"

namespace {

const int kPasswordSize = 255;

class PasswordBuffer {
public:
    PasswordBuffer() { memset(buf_, 0, sizeof buf_); }
    ~PasswordBuffer() { platform::wipe_secret(buf_, sizeof buf_); }
    PasswordBuffer(const PasswordBuffer&) = delete;
    PasswordBuffer& operator=(const PasswordBuffer&) = delete;
    char* data() { return buf_; }
    int size() const { return kPasswordSize; }
    void assign(const std::string& text) {
        platform::wipe_secret(buf_, sizeof buf_);
        strncpy(buf_, text.c_str(), kPasswordSize - 1);
    }

private:
    char buf_[kPasswordSize];
};

// A password in a string, wiped when the string goes.
struct WipedString {
    std::string text;
    WipedString() = default;
    explicit WipedString(const char* secret) : text(secret) {}
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    ~WipedString() { platform::wipe_secret(&text[0], text.size()); }
};

// One logon of the owner with a password: the configured type first
// (interactive for the two automatic codes), and a network logon after it
// only when the type is automatic and the host does not grant interactive
// logons to the account.  When every attempt fails the last error is the
// first attempt's, the refusal of the type the caller asked for.
struct OwnerLogon {
    int type = 0;
    platform::TokenHandle token = platform::kNoToken;
    int32_t first_error = 0;
    bool network_tried = false;
    int32_t network_error = 0;
};

OwnerLogon logon_owner(const char* user, const char* domain, const char* password) {
    OwnerLogon logon;
    int configured = windows_logon_type();
    bool fallback = configured <= 1;
    logon.type = fallback ? platform::kLogonInteractive : configured;
    // One copy for both attempts, wiped after them.
    WipedString secret(password);
    logon.token = platform::logon_user(user, domain, secret.text, logon.type);
    if (logon.token != platform::kNoToken) return logon;
    logon.first_error = platform::last_error();
    if (!fallback || logon.first_error != platform::kErrorLogonTypeNotGranted) return logon;
    logon.network_tried = true;
    logon.token = platform::logon_user(user, domain, secret.text, platform::kLogonNetwork);
    if (logon.token == platform::kNoToken) {
        logon.network_error = platform::last_error();
        platform::set_last_error(logon.first_error);
    }
    return logon;
}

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

// The owner's token without a password: from the cache, or the calling
// thread's own when the owner is the caller.  False when neither applies.
bool init_without_password(const char* user, const char* domain) {
    OwnerIdentity& owner = owner_identity();
    OwnedText my_name(my_username());
    OwnedText my_domain(current_user_domain());
    dprintf(D_FULLDEBUG, "init_user_ids: want user '%s@%s', current is '%s@%s'\n", user, domain,
            my_name ? my_name.get() : "", my_domain ? my_domain.get() : "");

    platform::TokenHandle cached = process_token_cache().getToken(user, domain);
    if (cached != platform::kNoToken) {
        owner.token = cached;
        owner.inited = true;
        if (!owner.login) set_owned_text(owner.login, user);
        if (!owner.domain) set_owned_text(owner.domain, domain);
        dprintf(D_FULLDEBUG, "init_user_ids: Already have handle for %s@%s, so returning.\n", user, domain);
        return true;
    }

    owner.inited = false;
    if (!my_name || !my_domain || strcmp(user, my_name.get()) != 0 || ascii_stricmp(domain, my_domain.get()) != 0) {
        return false;
    }
    dprintf(D_FULLDEBUG, "init_user_ids: Calling thread has token we want, so returning.\n");
    owner.token = current_access_token();
    if (owner.token != platform::kNoToken) {
        owner.inited = true;
    } else {
        dprintf(D_FULLDEBUG, "init_user_ids: handle is null!\n");
    }
    set_owned_text(owner.login, my_name.get());
    set_owned_text(owner.domain, my_domain.get());
    process_token_cache().storeToken(user, domain, owner.token);
    return true;
}

// A logon with the password of the local store; kNoToken (logged) when it
// has none or the host refuses it.
platform::TokenHandle logon_with_stored_password(const char* user, const char* domain, PasswordBuffer& password) {
    {
        WipedString stored;
        if (!query_local_password(user, domain, &stored.text)) return platform::kNoToken;
        password.assign(stored.text);
    }
    OwnerLogon logon = logon_owner(user, domain, password.data());
    if (logon.token == platform::kNoToken) {
        dprintf(D_FULLDEBUG, "Locally stored credential for %s@%s is invalid for %s. NTStatus=%d : %s\n", user, domain,
                logon_type_name(logon.type), static_cast<int>(logon.first_error),
                windows_error_text(logon.first_error));
        if (logon.network_tried) {
            dprintf(D_FULLDEBUG, "Locally stored credential for %s@%s is also invalid for %s. NTStatus=%d : %s\n", user,
                    domain, logon_type_name(platform::kLogonNetwork), static_cast<int>(logon.network_error),
                    windows_error_text(logon.network_error));
        }
    }
    return logon.token;
}

}  // namespace

bool init_user_ids(const char* user, const char* domain) {
    OwnerIdentity& owner = owner_identity();
    if (!user || !domain) {
        dprintf(D_ALWAYS, "WARNING: init_user_ids() called with NULL arguments!\n");
        return false;
    }
    if (init_without_password(user, domain)) return true;

    if (!can_switch_ids()) {
        dprintf(D_ALWAYS, "init_user_ids: failed because user switching is disabled\n");
        return false;
    }
    if (strcmp(user, "nobody") == 0) return init_nobody();

    PasswordBuffer password;
    platform::TokenHandle token = logon_with_stored_password(user, domain, password);
    bool from_pemrod = false;
    if (token == platform::kNoToken) {
        OwnedText pemrod_host(param_get_string("PEMROD_HOST"));
        if (pemrod_host) {
            from_pemrod = fetch_password_from_pemrod(pemrod_host.get(), user, domain, password.data(), password.size());
        }
        if (!from_pemrod) {
            dprintf(D_ALWAYS, "ERROR: Could not locate valid credential for user '%s@%s'\n", user, domain);
            return false;
        }
    }

    dprintf(D_FULLDEBUG, "Found credential for user '%s'\n", user);
    int type = 0;
    if (token == platform::kNoToken) {
        OwnerLogon logon = logon_owner(user, domain, password.data());
        token = logon.token;
        type = logon.type;
        if (token == platform::kNoToken && logon.network_tried) {
            dprintf(D_FULLDEBUG, "init_user_ids: LogonUser(%s) failed with NT Status %d : %s\n\n",
                    logon_type_name(platform::kLogonNetwork), static_cast<int>(logon.network_error),
                    windows_error_text(logon.network_error));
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
