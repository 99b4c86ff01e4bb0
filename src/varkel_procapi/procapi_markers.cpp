// The ancestor markers of another process, from the environment it started
// with.  A family's markers are carried by every descendant of its root,
// so they find a member whose parent has exited and left it to another.
#include <string>
#include <vector>

#include "platform/process_environment.h"
#include "varkel_procapi/internal/procapi_internal.h"

bool procapi_detail::process_carries_markers(const PidEnvID& family, pid_t pid) {
    std::vector<std::string> entries;
    if (!platform::process_environment_entries(pid, PIDENVID_PREFIX, &entries)) return false;
    std::vector<const char*> environment;
    environment.reserve(entries.size() + 1);
    for (const std::string& entry : entries) environment.push_back(entry.c_str());
    environment.push_back(nullptr);
    PidEnvID own;
    own.init();
    // A table that overflows keeps the markers taken before; a process with
    // more than it can hold matches on those.
    own.absorbEnvironment(environment.data());
    return family.matches(own) == PIDENVID_SAME_FAMILY;
}
