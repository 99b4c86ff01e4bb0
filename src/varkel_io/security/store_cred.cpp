// See store_cred.h.
#include "varkel_io/security/store_cred.h"

#include <cstring>

#include "platform/accounts.h"
#include "platform/ascii_text.h"
#include "platform/identity.h"
#include "platform/utf16_text.h"
#include "platform/win_error.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/internal/lsa_mgr.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/varkel_auth_base.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/identity/credential_sources.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf.h"

// Converts UTF-8 users and passwords to UTF-16 and keeps them in the lsa_mgr store, with a
// platform logon deciding whether a password is good. serviceCredentialStore checks the text
// first, then takes root for the store access and the logon, and maps the outcome to a
// StoreCredResult. getStoredCredential reads a password back without a logon, and
// LsaCredentialStore gives the privilege code the same store through its own interface. The stream
// functions stand apart: one codes the request, the other judges whether a stream may carry it,
// and neither calls the other.
const char POOL_PASSWORD_USERNAME[] = "varkel_pool";
const char CRED_REASON_NO_ENCRYPTION[] = "no encryption";

namespace {

struct SplitUser {
    std::string name, domain;
    bool has_at = false;
};

// Splits at the first '@': "bob@cs@x" gives name "bob" and domain "cs@x". Without an '@' the whole
// text is the name and the domain stays empty.
SplitUser split_user(const char* user) {
    SplitUser s;
    const char* at = std::strchr(user, '@');
    s.has_at = at != nullptr;
    s.name.assign(user, at ? static_cast<std::size_t>(at - user) : std::strlen(user));
    if (at) s.domain = at + 1;
    return s;
}

// A null text converts as an empty one, so callers that must tell the two apart test for null
// themselves.
bool to_wide(const char* text, std::u16string* out) { return platform::utf8_to_utf16(text ? text : "", out); }

// Restores the thread's identity when the service is done.
class RootScope {
public:
    // Switches to root as part of construction and keeps the state it replaced, so the switch
    // lasts exactly as long as the object's block.
    RootScope() : previous_(set_root_priv()) {}
    ~RootScope() {
        dprintf(D_FULLDEBUG, "Switching back to old priv state.\n");
        set_priv(previous_, __FILE__, __LINE__, 1);
    }
    // A copy would restore the old state a second time, perhaps after another switch had been
    // made.
    RootScope(const RootScope&) = delete;
    RootScope& operator=(const RootScope&) = delete;

private:
    priv_state previous_;
};

// The local store behind the privilege code's password lookups.
class LsaCredentialStore : public LocalCredentialStore {
public:
    // Returns before any password exists when the key does not convert. Past that point the wide
    // copy is wiped whether or not the lookup or the conversion worked.
    bool query(const std::string& key, std::string* password) override {
        std::u16string user, wide;
        if (!platform::utf8_to_utf16(key, &user)) return false;
        lsa_mgr mgr;
        bool found = mgr.query(user, &wide) && platform::utf16_to_utf8(wide, password);
        platform::wipe_text(wide);
        return found;
    }
    // Stores without a logon check, unlike STORE_MODE_ADD in serviceCredentialStore. Answers 1
    // when stored and 0 for refused text, a failed conversion or a failed write.
    int store(const char* user_at_domain, const char* password) override {
        if (!credential_text_acceptable(user_at_domain) || !credential_text_acceptable(password)) return 0;
        std::u16string user, wide;
        bool ok = to_wide(user_at_domain, &user) && to_wide(password, &wide);
        lsa_mgr mgr;
        ok = ok && mgr.storeDataToRegistry(user, wide);
        platform::wipe_text(wide);
        return ok ? 1 : 0;
    }
};

}  // namespace

const char* store_cred_mode_name(int mode) {
    switch (mode) {
        case STORE_MODE_ADD: return "add";
        case STORE_MODE_DELETE: return "delete";
        case STORE_MODE_QUERY: return "query";
        case STORE_MODE_CONFIG: return "config";
        default: return "unknown";
    }
}

// Null is refused here, and so is text that cannot be converted to UTF-16; the remaining rules are
// applied to the converted form.
bool credential_text_acceptable(const char* text) {
    std::u16string wide;
    return text && to_wide(text, &wide) && lsa_mgr::acceptable(wide);
}

