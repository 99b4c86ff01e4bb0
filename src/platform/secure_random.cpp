// getrandom(2) with EINTR retried and short reads continued.
#include "platform/secure_random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {
// Fills buffers from the kernel's generator and overwrites memory that held secrets; while this
// process-wide flag is set, each fill fails before touching its buffer.
std::atomic<bool> g_fail{false};
}

bool secure_random_bytes(void* buf, std::size_t len) {
    if (g_fail.load()) return false;
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(p + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void wipe_secret(void* buf, std::size_t len) {
    if (!buf) return;
    // Writes through a volatile pointer count as observable, so the compiler must keep them even
    // when the memory is not read again.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(buf);
    for (std::size_t i = 0; i < len; ++i) p[i] = 0;
}

void fail_secure_random_for_testing(bool fail) { g_fail.store(fail); }

}  // namespace platform
