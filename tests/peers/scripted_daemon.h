// A scripted daemon: the daemon's side of starting a command, played in a
// forked child on real loopback TCP.  For each connection it reads the
// command (DC_AUTHENTICATE and the request record, or a bare command
// number), answers with its policy reply, authenticates, switches integrity
// and encryption on as agreed, sends the session record of a new session
// and then reads the command's payload (one int).  A resumed session is
// answered first with a challenge; a resumed session with a key runs under
// integrity, and its client's proof, which carries the challenge, comes
// first; a new session with a key confirms its command under it.  The script
// may rewrite the policy reply and the session record before they are sent,
// so a test can make the daemon answer anything.  What the daemon saw comes back to
// the test through a pipe when the child ends.
#ifndef TESTS_PEERS_SCRIPTED_DAEMON_H
#define TESTS_PEERS_SCRIPTED_DAEMON_H

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/connection_keys.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_io/security/auth_test_support.h"
#include "varkel_io/security/authentication.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/tables/version_stamp.h"

struct DaemonScript {
    int connections = 1;
    // The daemon's own policy, one "Name = value" line each.
    std::vector<std::string> policy = {"Authentication = \"OPTIONAL\"", "Encryption = \"OPTIONAL\"",
                                       "Integrity = \"OPTIONAL\"",      "AuthMethods = \"CLAIMTOBE\"",
                                       "CryptoMethods = \"BLOWFISH\"",  "SessionDuration = \"3600\""};
    std::string valid_commands = "1001,1002";
    // Datagrams read on the UDP port of the same number once the TCP
    // connections are served.
    int datagrams = 0;
    std::function<void(compat_lodax::Lodax&)> alter_reply;
    std::function<void(compat_lodax::Lodax&)> alter_session;
    // When set, serves the command on the negotiated stream in place of
    // reading one int; its answer is recorded as the payload.
    std::function<int(ReliSock&)> command;
    // When set, plays the daemon's side of authentication in place of the
    // real handshake and key exchange (a hostile daemon); its answer is
    // recorded as whether the peer authenticated.  No key is agreed.
    std::function<bool(ReliSock&)> authenticate;
};

// What the daemon saw on one connection.
struct DaemonSaw {
    int first = -1;       // DC_AUTHENTICATE or the bare command number
    std::string request;  // the request record, one "Name = value" line each
    bool authenticated = false;
    int payload = -1;                   // -1: none arrived
    int proof = -1;                     // the command a keyed session's proof names, -1: none
    bool payload_with_command = false;  // the payload shared the command's message

    compat_lodax::Lodax requestRecord() const {
        compat_lodax::Lodax record;
        size_t at = 0;
        while (at < request.size()) {
            size_t end = request.find('\n', at);
            if (end == std::string::npos) end = request.size();
            if (end > at) record.InsertAttrText(request.substr(at, end - at));
            at = end + 1;
        }
        return record;
    }
};

class ScriptedDaemon {
public:
    static constexpr int kKeyLength = 32;

    explicit ScriptedDaemon(DaemonScript script) : script_(std::move(script)) {
        if (script_.datagrams > 0) bind_datagrams();
        EXPECT_EQ(pipe(pipe_fds_), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(pipe_fds_[0]);
            std::string text;
            for (int i = 0; i < script_.connections; ++i) text += encode(serve(*listener_->accept()));
            for (int i = 0; i < script_.datagrams; ++i) text += encode(serveDatagram(*udp_));
            write_all(pipe_fds_[1], text);
            _exit(0);
        }
        close(pipe_fds_[1]);
        udp_.reset();
    }
    ~ScriptedDaemon() {
        if (pid_ > 0) finish();
    }

    std::unique_ptr<ReliSock> connect() const { return listener_->connect(); }
    std::string contact() const { return "<127.0.0.1:" + std::to_string(listener_->port) + ">"; }

    // Waits for the child; what it saw, one entry per connection served.
    std::vector<DaemonSaw> finish() {
        std::string text = collect_child_report(pipe_fds_[0], pid_);
        pid_ = -1;
        std::vector<DaemonSaw> saw;
        size_t at = 0;
        while (at < text.size()) saw.push_back(decode(text, at));
        return saw;
    }

