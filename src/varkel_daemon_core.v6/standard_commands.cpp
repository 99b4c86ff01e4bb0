// The standard commands of every daemon.  Each handler reads its request,
// answers in the same stream and returns TRUE or FALSE; the command
// protocol closes a stream whose handler failed.
//
// Invariants:
// - names a peer sends for log files are checked before any path is made:
//   no "/", "\" nor ".." in a name or its extension;
// - the purge removes directory entries themselves and never follows a
//   link;
// - the instance id comes from the cryptographic generator and is made
//   once per process.
#include "varkel_daemon_core.v6/standard_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/seam.h"
#include "platform/secure_random.h"
#include "varkel_daemon_core.v6/clock_probe.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/dc_main.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/runtime_config.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/regex.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

// Commands whose request carries data wait for it on the loop (kPayload);
// the others read only an end of message, which never waits.
constexpr int kPayload = kStandardCommandPayloadWait;

// One row of the registration table. register_standard_commands passes these fields straight to
// Register_CommandHandler, so adding a standard command means adding a row and a handler. The
// handler receives the command number, which lets several rows share one handler.
struct StandardCommand {
    int command;
    const char* name;
    PermissionLevel level;
    const char* handler_descrip;
    CommandHandler handler;
    // Rows that leave this out get 0, which fits handlers that read only an end of message. A
    // handler that reads strings or numbers from the request needs kPayload in its row.
    int payload_wait = 0;
};

// The level in a row is the permission the command is registered with. The two DC_CONFIG commands
// are registered at ALLOW, and the decision for a particular parameter is taken later, in
// handle_config, through IsRemoteConfigAllowed. DC_PURGE_LOG goes directly to the purge handler,
// which DC_FETCH_LOG also reaches through its log type 3.
const StandardCommand kStandardCommands[] = {
    {DC_RECONFIG, "DC_RECONFIG", WRITE, "handle_reconfig()", handle_reconfig},
    {DC_RECONFIG_FULL, "DC_RECONFIG_FULL", WRITE, "handle_reconfig()", handle_reconfig},
    {DC_CONFIG_VAL, "DC_CONFIG_VAL", READ, "handle_config_val()", handle_config_val, kPayload},
    {CONFIG_VAL, "CONFIG_VAL", READ, "handle_config_val()", handle_config_val, kPayload},
    {DC_CONFIG_PERSIST, "DC_CONFIG_PERSIST", ALLOW, "handle_config()", handle_config, kPayload},
    {DC_CONFIG_RUNTIME, "DC_CONFIG_RUNTIME", ALLOW, "handle_config()", handle_config, kPayload},
    {DC_OFF_FAST, "DC_OFF_FAST", ADMINISTRATOR, "handle_off_fast()", handle_off_fast},
    {DC_OFF_GRACEFUL, "DC_OFF_GRACEFUL", ADMINISTRATOR, "handle_off_graceful()", handle_off_graceful},
    {DC_OFF_FORCE, "DC_OFF_FORCE", ADMINISTRATOR, "handle_off_force()", handle_off_force},
    {DC_OFF_PEACEFUL, "DC_OFF_PEACEFUL", ADMINISTRATOR, "handle_off_peaceful()", handle_off_peaceful},
    {DC_SET_PEACEFUL_SHUTDOWN, "DC_SET_PEACEFUL_SHUTDOWN", ADMINISTRATOR, "handle_set_peaceful_shutdown()",
     handle_set_peaceful_shutdown},
    {DC_SET_FORCE_SHUTDOWN, "DC_SET_FORCE_SHUTDOWN", ADMINISTRATOR, "handle_set_force_shutdown()",
     handle_set_force_shutdown},
    {DC_NOP, "DC_NOP", ALLOW, "handle_nop()", handle_nop},
    {DC_NOP_READ, "DC_NOP_READ", READ, "handle_nop()", handle_nop},
    {DC_NOP_WRITE, "DC_NOP_WRITE", WRITE, "handle_nop()", handle_nop},
    {DC_NOP_NEGOTIATOR, "DC_NOP_NEGOTIATOR", NEGOTIATOR, "handle_nop()", handle_nop},
    {DC_NOP_ADMINISTRATOR, "DC_NOP_ADMINISTRATOR", ADMINISTRATOR, "handle_nop()", handle_nop},
    {DC_NOP_OWNER, "DC_NOP_OWNER", OWNER, "handle_nop()", handle_nop},
    {DC_NOP_CONFIG, "DC_NOP_CONFIG", CONFIG_PERM, "handle_nop()", handle_nop},
    {DC_NOP_DAEMON, "DC_NOP_DAEMON", DAEMON, "handle_nop()", handle_nop},
    {DC_NOP_ADVERTISE_MALVEK, "DC_NOP_ADVERTISE_MALVEK", ADVERTISE_MALVEK_PERM, "handle_nop()", handle_nop},
    {DC_NOP_ADVERTISE_TOVRIN, "DC_NOP_ADVERTISE_TOVRIN", ADVERTISE_TOVRIN_PERM, "handle_nop()", handle_nop},
    {DC_NOP_ADVERTISE_MASTER, "DC_NOP_ADVERTISE_MASTER", ADVERTISE_MASTER_PERM, "handle_nop()", handle_nop},
    {DC_FETCH_LOG, "DC_FETCH_LOG", ADMINISTRATOR, "handle_fetch_log()", handle_fetch_log, kPayload},
    {DC_PURGE_LOG, "DC_PURGE_LOG", ADMINISTRATOR, "handle_fetch_log_history_purge()", handle_fetch_log_history_purge,
     kPayload},
    {DC_INVALIDATE_KEY, "DC_INVALIDATE_KEY", ALLOW, "handle_invalidate_key()", handle_invalidate_key, kPayload},
    {DC_QUERY_INSTANCE, "DC_QUERY_INSTANCE", ALLOW, "handle_dc_query_instance()", handle_dc_query_instance},
};

