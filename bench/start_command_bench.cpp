// Starting a command against a loopback daemon stand-in, beside a plain TCP
// connect that sends the bare command number to the same stand-in in the
// same run: a start that reuses a cached session (the request carries the
// whole cached policy record, no reply is read), and a fresh negotiation
// with claim-to-be authentication.  Every iteration connects, starts, sends
// one int and waits for the stand-in's acknowledgement.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/authentication.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// Each benchmark builds its own StandIn, whose thread answers connections one after another until
// the destructor stops it, and then repeats connect_to(), a start and finish_command() against its
// contact string. serve() tells the kinds of start apart by the first integer and, after
// DC_AUTHENTICATE, by the request record, and all of them end in the same payload and
// acknowledgement. Settings and SecMan's sessions outlive a single benchmark, so each benchmark
// sets up or clears what it depends on before it measures.
constexpr int kCommand = 1001;

// The daemon's side, one connection at a time on its own thread.
class StandIn {
public:
    // sin_port stays zero, so the kernel picks a free port and getsockname() reads it back for
    // contact_. The socket already listens when the constructor returns, so a client may connect
    // before serve() reaches accept(). The thread starts in the body, after every member
    // initializer has run; started from the initializer list, it could read stop_ before that is
    // set.
    StandIn() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
        listen(listener_, 16);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        contact_ = "<127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + ">";
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: stop_ is set first, then shutdown() wakes a thread blocked in accept(),
    // which returns an error and ends serve(). The descriptor is closed only after the join, so
    // its number cannot be reused while the thread still has it in hand.
    ~StandIn() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    const std::string& contact() const { return contact_; }

private:
    void serve() {
        int next_sid = 1;
        while (!stop_) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            // As a daemon's accepted socket: without it, the stand-in's
            // small writes wait for the client's delayed acknowledgements.
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ReliSock sock;
            sock.assign_descriptor(fd);
            sock.timeout(20);
            sock.decode();
            int first = 0;
            if (!sock.code(first)) continue;
            // A plain command skips this block, because its first integer is the command number
            // itself and the payload follows directly.
            if (first == DC_AUTHENTICATE) {
                compat_lodax::Lodax request;
                if (!getLodax(&sock, request) || !sock.end_of_message()) continue;
                std::string use_session;
                // A resumed session gets no answer at all; the client sends its payload right
                // behind the request. Only a fresh request gets the policy reply, the optional
                // authentication and the session record, in that order.
                if (!(request.LookupString("UseSession", use_session) && use_session == "YES")) {
                    compat_lodax::Lodax own;
                    own.InsertLiteral("Authentication", "OPTIONAL");
                    own.InsertLiteral("Encryption", "OPTIONAL");
                    own.InsertLiteral("Integrity", "OPTIONAL");
                    own.InsertLiteral("AuthMethods", "CLAIMTOBE");
                    own.InsertLiteral("SessionDuration", "86400");
                    auto reply = SecMan::ReconcileSecurityPolicyAds(request, own);
                    reply->InsertLiteral("RemoteVersion", "$VarkelVersion: 8.8.9 bench $");
                    sock.encode();
                    putLodax(&sock, *reply);
                    sock.end_of_message();
                    std::string authentication;
                    if (reply->LookupString("Authentication", authentication) && authentication == "YES") {
                        Authentication auth(&sock);
                        ErrorStack errors;
                        std::unique_ptr<CipherKey> no_key;
                        auth.authenticate(nullptr, &no_key, "CLAIMTOBE", &errors, 20, false);
                    }
                    compat_lodax::Lodax session;
                    session.InsertLiteral("ReturnCode", "AUTHORIZED");
                    session.InsertLiteral("Sid", "bench-" + std::to_string(next_sid++));
                    session.InsertLiteral("User", "alice@uid.example");
                    session.InsertLiteral("ValidCommands", std::to_string(kCommand));
                    sock.encode();
                    putLodax(&sock, session);
                    sock.end_of_message();
                }
                // The session record left the socket in sending mode; it must be turned back
                // before the payload is read.
                sock.decode();
            }
            int payload = 0;
            sock.code(payload);
            sock.end_of_message();
            sock.encode();
            int ack = 1;
            sock.code(ack);
            sock.end_of_message();
        }
    }

    int listener_ = -1;
    std::string contact_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

