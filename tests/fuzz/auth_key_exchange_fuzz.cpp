// Fuzz target: the client side of the authentication key exchange.  A
// loopback peer answers the handshake with ANONYMOUS and confirms it, then
// sends two messages cut from the input: the first byte gives the length of
// the has_key message, the rest is the key message.  Whatever the lengths
// announce, the client must fail cleanly at the end of the bytes, never read
// past them or allocate on the strength of a peer's number.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/authentication.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/error_stack.h"

namespace {

using Bytes = std::vector<unsigned char>;

void append_message(Bytes& wire, const unsigned char* payload, size_t length) {
    if (length == 0) return;  // an empty message never reaches the wire
    wire.push_back(1);
    for (int shift = 24; shift >= 0; shift -= 8) wire.push_back(static_cast<unsigned char>(length >> shift));
    wire.insert(wire.end(), payload, payload + length);
}

void append_int_message(Bytes& wire, int value) {
    unsigned char bytes[8] = {0,
                              0,
                              0,
                              0,
                              static_cast<unsigned char>(value >> 24),
                              static_cast<unsigned char>(value >> 16),
                              static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value)};
    append_message(wire, bytes, sizeof bytes);
}

int listener_fd(int& port) {
    static int fd = -1;
    static int bound_port = 0;
    if (fd < 0) {
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            abort();
        }
        bound_port = ntohs(addr.sin_port);
    }
    port = bound_port;
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 60000) return 0;
    size_t first = data[0] % 17;
    if (first > size - 1) first = size - 1;

    int port = 0;
    int listener = listener_fd(port);
    ReliSock client;
    client.timeout(5);
    if (client.connect("127.0.0.1", port, false) != 1) return 0;
    int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) return 0;

    Bytes wire;
    append_int_message(wire, 128);  // the server's choice: ANONYMOUS
    append_int_message(wire, 1);    // the anonymous method's confirmation
    append_message(wire, data + 1, first);
    append_message(wire, data + 1 + first, size - 1 - first);
    size_t done = 0;
    while (done < wire.size()) {
        ssize_t n = send(peer, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    shutdown(peer, SHUT_WR);

    Authentication auth(&client);
    ErrorStack errors;
    std::unique_ptr<CipherKey> slot;
    auth.authenticate(nullptr, &slot, "ANONYMOUS", &errors, 5, false);
    if (slot && slot->keyLength() > 0 && slot->keyData()[slot->keyLength()] != 0) abort();
    close(peer);
    return 0;
}
