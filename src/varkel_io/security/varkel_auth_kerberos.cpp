// See varkel_auth_kerberos.h.
#include "varkel_io/security/varkel_auth_kerberos.h"

#include <krb5/krb5.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/config_line_reader.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/host_identity.h"

namespace {

// Message values.
enum KerberosMessage : int {
    // These values travel between the two ends as plain integers, so both must agree on them. A
    // handshake that succeeds runs: client kReady, client request, server kMutual with its reply,
    // client kGranted, server kGranted.
    kAbort = -1,
    kDenied = 0,
    kGranted = 1,
    kMutual = 3,
    kReady = 4,
};

// The time flag makes the server check each authenticator against its
// replay cache; the sequence flag keeps the sequence numbers.
constexpr krb5_flags kAuthContextFlags = KRB5_AUTH_CONTEXT_DO_TIME | KRB5_AUTH_CONTEXT_DO_SEQUENCE;
constexpr int kAddressFlags = KRB5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR | KRB5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR;
constexpr krb5_flags kRequestOptions = AP_OPTS_MUTUAL_REQUIRED | AP_OPTS_USE_SUBKEY;
// Three 32-bit words go before the ciphertext in wrap's output: 3 * 4 = 12 bytes.
constexpr size_t kHeaderBytes = 12;

std::string setting(const char* name, const char* fallback = nullptr) {
    std::string value;
    param_get_string(value, name, fallback);
    return value;
}

// The realm map is process-wide: loaded at the first mapping, again after
// forget_realm_map, and not at all while the file cannot be opened.
struct RealmMap {
    std::mutex lock;
    // No value means that no map is in force and a realm serves as its own domain. An empty map is
    // different: the file was read without a usable line, and then no realm is accepted.
    std::optional<std::map<std::string, std::string>> domains;
};
RealmMap& realm_map() {
    static RealmMap map;
    return map;
}

// The caller holds map.lock. The old map is dropped first, so an unset KERBEROS_MAP_FILE or a file
// that cannot be opened leaves no map, and the next mapping tries again.
void load_realm_map(RealmMap& map) {
    map.domains.reset();
    std::string path = setting("KERBEROS_MAP_FILE");
    if (path.empty()) return;
    FILE* fp = fopen(path.c_str(), "r");
    if (!fp) {
        dprintf(D_ALWAYS, "unable to open map file %s, errno %d\n", path.c_str(), errno);
        return;
    }
    std::map<std::string, std::string> domains;
    int line_number = 0;
    while (const char* line = read_config_line(fp, line_number, 0)) {
        std::vector<std::string> tokens;
        std::string token;
        // Splits at blanks and "=" alike: "REALM = site" gives the tokens "REALM" and "site", and
        // so does "REALM site". The loop runs on to the terminating null so that the last token is
        // stored too. Tokens after the second are ignored.
        for (const char* p = line;; ++p) {
            if (*p == '\0' || *p == '=' || isspace(static_cast<unsigned char>(*p))) {
                if (!token.empty()) tokens.push_back(token);
                token.clear();
                if (*p == '\0') break;
            } else {
                token += *p;
            }
        }
        if (tokens.empty()) {
            dprintf(D_ALWAYS, "KERBEROS: bad map (%s), missing '=' separator: %s\n", path.c_str(), line);
        } else if (tokens.size() < 2) {
            dprintf(D_ALWAYS, "KERBEROS: bad map (%s), no domain after '=': %s\n", path.c_str(), line);
        } else {
            domains.emplace(tokens[0], tokens[1]);  // the first line of a realm wins
        }
    }
    fclose(fp);
    map.domains = std::move(domains);
}

}  // namespace

Varkel_Auth_Kerberos::Varkel_Auth_Kerberos(ReliSock* sock) : Varkel_Auth_Base(sock, AUTH_METHOD_KERBEROS) {
    VARKEL_ASSERT_AS(Initialize(), "Initialize() == true");
}

// The krb5_free calls need the context, so the context goes last, and without one none of the
// other objects can exist. Steps that free the credentials or the ticket early set the pointer to
// null, which keeps it from being freed twice here.
Varkel_Auth_Kerberos::~Varkel_Auth_Kerberos() {
    if (!context_) return;
    if (creds_) krb5_free_creds(context_, creds_);
    if (ticket_) krb5_free_ticket(context_, ticket_);
    if (auth_context_) krb5_auth_con_free(context_, auth_context_);
    if (client_principal_) krb5_free_principal(context_, client_principal_);
    if (server_principal_) krb5_free_principal(context_, server_principal_);
    if (session_key_) krb5_free_keyblock(context_, session_key_);
    krb5_free_context(context_);
}

bool Varkel_Auth_Kerberos::Initialize() { return true; }

// Registering again does nothing: an entry that already has a create function is left as it is.
// The object comes from new, so it belongs to whoever calls create.
void register_kerberos_method() {
    if (auth_method_services(AUTH_METHOD_KERBEROS).create != nullptr) return;
    AuthMethodProvider provider;
    provider.create = [](ReliSock* sock) -> Varkel_Auth_Base* { return new Varkel_Auth_Kerberos(sock); };
    set_auth_method_services(AUTH_METHOD_KERBEROS, provider);
}

