// Connection keys by OpenSSL's HKDF (see the header).
#include "varkel_io/messaging/connection_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <vector>

#include "platform/secure_random.h"

// Derives keys for one connection from a session key with OpenSSL's HKDF, and makes hexadecimal
// SHA-256 digests. connection_key() lets hkdf_sha256() fill a scratch block as long as the session
// key, wraps the result with the session's protocol and duration, and wipes the block. The purpose
// texts enter the derivation itself, so both ends must use identical ones.
const char* const kConnectionDigestPurpose = "connection digest";
const char* const kConnectionCipherPurpose = "connection cipher";

namespace {

// The salt HKDF takes when the connection has no fresh value of its own.
constexpr unsigned char kNoFreshValue[] = {0};

bool hkdf_sha256(const CipherKey& session, const std::string& fresh, const char* purpose, unsigned char* out,
                 size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context keeps its own reference to the algorithm, so this one can go at once; freeing
    // null does nothing.
    EVP_KDF_free(kdf);
    if (!context) return false;
    // A writable array, because the parameter constructor takes a non-const char*; the size 0
    // passed with it makes OpenSSL measure the text.
    char digest[] = "SHA256";
    const void* salt = fresh.empty() ? static_cast<const void*>(kNoFreshValue) : fresh.data();
    const size_t salt_length = fresh.empty() ? sizeof kNoFreshValue : fresh.size();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(session.keyData()),
                                          static_cast<size_t>(session.keyLength())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<void*>(salt), salt_length),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(purpose), strlen(purpose)),
        OSSL_PARAM_construct_end()};
    const bool derived = EVP_KDF_derive(context, out, length, params) == 1;
    EVP_KDF_CTX_free(context);
    return derived;
}

}  // namespace

CipherKey connection_key(const CipherKey& session, const std::string& fresh, const char* purpose) {
    // An empty session key would give HKDF a null key and a zero output length, so it yields an
    // empty key at once.
    if (session.keyLength() <= 0 || !purpose) return CipherKey();
    std::vector<unsigned char> bytes(static_cast<size_t>(session.keyLength()));
    CipherKey derived;
    if (hkdf_sha256(session, fresh, purpose, bytes.data(), bytes.size())) {
        derived = CipherKey(bytes.data(), session.keyLength(), session.getProtocol(), session.duration());
    }
    // Runs on failure too, since the scratch block may hold key bytes and a vector does not clear
    // its memory when freed.
    platform::wipe_secret(bytes.data(), bytes.size());
    return derived;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so byte 0xaf becomes "af" and the 32-byte digest becomes 64 characters.
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}
