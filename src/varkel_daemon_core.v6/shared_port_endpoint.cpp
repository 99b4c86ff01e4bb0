// SharedPortEndpoint (see the header).
#include "varkel_daemon_core.v6/shared_port_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "platform/clock_seam.h"
#include "platform/local_pipe.h"
#include "platform/secure_random.h"
#include "platform/socket_handover.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_io/messaging/shared_port_client.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/random_numbers.h"

namespace {

// Receives connected sockets that another local process hands over through a named Unix socket,
// and passes them to the daemon's main thread. A listener thread accepts clients, takes one
// descriptor from each valid message, puts it in a locked queue and wakes the consumer with a byte
// or with pump work. The main thread then wraps each queued descriptor in a ReliSock. The
// listening socket can also be passed to a child process as text, and the public address is built
// by putting the endpoint's id into the shared port server's address.
constexpr int kListenBacklog = 16;
// The longest a connected client may take to send its hand-over.
constexpr int kHandOverReadMs = 20000;
// The limit counts characters and is tested before a note is appended, so the text can pass it by
// one entry.
constexpr size_t kMaxNotes = 10000;
// After a lookup that worked, the address is read again in this time plus a random jitter; after a
// failed one the shorter retry time applies.
constexpr int kRemoteRefreshSeconds = 300;
constexpr int kRemoteRefreshJitter = 60;
constexpr int kRemoteRetrySeconds = 60;

// Guards the two values below. A random part of 0 means it has not been drawn yet, and g_named
// counts the ids already given out.
std::mutex g_naming_lock;
unsigned short g_random_part = 0;
unsigned g_named = 0;

// "<pid>_<random>" and, after the first, "_<count>"; empty when the
// generator fails.
std::string generate_id() {
    std::lock_guard<std::mutex> hold(g_naming_lock);
    // A drawn 0 is thrown away and drawn again, since 0 marks the value as missing. With pid 1234
    // and random part 0x0a1f the first id is "1234_0a1f" and the second "1234_0a1f_1".
    while (g_random_part == 0) {
        if (!platform::secure_random_bytes(&g_random_part, sizeof g_random_part)) return "";
    }
    char text[64];
    unsigned long pid = static_cast<unsigned long>(getpid());
    if (g_named == 0) {
        snprintf(text, sizeof text, "%lu_%04hx", pid, g_random_part);
    } else {
        snprintf(text, sizeof text, "%lu_%04hx_%u", pid, g_random_part, g_named);
    }
    ++g_named;
    return text;
}

// The socket directory exists, is ours and is not writable by others;
// created mode 0700 when missing.
bool ensure_socket_dir(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: cannot create socket directory %s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is refused here as well.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: socket directory %s is not a directory\n", dir.c_str());
        return false;
    }
    // Mode 0755 passes, while 0775 fails because its group write bit (020) is set.
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: socket directory %s must belong to uid %d and be writable only by it\n",
                dir.c_str(), static_cast<int>(geteuid()));
        return false;
    }
    return true;
}

