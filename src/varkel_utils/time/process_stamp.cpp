// Process stamps; see process_stamp.h.
//
// The counter starts from the kernel's generator; only when that cannot be
// read does it start from the plain generator, since a stamp must still be
// produced (it marks uniqueness, it is not a key).
#include "varkel_utils/time/process_stamp.h"

#include "platform/clock_seam.h"
#include "varkel_utils/strings/random_numbers.h"

namespace {
bool g_started = false;
uint32_t g_counter = 0;
}  // namespace

void next_process_stamp(int64_t* time_out, uint32_t* counter_out) {
    if (!g_started) {
        if (!secure_random_uint32(&g_counter)) g_counter = random_uint32();
        g_started = true;
    }
    if (time_out) *time_out = clock_services().now();
    if (counter_out) *counter_out = g_counter;
    ++g_counter;
}
