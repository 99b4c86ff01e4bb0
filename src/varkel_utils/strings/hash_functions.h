// Hash functions for HashTable.  Texts hash as h = h * 33 + byte in unsigned
// 64-bit arithmetic that wraps; the stored tables' iteration order follows
// from these values, so they must not change.
#ifndef VARKEL_UTILS_STRINGS_HASH_FUNCTIONS_H
#define VARKEL_UTILS_STRINGS_HASH_FUNCTIONS_H

#include <cstdint>
#include <string>

class MyString;

// Key types for the pair hashes.
struct Int32Pair {
    int32_t first;
    int32_t second;
};
inline bool operator==(const Int32Pair& a, const Int32Pair& b) { return a.first == b.first && a.second == b.second; }
struct Uint32Pair {
    uint32_t first;
    uint32_t second;
};
inline bool operator==(const Uint32Pair& a, const Uint32Pair& b) { return a.first == b.first && a.second == b.second; }

// 0 for null and "".
uint64_t hash_string(const char* text);
// Each byte AND 0xDF first, so ASCII case does not matter.
uint64_t hash_string_nocase(const char* const& text);
uint64_t hash_mystring(const MyString& key);
// The same value as hash_mystring, for tables declared with it.
uint64_t hash_mystring_key(const MyString& key);
uint64_t hash_std_string(const std::string& key);
uint64_t hash_int_abs(const int32_t& key);
uint64_t hash_int_pair(const Int32Pair& key);
uint64_t hash_uint(const uint32_t& key);
uint64_t hash_uint_pair(const Uint32Pair& key);

#endif
