// readlink(2) of /proc/self/exe; the kernel gives the resolved absolute path.
#include "platform/exe_path.h"

#include <climits>
#include <unistd.h>

#include "platform/win_error.h"

namespace platform {

bool executable_path(std::string* path) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        set_last_error(kErrorFileNotFound);
        return false;
    }
    path->assign(buf, static_cast<std::size_t>(n));
    return true;
}

}  // namespace platform
