// CipherKey: deep copies, empty keys and stretching or folding a key to the
// length a cipher needs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "varkel_io/messaging/cipher_key.h"

namespace {

// Bytes 1, 2, ... n: each differs from its neighbours and none is 0 at the sizes used here, so a
// shifted or missing byte shows up in a comparison.
std::vector<unsigned char> counting(int n) {
    std::vector<unsigned char> v(n);
    for (int i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i + 1);
    return v;
}

}  // namespace

TEST(CipherKey, CopiesAreDeepAndEmptyKeysHoldNothing) {
    std::vector<unsigned char> bytes = counting(5);
    CipherKey key(bytes.data(), 5, CIPHER_3DES, 77);
    // Changes the source after the key was made; the key must keep its own 1.
    bytes[0] = 99;
    CipherKey copy(key);
    CipherKey assigned;
    assigned = key;
    // Assigns the key to itself. An operator= that freed its bytes before copying them would fail
    // the checks below.
    const CipherKey& same = assigned;
    assigned = same;
    for (const CipherKey* k : {&key, &copy, &assigned}) {
        ASSERT_EQ(k->keyLength(), 5);
        EXPECT_EQ(k->keyData()[0], 1);
        EXPECT_EQ(k->keyData()[5], 0);  // zero-terminated
        EXPECT_EQ(k->getProtocol(), CIPHER_3DES);
        EXPECT_EQ(k->duration(), 77);
    }
    EXPECT_NE(copy.keyData(), key.keyData());

    // A length of zero or less makes an empty key with null data, and padding it gives null rather
    // than a block of zeros.
    for (int length : {0, -3}) {
        CipherKey empty(bytes.data(), length, CIPHER_BLOWFISH, 0);
        EXPECT_EQ(empty.keyLength(), 0);
        EXPECT_EQ(empty.keyData(), nullptr);
        EXPECT_EQ(empty.paddedKeyData(24), nullptr);
    }
    // Null data wins over the stated length of 8.
    CipherKey none(nullptr, 8, CIPHER_BLOWFISH, 0);
    EXPECT_EQ(none.keyLength(), 0);
}

TEST(CipherKey, PaddedKeyData) {
    struct Case {
        int key_length;
        int n;
        std::vector<unsigned char> expected;
    };
    std::vector<unsigned char> k30 = counting(30);
    // Bytes past the wanted length are XORed back in from the start: for 30 into 24, the last six
    // land on the first six, so index 0 becomes 1 ^ 25 = 24.
    std::vector<unsigned char> folded(k30.begin(), k30.begin() + 24);
    for (int i = 24; i < 30; ++i) folded[i - 24] ^= k30[i];
    const Case cases[] = {
        {16, 24, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1, 2, 3, 4, 5, 6, 7, 8}},
        {24, 24, counting(24)},
        {30, 24, folded},
        {3, 8, {1, 2, 3, 1, 2, 3, 1, 2}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes = counting(c.key_length);
        CipherKey key(bytes.data(), c.key_length, CIPHER_3DES, 0);
        // The caller owns the padded copy and frees it. It has one byte more than asked for, a
        // terminating zero at index n.
        unsigned char* padded = key.paddedKeyData(c.n);
        ASSERT_NE(padded, nullptr);
        EXPECT_EQ(std::vector<unsigned char>(padded, padded + c.n), c.expected) << c.key_length;
        EXPECT_EQ(padded[c.n], 0);
        free(padded);
    }
    // 256 bytes fold into 24: every byte lands somewhere.
    std::vector<unsigned char> big(256, 0);
    big[200] = 0x5A;
    CipherKey key(big.data(), 256, CIPHER_3DES, 0);
    unsigned char* padded = key.paddedKeyData(24);
    // Index 200 wraps to 200 % 24 = 8. The other bytes are zero, so the XOR leaves 0x5A unchanged.
    EXPECT_EQ(padded[200 % 24], 0x5A);
    free(padded);
}
