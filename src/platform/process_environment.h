// The environment another process started with, as /proc/<pid>/environ
// holds it.  The kernel lets its owner and root read it; what it holds is
// whatever the process left in that memory, so it is read as untrusted
// text: entries are bounded and an unterminated last entry still counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The longest entry kept whole; a longer one is cut to this many bytes.
constexpr std::size_t kMaxEnvironmentEntry = 256;

// The entries of the process's environment that begin with `prefix`, in
// order, each cut to kMaxEnvironmentEntry bytes.  False with errno when the
// environment cannot be read: the process is gone (ENOENT, ESRCH) or belongs
// to another account (EACCES).  A zombie or a kernel thread has none.
bool process_environment_entries(std::int32_t pid, const char* prefix, std::vector<std::string>* out);

}  // namespace platform
