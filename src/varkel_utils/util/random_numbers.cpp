// The C generator behind random_integer and random_fraction_float, seeded
// once from the process id.
#include "varkel_utils/util/random_numbers.h"

#include <cstdlib>
#include <unistd.h>

namespace {
bool g_seeded = false;

void seed_once() {
    if (!g_seeded) {
        srand(static_cast<unsigned>(getpid()));
        g_seeded = true;
    }
}
}  // namespace

int random_integer() {
    seed_once();
    // The C generator's range on the original platform; keeps the
    // distribution of every user identical here.
    return rand() % 32768;
}

float random_fraction_float() { return static_cast<float>(random_integer()) / 32768.0f; }