// Supplies the list of history files for a parameter name. With no hook set, fetch_history finds
// no files and refuses the request with code 3.
Seam<HistoryFilesHook> g_history_files;

// Whether a step of a request or answer went through; a failed one is
// logged with its own message.
bool checked(bool ok, const char* failure, int level = D_ALWAYS) {
    // The text goes through "%s", so a percent sign in a message is never taken as a format.
    // Callers chain these calls with && or ||, which stops at the first failure and so logs only
    // the step that failed.
    if (!ok) dprintf(level, "%s", failure);
    return ok;
}

// Reads the request's end; false (logged at the level) when it is not there.
bool read_end(Stream* stream, int level, const char* message) {
    // The direction is set here, so handlers that use read_end need no decode() of their own
    // before it.
    stream->decode();
    return checked(stream->end_of_message(), message, level);
}

// Answers an int, then ends the message; the hang-up line when it fails.
void answer_code(Stream* stream, int code, const char* hangup) {
    // Sends a complete reply: nothing may be added to the message afterwards. A failure is only
    // logged, because the callers have already settled their own return value.
    stream->encode();
    if (!stream->code(code) || !stream->end_of_message()) dprintf(D_ALWAYS, "%s", hangup);
}

// Sends the code 0 that opens a reply holding data (and ends a listing);
// logs under the handler's name when the client has gone.
void answer_zero(Stream* stream, const char* handler) {
    // Leaves the message open, unlike answer_code: the caller adds its data, if it has any, and
    // must call end_of_message itself. The caller is not told of a failure and carries on.
    int zero = 0;
    stream->encode();
    if (!stream->code(zero)) {
        dprintf(D_ALWAYS, "DaemonCore: %s: client hung up before we could send result back\n", handler);
    }
}

// Send_Signal recognises the daemon's own pid and only marks the signal pending, so the handler
// returns to the command protocol before the shutdown work runs. Without a framework object
// nothing happens.
void signal_self(int sig) {
    if (DaemonCore* dc = daemon_core_instance) dc->Send_Signal(getpid(), sig);
}

