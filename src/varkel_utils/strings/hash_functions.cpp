// See hash_functions.h.
#include "varkel_utils/strings/hash_functions.h"

#include "varkel_utils/strings/mystring.h"

namespace {
// Turns table keys into 64-bit hash values. The text hashes share one loop that stops at the first
// zero byte, so a string key counts only up to an embedded zero; the integer hashes use plain
// arithmetic.
uint64_t hash_bytes(const char* text, unsigned mask) {
    uint64_t h = 0;
    if (!text) return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) h = h * 33 + (*p & mask);
    return h;
}
}  // namespace

uint64_t hash_string(const char* text) { return hash_bytes(text, 0xFF); }
uint64_t hash_string_nocase(const char* const& text) { return hash_bytes(text, 0xDF); }
uint64_t hash_mystring(const MyString& key) { return hash_string(key.c_str()); }
uint64_t hash_mystring_key(const MyString& key) { return hash_string(key.c_str()); }
uint64_t hash_std_string(const std::string& key) { return hash_string(key.c_str()); }

uint64_t hash_int_abs(const int32_t& key) {
    // Widened before negating, because the lowest 32-bit value has no 32-bit positive; -5 and 5
    // share a hash.
    int64_t v = key;
    return static_cast<uint64_t>(v < 0 ? -v : v);
}

uint64_t hash_int_pair(const Int32Pair& key) {
    // 32-bit signed arithmetic that wraps, then widened with its sign.
    uint32_t h = static_cast<uint32_t>(key.second) * 19u + static_cast<uint32_t>(key.first);
    // The pair (1, -1) gives -18, which widens to 2^64 - 18.
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(h)));
}

uint64_t hash_uint(const uint32_t& key) { return key; }

// Widening first keeps the carry of the sum.
uint64_t hash_uint_pair(const Uint32Pair& key) { return static_cast<uint64_t>(key.first) + key.second; }
