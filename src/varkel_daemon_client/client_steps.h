// ClientSteps: how a client exchange runs its steps.  A caller that shares
// the library among threads wraps each step in its own locks (the Python
// module lets other threads run while a step waits for a peer, and holds
// the library's critical section while a step reads the configuration); by
// default each step simply runs.
//
// The exchanges that take one call every step that touches the library or
// a peer through it, and nothing else: the caller's own work between steps
// (converting its arguments, raising its errors) runs outside them.  A
// step is never nested in another.
#ifndef VARKEL_DAEMON_CLIENT_CLIENT_STEPS_H
#define VARKEL_DAEMON_CLIENT_CLIENT_STEPS_H

#include <functional>
#include <string>

class ClientSteps {
public:
    virtual ~ClientSteps() = default;
    // A short step in the caller's own turn: reading the configuration or
    // a daemon's address file, or a message sent without waiting for an
    // answer.
    virtual bool quick(const std::function<bool()>& step) { return step(); }
    // A step that may wait for a peer: connecting, a command start, a send
    // that the peer must read, reading a reply.
    virtual bool waiting(const std::function<bool()>& step) { return step(); }
};

// How a client exchange that fails only one way ended; `text` says why it
// failed.
struct ExchangeResult {
    enum Kind { kDone, kFailed };
    Kind kind = kDone;
    std::string text;

    bool ok() const { return kind == kDone; }
};

#endif
