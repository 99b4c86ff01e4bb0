// See varkel_auth_sspi.h.
#include "varkel_io/security/varkel_auth_sspi.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/accounts.h"
#include "platform/ascii_text.h"
#include "platform/host_name.h"
#include "platform/identity.h"
#include "platform/ntlm_auth.h"
#include "platform/secure_random.h"
#include "platform/win_error.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/log/dprintf.h"

namespace {

using Bytes = std::vector<unsigned char>;

// GetUserNameA's buffer on the server: a longer name does not fit.
constexpr std::size_t kUserNameBuffer = 256;

// Sends the length as a message of its own and the bytes as a second one, so the receiver can
// judge the length before it allocates. receive_token must match this framing, including both ends
// of message.
bool send_token(ReliSock* sock, const Bytes& token) {
    sock->encode();
    unsigned int length = static_cast<unsigned int>(token.size());
    if (!sock->code(length) || !sock->end_of_message()) return false;
    if (sock->code_bytes(const_cast<unsigned char*>(token.data()), static_cast<int>(length)) !=
        static_cast<int>(length))
        return false;
    return sock->end_of_message();
}

// The peer's token; its announced length is held against the NTLM bound
// before the buffer exists.
bool receive_token(ReliSock* sock, Bytes* token) {
    sock->decode();
    unsigned int length = 0;
    if (!sock->code(length) || !sock->end_of_message()) return false;
    // An empty token is refused too; the loops below do not send one, since they skip an empty
    // output.
    if (length == 0 || length > platform::kMaxNtlmTokenLength) {
        dprintf(D_ALWAYS, "SSPI: refusing a token of %u bytes from the peer\n", length);
        return false;
    }
    token->assign(length, 0);
    if (sock->get_bytes(token->data(), static_cast<int>(length)) != static_cast<int>(length)) return false;
    return sock->end_of_message();
}

// The platform account behind an NTLM name: a local account of the store
// keeps its SID and the name as created; any other name stands as given.
platform::Identity mapped_account(const std::string& user, const std::string& domain) {
    // The domain is compared with this computer's name without regard to case, so "HOST1" matches
    // "host1". A local name that the store does not know falls through to the last return and
    // carries no SID.
    platform::AccountInfo info;
    if (ascii_stricmp(domain.c_str(), platform::computer_name().c_str()) == 0 && platform::account_lookup(user, &info))
        return platform::Identity{info.name, platform::computer_name(), info.sid};
    return platform::Identity{user, domain, ""};
}

// The copy comes from malloc, so whoever receives it must release it with free. Null means the
// allocation failed, which wrap and unwrap report as false.
unsigned char* copy_out(const Bytes& bytes) {
    unsigned char* out = static_cast<unsigned char*>(malloc(bytes.size()));
    if (out) memcpy(out, bytes.data(), bytes.size());
    return out;
}

}  // namespace

Varkel_Auth_SSPI::Varkel_Auth_SSPI(ReliSock* sock) : Varkel_Auth_Base(sock, AUTH_METHOD_NTSSPI) {}

Varkel_Auth_SSPI::~Varkel_Auth_SSPI() = default;

bool Varkel_Auth_SSPI::can_start(std::string& reason) {
    // Asks on behalf of the account the calling thread runs as, the same one that sspi_client_auth
    // will use.
    platform::Identity me = platform::thread_identity();
    return platform::ntlm_can_start(platform::NtlmRole::kInitiator, me.user, me.domain, &reason);
}

bool Varkel_Auth_SSPI::can_accept(std::string& reason) {
    return platform::ntlm_can_start(platform::NtlmRole::kAcceptor, "", "", &reason);
}

void register_ntsspi_method() {
    // A provider installed earlier (a test's stand-in) stays.
    if (auth_method_services(AUTH_METHOD_NTSSPI).create != nullptr) return;
    AuthMethodProvider provider;
    provider.create = [](ReliSock* sock) -> Varkel_Auth_Base* { return new Varkel_Auth_SSPI(sock); };
    provider.can_start = &Varkel_Auth_SSPI::can_start;
    provider.can_accept = &Varkel_Auth_SSPI::can_accept;
    set_auth_method_services(AUTH_METHOD_NTSSPI, provider);
}

