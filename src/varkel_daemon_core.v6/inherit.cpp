// Inheritance from the parent daemon: DaemonCore::Inherit reads
// VARKEL_INHERIT and the private text once, removes both variables so our
// own children never see them, and turns them into framework state (the
// parent's record, watched through a pidfd; inherited streams; the
// shared-port endpoint; command socket pairs; the session the parent made
// for us).  InfoEnvironmentID answers the ancestor markers of a process.
//
// Invariants:
// - the private text comes only from the pipe VARKEL_PRIVATE_INHERIT names;
//   its session key is wiped once used and never logged;
// - the "varkel@parent" opening is bound to the parent's session alone;
// - a stream or session that cannot be restored is logged and skipped; the
//   daemon goes on without it.
#include "varkel_daemon_core.v6/internal/inherit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "platform/process_control.h"
#include "platform/secure_random.h"
#include "varkel_daemon_core.v6/internal/child_state.h"
#include "varkel_daemon_core.v6/command_sockets.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_utils/daemon/pid_env_id.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_io/security/ip_verify.h"
#include "varkel_io/security/key_cache_entry.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/process/setenv.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// The private text is a few hundred bytes; more is not from our writer.
constexpr size_t kMaxPrivateText = 64 * 1024;

std::vector<std::string> split_blanks(const char* text) {
    std::vector<std::string> tokens;
    std::istringstream in(text ? text : "");
    std::string token;
    while (in >> token) tokens.push_back(token);
    return tokens;
}

// A new stream of the kind the type token names, restored from the text;
// null (logged) when it does not restore.
Stream* restore_stream(char kind, const std::string& text) {
    std::unique_ptr<Sock> sock;
    if (kind == '1') {
        sock.reset(new ReliSock());
    } else {
        sock.reset(new SafeSock());
    }
    if (!sock->restore_from_text(text.c_str())) {
        dprintf(D_ALWAYS, "Daemoncore: cannot restore an inherited stream from its serialized form\n");
        return nullptr;
    }
    sock->set_inheritable(0);
    return sock.release();
}

// The text in the pipe whose descriptor the variable names; "" when the
// value does not name a readable pipe.
std::string read_private_text(const char* value) {
    int fd = -1;
    const char* end = value + strlen(value);
    auto parsed = std::from_chars(value, end, fd);
    struct stat st {};
    if (parsed.ec != std::errc() || parsed.ptr != end || fd < 3 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        dprintf(D_ALWAYS, "Daemoncore: the private inherit text is not in a pipe (%s); ignored\n", value);
        return std::string();
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > kMaxPrivateText) {
            dprintf(D_ALWAYS, "Daemoncore: the private inherit text is too long; ignored\n");
            platform::wipe_secret(&text[0], text.size());
            text.clear();
            break;
        }
    }
    platform::wipe_secret(buffer, sizeof buffer);
    close(fd);
    return text;
}

}  // namespace

int parseInheritText(const char* text, int& parent_pid, std::string& parent_sinful, Stream** socks, int max_socks,
                     std::vector<std::string>& remaining) {
    std::vector<std::string> tokens = split_blanks(text);
    if (tokens.empty()) return 0;
    size_t i = 0;
    parent_pid = atoi(tokens[i++].c_str());
    if (i < tokens.size()) parent_sinful = tokens[i++];
    int count = 0;
    while (i < tokens.size() && count < max_socks) {
        const char kind = tokens[i][0];
        if (kind == '0') {
            ++i;
            break;
        }
        if (kind != '1' && kind != '2') {
            VARKEL_FATAL("Daemoncore: Can only inherit SafeSock or ReliSocks, not %c (%d)", kind, kind);
        }
        ++i;
        if (i >= tokens.size()) break;
        Stream* stream = restore_stream(kind, tokens[i++]);
        if (!stream) continue;
        dprintf(D_DAEMONCORE, kind == '1' ? "Inherited a ReliSock\n" : "Inherited a SafeSock\n");
        socks[count++] = stream;
    }
    for (; i < tokens.size(); ++i) remaining.push_back(tokens[i]);
    return count;
}

