// Translation of _O_* open flags to and from Linux; see open_flags.h.
#include "platform/open_flags.h"

#include <fcntl.h>

namespace {

struct FlagPair {
    int windows;
    int linux_flag;
};

// Access modes are a two-bit field on both sides, handled apart.
constexpr FlagPair kFlags[] = {
    {WIN_O_APPEND, O_APPEND}, {WIN_O_NOINHERIT, O_CLOEXEC}, {WIN_O_CREAT, O_CREAT},
    {WIN_O_TRUNC, O_TRUNC},   {WIN_O_EXCL, O_EXCL},
};

}  // namespace

int linux_open_flags(int windows_flags) {
    int result;
    switch (windows_flags & 3) {
        case WIN_O_WRONLY: result = O_WRONLY; break;
        case WIN_O_RDWR: result = O_RDWR; break;
        default: result = O_RDONLY; break;
    }
    for (const FlagPair& pair : kFlags) {
        if (windows_flags & pair.windows) result |= pair.linux_flag;
    }
    return result;
}

int windows_open_flags(int linux_flags) {
    int result;
    switch (linux_flags & O_ACCMODE) {
        case O_WRONLY: result = WIN_O_WRONLY; break;
        case O_RDWR: result = WIN_O_RDWR; break;
        default: result = WIN_O_RDONLY; break;
    }
    for (const FlagPair& pair : kFlags) {
        if (linux_flags & pair.linux_flag) result |= pair.windows;
    }
    return result;
}
