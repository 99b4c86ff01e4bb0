// ReliSock: proxy delegation over the stream (see stream_delegation.h).
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/seam.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/stream_delegation.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/process/setenv.h"

// Moves a delegated proxy credential across a ReliSock, leaving the credential work to a
// replaceable table of functions. Sender and receiver each flush the stream, run the table's
// function and flush again. The table does its own exchange through relisock_gsi_get and
// relisock_gsi_put, which carry each token as one message on the same socket. Receiving has two
// halves, and the state between them can go back to the caller, who then completes it with
// get_x509_delegation_finish. Until a table is installed, a default one makes each delegation fail
// with the text below.
const char kStreamDelegationUnsupportedText[] = "This version of Varkel doesn't support GSI security";

namespace {

// Returning -1 takes the callers through their ordinary failure path, so they need no check for a
// missing table.
int unsupported_send(const char*, time_t, time_t*, StreamDelegation::ReadToken, void*, StreamDelegation::WriteToken,
                     void*) {
    return -1;
}
int unsupported_receive(const char*, StreamDelegation::ReadToken, void*, StreamDelegation::WriteToken, void*, void**) {
    return -1;
}
int unsupported_finish(StreamDelegation::ReadToken, void*, void*) { return -1; }
const char* unsupported_text() { return kStreamDelegationUnsupportedText; }

constexpr StreamDelegation kUnsupported{unsupported_send, unsupported_receive, unsupported_finish, unsupported_text};

Seam<StreamDelegation>& installed_delegation() {
    // Built on first use, so the table can be installed from another file's static initialisation,
    // whatever the order.
    static Seam<StreamDelegation> table(kUnsupported);
    return table;
}

// Read by nothing else; kept as the delegation protocol keeps them.
size_t g_last_put_size = 0;
// Both sizes are shared by the whole process and change only after a complete token, so a failed
// transfer leaves the previous value.
size_t g_last_get_size = 0;

}  // namespace

const StreamDelegation& stream_delegation_services() { return installed_delegation().get(); }

StreamDelegation set_stream_delegation_services(const StreamDelegation& table) {
    return installed_delegation().set(table);
}

void reset_stream_delegation_services() { installed_delegation().reset(); }

size_t relisock_gsi_last_put_size() { return g_last_put_size; }
size_t relisock_gsi_last_get_size() { return g_last_get_size; }

// Sends the length as 64 bits, then the bytes, then the end of the message: a 5-byte token is the
// number 5 and five bytes. An empty token is the length alone. The peer pointer must be a
// ReliSock, as the cast cannot check it.
int relisock_gsi_put(void* peer, void* buffer, size_t size) {
    auto* sock = static_cast<ReliSock*>(peer);
    sock->encode();
    uint64_t length = size;
    bool ok = true;
    if (!sock->code(length)) {
        dprintf(D_ALWAYS, "failure sending size (%lu) over sock\n", static_cast<unsigned long>(size));
        ok = false;
    } else if (size > 0 && sock->code_bytes(buffer, static_cast<int>(size)) != static_cast<int>(size)) {
        dprintf(D_ALWAYS, "failure sending data (%lu bytes) over sock\n", static_cast<unsigned long>(size));
        ok = false;
    } else if (!sock->end_of_message()) {
        ok = false;
    }
    if (!ok) {
        dprintf(D_ALWAYS, "relisock_gsi_put (write to socket) failure\n");
        return -1;
    }
    g_last_put_size = size;
    return 0;
}

// Reads what relisock_gsi_put writes. On success the caller owns the malloc'd buffer, which is
// null for an empty token; on failure the buffer is freed and both outputs are cleared.
int relisock_gsi_get(void* peer, void** buffer, size_t* size) {
    auto* sock = static_cast<ReliSock*>(peer);
    sock->decode();
    *buffer = nullptr;
    uint64_t length = 0;
    bool ok = sock->code(length) != 0;
    // A token is a handshake message: a peer announcing one larger than a
    // message may hold is refused before anything is allocated.
    if (ok && length > static_cast<uint64_t>(INT32_MAX)) ok = false;
    if (ok && length > 0) {
        *buffer = malloc(static_cast<size_t>(length));
        if (!*buffer) {
            dprintf(D_ALWAYS, "malloc failure relisock_gsi_get\n");
            ok = false;
        } else if (sock->code_bytes(*buffer, static_cast<int>(length)) != static_cast<int>(length)) {
            ok = false;
        }
    }
    // The message must end right after the token, or the next read would start in the wrong place.
    if (ok && !sock->end_of_message()) ok = false;
    if (!ok) {
        dprintf(D_ALWAYS, "relisock_gsi_get (read from socket) failure\n");
        free(*buffer);
        *buffer = nullptr;
        *size = 0;
        return -1;
    }
    *size = static_cast<size_t>(length);
    g_last_get_size = *size;
    return 0;
}