bool checkCredentialLogon(const char* user, const char* password) {
    if (!user) return false;
    SplitUser s = split_user(user);
    // The pool name is no account to log on, so it passes with whatever password and domain come
    // with it: "varkel_pool@cs" is accepted before any logon is tried.
    if (s.name == POOL_PASSWORD_USERNAME) return true;
    std::string pw = password ? password : "";
    platform::TokenHandle token = platform::kNoToken;
    if (param_get_bool("SKIP_WINDOWS_LOGON_NETWORK", false)) {
        dprintf(D_FULLDEBUG, "NETWORK logon disabled. Trying INTERACTIVE only!\n");
        token = platform::logon_user(s.name, s.domain, pw, platform::kLogonInteractive);
    } else {
        // A network logon is tried first and an interactive one only after it fails, so the error
        // logged below belongs to the last attempt.
        token = platform::logon_user(s.name, s.domain, pw, platform::kLogonNetwork);
        if (token == platform::kNoToken) {
            dprintf(D_FULLDEBUG, "NETWORK logon failed. Attempting INTERACTIVE\n");
            token = platform::logon_user(s.name, s.domain, pw, platform::kLogonInteractive);
        }
    }
    // Read the error before wiping and logging, since later calls may replace the platform's last
    // error.
    int error = static_cast<int>(platform::last_error());
    platform::wipe_text(pw);
    if (token == platform::kNoToken) {
        dprintf(D_ALWAYS, "Failed to log in %s with err=%d\n", user, error);
        return false;
    }
    dprintf(D_FULLDEBUG, "Succeeded to log in %s\n", user);
    // The token served only to show that the logon works. It is closed here because nobody else
    // holds it.
    platform::close_token(token);
    return true;
}

StoreCredResult serviceCredentialStore(const char* user, const char* password, int mode, bool* ok) {
    // Set before the first early return, so a refused request also leaves false in *ok.
    if (ok) *ok = false;
    if (!can_switch_ids()) return CRED_NOT_SUPPORTED;
    // Refused before anything is looked up or written: such a text could
    // end a record early or read as another one.
    if (!user || !credential_text_acceptable(user) || (password && !credential_text_acceptable(password))) {
        dprintf(D_ALWAYS, "store_cred: refusing a user or password with a line end, '|', NUL or over %zu characters\n",
                lsa_mgr::kMaxCredentialChars);
        return CRED_FAILURE;
    }
    std::u16string wuser, wpass;
    // The results can be ignored: the same text has just passed this conversion in
    // credential_text_acceptable, and a null password becomes empty text.
    to_wide(user, &wuser);
    to_wide(password, &wpass);
    StoreCredResult result = CRED_FAILURE;
    {
        // Root is held only for this block. The old identity is back before the result is handed
        // to the caller.
        RootScope root;
        lsa_mgr mgr;
        std::u16string stored;
        switch (mode) {
            case STORE_MODE_ADD:
                dprintf(D_FULLDEBUG, "Adding %s to credential storage.\n", user);
                if (checkCredentialLogon(user, password)) {
                    result = mgr.storeDataToRegistry(wuser, wpass) ? CRED_SUCCESS : CRED_FAILURE;
                } else {
                    dprintf(D_FULLDEBUG, "store_cred: tried to add invalid credential\n");
                    result = CRED_BAD_PASSWORD;
                }
                break;
            case STORE_MODE_DELETE:
                dprintf(D_FULLDEBUG, "Deleting %s from credential storage.\n", user);
                // The lookup comes before the logon check, so a user without an entry gets
                // CRED_NOT_FOUND and not CRED_BAD_PASSWORD. The password tested next is the
                // caller's, not the stored one.
                if (!mgr.query(wuser, &stored)) {
                    result = CRED_NOT_FOUND;
                } else if (checkCredentialLogon(user, password)) {
                    result = mgr.remove(wuser) ? CRED_SUCCESS : CRED_FAILURE;
                } else {
                    dprintf(D_FULLDEBUG, "store_cred: invalid credential given for delete\n");
                    result = CRED_BAD_PASSWORD;
                }
                break;
            case STORE_MODE_QUERY:
                dprintf(D_FULLDEBUG, "Checking for %s in credential storage.\n", user);
                // A query ignores the password argument and tests the stored one. An entry whose
                // password no longer logs on therefore answers CRED_BAD_PASSWORD, while for the
                // pool user finding the entry is enough.
                if (!mgr.query(wuser, &stored)) {
                    result = CRED_NOT_FOUND;
                } else {
                    std::string narrow;
                    platform::utf16_to_utf8(stored, &narrow);
                    result = checkCredentialLogon(user, narrow.c_str()) ? CRED_SUCCESS : CRED_BAD_PASSWORD;
                    platform::wipe_text(narrow);
                }
                break;
            // STORE_MODE_CONFIG (103) has no case of its own and ends here too, with CRED_FAILURE.
            default:
                dprintf(D_ALWAYS, "store_cred: Unknown access mode (%d).\n", mode);
                result = CRED_FAILURE;
                break;
        }
        // Only delete and query fill this copy; wiping it after the switch covers each of their
        // outcomes.
        platform::wipe_text(stored);
    }
    platform::wipe_text(wpass);
    if (ok) *ok = result == CRED_SUCCESS;
    return result;
}