// A socket file left by an ended process: nothing answers on it.
bool stale_socket(const sockaddr_un& address) {
    struct stat st;
    if (lstat(address.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    // The probe does not block, so a live listener with a full backlog cannot hold up the caller.
    // That case gives an error other than ECONNREFUSED, and the file is then kept.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    bool refused =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    close(probe);
    return refused;
}

// Polls `fd` for `events` and the stop descriptor; 1 ready, 0 timed out or
// stopped, -1 failed.
int wait_for(int fd, short events, int stop_fd, int timeout_ms) {
    // poll ignores a negative descriptor, so passing -1 as fd gives a plain pause that the stop
    // descriptor can still cut short. A signal restarts the wait with the full timeout.
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int rc;
    do {
        rc = poll(fds, stop_fd >= 0 ? 2 : 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    // The stop descriptor wins even when fd is ready at the same moment, so a caller does no
    // further work once a stop is signalled.
    if (rc == 0 || (stop_fd >= 0 && fds[1].revents)) return 0;
    return 1;
}

bool peer_may_hand_over(int client) { return platform::local_peer_trusted(client); }

}  // namespace

// The endpoint as pump work sees it: cleared when the endpoint goes, so
// work still queued then does nothing.
struct SharedPortEndpoint::Alive {
    SharedPortEndpoint* endpoint;
};

// A given id is stored unchecked; create_pipe tests it later. A failed generator is remembered in
// id_failed_ and also shows up there, as a pipe that cannot be created.
SharedPortEndpoint::SharedPortEndpoint(const char* id) : alive_(std::make_shared<Alive>(Alive{this})) {
    if (id) {
        local_id_ = id;
    } else {
        local_id_ = generate_id();
        id_failed_ = local_id_.empty();
    }
}

SharedPortEndpoint::~SharedPortEndpoint() {
    // The order matters. Clearing the pointer disarms queued pump work, and stop_listening joins
    // the thread, which may still send on the wake-up pair until then. Only after that can the
    // pair be destroyed.
    alive_->endpoint = nullptr;
    stop_listening();
    wakeup_fd_ = -1;
    wakeup_source_.reset();
    wakeup_destination_.reset();
    if (retry_timer_ != -1 && daemon_core_instance) daemon_core_instance->Cancel_TimerCallback(retry_timer_);
    std::lock_guard<std::mutex> hold(queue_lock_);
    // Descriptors still in the queue belong to the endpoint, since no ReliSock has taken them
    // over, so they must be closed here.
    for (int fd : queue_) close(fd);
    queue_.clear();
}

bool SharedPortEndpoint::use_shared_port(std::string* reason) {
    SubsystemInfo* subsystem = get_mySubSystem();
    if (subsystem->isType(SUBSYSTEM_TYPE_SHARED_PORT)) {
        if (reason) *reason = "this daemon requires its own port";
        return false;
    }
    // A key with the daemon's local name in front overrides the general USE_SHARED_PORT when it is
    // set. With neither set the answer is true.
    std::string key = std::string(subsystem->getLocalName(subsystem->getName())) + "_USE_SHARED_PORT";
    if (!param_is_set(key.c_str())) key = "USE_SHARED_PORT";
    if (!param_get_bool(key.c_str(), true)) {
        if (reason) *reason = "USE_SHARED_PORT=false";
        return false;
    }
    return true;
}

// Without a pipe a new directory is simply recorded. With one, the listener must stop before
// socket_dir_ changes and start again after it, because create_pipe builds the new path from that
// field.
void SharedPortEndpoint::reconfig() {
    std::string dir = shared_port_socket_dir();
    if (!have_pipe_) {
        socket_dir_ = dir;
    } else if (dir != socket_dir_) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: DAEMON_SOCKET_DIR changed from %s to %s, so restarting.\n",
                socket_dir_.c_str(), dir.c_str());
        stop_listening();
        socket_dir_ = dir;
        StartListener();
    }
    // The endpoint's own limit falls back to the general one, and that to 8. A result of 0 or less
    // means no limit in accept_batch.
    int fallback = param_get_int("MAX_ACCEPTS_PER_CYCLE", 8);
    max_accepts_ = param_get_int("SHARED_ENDPOINT_MAX_ACCEPTS_PER_CYCLE", fallback);
}

// Checks the id, the directory and the path length before it opens a socket. An existing pipe
// counts as success, which lets StartListener run unchanged on a socket adopted from a parent.
bool SharedPortEndpoint::create_pipe() {
    if (have_pipe_) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: listener already created.\n");
        return true;
    }
    if (socket_dir_.empty()) socket_dir_ = shared_port_socket_dir();
    if (id_failed_ || !shared_port_id_is_legal(local_id_.c_str()) || local_id_.empty()) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: Failed to create named pipe: unusable id '%s'\n", local_id_.c_str());
        return false;
    }
    if (socket_dir_.empty()) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: Failed to create named pipe: DAEMON_SOCKET_DIR is not set\n");
        return false;
    }
    if (!ensure_socket_dir(socket_dir_)) return false;
    const std::string path = shared_port_socket_path(socket_dir_, local_id_.c_str());
    sockaddr_un address;
    if (!shared_port_socket_address(path, address)) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: Failed to create named pipe: %d (%s is too long)\n", ENAMETOOLONG,
                path.c_str());
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // A name in use is taken over only when nothing answers on it. The file is then unlinked and
    // the bind tried once more; a live listener's file stays and the call fails.
    if (fd >= 0 && !bound && errno == EADDRINUSE && stale_socket(address) && unlink(path.c_str()) == 0) {
        bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    if (!bound || listen(fd, kListenBacklog) != 0) {
        // errno is saved first because close may change it.
        int error = errno;
        if (fd >= 0) close(fd);
        dprintf(D_ALWAYS, "SharedPortEndpoint: Failed to create named pipe: %d\n", error);
        return false;
    }
    pipe_handle_ = fd;
    full_name_ = path;
    have_pipe_ = true;
    return true;
}

