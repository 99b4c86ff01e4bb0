// The concluding step of Authentication: the certificate map, the refusal
// of the identities reserved for preset sessions, and the session key's
// passage from server to client.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/secure_random.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/authentication.h"
#include "varkel_io/security/varkel_auth_base.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/lodax_ext/map_file.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"

namespace {

const char kConcludeSubsystem[] = "AUTHENTICATE";
const size_t kMaxNameToSplit = 255;

// The process-wide certificate map: built on the first mapping, dropped and
// built again after mark_map_file_stale, never freed before exit.
struct CertificateMap {
    // Null both before the first load and after a load that found no file or could not parse it;
    // mapping then leaves names alone.
    std::unique_ptr<MapFile> map;
    // Records that a load was attempted, not that a map exists. Without this distinction a missing
    // or broken file would be read again for each name.
    bool loaded = false;
};

CertificateMap& certificate_map() {
    static auto* state = new CertificateMap();
    return *state;
}

// Rebuilds the map only when the loaded flag is down. The old map is dropped before the new file
// is parsed, so a reload that fails leaves no map at all rather than the earlier rules.
void load_certificate_map() {
    CertificateMap& state = certificate_map();
    if (state.loaded) {
        dprintf(D_SECURITY | D_FULLDEBUG, "QVT: map file already loaded.\n");
        return;
    }
    state.map.reset();
    dprintf(D_SECURITY | D_FULLDEBUG, "QVT: Parsing map file.\n");
    char* file = param_get_string("CERTIFICATE_MAPFILE");
    if (file == nullptr) {
        dprintf(D_SECURITY | D_FULLDEBUG, "QVT: No CERTIFICATE_MAPFILE defined\n");
    } else {
        auto map = std::make_unique<MapFile>();
        bool assume_hash = param_get_bool("CERTIFICATE_MAPFILE_ASSUME_HASH_KEYS", false);
        int line = map->parseCanonicalizationFile(file, assume_hash);
        if (line != 0) {
            dprintf(D_SECURITY, "QVT: Error parsing %s at line %d", file, line);
        } else {
            // The map is published only after a complete parse; on an error line the half-filled
            // object dies with this scope.
            state.map = std::move(map);
        }
        free(file);
    }
    // Set on all outcomes, including no file and a parse error, so the next attempt waits for
    // mark_map_file_stale.
    state.loaded = true;
}

// Passing a null pointer to a %s conversion is undefined, and the methods' names may be null.
const char* printable(const char* text) { return text ? text : "(null)"; }

void log_identity(const char* when, const Varkel_Auth_Base& method, bool with_fqu) {
    dprintf(D_SECURITY | D_FULLDEBUG, "QVT: %s: current user is '%s'\n", when, printable(method.remote_user()));
    dprintf(D_SECURITY | D_FULLDEBUG, "QVT: %s: current domain is '%s'\n", when, printable(method.remote_domain()));
    if (with_fqu) {
        dprintf(D_SECURITY | D_FULLDEBUG, "QVT: %s: current FQU is '%s'\n", when, printable(method.qualified_user()));
    }
}

}  // namespace

// Lowers the flag only. The old map stays in memory until the next mapping reloads, so the cost of
// parsing falls on that call.
void Authentication::mark_map_file_stale() { certificate_map().loaded = false; }

// Cuts at the first "@": "alice@a@b" gives "alice" and "a@b", and "alice@" gives an empty domain
// that is still set. A null name counts as empty text and so takes UID_DOMAIN.
void Authentication::split_user_at_domain(const char* name, std::string& user, std::optional<std::string>& domain) {
    std::string text(name ? name : "");
    // The cut comes before the search, so an "@" beyond the first 255 characters is not seen and
    // the name is treated as having no domain.
    if (text.size() > kMaxNameToSplit) text.resize(kMaxNameToSplit);
    size_t at = text.find('@');
    domain.reset();
    if (at != std::string::npos) {
        user = text.substr(0, at);
        domain = text.substr(at + 1);
        return;
    }
    user = text;
    char* uid_domain = param_get_string("UID_DOMAIN");
    if (uid_domain) {
        domain = std::string(uid_domain);
        free(uid_domain);
    } else {
        dprintf(D_SECURITY, "AUTHENTICATION: UID_DOMAIN not defined.\n");
    }
}

void Authentication::splitFullyQualifiedUser(const char* name, std::string& user, std::string& domain) {
    std::optional<std::string> found;
    split_user_at_domain(name, user, found);
    // An unset domain and an empty one become the same here; callers that must tell them apart
    // need split_user_at_domain.
    domain = found ? *found : std::string();
}

