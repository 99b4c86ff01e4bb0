// Cryptographic random bytes for secrets (passwords, salts).
//
// Always the kernel's generator (getrandom(2)); there is no weaker fallback.
// A failure fails the caller's operation: a secret is never made from
// anything else.  Tests force failures with `fail_secure_random_for_testing`.
#pragma once

#include <cstddef>

namespace platform {

// Fills `buf` completely; false (nothing usable in buf) on failure.
bool secure_random_bytes(void* buf, std::size_t len);

// Overwrites memory that held a secret in a way the compiler cannot drop.
void wipe_secret(void* buf, std::size_t len);

void fail_secure_random_for_testing(bool fail);

}  // namespace platform
