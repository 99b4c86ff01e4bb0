// Stand-in debug log entry point; see dprintf_standin.h (no <cstdio> here).
#include "varkel_utils/util/dprintf_standin.h"

#include <cstdarg>
#include <cstddef>
#include <unistd.h>

// Formats each message into a fixed stack buffer and writes it straight to descriptor 2, ignoring
// the flags.
extern "C" int vsnprintf(char* buffer, size_t size, const char* format, va_list args);

void dprintf(int /*flags*/, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the untruncated length, so a 2000-character message is cut to 1023,
    // without its terminator.
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    ssize_t ignored = write(2, line, len);
    (void)ignored;
}