bool SharedPortEndpoint::StartListener() {
    if (registered_listener_) return true;
    if (!create_pipe()) return false;
    return StartListenerWin32();
}

// Needs a listening socket in pipe_handle_, either made by create_pipe or adopted. From here until
// the thread ends, the thread owns that descriptor and closes it itself.
bool SharedPortEndpoint::StartListenerWin32() {
    dprintf(D_FULLDEBUG, "SharedPortEndpoint: Entered StartListenerWin32.\n");
    if (registered_listener_) return true;
    if (pipe_handle_ < 0) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: no listening socket to start a listener on.\n");
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(kill_lock_);
        stop_ = false;
    }
    // The event is written once, at stop, and never read, so it stays readable. Each later wait of
    // the thread, in the accept loop or in the middle of a client's message, then returns at once.
    thread_wake_ = eventfd(0, EFD_CLOEXEC);
    if (thread_wake_ < 0) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: Failed to create cleanup event: %d\n", errno);
        return false;
    }
    registered_listener_ = true;
    try {
        thread_ = std::thread(&SharedPortEndpoint::listener_main, this);
    } catch (const std::system_error& e) {
        // Without this reset stop_listening would join a thread that never started. The listening
        // socket stays open, so a later call can try again.
        registered_listener_ = false;
        close(thread_wake_);
        thread_wake_ = -1;
        dprintf(D_ALWAYS, "SharedPortEndpoint: Failed to create listener thread: %d\n", e.code().value());
        return false;
    }
    dprintf(D_DAEMONCORE | D_FULLDEBUG,
            "SharedPortEndpoint: StartListenerWin32: Thread spun off, listening on pipes.\n");
    return true;
}

void SharedPortEndpoint::close_inheritable() {
    if (inheritable_to_child_ >= 0) close(inheritable_to_child_);
    inheritable_to_child_ = -1;
}