// Only drops the map. The next map_domain call reads the file again, with the setting as it is
// then; a map_domain call in progress finishes first because it holds the lock.
void Varkel_Auth_Kerberos::forget_realm_map() {
    RealmMap& map = realm_map();
    std::lock_guard<std::mutex> guard(map.lock);
    map.domains.reset();
}

// True once setup_library_context has made the auth context, which happens before any request or
// reply is verified. Whether the handshake succeeded is told by the result of authenticate or
// authenticate_continue.
bool Varkel_Auth_Kerberos::isValid() const { return auth_context_ != nullptr; }

int64_t Varkel_Auth_Kerberos::credentialEndTime() const { return end_time_; }

// The format must hold exactly one %s and nothing else to fill, because the library's text for the
// code is the only argument passed. The text belongs to the library and is released after the line
// is written.
void Varkel_Auth_Kerberos::log_error(const char* format, long code) const {
    const char* text = krb5_get_error_message(context_, static_cast<krb5_error_code>(code));
    dprintf(D_ALWAYS, format, text);
    krb5_free_error_message(context_, text);
}

std::string Varkel_Auth_Kerberos::principal_text(krb5_principal principal) const {
    if (!principal) return "(NULL)";
    char* name = nullptr;
    krb5_error_code code = krb5_unparse_name(context_, principal, &name);
    if (code) {
        const char* text = krb5_get_error_message(context_, code);
        std::string out = std::string("ERROR FOLLOWS") + text;
        krb5_free_error_message(context_, text);
        return out;
    }
    std::string out = name;
    krb5_free_unparsed_name(context_, name);
    return out;
}

bool Varkel_Auth_Kerberos::send_int(int value) {
    sock()->encode();
    return sock()->code(value) && sock()->end_of_message();
}

// On a failed read the value may be left as it was, so callers set it beforehand to one that does
// not count as agreement: 0, which is also kDenied.
bool Varkel_Auth_Kerberos::receive_int(int& value) {
    sock()->decode();
    return sock()->code(value) && sock()->end_of_message();
}

// A closed connection does not count as blocking: the read goes ahead and fails, so the step ends
// in a failure instead of waiting for data that will not come.
bool Varkel_Auth_Kerberos::would_block(bool non_blocking) const {
    return non_blocking && !sock()->msgReady() && !sock()->peer_closed_connection();
}

