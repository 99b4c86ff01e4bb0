// The C generator behind the plain random helpers and the kernel generator
// behind the secure ones; see random_numbers.h.
#include "varkel_utils/strings/random_numbers.h"

#include "platform/clock_seam.h"
#include "platform/secure_random.h"

#include <unistd.h>

#include <cstdlib>

namespace {
bool g_seeded = false;

void seed_once() {
    if (!g_seeded) {
        srand(static_cast<unsigned>(getpid()));
        g_seeded = true;
    }
}
}  // namespace

unsigned seed_random(unsigned seed) {
    if (seed == 0) seed = static_cast<unsigned>(clock_services().now());
    srand(seed);
    g_seeded = true;
    return seed;
}

int random_integer() {
    seed_once();
    // The C generator's range on the original platform; keeps the
    // distribution of every user identical here.
    return rand() % 32768;
}

float random_fraction_float() { return static_cast<float>(random_integer()) / 32768.0f; }

double random_fraction_double() {
    double high = random_integer();
    double low = random_integer();
    return (high * 32768.0 + low) / 1073741824.0;
}

uint32_t random_uint32() { return static_cast<uint32_t>(random_fraction_double() * 4294967296.0); }

int random_period_jitter(int seconds) {
    int width = seconds / 10;
    if (width <= 0) {
        if (seconds <= 0) return 0;
        width = seconds - 1;
    }
    int jitter = static_cast<int>(random_fraction_float() * (width + 1)) - width / 2;
    return (static_cast<int64_t>(seconds) + jitter <= 0) ? 0 : jitter;
}

bool secure_random_bytes(void* buffer, size_t length) { return platform::secure_random_bytes(buffer, length); }

bool secure_random_uint32(uint32_t* out) { return out && secure_random_bytes(out, sizeof *out); }
