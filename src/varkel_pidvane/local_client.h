// LocalClient: the transport to the process-family daemon: one connection
// per request over its named pipe (an AF_UNIX socket here, see
// platform/local_pipe.h), opened and written whole, the reply read in exact
// counts, then closed.
//
// Invariants: set up once before any other use; at most one connection is
// open, from open_and_send to close_connection (or a failed transfer, which
// closes it); the destructor leaves no descriptor behind.
#ifndef VARKEL_PIDVANE_LOCAL_CLIENT_H
#define VARKEL_PIDVANE_LOCAL_CLIENT_H

class LocalClient {
public:
    LocalClient() = default;
    ~LocalClient();
    LocalClient(const LocalClient&) = delete;
    LocalClient& operator=(const LocalClient&) = delete;

    bool setup(const char* address);
    // Opens a connection (waiting while the pipe is busy, up to
    // PIDVANE_BUSY_TIMEOUT seconds) and writes the whole request.
    bool open_and_send(const void* buffer, int length);
    // Exactly `length` bytes of reply; a failure closes the connection.
    bool read_reply(void* buffer, int length);
    void close_connection();

    // Whether a connection is open now; for tests.
    bool connected() const { return m_pipe != kNoPipe; }

private:
    static constexpr int kNoPipe = -1;
    bool m_initialized = false;
    char* m_pipe_addr = nullptr;
    int m_pipe = kNoPipe;
};

#endif
