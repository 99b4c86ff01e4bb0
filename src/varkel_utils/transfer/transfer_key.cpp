// Transfer keys; see transfer_key.h.
#include "varkel_utils/transfer/internal/transfer_key.h"

#include <atomic>
#include <cinttypes>

#include "varkel_utils/strings/random_numbers.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace {

std::atomic<unsigned> g_key_counter{0};

}  // namespace

// On false, no random bytes were available and neither the key nor the counter has changed.
bool make_transfer_key(int64_t now, std::string& key) {
    uint64_t random[2];
    if (!secure_random_bytes(random, sizeof(random))) return false;
    const unsigned counter = ++g_key_counter;
    // The numbers are unpadded hex, so key length varies: counter 10 and time 255 start the key
    // with "a#ff".
    string_printf(key, "%x#%x%" PRIx64 "%" PRIx64, counter, static_cast<unsigned>(now & 0xffffffff), random[0],
                  random[1]);
    return true;
}

// Keeps the random part of the key out of the log.
std::string transfer_key_for_log(const std::string& key) { return key.substr(0, 4) + "\u2026"; }

void reset_transfer_key_counter() { g_key_counter = 0; }
