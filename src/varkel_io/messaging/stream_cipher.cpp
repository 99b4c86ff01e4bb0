// The stream ciphers over OpenSSL 3's EVP interface (see the header).
//
// One EVP context serves both directions.  OpenSSL keeps the CFB-64 state as
// the enciphered feedback block with its used bytes overwritten by the
// cipher text, and a position: the same form whichever the direction, so
// turning the context round only needs that block and position carried over.
// Blowfish lives in OpenSSL's legacy provider; the library loads it, and the
// default provider beside it, once per process.
#include "varkel_io/messaging/stream_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/secure_random.h"
#include "varkel_io/messaging/internal/digest_mac.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace {

constexpr int kBlockSize = 8;
constexpr int k3desKeySize = 24;
// Blowfish's key schedule reads at most this many key bytes; more would be
// ignored by it anyway, and OpenSSL refuses longer key lengths.
constexpr int kBlowfishMaxKey = 72;

OSSL_PROVIDER* g_default_provider = nullptr;
OSSL_PROVIDER* g_legacy_provider = nullptr;

// Set once the crypto library is being cleaned up at exit.
std::atomic<bool> g_crypto_gone{false};

void free_context(EVP_CIPHER_CTX* context) {
    if (!g_crypto_gone.load(std::memory_order_acquire)) EVP_CIPHER_CTX_free(context);
}

void load_providers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading one provider by hand stops OpenSSL from loading the
        // default one on its own, so both are loaded.
        g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
        g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
        if (!g_legacy_provider) ERR_clear_error();
        atexit(release_crypto_at_exit);
    });
}

std::string openssl_reason() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

// Registered after OpenSSL's own exit handler, so it runs first.
void release_crypto_at_exit() {
    g_crypto_gone.store(true, std::memory_order_release);
    if (g_legacy_provider) OSSL_PROVIDER_unload(g_legacy_provider);
    if (g_default_provider) OSSL_PROVIDER_unload(g_default_provider);
    g_legacy_provider = g_default_provider = nullptr;
}

Varkel_Crypt_Base::Varkel_Crypt_Base(CipherProtocol protocol, const CipherKey& key) : keyInfo_(key) {
    VARKEL_ASSERT_AS(keyInfo_.getProtocol() == protocol, "keyInfo_.getProtocol() == prot");
}

Varkel_Crypt_Base::~Varkel_Crypt_Base() {
    if (g_crypto_gone.load(std::memory_order_acquire)) return;
    EVP_CIPHER_CTX_free(context_);
    EVP_CIPHER_free(cipher_);
}

