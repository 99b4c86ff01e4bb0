// See store_cred_handlers.h.
#include "varkel_daemon_core.v6/store_cred_handlers.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/identity.h"
#include "platform/utf16_text.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/store_cred.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/identity/local_hostname.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/net/host_identity.h"

namespace {

// Serves three credential requests: changing or querying a user's stored password, setting or
// clearing a domain's pool password, and handing a stored password back. Each handler takes the
// same path: secure_stream decides whether the peer is served at all, the whole request is read,
// the requester is checked against the configured patterns or identities, and then the credential
// store is called. The two storing handlers send a result code even when they refuse a requester,
// through send_result; the fetching one sends a password or nothing. The requester is the name the
// stream authenticated, not one from the request body.
const char* text_or(const char* text, const char* fallback) { return text && *text ? text : fallback; }

bool equal_nocase(const std::string& a, const std::string& b) { return ascii_stricmp(a.c_str(), b.c_str()) == 0; }

// One "*" at most; everything else compares ignoring case.
bool wildcard_match(const std::string& pattern, const std::string& text) {
    // Only the first star is a wildcard; a second one would land in the suffix and be compared as
    // a plain character.
    std::string::size_type star = pattern.find('*');
    if (star == std::string::npos) return equal_nocase(pattern, text);
    std::string prefix = pattern.substr(0, star);
    std::string suffix = pattern.substr(star + 1);
    // Keeps prefix and suffix from sharing characters: "ab*ba" needs four, so "aba" fails here
    // although it both starts with "ab" and ends with "ba". It also keeps the subtraction below
    // from wrapping.
    if (text.size() < prefix.size() + suffix.size()) return false;
    return equal_nocase(prefix, text.substr(0, prefix.size())) &&
           equal_nocase(suffix, text.substr(text.size() - suffix.size()));
}

std::vector<std::string> super_user_patterns() {
    std::vector<std::string> patterns;
    std::string value;
    // Without the setting the list is empty, so nobody is a super user.
    if (!param_get_string(value, "CRED_SUPER_USERS")) return patterns;
    std::string item;
    // The appended blank flushes the last item. For "alice, bob" the comma stores "alice", the
    // blank after it finds an empty item and stores nothing, and the added blank stores "bob".
    for (char c : value + " ") {
        if (c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r') {
            if (!item.empty()) patterns.push_back(item);
            item.clear();
        } else {
            item.push_back(c);
        }
    }
    return patterns;
}

std::string uid_domain() {
    std::string domain;
    param_get_string(domain, "UID_DOMAIN");
    return domain;
}

// The requester as the stream authenticated it, or empty.
std::string requester_of(ReliSock* sock) { return text_or(sock->qualifiedUser(), ""); }

// The stream, when the request may be served at all; null (logged) when
// nothing is to be answered.
ReliSock* secure_stream(Stream* s, const char* udp_line, const char* unauthenticated_line,
                        const char* unencrypted_line = nullptr) {
    // The cast yields null both for another kind of stream and for a null pointer, which is why s
    // is tested again before its peer text is read.
    ReliSock* sock = dynamic_cast<ReliSock*>(s);
    if (!sock) {
        dprintf(D_ALWAYS, udp_line, s ? text_or(s->peer_text_default(), "(unknown)") : "(unknown)");
        return nullptr;
    }
    std::string why;
    if (!credential_stream_is_secure(sock, &why)) {
        // A caller that passes no encryption line gets the authentication line even when
        // encryption was what failed; the second log line then carries the actual reason.
        const char* line =
            unencrypted_line && why == CRED_REASON_NO_ENCRYPTION ? unencrypted_line : unauthenticated_line;
        dprintf(D_ALWAYS, line, text_or(sock->peer_contact_text(), "(unknown)"));
        dprintf(D_ALWAYS, "credential request refused: %s\n", why.c_str());
        return nullptr;
    }
    return sock;
}

// The answer and its end of message; 1 when both went out.
int send_result(ReliSock* sock, StoreCredResult answer, const char* who) {
    // The handlers leave the stream decoding after the request, so it has to be turned round
    // before the answer.
    sock->encode();
    int result = answer;
    if (!sock->code(result)) {
        dprintf(D_ALWAYS, "%s: Failed to send result.\n", who);
        return 0;
    }
    if (!sock->end_of_message()) {
        dprintf(D_ALWAYS, "%s: Failed to send end of message.\n", who);
        return 0;
    }
    return 1;
}

}  // namespace

bool credential_super_user(const char* requester) {
    // An empty requester is turned away before the patterns are tried, since a bare "*" would
    // otherwise match it.
    if (!requester || !*requester) return false;
    std::string fqu = requester;
    // Without an "@" the find gives npos and the whole text is taken as the name.
    std::string name = fqu.substr(0, fqu.find('@'));
    for (const std::string& pattern : super_user_patterns()) {
        const std::string& against = pattern.find('@') != std::string::npos ? fqu : name;
        if (wildcard_match(pattern, against)) return true;
    }
    return false;
}

