// A wait for a peer's answer made by a caller that may hold a lock other
// threads need before that peer can answer.  A command start that waits for
// a daemon's first word is one: the daemon may be serving another thread of
// the same process, one session at a time, and that thread needs the
// caller's lock to send its next step.
//
// An embedding interpreter that serialises the library under one lock
// installs a hook that runs the wait outside that lock; without one the wait
// simply runs.  Other threads may use the library while the wait lasts, so
// the hook runs only inside a PeerWaitAsideScope, which a caller opens
// around an exchange that keeps its state to itself; the library code that
// waits looks up again, after the wait, whatever it found in shared state
// (a session cache entry) before it.
#ifndef VARKEL_IO_MESSAGING_PEER_WAIT_H
#define VARKEL_IO_MESSAGING_PEER_WAIT_H

enum class PeerWait { kReady, kTimedOut, kInterrupted, kFailed };

// Runs wait(data) outside the caller's lock and answers what it answered.
using PeerWaitAside = PeerWait (*)(PeerWait (*wait)(void* data), void* data);
// Answers the hook it replaces; null puts back the plain wait.
PeerWaitAside set_peer_wait_aside_hook(PeerWaitAside hook);

// While one lives on this thread, waits run through the hook.
class PeerWaitAsideScope {
public:
    PeerWaitAsideScope();
    ~PeerWaitAsideScope();
    PeerWaitAsideScope(const PeerWaitAsideScope&) = delete;
    PeerWaitAsideScope& operator=(const PeerWaitAsideScope&) = delete;
};

// While one lives on this thread, a blocking socket read (varkel_read) that
// has to wait for its bytes waits through wait_readable_aside, so inside a
// scope outside the caller's lock.  For an exchange that keeps its state
// to itself (a command start, an authentication handshake, a sandbox
// transfer) and whose every read may wait for a daemon that serves another
// thread of this process first; what it holds of shared state it finds
// again after each wait.
class PeerReadsAside {
public:
    PeerReadsAside();
    ~PeerReadsAside();
    PeerReadsAside(const PeerReadsAside&) = delete;
    PeerReadsAside& operator=(const PeerReadsAside&) = delete;
};
bool peer_reads_aside();

// Waits, outside the caller's lock within a scope, until the descriptor has something to
// read or its peer closed it: at most `seconds` (0 waits without limit),
// ended early by the selector's interrupt check (Ctrl-C).
PeerWait wait_readable_aside(int fd, int seconds);

#endif
