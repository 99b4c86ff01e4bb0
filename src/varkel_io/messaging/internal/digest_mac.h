// DigestMac: the keyed MD5 digest that authenticates packets and messages.
// With a key, the key's bytes are fed before the data and again after each
// result, so each result covers the key and the data of one unit only;
// without a key it is the plain MD5 digest.
//
// Invariants: a unit starts (the key fed) at the first use after the
// construction or the last result, so a digest never used costs no digest
// set-up; results are new 16-byte heap blocks the caller frees.
#ifndef VARKEL_UTILS_MESSAGING_DIGEST_MAC_H
#define VARKEL_UTILS_MESSAGING_DIGEST_MAC_H

#include <memory>

#include "varkel_io/messaging/cipher_key.h"

struct evp_md_ctx_st;

class DigestMac {
public:
    static constexpr int kDigestSize = 16;

    DigestMac();
    explicit DigestMac(const CipherKey* key);
    ~DigestMac();
    DigestMac(const DigestMac&) = delete;
    DigestMac& operator=(const DigestMac&) = delete;

    bool init();
    void addMD(const unsigned char* bytes, int count);
    bool addMDFile(const char* path);
    // Null when no result could be made.
    unsigned char* computeMD();
    bool verifyMD(const unsigned char* expected);

    static unsigned char* computeOnce(const unsigned char* bytes, int count);
    static unsigned char* computeOnce(const unsigned char* bytes, int count, const CipherKey* key);
    static bool verifyOnce(const unsigned char* expected, const unsigned char* bytes, int count);
    static bool verifyOnce(const unsigned char* expected, const unsigned char* bytes, int count, const CipherKey* key);

private:
    // Starts the unit when it has not started; false when no digest can be
    // made.
    bool start();

    evp_md_ctx_st* context_ = nullptr;
    bool started_ = false;
    std::unique_ptr<CipherKey> key_;
};

#endif