// Can be called with or without a running thread, and more than once. It leaves the endpoint
// without a pipe, so a later StartListener creates a new one.
void SharedPortEndpoint::stop_listening() {
    dprintf(D_FULLDEBUG, "SharedPortEndpoint: Inside stop listener. m_registered_listener=%d\n",
            registered_listener_ ? 1 : 0);
    close_inheritable();
    if (registered_listener_) {
        {
            std::lock_guard<std::mutex> hold(kill_lock_);
            // The flag must be set before the wake-up is written, because the thread tests the
            // flag right after its wait returns.
            stop_ = true;
        }
        const uint64_t one = 1;
        if (write(thread_wake_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            dprintf(D_ALWAYS, "ERROR: SharedPortEndpoint: cannot wake the listener: %s\n", strerror(errno));
        }
        // The thread sees the flag at its next wait and ends by itself.
        thread_.join();
        // The event can be closed only after the join, since the thread polls it until it ends.
        // The thread has by then closed the listening socket and set pipe_handle_ to -1; the
        // branch below covers a socket that no thread ever served.
        close(thread_wake_);
        thread_wake_ = -1;
    } else if (pipe_handle_ >= 0) {
        close(pipe_handle_);
        pipe_handle_ = -1;
    }
    if (have_pipe_ && !full_name_.empty()) unlink(full_name_.c_str());
    have_pipe_ = false;
    registered_listener_ = false;
    remote_address_.clear();
}

// ---------------------------------------------------------------- the listener thread

bool SharedPortEndpoint::stop_requested() {
    std::lock_guard<std::mutex> hold(kill_lock_);
    return stop_;
}

// Called on the listener thread, which does not log directly: the text gathers here under the
// queue lock until the main thread swaps it out and prints it. A single note is cut at 511
// characters, and further notes are dropped once the limit is passed.
void SharedPortEndpoint::note(const char* format, ...) {
    std::lock_guard<std::mutex> hold(queue_lock_);
    if (notes_.size() > kMaxNotes) return;
    int64_t seconds = 0;
    int32_t micros = 0;
    clock_services().precise(&seconds, &micros);
    struct tm local {};
    clock_services().local_time(seconds, &local);
    char stamp[32];
    // The microseconds are cut to milliseconds, so 123456 is shown as .123.
    snprintf(stamp, sizeof stamp, "\t%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<int>(micros / 1000));
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    notes_ += stamp;
    notes_ += text;
}

// Serves one client at a time, so a slow client delays those waiting in the backlog. The loop ends
// only through the stop flag.
void SharedPortEndpoint::listener_main() {
    const int listen_fd = pipe_handle_;
    for (;;) {
        int ready = wait_for(listen_fd, POLLIN, thread_wake_, -1);
        if (stop_requested()) break;
        if (ready <= 0) continue;
        int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of descriptors and the like: wait a little rather than spin.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) wait_for(-1, 0, thread_wake_, 100);
            continue;
        }
        serve_client(client);
        close(client);
    }
    close(listen_fd);
    pipe_handle_ = -1;
}