int Varkel_Auth_SSPI::authenticate(const char* remote_host, ErrorStack* /*errstack*/, bool /*non_blocking*/) {
    // Each call starts from a fresh context and drops the earlier one. On success it is kept,
    // because wrap and unwrap work through it; on failure it is removed, so isValid answers false.
    context_.reset(new platform::NtlmContext);
    int result = sock()->is_client() ? sspi_client_auth(remote_host) : sspi_server_auth();
    if (result != 1) context_.reset();
    return result;
}

int Varkel_Auth_SSPI::sspi_client_auth(const char* remote_host) {
    dprintf(D_FULLDEBUG, "sspi_client_auth() entered\n");
    platform::Identity me = platform::thread_identity();
    std::string error;
    if (!context_->start_initiator(me.user, me.domain, remote_host ? remote_host : "", &error)) {
        dprintf(D_ALWAYS, "ERROR sspi_client_auth(): %s\n", error.c_str());
        return 0;
    }
    Bytes in, out;
    for (;;) {
        // The first step runs on an empty input and produces the opening token. In the usual NTLM
        // exchange the second step consumes the server's challenge and yields the final token.
        platform::NtlmContext::Step step = context_->step(in, &out, &error);
        // Sending comes before the result is examined, because the step that completes the
        // exchange can still have a token the server needs in order to finish.
        if (!out.empty() && !send_token(sock(), out)) {
            dprintf(D_ALWAYS, "ERROR sspi_client_auth() failed to send blob to server!\n");
            return 0;
        }
        if (step == platform::NtlmContext::Step::kFailed) {
            // The exchange is over without a context: no success to report.
            dprintf(D_ALWAYS, "sspi_client_auth(): Oops! ISC() returned %d!\n", static_cast<int>(context_->status()));
            dprintf(D_ALWAYS, "sspi_client_auth(): %s\n", error.c_str());
            return 0;
        }
        if (step == platform::NtlmContext::Step::kComplete) break;
        if (!receive_token(sock(), &in)) {
            dprintf(D_ALWAYS, "ERROR sspi_client_auth() failed to receive blob from server!\n");
            return 0;
        }
        dprintf(D_FULLDEBUG, "sspi_client_auth() looping\n");
    }
    dprintf(D_FULLDEBUG, "sspi_client_auth() exiting\n");
    return 1;
}

int Varkel_Auth_SSPI::sspi_server_auth() {
    dprintf(D_FULLDEBUG, "sspi_server_auth() entered\n");
    std::string error;
    if (!context_->start_acceptor(&error)) {
        dprintf(D_ALWAYS, "ERROR sspi_server_auth(): %s\n", error.c_str());
        return 0;
    }
    Bytes in, out;
    for (;;) {
        // The server starts by receiving, the counterpart of the client's opening token. After a
        // completed step it leaves the loop without waiting for more, just as the client does.
        if (!receive_token(sock(), &in)) {
            dprintf(D_ALWAYS, "ERROR sspi_server_auth() failed to received client POD\n");
            return 0;
        }
        platform::NtlmContext::Step step = context_->step(in, &out, &error);
        if (!out.empty() && !send_token(sock(), out)) {
            dprintf(D_ALWAYS, "ERROR sspi_server_auth() failed to send output blob\n");
            return 0;
        }
        if (step == platform::NtlmContext::Step::kFailed) {
            // A refused client is never impersonated.
            dprintf(D_ALWAYS, "sspi_server_auth(): Oops! ASC() returned %d!\n", static_cast<int>(context_->status()));
            dprintf(D_ALWAYS, "sspi_server_auth(): %s\n", error.c_str());
            return 0;
        }
        if (step == platform::NtlmContext::Step::kComplete) break;
        dprintf(D_FULLDEBUG, "sspi_server_auth() looping\n");
    }
    // A completed NTLM exchange is not enough: the call succeeds only if the client's account can
    // also be impersonated and named.
    int result = take_client_identity() ? 1 : 0;
    dprintf(D_FULLDEBUG, "sspi_server_auth() exiting\n");
    return result;
}

