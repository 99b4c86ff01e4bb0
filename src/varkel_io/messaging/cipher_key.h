// CipherKey: the key material of one security session: its bytes, their
// count, the cipher protocol they are for and a duration that travels with
// the key.  A plain value: copies are deep, so a key outlives whatever handed
// it over, and the bytes are wiped when a key lets go of them.  The one thing
// copies share is the cipher set up from those bytes (PreparedCipher): a
// session's key schedule is then computed once, not for every stream that
// resumes the session.
//
// Invariants: keyData() is non-null exactly when keyLength() is above 0, and
// the bytes are followed by one zero byte.
#ifndef VARKEL_IO_CIPHER_KEY_H
#define VARKEL_IO_CIPHER_KEY_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

enum CipherProtocol : int32_t { CIPHER_NONE = 0, CIPHER_BLOWFISH = 1, CIPHER_3DES = 2 };

// A cipher context keyed with a key's bytes, ready to be copied into a new
// stream's cipher; the stream ciphers fill it on first use (stream_cipher.cpp)
// and free it, wiping the schedule, when the last copy of the key lets go.
struct PreparedCipher {
    std::mutex lock;
    std::shared_ptr<void> context;
};

class CipherKey {
public:
    CipherKey() = default;
    CipherKey(const unsigned char* bytes, int length, CipherProtocol protocol, int duration);
    CipherKey(const CipherKey& other);
    CipherKey& operator=(const CipherKey& other);
    ~CipherKey();

    // Null when the key has no bytes.
    const unsigned char* keyData() const { return length_ > 0 ? data_.data() : nullptr; }
    int keyLength() const { return length_; }
    CipherProtocol getProtocol() const { return protocol_; }
    int duration() const { return duration_; }

    // Replaces the bytes; no bytes or a length below 1 leaves the key empty.
    void setKeyData(const unsigned char* bytes, int length);

    // A new malloc'd block of n + 1 bytes (the last one zero) holding the key
    // stretched or folded to exactly n bytes: a shorter key repeats, a longer
    // one has its surplus XORed back over the start.  Null when the key has
    // no bytes or n is below 1.  The caller frees it.
    unsigned char* paddedKeyData(int n) const;

    // Shared by this key and its copies; null when the key has no bytes.
    PreparedCipher* prepared() const { return prepared_.get(); }

private:
    void wipe();

    std::vector<unsigned char> data_;
    int32_t length_ = 0;
    CipherProtocol protocol_ = CIPHER_NONE;
    int32_t duration_ = 0;
    std::shared_ptr<PreparedCipher> prepared_;
};

#endif
