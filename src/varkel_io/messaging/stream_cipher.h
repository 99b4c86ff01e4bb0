// The stream ciphers of a security session and the key-making operations
// beside them.  Both ciphers run in 64-bit cipher feedback, so the output of
// a run has exactly the length of its input, and the feedback state carries
// from one call to the next: enciphering a message in pieces gives the same
// bytes as enciphering it whole.  The message stream calls resetState at
// every message end, in both directions, so each message starts from a zero
// feedback vector and both peers stay in step.  Encrypt and decrypt share
// that one state, as the stream's two directions share one key.
//
// Invariants: a cipher that could not be set up (a key without bytes, a
// cipher OpenSSL cannot provide) answers false from usable() and from every
// encrypt and decrypt, and says why in error(); it never enciphers with a
// key other than its own.  Secrets made here come from the kernel's
// generator only: when it fails, the call fails.
#ifndef VARKEL_IO_STREAM_CIPHER_H
#define VARKEL_IO_STREAM_CIPHER_H

#include <memory>
#include <string>

#include "varkel_io/messaging/cipher_key.h"

struct evp_cipher_ctx_st;
struct evp_cipher_st;

// Run at exit just before the crypto library's own clean-up (the first
// cipher registers it): objects of that library still held then, such as a
// cached session's prepared cipher, are left to the process's end rather
// than freed into a library that has gone.
void release_crypto_at_exit();

class Varkel_Crypt_Base {
public:
    virtual ~Varkel_Crypt_Base();
    Varkel_Crypt_Base(const Varkel_Crypt_Base&) = delete;
    Varkel_Crypt_Base& operator=(const Varkel_Crypt_Base&) = delete;

    // Back to a zero feedback vector at position 0.
    virtual void resetState();
    // A new malloc'd buffer of `length` bytes in `output` (null for an empty
    // run), which the caller frees; false when the cipher is unusable or the
    // buffer cannot be had.
    virtual bool encrypt(const unsigned char* input, int length, unsigned char*& output, int& output_length);
    virtual bool decrypt(const unsigned char* input, int length, unsigned char*& output, int& output_length);

    CipherProtocol protocol() const { return keyInfo_.getProtocol(); }
    const CipherKey& key() const { return keyInfo_; }
    bool usable() const { return context_ != nullptr; }
    const std::string& error() const { return error_; }

    // The cipher for a key's protocol (Blowfish or triple DES); null for any
    // other protocol.  A returned cipher may still be unusable: check usable().
    static std::unique_ptr<Varkel_Crypt_Base> forKey(const CipherKey& key);
    // The method name a stream records for a protocol; null for none.
    static const char* methodName(CipherProtocol protocol);

    // n random bytes (malloc'd, caller frees); null when n is below 1 or the
    // generator fails.
    static unsigned char* randomKeyBytes(int n);
    // 2n lower-case hexadecimal characters of n random bytes, zero-terminated
    // (malloc'd, caller frees); null as for randomKeyBytes.
    static char* randomKeyHex(int n);
    // The 16-byte MD5 digest of the text's characters (malloc'd, caller
    // frees); null for a null text.
    static unsigned char* oneWayHashKey(const char* text);

protected:
    // A key whose protocol is not `protocol` is a broken caller: fatal.
    Varkel_Crypt_Base(CipherProtocol protocol, const CipherKey& key);
    // Sets up `cipher` with `key_bytes`; on failure the cipher stays unusable
    // with the reason in error().
    void setUp(const char* cipher_name, const unsigned char* key_bytes, int key_length);

private:
    bool run(bool encrypting, const unsigned char* input, int length, unsigned char*& output, int& output_length);
    bool switchDirection(bool encrypting);

    CipherKey keyInfo_;
    evp_cipher_ctx_st* context_ = nullptr;
    evp_cipher_st* cipher_ = nullptr;
    bool encrypting_ = true;
    std::string error_;
};

class Varkel_Crypt_Blowfish : public Varkel_Crypt_Base {
public:
    explicit Varkel_Crypt_Blowfish(const CipherKey& key);
};

// Three-key triple DES (encrypt-decrypt-encrypt) from the key padded or
// folded to 24 bytes; no parity or weak-key check, as peers expect.
class Varkel_Crypt_3des : public Varkel_Crypt_Base {
public:
    explicit Varkel_Crypt_3des(const CipherKey& key);
};

#endif
