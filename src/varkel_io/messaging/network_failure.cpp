// The thread's last network failure; see network_failure.h.
#include "varkel_io/messaging/network_failure.h"

namespace {

// Keeps one failure notice per thread, so threads never see each other's failures and no lock is
// needed. Noting a failure overwrites the previous one; clearing only lowers `present`.
struct Notice {
    bool present = false;
    NetworkFailure failure;
};

Notice& thread_notice() {
    thread_local Notice notice;
    return notice;
}

}  // namespace

std::string NetworkFailure::text() const {
    std::string out = operation;
    const char* joint = operation == "read"                              ? " from "
                        : operation == "connect" || operation == "write" ? " to "
                                                                         : " with ";
    // An empty peer drops the joining word too, and an empty cause the colon.
    if (!peer.empty()) out += joint + peer;
    if (!cause.empty()) out += ": " + cause;
    return out;
}

void note_network_failure(const char* operation, const char* peer, const std::string& cause) {
    Notice& notice = thread_notice();
    notice.present = true;
    // A null pointer becomes empty text, since a `std::string` cannot be assigned from null.
    notice.failure.operation = operation ? operation : "";
    notice.failure.peer = peer ? peer : "";
    notice.failure.cause = cause;
}

// The pointer refers to the thread's own notice, so a later failure changes what it shows.
const NetworkFailure* last_network_failure() {
    const Notice& notice = thread_notice();
    return notice.present ? &notice.failure : nullptr;
}

void clear_network_failure() { thread_notice().present = false; }
