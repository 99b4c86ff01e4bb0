// DaemonCore::Create_Process and Register_Family: starting a program as a
// watched child, handing a child daemon the parent's address, inherited
// sockets and a ready-made security session, and registering the family a
// child founds.
//
// Invariants:
// - no shell ever sees the program or its arguments; batch files and
//   extension handlers are refused;
// - the child's session key never reaches its environment (whose initial
//   form stays readable on this system): VARKEL_PRIVATE_INHERIT names only
//   an inherited pipe, into which the parent writes the text before the
//   start (what the pipe cannot hold, after it);
// - a child that started is reported as started, also when it has ended
//   before it took the text, or is stopped before it reached its program:
//   its pid is returned and its reaper runs;
// - a child that no watcher can take (its thread cannot be made at the
//   process limit) is killed and reaped, and the call fails: the daemon
//   never keeps a child it would not reap;
// - the "varkel@child" hole is opened for the child's session alone and is
//   filled, with the session dropped, when the call fails after making them;
// - a child with a family description runs nothing of its program until
//   its family is registered; when that fails the held child is killed and
//   the call fails.  A held child that a signal ends meanwhile is a started
//   child;
// - the framework pipes made for -10 entries are closed on every failing
//   path; on success the child's ends are closed here and the daemon's kept
//   in the child's record (output ends watched, the input end for
//   Write_Child_Stdin).
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/process_spawn.h"
#include "platform/secure_random.h"
#include "platform/socket_handover.h"
#include "varkel_daemon_core.v6/internal/child_state.h"
#include "varkel_daemon_core.v6/command_sockets.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_daemon_core.v6/internal/pipe_state.h"
#include "varkel_utils/daemon/proc_family_interface.h"
#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_daemon_core.v6/shared_port_endpoint.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/messaging/stream_cipher.h"
#include "varkel_io/security/ip_verify.h"
#include "varkel_io/security/key_cache_entry.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/jobs/environment.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/process/setenv.h"
#include "varkel_daemon_core.v6/internal/handler_table.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/tables/version_stamp.h"
#include "varkel_utils/record/compat_lodax.h"

extern char** environ;

