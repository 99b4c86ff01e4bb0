// Keys bound to one connection: a session's key is shared by every
// connection that resumes the session, so the digest and cipher of a
// connection are keyed with a key derived from the session's key, the
// connection's fresh value (the daemon's challenge to a resumed connection;
// none for the connection that made the session, whose key is new) and
// what the key is for.  A message recorded on one connection therefore
// verifies and deciphers on no other.
//
// Invariants: the derivation is HKDF with SHA-256 (the fresh value as its
// salt, the purpose as its info); a derived key has the session key's
// length and cipher protocol, so it serves wherever the session key did.
// Equal inputs give equal keys on both ends; any difference in them gives
// unrelated keys.
#ifndef VARKEL_IO_CONNECTION_KEYS_H
#define VARKEL_IO_CONNECTION_KEYS_H

#include <string>

#include "varkel_io/messaging/cipher_key.h"

// What a derived key is for.
extern const char* const kConnectionDigestPurpose;
extern const char* const kConnectionCipherPurpose;

// The key for `purpose` on the connection whose fresh value is `fresh`; an
// empty key when the session key has no bytes or the derivation fails.
CipherKey connection_key(const CipherKey& session, const std::string& fresh, const char* purpose);

// The lower-case hexadecimal SHA-256 digest of the bytes; empty when no
// digest could be made.
std::string sha256_hex(const std::string& bytes);

#endif
