// The library's pseudo-random numbers: the C generator, seeded once (by
// seed_random, or from the process id on the first draw), giving the 15-bit
// values of the original platform. These are for spreading load (timer
// jitter, back-off); they are predictable and never stand behind anything a
// peer could exploit. Values a peer must not guess come from the
// secure_random_* functions, which read the kernel's cryptographic
// generator and fail rather than fall back.
#ifndef VARKEL_UTILS_STRINGS_RANDOM_NUMBERS_H
#define VARKEL_UTILS_STRINGS_RANDOM_NUMBERS_H

#include <cstddef>
#include <cstdint>

// Seeds the C generator (0 means the current time) and returns the seed.
unsigned seed_random(unsigned seed);
// 0 .. 32767.
int random_integer();
// rand() / 32768 as a float, in [0, 1).
float random_fraction_float();
// Two draws combined, / 2^30, in [0, 1).
double random_fraction_double();
// random_fraction_double() scaled to the 32-bit range.
uint32_t random_uint32();
// A random variation of about a tenth of a period of `seconds`, never
// making the period itself zero or negative; 0 for a non-positive period.
int random_period_jitter(int seconds);

// Fills `buffer` from the kernel's cryptographic generator; false (buffer
// contents unspecified) when it cannot.
bool secure_random_bytes(void* buffer, size_t length);
bool secure_random_uint32(uint32_t* out);

#endif
