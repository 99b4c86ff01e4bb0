// Shared pieces of the authentication tests: connected streams over real
// loopback TCP (the client end made by ReliSock::connect, so it plays the
// client role), a server run in a forked child whose outcome comes back
// through a pipe, and a scripted NTSSPI stand-in whose verdict, peer host
// and key protection a test chooses.
#ifndef TESTS_VARKEL_IO_SECURITY_AUTH_TEST_SUPPORT_H
#define TESTS_VARKEL_IO_SECURITY_AUTH_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/authentication.h"
#include "varkel_io/security/varkel_auth_base.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/error_stack.h"

// A method on the NTSSPI bit: the client sends one int, the server answers
// the verdict; both sides return it.  Its wrap flips every byte, so a key
// that crosses unchanged shows that wrap and unwrap both ran.
struct ScriptedMethodScript {
    bool succeeds = true;
    bool can_start = true;
    const char* remote_host = nullptr;  // null: the stream's peer address
    int64_t* clock = nullptr;           // advanced by clock_step as the server answers
    int64_t clock_step = 0;
};
inline ScriptedMethodScript& scripted_method() {
    static ScriptedMethodScript script;
    return script;
}

class ScriptedMethod : public Varkel_Auth_Base {
public:
    explicit ScriptedMethod(ReliSock* sock) : Varkel_Auth_Base(sock, AUTH_METHOD_NTSSPI) {}
    int authenticate(const char*, ErrorStack*, bool) override {
        ReliSock* s = sock();
        int verdict = 0;
        if (s->is_client()) {
            int hello = 7;
            s->encode();
            if (!s->put(hello) || !s->end_of_message()) return kAuthFailed;
            s->decode();
            if (!s->get(verdict) || !s->end_of_message()) return kAuthFailed;
        } else {
            int hello = 0;
            s->decode();
            if (!s->get(hello) || !s->end_of_message()) return kAuthFailed;
            verdict = scripted_method().succeeds ? 1 : 0;
            if (scripted_method().clock) *scripted_method().clock += scripted_method().clock_step;
            s->encode();
            if (!s->put(verdict) || !s->end_of_message()) return kAuthFailed;
            set_remote_user("winuser");
            set_remote_domain("WINDOM");
            set_authenticated_name("winuser@WINDOM");
        }
        if (scripted_method().remote_host) set_remote_host(scripted_method().remote_host);
        return verdict == 1 ? kAuthSucceeded : kAuthFailed;
    }
    bool isValid() const override { return true; }
    bool wrap(const unsigned char* in, int n, unsigned char*& out, int& out_n) override {
        if (!copy_bytes(in, n, out, out_n)) return false;
        for (int i = 0; i < out_n; ++i) out[i] ^= 0xFF;
        return true;
    }
    bool unwrap(const unsigned char* in, int n, unsigned char*& out, int& out_n) override {
        return wrap(in, n, out, out_n);
    }
    bool wrapProtectsKey() const override { return true; }
};

inline void install_scripted_method(ScriptedMethodScript script = {}) {
    scripted_method() = script;
    AuthMethodProvider provider;
    provider.create = [](ReliSock* sock) -> Varkel_Auth_Base* { return new ScriptedMethod(sock); };
    provider.can_start = [](std::string& reason) {
        if (scripted_method().can_start) return true;
        reason = "no credentials";
        return false;
    };
    set_auth_method_services(AUTH_METHOD_NTSSPI, provider);
}
inline void remove_scripted_method() { set_auth_method_services(AUTH_METHOD_NTSSPI, AuthMethodProvider{}); }

// ReliSock::connect picks among the addresses the configuration allows.
inline void use_loopback_for_connects() { param_table_set("IPV4_ADDRESS", "127.0.0.1"); }

// Loopback connects, and claim-to-be claiming alice in uid.example, with the
// certificate map read afresh.
inline void configure_alice_over_loopback() {
    use_loopback_for_connects();
    param_table_set("UID_DOMAIN", "uid.example");
    param_table_set("SEC_CLAIMTOBE_USER", "alice");
    Authentication::mark_map_file_stale();
}

using Listener = ReliSockListener;

// What one side ended with.
struct AuthOutcome {
    int result = -1;
    std::string errors;  // the error stack, newest first
    std::string user, domain, fqu, method, name, key;
    bool has_key = false;

    static std::string text(const char* s) { return s ? s : "<null>"; }
    static AuthOutcome of(int result, const Authentication& auth, const ErrorStack& errors,
                          const std::unique_ptr<CipherKey>* key = nullptr) {
        AuthOutcome o;
        o.result = result;
        o.errors = errors.joinedText();
        o.user = text(auth.owner());
        o.domain = text(auth.domain());
        o.fqu = text(auth.getFullyQualifiedUser());
        o.method = text(auth.getMethodUsed());
        o.name = text(auth.getAuthenticatedName());
        if (key && *key) {
            o.has_key = true;
            o.key.assign(reinterpret_cast<const char*>((*key)->keyData()), (*key)->keyLength());
        }
        return o;
    }
    std::string serialize() const {
        std::string out = std::to_string(result) + "\n" + (has_key ? "1" : "0") + "\n";
        for (const std::string* f : {&errors, &user, &domain, &fqu, &method, &name, &key}) {
            out += std::to_string(f->size()) + ":" + *f;
        }
        return out;
    }
    static AuthOutcome parse(const std::string& in) {
        AuthOutcome o;
        size_t at = 0;
        auto line = [&]() {
            size_t end = in.find('\n', at);
            std::string l = in.substr(at, end - at);
            at = end + 1;
            return l;
        };
        o.result = std::stoi(line());
        o.has_key = line() == "1";
        for (std::string* f : {&o.errors, &o.user, &o.domain, &o.fqu, &o.method, &o.name, &o.key}) {
            size_t colon = in.find(':', at);
            size_t n = std::stoul(in.substr(at, colon - at));
            *f = in.substr(colon + 1, n);
            at = colon + 1 + n;
        }
        return o;
    }
};

// Everything the child wrote to the pipe, once it has ended well.
inline std::string collect_child_report(int fd, pid_t pid) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return text;
}

struct AuthRun {
    AuthOutcome client, server;
};

// The server side runs in a forked child on the accepted connection, the
// client side here on a connected stream.  The child inherits the
// configuration and the installed providers; `server` may change its own.
inline AuthRun run_two_processes(const std::function<AuthOutcome(ReliSock&)>& client,
                                 const std::function<AuthOutcome(ReliSock&)>& server) {
    Listener listener;
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string text;
        {
            std::unique_ptr<ReliSock> stream = listener.accept();
            text = server(*stream).serialize();
        }
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(pipe_fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(pipe_fds[1]);
    AuthRun run;
    {
        std::unique_ptr<ReliSock> stream = listener.connect();
        run.client = client(*stream);
    }
    std::string text = collect_child_report(pipe_fds[0], pid);
    if (!text.empty()) run.server = AuthOutcome::parse(text);
    return run;
}

// One whole authentication with the method list on the given stream.
inline AuthOutcome authenticate_with(ReliSock& stream, const char* methods,
                                     std::unique_ptr<CipherKey>* key_slot = nullptr,
                                     bool require_protected_key = false) {
    Authentication auth(&stream);
    auth.require_protected_key(require_protected_key);
    ErrorStack errors;
    int result = key_slot ? auth.authenticate(nullptr, key_slot, methods, &errors, 20, false)
                          : auth.authenticate(nullptr, methods, &errors, 20, false);
    return AuthOutcome::of(result, auth, errors, key_slot);
}

#endif