namespace {

constexpr int kMaxInheritedStreams = 10;
constexpr int kFrameworkPipeRequest = -10;

// Copied from the daemon's environment into every child's, over the
// caller's values.
const char* const kSystemVariables[] = {
    "SystemDrive",
    "SystemRoot",
    "COMPUTERNAME",
    "NUMBER_OF_PROCESSORS",
    "OS",
    "COMSPEC",
    "PROCESSOR_ARCHITECTURE",
    "PROCESSOR_IDENTIFIER",
    "PROCESSOR_LEVEL",
    "PROCESSOR_REVISION",
    "PROGRAMFILES",
    "WINDIR",
};

bool has_suffix_ignoring_case(const char* name, const char* suffix) {
    size_t n = strlen(name);
    size_t k = strlen(suffix);
    return n > 3 && n >= k && strcasecmp(name + n - k, suffix) == 0;
}

void copy_variable(Env& env, const char* name) {
    const char* value = getenv(name);
    if (value && *value) env.SetEnv(name, value);
}

// A child that has already gone makes this fail with EPIPE, never a
// SIGPIPE for the daemon.
bool write_all(int fd, const char* text, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = platform::write_to_child(fd, text + done, size - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Puts as much of the text into the pipe as it takes now, before the child
// exists: while our read end is open no write can find the reader gone.
// How much went in; the rest follows once the child runs.
size_t prefill_pipe(int fd, const std::string& text) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    fcntl(fd, F_SETFL, flags);
    return done;
}

void wipe(std::string& text) {
    platform::wipe_secret(&text[0], text.size());
    text.clear();
}

// Appends the kind marker and the stream's serialized form, and lists the
// stream's descriptor for the child; false when the stream has none or
// cannot be serialized.
bool append_serialized(std::string& inherit, const char* marker, Stream& stream, std::vector<int>& inherit_fds) {
    const int fd = stream_descriptor(&stream);
    if (fd < 0) return false;
    char* serialized = stream.serialize();
    if (!serialized) return false;
    inherit_fds.push_back(fd);
    inherit += marker;
    inherit += serialized;
    free(serialized);
    return true;
}

// What one call holds and gives back on every path.
struct CreateProcessCall {
    std::string session_id;
    bool hole_punched = false;
    bool succeeded = false;
    int private_pipe[2] = {-1, -1};
    std::string private_text;
    size_t private_written = 0;
    platform::SpawnedProcess child;
    bool child_started = false;
    // The framework pipes made for the standard streams: [stream][0] the
    // daemon's end, [stream][1] the child's; -1 once handed on.
    int dc_pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};

    ~CreateProcessCall() {
        for (auto& ends : dc_pipes) {
            for (int& end : ends) {
                if (end != -1 && daemon_core_instance) daemon_core_instance->Close_Pipe(end);
                end = -1;
            }
        }
        for (int& fd : private_pipe) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
        wipe(private_text);
        if (succeeded) return;
        if (child_started) platform::abandon_child(&child);
        if (!session_id.empty()) {
            SecMan::dropSession(session_id);
            if (hole_punched) {
                if (IpVerify* verifier = SecMan::hostVerifier())
                    verifier->FillHole(DAEMON, kPresetChildIdentity, session_id.c_str());
            }
        }
        errno = 0;
    }
};

// Writes what of the private inherit text did not fit into the pipe before
// the start, and closes our end.  A child that has ended meanwhile (it had
// no use for the text) is still a started child: its exit reaches its
// reaper like any other.
void hand_private_remainder(CreateProcessCall& call, int pid) {
    if (call.private_pipe[1] < 0) return;
    const bool written = call.private_written >= call.private_text.size() ||
                         write_all(call.private_pipe[1], call.private_text.data() + call.private_written,
                                   call.private_text.size() - call.private_written);
    const int write_errno = errno;
    close(call.private_pipe[1]);
    call.private_pipe[1] = -1;
    if (!written) {
        dprintf(D_ALWAYS, "Create_Process: pid %d did not take its private inherit text, errno=%d\n", pid, write_errno);
    }
}

}  // namespace

std::string DaemonCore::commandsForLevel(PermissionLevel level, bool authenticated) const {
    std::string list;
    PermissionHierarchy hierarchy(level);
    for (const PermissionLevel* p = hierarchy.impliedLevels(); *p != LAST_PERM; ++p) {
        for (int i = 0; i < nCommand_; ++i) {
            const CommandEntry& e = (*commandTable_)[i];
            if ((!e.handler && !e.member_handler) || e.perm != *p) continue;
            if (e.always_authenticate && !authenticated) continue;
            if (!list.empty()) list += ",";
            list += std::to_string(e.command);
        }
    }
    return list;
}

namespace {

// Adds the whole call's time to the runtime statistics on every path out.
struct RuntimeOfCall {
    DaemonCore::RuntimeStats& stats;
    const char* name;
    double start = hires_time_seconds();
    ~RuntimeOfCall() { stats.RecordRuntimeSince(name, 0x20000, start); }
};

}  // namespace

bool DaemonCore::Register_Family(int child_pid, int parent_pid, int max_snapshot_interval, const PidEnvID* markers,
                                 const char* login, const int* group_id, const char* cgroup, const char* glexec_proxy) {
    ChildState& c = *children_;
    RuntimeOfCall total{dcStats(), "DCRegister_Family"};
    if (!c.proc_family) return false;
    // Refused before anything is registered: nothing to undo.
    if (group_id) {
        dprintf(D_ALWAYS, "Create_Process: group-based tracking is not supported on this platform (pid %u)\n",
                static_cast<unsigned>(child_pid));
        return false;
    }
    if (cgroup) {
        dprintf(D_ALWAYS, "Create_Process: cgroup-based tracking is not supported in this build (pid %u)\n",
                static_cast<unsigned>(child_pid));
        return false;
    }
    const unsigned root = static_cast<unsigned>(child_pid);
    if (!c.proc_family->register_subfamily(child_pid, parent_pid, max_snapshot_interval)) {
        dprintf(D_ALWAYS, "Create_Process: error registering family for pid %u\n", root);
        return false;
    }
    bool ok = true;
    if (markers && !c.proc_family->track_family_via_environment(child_pid, *markers)) {
        dprintf(D_ALWAYS, "Create_Process: error tracking family with root %u via environment\n", root);
        ok = false;
    }
    if (ok && login && !c.proc_family->track_family_via_login(child_pid, login)) {
        dprintf(D_ALWAYS, "Create_Process: error tracking family with root %u via login (name: %s)\n", root, login);
        ok = false;
    }
    if (ok && glexec_proxy && !c.proc_family->use_glexec_for_family(child_pid, glexec_proxy)) {
        dprintf(D_ALWAYS, "Create_Process: error using GLExec for family with root %u\n", root);
        ok = false;
    }
    if (ok) return true;
    if (!c.proc_family->unregister_subfamily(child_pid)) {
        dprintf(D_ALWAYS, "Create_Process: error unregistering family with root %u\n", root);
    }
    return false;
}