void configure() {
    param_table_set("IPV4_ADDRESS", "127.0.0.1");
    param_table_set("UID_DOMAIN", "uid.example");
    param_table_set("SEC_CLAIMTOBE_USER", "alice");
    param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
}

// The caller owns the socket and drops it at the end of its iteration, so every iteration pays for
// a new connection.
std::unique_ptr<ReliSock> connect_to(const StandIn& peer) {
    auto sock = std::make_unique<ReliSock>();
    sock->timeout(20);
    sock->connect(peer.contact().c_str(), 0, false);
    return sock;
}

// Sends the payload and waits for the acknowledgement.
bool finish_command(ReliSock& sock, bool started) {
    // ack starts at 0, so only a 1 that was really received passes the final test.
    int payload = 7, ack = 0;
    sock.encode();
    // A failed start short-circuits here, and nothing more is sent on that socket.
    if (!started || !sock.code(payload) || !sock.end_of_message()) return false;
    sock.decode();
    return sock.code(ack) && sock.end_of_message() && ack == 1;
}

void BM_PlainConnectAndSend(benchmark::State& state) {
    configure();
    StandIn peer;
    for (auto _ : state) {
        auto sock = connect_to(peer);
        sock->encode();
        int command = kCommand;
        bool sent = sock->code(command) != 0;
        if (!finish_command(*sock, sent)) state.SkipWithError("plain command failed");
    }
}
BENCHMARK(BM_PlainConnectAndSend)->UseRealTime();

void BM_StartCommandCachedSession(benchmark::State& state) {
    configure();
    SecMan::resetProcessStateForTests();
    StandIn peer;
    SecMan secman;
    {
        // This first start, outside the timed loop, negotiates the session that the starts in the
        // loop reuse. If it fails there is nothing to resume, and the benchmark ends before the
        // loop.
        auto sock = connect_to(peer);
        ErrorStack errors;
        if (!finish_command(*sock, secman.startCommand(kCommand, sock.get(), false, &errors) == StartCommandDone)) {
            state.SkipWithError(errors.joinedText().c_str());
            return;
        }
    }
    for (auto _ : state) {
        auto sock = connect_to(peer);
        ErrorStack errors;
        if (!finish_command(*sock, secman.startCommand(kCommand, sock.get(), false, &errors) == StartCommandDone)) {
            state.SkipWithError("resumed start failed");
        }
    }
}
BENCHMARK(BM_StartCommandCachedSession)->UseRealTime();

void BM_StartCommandFreshClaimToBe(benchmark::State& state) {
    configure();
    param_table_set("SEC_CLIENT_AUTHENTICATION", "REQUIRED");
    StandIn peer;
    SecMan secman;
    for (auto _ : state) {
        // Without this the second iteration would find the session of the first and measure a
        // resumed start. The call sits inside the timed loop, so its cost is part of the figure.
        SecMan::forgetAllSessions();
        auto sock = connect_to(peer);
        ErrorStack errors;
        if (!finish_command(*sock, secman.startCommand(kCommand, sock.get(), false, &errors) == StartCommandDone)) {
            state.SkipWithError(("fresh start failed: " + errors.joinedText()).c_str());
            break;
        }
    }
    // The settings table is shared by the whole process, so the demand must not stay behind for a
    // benchmark that runs later.
    param_table_set("SEC_CLIENT_AUTHENTICATION", nullptr);
}
BENCHMARK(BM_StartCommandFreshClaimToBe)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
