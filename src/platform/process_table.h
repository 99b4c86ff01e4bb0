// The process table: process ids, parents, creation times, executable base
// names, thread ids, each process's stat line in counter units and its
// owner, read from /proc.
//
// Process and thread ids are the kernel's (a thread id is what gettid(2)
// answers).  Creation times are FILETIME values: 100-nanosecond steps since
// 1601-01-01 UTC, computed from the boot time and the process's start tick.
// A process that is gone or unreadable answers false with the last error set
// (kErrorInvalidParameter for an unknown pid, as OpenProcess does).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

bool list_process_ids(std::vector<std::int32_t>* out);
bool parent_process_id(std::int32_t pid, std::int32_t* parent);
bool process_creation_time(std::int32_t pid, std::uint64_t* filetime);
// The base name of the process's executable (its command name when the
// executable cannot be read).
bool process_base_name(std::int32_t pid, std::string* name);
bool thread_ids_of(std::int32_t pid, std::vector<std::int32_t>* out);
// The run state letter of one thread of a process, as proc(5) gives it
// ('R', 'S', 'T' stopped, 'Z' ...); false when the thread is gone.
bool thread_run_state(std::int32_t pid, std::int32_t tid, char* state);
// The process that owns a thread; -1 when no such thread exists.
std::int32_t process_of_thread(std::int32_t tid);
std::int32_t current_thread_id();

// One process as /proc/<pid>/stat describes it, in the units of a process
// counter block: times and the creation stamp in steps of
// 1 / kProcessStampFrequency seconds, the stamp counted from 1601-01-01 UTC
// (so stamp / frequency - 11644473600 is seconds since 1970).  The boot time
// behind the stamps is read once per process, so a process's stamp never
// changes between reads and tells it from a later one with its pid.
constexpr std::int64_t kProcessStampFrequency = 10000000;
constexpr std::int64_t kStampSecondsBefore1970 = 11644473600LL;
struct ProcessStat {
    std::int32_t pid = 0;
    std::int32_t parent = 0;
    char state = '?';
    bool zombie = false;           // ended, not yet reaped ('Z' or 'X')
    std::int64_t page_faults = 0;  // minor and major, since the start
    std::int64_t major_faults = 0;
    std::int64_t user_stamp = 0;  // CPU time in stamp steps
    std::int64_t system_stamp = 0;
    std::int64_t creation_stamp = 0;
    std::int64_t image_bytes = 0;  // virtual size
    std::int64_t resident_bytes = 0;
};
// False with kErrorInvalidParameter when the process does not exist (or
// its entry cannot be read), kErrorInvalidData when the entry is malformed.
bool read_process_stat(std::int32_t pid, ProcessStat* out);
// Every process present now, in /proc's directory order, zombies left out
// unless asked for; one pass over /proc.  False only when /proc cannot be
// listed.  `out` is reused, so a steady caller allocates nothing.
bool read_all_process_stats(std::vector<ProcessStat>* out, bool with_zombies = false);
// Now, on the clock of the creation stamps.
std::int64_t process_sample_stamp();

// Memory the process does not share with others (resident minus shared
// pages, from /proc/<pid>/statm).
bool process_private_bytes(std::int32_t pid, std::int64_t* bytes);

// The account that owns a process (its effective user).
bool process_owner_uid(std::int32_t pid, std::uint32_t* uid);
// The account database's answers, through getpwnam_r and getpwuid_r.
bool uid_of_account(const char* name, std::uint32_t* uid);
bool account_of_uid(std::uint32_t uid, std::string* name);

}  // namespace platform