namespace {

bool send_request(ReliSock* sock, const krb5_data& data) {
    int tag = kReady;
    unsigned int length = data.length;
    sock->encode();
    if (!sock->code(tag) || !sock->code(length)) {
        dprintf(D_ALWAYS, "Faile to send request length\n");
        return false;
    }
    if ((length > 0 && sock->code_bytes(data.data, static_cast<int>(length)) != static_cast<int>(length)) ||
        !sock->end_of_message()) {
        dprintf(D_ALWAYS, "Faile to send request data\n");
        return false;
    }
    return true;
}

// The peer's request or reply; its length is bounded before the buffer
// exists.  `bytes` keeps the storage that `data` points into.
bool receive_request(ReliSock* sock, std::vector<char>& bytes, krb5_data& data, const char* length_error,
                     const char* data_error) {
    int tag = 0;
    unsigned int length = 0;
    sock->decode();
    // A client whose library call failed sends kAbort in place of the request. It arrives here as
    // tag -1, so the read stops before a length is expected.
    if (!sock->code(tag) || tag != kReady) return false;
    if (!sock->code(length)) {
        if (length_error) dprintf(D_ALWAYS, "%s", length_error);
        return false;
    }
    // The length comes from the peer. Above the limit nothing is allocated, and the later cast to
    // int depends on kMaxRequestBytes fitting in an int.
    if (length == 0 || length > Varkel_Auth_Kerberos::kMaxRequestBytes) {
        dprintf(D_ALWAYS, "KERBEROS: refusing a message of %u bytes from the peer\n", length);
        return false;
    }
    bytes.assign(length, 0);
    if (sock->get_bytes(bytes.data(), static_cast<int>(length)) != static_cast<int>(length) ||
        !sock->end_of_message()) {
        if (data_error) dprintf(D_ALWAYS, "%s", data_error);
        return false;
    }
    data.magic = KV5M_DATA;
    data.length = length;
    data.data = bytes.data();
    return true;
}

// The replay cache's directory: KERBEROS_REPLAY_CACHE_DIR, else the
// daemon's LOCK directory, else its SPOOL; "" when none is set.
std::string replay_cache_directory() {
    std::string dir;
    for (const char* name : {"KERBEROS_REPLAY_CACHE_DIR", "LOCK", "SPOOL"}) {
        if (param_get_string(dir, name) && !dir.empty()) return dir;
    }
    return "";
}

// Why the directory cannot hold the replay cache, or null: it must be a
// directory (not a link) of this account or root that neither the group
// nor others may write, sticky or not, so no one else can put a file of
// its name there first.
const char* replay_directory_refusal(const std::string& dir) {
    // O_DIRECTORY and O_NOFOLLOW make open itself fail on a plain file or on a link in the last
    // path component. fstat then looks at the directory that was opened, where a second lookup by
    // path could reach another one.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "it cannot be opened as a directory (missing, or a link)";
    struct stat st {};
    const bool stated = fstat(fd, &st) == 0;
    close(fd);
    if (!stated) return "it cannot be examined";
    if (st.st_uid != geteuid() && st.st_uid != 0) return "another account owns it";
    // Mode 0755 has neither bit and passes; 0775 leaves 0020 and 1777 leaves 0022, so both are
    // refused.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "its group or others may write to it";
    return nullptr;
}

// Serialises the naming of the cache: the library takes an explicit name
// only from the environment.
std::mutex g_replay_cache_mutex;

// An authenticator is accepted once: the server's auth context gets a
// replay cache, which krb5_rd_req consults and fills.  It is the file
// "replay_<uid>.rcache2" in a directory only this account may write,
// named explicitly: the library's default place is a directory every
// account may write, where another could create the name first.  Only
// KRB5RCACHETYPE=none in the environment turns the cache off.
krb5_error_code open_replay_cache(krb5_context context, krb5_auth_context auth_context) {
    const char* type = secure_getenv("KRB5RCACHETYPE");
    std::string name;
    if (!type || strcmp(type, "none") != 0) {
        const std::string dir = replay_cache_directory();
        const char* refusal =
            dir.empty() ? "none of KERBEROS_REPLAY_CACHE_DIR, LOCK and SPOOL is set" : replay_directory_refusal(dir);
        if (refusal) {
            dprintf(D_ALWAYS, "KERBEROS: cannot keep the replay cache in \"%s\": %s; refusing the request.\n",
                    dir.c_str(), refusal);
            return KRB5_RC_IO;
        }
        // geteuid gives the account in effect at this moment, and server_authenticate calls after
        // set_root_priv, so both the owner test and the number in the name follow that account.
        // Uid 0 gives "replay_0.rcache2".
        name = "file2:" + dir + "/replay_" + std::to_string(static_cast<unsigned long>(geteuid())) + ".rcache2";
    }
    krb5_rcache cache = nullptr;
    char service[] = "host";
    krb5_data piece{};
    piece.magic = KV5M_DATA;
    piece.length = sizeof service - 1;
    piece.data = service;
    krb5_error_code code = 0;
    {
        std::lock_guard<std::mutex> hold(g_replay_cache_mutex);
        const char* before = getenv("KRB5RCACHENAME");
        // Copied before setenv, which may change or free the storage that getenv's pointer refers
        // to.
        const std::string saved = before ? before : "";
        if (!name.empty()) setenv("KRB5RCACHENAME", name.c_str(), 1);
        code = krb5_get_server_rcache(context, &piece, &cache);
        // The environment belongs to the whole process, so the variable goes back to what it was,
        // set or not set, whether the call worked or failed, and before the lock is released.
        if (before) {
            setenv("KRB5RCACHENAME", saved.c_str(), 1);
        } else {
            unsetenv("KRB5RCACHENAME");
        }
    }
    if (code) {
        dprintf(D_ALWAYS, "KERBEROS: cannot open the replay cache %s.\n", name.empty() ? "(none)" : name.c_str());
        return code;
    }
    // The auth context owns the cache from here and closes it.
    return krb5_auth_con_setrcache(context, auth_context, cache);
}

}  // namespace

// Makes the context and the auth context that later steps need. The client calls it before it says
// it is ready, the server after it has read that the client is. A context already made by
// map_principal_name is kept.
bool Varkel_Auth_Kerberos::setup_library_context() {
    krb5_error_code code = 0;
    if (!context_ && (code = krb5_init_context(&context_))) {
        context_ = nullptr;
        const char* text = krb5_get_error_message(nullptr, code);
        dprintf(D_ALWAYS, "Unable to initialize kerberos: %s\n", text);
        krb5_free_error_message(nullptr, text);
        return false;
    }
    if ((code = krb5_auth_con_init(context_, &auth_context_)) ||
        (code = krb5_auth_con_setflags(context_, auth_context_, kAuthContextFlags)) ||
        (code = krb5_auth_con_genaddrs(context_, auth_context_, sock()->get_file_desc(), kAddressFlags)) ||
        // The library's own address check is left to the handshake's, which
        // DISABLE_AUTHENTICATION_IP_CHECK can turn off.
        (code = krb5_auth_con_setaddrs(context_, auth_context_, nullptr, nullptr))) {
        log_error("Unable to initialize kerberos: %s\n", code);
        return false;
    }
    cache_dir_ = setting("VARKEL_CACHE_DIR", "SPOOL");
    return true;
}

