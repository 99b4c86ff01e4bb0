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
//   before it took the text: its pid is returned and its reaper runs;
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
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/process_spawn.h"
#include "platform/secure_random.h"
#include "platform/socket_handover.h"
#include "varkel_daemon_core.v6/child_state.h"
#include "varkel_daemon_core.v6/command_sockets.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_daemon_core.v6/pipe_state.h"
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
#include "varkel_utils/strings/ext_array.h"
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
    "SystemDrive", "SystemRoot", "COMPUTERNAME", "NUMBER_OF_PROCESSORS", "OS", "COMSPEC",
    "PROCESSOR_ARCHITECTURE", "PROCESSOR_IDENTIFIER", "PROCESSOR_LEVEL", "PROCESSOR_REVISION", "PROGRAMFILES",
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
        dprintf(D_ALWAYS, "Create_Process: pid %d did not take its private inherit text, errno=%d\n", pid,
                write_errno);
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
                                 const char* login, const int* group_id, const char* cgroup,
                                 const char* glexec_proxy) {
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

int DaemonCore::Create_Process(const char* name, const ArgumentList& args, int priv, int reaper_id,
                               int want_command_port, int want_udp_command_port, const Env* env, const char* cwd,
                               const FamilySpec* family, Stream** sock_inherit_list, int std_fds[3],
                               const int* fd_inherit_list, int nice_inc, int job_opt_mask,
                               const int* affinity_list) {
    (void)priv;  // every child runs under the daemon's own identity here
    const auto started = std::chrono::steady_clock::now();
    ChildState& c = *children_;
    // Declared before the call's clean-up so that the clean-up is counted.
    RuntimeOfCall total{dcStats(), "DCCreate_ProcessTot"};
    CreateProcessCall call;
    dprintf(D_DAEMONCORE, "In DaemonCore::Create_Process(%s,...)\n", name ? name : "NULL");

    if (reaper_id != 0 && !reaperRegistered(reaper_id)) {
        dprintf(D_ALWAYS, "Create_Process: invalid reaper_id\n");
        return 0;
    }
    if (!name) {
        dprintf(D_ALWAYS, "Create_Process: null name to exec\n");
        return 0;
    }
    if (family && !c.proc_family) {
        c.proc_family.reset(ProcFamilyInterface::create(get_mySubSystem()->getLocalName(get_mySubSystem()->getName())));
        if (!c.proc_family) {
            dprintf(D_ALWAYS, "Create_Process: no process-family tracker can be made for %s\n", name);
            return 0;
        }
    }
    if (fd_inherit_list) {
        dprintf(D_ALWAYS, "Create_Process: a descriptor list to inherit is not supported; pass streams instead\n");
        return 0;
    }

    // Every call names an endpoint, used or not, so generated names follow
    // the calls.
    SharedPortEndpoint child_endpoint;
    const bool child_wants_udp = !(job_opt_mask & NO_UDP) && wants_udp_for_children_;

    // The public inherit text: pid, address, inherited streams, " 0", the
    // endpoint or the command sockets made for the child, " 0".
    const char* parent_address = own_sinful_.empty() ? privateCommandSinful() : own_sinful_.c_str();
    std::string inherit = std::to_string(static_cast<unsigned long>(own_pid_)) + " " +
                          (parent_address ? parent_address : "");
    if (!parent_address || !*parent_address) {
        dprintf(D_ALWAYS, "Warning: mysin has length 0 (ignore if produced by Tessan; see quorrel #4987, #5031)\n");
    }
    platform::SpawnRequest request;
    for (int i = 0; sock_inherit_list && i < kMaxInheritedStreams && sock_inherit_list[i]; ++i) {
        Stream* stream = sock_inherit_list[i];
        VARKEL_ASSERT_AS(stream->type() == Stream::reli_sock || stream->type() == Stream::safe_sock, "0");
        if (!append_serialized(inherit, stream->type() == Stream::safe_sock ? " 2 " : " 1 ", *stream,
                               request.inherit_fds)) {
            return 0;
        }
    }
    inherit += " 0";
    bool endpoint_made = false;
    if (want_command_port == 1 && !(job_opt_mask & NO_SHARED_PORT) && SharedPortEndpoint::use_shared_port(nullptr)) {
        child_endpoint.reconfig();
        if (!child_endpoint.create_pipe()) return 0;
        child_endpoint.change_pipe_owner(priv);
        dprintf(D_NETWORK | D_FULLDEBUG, "Created shared port endpoint for child process (%s)\n",
                child_endpoint.shared_port_id());
        inherit += " SharedPort:";
        if (!child_endpoint.serialize(inherit)) return 0;
        request.inherit_fds.push_back(child_endpoint.inheritable_descriptor());
        endpoint_made = true;
    }
    // The child owns its inherited copies; ours close when the call ends.
    std::vector<SockPair> child_sockets;
    if (want_command_port > 1 || want_udp_command_port > 1) {
        if (!InitCommandSocketPairs(want_command_port, want_udp_command_port, child_sockets, child_wants_udp,
                                    false)) {
            return 0;
        }
        for (SockPair& pair : child_sockets) {
            VARKEL_ASSERT_AS(pair.has_relisock(), "it->has_relisock()");
            const bool with_udp = child_wants_udp && pair.has_safesock();
            if (!pair.rsock()->set_inheritable(1) || (with_udp && !pair.ssock()->set_inheritable(1))) {
                dprintf(D_ALWAYS, "Create_Process:Failed to set command socks inheritable\n");
                return 0;
            }
            if (!append_serialized(inherit, " 1 ", *pair.rsock(), request.inherit_fds)) return 0;
            if (pair.has_safesock() && !append_serialized(inherit, " 2 ", *pair.ssock(), request.inherit_fds)) {
                return 0;
            }
        }
    }
    inherit += " 0";

    if (want_command_port != 0) {
        char* id = Varkel_Crypt_Base::randomKeyHex(24);
        char* key = Varkel_Crypt_Base::randomKeyHex(24);
        if (!id || !key) {
            free(id);
            if (key) platform::wipe_secret(key, strlen(key));
            free(key);
            dprintf(D_ALWAYS, "ERROR: Create_Process failed to create security session for child daemon.\n");
            return 0;
        }
        call.session_id = id;
        free(id);
        std::string key_text = key;
        platform::wipe_secret(key, strlen(key));
        free(key);
        const std::string policy = "[ValidCommands=\"" + commandsForLevel(DAEMON, true) + "\"]";
        if (!sec_man_->createPresetSession(DAEMON, call.session_id.c_str(), key_text.c_str(), policy.c_str(),
                                           kPresetChildIdentity, nullptr, 0)) {
            wipe(key_text);
            dprintf(D_ALWAYS, "ERROR: Create_Process failed to create security session for child daemon.\n");
            return 0;
        }
        KeyCacheEntry* entry = nullptr;
        bool found = SecMan::lookupLiveSession(call.session_id, entry);
        VARKEL_ASSERT_AS(found && entry && entry->policy(), "rc && entry && entry->policy()");
        char* version = VersionStamp().versionText();
        if (version) entry->policy()->InsertLiteral("RemoteVersion", version);
        free(version);
        if (IpVerify* verifier = SecMan::hostVerifier()) {
            verifier->PunchHole(DAEMON, kPresetChildIdentity, call.session_id.c_str());
            call.hole_punched = true;
        }
        std::string info;
        if (!SecMan::ExportSecSessionInfo(call.session_id.c_str(), info)) {
            wipe(key_text);
            dprintf(D_ALWAYS, "ERROR: Create_Process failed to export security session for child daemon.\n");
            return 0;
        }
        VARKEL_ASSERT_AS(info.find('#') == std::string::npos, "!session_info || !strchr(session_info,'#')");
        VARKEL_ASSERT_AS(key_text.find('#') == std::string::npos, "!session_key || !strchr(session_key,'#')");
        call.private_text = " SessionKey:" + call.session_id + "#" + info + key_text;
        wipe(key_text);
    }

    const int64_t marker_time = static_cast<int64_t>(time(nullptr));
    const unsigned marker_counter = c.marker_counter++;
    // The markers this process carries, and room for the child's.
    PidEnvID markers;
    markers.init();
    if (markers.absorbEnvironment(environ) != PIDENVID_SUCCESS) {
        dprintf(D_ALWAYS, "Create_Process: More ancestor environment IDs found than PIDENVID_MAX which is currently %d.\n",
                PIDENVID_MAX);
        return 0;
    }
    if (markers.ancestors[PIDENVID_MAX - 1].active) {
        dprintf(D_ALWAYS, "Create_Process: Cannot add child pid to PidEnvID table because there aren't enough entries. PIDENVID_MAX is currently %d!\n",
                PIDENVID_MAX);
        return 0;
    }

    for (int i = 0; std_fds && i < 3; ++i) {
        static const char* const kStreams[] = {"stdin", "stdout", "stderr"};
        if (std_fds[i] == kFrameworkPipeRequest) {
            // Standard input: the child reads, blocking; the daemon writes
            // without blocking.  Output and error: the reverse, and the
            // daemon's end is watched.
            int ends[2] = {-1, -1};
            const bool made = i == 0 ? Create_Pipe(ends, false, false, false, true, 4096)
                                     : Create_Pipe(ends, true, false, true, false, 4096);
            if (!made) {
                dprintf(D_ALWAYS | D_FAILURE, "ERROR: Create_Process: Can't create DC pipe for %s.\n", kStreams[i]);
                return 0;
            }
            call.dc_pipes[i][0] = i == 0 ? ends[1] : ends[0];
            call.dc_pipes[i][1] = i == 0 ? ends[0] : ends[1];
            std_fds[i] = call.dc_pipes[i][1];
        }
        int fd = std_fds[i] >= 0 ? std_fds[i] : -1;
        if (fd >= kFirstPipeEnd && !Get_Pipe_FD(fd, &fd)) {
            dprintf(D_ALWAYS | D_FAILURE, "ERROR: Create_Process: %s names no open pipe end (%d).\n", kStreams[i],
                    std_fds[i]);
            return 0;
        }
        request.std_fds[i] = fd;
    }

    // The environment.
    Env child_env;
    if (job_opt_mask & NO_ENV_COPY) {
        copy_variable(child_env, "PATH");
        copy_variable(child_env, "TEMP");
    } else if (!child_env.importProcessEnvironment()) {
        dprintf(D_ALWAYS, "GetEnvironmentStrings error: %u\n", static_cast<unsigned>(errno));
    }
    if (env) child_env.absorbFrom(*env);
    for (const char* variable : kSystemVariables) copy_variable(child_env, variable);
    if (!(job_opt_mask & (NO_ENV_COPY | NO_INHERIT_VARS))) {
        child_env.SetEnv(EnvGetName(ENV_INHERIT), inherit.c_str());
        if (!call.private_text.empty()) {
            if (pipe2(call.private_pipe, O_CLOEXEC) != 0) {
                dprintf(D_ALWAYS, "Create_Process: cannot make the pipe for the private inherit text, errno=%d\n",
                        errno);
                return 0;
            }
            request.inherit_fds.push_back(call.private_pipe[0]);
            child_env.SetEnv(EnvGetName(ENV_PRIVATE_INHERIT), std::to_string(call.private_pipe[0]).c_str());
            call.private_written = prefill_pipe(call.private_pipe[1], call.private_text);
        }
    }

    // What is started: an executable image or a "#!" script, never through
    // a shell.
    dprintf(D_FULLDEBUG, "Create_Process(): executable: '%s'\n", name);
    if (has_suffix_ignoring_case(name, ".bat") || has_suffix_ignoring_case(name, ".cmd")) {
        dprintf(D_ALWAYS, "Create_Process: %s is a batch file; batch files need a command shell, which is never used\n",
                name);
        return 0;
    }
    std::string why;
    if (!platform::is_startable_program(name, &why)) {
        dprintf(D_ALWAYS, "ERROR: %s is not a valid Windows executable\n", name);
        dprintf(D_ALWAYS, "Create_Process: %s: %s\n", name, why.c_str());
        return 0;
    }
    if (!param_get_bool("ALLOW_SCRIPTS_TO_RUN_AS_EXECUTABLES", true)) {
        char head[2] = {0, 0};
        int fd = open(name, O_RDONLY | O_CLOEXEC);
        bool script = fd >= 0 && read(fd, head, 2) == 2 && head[0] == '#' && head[1] == '!';
        if (fd >= 0) close(fd);
        if (script) {
            dprintf(D_ALWAYS, "ERROR: failed to produce Win32 argument string from CreateProcess: %s\n", "");
            return 0;
        }
    }

    char** argv = args.toStringArray();
    char** envp = child_env.toStringArray();
    const char* const lone_name[] = {name, nullptr};
    request.path = name;
    request.argv = args.size() > 0 ? argv : lone_name;
    request.envp = envp;
    request.working_directory = cwd;
    request.new_process_group = family != nullptr;
    request.hold_at_gate = family != nullptr;
    request.nice_increment = nice_inc;
    const bool spawned = platform::spawn_process(request, &call.child);
    const int spawn_errno = errno;
    deleteStringArray(argv);
    deleteStringArray(envp);
    if (!spawned) {
        dprintf(D_ALWAYS, "Create_Process: CreateProcess failed, errno=%d\n", spawn_errno);
        return 0;
    }
    call.child_started = true;
    const int pid = static_cast<int>(call.child.pid);
    if (call.private_pipe[0] >= 0) {
        close(call.private_pipe[0]);
        call.private_pipe[0] = -1;
    }

    if (affinity_list) {
        dprintf(D_FULLDEBUG, "Setting process affinity\n");
        if (!platform::set_process_affinity(pid, platform::affinity_mask_from_list(affinity_list))) {
            dprintf(D_ALWAYS, "Failed to set process affinity. (last-error=%d)\n", errno);
        }
    }
    if (family) {
        if (!Register_Family(pid, own_pid_, family->max_snapshot_interval, nullptr, family->login, nullptr,
                             family->cgroup, family->glexec_proxy)) {
            dprintf(D_ALWAYS, "Create_Process: error registering process family with pidvane; pid %d is killed\n",
                    pid);
            return 0;
        }
        if (!platform::release_start_gate(&call.child)) {
            if (errno != ESRCH) {
                dprintf(D_ALWAYS, "error resuming newly created process: %u\n", static_cast<unsigned>(errno));
                c.proc_family->unregister_subfamily(pid);
                return 0;
            }
            // A signal ended it while it was held: it is our child all the
            // same, and its reaper learns how it ended.
            dprintf(D_ALWAYS, "Create_Process: pid %d ended before it was let run\n", pid);
        }
    }

    // After the gate: a held child reads nothing before it runs its program.
    hand_private_remainder(call, pid);

    PidEntry* entry = new PidEntry();
    entry->pid = pid;
    entry->own_process_group = family ? 1 : 0;
    entry->local_process = 1;
    entry->local_parent = 1;
    entry->reaper_id = reaper_id;
    if (!call.session_id.empty()) entry->child_security_session = strdup(call.session_id.c_str());
    if (endpoint_made) {
        const char* address = child_endpoint.remote_address();
        if (!address) address = child_endpoint.local_address();
        entry->command_address = address ? address : "";
        entry->shared_port_pipe_name = child_endpoint.pipe_name();
        // The child's endpoint stays when ours is destroyed.
        child_endpoint.forget_pipe_name();
    } else if (want_command_port != 0 && !child_sockets.empty()) {
        Sinful address(child_sockets.front().rsock()->local_address().contact_text().c_str());
        if (!child_wants_udp) address.setUdpDisabled(true);
        entry->command_address = address.asText() ? address.asText() : "";
    }
    entry->process_handle = call.child.pidfd;
    entry->thread_id = static_cast<uint32_t>(pid);
    entry->ancestor_markers.copyFrom(markers);
    entry->ancestor_markers.addMarker(own_pid_, pid, marker_time, marker_counter);
    call.child.pidfd = -1;
    call.succeeded = true;
    bool inserted = c.pid_table.emplace(pid, entry).second;
    VARKEL_ASSERT_AS(inserted, "insert_result == 0");
    static const char* const kPipeDescrips[] = {nullptr, "DC stdout pipe", "DC stderr pipe"};
    static const char* const kHandlerDescrips[] = {nullptr, "DC stdout pipe handler", "DC stderr pipe handler"};
    for (int i = 0; i < 3; ++i) {
        if (call.dc_pipes[i][0] == -1) continue;
        Close_Pipe(call.dc_pipes[i][1]);
        call.dc_pipes[i][1] = -1;
        entry->std_pipe_ends[i] = call.dc_pipes[i][0];
        call.dc_pipes[i][0] = -1;
        if (i == 0) continue;
        Register_Pipe(entry->std_pipe_ends[i], kPipeDescrips[i],
                      static_cast<PipeHandlerMethod>(&PidEntry::pipeHandler), kHandlerDescrips[i], entry, 1);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    dprintf(D_DAEMONCORE, "Child Process: pid %lu at %s (%.2f sec)\n", static_cast<unsigned long>(pid),
            entry->command_address.c_str(), seconds);
    Start_Watching(entry);
    return pid;
}

int SetFDInheritFlag(int fd, int flag) {
    if (fd < 0) return 1;  // no handle behind it: nothing to change
    if (platform::set_descriptor_inheritable(fd, flag != 0)) return 1;
    if (errno == EBADF) return 1;
    dprintf(D_ALWAYS, "ERROR: SetHandleInformation() failed in SetFDInheritFlag(%d,%d),err=%d\n", fd, flag, errno);
    return 0;
}
