// The client of the credential commands: asks a daemon to add, delete or
// query a user's password (STORE_CRED), or to set or clear the pool
// password of a domain (STORE_POOL_CRED).  A process running as the local
// system account with no daemon named serves the request itself.
//
// Invariants: a user must be "name@domain" with both parts non-empty, else
// the request fails before any connection; the pool password is sent only
// over a stream authenticated by a method that proves identity with
// encryption on (otherwise CRED_INSECURE and nothing is sent), so it never
// crosses the network in the clear; the same holds for STORE_CRED to a
// named daemon unless the caller forces it.
#ifndef VARKEL_DAEMON_CLIENT_STORE_CRED_CLIENT_H
#define VARKEL_DAEMON_CLIENT_STORE_CRED_CLIENT_H

#include <string>

#include "varkel_io/security/store_cred.h"

class Daemon;

// The command a request of the mode for the user travels as, and the name
// sent in the user's place (the domain for STORE_POOL_CRED); 0 when the
// user is not name@domain.
int credential_command_for(const char* user, int mode, std::string* sent_name);

StoreCredResult requestCredentialStore(const char* user, const char* password, int mode, Daemon* daemon = nullptr,
                                       bool force = false);
StoreCredResult storeCredentialAdd(const char* user, const char* password);
StoreCredResult storeCredentialDelete(const char* user, const char* password);
StoreCredResult storeCredentialQuery(const char* user);

#endif