// One call of Create_Process: its arguments and what the steps build for
// the child, in the order the call made them (and gives them back).
class DaemonCore::ProcessStart {
public:
    ProcessStart(DaemonCore& dc, const char* name, const ArgumentList& args, int priv, int reaper_id,
                 int want_command_port, int want_udp_command_port, const Env* env, const char* cwd,
                 const FamilySpec* family, Stream** sock_inherit_list, int* std_fds, const int* fd_inherit_list,
                 int nice_inc, int job_opt_mask, const int* affinity_list)
        : dc_(dc),
          c_(*dc.children_),
          name_(name),
          args_(args),
          priv_(priv),
          reaper_id_(reaper_id),
          want_command_port_(want_command_port),
          want_udp_command_port_(want_udp_command_port),
          env_(env),
          cwd_(cwd),
          family_(family),
          sock_inherit_list_(sock_inherit_list),
          std_fds_(std_fds),
          fd_inherit_list_(fd_inherit_list),
          nice_inc_(nice_inc),
          job_opt_mask_(job_opt_mask),
          affinity_list_(affinity_list) {}
    // The child's pid, 0 on failure.
    int run();

private:
    bool checkRequest();
    bool appendInheritedStreams();
    bool makeChildEndpoint();
    bool makeChildCommandSockets();
    bool makeChildSession();
    bool readAncestorMarkers();
    bool connectStandardStreams();
    bool buildEnvironment();
    bool checkProgram() const;
    bool spawn();
    bool letFamilyRun(int pid);
    PidEntry* recordChild(int pid);
    void abandonUnwatchedChild(PidEntry* entry, const char* failed);
    void handOverStandardPipes(PidEntry* entry);
    void commit();

    DaemonCore& dc_;
    ChildState& c_;
    const char* name_;
    const ArgumentList& args_;
    int priv_;
    int reaper_id_;
    int want_command_port_;
    int want_udp_command_port_;
    const Env* env_;
    const char* cwd_;
    const FamilySpec* family_;
    Stream** sock_inherit_list_;
    int* std_fds_;
    const int* fd_inherit_list_;
    int nice_inc_;
    int job_opt_mask_;
    const int* affinity_list_;

    CreateProcessCall call_;
    // Every call past the checks names an endpoint, used or not, so
    // generated names follow the calls.
    std::optional<SharedPortEndpoint> child_endpoint_;
    bool child_wants_udp_ = false;
    // The public inherit text: pid, address, inherited streams, " 0", the
    // endpoint or the command sockets made for the child, " 0".
    std::string inherit_;
    platform::SpawnRequest request_;
    bool endpoint_made_ = false;
    // The child owns its inherited copies; ours close when the call ends.
    std::vector<SockPair> child_sockets_;
    int64_t marker_time_ = 0;
    unsigned marker_counter_ = 0;
    // The markers this process carries, and room for the child's.
    PidEnvID markers_;
    Env child_env_;
};

