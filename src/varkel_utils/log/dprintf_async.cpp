// Writing to the debug log from places where nothing may be allocated or
// locked (a crashing thread, a signal handler): the stack dump and the
// minimal formatter behind it.
//
// Invariants: no allocation, no lock, no stdio; raw writes to a descriptor
// opened here (or standard error), closed again unless it is 2.
#include <cerrno>
#include <cstdint>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/clock_seam.h"
#include "varkel_utils/log/dprintf_internal.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/log/safe_open.h"

namespace {

// Repeats until all n bytes are out, because write may accept only part of them. An interrupted
// call is tried again; any other error, or a result of 0, drops the rest silently, since there is
// nowhere left to report it.
void raw_write(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void write_text(int fd, const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    raw_write(fd, s, n);
}

// Digits come out lowest first, are padded with zeros up to min_digits, and are then reversed.
// With base 16 and min_digits 8, 0x1A2 is collected as "2A100000" and written as "000001A2". The
// do loop makes 0 print as "0", and 16 characters are ample for the ten decimal digits a 32-bit
// value can need.
void write_number(int fd, uint32_t v, int base, int min_digits) {
    char buf[16];
    int n = 0;
    do {
        buf[n++] = "0123456789ABCDEF"[v % static_cast<uint32_t>(base)];
        v /= static_cast<uint32_t>(base);
    } while (v != 0);
    while (n < min_digits) buf[n++] = '0';
    char out[16];
    for (int i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
    raw_write(fd, out, static_cast<size_t>(n));
}

// The minimal formatter: "%" [x|X] [s] digit.
void format_raw(int fd, const char* format, const int64_t* args, int argc) {
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            raw_write(fd, p, 1);
            continue;
        }
        ++p;
        int base = 10, digits = 0;
        bool text = false;
        if (*p == 'x') {
            base = 16;
            ++p;
        } else if (*p == 'X') {
            base = 16;
            digits = 8;
            ++p;
        }
        if (*p == 's') {
            text = true;
            ++p;
        }
        // The index is one digit, so a format reaches at most ten arguments. A bad index ends the
        // whole text here. The test also catches a "%" at the very end of the format: returning
        // keeps the loop from stepping past the terminator.
        if (*p < '0' || *p > '9' || *p - '0' >= argc) {
            write_text(fd, " INVALID! ");
            return;
        }
        int64_t arg = args[*p - '0'];
        if (text) {
            const char* s = reinterpret_cast<const char*>(static_cast<intptr_t>(arg));
            write_text(fd, s != nullptr ? s : "");
        } else {
            write_number(fd, static_cast<uint32_t>(arg), base, digits);
        }
    }
}

// Opens a descriptor of its own instead of using the output's stream, in append mode so the text
// lands after what the file already holds. Whatever stands in the way, the answer is still usable:
// standard error.
int open_log_descriptor() {
    DebugLogState& st = debug_log_state();
    if (st.broken || !st.configured || st.outputs.empty()) return 2;
    int fd = safe_open_file(st.outputs[0]->path.c_str(), SAFE_O_WRONLY | SAFE_O_APPEND | SAFE_O_CREAT, 0644);
    return fd < 0 ? 2 : fd;
}

}  // namespace

// Text arguments travel as pointers cast to int64_t and are picked out by "%s" plus the index. The
// descriptor lives for this one call.
void async_safe_debug_write(const char* format, const int64_t* args, int argc) {
    int fd = open_log_descriptor();
    format_raw(fd, format, args, argc);
    if (fd != 2) ::close(fd);
}

void dump_stack_to_debug_log() {
    void* frames[50];
    int depth = ::backtrace(frames, 50);
    int fd = open_log_descriptor();
    int64_t head[3] = {clock_services().pid(), clock_services().now(), depth};
    format_raw(fd, "Stack dump for process %0 at timestamp %1 (%2 frames)\n", head, 3);
    for (int i = 0; i < depth; ++i) {
        Dl_info dl;
        int64_t address = static_cast<int64_t>(reinterpret_cast<intptr_t>(frames[i]));
        // A result of 0 means the address lies in no loaded object, so only the address itself can
        // be shown.
        if (::dladdr(frames[i], &dl) == 0) {
            format_raw(fd, "  %X0\n", &address, 1);
            continue;
        }
        int64_t base = static_cast<int64_t>(reinterpret_cast<intptr_t>(dl.dli_fbase));
        if (dl.dli_fname != nullptr) {
            // Points into dli_fname just after its last slash, which shortens the path without
            // copying it.
            const char* name = dl.dli_fname;
            for (const char* q = dl.dli_fname; *q; ++q)
                if (*q == '/') name = q + 1;
            // The offset within the module does not depend on where the module was loaded. It is
            // printed in decimal: an address 0x234 above the base shows as "+ 564".
            int64_t args[3] = {address, static_cast<int64_t>(reinterpret_cast<intptr_t>(name)), address - base};
            format_raw(fd, "  %X0 %s1 + %2\n", args, 3);
        } else {
            int64_t args[3] = {address, base, address - base};
            format_raw(fd, "  %X0 0x%x1 + %2\n", args, 3);
        }
    }
    if (fd != 2) ::close(fd);
}
