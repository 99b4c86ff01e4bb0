// Linked into every fuzz target.  A target starts as a test program does
// (start_test_program), and its debug log is configured before the first
// input, so what the code under test logs is filtered and written
// (failures only, to standard error) instead of queued for a set-up that a
// fuzzer never makes.  Targets that need files share one temporary
// directory, removed at exit, and one listening socket for the loopback
// connections they make.
#include "fuzz_support.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

namespace {

// The options a kept pair's ends must still have as made: the broker, for
// one, shrinks the kernel buffers of the connections it keeps, and such an
// end is not made fresh again.
struct SocketOption {
    int level;
    int name;
};
constexpr SocketOption kKeptOptions[] = {{SOL_SOCKET, SO_RCVBUF},     {SOL_SOCKET, SO_SNDBUF},
                                         {SOL_SOCKET, SO_KEEPALIVE},  {IPPROTO_TCP, TCP_NODELAY},
                                         {IPPROTO_TCP, TCP_KEEPIDLE}, {IPPROTO_TCP, TCP_KEEPINTVL}};
constexpr size_t kKeptOptionCount = sizeof kKeptOptions / sizeof kKeptOptions[0];
// Pairs kept between inputs at most: as many as an input of the busiest
// target holds at once, and a few more.
constexpr size_t kMostKeptPairs = 16;

// One end of a kept pair: the pool's own descriptor and what the end was
// when made.
struct KeptEnd {
    int fd = -1;
    ino_t inode = 0;
    std::array<int, kKeptOptionCount> options{};
};

bool read_options(int fd, std::array<int, kKeptOptionCount>& values) {
    for (size_t i = 0; i < kKeptOptionCount; ++i) {
        socklen_t length = sizeof values[i];
        if (getsockopt(fd, kKeptOptions[i].level, kKeptOptions[i].name, &values[i], &length) != 0) return false;
    }
    return true;
}

bool record_end(int fd, KeptEnd& end) {
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !read_options(fd, end.options)) return false;
    end.fd = fd;
    end.inode = status.st_ino;
    return true;
}

// The descriptor still is the end's socket.
bool same_socket(int fd, const KeptEnd& end) {
    struct stat status;
    return fd >= 0 && fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) && status.st_ino == end.inode;
}

// Connected, with no error, nothing unsent or unacknowledged, the options
// as made, and blocking again as a connect and an accept leave it.
bool end_as_made(const KeptEnd& end) {
    std::array<int, kKeptOptionCount> options{};
    int error = 0;
    socklen_t length = sizeof error;
    struct tcp_info info {};
    socklen_t info_length = sizeof info;
    int unsent = -1;
    if (!same_socket(end.fd, end) || getsockopt(end.fd, IPPROTO_TCP, TCP_INFO, &info, &info_length) != 0 ||
        info.tcpi_state != TCP_ESTABLISHED || ioctl(end.fd, SIOCOUTQ, &unsent) != 0 || unsent != 0 ||
        getsockopt(end.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 ||
        !read_options(end.fd, options) || options != end.options) {
        return false;
    }
    const int flags = fcntl(end.fd, F_GETFL);
    return flags == O_RDWR || (flags >= 0 && fcntl(end.fd, F_SETFL, O_RDWR) == 0);
}

}  // namespace

// A slot for one pair: free, kept between inputs, or lent to an input.
// The slots are made once, so keeping, lending and dropping pairs
// allocates nothing (libFuzzer takes an input that leaves more
// allocations than it freed for a possible leak, and runs it again).
struct FuzzKeptPair {
    enum class Use { kFree, kKept, kLent };
    Use use = Use::kFree;
    KeptEnd client;
    KeptEnd server;
    // Each end's peer address, as the connect and the accept gave them.
    varkel_sockaddr client_peer;
    varkel_sockaddr server_peer;
    // The number the server stream was given: while it is still the server
    // end, the stream (or whoever took it) has not closed it.
    int handed_out = -1;
};