// The directory the history commands serve; "" when not configured.
std::string per_job_history_dir() {
    std::string dir;
    param_get_string(dir, "MALVEK.PER_JOB_HISTORY_DIR");
    return dir;
}

// The per-job history directory; "" after refusing the request (code 3)
// when none is configured.
std::string per_job_history_dir_or_refuse(Stream* stream) {
    // An empty result means the reply has already been sent and ended, so the caller must return
    // without writing to the stream again.
    std::string dir = per_job_history_dir();
    if (dir.empty()) {
        dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log_history_dir: no parameter named PER_JOB\n");
        answer_code(stream, 3, "DaemonCore: handle_fetch_log_history_dir: and the remote side hung up\n");
    }
    return dir;
}

// Passes on put_file's result, which handle_fetch_log treats as a failure when negative. The size
// that put_file fills in is dropped.
int send_file_contents(ReliSock* sock, const std::string& path) {
    int64_t size = 0;
    return sock->put_file(&size, path.c_str());
}

// Answers log type 1. The reply is code 0, then the contents of each file in the order the hook
// gave them, then one end of message; neither file names nor a file count are sent. With no files
// the reply is code 3 alone.
int fetch_history(Stream* stream, const std::string& name) {
    // The peer's name only selects between two fixed parameters and never becomes part of a path.
    // Every name but "MALVEK_HISTORY", the empty one included, selects HISTORY.
    const char* param = name == "MALVEK_HISTORY" ? "MALVEK_HISTORY" : "HISTORY";
    std::vector<std::string> files;
    if (HistoryFilesHook hook = g_history_files.get()) files = hook(param);
    if (files.empty()) {
        dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log_history: no parameter named %s\n", param);
        answer_code(stream, 3, "DaemonCore: handle_fetch_log: and the remote side hung up\n");
        return 0;
    }
    answer_zero(stream, "handle_fetch_log_history");
    auto* sock = dynamic_cast<ReliSock*>(stream);
    for (const std::string& f : files) {
        // put_file belongs to ReliSock, so on another kind of stream the contents are skipped and
        // the reply holds only the opening 0.
        if (sock) send_file_contents(sock, f);
    }
    stream->end_of_message();
    return 1;
}

// Calls visit(directory descriptor, entry name) for each entry of the
// per-job history directory but "." and "..", until it answers false.  The
// directory itself is never reached through a link.
template <typename Visit>
void for_each_history_entry(const std::string& dir, Visit visit) {
    // A directory that cannot be opened is treated like an empty one: visit is never called, so a
    // listing consists of the closing 0 alone and a purge still answers 1.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d) {
        // Once fdopendir succeeds the DIR owns the descriptor and closedir closes it. Only when
        // fdopendir fails is the descriptor still ours to close.
        if (dfd >= 0) close(dfd);
        return;
    }
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // Visitors get the open directory's descriptor and work relative to it with openat,
        // fstatat and unlinkat, so they stay in this directory even if its path is renamed
        // meanwhile. The name lies in readdir's buffer, so a visitor that wants to keep it must
        // copy it.
        if (!visit(dirfd(d), e->d_name)) break;
    }
    closedir(d);
}

// Answers log type 2. Each entry is announced by a 1 and its name, and a 0 closes the list, so two
// regular files a and b travel as 1, a, contents, 1, b, contents, 0. The result is 0 after a full
// listing as well, so the protocol does not keep the stream.
int fetch_history_dir(Stream* stream) {
    const std::string dir = per_job_history_dir_or_refuse(stream);
    if (dir.empty()) return 0;
    stream->encode();
    auto* sock = dynamic_cast<ReliSock*>(stream);
    for_each_history_entry(dir, [&](int dfd, const char* entry) {
        int one = 1;
        // This is the one send whose failure ends the walk, so a client that has gone is noticed
        // at the next entry at the latest.
        if (!stream->code(one)) {
            dprintf(D_ALWAYS, "fetch_log_history_dir: client disconnected\n");
            return false;
        }
        std::string name = entry;
        stream->code(name);
        // Only regular files, and never through a link.
        int fd = openat(dfd, entry, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        // The type is checked on the opened descriptor, not on the name, so the file that was
        // checked is the very file that is sent, even if the entry is replaced in between.
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && sock) {
            int64_t size = 0;
            sock->put_file(&size, fd);
        }
        if (fd >= 0) close(fd);
        return true;
    });
    answer_zero(stream, "handle_fetch_log_history_dir");
    stream->end_of_message();
    return 0;
}

