// The process-family daemon's transport (see the header).  A busy pipe is
// polled through the clock seam's sleep, so the wait is counted in polls and
// tests run it without real time.
#include "varkel_pidvane/local_client.h"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "platform/clock_seam.h"
#include "platform/local_pipe.h"
#include "platform/win_error.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/c_string_utils.h"

namespace {

// Divides 1000 evenly, which keeps the conversion from seconds to polls exact.
constexpr int kBusyPollMs = 100;
// The assertion texts name the pipe handle's invalid value as callers know it.
const char kNoPipeOpen[] = "m_pipe == ((HANDLE)(LONG_PTR)-1)";
const char kPipeOpen[] = "m_pipe != ((HANDLE)(LONG_PTR)-1)";

// Named pipes live in LOCAL_PIPE_DIR, by default "pipes" under LOCK.
std::string socket_path_of(const char* address) {
    // LOCAL_PIPE_DIR wins when set and not empty. Otherwise a LOCK of "/a/lock" gives
    // "/a/lock/pipes"; with neither, the directory passed on is empty.
    std::string run_dir;
    if (!param_get_string(run_dir, "LOCAL_PIPE_DIR") || run_dir.empty()) {
        std::string lock;
        if (param_get_string(lock, "LOCK") && !lock.empty()) run_dir = lock + "/pipes";
    }
    return platform::local_pipe_path(address, run_dir.c_str());
}

}  // namespace

LocalClient::~LocalClient() {
    // close_connection asserts an open pipe, so it is called only when there is one.
    if (m_pipe != kNoPipe) close_connection();
    delete[] m_pipe_addr;
}

// Must run exactly once, before any other operation: a second call trips the assertion. A null
// address is kept as an empty text.
bool LocalClient::setup(const char* address) {
    VARKEL_ASSERT_AS(!m_initialized, "!m_initialized");
    m_pipe_addr = new_string_copy(address ? address : "");
    VARKEL_ASSERT_AS(m_pipe_addr != nullptr, "m_pipe_addr != 0");
    m_initialized = true;
    return true;
}

// Starts one exchange. Success leaves the pipe open for read_reply, and the caller must call
// close_connection before sending again. After a false return no pipe is open.
bool LocalClient::open_and_send(const void* buffer, int length) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    VARKEL_ASSERT_AS(m_pipe == kNoPipe, kNoPipeOpen);
    const std::string path = socket_path_of(m_pipe_addr);
    const int busy_seconds = param_get_int("PIDVANE_BUSY_TIMEOUT", 300, 0);
    // The default of 300 seconds gives 300 * 10 = 3000 polls; 0 seconds gives up at the first busy
    // answer.
    const long max_polls = static_cast<long>(busy_seconds) * (1000 / kBusyPollMs);
    for (long polls = 0;; ++polls) {
        int fd = -1, error = 0;
        switch (platform::local_pipe_connect(path, &fd, &error)) {
            case platform::LocalPipeOpen::kOpened: m_pipe = fd; break;
            case platform::LocalPipeOpen::kNotFound:
                dprintf(D_ALWAYS | D_BACKTRACE,
                        "Could not open pipe handle '%s'. error %u : The system cannot find the file specified.\n",
                        m_pipe_addr, static_cast<unsigned>(platform::kErrorFileNotFound));
                return false;
            case platform::LocalPipeOpen::kBusy:
                // Tested before sleeping, so a limit of 3000 allows 3000 sleeps and 3001
                // connection attempts.
                if (polls >= max_polls) {
                    dprintf(D_ALWAYS, "LocalClient: pipe '%s' stayed busy for %d seconds (PIDVANE_BUSY_TIMEOUT)\n",
                            m_pipe_addr, busy_seconds);
                    dprintf(D_ALWAYS, "WaitNamedPipe error: %u\n", static_cast<unsigned>(EAGAIN));
                    return false;
                }
                clock_services().sleep_ms(kBusyPollMs);
                continue;
            case platform::LocalPipeOpen::kRefusedPeer:
                dprintf(D_ALWAYS, "LocalClient: the listener of pipe '%s' runs as another user; refused\n",
                        m_pipe_addr);
                dprintf(D_ALWAYS, "CreateFile error: %u\n", static_cast<unsigned>(platform::kErrorAccessDenied));
                return false;
            case platform::LocalPipeOpen::kFailed:
                dprintf(D_ALWAYS, "CreateFile error: %u\n", static_cast<unsigned>(error));
                return false;
        }
        // Reached only after kOpened, whose own break leaves just the switch. A busy pipe
        // continues the loop and the other outcomes return.
        break;
    }
    if (!platform::local_pipe_write_all(m_pipe, buffer, static_cast<size_t>(length))) {
        // errno is logged before close_connection, since close() may overwrite it.
        dprintf(D_ALWAYS, "WriteFile error: %u\n", static_cast<unsigned>(errno));
        close_connection();
        return false;
    }
    return true;
}

// Can be called repeatedly to read a reply in pieces, because success keeps the pipe open. Failure
// closes it, so the caller must then neither read again nor call close_connection.
bool LocalClient::read_reply(void* buffer, int length) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    VARKEL_ASSERT_AS(m_pipe != kNoPipe, kPipeOpen);
    if (!platform::local_pipe_read_all(m_pipe, buffer, static_cast<size_t>(length))) {
        dprintf(D_ALWAYS, "ReadFile error: %u\n", static_cast<unsigned>(errno));
        close_connection();
        return false;
    }
    return true;
}

void LocalClient::close_connection() {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    VARKEL_ASSERT_AS(m_pipe != kNoPipe, kPipeOpen);
    close(m_pipe);
    // Lets the next open_and_send pass its assertion and keeps the destructor from closing the
    // same descriptor twice.
    m_pipe = kNoPipe;
}