bool getStoredCredential(const char* name, const char* domain, std::string* password) {
    password->clear();
    // Null parts become empty, so a null name with domain "cs" looks up "@cs".
    std::string user = std::string(name ? name : "") + "@" + (domain ? domain : "");
    std::u16string wuser, stored;
    bool found = false;
    if (to_wide(user.c_str(), &wuser) && wuser.size() <= lsa_mgr::kMaxCredentialChars) {
        RootScope root;
        lsa_mgr mgr;
        found = mgr.query(wuser, &stored);
    }
    // The limit holds in both encodings, at most 254 UTF-16 units and 254 UTF-8 bytes. A password
    // of 200 "é" passes the first test but takes 400 bytes, so it is reported as not found.
    if (found) found = stored.size() < 255 && platform::utf16_to_utf8(stored, password) && password->size() < 255;
    platform::wipe_text(stored);
    if (!found) {
        // A password that proved too long after conversion is already in the caller's string. It
        // is wiped before clear, which only resets the length and leaves the characters in memory.
        platform::wipe_text(*password);
        password->clear();
        dprintf(D_ALWAYS, "getStoredCredential(): Could not locate credential for user '%s@%s'\n", name ? name : "",
                domain ? domain : "");
        return false;
    }
    dprintf(D_FULLDEBUG, "Found credential for user '%s@%s'\n", name ? name : "", domain ? domain : "");
    return true;
}

// The order user, password, mode is the message format, so both ends must keep it. The first
// failure returns at once, and when receiving, the arguments may then be partly filled.
bool code_store_cred(Stream* s, std::string& user, std::string& password, int& mode) {
    if (!s->code(user)) {
        dprintf(D_ALWAYS, "store_cred: Failed to send/recv user.\n");
        return false;
    }
    if (!s->code(password)) {
        dprintf(D_ALWAYS, "store_cred: Failed to send/recv pw.\n");
        return false;
    }
    if (!s->code(mode)) {
        dprintf(D_ALWAYS, "store_cred: Failed to send/recv mode.\n");
        return false;
    }
    if (!s->end_of_message()) {
        dprintf(D_ALWAYS, "store_cred: Failed to send/recv eom.\n");
        return false;
    }
    return true;
}

// Writes *why only when it answers false. The tests run from stream type to identity to
// encryption, so a later reason implies that the earlier tests passed.
bool credential_stream_is_secure(ReliSock* sock, std::string* why) {
    if (!sock || sock->type() != Stream::reli_sock) {
        *why = "not a TCP stream";
        return false;
    }
    // The daemon must know who asks; a client needs the daemon proven by
    // the method, which may carry no name back (NTSSPI).
    if (sock->is_client() ? !sock->triedAuthentication() : !sock->hasAuthenticated()) {
        *why = "not authenticated";
        return false;
    }
    const char* method = sock->authMethodsUsed();
    // Without a method name the bit is 0, which the next test refuses together with the two
    // methods that prove nothing.
    int bit = method ? SecMan::methodBit(method) : 0;
    if (bit == 0 || bit == AUTH_METHOD_CLAIMTOBE || bit == AUTH_METHOD_ANONYMOUS) {
        *why = std::string("authenticated by ") + (method ? method : "no method") + ", which proves no identity";
        return false;
    }
    // Comes last because it can change the stream: encryption is switched on only after the
    // identity tests have passed, and a stream already encrypting is left as it is.
    if (!sock->crypto_on() && !sock->switch_crypto(true)) {
        *why = CRED_REASON_NO_ENCRYPTION;
        return false;
    }
    return true;
}

void install_local_credential_store() {
    // The object is static because the store is handed over by address and must outlive this call.
    static LsaCredentialStore store;
    // A store installed earlier (a test's stand-in) stays.
    fill_local_credential_store(&store);
}