// Sends one string, or a null string when text is null. The stream must already be encoding: the
// cast only satisfies code_nullstr's non-const parameter. `counts` decides whether a failure
// clears ok or is merely logged, and ok is never set back to true here.
void send_string_or_log(Stream* stream, const char* text, const char* failure, bool& ok, bool counts) {
    char* copy = const_cast<char*>(text);
    if (!checked(stream->code_nullstr(copy), failure) && counts) ok = false;
}

}  // namespace

// Passing null takes the history files away again: fetch_history then answers code 3.
HistoryFilesHook set_history_files_hook(HistoryFilesHook hook) { return g_history_files.set(hook); }

HistoryFilesHook history_files_hook() { return g_history_files.get(); }

// Single dots are accepted, so ".old" and "a.b.c" pass while "..old" and "a/b" do not. An empty
// name passes too, which handle_fetch_log relies on for a log name without an extension.
bool fetch_name_is_safe(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos;
}

const std::string& daemon_instance_id() {
    // Filled on the first successful call and returned unchanged afterwards. If the random source
    // fails the string stays empty, so that caller sees "" and the next call tries again.
    static std::string id;
    if (!id.empty()) return id;
    unsigned char bytes[8];
    if (!platform::secure_random_bytes(bytes, sizeof bytes)) return id;
    char text[17];
    // Each byte becomes two lower-case hex digits, so 0x0a 0xff gives "0aff" and 8 bytes give 16
    // characters. The size 3 leaves room for snprintf's terminator, which the next round
    // overwrites; the last one lands in text[16], hence the 17-character buffer.
    for (size_t i = 0; i < sizeof bytes; ++i) snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    id.assign(text, 16);
    return id;
}

// The handlers are plain functions, so the service pointer registered with them is null and they
// ignore that argument. The time-offset command is not in the table and registers itself.
void register_standard_commands(DaemonCore& dc) {
    for (const StandardCommand& c : kStandardCommands) {
        dc.Register_CommandHandler(c.command, c.name, c.handler, c.handler_descrip, nullptr, c.level, D_COMMAND, false,
                                   c.payload_wait);
    }
    register_time_offset_command(dc);
}

// Serves all the DC_NOP commands. They differ only in the permission level of their table row, so
// a successful call shows that the peer was let through at that level. No reply is sent.
int handle_nop(Service*, int, Stream* stream) {
    if (!read_end(stream, D_FULLDEBUG, "handle_nop: failed to read end of message\n")) return 0;
    return 1;
}

// DC_RECONFIG and DC_RECONFIG_FULL both come here and the command number is ignored, so they do
// the same work. The configuration is reread before the handler returns, and no reply is sent.
int handle_reconfig(Service*, int, Stream* stream) {
    if (!read_end(stream, D_ALWAYS, "handle_reconfig: failed to read end of message\n")) return 0;
    reconfigure_daemon();
    return 1;
}

// Raises signal 3 (SIGQUIT) in this daemon. As in the other shutdown handlers, the request must be
// complete before anything happens: a truncated one changes nothing.
int handle_off_fast(Service*, int, Stream* stream) {
    if (!read_end(stream, D_ALWAYS, "handle_off_fast: failed to read end of message\n")) return 0;
    signal_self(3);
    return 1;
}

// Raises SIGTERM and leaves the peaceful setting alone, so an earlier DC_SET_PEACEFUL_SHUTDOWN
// still applies to this shutdown.
int handle_off_graceful(Service*, int, Stream* stream) {
    if (!read_end(stream, D_ALWAYS, "handle_off_graceful: failed to read end of message\n")) return 0;
    signal_self(15);
    return 1;
}

