// StartCommandHooks: what starting a command needs of the daemon framework,
// as an interface the framework fills in.  The security library sits below
// the framework, so it never calls it directly: a non-blocking start
// registers its stream here and resumes when the handler runs, a UDP start
// counts its pending TCP session here, and a start to this very process
// learns its own contact string and cookie here.
//
// Invariants: no hooks installed means no framework runs, and only blocking
// starts are possible; the hooks are process-wide, installed once by the
// framework (or a test) and used by one thread at a time.
#ifndef VARKEL_IO_SECURITY_START_COMMAND_HOOKS_H
#define VARKEL_IO_SECURITY_START_COMMAND_HOOKS_H

#include <functional>

class Stream;

class StartCommandHooks {
public:
    // The answer of a socket handler that keeps the stream.
    static constexpr int kStreamKept = 100;
    using SocketHandler = std::function<int(Stream*)>;

    virtual ~StartCommandHooks();
    // Calls the handler once the stream is readable (or connected); a
    // negative result refuses the registration.  The handler cancels its
    // own registration while it runs, so the framework calls a copy of it.
    // The handler answers kStreamKept: the stream stays the caller's.
    virtual int registerSocket(Stream* stream, const char* description, SocketHandler handler,
                               const char* handler_description) = 0;
    virtual void cancelSocket(Stream* stream) = 0;
    // Sockets that will be registered soon, counted with the registered ones.
    virtual void incrementPendingSockets() = 0;
    virtual void decrementPendingSockets() = 0;
    // This process's own command address; null when it has none.
    virtual const char* ownContact() = 0;
    // The cookie that lets this process talk to itself; null when none.
    virtual const char* cookie() = 0;
};

// Null when no framework runs.
StartCommandHooks* start_command_hooks();
// Installs the hooks (null uninstalls); returns the previous ones.
StartCommandHooks* set_start_command_hooks(StartCommandHooks* hooks);

#endif
