// Linked into every fuzz target.  A target starts as a test program does
// (start_test_program), and its debug log is configured before the first
// input, so what the code under test logs is filtered and written
// (failures only, to standard error) instead of queued for a set-up that a
// fuzzer never makes.  Targets that need files share one temporary
// directory, removed at exit, and one listening socket for the loopback
// connections they make.
#include "fuzz_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "varkel_daemon_core.v6/test_startup.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/socket_calls.h"
#include "varkel_utils/log/dprintf_setup.h"

namespace {

const bool g_started = [] {
    start_test_program();
    mark_debug_log_configured();
    return true;
}();

std::string g_temp_dir;

void remove_temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(g_temp_dir, ignored);
}

}  // namespace

const std::string& fuzz_temp_dir() {
    static const bool made = [] {
        char pattern[] = "/tmp/varkel_fuzz_XXXXXX";
        if (!mkdtemp(pattern)) abort();
        g_temp_dir = pattern;
        atexit(remove_temp_dir);
        return true;
    }();
    (void)made;
    return g_temp_dir;
}

namespace {

// The process's listening socket on loopback, and its address.
ReliSock& fuzz_listener(varkel_sockaddr& address) {
    static ReliSock* listener = nullptr;
    static varkel_sockaddr bound;
    if (!listener) {
        listener = new ReliSock;
        if (!listener->bind(CP_IPV4, false, 0, true) || !listener->listen()) abort();
        bound = listener->local_address();
    }
    address = bound;
    return *listener;
}

}  // namespace

bool fuzz_loopback_pair(ReliSock& client, ReliSock& server) {
    varkel_sockaddr address;
    ReliSock& listener = fuzz_listener(address);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The listener's backlog takes the connection at once; accept follows.
    if (varkel_connect(fd, address) != 0 || !client.assign_descriptor(fd, &address, true)) {
        close(fd);
        return false;
    }
    return client.connect_succeeded("CONNECT") && listener.accept(server);
}
