// Test data shared by the socket tests: a byte pattern in which a moved,
// doubled or lost byte shows, and the digest key of the datagram tests.
#ifndef TESTS_VARKEL_IO_MESSAGING_SOCK_TEST_DATA_H
#define TESTS_VARKEL_IO_MESSAGING_SOCK_TEST_DATA_H

#include <cstddef>
#include <vector>

#include "varkel_io/messaging/cipher_key.h"

namespace sock_test_data {

inline std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return b;
}

inline const CipherKey& digest_key() {
    static const CipherKey key(reinterpret_cast<const unsigned char*>("udp-digest-key"), 14, CIPHER_NONE, 0);
    return key;
}

}  // namespace sock_test_data

#endif
