// See store_cred_client.h.
#include "varkel_daemon_client/internal/store_cred_client.h"

#include <cstring>
#include <memory>

#include "platform/utf16_text.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"

namespace {

// Any result other than CRED_SUCCESS, CRED_INSECURE included, is logged as a failure of the mode.
// A mode outside these three logs nothing.
void log_outcome(int mode, StoreCredResult result) {
    bool ok = result == CRED_SUCCESS;
    switch (mode) {
        case STORE_MODE_ADD: dprintf(D_FULLDEBUG, ok ? "Addition succeeded!\n" : "Addition failed!\n"); break;
        case STORE_MODE_DELETE: dprintf(D_FULLDEBUG, ok ? "Delete succeeded!\n" : "Delete failed!\n"); break;
        case STORE_MODE_QUERY: dprintf(D_FULLDEBUG, ok ? "We have a credential stored!\n" : "Query failed!\n"); break;
        default: break;
    }
}

// Runs one request and answer on a connection whose command has already been started. A failed
// send or receive gives CRED_FAILURE, so a caller cannot tell it from a daemon that answered with
// that same value.
StoreCredResult send_request(ReliSock* sock, int command, const std::string& sent_name, const char* password,
                             int mode) {
    sock->encode();
    if (command == STORE_CRED) {
        std::string user = sent_name;
        std::string pw = password ? password : "";
        bool ok = code_store_cred(sock, user, pw, mode);
        // The copy of the password is wiped before the result is looked at, so the failure return
        // below does not leave it in memory either.
        platform::wipe_text(pw);
        if (!ok) {
            dprintf(D_ALWAYS, "store_cred: code_store_cred failed.\n");
            return CRED_FAILURE;
        }
    } else if (!sock->put(sent_name) || !sock->put(password ? password : "") || !sock->end_of_message()) {
        dprintf(D_ALWAYS, "store_cred: failed to send STORE_POOL_CRED message\n");
        return CRED_FAILURE;
    }
    // The stream has to be turned round before the answer can be read; the same code() call would
    // otherwise send.
    sock->decode();
    int answer = CRED_FAILURE;
    if (!sock->code(answer)) {
        dprintf(D_ALWAYS, "store_cred: failed to recv answer.\n");
        return CRED_FAILURE;
    }
    if (!sock->end_of_message()) {
        dprintf(D_ALWAYS, "store_cred: failed to recv eom.\n");
        return CRED_FAILURE;
    }
    return static_cast<StoreCredResult>(answer);
}

}  // namespace

// Splits at the first '@' and needs text on both sides: "alice@pool" passes, while "alice",
// "@pool" and "alice@" give 0 and leave `sent_name` untouched. Adding or deleting the pool user
// selects STORE_POOL_CRED and sends only the part after the '@'. A query for that same user stays
// with STORE_CRED and sends the full name.
int credential_command_for(const char* user, int mode, std::string* sent_name) {
    const char* at = user ? std::strchr(user, '@') : nullptr;
    if (!at || at == user || at[1] == '\0') return 0;
    std::string name(user, static_cast<std::size_t>(at - user));
    if ((mode == STORE_MODE_ADD || mode == STORE_MODE_DELETE) && name == POOL_PASSWORD_USERNAME) {
        *sent_name = at + 1;
        return STORE_POOL_CRED;
    }
    *sent_name = user;
    return STORE_CRED;
}

StoreCredResult requestCredentialStore(const char* user, const char* password, int mode, Daemon* daemon, bool force) {
    dprintf(D_ALWAYS, "STORE_CRED: In mode '%s'\n", store_cred_mode_name(mode));
    StoreCredResult result = CRED_FAILURE;
    // Root with no daemon named works on the store directly, with no connection. This comes before
    // the user@domain check, so that check does not apply on this path.
    if (is_root() && !daemon) {
        result = serviceCredentialStore(user, password, mode);
        log_outcome(mode, result);
        return result;
    }
    std::string sent_name;
    int command = credential_command_for(user, mode, &sent_name);
    if (command == 0) {
        dprintf(D_ALWAYS, "store_cred: user not in user@domain format\n");
        return CRED_FAILURE;
    }
    // Owns the Daemon only when the caller named none. It is declared before the socket and so
    // outlives it, and a null here later marks a daemon the caller chose.
    std::unique_ptr<Daemon> local;
    if (daemon) {
        dprintf(D_FULLDEBUG, "Starting a command on a REMOTE tovrin\n");
    } else if (command == STORE_POOL_CRED) {
        dprintf(D_FULLDEBUG, "Storing credential to local master\n");
        local = std::make_unique<Daemon>(DAEMON_MASTER);
        daemon = local.get();
    } else {
        dprintf(D_FULLDEBUG, "Storing credential to local tovrin\n");
        local = std::make_unique<Daemon>(DAEMON_TOVRIN);
        daemon = local.get();
    }
    ErrorStack errors;
    std::unique_ptr<Sock> sock(daemon->startCommand(command, Daemon::kTcp, 0, &errors));
    // The type test is what makes the static_cast to ReliSock below valid.
    if (!sock || sock->type() != Stream::reli_sock) {
        dprintf(D_ALWAYS, "STORE_CRED: Failed to start command.\n");
        dprintf(D_ALWAYS, "STORE_CRED: Unable to contact the REMOTE tovrin.\n");
        return CRED_FAILURE;
    }
    ReliSock* stream = static_cast<ReliSock*>(sock.get());
    // Encryption is asked for before the stream is judged, so the check below sees the channel as
    // the password would use it.
    if (command == STORE_CRED) stream->switch_crypto(true);
    // The pool password never crosses the network in the clear, forced or
    // not; a user's password to a named daemon only when forced.
    bool must_be_secure = command == STORE_POOL_CRED || (!local && !force);
    std::string why;
    // This must stay ahead of send_request, which writes the password. CRED_INSECURE lets a caller
    // tell a refused channel from an ordinary failure.
    if (must_be_secure && !credential_stream_is_secure(stream, &why)) {
        dprintf(D_ALWAYS, "STORE_CRED: blocking attempt to update over insecure channel\n");
        dprintf(D_ALWAYS, "STORE_CRED: the connection is %s\n", why.c_str());
        stream->close();
        return CRED_INSECURE;
    }
    result = send_request(stream, command, sent_name, password, mode);
    log_outcome(mode, result);
    stream->close();
    return result;
}

StoreCredResult storeCredentialAdd(const char* user, const char* password) {
    return requestCredentialStore(user, password, STORE_MODE_ADD);
}

StoreCredResult storeCredentialDelete(const char* user, const char* password) {
    return requestCredentialStore(user, password, STORE_MODE_DELETE);
}

// A query carries no password; on the connection path send_request turns the null into an empty
// string, so the message keeps its shape.
StoreCredResult storeCredentialQuery(const char* user) {
    return requestCredentialStore(user, nullptr, STORE_MODE_QUERY);
}
