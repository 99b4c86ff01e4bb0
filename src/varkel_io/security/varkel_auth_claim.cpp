// The claim-to-be method: the client's side states a name, the server's
// side records it (split at "@" into user and domain when domains are
// included) and confirms.
#include "varkel_io/security/internal/varkel_auth_claim.h"

#include <cstdlib>

#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf.h"

namespace {

// The steps of the exchange, as the protocol-failure lines number them.
enum ClaimStep {
    // The values reach only the log, through fail_at, and are not sent to the peer. Two are
    // shared: kServerSendStatus covers both a refusal and a confirmation, and kFinalEnd is used by
    // both sides.
    kClientNoName = 73,
    kClientNoDomain = 91,
    kClientSendName = 113,
    kClientEndName = 118,
    kClientReadStatus = 124,
    kServerReadStatus = 134,
    kServerReadName = 146,
    kServerSendStatus = 188,
    kFinalEnd = 196,
};

// An unset UID_DOMAIN comes back as an empty string. Where domains are included, the client then
// states no name, and the server refuses a claim that brings no domain of its own.
std::string uid_domain() {
    OwnedText domain(param_get_string("UID_DOMAIN"));
    return domain ? std::string(domain.get()) : std::string();
}

}  // namespace

Varkel_Auth_Claim::Varkel_Auth_Claim(ReliSock* sock) : Varkel_Auth_Base(sock, AUTH_METHOD_CLAIMTOBE) {}

Varkel_Auth_Claim::~Varkel_Auth_Claim() = default;

int Varkel_Auth_Claim::authenticate(const char*, ErrorStack*, bool) {
    return sock()->is_client() ? client_side() : server_side();
}

int Varkel_Auth_Claim::fail_at(int step) {
    dprintf(D_SECURITY, "Protocol failure at %s, %d!\n", "Varkel_Auth_Claim :: authenticate", step);
    return kAuthFailed;
}

// The configured name wins over the login name. With neither, the result is empty and client_side
// sends a status of 0. The privilege set here is put back on the single way out, so a new early
// return would have to restore it as well.
std::string Varkel_Auth_Claim::name_to_claim() {
    priv_state previous = set_priv(PRIV_VARKEL, __FILE__, __LINE__, 1);
    std::string name;
    OwnedText configured(param_get_string("SEC_CLAIMTOBE_USER"));
    if (configured) {
        dprintf(D_ALWAYS, "SEC_CLAIMTOBE_USER to %s!\n", configured.get());
        name = configured.get();
    } else {
        OwnedText login(my_username());
        if (login) name = login.get();
    }
    set_priv(previous, __FILE__, __LINE__, 1);
    return name;
}

int Varkel_Auth_Claim::client_side() {
    ReliSock* stream = sock();
    std::string name = name_to_claim();
    // Remembers why there is no name, so that a failed send is logged with the right step:
    // kClientNoDomain when a name was found but UID_DOMAIN is empty.
    int no_name_step = kClientNoName;
    if (!name.empty() && param_get_bool("SEC_CLAIMTOBE_INCLUDE_DOMAIN", false)) {
        std::string domain = uid_domain();
        if (domain.empty()) {
            name.clear();
            no_name_step = kClientNoDomain;
        } else {
            name += '@';
            name += domain;
        }
    }
    stream->encode();
    if (name.empty()) {
        // Status 0 ends the exchange: the server reads it and answers nothing, so the client
        // returns without waiting for a reply.
        int status = 0;
        if (!stream->put(status) || !stream->end_of_message()) return fail_at(no_name_step);
        return kAuthFailed;
    }
    int status = 1;
    if (!stream->put(status) || !stream->put(name)) return fail_at(kClientSendName);
    if (!stream->end_of_message()) return fail_at(kClientEndName);
    stream->decode();
    status = 0;
    if (!stream->get(status)) return fail_at(kClientReadStatus);
    if (!stream->end_of_message()) return fail_at(kFinalEnd);
    return status == 1 ? kAuthSucceeded : kAuthFailed;
}

int Varkel_Auth_Claim::server_side() {
    ReliSock* stream = sock();
    stream->decode();
    int status = 0;
    if (!stream->get(status)) return fail_at(kServerReadStatus);
    if (status != 1) {
        stream->end_of_message();
        return kAuthFailed;
    }
    std::string claimed;
    if (!stream->get(claimed) || !stream->end_of_message()) return fail_at(kServerReadName);

    std::string user = claimed;
    if (param_get_bool("SEC_CLAIMTOBE_INCLUDE_DOMAIN", false)) {
        std::string domain;
        size_t at = claimed.find('@');
        // For "guest@site", at is 5 and 6 < 10, so the user is "guest" and the domain "site". For
        // "guest@", 6 < 6 is false: the user is still "guest", but the domain comes from
        // UID_DOMAIN, as it does for a plain "guest".
        if (at != std::string::npos && at + 1 < claimed.size()) {
            domain = claimed.substr(at + 1);
            user = claimed.substr(0, at);
        } else {
            if (at != std::string::npos) user = claimed.substr(0, at);
            domain = uid_domain();
        }
        if (domain.empty()) {
            // No domain to give the claim: refuse it, and tell the client so
            // that it does not wait for a confirmation.
            dprintf(D_SECURITY, "Varkel_Auth_Claim: no domain for the claim of %s (UID_DOMAIN is empty)\n",
                    user.c_str());
            stream->encode();
            status = 0;
            if (!stream->put(status)) return fail_at(kServerSendStatus);
            if (!stream->end_of_message()) return fail_at(kFinalEnd);
            return kAuthFailed;
        }
        set_remote_domain(domain.c_str());
        set_authenticated_name((user + "@" + domain).c_str());
    } else {
        // Without domains the text is taken whole: "guest@site" is recorded as the user with its
        // "@", and no remote domain is set.
        set_authenticated_name(claimed.c_str());
    }
    set_remote_user(user.c_str());

    // The names are recorded before the confirmation goes out, so a caller must judge by the
    // result and not by whether a name is set.
    stream->encode();
    status = 1;
    if (!stream->put(status)) return fail_at(kServerSendStatus);
    if (!stream->end_of_message()) return fail_at(kFinalEnd);
    return kAuthSucceeded;
}