int DaemonCore::ProcessStart::run() {
    const auto started = std::chrono::steady_clock::now();
    dprintf(D_DAEMONCORE, "In DaemonCore::Create_Process(%s,...)\n", name_ ? name_ : "NULL");
    if (!checkRequest()) return 0;
    child_endpoint_.emplace();
    child_wants_udp_ = !(job_opt_mask_ & NO_UDP) && dc_.wants_udp_for_children_;
    if (!appendInheritedStreams() || !makeChildEndpoint() || !makeChildCommandSockets()) return 0;
    inherit_ += " 0";
    if (want_command_port_ != 0 && !makeChildSession()) return 0;
    if (!readAncestorMarkers() || !connectStandardStreams() || !buildEnvironment() || !checkProgram()) return 0;
    if (!spawn()) return 0;
    const int pid = static_cast<int>(call_.child.pid);
    if (!letFamilyRun(pid)) return 0;
    // After the gate: a held child reads nothing before it runs its program.
    hand_private_remainder(call_, pid);
    PidEntry* entry = recordChild(pid);
    if (const char* failed = dc_.watchRecord(entry)) {
        abandonUnwatchedChild(entry, failed);
        return 0;
    }
    handOverStandardPipes(entry);
    commit();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    dprintf(D_DAEMONCORE, "Child Process: pid %lu at %s (%.2f sec)\n", static_cast<unsigned long>(pid),
            entry->command_address.c_str(), seconds);
    return pid;
}

// What is refused before anything is made.
bool DaemonCore::ProcessStart::checkRequest() {
    if (reaper_id_ != 0 && !dc_.reaperRegistered(reaper_id_)) {
        dprintf(D_ALWAYS, "Create_Process: invalid reaper_id\n");
        return false;
    }
    if (!name_) {
        dprintf(D_ALWAYS, "Create_Process: null name to exec\n");
        return false;
    }
    if (family_ && !c_.proc_family) {
        c_.proc_family.reset(
            ProcFamilyInterface::create(get_mySubSystem()->getLocalName(get_mySubSystem()->getName())));
        if (!c_.proc_family) {
            dprintf(D_ALWAYS, "Create_Process: no process-family tracker can be made for %s\n", name_);
            return false;
        }
    }
    if (fd_inherit_list_) {
        dprintf(D_ALWAYS, "Create_Process: a descriptor list to inherit is not supported; pass streams instead\n");
        return false;
    }
    return true;
}

// The parent's pid and address, then the streams the caller hands on.
bool DaemonCore::ProcessStart::appendInheritedStreams() {
    const char* parent_address = dc_.own_sinful_.empty() ? dc_.privateCommandSinful() : dc_.own_sinful_.c_str();
    inherit_ = std::to_string(static_cast<unsigned long>(dc_.own_pid_)) + " " + (parent_address ? parent_address : "");
    if (!parent_address || !*parent_address) {
        dprintf(D_ALWAYS, "Warning: mysin has length 0 (ignore if produced by Tessan; see quorrel #4987, #5031)\n");
    }
    for (int i = 0; sock_inherit_list_ && i < kMaxInheritedStreams && sock_inherit_list_[i]; ++i) {
        Stream* stream = sock_inherit_list_[i];
        VARKEL_ASSERT_AS(stream->type() == Stream::reli_sock || stream->type() == Stream::safe_sock, "0");
        if (!append_serialized(inherit_, stream->type() == Stream::safe_sock ? " 2 " : " 1 ", *stream,
                               request_.inherit_fds)) {
            return false;
        }
    }
    inherit_ += " 0";
    return true;
}

// A shared-port endpoint of the child's own, when it wants a command port
// and shared port is in use.
bool DaemonCore::ProcessStart::makeChildEndpoint() {
    if (want_command_port_ != 1 || (job_opt_mask_ & NO_SHARED_PORT) || !SharedPortEndpoint::use_shared_port(nullptr)) {
        return true;
    }
    child_endpoint_->reconfig();
    if (!child_endpoint_->create_pipe()) return false;
    child_endpoint_->change_pipe_owner(priv_);
    dprintf(D_NETWORK | D_FULLDEBUG, "Created shared port endpoint for child process (%s)\n",
            child_endpoint_->shared_port_id());
    inherit_ += " SharedPort:";
    if (!child_endpoint_->serialize(inherit_)) return false;
    request_.inherit_fds.push_back(child_endpoint_->inheritable_descriptor());
    endpoint_made_ = true;
    return true;
}