bool parse_session_key_token(const std::string& rest, std::string& session_id, std::string& info, std::string& key) {
    const size_t hash = rest.rfind('#');
    if (hash == std::string::npos) return false;
    const size_t close = rest.rfind(']');
    const bool has_info = hash + 1 < rest.size() && rest[hash + 1] == '[' && close != std::string::npos && close > hash;
    if (!has_info) return false;
    session_id = rest.substr(0, hash);
    info = rest.substr(hash + 1, close - hash);
    key = rest.substr(close + 1);
    return true;
}

namespace {

// --- the steps of DaemonCore::Inherit

// The public inheritance text, taken out of the environment.
std::string take_inherit_text() {
    const char* name = EnvGetName(ENV_INHERIT);
    const char* value = getenv(name);
    if (!value) {
        dprintf(D_DAEMONCORE, "%s: is NULL\n", name);
        return std::string();
    }
    std::string text = value;
    dprintf(D_DAEMONCORE, "%s: \"%s\"\n", name, text.c_str());
    UnsetEnv(name);
    return text;
}

constexpr char kSharedPort[] = "SharedPort:";
constexpr char kSessionKey[] = "SessionKey:";

}  // namespace

void DaemonCore::Inherit() {
    if (inherit_done_) return;
    inherit_done_ = true;
    const std::string public_text = take_inherit_text();
    Stream* socks[kInheritedStreamSlots + 1] = {};
    std::string parent_sinful;
    std::vector<std::string> rest;
    int parent = 0;
    const int count = parseInheritText(public_text.c_str(), parent, parent_sinful, socks, kInheritedStreamSlots, rest);
    if (parent != 0) {
        inheritParent(parent, parent_sinful);
        if (count > kMaxSocksInherited) VARKEL_FATAL("MAX_SOCKS_INHERITED reached.");
        for (int i = 0; i <= count; ++i) inherited_socks_[i] = socks[i];
        inheritCommandSockets(rest, inheritSharedPort(rest));
    } else {
        for (int i = 0; i < count; ++i) delete socks[i];
    }
    inheritPrivateText(parent_sinful);
}

// The parent's record, watched through a process handle where one opens.
void DaemonCore::inheritParent(int parent, const std::string& parent_sinful) {
    parent_pid_ = parent;
    dprintf(D_DAEMONCORE, "Parent PID = %d\n", parent);
    dprintf(D_DAEMONCORE, "Parent Command Sock = %s\n", parent_sinful.c_str());
    auto* record = new PidEntry();
    record->pid = parent;
    record->command_address = parent_sinful;
    record->local_process = 1;
    record->local_parent = 1;
    record->process_handle = platform::open_process_handle(parent);
    if (record->process_handle < 0) {
        if (errno == EPERM) {
            dprintf(D_FULLDEBUG, "OpenProcess() failed - ACCESS DENIED. We can't watch parent process.\n");
        } else {
            dprintf(D_ALWAYS, "OpenProcess() failed - Error %d\n", errno);
        }
    }
    auto inserted = children_->pid_table.emplace(parent, record);
    VARKEL_ASSERT_AS(inserted.second, "insert_result == 0");
    if (record->process_handle >= 0) Start_Watching(record);
}

// The shared-port endpoint, when the first remaining token hands one over;
// answers the index of the token after it.
size_t DaemonCore::inheritSharedPort(const std::vector<std::string>& rest) {
    if (rest.empty() || rest[0].compare(0, sizeof kSharedPort - 1, kSharedPort) != 0) return 0;
    CommandSocketState& st = *command_sockets_;
    st.shared_port.reset();
    const FrameworkServices& services = framework_services();
    if (services.make_shared_port_endpoint) st.shared_port = services.make_shared_port_endpoint(nullptr);
    dprintf(D_DAEMONCORE, "Inheriting a shared port pipe.\n");
    if (!st.shared_port || !st.shared_port->adoptSerialized(rest[0].c_str() + sizeof kSharedPort - 1)) {
        dprintf(D_ALWAYS, "Daemoncore: cannot take over the inherited shared port endpoint\n");
        st.shared_port.reset();
    }
    return 1;
}

