// The password sources behind init_user_ids: the local store and the
// credential daemon's password request.  See credential_sources.h.
#include "varkel_utils/identity/credential_sources.h"

#include <cstring>

#include "platform/seam.h"
#include "platform/secure_random.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// Keeps three replaceable hooks, a local store, a daemon locator and a peer check, and runs
// password requests through whichever are installed. A fetch connects through the locator,
// switches on encryption, sends user and domain, reads the password and hands it over only once
// the peer check accepts the sender. Stashing and local queries use the store alone and share one
// key format. A hook that is null makes the functions needing it answer false.
Seam<LocalCredentialStore*> g_store;
Seam<CredentialDaemonLocator*> g_locator;
Seam<CredentialDaemonPeerCheck> g_peer_check;

}  // namespace

LocalCredentialStore* set_local_credential_store(LocalCredentialStore* store) { return g_store.set(store); }

bool fill_local_credential_store(LocalCredentialStore* store) { return g_store.set_if_initial(store); }

CredentialDaemonLocator* set_credential_daemon_locator(CredentialDaemonLocator* locator) {
    return g_locator.set(locator);
}

CredentialDaemonPeerCheck set_credential_daemon_peer_check_hook(CredentialDaemonPeerCheck check) {
    return g_peer_check.set(check);
}

CredentialDaemonPeerCheck credential_daemon_peer_check_hook() { return g_peer_check.get(); }

// The host appears only in the messages; the locator alone decides which daemon is contacted.
bool fetch_password_from_pemrod(const char* host, const char* user, const char* domain, char* buffer, int size) {
    if (!buffer || size <= 0) return false;
    // The early returns below thus leave an empty string and no stale text in the caller's buffer.
    buffer[0] = '\0';
    dprintf(D_FULLDEBUG, "trying to fetch password from pemrod: %s\n", host ? host : "");
    std::string error;
    std::unique_ptr<CredentialDaemonConnection> conn;
    if (CredentialDaemonLocator* locator = g_locator.get()) {
        conn = locator->startCommand(PEMROD_GET_PASSWD, RELIABLE_STREAM, 10, &error);
    } else {
        error = "no credential-daemon client is installed";
    }
    if (!conn) {
        dprintf(D_FULLDEBUG, "Failed to contact pemrod %s: %s\n", host ? host : "", error.c_str());
        return false;
    }
    // The answer is a password: never ask for it over a stream in the clear.
    if (!conn->switch_crypto(true)) {
        dprintf(D_ALWAYS, "pemrod (%s): cannot switch on encryption; password request not sent\n", host ? host : "");
        return false;
    }
    // The first step that fails skips the rest, so no answer is read after an incomplete request.
    bool ok = conn->put(user) && conn->put(domain) && conn->end_of_message();
    if (ok) {
        conn->decode();
        // An empty password counts as a failure, and so does one too long for the buffer, since
        // get answers false when it has to cut.
        ok = conn->get(buffer, size) && buffer[0] != '\0';
    }
    if (!ok) {
        // The whole buffer is wiped, not just up to a terminator, because a failed read may have
        // left part of a password in it.
        platform::wipe_secret(buffer, static_cast<size_t>(size));
        dprintf(D_FULLDEBUG, "pemrod (%s) did not have info for %s@%s\n", host ? host : "", user ? user : "",
                domain ? domain : "");
        return false;
    }
    std::string peer = conn->authenticated_peer();
    CredentialDaemonPeerCheck peer_check = g_peer_check.get();
    // An unauthenticated peer, a missing check and a check that says no are all refused, and the
    // password already received is wiped.
    if (peer.empty() || !peer_check || !peer_check(peer.c_str())) {
        platform::wipe_secret(buffer, static_cast<size_t>(size));
        dprintf(D_ALWAYS, "Refusing password from pemrod %s: peer '%s' is not authenticated as the credential daemon\n",
                host ? host : "", peer.c_str());
        return false;
    }
    return true;
}

bool stash_password_locally(const char* user, const char* domain, const char* password) {
    MyString key;
    key.format("%s@%s", user ? user : "", domain ? domain : "");
    LocalCredentialStore* store = g_store.get();
    // Only the answer 1 counts as stored.
    bool ok = store && store->store(key.c_str(), password) == 1;
    if (ok) {
        dprintf(D_FULLDEBUG, "init_user_ids: Successfully stashed credential in registry for user %s\n", key.c_str());
    } else {
        dprintf(D_FULLDEBUG, "init_user_ids: Failed to stash credential in registry for user %s\n", key.c_str());
    }
    return ok;
}

bool query_local_password(const char* user, const char* domain, std::string* password) {
    LocalCredentialStore* store = g_store.get();
    if (!store) return false;
    // Must match the key built in stash_password_locally, or stashed passwords would not be found.
    // A null part becomes empty, so a null user in domain D gives "@D".
    std::string key = std::string(user ? user : "") + "@" + (domain ? domain : "");
    std::string stored;
    bool found = store->query(key, &stored);
    if (found) {
        std::string::size_type lf = stored.find('\n');
        // Without a line feed, find answers npos and assign takes the whole text; "pw\nx" gives
        // "pw".
        password->assign(stored, 0, lf);
    }
    // The local copy is wiped whether or not the query succeeded.
    platform::wipe_secret(&stored[0], stored.size());
    return found;
}
