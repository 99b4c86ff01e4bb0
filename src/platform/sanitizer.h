// Whether this build runs under AddressSanitizer, under either compiler:
// g++ says so with __SANITIZE_ADDRESS__, clang only through __has_feature.
// Code and tests that must act differently under the sanitizer (leak-check
// scopes, runs too slow or too fragile there) test VARKEL_ADDRESS_SANITIZER.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VARKEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARKEL_ADDRESS_SANITIZER 1
#endif
#endif
