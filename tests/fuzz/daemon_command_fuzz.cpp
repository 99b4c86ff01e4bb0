// Fuzz target: the command server reading a client's request.  The first
// byte chooses the daemon's set-up (an unregistered-command handler, with
// or without DC_AUTHENTICATE; a cookie; a shared-port loopback
// connection); the rest is every byte the client writes on a loopback
// connection, framing included, before it stops writing.  The protocol
// must finish with the client's bytes alone: refuse or serve the command,
// never crash, read past a message, keep waiting on a peer that has
// stopped, or leave its socket behind (the server end is deleted once).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon_fuzz_setup.h"
#include "fuzz_support.h"
#include "varkel_io/messaging/reli_sock.h"

namespace {

class Unregistered : public Service {
public:
    int take(int, Stream* stream) { return read_payload(this, 0, stream); }
};

// The daemon every input shares: its commands, the clock and the
// security settings are made once a process; what an input may change is
// put back before the next (start_input).
void set_up_once() {
    daemon_fuzz_set_up_once([](DaemonCore& dc) {
        dc.Register_CommandHandler(1001, "ECHO", read_payload, "read_payload");
        dc.Register_CommandHandler(1002, "MAPPED_ONLY", read_payload, "read_payload", nullptr, ALLOW, 0, true);
        dc.Register_CommandHandler(1003, "CONFIG_CMD", read_payload, "read_payload", nullptr, CONFIG_PERM);
    });
}

// What the first byte chooses, on the daemon as a fresh one would be.
void start_input(uint8_t mode, Unregistered& unregistered) {
    g_daemon_now = 1700000000;
    g_server_deleted = 0;
    DaemonCore* dc = daemon_core_instance;
    dc->Cancel_UnregisteredCommandHandler();
    if (mode & 1) {
        dc->Register_UnregisteredCommandHandler(static_cast<CommandHandlerMethod>(&Unregistered::take), "take",
                                                &unregistered, (mode & 2) != 0);
    }
    // Twice: no cookie, and no earlier one either.
    dc->set_cookie(0, nullptr);
    dc->set_cookie(0, nullptr);
    if (mode & 4) {
        const unsigned char cookie[] = "0123456789abcdef";
        dc->set_cookie(16, cookie);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    set_up_once();
    const uint8_t mode = data[0];
    static Unregistered unregistered;
    start_input(mode, unregistered);
    {
        ReliSock client;
        auto* server = new CountedSock;
        if (!fuzz_loopback_pair(client, *server)) abort();
        server->timeout(1);
        // The client's bytes, then no more: whatever the server waits for
        // next can only be the end of the connection.
        const char* bytes = reinterpret_cast<const char*>(data + 1);
        size_t left = size - 1;
        while (left > 0) {
            const ssize_t n = send(client.get_file_desc(), bytes, left, MSG_NOSIGNAL);
            if (n <= 0) abort();
            bytes += n;
            left -= static_cast<size_t>(n);
        }
        shutdown(client.get_file_desc(), SHUT_WR);
        classy_counted_ptr<DaemonCommandProtocol> protocol(new DaemonCommandProtocol(server, false, (mode & 8) != 0));
        const int result = protocol->runProtocol();
        protocol = nullptr;
        // A read that stopped short waits for the loop once; the loop then
        // sees the end of the connection.  A few cycles end every exchange:
        // the server end deleted once, nothing left waiting for bytes that
        // cannot come.
        daemon_fuzz_finish_exchange(result, 4);
    }
    daemon_fuzz_end_input();
    return 0;
}