int handle_off_force(Service*, int, Stream* stream) {
    if (!read_end(stream, D_ALWAYS, "handle_off_force: failed to read end of message\n")) return 0;
    // The peaceful flag is cleared and SIGTERM re-armed before the signal is raised, so its
    // handling finds both changes in place.
    if (daemon_core_instance) daemon_core_instance->Set_Peaceful_Shutdown(false);
    rearm_sigterm();
    signal_self(15);
    return 1;
}

int handle_off_peaceful(Service*, int, Stream* stream) {
    if (!read_end(stream, D_ALWAYS, "handle_off_peaceful: failed to read end of message\n")) return 0;
    // Set before the signal is raised, so the SIGTERM handling already sees a peaceful shutdown.
    if (daemon_core_instance) daemon_core_instance->Set_Peaceful_Shutdown(true);
    signal_self(15);
    return 1;
}

// Only records the choice and raises no signal: the daemon keeps running until a shutdown is asked
// for separately.
int handle_set_peaceful_shutdown(Service*, int, Stream* stream) {
    if (!read_end(stream, D_ALWAYS, "handle_set_peaceful_shutdown: failed to read end of message\n")) return 0;
    if (daemon_core_instance) daemon_core_instance->Set_Peaceful_Shutdown(true);
    return 1;
}

// Makes the same two changes as handle_off_force but raises no signal, so they take effect with a
// later shutdown request.
int handle_set_force_shutdown(Service*, int, Stream* stream) {
    if (!read_end(stream, D_ALWAYS, "handle_set_force_shutdown: failed to read end of message\n")) return 0;
    if (daemon_core_instance) daemon_core_instance->Set_Peaceful_Shutdown(false);
    rearm_sigterm();
    return 1;
}

// Reads two strings and passes both, whole, to the persistent or the runtime setter. The name
// worked out below serves only the validity and permission checks. The peer gets the setter's
// result, or -1 when the request was refused.
int handle_config(Service*, int command, Stream* stream) {
    std::string admin, config;
    stream->decode();
    if (!checked(stream->code(admin), "Can't read admin string\n") ||
        !checked(stream->code(config), "Can't read configuration string\n") ||
        !checked(stream->end_of_message(), "handle_config: failed to read end of message\n")) {
        return 0;
    }
    std::string name;
    // The parameter name comes from the configuration text when there is one, otherwise from the
    // admin string. If the text cannot be normalised the name stays empty and goes to the validity
    // check like that.
    if (!config.empty()) {
        std::unique_ptr<char, decltype(&free)> normalized(normalize_config_query_name(config.c_str()), &free);
        if (normalized) name = normalized.get();
    } else {
        name = admin;
    }
    const char* checked_name = name.c_str();
    // A leading '$' in the admin string means one character of the name is skipped, so "$FOO" with
    // no configuration text is checked as "FOO". The test of *checked_name keeps the pointer from
    // stepping past the end of an empty name.
    if (!admin.empty() && admin[0] == '$' && *checked_name) ++checked_name;
    // These starting values are the answer for a refused name: neither refusal branch changes
    // them, so the peer still receives a reply, -1, and the handler returns 0.
    int result = -1;
    bool failed = true;
    if (!param_name_is_valid(checked_name)) {
        dprintf(D_ALWAYS, "Rejecting attempt to set param with invalid name (%s)\n", checked_name);
    } else if (daemon_core_instance &&
               !daemon_core_instance->IsRemoteConfigAllowed(checked_name, dynamic_cast<Sock*>(stream))) {
        // Refused and logged by the check.
    } else if (command == DC_CONFIG_PERSIST) {
        // Both strings are handed over as writable, null-terminated buffers; &admin[0] is valid
        // even when the string is empty.
        result = set_persistent_config(&admin[0], &config[0]);
        failed = result < 0;
    } else if (command == DC_CONFIG_RUNTIME) {
        result = set_runtime_config(&admin[0], &config[0]);
        failed = result < 0;
    } else {
        dprintf(D_ALWAYS, "unknown DC_CONFIG command!\n");
        return 0;
    }
    stream->encode();
    if (!checked(stream->code(result), "Failed to send rval for DC_CONFIG.\n") ||
        !checked(stream->end_of_message(), "Can't send end of message for DC_CONFIG.\n")) {
        return 0;
    }
    // A refused or failed setting returns 0 even though its reply was delivered.
    return failed ? 0 : 1;
}