namespace {

// Pairs at most, lent and kept.
constexpr size_t kPairSlots = 64;
std::array<FuzzKeptPair, kPairSlots> g_pairs;

FuzzKeptPair* find_slot(FuzzKeptPair::Use use) {
    for (FuzzKeptPair& pair : g_pairs) {
        if (pair.use == use) return &pair;
    }
    return nullptr;
}

size_t kept_count() {
    size_t count = 0;
    for (const FuzzKeptPair& pair : g_pairs) count += pair.use == FuzzKeptPair::Use::kKept;
    return count;
}

// Closes the slot's ends (those still its own: a number something else
// closed may now be another's) and frees it.
void free_pair(FuzzKeptPair& pair) {
    for (const KeptEnd* end : {&pair.client, &pair.server}) {
        if (same_socket(end->fd, *end)) {
            close(end->fd);
        } else if (end->fd >= 0) {
            fprintf(stderr, "fuzz_take_pair: a kept pair's descriptor was closed by something else\n");
        }
    }
    pair = FuzzKeptPair();
}

// Nothing to read or shut down on either end (the cheapest test, and the
// one most pairs fail: an input's peer may stop writing), and both ends as
// made.
bool pair_as_made(const FuzzKeptPair& pair) {
    struct pollfd ends[2] = {{pair.client.fd, POLLIN | POLLRDHUP, 0}, {pair.server.fd, POLLIN | POLLRDHUP, 0}};
    return poll(ends, 2, 0) == 0 && end_as_made(pair.client) && end_as_made(pair.server);
}

// Gives the streams the pair's ends as fuzz_loopback_pair leaves them.
bool hand_out(FuzzKeptPair& pair, ReliSock& client, ReliSock& server) {
    pair.handed_out = dup(pair.server.fd);
    if (pair.handed_out < 0) return false;
    if (!server.assign_descriptor(pair.handed_out, &pair.server_peer, true)) {
        close(pair.handed_out);
        return false;
    }
    if (!server.connect_succeeded("ACCEPT") || !client.assign_descriptor(pair.client.fd, &pair.client_peer, true)) {
        server.close();
        return false;
    }
    server.decode();
    if (!client.connect_succeeded("CONNECT")) {
        client.forget_descriptor();
        server.close();
        return false;
    }
    return true;
}

// A new pair in a free slot, with the slot's own duplicate of the server
// end.
FuzzKeptPair* make_kept_pair(ReliSock& client, ReliSock& server) {
    FuzzKeptPair* pair = find_slot(FuzzKeptPair::Use::kFree);
    if (!pair) {
        fprintf(stderr, "fuzz_take_pair: more than %zu pairs at once\n", kPairSlots);
        return nullptr;
    }
    if (!fuzz_loopback_pair(client, server)) return nullptr;
    pair->client_peer = client.peer_addr();
    pair->server_peer = server.peer_addr();
    pair->handed_out = server.get_file_desc();
    const int copy = fcntl(pair->handed_out, F_DUPFD_CLOEXEC, 0);
    if (!record_end(client.get_file_desc(), pair->client) || !record_end(copy, pair->server)) {
        perror("fuzz_take_pair: the new pair's ends");
        if (copy >= 0) close(copy);
        *pair = FuzzKeptPair();
        client.close();
        server.close();
        return nullptr;
    }
    pair->use = FuzzKeptPair::Use::kLent;
    return pair;
}

}  // namespace

FuzzKeptPair* fuzz_take_pair(ReliSock& client, ReliSock& server) {
    while (FuzzKeptPair* pair = find_slot(FuzzKeptPair::Use::kKept)) {
        if (pair_as_made(*pair) && hand_out(*pair, client, server)) {
            pair->use = FuzzKeptPair::Use::kLent;
            return pair;
        }
        free_pair(*pair);
    }
    return make_kept_pair(client, server);
}

void fuzz_give_back_pair(ReliSock& client, FuzzKeptPair* pair) {
    // The client end still the stream's own, and the server stream closed.
    const bool keep = client.get_file_desc() == pair->client.fd && same_socket(pair->client.fd, pair->client) &&
                      !same_socket(pair->handed_out, pair->server) && kept_count() < kMostKeptPairs;
    if (!keep) {
        client.close();
        // The client end is the stream's: closed with it, or before.
        pair->client.fd = -1;
        free_pair(*pair);
        return;
    }
    client.forget_descriptor();
    pair->use = FuzzKeptPair::Use::kKept;
}
