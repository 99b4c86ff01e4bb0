// CipherKey: a session key as the message layer sees it: its bytes, their
// count, the cipher protocol and a duration.  The key owns a copy of its
// bytes, so a key outlives whatever handed it over.
#ifndef VARKEL_IO_CIPHER_KEY_H
#define VARKEL_IO_CIPHER_KEY_H

#include <vector>

enum CipherProtocol { CIPHER_NONE = 0, CIPHER_BLOWFISH = 1, CIPHER_3DES = 2 };

class CipherKey {
public:
    CipherKey(const unsigned char* bytes, int length, CipherProtocol protocol, int duration)
        : data_(bytes && length > 0 ? bytes : nullptr, bytes && length > 0 ? bytes + length : nullptr),
          protocol_(protocol), duration_(duration) {}

    const unsigned char* keyData() const { return data_.data(); }
    int keyLength() const { return static_cast<int>(data_.size()); }
    CipherProtocol protocol() const { return protocol_; }
    int duration() const { return duration_; }

private:
    std::vector<unsigned char> data_;
    CipherProtocol protocol_;
    int duration_;
};

#endif
