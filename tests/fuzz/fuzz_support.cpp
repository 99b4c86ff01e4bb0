// Linked into every fuzz target.  A target starts as a test program does
// (start_test_program), and its debug log is configured before the first
// input, so what the code under test logs is filtered and written
// (failures only, to standard error) instead of queued for a set-up that a
// fuzzer never makes.  Targets that need files share one temporary
// directory, removed at exit, and one listening socket for the loopback
// connections they make.
#include "fuzz_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "varkel_daemon_core.v6/test_startup.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/socket_calls.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/log/dprintf_setup.h"

namespace {

const bool kStarted = [] {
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

// The process's listening socket on loopback, kept from one input to the
// next, and its address.  An input's connection is accepted in the same
// input, so the listener's queue is empty whenever no pair is being made.
ReliSock* g_listener = nullptr;
varkel_sockaddr g_listener_address;
// Listeners whose descriptor no longer was theirs (something closed it):
// kept, never closed, since the number may now be another's.
std::vector<ReliSock*> g_abandoned;

// The listener still listens on its own address: nothing has closed its
// descriptor or put another in its place.
bool listener_sound() {
    if (!g_listener) return false;
    const int fd = g_listener->get_file_desc();
    int listening = 0;
    socklen_t length = sizeof listening;
    varkel_sockaddr local;
    return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening == 1 &&
           varkel_getsockname(fd, local) == 0 && local.port() == g_listener_address.port();
}

// Lets the listener go: closed while its descriptor is still its own.
void retire_listener() {
    if (!g_listener) return;
    if (listener_sound()) {
        delete g_listener;
    } else {
        fprintf(stderr, "fuzz_loopback_pair: the listener's descriptor was closed by something else\n");
        g_abandoned.push_back(g_listener);
    }
    g_listener = nullptr;
}

// A listener made afresh, on a port of its own.
bool renew_listener() {
    retire_listener();
    g_listener = new ReliSock;
    if (!g_listener->bind(CP_IPV4, false, 0, true) || !g_listener->listen()) {
        perror("fuzz_loopback_pair: no listener on loopback");
        delete g_listener;
        g_listener = nullptr;
        return false;
    }
    g_listener_address = g_listener->local_address();
    return true;
}

// Waits (up to a second) until the listener has a connection to accept.
bool listener_ready() {
    struct pollfd p = {g_listener->get_file_desc(), POLLIN, 0};
    return poll(&p, 1, 1000) == 1 && (p.revents & POLLIN);
}

// Closes whatever waits on the listener: a connection of an earlier input
// that was never accepted would otherwise be the next input's.
void drain_listener() {
    const int fd = g_listener->get_file_desc();
    struct pollfd p = {fd, POLLIN, 0};
    varkel_sockaddr peer;
    while (poll(&p, 1, 0) == 1) {
        const int stray = varkel_accept(fd, peer);
        if (stray < 0) return;
        close(stray);
    }
}

// Connects `client` to the listener and accepts into `server`; true when
// `server` is the other end of `client`.
bool make_pair(ReliSock& client, ReliSock& server) {
    drain_listener();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("fuzz_loopback_pair: socket");
        return false;
    }
    if (varkel_connect(fd, g_listener_address) != 0 || !client.assign_descriptor(fd, &g_listener_address, true)) {
        perror("fuzz_loopback_pair: connect");
        close(fd);
        return false;
    }
    varkel_sockaddr local;
    if (!client.connect_succeeded("CONNECT") || varkel_getsockname(fd, local) != 0) {
        perror("fuzz_loopback_pair: the connected socket");
        return false;
    }
    if (!listener_ready() || !g_listener->accept(server)) {
        perror("fuzz_loopback_pair: accept");
        return false;
    }
    if (server.peer_port() != local.port()) {
        fprintf(stderr, "fuzz_loopback_pair: accepted another's connection\n");
        return false;
    }
    return true;
}

}  // namespace

bool fuzz_loopback_pair(ReliSock& client, ReliSock& server) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A listener that failed once is not trusted again.
        if ((attempt > 0 || !listener_sound()) && !renew_listener()) continue;
        if (make_pair(client, server)) return true;
        client.close();
        server.close();
    }
    return false;
}