// Command sockets made for the child (a port number above 1 asks for them).
bool DaemonCore::ProcessStart::makeChildCommandSockets() {
    if (want_command_port_ <= 1 && want_udp_command_port_ <= 1) return true;
    if (!InitCommandSocketPairs(want_command_port_, want_udp_command_port_, child_sockets_, child_wants_udp_, false)) {
        return false;
    }
    for (SockPair& pair : child_sockets_) {
        VARKEL_ASSERT_AS(pair.has_relisock(), "it->has_relisock()");
        const bool with_udp = child_wants_udp_ && pair.has_safesock();
        if (!pair.rsock()->set_inheritable(1) || (with_udp && !pair.ssock()->set_inheritable(1))) {
            dprintf(D_ALWAYS, "Create_Process:Failed to set command socks inheritable\n");
            return false;
        }
        if (!append_serialized(inherit_, " 1 ", *pair.rsock(), request_.inherit_fds)) return false;
        if (pair.has_safesock() && !append_serialized(inherit_, " 2 ", *pair.ssock(), request_.inherit_fds)) {
            return false;
        }
    }
    return true;
}

// A child daemon's ready-made security session: made, opened to the child's
// identity, exported into the private inherit text.
bool DaemonCore::ProcessStart::makeChildSession() {
    char* id = Varkel_Crypt_Base::randomKeyHex(24);
    char* key = Varkel_Crypt_Base::randomKeyHex(24);
    if (!id || !key) {
        free(id);
        if (key) platform::wipe_secret(key, strlen(key));
        free(key);
        dprintf(D_ALWAYS, "ERROR: Create_Process failed to create security session for child daemon.\n");
        return false;
    }
    call_.session_id = id;
    free(id);
    std::string key_text = key;
    platform::wipe_secret(key, strlen(key));
    free(key);
    const std::string policy = "[ValidCommands=\"" + dc_.commandsForLevel(DAEMON, true) + "\"]";
    if (!dc_.sec_man_->createPresetSession(DAEMON, call_.session_id.c_str(), key_text.c_str(), policy.c_str(),
                                           kPresetChildIdentity, nullptr, 0)) {
        wipe(key_text);
        dprintf(D_ALWAYS, "ERROR: Create_Process failed to create security session for child daemon.\n");
        return false;
    }
    KeyCacheEntry* entry = nullptr;
    bool found = SecMan::lookupLiveSession(call_.session_id, entry);
    VARKEL_ASSERT_AS(found && entry && entry->policy(), "rc && entry && entry->policy()");
    char* version = VersionStamp().versionText();
    if (version) entry->policy()->InsertLiteral("RemoteVersion", version);
    free(version);
    if (IpVerify* verifier = SecMan::hostVerifier()) {
        verifier->PunchHole(DAEMON, kPresetChildIdentity, call_.session_id.c_str());
        call_.hole_punched = true;
    }
    std::string info;
    if (!SecMan::ExportSecSessionInfo(call_.session_id.c_str(), info)) {
        wipe(key_text);
        dprintf(D_ALWAYS, "ERROR: Create_Process failed to export security session for child daemon.\n");
        return false;
    }
    VARKEL_ASSERT_AS(info.find('#') == std::string::npos, "!session_info || !strchr(session_info,'#')");
    VARKEL_ASSERT_AS(key_text.find('#') == std::string::npos, "!session_key || !strchr(session_key,'#')");
    call_.private_text = " SessionKey:" + call_.session_id + "#" + info + key_text;
    wipe(key_text);
    return true;
}

bool DaemonCore::ProcessStart::readAncestorMarkers() {
    marker_time_ = static_cast<int64_t>(time(nullptr));
    marker_counter_ = c_.marker_counter++;
    markers_.init();
    if (markers_.absorbEnvironment(environ) != PIDENVID_SUCCESS) {
        dprintf(D_ALWAYS,
                "Create_Process: More ancestor environment IDs found than PIDENVID_MAX which is currently %d.\n",
                PIDENVID_MAX);
        return false;
    }
    if (markers_.ancestors[PIDENVID_MAX - 1].active) {
        dprintf(D_ALWAYS,
                "Create_Process: Cannot add child pid to PidEnvID table because there aren't enough entries. "
                "PIDENVID_MAX is currently %d!\n",
                PIDENVID_MAX);
        return false;
    }
    return true;
}