// On the client the name goes to server_principal_; on the server its own name goes to
// client_principal_. KERBEROS_SERVER_PRINCIPAL is taken as it stands; otherwise the name is built
// from a service and a host.
bool Varkel_Auth_Kerberos::resolve_server_principal() {
    bool client = sock()->is_client();
    krb5_principal& target = client ? server_principal_ : client_principal_;
    std::string configured = setting("KERBEROS_SERVER_PRINCIPAL");
    krb5_error_code code = 0;
    if (!configured.empty()) {
        code = krb5_parse_name(context_, configured.c_str(), &target);
    } else {
        std::string service = setting("KERBEROS_SERVER_SERVICE", "host");
        std::string host;
        // A service of "host/node1" is split into service "host" and host "node1". Without a slash
        // the client uses the peer's host name, and the server passes null, which the library
        // takes as the local host.
        size_t slash = service.find('/');
        if (slash != std::string::npos) {
            host = service.substr(slash + 1);
            service.resize(slash);
        } else if (client) {
            host = get_full_hostname(sock()->peer_addr()).c_str();
        }
        code = krb5_sname_to_principal(context_, host.empty() ? nullptr : host.c_str(), service.c_str(),
                                       KRB5_NT_SRV_HST, &target);
    }
    if (code) {
        target = nullptr;
        dprintf(D_ALWAYS, "Failed to build server principal\n");
        return false;
    }
    // The client records the server's identity as its remote user and domain here, before any
    // message is sent, so a server realm missing from the realm map ends the handshake with
    // kAbort.
    if (client && !map_principal_to_user(target)) {
        dprintf(D_ALWAYS, "Failed to map principal to user\n");
        return false;
    }
    dprintf(D_SECURITY, "KERBEROS: Server principal is %s\n", principal_text(target).c_str());
    return true;
}

bool Varkel_Auth_Kerberos::map_principal_name(const char* name) {
    if (!context_ && krb5_init_context(&context_)) {
        context_ = nullptr;
        return false;
    }
    krb5_principal principal = nullptr;
    if (krb5_parse_name(context_, name, &principal)) return false;
    bool mapped = map_principal_to_user(principal);
    krb5_free_principal(context_, principal);
    return mapped;
}

// Records three things: the user, the whole principal as the authenticated name, and the domain
// from map_domain. The first two are already set when the realm is refused, so callers go by the
// result.
bool Varkel_Auth_Kerberos::map_principal_to_user(krb5_principal principal) {
    char* unparsed = nullptr;
    krb5_error_code code = krb5_unparse_name(context_, principal, &unparsed);
    if (code) {
        log_error("%s\n", code);
        return false;
    }
    std::string name = unparsed;
    krb5_free_unparsed_name(context_, unparsed);
    dprintf(D_SECURITY, "KERBEROS: krb5_unparse_name: %s\n", name.c_str());

    std::string user;
    std::string server_principal = setting("KERBEROS_SERVER_PRINCIPAL");
    std::string server_user = setting("KERBEROS_SERVER_USER");
    if (!server_principal.empty()) {
        dprintf(D_SECURITY, "KERBEROS: param server princ: %s\n", server_principal.c_str());
        // The configured user applies only when the whole principal matches, realm included. A
        // match without KERBEROS_SERVER_USER falls through to the rule below.
        if (server_principal == name && !server_user.empty()) {
            user = server_user;
            dprintf(D_SECURITY, "KERBEROS: mapped to user: %s\n", user.c_str());
        }
    }
    if (user.empty()) {
        dprintf(D_SECURITY, "KERBEROS: no user yet determined, will grab up to slash\n");
        // The user is the text before the first slash, or before the "@" if there is no slash:
        // "ann/admin@REALM" and "ann@REALM" both give "ann". With neither, end is npos and substr
        // keeps the whole name.
        size_t end = name.find('/');
        if (end == std::string::npos) end = name.find('@');
        user = name.substr(0, end);
        dprintf(D_SECURITY, "KERBEROS: picked user: %s\n", user.c_str());
        std::string service = setting("KERBEROS_SERVER_SERVICE", "host");
        // With the default service, "host/node1@REALM" gives "host", which becomes
        // KERBEROS_SERVER_USER, or "varkel" if that is not set. A daemon so gets an account name
        // and not the name of its service.
        if (user == service) {
            std::string mapped = server_user.empty() ? "varkel" : server_user;
            dprintf(D_SECURITY, "KERBEROS: remapping '%s' to '%s'\n", user.c_str(), mapped.c_str());
            user = mapped;
        }
    }
    set_remote_user(user.c_str());
    set_authenticated_name(name.c_str());

    size_t at = name.rfind('@');
    if (!map_domain(at == std::string::npos ? std::string() : name.substr(at + 1))) return false;
    dprintf(D_SECURITY, "Client is %s@%s\n", remote_user(), remote_domain() ? remote_domain() : "");
    return true;
}

