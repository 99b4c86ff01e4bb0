// See current_dir.h.
#include "varkel_utils/files/current_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/exe_path.h"
#include "platform/win_error.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/mystring.h"

// Fetches two paths from the system: varkel_getcwd retries with larger buffers and assigns out
// only after getcwd succeeds, while getExecPath turns a std::string into a heap copy for the
// caller.
bool varkel_getcwd(MyString& out) {
    // Nearly every directory fits a buffer on the stack; a longer one is
    // read into buffers that grow until it fits.
    const size_t kFirst = 4096;
    char first[kFirst];
    if (getcwd(first, kFirst)) {
        out = first;
        return true;
    }
    // Only ERANGE means the buffer was too small. Other errors, such as a removed directory, would
    // not go away with a larger one.
    if (errno != ERANGE) return false;
    const size_t kLimit = 20971776;
    // Sizes run 4352, 4608 and so on, and the last try is exactly kLimit.
    for (size_t size = kFirst + 256; size <= kLimit; size += 256) {
        std::vector<char> buf(size);
        if (getcwd(buf.data(), size)) {
            out = buf.data();
            return true;
        }
        if (errno != ERANGE) return false;
    }
    dprintf(D_ALWAYS,
            "varkel_getcwd(): Unable to determine cwd. Avoiding a probable OS bug. Assuming getcwd() failed.\n");
    return false;
}

char* getExecPath() {
    std::string path;
    if (!platform::executable_path(&path)) {
        dprintf(D_ALWAYS, "getExecPath: unable to find full path from GetModuleFileNameEx() (err=%li)\n",
                static_cast<long>(platform::last_error()));
        return nullptr;
    }
    return strdup(path.c_str());
}