// The child's standard streams: the caller's descriptors or pipe ends, and
// framework pipes made for -10 entries.
bool DaemonCore::ProcessStart::connectStandardStreams() {
    for (int i = 0; std_fds_ && i < 3; ++i) {
        static const char* const kStreams[] = {"stdin", "stdout", "stderr"};
        if (std_fds_[i] == kFrameworkPipeRequest) {
            // Standard input: the child reads, blocking; the daemon writes
            // without blocking.  Output and error: the reverse, and the
            // daemon's end is watched.
            int ends[2] = {-1, -1};
            const bool made = i == 0 ? dc_.Create_Pipe(ends, false, false, false, true, 4096)
                                     : dc_.Create_Pipe(ends, true, false, true, false, 4096);
            if (!made) {
                dprintf(D_ALWAYS | D_FAILURE, "ERROR: Create_Process: Can't create DC pipe for %s.\n", kStreams[i]);
                return false;
            }
            call_.dc_pipes[i][0] = i == 0 ? ends[1] : ends[0];
            call_.dc_pipes[i][1] = i == 0 ? ends[0] : ends[1];
            std_fds_[i] = call_.dc_pipes[i][1];
        }
        int fd = std_fds_[i] >= 0 ? std_fds_[i] : -1;
        if (fd >= kFirstPipeEnd && !dc_.Get_Pipe_FD(fd, &fd)) {
            dprintf(D_ALWAYS | D_FAILURE, "ERROR: Create_Process: %s names no open pipe end (%d).\n", kStreams[i],
                    std_fds_[i]);
            return false;
        }
        request_.std_fds[i] = fd;
    }
    return true;
}

// The child's environment, with the inherit texts (the private one through
// a pipe of its own).
bool DaemonCore::ProcessStart::buildEnvironment() {
    if (job_opt_mask_ & NO_ENV_COPY) {
        copy_variable(child_env_, "PATH");
        copy_variable(child_env_, "TEMP");
    } else if (!child_env_.importProcessEnvironment()) {
        dprintf(D_ALWAYS, "GetEnvironmentStrings error: %u\n", static_cast<unsigned>(errno));
    }
    if (env_) child_env_.absorbFrom(*env_);
    for (const char* variable : kSystemVariables) copy_variable(child_env_, variable);
    if (job_opt_mask_ & (NO_ENV_COPY | NO_INHERIT_VARS)) return true;
    child_env_.SetEnv(EnvGetName(ENV_INHERIT), inherit_.c_str());
    if (call_.private_text.empty()) return true;
    if (pipe2(call_.private_pipe, O_CLOEXEC) != 0) {
        dprintf(D_ALWAYS, "Create_Process: cannot make the pipe for the private inherit text, errno=%d\n", errno);
        return false;
    }
    request_.inherit_fds.push_back(call_.private_pipe[0]);
    child_env_.SetEnv(EnvGetName(ENV_PRIVATE_INHERIT), std::to_string(call_.private_pipe[0]).c_str());
    call_.private_written = prefill_pipe(call_.private_pipe[1], call_.private_text);
    return true;
}