// The peer check comes first, then our pid goes out, and only then is the hand-over read. The
// caller closes the client connection on every path; this method owns only the descriptor it
// receives.
void SharedPortEndpoint::serve_client(int client) {
    if (!peer_may_hand_over(client)) {
        note("SharedPortEndpoint: refused a hand-over from a process of another user\n");
        return;
    }
    const int32_t pid = static_cast<int32_t>(getpid());
    if (send(client, &pid, sizeof pid, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof pid)) {
        note("SharedPortEndpoint: could not send pid %u to a client: %s\n", static_cast<unsigned>(pid),
             strerror(errno));
        return;
    }
    note("SharedPortEndpoint: Pipe connected and pid %u sent\n", static_cast<unsigned>(pid));
    unsigned char message[kSharedPortHandOverSize];
    size_t have = 0;
    platform::ReceivedDescriptors got;
    // A stream may deliver the message in pieces, so reading goes on until it is complete. A
    // timeout, a stop, an error or a closed connection ends the loop early, and the short length
    // is caught below.
    while (have < sizeof message) {
        if (wait_for(client, POLLIN, thread_wake_, kHandOverReadMs) <= 0) break;
        ssize_t n = platform::receive_bytes(client, message + have, sizeof message - have, got);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    int32_t tag = 0;
    if (have == sizeof message) memcpy(&tag, message, sizeof tag);
    // A hand-over counts only when the message is complete, carries the right tag and brought
    // exactly one descriptor. Otherwise the received descriptor is closed here, as nobody else
    // knows of it.
    if (have != sizeof message || tag != SHARED_PORT_PASS_SOCK || got.count != 1 || got.truncated) {
        if (got.first >= 0) close(got.first);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(queue_lock_);
        // The queue now owns the descriptor. It must be in place before the wake-up, or the
        // consumer could look and find nothing.
        queue_.push_back(got.first);
    }
    wake_consumer();
}

// Has two ways to reach the main thread: a byte on the wake-up pair once AddListenerToSelector has
// set one up, otherwise pump work on the daemon core. With neither, the descriptor waits in the
// queue.
void SharedPortEndpoint::wake_consumer() {
    int wake = wakeup_fd_;
    if (wake >= 0) {
        const char byte = 'A';
        // EAGAIN means the buffer is full of unread bytes, so the reader will wake anyway and
        // nothing is lost.
        if (send(wake, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 && errno != EAGAIN) {
            note("SharedPortEndpoint: Failed to write to select wakeup: %d\n", errno);
        }
        return;
    }
    if (DaemonCore* dc = daemon_core_instance) {
        // The work item carries its own heap copy of the shared pointer, so the Alive record
        // outlives the endpoint if need be. The helper frees the copy; if the work is refused, it
        // is freed here.
        auto* alive = new std::shared_ptr<Alive>(alive_);
        if (dc->QueuePumpWork(pipe_listener_helper, nullptr, alive) < 0) delete alive;
    }
}

// Runs as pump work, one item for each hand-over announced that way, and so takes one descriptor
// from the queue. When the endpoint is gone, it only frees its copy of the pointer.
void SharedPortEndpoint::pipe_listener_helper(void*, void* data) {
    std::unique_ptr<std::shared_ptr<Alive>> alive(static_cast<std::shared_ptr<Alive>*>(data));
    SharedPortEndpoint* endpoint = (*alive)->endpoint;
    if (!endpoint) return;
    std::string notes;
    {
        std::lock_guard<std::mutex> hold(endpoint->queue_lock_);
        // Swapping keeps the lock short: the listener thread can go on noting while the text is
        // printed.
        notes.swap(endpoint->notes_);
    }
    if (!notes.empty())
        dprintf(D_FULLDEBUG, "SharedPort PipeListenerHelper got messages from Listener thread:\n%s", notes.c_str());
    endpoint->DoListenerAccept(nullptr);
}

// ---------------------------------------------------------------- the main thread's side

size_t SharedPortEndpoint::queued() const {
    std::lock_guard<std::mutex> hold(queue_lock_);
    return queue_.size();
}

// Takes the oldest descriptor from the queue. With a socket passed in, it fills that one and
// leaves it to the caller; with null, it makes a new one and gives it to the received handler. An
// empty queue is logged and changes nothing.
void SharedPortEndpoint::DoListenerAccept(ReliSock* into) {
    dprintf(D_FULLDEBUG, "SharedPortEndpoint: Entered DoListenerAccept Win32 path.\n");
    int fd = -1;
    std::string notes;
    {
        std::lock_guard<std::mutex> hold(queue_lock_);
        if (!queue_.empty()) {
            fd = queue_.front();
            queue_.pop_front();
        }
        notes.swap(notes_);
    }
    if (!notes.empty()) dprintf(D_FULLDEBUG, "SharedPortEndpoint: listener notes:\n%s", notes.c_str());
    if (fd < 0) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: DoListenerAccept: No connections, error.\n");
        return;
    }
    std::unique_ptr<ReliSock> fresh;
    ReliSock* sock = into;
    if (!sock) {
        fresh = std::make_unique<ReliSock>();
        sock = fresh.get();
    }
    // On failure the descriptor is still ours and is closed here. After success the ReliSock holds
    // it, so it must not be closed separately.
    if (!sock->assign_received(fd)) {
        dprintf(D_ALWAYS,
                "SharedPortEndpoint: DoListenerAccept: the handed-over descriptor is not a usable "
                "connection.\n");
        close(fd);
        return;
    }
    sock->connect_succeeded("CONNECT");
    if (into) return;
    if (!received_handler_) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: no command handling for a socket from %s; closing it.\n",
                sock->peer_text());
        return;
    }
    // Ownership passes to the handler with this call. On the return paths above, the unique_ptr
    // deletes the socket instead.
    received_handler_(fresh.release());
}

