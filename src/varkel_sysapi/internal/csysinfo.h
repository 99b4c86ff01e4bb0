// CSysinfo: the process table (process ids, parents, creation times, base
// names, thread ids).
//
// On Linux the facts come from /proc through the platform layer; there is
// nothing to load, so instances only count references.  Creation times are
// FILETIME values (100 ns steps since 1601).  Process and thread ids are the
// kernel's.
#ifndef VARKEL_SYSAPI_CSYSINFO_H
#define VARKEL_SYSAPI_CSYSINFO_H

#include <cstdint>
#include <string>

template <typename T>
class ExtArray;

class CSysinfo {
public:
    CSysinfo();
    ~CSysinfo();
    CSysinfo(const CSysinfo&) = delete;
    CSysinfo& operator=(const CSysinfo&) = delete;

    // The number of processes stored into pids[0 .. n-1]; 0 on failure.
    int ListAllPids(ExtArray<int>& pids);
    // 0 for the idle and system processes (0 and 4) and when unknown.
    int ParentPidOf(int pid);
    bool GetProcessBirthday(int pid, uint64_t* filetime);
    // -1, 0 or 1 as the first process is older, as old as, or younger than
    // the second; 0 when either time is unavailable.
    int ComparePidAge(int pid1, int pid2);
    bool ProcessBaseName(int pid, char* buffer, int size);
    int ThreadIdsOf(int pid, ExtArray<int>& tids);
    // The process owning the thread, -1 when none does.
    int ProcessOfThread(int tid);

    static int instanceCount();
};

// The debug-output form of a message: its runs of '0' are filled from the
// last run backwards with the values in upper-case hexadecimal, right-aligned
// with leading zeros kept; the message is cut to 199 characters first.
std::string fill_debug_fields(const char* message, const uint32_t* values, int count);

#endif
