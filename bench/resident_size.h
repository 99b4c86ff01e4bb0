// This process's resident size, for benchmarks that report memory beside
// time.
#ifndef BENCH_RESIDENT_SIZE_H
#define BENCH_RESIDENT_SIZE_H

#include <unistd.h>

#include <cstdio>

// Resident kilobytes from /proc/self/statm; 0 when it cannot be read.
inline long resident_kb() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

#endif