// Replaces the authenticator's user and domain with the map's answer for this method and name. On
// each early return the identity the method itself set stays in force, so an unmapped name is not
// a failure. The name must not be null; conclude checks that first.
void Authentication::map_to_canonical_user(int method_bit, const char* method_name, const char* name) {
    load_certificate_map();
    dprintf(D_SECURITY | D_FULLDEBUG, "QVT: attempting to map '%s'\n", name);
    const MapFile* map = certificate_map().map.get();
    if (map == nullptr) {
        if (method_bit == AUTH_METHOD_GSI) {
            dprintf(D_ALWAYS, "QVT: GSI not compiled, so can't call nameGssToLocal!!");
        } else {
            dprintf(D_FULLDEBUG, "QVT: global_map_file not present!\n");
        }
        return;
    }
    std::string canonical;
    // canonicalize answers 0 for a match, hence the inverted test.
    bool found = map->canonicalize(method_name, name, canonical) == 0;
    dprintf(D_SECURITY | D_FULLDEBUG, "QVT: 2: mapret: %i included_voms: %i canonical_user: %s\n", found ? 0 : 1, 0,
            canonical.c_str());
    if (!found) {
        dprintf(D_FULLDEBUG, "QVT: did not find user %s.\n", name);
        return;
    }
    dprintf(D_FULLDEBUG, "QVT: successful mapping to %s\n", canonical.c_str());
    if (method_bit == AUTH_METHOD_GSI && canonical == "GSS_ASSIST_GRIDMAP") {
        dprintf(D_ALWAYS, "QVT: GSI not compiled, but was used?!!");
        return;
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "QVT: found user %s, splitting.\n", canonical.c_str());
    std::string user;
    std::optional<std::string> domain;
    split_user_at_domain(canonical.c_str(), user, domain);
    authenticator_->set_remote_user(user.c_str());
    // A null domain is passed on when the canonical name has no "@" and UID_DOMAIN is undefined.
    authenticator_->set_remote_domain(domain ? domain->c_str() : nullptr);
}

// Compares without regard to case, so "Varkel@Child" is refused too. The log line and the error
// entry are made before forget(), while the user and method names are still there to print.
bool Authentication::reserved_identity(ErrorStack* errstack) {
    const char* user = authenticator_->qualified_user();
    if (user == nullptr || (strcasecmp(user, "varkel@child") != 0 && strcasecmp(user, "varkel@parent") != 0)) {
        return false;
    }
    dprintf(D_ALWAYS, "AUTHENTICATE: %s authenticated as %s, which only a preset session may be; refusing.\n",
            printable(getMethodUsed()), user);
    if (errstack)
        errstack->pushEntryf(kConcludeSubsystem, 1004, "Failed to authenticate using %s", printable(getMethodUsed()));
    forget();
    return true;
}

// Order matters: map the name, refuse reserved identities, and only then exchange the key, so that
// no key is sent to a peer whose final name is refused.
int Authentication::conclude(ErrorStack* errstack) {
    dprintf(D_SECURITY, "Authentication was a %s.\n", auth_status_ ? "Success" : "FAILURE");
    if (auth_status_) {
        // Only tells whether mapping is configured; the loader reads the parameter again for the
        // path. With it undefined, a map loaded earlier is not consulted.
        char* map_file = param_get_string("CERTIFICATE_MAPFILE");
        if (map_file != nullptr) {
            if (authenticator_->authenticated_name()) {
                log_identity("pre-map", *authenticator_, false);
                map_to_canonical_user(auth_status_, successful_method_ ? successful_method_->c_str() : "",
                                      authenticator_->authenticated_name());
            } else {
                dprintf(D_SECURITY | D_FULLDEBUG, "QVT: name to map is null, not mapping.\n");
            }
            free(map_file);
        }
        log_identity("post-map", *authenticator_, true);
        // The return value is not used: a refusal reaches the test below through the effect of
        // forget() on auth_status_.
        reserved_identity(errstack);
    }
    // A null slot means that the caller wants no exchange and nothing is sent. A slot holding no
    // key is different: the exchange still runs and the server sends a flag of 0.
    if (!auth_status_ || key_slot_ == nullptr) {
        sock_->permit_one_empty_message();
        return auth_status_ ? kSucceeded : kFailed;
    }
    // The exchange's 1 or 0 becomes the final answer, so a peer that authenticated still fails
    // when the key does not get through.
    int result = exchangeKey();
    if (!result && errstack) errstack->pushEntry(kConcludeSubsystem, 1005, "Failed to securely exchange session key");
    dprintf(D_SECURITY | D_FULLDEBUG, "AUTHENTICATE: Result of end of authenticate is %d.\n", result);
    sock_->permit_one_empty_message();
    return result;
}

