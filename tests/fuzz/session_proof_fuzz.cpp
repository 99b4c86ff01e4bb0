// Fuzz target: the daemon reading what follows a resumed session's
// challenge, under the connection's digest (and, by the first byte's bit
// 2, its cipher).  A session with a key is cached; the target, as the
// client, names it, reads the daemon's challenge, switches on the
// connection's keys and then sends, by the first byte's two low bits:
//   0: the rest of the input as raw bytes (the digest's framing itself);
//   1: the rest as one message under the digest (the proof's contents);
//   2: the command, the command to authorise and the right challenge, then
//      the rest, in one message (the records' digest and what follows it);
//   3: a whole right proof, then the rest as raw bytes (the command's
//      packets after it).
// Then it stops writing.  The daemon must refuse or serve the command and
// finish with these bytes alone: never crash, keep waiting on a peer that
// has stopped, or leave its socket behind (the server end deleted once).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon_fuzz_setup.h"
#include "fuzz_support.h"
#include "varkel_io/messaging/connection_keys.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/key_cache_entry.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

constexpr int kCommand = 1001;
const char kSessionId[] = "fuzzed-session";

CipherKey session_key() {
    const unsigned char bytes[] = "0123456789abcdef01234567";
    return CipherKey(bytes, 24, CIPHER_BLOWFISH, 0);
}

// The session the client resumes, with encryption when asked.
void cache_session(bool encrypt) {
    compat_lodax::Lodax policy;
    policy.InsertLiteral("User", "fuzz@uid.example");
    policy.InsertLiteral("Authentication", "NO");
    policy.InsertLiteral("Encryption", encrypt ? "YES" : "NO");
    policy.InsertLiteral("Integrity", "NO");
    const CipherKey key = session_key();
    KeyCacheEntry entry(kSessionId, nullptr, &key, &policy, 0, 0);
    if (!current_session_cache().insert(entry)) abort();
}

compat_lodax::Lodax resume_request() {
    compat_lodax::Lodax record;
    record.InsertLiteral("Command", static_cast<long long>(kCommand));
    record.InsertLiteral("AuthCommand", static_cast<long long>(kCommand));
    record.InsertLiteral("UseSession", "YES");
    record.InsertLiteral("Sid", kSessionId);
    return record;
}

bool send_raw(ReliSock& client, const uint8_t* bytes, size_t left) {
    while (left > 0) {
        const ssize_t n = send(client.get_file_desc(), bytes, left, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The client's side after the request: what the mode sends.  False when
// the daemon has closed the connection already.
bool send_after_challenge(ReliSock& client, uint8_t mode, const compat_lodax::Lodax& request, const uint8_t* data,
                          size_t size) {
    std::string challenge;
    client.decode();
    if (!client.code(challenge) || !client.end_of_message()) return false;
    const CipherKey key = session_key();
    const CipherKey digest_key = connection_key(key, challenge, kConnectionDigestPurpose);
    const CipherKey cipher_key = connection_key(key, challenge, kConnectionCipherPurpose);
    client.encode();
    if (!client.set_digest_mode(1, &digest_key, nullptr)) abort();
    client.install_crypto_key((mode & 4) != 0, &cipher_key, nullptr);
    int command = kCommand, authorised = kCommand;
    const int what = mode & 3;
    if (what == 0) return send_raw(client, data, size);
    if (what >= 2 && !(client.code(command) && client.code(authorised) && client.code(challenge))) return false;
    if (what == 3) {
        std::string exchange = SecMan::exchangeDigest(SecMan::recordDigest(request), "");
        return client.code(exchange) && client.end_of_message() && send_raw(client, data, size);
    }
    return (size == 0 || client.write_bytes(data, static_cast<int>(size)) == static_cast<int>(size)) &&
           client.end_of_message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    daemon_fuzz_set_up_once(
        [](DaemonCore& dc) { dc.Register_CommandHandler(kCommand, "ECHO", read_payload, "read_payload"); });
    const uint8_t mode = data[0];
    g_daemon_now = 1700000000;
    g_server_deleted = 0;
    cache_session((mode & 4) != 0);
    {
        ReliSock client;
        auto* server = new CountedSock;
        if (!fuzz_loopback_pair(client, *server)) abort();
        client.set_client_side(true);
        client.timeout(5);
        server->timeout(1);
        const compat_lodax::Lodax request = resume_request();
        client.encode();
        int authenticate = DC_AUTHENTICATE;
        if (!client.code(authenticate) || !putLodax(&client, request) || !client.end_of_message()) abort();
        classy_counted_ptr<DaemonCommandProtocol> protocol(new DaemonCommandProtocol(server, false, false));
        const int result = protocol->runProtocol();
        protocol = nullptr;
        send_after_challenge(client, mode, request, data + 1, size - 1);
        shutdown(client.get_file_desc(), SHUT_WR);
        // The loop sees the proof (or its end); a few cycles end every
        // exchange, the server end deleted once.
        daemon_fuzz_finish_exchange(result, 6);
    }
    daemon_fuzz_end_input();
    return 0;
}
