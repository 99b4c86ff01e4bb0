// CipherKey (see the header).
#include "varkel_io/messaging/cipher_key.h"

#include <cstdlib>
#include <cstring>

#include "platform/secure_random.h"

// Keeps a session's key bytes and wipes them whenever they are replaced or dropped. Construction,
// assignment and destruction all keep to this by way of setKeyData() or wipe(), while the prepared
// cipher is shared between copies and replaced whenever new bytes are set.
CipherKey::CipherKey(const unsigned char* bytes, int length, CipherProtocol protocol, int duration)
    : protocol_(protocol), duration_(duration) {
    setKeyData(bytes, length);
}

CipherKey::CipherKey(const CipherKey& other)
    : data_(other.data_),
      length_(other.length_),
      protocol_(other.protocol_),
      duration_(other.duration_),
      prepared_(other.prepared_) {}

CipherKey& CipherKey::operator=(const CipherKey& other) {
    // Without this check, wipe() would destroy the very bytes about to be copied.
    if (this == &other) return *this;
    wipe();
    data_ = other.data_;
    length_ = other.length_;
    protocol_ = other.protocol_;
    duration_ = other.duration_;
    prepared_ = other.prepared_;
    return *this;
}

CipherKey::~CipherKey() { wipe(); }

void CipherKey::wipe() {
    // The overwrite must come before clear(), which only drops the size and leaves the old bytes
    // in memory.
    if (!data_.empty()) platform::wipe_secret(data_.data(), data_.size());
    data_.clear();
    length_ = 0;
    prepared_.reset();
}

void CipherKey::setKeyData(const unsigned char* bytes, int length) {
    wipe();
    if (!bytes || length <= 0) return;
    data_.assign(static_cast<size_t>(length) + 1, 0);
    memcpy(data_.data(), bytes, static_cast<size_t>(length));
    length_ = length;
    prepared_ = std::make_shared<PreparedCipher>();
}

unsigned char* CipherKey::paddedKeyData(int n) const {
    if (length_ < 1 || n < 1) return nullptr;
    unsigned char* padded = static_cast<unsigned char*>(calloc(static_cast<size_t>(n) + 1, 1));
    if (!padded) return nullptr;
    const unsigned char* key = data_.data();
    if (length_ > n) {
        memcpy(padded, key, static_cast<size_t>(n));
        // Folding five bytes into n = 3 gives k0^k3, k1^k4, k2.
        for (int i = n; i < length_; ++i) padded[i % n] ^= key[i];
    } else {
        memcpy(padded, key, static_cast<size_t>(length_));
        // Reads back bytes already written, so two bytes stretched to 5 give k0 k1 k0 k1 k0.
        for (int i = length_; i < n; ++i) padded[i] = padded[i - length_];
    }
    return padded;
}