int Authentication::exchangeKey() { return sock_->is_client() ? receive_key() : send_key(); }

// Sends a flag in a message of its own, then, if it is 1, a second message with key length,
// protocol, duration, wrapped length and wrapped bytes. receive_key reads the same order, so the
// two must change together.
int Authentication::send_key() {
    const CipherKey* key = key_slot_ ? key_slot_->get() : nullptr;
    int has_key = key != nullptr ? 1 : 0;
    bool refuse = has_key && require_protected_key_ && !key_travels_protected();
    if (refuse) {
        dprintf(D_ALWAYS, "Authentication::exchangeKey: %s does not protect a session key; not sending it\n",
                printable(getMethodUsed()));
        // The flag still goes out as 0, so the client is not left waiting. It sees an ordinary "no
        // key" and returns 1, while this side returns 0.
        has_key = 0;
    }
    sock_->encode();
    if (!sock_->put(has_key) || !sock_->end_of_message()) {
        dprintf(D_SECURITY, "Authentication::exchangeKey client hung up during key exchange\n");
        return 0;
    }
    if (!has_key) return refuse ? 0 : 1;
    unsigned char* wrapped = nullptr;
    int wrapped_length = 0;
    if (!authenticator_ || !authenticator_->wrap(key->keyData(), key->keyLength(), wrapped, wrapped_length)) {
        return 0;
    }
    int key_length = key->keyLength();
    int protocol = key->getProtocol();
    int duration = key->duration();
    bool sent = sock_->put(key_length) && sock_->put(protocol) && sock_->put(duration) && sock_->put(wrapped_length) &&
                (wrapped_length == 0 || sock_->write_bytes(wrapped, wrapped_length) == wrapped_length) &&
                sock_->end_of_message();
    // Wiped although wrapped, because some methods' wrap does not keep the key secret.
    platform::wipe_secret(wrapped, static_cast<size_t>(wrapped_length));
    free(wrapped);
    return sent ? 1 : 0;
}

// Needs a non-null key_slot_, which conclude checks before the exchange.
int Authentication::receive_key() {
    sock_->decode();
    int has_key = 0;
    if (!sock_->get(has_key) || !sock_->end_of_message()) {
        dprintf(D_SECURITY, "Authentication::exchangeKey server disconnected from us\n");
        key_slot_->reset();
        return 0;
    }
    if (has_key == 0) {
        key_slot_->reset();
        return 1;
    }
    int key_length = 0, protocol = 0, duration = 0, wrapped_length = 0;
    if (!sock_->get(key_length) || !sock_->get(protocol) || !sock_->get(duration) || !sock_->get(wrapped_length)) {
        return 0;
    }
    // The lengths are the peer's word: nothing is allocated or copied on it
    // until it is held against a bound and against what arrived.
    key_slot_->reset();
    // A wrapped length of 65536 passes and 65537 is refused. Zero and negative values must stop
    // here, before the cast to size_t would turn a negative one into a huge allocation.
    if (wrapped_length <= 0 || wrapped_length > kMaxWrappedKeyLength || key_length <= 0) {
        dprintf(D_SECURITY, "Authentication::exchangeKey refusing a key of %d bytes wrapped in %d\n", key_length,
                wrapped_length);
        return 0;
    }
    std::vector<unsigned char> wrapped(static_cast<size_t>(wrapped_length));
    if (sock_->get_bytes(wrapped.data(), wrapped_length) != wrapped_length || !sock_->end_of_message()) {
        dprintf(D_SECURITY, "Authentication::exchangeKey short key message\n");
        return 0;
    }
    unsigned char* key_bytes = nullptr;
    int key_bytes_length = 0;
    if (!authenticator_ || !authenticator_->unwrap(wrapped.data(), wrapped_length, key_bytes, key_bytes_length)) {
        return 0;
    }
    // The unwrapped data may be longer than the key: with 24 announced and 32 unwrapped, the first
    // 24 bytes are used. With 40 announced and 32 unwrapped, building the key would read past the
    // buffer, so it is refused.
    bool usable = key_length <= key_bytes_length;
    if (usable) {
        *key_slot_ =
            std::make_unique<CipherKey>(key_bytes, key_length, static_cast<CipherProtocol>(protocol), duration);
    } else {
        dprintf(D_SECURITY, "Authentication::exchangeKey key of %d bytes announced, %d unwrapped\n", key_length,
                key_bytes_length);
    }
    // Runs whether or not the key was usable, since the plain bytes are in this buffer either way.
    platform::wipe_secret(key_bytes, static_cast<size_t>(key_bytes_length));
    free(key_bytes);
    platform::wipe_secret(wrapped.data(), wrapped.size());
    return usable ? 1 : 0;
}