bool credential_daemon_identity(const char* requester) {
    if (!requester || !*requester) return false;
    std::string fqu = requester;
    // The pool identity counts only in this machine's UID_DOMAIN; the same user name with another
    // domain does not match.
    if (equal_nocase(fqu, std::string(POOL_PASSWORD_USERNAME) + "@" + uid_domain())) return true;
    platform::Identity me = platform::process_identity();
    // An account lookup that gave no user name must not count, or the comparison would be against
    // "@" plus a domain.
    return !me.user.empty() && equal_nocase(fqu, me.user + "@" + me.domain);
}

// Returns 0 when the stream is refused or the request cannot be read, in which case no answer goes
// out; otherwise the result is that of send_result.
int store_cred_handler(Service*, int, Stream* s) {
    ReliSock* sock = secure_stream(s, "WARNING - credential store attempt via UDP from %s\n",
                                   "WARNING - authentication failed for credential store attempt from %s\n");
    if (!sock) return 0;
    sock->decode();
    std::string user, password;
    int mode = 0;
    if (!code_store_cred(sock, user, password, mode)) {
        dprintf(D_ALWAYS, "store_cred: code_store_cred failed.\n");
        platform::wipe_text(password);
        return 0;
    }
    // Failure is the preset answer: each refusing branch below only logs and falls through, so the
    // client still receives CRED_FAILURE.
    StoreCredResult answer = CRED_FAILURE;
    // Position 0 is refused as well as a missing "@": "@domain" has no user name.
    std::string::size_type at = user.find('@');
    std::string requester = requester_of(sock);
    if (mode < STORE_MODE_ADD || mode > STORE_MODE_CONFIG) {
        dprintf(D_ALWAYS, "store_cred: %d is not a valid mode\n", mode);
    } else if (at == std::string::npos || at == 0) {
        dprintf(D_ALWAYS, "store_cred_handler: user not in user@domain format\n");
    } else if (!equal_nocase(requester, user) && !credential_super_user(requester.c_str())) {
        // The whole user@domain: bob in one domain never replaces the
        // password of bob in another.
        dprintf(D_ALWAYS, "WARNING: store_cred() for user %s attempted by user %s, rejecting\n", user.c_str(),
                requester.empty() ? "<unknown>" : requester.c_str());
    } else if (mode != STORE_MODE_QUERY && equal_nocase(user.substr(0, at), POOL_PASSWORD_USERNAME)) {
        // This holds for super users too: the pool account can be queried here but changed only
        // through store_pool_cred_handler, which has its own host and identity checks.
        dprintf(D_ALWAYS, "ERROR: attempt to set pool password via STORE_CRED! (must use STORE_POOL_CRED)\n");
    } else {
        // An empty password is passed as null, so the store sees no password instead of a
        // zero-length one.
        answer = serviceCredentialStore(user.c_str(), password.empty() ? nullptr : password.c_str(), mode);
    }
    // Reached by accepted and refused requests alike, so the local copy is wiped before the reply
    // is attempted.
    platform::wipe_text(password);
    return send_result(sock, answer, "store_cred");
}

namespace {

// When PEMROD_HOST names this machine, the pool password is set from here
// only.
bool pool_request_from_allowed_host(ReliSock* sock) {
    std::string pemrod;
    // Without a PEMROD_HOST there is no host restriction, and only the requester checks in the
    // handler apply.
    if (!param_get_string(pemrod, "PEMROD_HOST") || pemrod.empty()) return true;
    MyString full = local_full_hostname();
    MyString shortname = local_short_hostname();
    const char* own_ip = local_ipv4_text();
    std::string own_ip_text = own_ip ? own_ip : "";
    // Falls back to the primary address when there is no IPv4 text; the same text serves for
    // recognising PEMROD_HOST and for the peer comparison below.
    if (own_ip_text.empty()) own_ip_text = local_ip_address(CP_PRIMARY).ip_text(false).c_str();
    // The setting may be the full name, the short name or the address. If it is "head" and this
    // machine's short name is "HEAD", it matches, while the address must match exactly.
    bool names_this_machine = equal_nocase(pemrod, full.c_str() ? full.c_str() : "") ||
                              equal_nocase(pemrod, shortname.c_str() ? shortname.c_str() : "") || pemrod == own_ip_text;
    if (!names_this_machine) return true;
    const char* peer = sock->peer_ip_text();
    // The peer's address text must equal this machine's own; a peer without address text is
    // refused.
    return peer && *peer && own_ip_text == peer;
}

}  // namespace

