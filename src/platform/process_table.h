// The process table: process ids, parents, creation times, executable base
// names and thread ids, read from /proc.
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
// The process that owns a thread; -1 when no such thread exists.
std::int32_t process_of_thread(std::int32_t tid);
std::int32_t current_thread_id();

// A process's resource use, from /proc/<pid>/stat.  CPU usage is the
// percentage of one processor used on average over the process's life.
struct ProcessUsage {
  std::uint64_t image_kib = 0;
  std::uint64_t resident_kib = 0;
  std::int32_t user_cpu_seconds = 0;
  std::int32_t system_cpu_seconds = 0;
  std::int32_t age_seconds = 0;
  double cpu_usage = 0;
};
bool process_usage(std::int32_t pid, ProcessUsage* out);

}  // namespace platform
