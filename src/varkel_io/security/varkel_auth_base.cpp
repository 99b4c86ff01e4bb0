// The shared state of every authentication method and the providers of the
// methods whose classes live outside this library.
#include "varkel_io/security/varkel_auth_base.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/stream_cipher.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace {

// Holds what a method learns about its peer as optional strings, so that "no value" (null to
// callers) stays distinct from an empty text. Setters copy their argument and drop the cached
// qualified name, which is built again on the next request, whenever the user or domain changes.
// Separately, a process-wide table maps method bits to providers. Two byte helpers serve wrap and
// unwrap: a plain copy for the base, and a cipher pass for methods that have a session cipher.
std::optional<std::string> optional_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

const char* text_or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// The table is allocated once and never deleted, so it stays usable while other static objects are
// destroyed at exit. It has no lock.
std::map<int, AuthMethodProvider>& providers() {
    static auto* table = new std::map<int, AuthMethodProvider>();
    return *table;
}

}  // namespace

Varkel_Auth_Base::Varkel_Auth_Base(ReliSock* sock, int method_bit)
    : sock_(sock), method_bit_(method_bit), runs_as_superuser_(geteuid() == 0) {
    // A null stream is allowed and leaves the remote host without a value.
    if (sock_ != nullptr) remote_host_ = optional_text(sock_->peer_ip_text());
    char* domain = param_get_string("UID_DOMAIN");
    // Unlike the remote domain, the local one keeps the case written in the configuration.
    local_domain_ = optional_text(domain);
    free(domain);
}

Varkel_Auth_Base::~Varkel_Auth_Base() = default;

int Varkel_Auth_Base::authenticate_continue(ErrorStack*, bool) { return -1; }

int64_t Varkel_Auth_Base::credentialEndTime() const { return -1; }

bool Varkel_Auth_Base::wrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) {
    return copy_bytes(input, input_length, output, output_length);
}

bool Varkel_Auth_Base::unwrap(const unsigned char* input, int input_length, unsigned char*& output,
                              int& output_length) {
    return copy_bytes(input, input_length, output, output_length);
}

bool Varkel_Auth_Base::wrapProtectsKey() const { return false; }

bool Varkel_Auth_Base::copy_bytes(const unsigned char* input, int input_length, unsigned char*& output,
                                  int& output_length) {
    output = nullptr;
    output_length = 0;
    // A null input is accepted only with length 0, which succeeds with a non-null buffer and
    // output length 0.
    if (input_length < 0 || (input == nullptr && input_length > 0)) return false;
    // One byte more, so that an empty input still yields a buffer to free.
    output = static_cast<unsigned char*>(malloc(static_cast<size_t>(input_length) + 1));
    if (output == nullptr) return false;
    if (input_length > 0) memcpy(output, input, static_cast<size_t>(input_length));
    output_length = input_length;
    return true;
}

const char* Varkel_Auth_Base::remote_user() const { return text_or_null(remote_user_); }
const char* Varkel_Auth_Base::remote_domain() const { return text_or_null(remote_domain_); }
const char* Varkel_Auth_Base::remote_host() const { return text_or_null(remote_host_); }
const char* Varkel_Auth_Base::local_domain() const { return text_or_null(local_domain_); }
const char* Varkel_Auth_Base::authenticated_name() const { return text_or_null(authenticated_name_); }

const char* Varkel_Auth_Base::qualified_user() const {
    if (!remote_user_) return nullptr;
    if (!qualified_user_) {
        std::string user = *remote_user_;
        if (remote_domain_) {
            user += '@';
            user += *remote_domain_;
        }
        qualified_user_ = std::move(user);
    }
    return qualified_user_->c_str();
}

void Varkel_Auth_Base::set_remote_user(const char* user) {
    remote_user_ = optional_text(user);
    // Without this reset, qualified_user would go on answering with the previous user.
    qualified_user_.reset();
}

void Varkel_Auth_Base::set_remote_domain(const char* domain) {
    remote_domain_ = optional_text(domain);
    if (remote_domain_) lower_case(*remote_domain_);
    qualified_user_.reset();
}

void Varkel_Auth_Base::set_remote_host(const char* host) { remote_host_ = optional_text(host); }

void Varkel_Auth_Base::set_authenticated_name(const char* name) { authenticated_name_ = optional_text(name); }

AuthMethodProvider set_auth_method_services(int method_bit, const AuthMethodProvider& provider) {
    // Copied before the table changes, because the erase or assignment below destroys the old
    // entry.
    AuthMethodProvider previous = auth_method_services(method_bit);
    if (provider.create == nullptr) {
        providers().erase(method_bit);
    } else {
        providers()[method_bit] = provider;
    }
    return previous;
}

AuthMethodProvider auth_method_services(int method_bit) {
    // Uses find rather than the index operator, so asking for an unknown bit adds no empty entry.
    auto found = providers().find(method_bit);
    return found == providers().end() ? AuthMethodProvider{} : found->second;
}

bool wrap_with_cipher(Varkel_Crypt_Base* crypto, bool encrypting, const unsigned char* input, int input_length,
                      unsigned char*& output, int& output_length) {
    output = nullptr;
    output_length = 0;
    if (!input || input_length <= 0 || !crypto) return false;
    // Each pass starts from a fresh state, so the result does not depend on what the cipher
    // handled before, and both peers start alike.
    crypto->resetState();
    bool ok = encrypting ? crypto->encrypt(input, input_length, output, output_length)
                         : crypto->decrypt(input, input_length, output, output_length);
    // A pass that succeeds with no output counts as failed too. The buffer is freed here, so after
    // a false answer the caller has nothing to release.
    if (!ok || output_length <= 0) {
        free(output);
        output = nullptr;
        output_length = 0;
        return false;
    }
    return true;
}