// The lock is held to the end because found points into the map, which forget_realm_map could drop
// from another thread.
bool Varkel_Auth_Kerberos::map_domain(const std::string& realm) {
    RealmMap& map = realm_map();
    std::lock_guard<std::mutex> guard(map.lock);
    if (!map.domains) load_realm_map(map);
    if (!map.domains) {
        dprintf(D_SECURITY, "KERBEROS: mapping realm %s to domain %s.\n", realm.c_str(), realm.c_str());
        set_remote_domain(realm.c_str());
        return true;
    }
    auto found = map.domains->find(realm);
    if (found == map.domains->end()) {
        dprintf(D_ALWAYS, "KERBEROS: realm %s is not in the realm map\n", realm.c_str());
        return false;
    }
    set_remote_domain(found->second.c_str());
    return true;
}

namespace {

// Closes the keytab when the holder goes out of scope, on each way out of init_daemon and
// server_authenticate. The context is borrowed and must outlive the holder.
struct KeytabHolder {
    krb5_context context;
    krb5_keytab keytab = nullptr;
    ~KeytabHolder() {
        if (keytab) krb5_kt_close(context, keytab);
    }
};

krb5_error_code open_keytab(krb5_context context, KeytabHolder& holder, bool log) {
    std::string name = setting("KERBEROS_SERVER_KEYTAB");
    if (!name.empty()) {
        if (log) dprintf(D_SECURITY, "init_daemon: Using keytab %s\n", name.c_str());
        return krb5_kt_resolve(context, name.c_str(), &holder.keytab);
    }
    krb5_error_code code = krb5_kt_default(context, &holder.keytab);
    if (!code && log) {
        char default_name[512] = {0};
        krb5_kt_get_name(context, holder.keytab, default_name, sizeof default_name);
        dprintf(D_SECURITY, "init_daemon: Using default keytab %s\n", default_name);
    }
    return code;
}

}  // namespace

// Needs no credential cache: it takes the daemon's own key from the keytab and asks for a ticket
// to server_principal_ directly. resolve_server_principal must have run first, since that
// principal gives the service name. The do-while lets a failure break to the shared cleanup.
bool Varkel_Auth_Kerberos::init_daemon() {
    std::string configured = setting("KERBEROS_SERVER_PRINCIPAL");
    krb5_error_code code = 0;
    KeytabHolder keytab{context_};
    krb5_creds creds;
    memset(&creds, 0, sizeof creds);
    bool have_creds = false;
    char* service = nullptr;
    do {
        if (!configured.empty()) {
            code = krb5_parse_name(context_, configured.c_str(), &client_principal_);
        } else {
            std::string name = setting("KERBEROS_SERVER_SERVICE", "host");
            code = krb5_sname_to_principal(context_, nullptr, name.c_str(), KRB5_NT_SRV_HST, &client_principal_);
        }
        if (code) break;
        dprintf(D_SECURITY, "init_daemon: client principal is '%s'\n", principal_text(client_principal_).c_str());
        if ((code = open_keytab(context_, keytab, true))) break;
        if ((code = krb5_unparse_name(context_, server_principal_, &service))) break;
        dprintf(D_SECURITY, "init_daemon: Trying to get tgt credential for service %s\n", service);
        // The keytab is read inside krb5_get_init_creds_keytab, so the switch to root surrounds
        // that call alone and is undone before the code is tested, on failure too.
        priv_state previous = set_root_priv();
        code = krb5_get_init_creds_keytab(context_, &creds, client_principal_, keytab.keytab, 0, service, nullptr);
        set_priv(previous, __FILE__, __LINE__, 1);
        if (code) break;
        have_creds = true;
        dprintf(D_SECURITY, "init_daemon: gic_kt creds_->client is '%s'\n", principal_text(creds.client).c_str());
        dprintf(D_SECURITY, "init_daemon: gic_kt creds_->server is '%s'\n", principal_text(creds.server).c_str());
        // creds lives on the stack and its contents are freed below, so creds_ gets a copy of its
        // own that krb5_free_creds can release.
        code = krb5_copy_creds(context_, &creds, &creds_);
        if (!code) dprintf(D_SECURITY, "Success..........................\n");
    } while (false);
    if (service) krb5_free_unparsed_name(context_, service);
    if (have_creds) krb5_free_cred_contents(context_, &creds);
    if (code) {
        creds_ = nullptr;
        log_error("AUTH_ERROR: %s\n", code);
        return false;
    }
    return true;
}

// Uses the tickets the user already has: the default cache names the client, and
// krb5_get_credentials returns a ticket for server_principal_ from it, or gets one with the cached
// ticket-granting ticket.
bool Varkel_Auth_Kerberos::init_user() {
    dprintf(D_SECURITY, "Acquiring credential for user\n");
    krb5_ccache cache = nullptr;
    krb5_creds wanted;
    memset(&wanted, 0, sizeof wanted);
    krb5_error_code code = krb5_cc_resolve(context_, krb5_cc_default_name(context_), &cache);
    if (!code) code = krb5_cc_get_principal(context_, cache, &client_principal_);
    if (!code) {
        wanted.client = client_principal_;
        wanted.server = server_principal_;
        code = krb5_get_credentials(context_, 0, cache, &wanted, &creds_);
    }
    if (cache) krb5_cc_close(context_, cache);
    if (code) {
        creds_ = nullptr;
        log_error("KERBEROS: %s\n", code);
        return false;
    }
    dprintf(D_SECURITY, "Successfully located credential cache\n");
    return true;
}

