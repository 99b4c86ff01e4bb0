// PacketMac over OpenSSL's EVP_MAC interface (see the header).
#include "varkel_io/messaging/internal/packet_mac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "varkel_io/messaging/connection_keys.h"

namespace {

// Computes and checks an HMAC-SHA256 code for each packet, over its sequence number, header and
// payload. The constructor derives a key from the connection key and the direction, so both ends
// must name the same direction for a code to match. `sign` and `verify` share the one keyed
// context, so an object must not be used by two threads at once.
const char* direction_purpose(bool from_client) {
    return from_client ? "packet digest, client to daemon" : "packet digest, daemon to client";
}

// The MAC is fetched from its provider once, for the process's life.
EVP_MAC* hmac() {
    // A failed fetch is kept as well: null then stays for the rest of the process.
    static EVP_MAC* const fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return fetched;
}

}  // namespace

// On failure `context_` stays null, and `sign` and `verify` then return false.
PacketMac::PacketMac(const CipherKey& connection_key_bytes, bool from_client) {
    const CipherKey key = connection_key(connection_key_bytes, std::string(), direction_purpose(from_client));
    if (key.keyLength() <= 0 || !hmac()) return;
    context_ = EVP_MAC_CTX_new(hmac());
    // The parameter list points at this array, which must therefore outlive the init call.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (context_ && EVP_MAC_init(context_, key.keyData(), static_cast<size_t>(key.keyLength()), params) != 1) {
        EVP_MAC_CTX_free(context_);
        context_ = nullptr;
    }
}

PacketMac::~PacketMac() { EVP_MAC_CTX_free(context_); }

bool PacketMac::sign(uint64_t sequence, const unsigned char* header, const unsigned char* payload, int length,
                     unsigned char* code) {
    if (!context_ || length < 0) return false;
    unsigned char number[8];
    // Most significant byte first, whatever the machine's byte order: sequence 258 ends in the
    // bytes 1, 2 after six zeros.
    for (int i = 0; i < 8; ++i) number[i] = static_cast<unsigned char>(sequence >> (56 - 8 * i));
    // The full code is made here, and only its first `kCodeSize` bytes are handed out; on failure
    // `code` is left untouched.
    unsigned char full[EVP_MAX_MD_SIZE];
    size_t made = 0;
    // Keyed once: each init with no key starts a new code under the same key.
    const bool ok = EVP_MAC_init(context_, nullptr, 0, nullptr) == 1 &&
                    EVP_MAC_update(context_, number, sizeof number) == 1 &&
                    EVP_MAC_update(context_, header, kHeaderSize) == 1 &&
                    (length == 0 || EVP_MAC_update(context_, payload, static_cast<size_t>(length)) == 1) &&
                    EVP_MAC_final(context_, full, &made, sizeof full) == 1 && made >= kCodeSize;
    if (ok) memcpy(code, full, kCodeSize);
    return ok;
}

bool PacketMac::verify(uint64_t sequence, const unsigned char* header, const unsigned char* payload, int length,
                       const unsigned char* code) {
    unsigned char expected[kCodeSize];
    // `CRYPTO_memcmp` takes the same time wherever the codes differ, so timing does not reveal how
    // many leading bytes matched.
    return code && sign(sequence, header, payload, length, expected) && CRYPTO_memcmp(expected, code, kCodeSize) == 0;
}