// What is started: an executable image or a "#!" script, never through a
// shell.
bool DaemonCore::ProcessStart::checkProgram() const {
    dprintf(D_FULLDEBUG, "Create_Process(): executable: '%s'\n", name_);
    if (has_suffix_ignoring_case(name_, ".bat") || has_suffix_ignoring_case(name_, ".cmd")) {
        dprintf(D_ALWAYS, "Create_Process: %s is a batch file; batch files need a command shell, which is never used\n",
                name_);
        return false;
    }
    std::string why;
    if (!platform::is_startable_program(name_, &why)) {
        dprintf(D_ALWAYS, "ERROR: %s is not a valid Windows executable\n", name_);
        dprintf(D_ALWAYS, "Create_Process: %s: %s\n", name_, why.c_str());
        return false;
    }
    if (!param_get_bool("ALLOW_SCRIPTS_TO_RUN_AS_EXECUTABLES", true)) {
        char head[2] = {0, 0};
        int fd = open(name_, O_RDONLY | O_CLOEXEC);
        bool script = fd >= 0 && read(fd, head, 2) == 2 && head[0] == '#' && head[1] == '!';
        if (fd >= 0) close(fd);
        if (script) {
            dprintf(D_ALWAYS, "ERROR: failed to produce Win32 argument string from CreateProcess: %s\n", "");
            return false;
        }
    }
    return true;
}

bool DaemonCore::ProcessStart::spawn() {
    char** argv = args_.toStringArray();
    char** envp = child_env_.toStringArray();
    const char* const lone_name[] = {name_, nullptr};
    request_.path = name_;
    request_.argv = args_.size() > 0 ? argv : lone_name;
    request_.envp = envp;
    request_.working_directory = cwd_;
    request_.new_process_group = family_ != nullptr;
    request_.hold_at_gate = family_ != nullptr;
    request_.nice_increment = nice_inc_;
    const bool spawned = platform::spawn_process(request_, &call_.child);
    const int spawn_errno = errno;
    deleteStringArray(argv);
    deleteStringArray(envp);
    if (!spawned) {
        dprintf(D_ALWAYS, "Create_Process: CreateProcess failed, errno=%d\n", spawn_errno);
        return false;
    }
    call_.child_started = true;
    if (call_.private_pipe[0] >= 0) {
        close(call_.private_pipe[0]);
        call_.private_pipe[0] = -1;
    }
    return true;
}

// The affinity, then the family: registered before the held child may
// run its program.
bool DaemonCore::ProcessStart::letFamilyRun(int pid) {
    if (affinity_list_) {
        dprintf(D_FULLDEBUG, "Setting process affinity\n");
        if (!platform::set_process_affinity(pid, platform::affinity_mask_from_list(affinity_list_))) {
            dprintf(D_ALWAYS, "Failed to set process affinity. (last-error=%d)\n", errno);
        }
    }
    if (!family_) return true;
    if (!dc_.Register_Family(pid, dc_.own_pid_, family_->max_snapshot_interval, nullptr, family_->login, nullptr,
                             family_->cgroup, family_->glexec_proxy)) {
        dprintf(D_ALWAYS, "Create_Process: error registering process family with pidvane; pid %d is killed\n", pid);
        return false;
    }
    if (!platform::release_start_gate(&call_.child)) {
        if (errno != ESRCH) {
            dprintf(D_ALWAYS, "error resuming newly created process: %u\n", static_cast<unsigned>(errno));
            c_.proc_family->unregister_subfamily(pid);
            return false;
        }
        // A signal ended it while it was held: it is our child all the
        // same, and its reaper learns how it ended.
        dprintf(D_ALWAYS, "Create_Process: pid %d ended before it was let run\n", pid);
    }
    return true;
}

// The child's record in the pid table; from here the call has succeeded.
DaemonCore::PidEntry* DaemonCore::ProcessStart::recordChild(int pid) {
    PidEntry* entry = new PidEntry();
    entry->pid = pid;
    entry->own_process_group = family_ ? 1 : 0;
    entry->local_process = 1;
    entry->local_parent = 1;
    entry->reaper_id = reaper_id_;
    if (!call_.session_id.empty()) entry->child_security_session = strdup(call_.session_id.c_str());
    if (endpoint_made_) {
        const char* address = child_endpoint_->remote_address();
        if (!address) address = child_endpoint_->local_address();
        entry->command_address = address ? address : "";
        entry->shared_port_pipe_name = child_endpoint_->pipe_name();
    } else if (want_command_port_ != 0 && !child_sockets_.empty()) {
        Sinful address(child_sockets_.front().rsock()->local_address().contact_text().c_str());
        if (!child_wants_udp_) address.setUdpDisabled(true);
        entry->command_address = address.asText() ? address.asText() : "";
    }
    entry->process_handle = call_.child.pidfd;
    entry->thread_id = static_cast<uint32_t>(pid);
    entry->ancestor_markers.copyFrom(markers_);
    entry->ancestor_markers.addMarker(dc_.own_pid_, pid, marker_time_, marker_counter_);
    call_.child.pidfd = -1;
    c_.note_started(pid);
    bool inserted = c_.pid_table.emplace(pid, entry).second;
    VARKEL_ASSERT_AS(inserted, "insert_result == 0");
    return entry;
}