// Returns 0 when the proxy was delegated and -1 otherwise. The reported size is 0 on success,
// since the tokens are not counted.
int ReliSock::put_x509_delegation(int64_t* size, const char* proxy_path, time_t expiration, time_t* result_expiration) {
    const int direction = _coding;
    if (!prepare_for_nobuffering(stream_unknown) || !end_of_message()) {
        dprintf(D_ALWAYS, "ReliSock::put_x509_delegation(): failed to flush buffers\n");
        return -1;
    }
    const StreamDelegation& table = stream_delegation_services();
    if (table.send(proxy_path, expiration, result_expiration, relisock_gsi_get, this, relisock_gsi_put, this) != 0) {
        dprintf(D_ALWAYS, "ReliSock::put_x509_delegation(): delegation failed: %s\n", table.error_text());
        return -1;
    }
    // The token callbacks switch the stream between encode and decode, so the caller's direction
    // must be back before the closing flush, which depends on it.
    _coding = direction;
    if (!prepare_for_nobuffering(stream_unknown) || !end_of_message()) {
        dprintf(D_ALWAYS, "ReliSock::put_x509_delegation(): failed to flush buffers afterwards\n");
        return -1;
    }
    if (size) *size = 0;
    return 0;
}

// Returns 0 when complete, 1 when the caller got the pending state and must finish later, and 2 on
// failure.
int ReliSock::get_x509_delegation(const char* destination, bool flush, void** state) {
    const int direction = _coding;
    if (!prepare_for_nobuffering(stream_unknown) || !end_of_message()) {
        dprintf(D_ALWAYS, "ReliSock::get_x509_delegation(): failed to flush buffers\n");
        return 2;
    }
    const StreamDelegation& table = stream_delegation_services();
    void* pending = nullptr;
    int rc = table.receive(destination, relisock_gsi_get, this, relisock_gsi_put, this, &pending);
    if (rc == -1) {
        dprintf(D_ALWAYS, "ReliSock::get_x509_delegation(): delegation failed: %s\n", table.error_text());
        return 2;
    }
    // The receive step should stop halfway and leave the rest to finish, so a 0, meaning already
    // complete, is refused here, as -1 is.
    if (rc == 0) {
        dprintf(D_ALWAYS, "Programmer error: x509_receive_delegation completed unexpectedy.\n");
        return 2;
    }
    _coding = direction;
    // Handing the state out lets the caller do other work before the last token arrives; without a
    // state pointer both halves run in this call.
    if (state) {
        *state = pending;
        return 1;
    }
    return get_x509_delegation_finish(destination, flush, pending);
}

int ReliSock::get_x509_delegation_finish(const char* destination, bool flush, void* state) {
    // Taken afresh, because this half may run in a later call, when the stream's direction can
    // differ from the first half's.
    const int direction = _coding;
    const StreamDelegation& table = stream_delegation_services();
    if (table.finish(relisock_gsi_get, this, state) != 0) {
        dprintf(D_ALWAYS, "ReliSock::get_x509_delegation_finish(): delegation failed to complete: %s\n",
                table.error_text());
        return 2;
    }
    if (flush) {
        // The table writes the file itself and returns no descriptor, so it is opened again by
        // path to push its data to disk.
        int fd = safe_open_file(destination, SAFE_O_WRONLY);
        if (fd < 0 || timed_fsync(fd) != 0) {
            dprintf(D_ALWAYS, "ReliSock::get_x509_delegation(): open/fsync failed, errno=%d (%s)\n", errno,
                    strerror(errno));
        }
        if (fd >= 0) ::close(fd);
    }
    _coding = direction;
    if (!prepare_for_nobuffering(stream_unknown) || !end_of_message()) {
        dprintf(D_ALWAYS, "ReliSock::get_x509_delegation(): failed to flush buffers afterwards\n");
        return 2;
    }
    return 0;
}