// The client runs its whole side in this call, whatever non_blocking says. The server starts its
// state machine: when it may not block it returns at once without reading, and the work begins
// with the next authenticate_continue.
int Varkel_Auth_Kerberos::authenticate(const char* /*remote_host*/, ErrorStack* errstack, bool non_blocking) {
    if (sock()->is_client()) return client_authenticate();
    state_ = kWaitReadiness;
    if (non_blocking) return kAuthWouldBlock;
    return authenticate_continue(errstack, false);
}

int Varkel_Auth_Kerberos::client_authenticate() {
    bool ready = setup_library_context() && resolve_server_principal();
    if (ready) {
        bool daemon = runs_as_superuser() || get_mySubSystem()->getClass() == SUBSYSTEM_CLASS_DAEMON;
        ready = daemon ? init_daemon() : init_user();
    }
    // The answer goes out even when the preparation failed, so the server reads kAbort and does
    // not wait for a request.
    if (!send_int(ready ? kReady : kAbort) || !ready) return kAuthFailed;

    krb5_data request{};
    krb5_error_code code = 0;
    int result = kAuthFailed;
    do {
        if (!creds_->addresses) {
            dprintf(D_SECURITY, "KERBEROS: creds_->addresses == NULL\n");
            if ((code = krb5_os_localaddr(context_, &creds_->addresses))) break;
        }
        if ((code = krb5_mk_req_extended(context_, &auth_context_, kRequestOptions, nullptr, creds_, &request))) break;
        if (!send_request(sock(), request)) break;
        int answer = 0;
        if (!receive_int(answer)) {
            dprintf(D_ALWAYS, "Failed to receive response from server\n");
            break;
        }
        if (answer != kMutual) {
            dprintf(D_ALWAYS, "KERBEROS: Could not authenticate!\n");
            break;
        }
        std::vector<char> bytes;
        krb5_data reply{};
        if (!receive_request(sock(), bytes, reply, "KERBEROS: Incorrect message 1!\n",
                             "KERBEROS: Incorrect message 2!\n"))
            break;
        krb5_ap_rep_enc_part* reply_part = nullptr;
        // A reply that does not verify aborts, so the server does not wait
        // for an answer that never comes.
        if ((code = krb5_rd_rep(context_, auth_context_, &reply, &reply_part))) break;
        krb5_free_ap_rep_enc_part(context_, reply_part);
        int verdict = kDenied;
        if (!send_int(kGranted) || !receive_int(verdict) || verdict == kDenied) {
            dprintf(D_ALWAYS, "KERBEROS: Authentication failed\n");
            break;
        }
        // Only a grant finishes the exchange: any other answer means the
        // server did not, and the two ends must not disagree.
        if (verdict != kGranted) {
            dprintf(D_ALWAYS, "KERBEROS: Response is invalid\n");
            break;
        }
        dprintf(D_SECURITY, "Remote host is %s\n", remote_host() ? remote_host() : "(unknown)");
        // Copied because creds_ is freed below, while wrap and unwrap need the key after the
        // handshake.
        if ((code = krb5_copy_keyblock(context_, &creds_->keyblock, &session_key_))) break;
        end_time_ = creds_->times.endtime;
        result = kAuthSucceeded;
    } while (false);
    // code is set only when a library call failed. Breaks caused by a message that could not be
    // sent, read or accepted leave it 0, so kAbort is not sent after them.
    if (code) {
        log_error("KERBEROS: %s\n", code);
        if (!send_int(kAbort)) dprintf(D_ALWAYS, "KERBEROS: Failed to send ABORT message.\n");
    }
    krb5_free_data_contents(context_, &request);
    krb5_free_creds(context_, creds_);
    creds_ = nullptr;
    return result;
}

// Keeps its place in state_, so after kAuthWouldBlock the caller comes back and the same step is
// tried again. In blocking mode one call runs all three steps unless one fails. The results passed
// to callers must differ from -1, which only means "go on".
int Varkel_Auth_Kerberos::authenticate_continue(ErrorStack* /*errstack*/, bool non_blocking) {
    dprintf(D_SECURITY, "KERBEROS: entered authenticate_continue, state==%i\n", state_);
    int result = kAuthFailed;
    for (;;) {
        switch (state_) {
            case kWaitReadiness: result = server_receive_readiness(non_blocking); break;
            case kWaitRequest: result = server_authenticate(non_blocking); break;
            case kWaitFinalAnswer: result = server_receive_success(non_blocking); break;
            default: result = kAuthFailed; break;
        }
        // A step that moved on runs the next at once.
        if (result != -1) break;
    }
    dprintf(D_SECURITY, "KERBEROS: leaving authenticate_continue, state==%i, return=%i\n", state_, result);
    return result;
}

