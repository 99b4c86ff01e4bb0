// The library's small pseudo-random numbers: the C generator, seeded from the
// process id on first use unless seeded before.  Not for secrets: keys,
// cookies and passwords come from the cryptographic generator.
#ifndef VARKEL_UTILS_UTIL_RANDOM_NUMBERS_H
#define VARKEL_UTILS_UTIL_RANDOM_NUMBERS_H

// 0 .. 32767.
int random_integer();
// rand() / 32768 as a float, in [0, 1).
float random_fraction_float();

#endif