// The call has succeeded: what it made for the child stays the child's.
void DaemonCore::ProcessStart::commit() {
    // The child's endpoint stays when ours is destroyed.
    if (endpoint_made_) child_endpoint_->forget_pipe_name();
    call_.succeeded = true;
}

// No watcher can take the child (at the process limit, its thread cannot
// be made): a child nobody would reap or report is ended and reaped here,
// its record and family go, and the call fails, giving back the rest.
void DaemonCore::ProcessStart::abandonUnwatchedChild(PidEntry* entry, const char* failed) {
    const int pid = entry->pid;
    dprintf(D_ALWAYS, "Create_Process: cannot watch pid %d (%s, errno=%d); the child is killed\n", pid, failed, errno);
    c_.pid_table.erase(pid);
    call_.child.pidfd = entry->process_handle;
    entry->process_handle = -1;
    platform::abandon_child(&call_.child);
    call_.child_started = false;
    if (family_ && !c_.proc_family->unregister_subfamily(pid)) {
        dprintf(D_ALWAYS, "error unregistering pid %u with the pidvane\n", static_cast<unsigned>(pid));
    }
    delete entry;
}

// The child's ends of the framework pipes close here; the daemon's are kept
// in the child's record, the output ends watched.
void DaemonCore::ProcessStart::handOverStandardPipes(PidEntry* entry) {
    static const char* const kPipeDescrips[] = {nullptr, "DC stdout pipe", "DC stderr pipe"};
    static const char* const kHandlerDescrips[] = {nullptr, "DC stdout pipe handler", "DC stderr pipe handler"};
    for (int i = 0; i < 3; ++i) {
        if (call_.dc_pipes[i][0] == -1) continue;
        dc_.Close_Pipe(call_.dc_pipes[i][1]);
        call_.dc_pipes[i][1] = -1;
        entry->std_pipe_ends[i] = call_.dc_pipes[i][0];
        call_.dc_pipes[i][0] = -1;
        if (i == 0) continue;
        dc_.Register_Pipe(entry->std_pipe_ends[i], kPipeDescrips[i],
                          static_cast<PipeHandlerMethod>(&PidEntry::pipeHandler), kHandlerDescrips[i], entry, 1);
    }
}

int DaemonCore::Create_Process(const char* name, const ArgumentList& args, int priv, int reaper_id,
                               int want_command_port, int want_udp_command_port, const Env* env, const char* cwd,
                               const FamilySpec* family, Stream** sock_inherit_list, int std_fds[3],
                               const int* fd_inherit_list, int nice_inc, int job_opt_mask, const int* affinity_list) {
    // Every child runs under the daemon's own identity here; priv only
    // names the owner of a child's shared-port endpoint.
    // Declared before the call's clean-up so that the clean-up is counted.
    RuntimeOfCall total{dcStats(), "DCCreate_ProcessTot"};
    return ProcessStart(*this, name, args, priv, reaper_id, want_command_port, want_udp_command_port, env, cwd, family,
                        sock_inherit_list, std_fds, fd_inherit_list, nice_inc, job_opt_mask, affinity_list)
        .run();
}

int SetFDInheritFlag(int fd, int flag) {
    if (fd < 0) return 1;  // no handle behind it: nothing to change
    if (platform::set_descriptor_inheritable(fd, flag != 0)) return 1;
    if (errno == EBADF) return 1;
    dprintf(D_ALWAYS, "ERROR: SetHandleInformation() failed in SetFDInheritFlag(%d,%d),err=%d\n", fd, flag, errno);
    return 0;
}