// Answers three kinds of request: CONFIG_VAL with a single string, DC_CONFIG_VAL for a name
// starting with '?' with a query result or an "!error:" string, and DC_CONFIG_VAL for any other
// name with the value and its details.
int handle_config_val(Service*, int command, Stream* stream) {
    std::string name;
    stream->decode();
    if (!checked(stream->code(name), "Can't read parameter name\n") ||
        !checked(stream->end_of_message(), "Can't read end_of_message\n")) {
        return 0;
    }
    stream->encode();
    if (command == CONFIG_VAL) {
        std::string value;
        const bool known = param_get_string(value, name.c_str());
        if (!known) {
            dprintf(D_FULLDEBUG, "Got CONFIG_VAL request for unknown parameter (%s)\n", name.c_str());
            // This text is an ordinary string in the reply, so on the wire it looks the same as a
            // parameter with that value. The handler's result of 0 marks the difference only on
            // this side.
            value = "Not defined";
        }
        const bool sent = checked(stream->code(value), "Can't send reply for CONFIG_VAL\n") &&
                          checked(stream->end_of_message(), "Can't send end of message for CONFIG_VAL\n");
        return known && sent ? 1 : 0;
    }
    if (!name.empty() && name[0] == '?') {
        if (name == "?names" || name.compare(0, 7, "?names:") == 0) {
            // "?names:" is 7 characters long, so "?names:LOG" searches for "LOG", while "?names"
            // and "?names:" both list every name.
            const std::string pattern = name.size() > 7 ? name.substr(7) : ".*";
            Regex regex;
            const char* error = nullptr;
            int offset = 0;
            // Compiled only to find a bad pattern and report its offset and message to the peer.
            // The search below takes the pattern text again and does not use this object.
            if (!regex.compilePattern(MyString(pattern.c_str()), &error, &offset, Regex::kCaseless)) {
                dprintf(D_ALWAYS, "Can't compile regex for DC_CONFIG_VAL ?names query\n");
                char text[512];
                snprintf(text, sizeof text, "!error:regex:%d: %s", offset, error ? error : "");
                std::string answer = text;
                if (!stream->code(answer) || !stream->end_of_message()) {
                    dprintf(D_ALWAYS, "and remote side disconnected from use\n");
                }
                return 0;
            }
            std::vector<std::string> names;
            param_names_by_regex(pattern.c_str(), names);
            // With no match one empty string is sent, so the reply always holds at least one
            // string.
            if (names.empty()) names.emplace_back();
            for (std::string& n : names) {
                if (!checked(stream->code(n), "Can't send ?names reply for DC_CONFIG_VAL\n")) return 0;
            }
            return checked(stream->end_of_message(), "Can't send end of message for DC_CONFIG_VAL\n") ? 1 : 0;
        }
        std::string answer = "!error:unsup:1: '" + name + "' is not supported";
        if (!stream->code(answer) || !stream->end_of_message()) {
            dprintf(D_ALWAYS, "Can't send end of message for DC_CONFIG_VAL\n");
        }
        return 0;
    }
    SubsystemInfo* subsys = get_mySubSystem();
    MyString name_used;
    std::string default_text;
    MacroMeta meta{};
    // Gives the unexpanded text along with the name it was found under, its default and its
    // origin. Null means the parameter is unknown, and the reply is then a single null string.
    const char* raw = param_lookup_with_origin(name.c_str(), subsys->getName(), subsys->getLocalName(), name_used,
                                               &default_text, &meta);
    bool ok = true;
    if (!raw) {
        dprintf(D_FULLDEBUG, "Got DC_CONFIG_VAL request for unknown parameter (%s)\n", name.c_str());
        send_string_or_log(stream, nullptr, "Can't send reply for DC_CONFIG_VAL\n", ok, true);
    } else {
        dprintf(D_CONFIG | D_FULLDEBUG, "DC_CONFIG_VAL(%s) def: %s = %s\n", name.c_str(), name_used.c_str(),
                default_text.empty() ? "NULL" : default_text.c_str());
        // A second lookup, this time for the expanded value. The result is malloc memory, hence
        // the free deleter. It is the first of five strings, followed by the raw line, the source,
        // the default (null when empty) and the use count, in an order the client depends on.
        std::unique_ptr<char, decltype(&free)> expanded(param_get_string(name.c_str()), &free);
        send_string_or_log(stream, expanded.get(), "Can't send reply for DC_CONFIG_VAL\n", ok, true);
        std::string upper = name_used.c_str();
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values.
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        std::string raw_line = upper + " = " + raw;
        send_string_or_log(stream, raw_line.c_str(), "Can't send raw reply for DC_CONFIG_VAL\n", ok, false);
        MyString source;
        meta.getSource(source);
        send_string_or_log(stream, source.c_str(), "Can't send filename reply for DC_CONFIG_VAL\n", ok, false);
        send_string_or_log(stream, default_text.empty() ? nullptr : default_text.c_str(),
                           "Can't send default reply for DC_CONFIG_VAL\n", ok, false);
        // With a use count of 3 and a reference count of 2 this gives "3 / 2"; with no references
        // it gives just "3".
        std::string uses = meta.ref_count ? std::to_string(meta.use_count) + " / " + std::to_string(meta.ref_count)
                                          : std::to_string(meta.use_count);
        send_string_or_log(stream, uses.c_str(), "Can't send use count reply for DC_CONFIG_VAL\n", ok, false);
    }
    // end_of_message stands on the left so that it runs even when ok is already false. Of the
    // strings, only the value itself can make the handler fail; a failure in the details is just
    // logged.
    ok = checked(stream->end_of_message(), "Can't send end of message for DC_CONFIG_VAL\n") && ok;
    return ok ? 1 : 0;
}

