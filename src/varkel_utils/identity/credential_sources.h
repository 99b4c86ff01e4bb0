// Where the owner's password comes from when the privilege code logs an
// owner on: the local protected store, and the credential daemon.
//
// Both are interfaces that higher layers fill in: the security layer owns
// the protected store; the daemon-client layer opens connections to the
// credential daemon; the security layer decides which authenticated peer is
// the credential daemon.  Until they are installed, nothing is stored
// locally, the daemon cannot be reached and no peer is trusted, so a logon
// without a password fails with its ordinary message.
//
// Passwords pass through caller buffers that are wiped after use.
#ifndef VARKEL_UTILS_IDENTITY_CREDENTIAL_SOURCES_H
#define VARKEL_UTILS_IDENTITY_CREDENTIAL_SOURCES_H

#include <memory>
#include <string>

#include "varkel_utils/tables/command_numbers.h"

// The local protected store of passwords (keys «user@domain»).
class LocalCredentialStore {
public:
    virtual ~LocalCredentialStore() = default;
    // The stored password (up to its first line feed); false when none.
    virtual bool query(const std::string& key, std::string* password) = 0;
    // Adds a password under «user@domain»; 1 when stored.
    virtual int store(const char* user_at_domain, const char* password) = 0;
};

// One command connection to the credential daemon: the message-stream
// operations the password request uses.
class CredentialDaemonConnection {
public:
    virtual ~CredentialDaemonConnection() = default;  // closes the connection
    virtual bool switch_crypto(bool on) = 0;
    virtual bool put(const char* text) = 0;
    virtual bool end_of_message() = 0;
    virtual void decode() = 0;
    // Reads a string; a longer one is cut to size - 1 and the answer is false.
    virtual bool get(char* buffer, int size) = 0;
    // The identity the security session authenticated for the peer; empty
    // when the peer was not authenticated.
    virtual std::string authenticated_peer() const = 0;
};

// Locates the credential daemon from configuration and starts a command.
class CredentialDaemonLocator {
public:
    virtual ~CredentialDaemonLocator() = default;
    // Null on failure, with the reason in *error.
    virtual std::unique_ptr<CredentialDaemonConnection> startCommand(int command, int stream_kind, int timeout_seconds,
                                                                     std::string* error) = 0;
};

// Decides whether an authenticated peer identity is the credential daemon.
typedef bool (*CredentialDaemonPeerCheck)(const char* authenticated_identity);

// Installers; each answers the previous value.  The caller keeps ownership.
LocalCredentialStore* set_local_credential_store(LocalCredentialStore* store);
CredentialDaemonLocator* set_credential_daemon_locator(CredentialDaemonLocator* locator);
CredentialDaemonPeerCheck set_credential_daemon_peer_check_hook(CredentialDaemonPeerCheck check);
CredentialDaemonPeerCheck credential_daemon_peer_check_hook();
// Installs store only where none is installed yet (a test's stand-in
// stays); true when it did.
bool fill_local_credential_store(LocalCredentialStore* store);

enum : int {
    DT_PEMROD = 13,
    STORE_CRED_ADD_MODE = 100,
    RELIABLE_STREAM = 3,
};

// The password request of the credential daemon.  True with a non-empty
// password in the buffer, only when the answering peer is authenticated as
// the credential daemon; the buffer is wiped on every failure.
bool fetch_password_from_pemrod(const char* host, const char* user, const char* domain, char* buffer, int size);
// Keeps a password from the credential daemon in the local store.
bool stash_password_locally(const char* user, const char* domain, const char* password);
// The local store's password for «user@domain»; false when none.
bool query_local_password(const char* user, const char* domain, std::string* password);

#endif
