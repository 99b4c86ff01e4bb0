// The transfer key: the secret that names one server-side transfer to the
// client that starts it.  Its text keeps the "%x#%x%x%x" shape (a per-process
// counter, the time, two random fields); the random fields are 64-bit values
// from the kernel's cryptographic generator, 128 random bits in all.
//
// Invariants: a key is made only from the cryptographic generator (a failing
// generator makes no key); a key is never logged whole, only through
// transfer_key_for_log.
#ifndef VARKEL_UTILS_TRANSFER_TRANSFER_KEY_H
#define VARKEL_UTILS_TRANSFER_TRANSFER_KEY_H

#include <cstdint>
#include <string>

// A new key into `key`; false (key untouched) when the generator fails.
bool make_transfer_key(int64_t now, std::string& key);
// The first 4 characters of the key followed by "…", for log lines.
std::string transfer_key_for_log(const std::string& key);
// Back to the process-start counter (tests).
void reset_transfer_key_counter();

#endif
