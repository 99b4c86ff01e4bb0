// The last network failure of the calling thread: which peer, what the
// socket was doing (connect, read, write, authenticate) and why (connection
// refused, timed out after N s, ...).  The debug log has always said this;
// the notice keeps it for the caller that reports the failure to a user who
// has no debug log open (the Python module adds it to the exception it
// raises).  One per thread, replaced by each later failure; nothing here
// changes what any operation returns.
#ifndef VARKEL_IO_NETWORK_FAILURE_H
#define VARKEL_IO_NETWORK_FAILURE_H

#include <string>

struct NetworkFailure {
    std::string operation;
    std::string peer;
    std::string cause;

    // "connect to <peer>: connection refused"
    std::string text() const;
};

void note_network_failure(const char* operation, const char* peer, const std::string& cause);
// The thread's last failure since it was last cleared, or null.
const NetworkFailure* last_network_failure();
void clear_network_failure();

#endif
