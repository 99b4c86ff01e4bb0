// The credential service beside the local store (lsa_mgr): adding,
// deleting and querying a user's password with a logon check, reading a
// stored password for the pool-password method, the STORE_CRED message, and
// the test of whether a stream may carry a credential at all.
//
// Invariants:
// - users are "name@domain"; a user or password holding a line end, "|" or
//   NUL, or longer than lsa_mgr::kMaxCredentialChars, is refused with
//   CRED_FAILURE before anything is written;
// - every password copy made here is wiped before it is freed;
// - a credential moves only over a TCP stream authenticated by a method
//   that proves identity (neither claim-to-be nor anonymous) with
//   encryption on (credential_stream_is_secure).
#ifndef VARKEL_IO_SECURITY_STORE_CRED_H
#define VARKEL_IO_SECURITY_STORE_CRED_H

#include <cstdint>
#include <string>

#include "varkel_utils/tables/command_numbers.h"

class ReliSock;
class Stream;

enum StoreCredMode : int32_t {
    STORE_MODE_ADD = 100,
    STORE_MODE_DELETE = 101,
    STORE_MODE_QUERY = 102,
    STORE_MODE_CONFIG = 103,
};

enum StoreCredResult : int32_t {
    CRED_FAILURE = 0,
    CRED_SUCCESS = 1,
    CRED_BAD_PASSWORD = 2,
    CRED_NOT_SUPPORTED = 3,
    CRED_INSECURE = 4,
    CRED_NOT_FOUND = 5,
};

// The login name of the pool; its password is stored as "varkel_pool@<domain>".
extern const char POOL_PASSWORD_USERNAME[];

// "add", "delete", "query", "config"; "unknown" for other numbers.
const char* store_cred_mode_name(int mode);

// True when a user or password may be stored (see the invariants).
bool credential_text_acceptable(const char* text);

// True when the password logs the user ("name@domain") on; the pool user
// is always valid.
bool checkCredentialLogon(const char* user, const char* password);

// Adds, deletes or queries the user's credential.  `ok` (when given) is
// true exactly when the result is CRED_SUCCESS.
StoreCredResult serviceCredentialStore(const char* user, const char* password, int mode, bool* ok = nullptr);

// The stored password of name@domain into *password (the caller wipes
// it); false when none.
bool getStoredCredential(const char* name, const char* domain, std::string* password);

// Codes the STORE_CRED message (user, password, mode, end of message) in
// the stream's direction; false on any failure.
bool code_store_cred(Stream* s, std::string& user, std::string& password, int& mode);

// True when the stream may carry a credential: TCP, authenticated by a
// method that proves identity, with encryption on (switched on here when a
// session key allows it).  Otherwise false with the reason in *why.
bool credential_stream_is_secure(ReliSock* sock, std::string* why);
// The reason credential_stream_is_secure gives when only encryption lacks.
extern const char CRED_REASON_NO_ENCRYPTION[];

// Makes the local store the password source of the privilege code
// (varkel_utils/identity/credential_sources.h), unless one is installed.
void install_local_credential_store();

#endif