// Impersonates the client's account, reads its user and domain as the
// thread sees them, and reverts.
bool Varkel_Auth_SSPI::take_client_identity() {
    std::string user, domain;
    if (!context_->peer(&user, &domain)) {
        dprintf(D_ALWAYS, "sspi_server_auth(): the NTLM context names no client\n");
        return false;
    }
    platform::TokenHandle token = platform::open_token(mapped_account(user, domain));
    // Either failure ends here. The error code is read before the token is closed, since closing
    // could replace it, and only a token that was really opened is closed.
    if (token == platform::kNoToken || !platform::impersonate(token)) {
        dprintf(D_ALWAYS, "sspi_server_auth(): Failed to impersonate (returns %d)!\n",
                static_cast<int>(platform::last_error()));
        if (token != platform::kNoToken) platform::close_token(token);
        return false;
    }
    // Both the user and the domain must be read before the revert; afterwards the thread would
    // report the server's own account. No return lies between impersonating and reverting, so the
    // thread does not keep the client's identity.
    std::string name = platform::thread_identity().user;
    char* user_domain = current_user_domain();
    platform::revert_to_self();
    platform::close_token(token);

    // A name of 255 characters still passes, as it leaves room for the terminator in 256; one of
    // 256 is refused. Nothing has been recorded at this point, so a refused name leaves the remote
    // user and domain unset by this call.
    if (name.empty() || name.size() >= kUserNameBuffer) {
        free(user_domain);
        dprintf(D_ALWAYS, "sspi_server_auth(): the client's user name is empty or too long\n");
        return false;
    }
    set_remote_user(name.c_str());
    set_remote_domain(user_domain);
    std::string authenticated = name;
    // User "svc" in domain "LAB" becomes "svc@LAB"; with a null or empty domain the name stands
    // alone.
    if (user_domain && *user_domain) authenticated += std::string("@") + user_domain;
    set_authenticated_name(authenticated.c_str());
    dprintf(D_FULLDEBUG, "sspi_server_auth(): user name is: \"%s\"\n", name.c_str());
    if (user_domain) dprintf(D_FULLDEBUG, "sspi_server_auth(): domain name is: \"%s\"\n", user_domain);
    free(user_domain);
    return true;
}

// A context exists while an exchange is still running, so its own established state is asked as
// well.
bool Varkel_Auth_SSPI::isValid() const { return context_ && context_->established(); }

bool Varkel_Auth_SSPI::wrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) {
    // Both outputs are cleared first, so a caller that gets false sees a null pointer and a length
    // of 0.
    output = nullptr;
    output_length = 0;
    Bytes sealed;
    // The tests run in order: isValid guards the use of the context, and the positive length makes
    // the conversion to an unsigned size sound.
    if (!input || input_length <= 0 || !isValid() ||
        !context_->wrap(input, static_cast<std::size_t>(input_length), &sealed) || !(output = copy_out(sealed)))
        return false;
    output_length = static_cast<int>(sealed.size());
    dprintf(D_SECURITY, "Varkel_Auth_SSPI::wrap() - input_len=%d output_len=%d\n", input_length, output_length);
    return true;
}

bool Varkel_Auth_SSPI::unwrap(const unsigned char* input, int input_length, unsigned char*& output,
                              int& output_length) {
    output = nullptr;
    output_length = 0;
    if (!input || input_length <= 0 || !isValid()) return false;
    Bytes plain;
    // The output is allocated only after the context has accepted the input, so a message it
    // rejects leaves no plaintext with the caller.
    bool ok = context_->unwrap(input, static_cast<std::size_t>(input_length), &plain) && (output = copy_out(plain));
    // Wipes the intermediate plaintext on success and failure alike; the caller's copy is separate
    // and remains the caller's to clear. The vector keeps its size, which is still needed for the
    // output length below.
    platform::wipe_secret(plain.data(), plain.size());
    if (!ok) {
        dprintf(D_ALWAYS, "Varkel_Auth_SSPI::unwrap() failed!\n");
        return false;
    }
    output_length = static_cast<int>(plain.size());
    return true;
}
