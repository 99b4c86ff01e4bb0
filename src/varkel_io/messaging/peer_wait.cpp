// Waits for a peer outside the caller's lock (see the header).
#include "varkel_io/messaging/peer_wait.h"

#include <cerrno>

#include "platform/seam.h"
#include "varkel_io/messaging/selector.h"

namespace {

// Waits for a descriptor to become readable, directly or through a replaceable hook, depending on
// a per-thread count of open scopes; a second per-thread count only answers whether reads should
// wait this way.
PeerWait run_in_place(PeerWait (*wait)(void*), void* data) { return wait(data); }

Seam<PeerWaitAside> g_aside(run_in_place);
// A count, not a flag, so closing an inner nested scope leaves the outer one in force.
thread_local int t_scopes = 0;
thread_local int t_reads_aside = 0;

struct ReadableWait {
    int fd;
    int seconds;
};

PeerWait wait_readable(void* data) {
    const auto* wanted = static_cast<const ReadableWait*>(data);
    Selector selector;
    selector.add_fd(wanted->fd, Selector::IO_READ);
    // A negative value, like 0, sets no limit.
    if (wanted->seconds > 0) selector.set_wait(wanted->seconds);
    selector.execute();
    if (selector.any_ready()) return PeerWait::kReady;
    if (selector.expired()) return PeerWait::kTimedOut;
    return selector.last_error() == EINTR ? PeerWait::kInterrupted : PeerWait::kFailed;
}

}  // namespace

// Null is stored as run_in_place, so the waiting code calls the hook unchecked.
PeerWaitAside set_peer_wait_aside_hook(PeerWaitAside hook) { return g_aside.set(hook ? hook : run_in_place); }

PeerWaitAsideScope::PeerWaitAsideScope() { ++t_scopes; }
PeerWaitAsideScope::~PeerWaitAsideScope() { --t_scopes; }

PeerReadsAside::PeerReadsAside() { ++t_reads_aside; }
PeerReadsAside::~PeerReadsAside() { --t_reads_aside; }
bool peer_reads_aside() { return t_reads_aside > 0; }

PeerWait wait_readable_aside(int fd, int seconds) {
    // Lives on this stack, so a hook must finish the wait before returning.
    ReadableWait wanted{fd, seconds};
    if (t_scopes == 0) return wait_readable(&wanted);
    return g_aside.get()(wait_readable, &wanted);
}
