// ProcAPI: what the machine's process table says about processes: memory,
// CPU time and percentage, fault rates, age, parent and creation time of one
// process, of every process, of a family or of a set of processes.
//
// Every answer comes from /proc/<pid>/stat, expressed in the units of a
// process counter block: CPU times and creation stamps in steps of 1/10^7
// second, stamps counted from 1601 (platform/process_table.h).  CPU
// percentage and fault rates are differences between two samples of the same
// process, kept in a history keyed by pid; a history entry whose creation
// time is more than 2 seconds off belongs to an earlier process with that
// pid and is dropped.
//
// Invariants: all state is class-wide and unguarded: one thread at a time
// (the framework's).  Results are 0 for success and 1 for failure, with the
// detail in a status (ProcApiStatus).  A zombie has ended: it is "not found".
#ifndef VARKEL_PROCAPI_PROCAPI_H
#define VARKEL_PROCAPI_PROCAPI_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "varkel_utils/daemon/pid_env_id.h"

enum ProcApiStatus {
    kProcOk = 0,
    kProcFamilyFound = 2,
    kProcNotFound = 4,
    kProcFailed = 7,
    kProcAlive = 8,
    kProcDead = 9,
    kProcUncertain = 10,
};

// One process as read, in counter units.
struct RawProcessRecord {
    int64_t imgsize = 0;  // bytes
    int64_t rssize = 0;   // bytes
    int minfault = 0;     // always 0: the page-fault count holds both kinds
    int majfault = 0;     // page faults
    int pid = 0;
    int ppid = 0;
    int64_t user_time = 0;
    int64_t sys_time = 0;
    int64_t creation_time = 0;  // the creation stamp
    int64_t sample_time = 0;
    int64_t object_frequency = 0;
    int64_t cpu_time = 0;  // user + system
};

// One process in the caller's units.
struct ProcessRecord {
    uint32_t imgsize = 0;   // KiB
    uint32_t rssize = 0;    // KiB
    uint32_t minfault = 0;  // per second
    uint32_t majfault = 0;  // per second
    double cpuusage = 0.0;  // percent
    int user_time = 0;      // seconds
    int sys_time = 0;
    int age = 0;  // seconds since creation
    int pid = -1;
    int ppid = -1;
    int creation_time = 0;  // seconds since 1970
    int64_t birthday = 0;   // the raw creation stamp
    PidEnvID penvid;        // left empty: family discovery reads the markers itself
    ProcessRecord* next = nullptr;

    // Sizes, rates, usage, times and age 0, pids -1, no next, markers reset;
    // the creation time and stamp stay.
    void reset();
};

// The history's memory of one process.
struct CpuSample {
    double sample_time = 0;  // seconds
    double cpu_time = 0;     // seconds
    double cpuusage = 0;
    int minfault = 0;
    int majfault = 0;
    int majfaultrate = 0;
    int minfaultrate = 0;
    int creation_time = 0;  // seconds since 1970
    bool stale = false;
};

struct ProcApiQueryStats {
    long queries = 0;         // process-table reads (one process or all)
    long system_calls = 0;    // files read for them
    long last_data_size = 0;  // processes in the last full read
    double query_seconds = 0;
};

struct ProcApiListStats {
    long builds = 0;
    long processes_sampled = 0;
    long cpu_samplings = 0;
    double build_seconds = 0;
    double sample_seconds = 0;
    double total_seconds = 0;
};

class ProcessId;

class ProcAPI {
public:
    // ---- single processes and lists
    // Fills the record (allocated when null; the caller owns it then).
    static int getProcInfo(pid_t pid, ProcessRecord*& record, int& status);
    static int read_raw_record(pid_t pid, RawProcessRecord& raw, int& status);
    // Every process, in reverse reading order; the caller owns the list
    // (free_process_list).  Null when none could be read.
    static ProcessRecord* all_processes();
    static void free_process_list(ProcessRecord* list);
    // User and system seconds; the result is a memory size in bytes: the
    // private memory of the calling process, the image size of another.
    static int64_t basic_usage(pid_t pid, double* user_seconds, double* system_seconds);
    // The record as text; nothing for a null record.
    static void print_record(FILE* out, const ProcessRecord* record);
    static void print_record(const ProcessRecord* record);
    // The query count; `stats` gets the rest.
    static long query_statistics(ProcApiQueryStats& stats);
    // The list-build count; `stats` gets the rest.
    static long list_statistics(ProcApiListStats& stats);
    // Forgets the process list, the history and the statistics.
    static void release_all();

    // ---- CPU-usage history
    // Sets the record's usage and fault rates from the history and stores a
    // new sample; `now` in seconds.
    static void sample_cpu_usage(ProcessRecord& record, double cpu_seconds, int major_faults, int minor_faults,
                                 double now);
    static size_t history_size();

    // ---- process identity (process_id.cpp)
    // 0 with a new signature in `id` (the caller owns it), or 1 with the
    // status.  `precision` (null: the default 4) is given back as used.
    static int make_process_id(pid_t pid, ProcessId*& id, int& status, int* precision = nullptr);
    // 0 with status kProcAlive, kProcDead or kProcUncertain; 1 on failure.
    static int check_alive(const ProcessId& id, int& status);

    // ---- families (procapi_killfamily.cpp)
    // The root, then every descendant in discovery order.
    static int getPidFamily(pid_t root, const PidEnvID* markers, std::vector<pid_t>& family, int& status);
    // Every process owned by the login's account (compared by uid); 0 when at
    // least one was found.  Their pidfds stay open until the next call.
    static int getPidFamilyByLogin(const char* login, std::vector<pid_t>& family);
    // The set's totals in one record: pid 0, parent -1.
    static int getProcSetInfo(const pid_t* pids, int count, ProcessRecord& record, int& status);
    static size_t kept_handle_count();
    // How a login name becomes an account id (default getpwnam_r); the
    // previous lookup is returned.
    typedef bool (*AccountLookup)(const char* login, uint32_t* uid);
    static AccountLookup set_account_lookup(AccountLookup lookup);

    static constexpr int kDefaultPrecisionRange = 4;
    static constexpr double kTimeUnitsInSeconds = 1.0;
    static constexpr int kMaxControlTimeAttempts = 5;
};

#endif