int SharedPortEndpoint::accept_batch(Stream*) {
    // With a limit of 8 and 3 queued, three are taken and the empty queue ends the loop. With 20
    // queued, eight are taken and 12 stay for a later call.
    for (int accepted = 0; max_accepts_ <= 0 || accepted < max_accepts_; ++accepted) {
        if (queued() == 0) break;
        DoListenerAccept(nullptr);
    }
    return STREAM_KEPT;
}

// Lets a caller that runs its own select loop wait for hand-overs: the read end of a socket pair
// goes into the selector and the listener writes to the other end. May be called only while no
// pair exists.
bool SharedPortEndpoint::AddListenerToSelector(Selector& selector) {
    VARKEL_ASSERT_AS(!wakeup_source_, "SharedPortEndpoint: AddListenerToSelector: Already registered.");
    auto source = std::make_unique<ReliSock>();
    auto destination = std::make_unique<ReliSock>();
    if (!source->make_connected_socket_pair(*destination)) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: AddListenerToSelector: cannot make the wake-up pair.\n");
        return false;
    }
    selector.add_fd(destination->get_file_desc(), Selector::IO_READ);
    wakeup_source_ = std::move(source);
    wakeup_destination_ = std::move(destination);
    // Set only after both ends are stored, because this value switches wake_consumer from pump
    // work to the pair. It is set before the listener starts, so a newly started thread uses the
    // pair from its first hand-over.
    wakeup_fd_ = wakeup_source_->get_file_desc();
    bool started = StartListener();
    if (!started) dprintf(D_ALWAYS, "SharedPortEndpoint: AddListenerToSelector: Failed to start listener.\n");
    // Hand-overs that came before the pair existed must wake the caller too.
    if (queued() > 0) wake_consumer();
    return started;
}

bool SharedPortEndpoint::CheckListenerReady(Selector& selector) {
    VARKEL_ASSERT_AS(wakeup_destination_, "SharedPortEndpoint: CheckListenerReady: Nothing registered.");
    int fd = wakeup_destination_->get_file_desc();
    if (selector.fd_ready(fd, Selector::IO_READ)) {
        char drain[64];
        // The bytes are drained so that the selector does not report the same wake-up again;
        // MSG_DONTWAIT ends the loop once the buffer is empty.
        while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
    }
    // The queue decides, not the bytes: several hand-overs may be read in one drain, and some may
    // have been accepted already.
    return queued() > 0;
}

bool SharedPortEndpoint::RemoveListenerFromSelector(Selector& selector) {
    VARKEL_ASSERT_AS(wakeup_destination_, "SharedPortEndpoint: RemoveListenerFromSelector: Nothing registered.");
    selector.delete_fd(wakeup_destination_->get_file_desc(), Selector::IO_READ);
    return true;
}

// ---------------------------------------------------------------- hand-over to a child

bool SharedPortEndpoint::serialize(std::string& into) {
    into += full_name_;
    into += "*";
    if (inheritable_to_child_ >= 0) {
        dprintf(D_ALWAYS, "SharedPortEndpoint::serialize called when inheritable_to_child already has a value\n");
        close_inheritable();
    }
    int listen_fd = pipe_handle_;
    // dup gives a descriptor without close-on-exec: the child inherits it.
    inheritable_to_child_ = listen_fd >= 0 ? dup(listen_fd) : -1;
    if (inheritable_to_child_ < 0) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: Failed to duplicate named pipe for inheritance.\n");
        return false;
    }
    into += std::to_string(inheritable_to_child_);
    into += "*";
    return true;
}

