// The anonymous method: the server names the peer, the client only waits
// for the server's word.
#include "varkel_io/security/internal/varkel_auth_anonymous.h"

#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/log/dprintf.h"

// Runs a one-message exchange on top of Varkel_Auth_Claim: the server records the anonymous user
// as the peer's name and sends status 1, and the client reads that status.
Varkel_Auth_Anonymous::Varkel_Auth_Anonymous(ReliSock* sock) : Varkel_Auth_Claim(sock) {}

Varkel_Auth_Anonymous::~Varkel_Auth_Anonymous() = default;

int Varkel_Auth_Anonymous::authenticate(const char*, ErrorStack*, bool) {
    ReliSock* stream = sock();
    if (stream->is_client()) {
        int status = 0;
        stream->decode();
        if (!stream->get(status)) {
            dprintf(D_SECURITY, "VarkelAuthAnonymous::authenicate cannot get retval from server\n");
            status = 0;
        }
        // A status of 1 counts only if the message also ends properly; a failed read or end turns
        // it into 0, and the client reports kAuthFailed.
        if (!stream->end_of_message()) status = 0;
        return status == 1 ? kAuthSucceeded : kAuthFailed;
    }
    set_remote_user(kAnonymousUser);
    set_authenticated_name(kAnonymousUser);
    int status = 1;
    stream->encode();
    if (!stream->put(status) || !stream->end_of_message()) {
        dprintf(D_SECURITY, "VarkelAuthAnonymous::authenicate cannot send retval to client\n");
    }
    return kAuthSucceeded;
}