// Each step answers -1 when it moved to the next state.
int Varkel_Auth_Kerberos::server_receive_readiness(bool non_blocking) {
    if (would_block(non_blocking)) {
        dprintf(D_SECURITY, "Returning to DC as read would block in KRB::doServerReceiveClientReadiness\n");
        return kAuthWouldBlock;
    }
    int ready = 0;
    if (!receive_int(ready) || ready != kReady) return kAuthFailed;
    dprintf(D_SECURITY, "About to authenticate client using Kerberos\n");
    // The library is set up only after the client has said it is ready, so a client that aborts
    // costs no Kerberos work here.
    if (!setup_library_context() || !resolve_server_principal()) return kAuthFailed;
    state_ = kWaitRequest;
    return -1;
}

// Reads the request, verifies it and answers with kMutual and a reply. Once the wait is over, a
// failure in these steps leaves sent false, and the shared exit sends kDenied so that the client
// gets an answer.
int Varkel_Auth_Kerberos::server_authenticate(bool non_blocking) {
    if (would_block(non_blocking)) {
        dprintf(D_SECURITY, "Returning to DC as read would block in KRB::doServerAuthenticate\n");
        return kAuthWouldBlock;
    }
    KeytabHolder keytab{context_};
    krb5_data reply{};
    bool sent = false;
    do {
        if (krb5_error_code code = open_keytab(context_, keytab, false)) {
            log_error("1: Kerberos server authentication error:%s\n", code);
            break;
        }
        std::vector<char> bytes;
        krb5_data request{};
        if (!receive_request(sock(), bytes, request, nullptr, nullptr)) {
            dprintf(D_ALWAYS, "KERBEROS: Server is unable to read request\n");
            break;
        }
        dprintf(D_SECURITY, "Reading kerberos request object (krb5_rd_req)\n");
        // Root covers both the replay cache and the keytab read inside krb5_rd_req. The two ways
        // out of this stretch each restore the privilege before logging.
        priv_state previous = set_root_priv();
        krb5_error_code code = open_replay_cache(context_, auth_context_);
        if (code) {
            set_priv(previous, __FILE__, __LINE__, 1);
            log_error("Kerberos server cannot open its replay cache:%s\n", code);
            break;
        }
        // The null server principal lets the library match the request against the keytab's
        // entries instead of one given name. On success ticket_ holds the decrypted ticket, which
        // server_receive_success needs for the client's name, address and key.
        code = krb5_rd_req(context_, &auth_context_, &request, nullptr, keytab.keytab, nullptr, &ticket_);
        set_priv(previous, __FILE__, __LINE__, 1);
        if (code) {
            ticket_ = nullptr;
            log_error("2: Kerberos server authentication error:%s\n", code);
            break;
        }
        dprintf(D_SECURITY, "KERBEROS: krb5_rd_req done.\n");
        if ((code = krb5_mk_rep(context_, auth_context_, &reply))) {
            log_error("3: Kerberos server authentication error:%s\n", code);
            break;
        }
        sent = send_int(kMutual) && send_request(sock(), reply);
    } while (false);
    krb5_free_data_contents(context_, &reply);
    if (sent) {
        state_ = kWaitFinalAnswer;
        return -1;
    }
    if (!send_int(kDenied)) dprintf(D_ALWAYS, "KERBEROS: Failed to send response message!\n");
    if (ticket_) krb5_free_ticket(context_, ticket_);
    ticket_ = nullptr;
    return kAuthFailed;
}

int Varkel_Auth_Kerberos::server_receive_success(bool non_blocking) {
    if (would_block(non_blocking)) {
        dprintf(D_SECURITY, "Returning to DC as read would block in KRB::doServerReceiveClientSuccessCode\n");
        return kAuthWouldBlock;
    }
    int answer = kDenied;
    bool answered = receive_int(answer);
    if (!answered) dprintf(D_ALWAYS, "KERBEROS: Failed to receive response from client\n");
    int result = kAuthFailed;
    // A client that did not accept the reply has not authenticated us: both
    // ends fail together.
    if (answered && answer == kGranted) {
        // part points into ticket_, which is freed at the end, so the key is copied and the names
        // are taken before that.
        krb5_enc_tkt_part* part = ticket_->enc_part2;
        // Only a first address of type IPv4 with 4 bytes is turned into text. A ticket with no
        // addresses, or another kind first, leaves the remote host as it was and does not fail the
        // login.
        if (part->caddrs && part->caddrs[0] && part->caddrs[0]->addrtype == ADDRTYPE_INET &&
            part->caddrs[0]->length == 4) {
            char text[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, part->caddrs[0]->contents, text, sizeof text);
            set_remote_host(text);
            dprintf(D_SECURITY, "Client address is %s\n", text);
        }
        krb5_error_code code = 0;
        // Mapping and the key copy come before the verdict, so kGranted goes out only when nothing
        // on this side can still refuse the client.
        bool mapped = map_principal_to_user(part->client);
        if (!mapped) {
            dprintf(D_ALWAYS, "Unable to map Kerberos name\n");
        } else if ((code = krb5_copy_keyblock(context_, part->session, &session_key_))) {
            session_key_ = nullptr;
            log_error("4: Kerberos server authentication error:%s\n", code);
        }
        if (!mapped || code) {
            send_int(kDenied);
        } else if (!send_int(kGranted)) {
            dprintf(D_ALWAYS, "Failed to send KERBEROS_GRANT response\n");
        } else {
            end_time_ = part->times.endtime;
            dprintf(D_SECURITY, "User %s is now authenticated!\n", remote_user());
            result = kAuthSucceeded;
        }
    }
    krb5_free_ticket(context_, ticket_);
    ticket_ = nullptr;
    return result;
}