// Reads a log type and a name, then replies with a code: 0 with the contents following, 1 when no
// parameter names the log, 2 when the file cannot be opened, 3 for an unknown type or when no
// history is configured. An invalid name gets no reply at all, only a 0 result.
int handle_fetch_log(Service* service, int command, Stream* stream) {
    if (command == DC_PURGE_LOG) return handle_fetch_log_history_purge(service, command, stream);
    int type = -1;
    std::string name;
    stream->decode();
    if (!stream->code(type) || !stream->code(name) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log: can't read log request\n");
        return 0;
    }
    const char* hangup = "DaemonCore: handle_fetch_log: and the remote side hung up\n";
    switch (type) {
        case 0: break;
        case 1:
            // Leaving the switch does not let such a name through. The base and extension checks
            // below refuse it: a slash ends up in one of the two parts, and since the base stops
            // at the first dot, ".." lies wholly in the extension.
            if (!fetch_name_is_safe(name)) break;
            return fetch_history(stream, name);
        case 2: return fetch_history_dir(stream);
        // The type and name have already been read as one message here, so the purge handler takes
        // its cutoff from a second one.
        case 3: return handle_fetch_log_history_purge(service, command, stream);
        default:
            dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log: I don't know about log type %d!\n", type);
            answer_code(stream, 3, hangup);
            return 0;
    }
    // Split at the first dot: "FOO.old.1" gives base "FOO" and extension ".old.1", so the file is
    // the value of FOO_LOG with ".old.1" appended. Without a dot the whole name is the base. The
    // peer thus chooses a parameter and a suffix, not a directory.
    const size_t dot = name.find('.');
    const std::string base = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    if (!fetch_name_is_safe(base) || !fetch_name_is_safe(ext)) {
        dprintf(D_ALWAYS,
                "DaemonCore: handle_fetch_log: invalid file extension specified by user: ext=%s, filename=%s\n",
                ext.c_str(), name.c_str());
        return 0;
    }
    const std::string param = base + "_LOG";
    std::string path;
    if (!param_get_string(path, param.c_str())) {
        dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log: no parameter named %s\n", param.c_str());
        answer_code(stream, 1, hangup);
        return 0;
    }
    path += ext;
    // Opened before any code is sent, because once the 0 has gone out a missing file could no
    // longer be reported as code 2.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log: can't open file %s\n", path.c_str());
        answer_code(stream, 2, hangup);
        return 0;
    }
    answer_zero(stream, "handle_fetch_log");
    auto* sock = dynamic_cast<ReliSock*>(stream);
    int64_t size = 0;
    // A stream that is not a ReliSock counts as not sent. The message is ended below in either
    // case, and the failure shows in the log and in the result.
    const bool sent = sock && sock->put_file(&size, fd) >= 0;
    close(fd);
    stream->end_of_message();
    if (!sent) dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log: couldn't send all data!\n");
    return sent ? 1 : 0;
}