// Takes over a parent's listening socket and returns the text behind its part, or null. For
// "/run/d/12_ab*7*more" the name is "/run/d/12_ab", the descriptor 7, the directory "/run/d", the
// id "12_ab", and the result points at "more".
const char* SharedPortEndpoint::adopt_serialized(const char* text) {
    const char* star = text ? strchr(text, '*') : nullptr;
    auto refuse = [text](const char* at, const char* why) -> const char* {
        dprintf(D_ALWAYS, "Failed to parse serialized shared-port information at offset %d: '%s' (%s)\n",
                static_cast<int>(at && text ? at - text : 0), text ? text : "(null)", why);
        return nullptr;
    };
    if (!star) return refuse(text, "no name");
    std::string name(text, star);
    const char* number = star + 1;
    int fd = -1;
    auto parsed = std::from_chars(number, number + strlen(number), fd);
    // The number must be followed directly by a star. Text that ends after the digits stops at the
    // terminating zero and is refused, as is a number too large for an int.
    if (parsed.ec != std::errc() || *parsed.ptr != '*' || fd < 0) return refuse(number, "no descriptor");
    const char* rest = parsed.ptr + 1;
    size_t slash = name.find_last_of("/\\");
    std::string id = slash == std::string::npos ? name : name.substr(slash + 1);
    if (id.empty() || !shared_port_id_is_legal(id.c_str())) return refuse(text, "bad id");
    int accepting = 0;
    socklen_t length = sizeof accepting;
    // The number is only a claim until checked: it must name a stream socket on which listen has
    // been called, or accept would fail in the thread.
    if (platform::socket_type(fd) != SOCK_STREAM ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || !accepting) {
        return refuse(number, "not a listening socket");
    }
    // The descriptor came in without close-on-exec; setting it back keeps later children from
    // inheriting the listener by accident.
    platform::set_descriptor_inheritable(fd, false);
    local_id_ = id;
    socket_dir_ = slash == std::string::npos ? std::string() : name.substr(0, slash);
    full_name_ = name;
    pipe_handle_ = fd;
    // Marks the pipe as present, so StartListener skips the directory check and the bind and goes
    // straight to the thread.
    have_pipe_ = true;
    if (!StartListener()) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: cannot listen on the endpoint taken from the parent.\n");
        return nullptr;
    }
    return rest;
}

// ---------------------------------------------------------------- addresses

bool SharedPortEndpoint::change_pipe_owner(int) { return false; }

// Built once and then kept. The port is 0 because the endpoint has no TCP port of its own; the
// shared port name is what tells it apart. Null without a pipe.
const char* SharedPortEndpoint::local_address() {
    if (!have_pipe_) return nullptr;
    if (local_address_.empty()) {
        Sinful contact;
        contact.setPortText("0");
        const char* host = local_ipv4_text();
        contact.setHostText(host ? host : "127.0.0.1");
        contact.setSharedPortName(local_id_.c_str());
        std::string alias;
        if (param_get_string(alias, "HOST_ALIAS") && !alias.empty()) contact.setAliasText(alias.c_str());
        if (contact.asText()) local_address_ = contact.asText();
    }
    return local_address_.empty() ? nullptr : local_address_.c_str();
}

// Reads the shared port server's record from a file and derives our addresses from it. The
// failures that return early leave remote_address_ as it was, so an address found before stays in
// use.
bool SharedPortEndpoint::InitRemoteAddress() {
    std::string path;
    if (!param_get_string(path, "SHARED_PORT_DAEMON_AD_FILE") || path.empty()) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: SHARED_PORT_DAEMON_AD_FILE must be defined\n");
        return false;
    }
    FILE* file = fopen(path.c_str(), "r");
    if (!file) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: failed to open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    int at_end = 0, error = 0, empty = 0;
    compat_lodax::Lodax record(file, "[lodax-delimiter]", at_end, error, empty);
    fclose(file);
    if (error) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: failed to read ad from %s.\n", path.c_str());
        return false;
    }
    std::string address_text;
    if (!record.LookupString("MyAddress", address_text)) {
        dprintf(D_ALWAYS, "SharedPortEndpoint: failed to find %s in ad from %s.\n", "MyAddress", path.c_str());
        return false;
    }
    Sinful main_address(address_text.c_str());
    main_address.setSharedPortName(local_id_.c_str());
    std::string private_text;
    // The id must go into the nested private address too, or a peer using that one would not name
    // this endpoint.
    if (const char* priv = main_address.privateAddress()) {
        Sinful private_address(priv);
        private_address.setSharedPortName(local_id_.c_str());
        if (private_address.asText()) private_text = private_address.asText();
        main_address.setPrivateAddress(private_text.c_str());
    }
    std::string list;
    if (record.LookupString("SharedPortCommandSinfuls", list)) {
        remote_addresses_.clear();
        size_t at = 0;
        // Splits at spaces, commas and tabs. For "A, B" the piece 0 to 1 gives A, the empty piece
        // at 2 is skipped, and 3 to 4 gives B.
        while (at < list.size()) {
            size_t end = list.find_first_of(" ,\t", at);
            if (end == std::string::npos) end = list.size();
            if (end > at) {
                Sinful item(list.substr(at, end - at).c_str());
                item.setSharedPortName(local_id_.c_str());
                if (!private_text.empty()) item.setPrivateAddress(private_text.c_str());
                remote_addresses_.push_back(item);
            }
            at = end + 1;
        }
    }
    remote_address_ = main_address.asText() ? main_address.asText() : "";
    return !remote_address_.empty();
}