// Needs the session key, so it works only after a handshake that succeeded. The output is the key
// type, key version and ciphertext length in network byte order, then the ciphertext. It comes
// from malloc and is the caller's to free; on failure it is null with a length of 0.
bool Varkel_Auth_Kerberos::wrap(const unsigned char* input, int input_length, unsigned char*& output,
                                int& output_length) {
    output = nullptr;
    output_length = 0;
    if (!session_key_ || !input || input_length < 0) return false;
    size_t cipher_length = 0;
    // The ciphertext is longer than the input, so the library is asked how much room it needs. If
    // it gave 128 for some input, the output would take 12 + 128 = 140 bytes.
    krb5_error_code code =
        krb5_c_encrypt_length(context_, session_key_->enctype, static_cast<size_t>(input_length), &cipher_length);
    std::vector<unsigned char> cipher(cipher_length);
    if (!code) {
        krb5_data plain{KV5M_DATA, static_cast<unsigned int>(input_length),
                        reinterpret_cast<char*>(const_cast<unsigned char*>(input))};
        krb5_enc_data enc{};
        enc.ciphertext.length = static_cast<unsigned int>(cipher_length);
        enc.ciphertext.data = reinterpret_cast<char*>(cipher.data());
        code = krb5_c_encrypt(context_, session_key_, kKeyUsage, nullptr, &plain, &enc);
        if (!code) {
            cipher_length = enc.ciphertext.length;
            uint32_t header[3] = {htonl(static_cast<uint32_t>(enc.enctype)), htonl(enc.kvno),
                                  htonl(static_cast<uint32_t>(cipher_length))};
            output = static_cast<unsigned char*>(malloc(kHeaderBytes + cipher_length));
            if (!output) return false;
            memcpy(output, header, kHeaderBytes);
            memcpy(output + kHeaderBytes, cipher.data(), cipher_length);
            output_length = static_cast<int>(kHeaderBytes + cipher_length);
            return true;
        }
    }
    log_error("KERBEROS: %s\n", code);
    return false;
}

// Undoes wrap with the same session key and kKeyUsage, so both ends must have finished the same
// handshake. The output is again a malloc buffer for the caller to free.
bool Varkel_Auth_Kerberos::unwrap(const unsigned char* input, int input_length, unsigned char*& output,
                                  int& output_length) {
    output = nullptr;
    output_length = 0;
    if (!session_key_ || !input || input_length < static_cast<int>(kHeaderBytes)) return false;
    uint32_t header[3];
    memcpy(header, input, kHeaderBytes);
    krb5_enc_data enc{};
    enc.enctype = static_cast<krb5_enctype>(ntohl(header[0]));
    enc.kvno = ntohl(header[1]);
    uint32_t cipher_length = ntohl(header[2]);
    // The header's length must fit in what follows it: 140 input bytes allow at most 128. The
    // earlier test that the input holds 12 bytes keeps this subtraction from wrapping round.
    if (cipher_length > static_cast<uint32_t>(input_length) - kHeaderBytes) return false;
    dprintf(D_SECURITY, "KERBEROS: input.enctype (%i) and session.enctype (%i)\n", enc.enctype, session_key_->enctype);
    size_t block = 0;
    if (krb5_error_code code = krb5_c_block_size(context_, enc.enctype, &block)) log_error("AUTH_ERROR: %s\n", code);
    enc.ciphertext.length = cipher_length;
    enc.ciphertext.data = reinterpret_cast<char*>(const_cast<unsigned char*>(input + kHeaderBytes));
    // The ciphertext's size is room enough for the plain text. krb5_c_decrypt then sets
    // plain.length to the true size, which is what gets copied.
    std::vector<unsigned char> plain_bytes(cipher_length);
    krb5_data plain{KV5M_DATA, cipher_length, reinterpret_cast<char*>(plain_bytes.data())};
    if (krb5_error_code code = krb5_c_decrypt(context_, session_key_, kKeyUsage, nullptr, &enc, &plain)) {
        log_error("KERBEROS: %s\n", code);
        return false;
    }
    // malloc(0) may return null, which the next test would take for a failure, so an empty message
    // gets 1 byte and an output_length of 0.
    output = static_cast<unsigned char*>(malloc(plain.length > 0 ? plain.length : 1));
    if (!output) return false;
    memcpy(output, plain.data, plain.length);
    output_length = static_cast<int>(plain.length);
    return true;
}