// The command sockets: a kind ('1' ReliSock, '2' SafeSock) and the socket
// each, up to a '0'.
void DaemonCore::inheritCommandSockets(const std::vector<std::string>& rest, size_t t) {
    dprintf(D_DAEMONCORE, "Inheriting Command Sockets\n");
    for (; t < rest.size() && rest[t][0] != '0'; ++t) {
        const char kind = rest[t][0];
        if (kind != '1' && kind != '2') {
            VARKEL_FATAL("Daemoncore: Can only inherit SafeSock or ReliSock command sockets, not %c (%d)", kind, kind);
        }
        if (++t >= rest.size()) break;
        inheritCommandSocket(kind, rest[t]);
    }
}

// One command socket joins the last pair where its side is free, else a new
// pair; an inherited UDP socket this daemon does not want is closed.
void DaemonCore::inheritCommandSocket(char kind, const std::string& serialized) {
    if (kind == '2' && !wants_udp_command_socket_) {
        Sock::close_serialized_socket(serialized.c_str());
        dprintf(D_DAEMONCORE, "Removing inherited UDP command socket.\n");
        return;
    }
    std::vector<SockPair>& pairs = commandSockPairs();
    if (pairs.empty() || (kind == '1' ? pairs.back().has_relisock() : pairs.back().has_safesock())) {
        pairs.emplace_back();
    }
    SockPair& pair = pairs.back();
    kind == '1' ? pair.has_relisock(true) : pair.has_safesock(true);
    Sock* sock = kind == '1' ? static_cast<Sock*>(pair.rsock().get()) : pair.ssock().get();
    if (!sock->restore_from_text(serialized.c_str())) {
        dprintf(D_ALWAYS, "Daemoncore: cannot restore an inherited command socket\n");
        return;
    }
    sock->set_inheritable(0);
}

// The private text from the parent's pipe: the session the parent made for
// this daemon.  Every token and the text are wiped after use.
void DaemonCore::inheritPrivateText(const std::string& parent_sinful) {
    const char* private_name = EnvGetName(ENV_PRIVATE_INHERIT);
    const char* private_value = getenv(private_name);
    if (!private_value) return;
    dprintf(D_DAEMONCORE, "Processing %s from parent\n", private_name);
    std::string private_text = read_private_text(private_value);
    UnsetEnv(private_name);
    for (std::string& token : split_blanks(private_text.c_str())) {
        if (token.compare(0, sizeof kSessionKey - 1, kSessionKey) == 0) inheritParentSession(token, parent_sinful);
        if (!token.empty()) platform::wipe_secret(&token[0], token.size());
    }
    if (!private_text.empty()) platform::wipe_secret(&private_text[0], private_text.size());
}

// A "SessionKey:" token: the parent's session, recreated here, and the
// DAEMON level opened to the parent for that session alone.
void DaemonCore::inheritParentSession(const std::string& token, const std::string& parent_sinful) {
    dprintf(D_DAEMONCORE, "Removing session key.\n");
    std::string id, info, key;
    const bool parsed = parse_session_key_token(token.substr(sizeof kSessionKey - 1), id, info, key);
    if (!parsed || !sec_man_->createPresetSession(DAEMON, id.c_str(), key.c_str(), info.c_str(), kPresetParentIdentity,
                                                  parent_sinful.c_str(), 0)) {
        dprintf(D_ALWAYS, "Error: Failed to recreate security session in child daemon.\n");
    } else {
        KeyCacheEntry* entry = nullptr;
        if (SecMan::lookupLiveSession(id, entry) && entry && entry->policy()) {
            char* version = VersionStamp().versionText();
            if (version) entry->policy()->InsertLiteral("RemoteVersion", version);
            free(version);
            if (IpVerify* verifier = SecMan::hostVerifier())
                verifier->PunchHole(DAEMON, kPresetParentIdentity, id.c_str());
        }
    }
    if (!key.empty()) platform::wipe_secret(&key[0], key.size());
}

PidEnvID* DaemonCore::InfoEnvironmentID(PidEnvID* out, int pid) {
    if (!out) return nullptr;
    out->init();
    if (pid == -1) {
        if (out->absorbEnvironment(environ) == PIDENVID_TOO_LONG) {
            // The markers come from whoever started us: a bad one is theirs.
            dprintf(D_ALWAYS, "DaemonCore::InfoEnvironmentID: an ancestor marker in the environment is too long\n");
            return nullptr;
        }
        return out;
    }
    PidEntry* entry = childEntry(pid);
    if (!entry) return nullptr;
    *out = entry->ancestor_markers;
    return out;
}