// Removes the entries last modified before a cutoff the peer sends, then answers 1. The result is
// 0 on every path, so the protocol does not keep the stream.
int handle_fetch_log_history_purge(Service*, int, Stream* stream) {
    int64_t cutoff = 0;
    stream->decode();
    if (!stream->code(cutoff)) dprintf(D_ALWAYS, "fetch_log_history_purge: client disconnect\n");
    stream->end_of_message();
    const std::string dir = per_job_history_dir_or_refuse(stream);
    if (dir.empty()) return 0;
    // The comparison is strict: with a cutoff of 1000 a file modified at 999 goes and one modified
    // at 1000 stays. Directories stay whatever their age.
    for_each_history_entry(dir, [cutoff](int dfd, const char* entry) {
        struct stat st {};
        // The entry itself: a link is removed as a link, never followed.
        if (fstatat(dfd, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime < cutoff && !S_ISDIR(st.st_mode)) {
            // The result is not looked at: an entry that cannot be removed stays, and the walk
            // goes on to the next.
            unlinkat(dfd, entry, 0);
        }
        return true;
    });
    // Here 1 means the walk is over, not that every old file is gone; in handle_fetch_log the same
    // code means a missing parameter.
    answer_code(stream, 1,
                "DaemonCore: handle_fetch_log_history_purge: client hung up before we could send result back\n");
    return 0;
}

// Drops the security session with the given id. Nothing is sent back; the handler's result tells
// whether dropSession succeeded.
int handle_invalidate_key(Service*, int, Stream* stream) {
    std::string id;
    stream->decode();
    if (!checked(stream->code(id), "DC_INVALIDATE_KEY: unable to receive key id!.\n")) return 0;
    if (!stream->end_of_message()) {
        dprintf(D_ALWAYS, "DC_INVALIDATE_KEY: unable to receive EOM on key %s.\n", id.c_str());
        return 0;
    }
    return SecMan::dropSession(id) ? 1 : 0;
}

int handle_dc_query_instance(Service*, int, Stream* stream) {
    if (!read_end(stream, D_FULLDEBUG, "handle_dc_query_instance: failed to read end of message\n")) return 0;
    const std::string& id = daemon_instance_id();
    // Without an id nothing is sent, so the peer never receives an empty or partial one.
    if (id.empty()) {
        dprintf(D_ALWAYS, "handle_dc_query_instance: cannot draw the instance id\n");
        return 0;
    }
    stream->encode();
    std::string copy = id;
    // The id goes out as exactly 16 characters with no length or terminator, so the reader must
    // expect that size. The copy exists because code_bytes takes a writable buffer and the shared
    // id is const.
    if (stream->code_bytes(&copy[0], 16) != 16 || !stream->end_of_message()) {
        dprintf(D_FULLDEBUG, "handle_dc_query_instance: failed to send instance value\n");
    }
    return 1;
}