int store_pool_cred_handler(Service*, int, Stream* s) {
    if (!dynamic_cast<ReliSock*>(s)) {
        dprintf(D_ALWAYS, "ERROR: pool password set attempt via UDP\n");
        return 0;
    }
    ReliSock* sock = secure_stream(s, "ERROR: pool password set attempt via UDP from %s\n",
                                   "WARNING - authentication failed for pool password set attempt from %s\n");
    if (!sock) return 0;
    // Tested before the body is read, so a password from a disallowed host is never taken off the
    // stream; that host gets no answer.
    if (!pool_request_from_allowed_host(sock)) {
        dprintf(D_ALWAYS, "ERROR: attempt to set pool password remotely\n");
        return 0;
    }
    sock->decode();
    // Filled by get() and owned here, so each way out after the read has to free it; freeing null
    // does nothing.
    char* domain = nullptr;
    std::string password;
    if (!sock->get(domain) || !sock->get(password) || !sock->end_of_message()) {
        dprintf(D_ALWAYS, "store_pool_cred: failed to receive all parameters\n");
        free(domain);
        platform::wipe_text(password);
        return 0;
    }
    StoreCredResult answer = CRED_FAILURE;
    std::string requester = requester_of(sock);
    if (!domain) {
        dprintf(D_ALWAYS, "store_pool_cred_handler: domain is NULL\n");
    } else if (!credential_super_user(requester.c_str()) && !credential_daemon_identity(requester.c_str())) {
        dprintf(D_ALWAYS, "WARNING: pool password set for domain %s attempted by user %s, rejecting\n", domain,
                requester.empty() ? "<unknown>" : requester.c_str());
    } else {
        // The domain is the one the client sent, which need not be this machine's UID_DOMAIN.
        std::string user = std::string(POOL_PASSWORD_USERNAME) + "@" + domain;
        // An empty password means delete, so this command cannot store an empty pool password.
        answer = password.empty() ? serviceCredentialStore(user.c_str(), nullptr, STORE_MODE_DELETE)
                                  : serviceCredentialStore(user.c_str(), password.c_str(), STORE_MODE_ADD);
    }
    free(domain);
    platform::wipe_text(password);
    return send_result(sock, answer, "store_pool_cred");
}

// Returns 0 when the stream is refused or an exchange breaks off, and 1 when the request was dealt
// with, which includes a refusal or a failed lookup.
int get_passwd_handler(Service*, int, Stream* s) {
    ReliSock* sock = secure_stream(s, "WARNING - password fetch attempt via UDP from %s\n",
                                   "WARNING - authentication failed for password fetch attempt from %s\n",
                                   "WARNING - password fetch attempt without encryption from %s\n");
    if (!sock) return 0;
    sock->decode();
    std::string user, domain;
    if (!sock->get(user)) {
        dprintf(D_ALWAYS, "get_passwd_handler: Failed to recv user.\n");
        return 0;
    }
    if (!sock->get(domain)) {
        dprintf(D_ALWAYS, "get_passwd_handler: Failed to recv domain.\n");
        return 0;
    }
    if (!sock->end_of_message()) {
        dprintf(D_ALWAYS, "get_passwd_handler: Failed to recv eom.\n");
        return 0;
    }
    const char* peer = text_or(sock->peer_contact_text(), "(unknown)");
    const char* requester_name = text_or(sock->ownerName(), "");
    const char* requester_domain = text_or(sock->domainName(), "");
    std::string requester = requester_of(sock);
    // Name and domain arrive as separate strings and are joined here, because the requester is
    // compared as a whole user@domain.
    bool allowed = equal_nocase(requester, user + "@" + domain) || credential_super_user(requester.c_str()) ||
                   credential_daemon_identity(requester.c_str());
    std::string password;
    if (!allowed) {
        dprintf(D_ALWAYS, "WARNING: password of %s@%s requested by %s at %s, rejecting\n", user.c_str(), domain.c_str(),
                requester.empty() ? "<unknown>" : requester.c_str(), peer);
    } else if (getStoredCredential(user.c_str(), domain.c_str(), &password)) {
        sock->encode();
        bool sent = sock->put(password);
        // Wiped as soon as put() returns and before its result is looked at, so the failure path
        // leaves no copy either.
        platform::wipe_text(password);
        if (!sent) {
            dprintf(D_ALWAYS, "get_passwd_handler: Failed to send password.\n");
            return 0;
        }
        if (!sock->end_of_message()) {
            dprintf(D_ALWAYS, "get_passwd_handler: Failed to send eom.\n");
            return 0;
        }
        dprintf(D_ALWAYS, "Fetched user %s@%s password requested by %s@%s at %s\n", user.c_str(), domain.c_str(),
                requester_name, requester_domain, peer);
        return 1;
    }
    // A refused request falls through to here after its warning, so it logs two lines. Nothing is
    // sent to the client in either case.
    dprintf(D_ALWAYS, "Failed to fetch password for %s@%s requested by %s@%s at %s\n", user.c_str(), domain.c_str(),
            requester_name, requester_domain, peer);
    return 1;
}
