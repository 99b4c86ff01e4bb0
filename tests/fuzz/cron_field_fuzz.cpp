// Fuzz target: the five cron fields of a job record.  Expansion and the
// next-run search must end on any text, valid or not, and a found run must
// lie after the starting minute.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "varkel_utils/jobs/cron_tab.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string fields[5];
    int f = 0;
    for (size_t i = 0; i < size && f < 5; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\n') {
            ++f;
        } else {
            fields[f] += c;
        }
    }
    CronTab tab(fields[0].c_str(), fields[1].c_str(), fields[2].c_str(), fields[3].c_str(), fields[4].c_str());
    const int64_t start = 1781000000;  // mid-2026
    int64_t next = tab.nextRun(start);
    if (next != -1 && next <= start) abort();
    return 0;
}