    // The key the daemon hands out: fixed, so a test can look for it.
    static CipherKey sessionKey() {
        unsigned char bytes[kKeyLength];
        for (int i = 0; i < kKeyLength; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
        return CipherKey(bytes, kKeyLength, CIPHER_BLOWFISH, 0);
    }

private:
    struct Session {
        std::unique_ptr<CipherKey> key;
        std::string encryption, integrity;
        std::string user, method;
        bool sent_version = false;
    };

    DaemonSaw serve(ReliSock& sock) {
        DaemonSaw saw;
        sock.decode();
        int first = 0;
        if (!sock.code(first)) return saw;
        saw.first = first;
        if (saw.first != DC_AUTHENTICATE) {
            int payload = 0;
            if (sock.code(payload)) saw.payload = payload;
            saw.payload_with_command = sock.end_of_message();
            return saw;
        }
        compat_lodax::Lodax request;
        if (!getLodax(&sock, request) || !sock.end_of_message()) return saw;
        formatAd(saw.request, request);
        if (request.Lookup("Cookie")) {
            // The cookie proves the client is this very process: straight
            // to the command.
            int payload = 0;
            if (sock.code(payload) && sock.end_of_message()) saw.payload = payload;
            return saw;
        }

        std::string use_session, enact, sid;
        request.LookupString("UseSession", use_session);
        request.LookupString("Enact", enact);
        request.LookupString("Sid", sid);
        const bool resumed = use_session == "YES" && sessions_.count(sid) != 0;
        compat_lodax::Lodax reply;
        std::unique_ptr<CipherKey> key;
        const std::string challenge = "scripted-challenge-" + std::to_string(next_sid_);
        if (resumed) {
            std::string text = challenge;
            sock.encode();
            if (!sock.code(text) || !sock.end_of_message()) return saw;
        }
        if (resumed) {
            // As a daemon resumes a session: its peer and method come back.
            if (!sessions_[sid].user.empty()) sock.setQualifiedUser(sessions_[sid].user.c_str());
            if (!sessions_[sid].method.empty()) sock.setAuthMethodsUsed(sessions_[sid].method.c_str());
            reply.InsertLiteral("Encryption", sessions_[sid].encryption);
            reply.InsertLiteral("Integrity", sessions_[sid].integrity);
            if (sessions_[sid].key) key = std::make_unique<CipherKey>(*sessions_[sid].key);
        } else {
            compat_lodax::Lodax own;
            for (const std::string& line : script_.policy) own.InsertAttrText(line);
            if (auto negotiated = SecMan::ReconcileSecurityPolicyAds(request, own)) reply = *negotiated;
            reply.InsertLiteral("RemoteVersion", kVarkelVersionMarker);
            if (script_.alter_reply) script_.alter_reply(reply);
        }
        std::string reply_digest;
        if (enact != "YES") {
            sock.encode();
            reply_digest = SecMan::recordDigest(reply);
            if (!putLodax(&sock, reply) || !sock.end_of_message()) return saw;
        }
        // A resumed session acts on what its cached policy says.
        const compat_lodax::Lodax& agreed = resumed ? request : reply;
        std::string authentication, methods;
        agreed.LookupString("Authentication", authentication);
        if (!agreed.LookupString("AuthMethodsList", methods)) agreed.LookupString("AuthMethods", methods);
        // A daemon that kept its version to itself is taken for an old one,
        // which authenticates every resumed session again.
        bool reauthenticated = false;
        if (authentication == "YES" && script_.authenticate) {
            saw.authenticated = script_.authenticate(sock);
        } else if (authentication == "YES" && (!resumed || !sessions_[sid].sent_version)) {
            Authentication auth(&sock);
            std::unique_ptr<CipherKey> slot = std::make_unique<CipherKey>(sessionKey());
            ErrorStack errors;
            saw.authenticated = auth.authenticate(nullptr, &slot, methods.c_str(), &errors, 20, false) == 1;
            reauthenticated = resumed;
            if (saw.authenticated) {
                sock.setQualifiedUser(auth.getFullyQualifiedUser());
                sock.setAuthMethodsUsed(auth.getMethodUsed());
            }
            if (!resumed) key = std::make_unique<CipherKey>(sessionKey());
        }
        std::string encryption, integrity;
        reply.LookupString("Encryption", encryption);
        reply.LookupString("Integrity", integrity);
        // A session with a key, not authenticated again, runs under
        // integrity and the client shows the key first.
        const bool must_prove = key && !reauthenticated;
        sock.encode();
        // The connection's own keys, as a daemon derives them.
        const std::string fresh = resumed ? challenge : std::string();
        const CipherKey digest_key = key ? connection_key(*key, fresh, kConnectionDigestPurpose) : CipherKey();
        const CipherKey cipher_key = key ? connection_key(*key, fresh, kConnectionCipherPurpose) : CipherKey();
        sock.set_digest_mode(integrity == "YES" || must_prove ? 1 : 0, key ? &digest_key : nullptr, nullptr);
        sock.install_crypto_key(encryption == "YES" && key, key ? &cipher_key : nullptr, nullptr);

        if (!resumed) {
            compat_lodax::Lodax session;
            const std::string new_sid = "peer-session-" + std::to_string(next_sid_++);
            session.InsertLiteral("ReturnCode", "AUTHORIZED");
            session.InsertLiteral("Sid", new_sid);
            session.InsertLiteral("User", sock.qualifiedUser());
            session.InsertLiteral("ValidCommands", script_.valid_commands);
            session.InsertLiteral("TriedAuthentication", saw.authenticated);
            if (script_.alter_session) script_.alter_session(session);
            sock.encode();
            if (!putLodax(&sock, session) || !sock.end_of_message()) return saw;
            Session& kept = sessions_[new_sid];
            if (key) kept.key = std::make_unique<CipherKey>(*key);
            kept.encryption = encryption;
            kept.integrity = integrity;
            if (sock.qualifiedUser()) kept.user = sock.qualifiedUser();
            if (sock.authMethodsUsed()) kept.method = sock.authMethodsUsed();
            kept.sent_version = reply.Lookup("RemoteVersion") != nullptr;
        }
        if (must_prove) {
            sock.decode();
            int proof = 0, authorised = 0;
            std::string answered, exchange;
            if (!sock.code(proof) || !sock.code(authorised) || (resumed && !sock.code(answered)) ||
                !sock.code(exchange) || !sock.end_of_message())
                return saw;
            saw.proof = proof;
            if (resumed && answered != challenge) return saw;
            if (exchange != SecMan::exchangeDigest(SecMan::recordDigest(request), reply_digest)) return saw;
        }
        if (script_.command) {
            saw.payload = script_.command(sock);
            return saw;
        }
        sock.decode();
        int payload = 0;
        if (sock.code(payload) && sock.end_of_message()) saw.payload = payload;
        return saw;
    }

    // A datagram: the bare command and the payload, or DC_AUTHENTICATE, the
    // request record and the payload.
    DaemonSaw serveDatagram(SafeSock& udp) {
        DaemonSaw saw;
        udp.decode();
        int first = 0;
        if (!udp.code(first)) return saw;
        saw.first = first;
        if (first == DC_AUTHENTICATE) {
            compat_lodax::Lodax request;
            if (!getLodax(&udp, request)) return saw;
            formatAd(saw.request, request);
        }
        int payload = 0;
        if (udp.code(payload)) saw.payload = payload;
        saw.payload_with_command = udp.end_of_message();
        return saw;
    }

    static std::string field(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
    static std::string encode(const DaemonSaw& saw) {
        return std::to_string(saw.first) + "\n" + std::to_string(saw.payload) + "\n" + std::to_string(saw.proof) +
               "\n" + (saw.authenticated ? "1" : "0") + (saw.payload_with_command ? "1" : "0") + "\n" +
               field(saw.request);
    }
    static DaemonSaw decode(const std::string& in, size_t& at) {
        DaemonSaw saw;
        auto line = [&]() {
            size_t end = in.find('\n', at);
            std::string l = in.substr(at, end - at);
            at = end + 1;
            return l;
        };
        saw.first = std::stoi(line());
        saw.payload = std::stoi(line());
        saw.proof = std::stoi(line());
        std::string flags = line();
        saw.authenticated = flags[0] == '1';
        saw.payload_with_command = flags[1] == '1';
        size_t colon = in.find(':', at);
        size_t n = std::stoul(in.substr(at, colon - at));
        saw.request = in.substr(colon + 1, n);
        at = colon + 1 + n;
        return saw;
    }
    static void write_all(int fd, const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }

    // The datagram socket takes the stream port's number, which another
    // process may hold for UDP: then a new stream port is tried.
    void bind_datagrams() {
        for (int i = 0; i < 20; ++i) {
            udp_ = std::make_unique<SafeSock>();
            if (udp_->bind(CP_IPV4, false, listener_->port, true)) {
                udp_->timeout(20);
                return;
            }
            listener_ = std::make_unique<Listener>();
        }
        ADD_FAILURE() << "no stream port whose number is free for UDP too";
    }

    DaemonScript script_;
    std::unique_ptr<Listener> listener_ = std::make_unique<Listener>();
    std::unique_ptr<SafeSock> udp_;
    int pipe_fds_[2] = {-1, -1};
    pid_t pid_ = -1;
    std::map<std::string, Session> sessions_;
    int next_sid_ = 1;
};

#endif
