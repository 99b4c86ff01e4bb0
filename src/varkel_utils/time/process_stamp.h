// Stamps for tracking started processes: the current time and a counter
// that starts at an unpredictable value and grows by one per stamp, so two
// stamps of one process never repeat and other processes cannot guess them.
#ifndef VARKEL_UTILS_TIME_PROCESS_STAMP_H
#define VARKEL_UTILS_TIME_PROCESS_STAMP_H

#include <cstdint>

void next_process_stamp(int64_t* time_out, uint32_t* counter_out);

#endif