void Varkel_Crypt_Base::setUp(const char* cipher_name, const unsigned char* key_bytes, int key_length) {
    if (!key_bytes || key_length < 1) {
        error_ = std::string("cannot build the ") + cipher_name + " cipher from a key without bytes";
        dprintf(D_ALWAYS, "%s\n", error_.c_str());
        return;
    }
    // Every stream resuming a session keys its cipher with the same bytes:
    // the schedule is made once per key and copied after that.
    PreparedCipher* prepared = keyInfo_.prepared();
    std::unique_lock<std::mutex> hold;
    if (prepared) {
        hold = std::unique_lock<std::mutex>(prepared->lock);
        if (prepared->context) {
            EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
            if (context && EVP_CIPHER_CTX_copy(context, static_cast<EVP_CIPHER_CTX*>(prepared->context.get())) == 1) {
                context_ = context;
                encrypting_ = true;
                return;
            }
            // A copy that fails leaves the fresh set-up below to try.
            EVP_CIPHER_CTX_free(context);
            ERR_clear_error();
        }
    }
    load_providers();
    cipher_ = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
    if (!cipher_) {
        error_ = std::string("OpenSSL cannot provide the ") + cipher_name + " cipher (" + openssl_reason() +
                 "); Blowfish needs OpenSSL's legacy provider (legacy.so) to be installed";
        dprintf(D_ALWAYS, "%s\n", error_.c_str());
        return;
    }
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const unsigned char zero_iv[kBlockSize] = {};
    bool ok = context && EVP_CipherInit_ex2(context, cipher_, nullptr, nullptr, 1, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(context, key_length) == 1 &&
              EVP_CipherInit_ex2(context, nullptr, key_bytes, zero_iv, 1, nullptr) == 1;
    if (!ok) {
        error_ = std::string("cannot set up the ") + cipher_name + " cipher: " + openssl_reason();
        dprintf(D_ALWAYS, "%s\n", error_.c_str());
        EVP_CIPHER_CTX_free(context);
        return;
    }
    context_ = context;
    encrypting_ = true;
    if (prepared) {
        // Without a kept copy the next stream simply sets the cipher up again.
        EVP_CIPHER_CTX* kept = EVP_CIPHER_CTX_new();
        if (kept && EVP_CIPHER_CTX_copy(kept, context) == 1) {
            prepared->context.reset(kept, [](void* c) { free_context(static_cast<EVP_CIPHER_CTX*>(c)); });
        } else {
            EVP_CIPHER_CTX_free(kept);
            ERR_clear_error();
        }
    }
}

void Varkel_Crypt_Base::resetState() {
    if (!context_) return;
    const unsigned char zero_iv[kBlockSize] = {};
    // Re-initialising without a key keeps the key schedule and zeroes the
    // feedback position.
    if (EVP_CipherInit_ex2(context_, nullptr, nullptr, zero_iv, encrypting_ ? 1 : 0, nullptr) != 1) {
        error_ = "cannot reset the cipher state: " + openssl_reason();
        EVP_CIPHER_CTX_free(context_);
        context_ = nullptr;
    }
}

bool Varkel_Crypt_Base::switchDirection(bool encrypting) {
    if (encrypting == encrypting_) return true;
    unsigned char feedback[kBlockSize];
    int position = EVP_CIPHER_CTX_get_num(context_);
    if (position < 0 || EVP_CIPHER_CTX_get_updated_iv(context_, feedback, sizeof feedback) != 1 ||
        EVP_CipherInit_ex2(context_, nullptr, nullptr, feedback, encrypting ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_num(context_, position) != 1) {
        error_ = "cannot turn the cipher round: " + openssl_reason();
        return false;
    }
    encrypting_ = encrypting;
    return true;
}

bool Varkel_Crypt_Base::run(bool encrypting, const unsigned char* input, int length, unsigned char*& output,
                            int& output_length) {
    output = nullptr;
    output_length = 0;
    if (!context_ || length < 0 || (length > 0 && !input)) return false;
    if (length == 0) return true;
    if (!switchDirection(encrypting)) return false;
    unsigned char* result = static_cast<unsigned char*>(malloc(static_cast<size_t>(length)));
    if (!result) return false;
    int produced = 0;
    if (EVP_CipherUpdate(context_, result, &produced, input, length) != 1 || produced != length) {
        error_ = "the cipher failed: " + openssl_reason();
        free(result);
        return false;
    }
    output = result;
    output_length = length;
    return true;
}

bool Varkel_Crypt_Base::encrypt(const unsigned char* input, int length, unsigned char*& output, int& output_length) {
    return run(true, input, length, output, output_length);
}

bool Varkel_Crypt_Base::decrypt(const unsigned char* input, int length, unsigned char*& output, int& output_length) {
    return run(false, input, length, output, output_length);
}

std::unique_ptr<Varkel_Crypt_Base> Varkel_Crypt_Base::forKey(const CipherKey& key) {
    switch (key.getProtocol()) {
        case CIPHER_BLOWFISH: return std::make_unique<Varkel_Crypt_Blowfish>(key);
        case CIPHER_3DES: return std::make_unique<Varkel_Crypt_3des>(key);
        default: return nullptr;
    }
}

const char* Varkel_Crypt_Base::methodName(CipherProtocol protocol) {
    switch (protocol) {
        case CIPHER_BLOWFISH: return "BLOWFISH";
        case CIPHER_3DES: return "3DES";
        default: return nullptr;
    }
}

unsigned char* Varkel_Crypt_Base::randomKeyBytes(int n) {
    if (n < 1) return nullptr;
    unsigned char* bytes = static_cast<unsigned char*>(calloc(static_cast<size_t>(n), 1));
    if (!bytes) return nullptr;
    if (!platform::secure_random_bytes(bytes, static_cast<size_t>(n))) {
        dprintf(D_ALWAYS, "Cannot make key material: the random generator failed\n");
        free(bytes);
        return nullptr;
    }
    return bytes;
}

char* Varkel_Crypt_Base::randomKeyHex(int n) {
    unsigned char* bytes = randomKeyBytes(n);
    if (!bytes) return nullptr;
    std::string text = hex_text(bytes, static_cast<size_t>(n), false);
    platform::wipe_secret(bytes, static_cast<size_t>(n));
    free(bytes);
    char* hex = static_cast<char*>(malloc(text.size() + 1));
    if (hex) memcpy(hex, text.c_str(), text.size() + 1);
    platform::wipe_secret(&text[0], text.size());
    return hex;
}

unsigned char* Varkel_Crypt_Base::oneWayHashKey(const char* text) {
    if (!text) return nullptr;
    return DigestMac::computeOnce(reinterpret_cast<const unsigned char*>(text), static_cast<int>(strlen(text)));
}

Varkel_Crypt_Blowfish::Varkel_Crypt_Blowfish(const CipherKey& key) : Varkel_Crypt_Base(CIPHER_BLOWFISH, key) {
    int length = key.keyLength() > kBlowfishMaxKey ? kBlowfishMaxKey : key.keyLength();
    setUp("BF-CFB", key.keyData(), length);
}

Varkel_Crypt_3des::Varkel_Crypt_3des(const CipherKey& key) : Varkel_Crypt_Base(CIPHER_3DES, key) {
    unsigned char* padded = key.paddedKeyData(k3desKeySize);
    setUp("DES-EDE3-CFB", padded, padded ? k3desKeySize : 0);
    if (padded) {
        platform::wipe_secret(padded, k3desKeySize);
        free(padded);
    }
}
