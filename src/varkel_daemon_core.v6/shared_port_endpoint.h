// SharedPortEndpoint: the receiving side of the shared port.  A daemon
// behind this host's shared port listens on a local stream socket named by
// its shared-port id in the socket directory (DAEMON_SOCKET_DIR, created
// mode 0700 when missing); the shared-port server, or a local client, hands
// it connections there (shared_port_client.h has the message).  A listener
// thread takes the hand-overs and queues the received descriptors; the main
// thread turns them into connected ReliSocks, either through the daemon
// framework's pump work or, for a caller without a framework, through a
// wake-up socket pair it waits on with a Selector.  The endpoint also works
// out the daemon's contact addresses behind the shared port, and can be
// handed to a child process as "path*fd*".
//
// Invariants:
// - the listener thread touches only the queue and its notes (queue lock),
//   the stop flag (kill lock) and the listening descriptor, which it closes
//   when it ends; it never logs, never takes the framework's big lock, and
//   never holds the queue lock while waiting for anything;
// - a hand-over is taken only from a peer running as this process's user
//   or as root (the socket's peer credentials);
// - stopping sets the stop flag and wakes the thread, which then ends by
//   itself; nothing is killed;
// - outside input (a serialized form from a parent, a peer's message, an
//   unset or unusable setting) fails the call or is dropped and logged; it
//   never ends the process;
// - the endpoint removes its socket file when it stops, unless it was told
//   to forget the name because a child took the endpoint over.
#ifndef VARKEL_DAEMON_CORE_SHARED_PORT_ENDPOINT_H
#define VARKEL_DAEMON_CORE_SHARED_PORT_ENDPOINT_H

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varkel_daemon_core.v6/service.h"

class ReliSock;
class Selector;
class Sinful;

class SharedPortEndpoint : public Service {
public:
    // A null id: "<pid>_<4 hex digits>" for the first endpoint this process
    // names, then the same with "_1", "_2", ...
    explicit SharedPortEndpoint(const char* id = nullptr);
    ~SharedPortEndpoint() override;
    SharedPortEndpoint(const SharedPortEndpoint&) = delete;
    SharedPortEndpoint& operator=(const SharedPortEndpoint&) = delete;

    // Whether this process should use the shared port; `reason` (may be
    // null) says why not.
    static bool use_shared_port(std::string* reason);

    // Reads the socket directory (restarting a listening endpoint whose
    // directory changed) and the accepts per cycle.
    void reconfig();
    // Creates the listening socket; false (logged) when it cannot be made.
    bool create_pipe();
    // The listening socket and its thread; true when the thread runs.
    bool StartListener();
    bool StartListenerWin32();
    // Ends the thread, closes the listening socket and removes its file.
    void stop_listening();

    // Waiting for hand-overs without a framework: the wake-up socket joins
    // the selector, and the thread starts.
    bool AddListenerToSelector(Selector& selector);
    // Whether a hand-over waits (the wake-up bytes are consumed).
    bool CheckListenerReady(Selector& selector);
    bool RemoveListenerFromSelector(Selector& selector);

    // The oldest queued hand-over as a connected socket: into `into` when
    // given, else a new socket for the received-socket handler.
    void DoListenerAccept(ReliSock* into = nullptr);
    // Accepts what is queued, at most the accepts per cycle; STREAM_KEPT.
    int accept_batch(Stream* ready);
    // Where new sockets of DoListenerAccept go (the framework's command
    // handling); without one they are logged and closed.
    void set_received_socket_handler(std::function<void(ReliSock*)> handler) { received_handler_ = std::move(handler); }
    // Called when the daemon's address behind the shared port changed.
    void set_contact_changed_callback(std::function<void()> callback) { contact_changed_ = std::move(callback); }

    // Appends "path*fd*" with an inheritable duplicate of the listening
    // socket; false (logged) when it cannot be duplicated or nothing listens.
    bool serialize(std::string& into);
    // The duplicate the last serialize made for a child (-1: none).
    int inheritable_descriptor() const { return inheritable_to_child_; }
    // Takes over an endpoint serialized by the parent and starts listening;
    // the text after the endpoint's part, or null (logged) for text that
    // does not parse or a descriptor that is not a listening local socket.
    const char* adopt_serialized(const char* text);

    // Contact strings; null when not listening (and, remote, when the
    // shared-port server's address is unknown).
    const char* local_address();
    const char* remote_address();
    const std::vector<Sinful>& remote_addresses();
    void reload_remote_address();
    void clear_remote_address() { remote_address_.clear(); }

    const char* shared_port_id() const { return local_id_.c_str(); }
    const char* pipe_name() const { return full_name_.c_str(); }
    const char* socket_dir() const { return socket_dir_.c_str(); }
    void forget_pipe_name() { full_name_.clear(); }
    // Not supported here: false, nothing changes.
    bool change_pipe_owner(int priv_state);

    bool listening() const { return have_pipe_; }
    bool thread_running() const { return registered_listener_; }
    int max_accepts() const { return max_accepts_; }
    // Hand-overs received and not yet accepted.
    size_t queued() const;

private:
    struct Alive;
    void listener_main();
    void serve_client(int client);
    void wake_consumer();
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool stop_requested();
    static void pipe_listener_helper(void* object, void* data);
    void RetryInitRemoteAddress();
    bool InitRemoteAddress();
    void close_inheritable();

    bool have_pipe_ = false;
    bool registered_listener_ = false;
    bool id_failed_ = false;
    std::string socket_dir_;
    std::string full_name_;
    std::string local_id_;
    std::string remote_address_;
    std::vector<Sinful> remote_addresses_;
    std::string local_address_;
    int retry_timer_ = -1;
    int max_accepts_ = 8;

    mutable std::mutex queue_lock_;
    std::deque<int> queue_;
    std::string notes_;
    std::mutex kill_lock_;
    bool stop_ = false;

    std::atomic<int> pipe_handle_{-1};
    int inheritable_to_child_ = -1;
    // Ends the thread's waits when stopping.
    int thread_wake_ = -1;
    std::thread thread_;
    std::unique_ptr<ReliSock> wakeup_source_;
    std::unique_ptr<ReliSock> wakeup_destination_;
    std::atomic<int> wakeup_fd_{-1};
    std::shared_ptr<Alive> alive_;
    std::function<void(ReliSock*)> received_handler_;
    std::function<void()> contact_changed_;
};

#endif