// Both a timer handler and a direct call. Each run sets up the next one: a later refresh after
// success, a quicker retry after failure, and none when the daemon core is gone.
void SharedPortEndpoint::RetryInitRemoteAddress() {
    // The timer that led here has fired and is used up, so its id must not be cancelled later.
    retry_timer_ = -1;
    const std::string previous = remote_address_;
    bool found = InitRemoteAddress();
    // Without a running listener no further timer is set, so the chain ends after a stop. An
    // address found above is still kept.
    if (!registered_listener_) return;
    DaemonCore* dc = daemon_core_instance;
    if (found) {
        if (dc) {
            unsigned delay = kRemoteRefreshSeconds + random_period_jitter(kRemoteRefreshJitter);
            retry_timer_ =
                dc->Register_Timer(delay, static_cast<TimerHandlerMethod>(&SharedPortEndpoint::RetryInitRemoteAddress),
                                   "SharedPortEndpoint::RetryInitRemoteAddress", this);
            // The callback runs only when the text differs, which includes the first success,
            // where the previous text was empty.
            if (previous != remote_address_ && contact_changed_) contact_changed_();
        }
    } else if (dc) {
        dprintf(D_ALWAYS,
                "SharedPortEndpoint: did not successfully find SharedPortServer address. Will retry in %ds.\n",
                kRemoteRetrySeconds);
        retry_timer_ = dc->Register_Timer(kRemoteRetrySeconds,
                                          static_cast<TimerHandlerMethod>(&SharedPortEndpoint::RetryInitRemoteAddress),
                                          "SharedPortEndpoint::RetryInitRemoteAddress", this);
    } else {
        dprintf(D_ALWAYS, "SharedPortEndpoint: did not successfully find SharedPortServer address.\n");
    }
}

// The pending timer is cancelled first; otherwise the lookup below would start a second chain of
// timers beside it.
void SharedPortEndpoint::reload_remote_address() {
    if (daemon_core_instance && retry_timer_ != -1) {
        daemon_core_instance->Cancel_TimerCallback(retry_timer_);
        retry_timer_ = -1;
    }
    RetryInitRemoteAddress();
}

// Looks the address up on first use. While a timer is pending it does not read the file again, so
// repeated calls after a failure just return null until the retry. The pointer holds only until
// the address next changes.
const char* SharedPortEndpoint::remote_address() {
    if (!have_pipe_) return nullptr;
    if (remote_address_.empty() && retry_timer_ == -1) RetryInitRemoteAddress();
    return remote_address_.empty() ? nullptr : remote_address_.c_str();
}

// The lookup depends on the main address, not on the list, so an empty list with a known address
// is returned as it is. A record without a list leaves the earlier entries in place.
const std::vector<Sinful>& SharedPortEndpoint::remote_addresses() {
    if (remote_address_.empty() && retry_timer_ == -1) RetryInitRemoteAddress();
    return remote_addresses_;
}
