// The process-family proxy (see the header).  Messages go to D_ALWAYS: the
// daemon's health is what an administrator looks for in the log.
#include "varkel_pidvane/internal/proc_family_proxy.h"

#include <errno.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <new>

#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_pidvane/proc_family_client.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/jobs/environment.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/process/setenv.h"

namespace {

// Runs or adopts a Pidvane daemon and forwards process-family requests to it through m_client. The
// constructor either takes the address a parent published in the environment or starts its own
// daemon and publishes that address for child processes. Families the daemon accepted are also
// remembered in m_families, so that recover_from_pidvane_error can register them again with a
// restarted daemon. m_pidvane_pid steers the control flow: it is -1 while this process owns no
// running daemon, and on_pidvane_exit uses it to tell an unexpected exit from an expected one. The
// flag below keeps a second proxy from being built beside the first.
std::atomic<bool> g_proxy_exists{false};

// The base is the configured address without a suffix; the other variable holds the address really
// in use. A child compares its own base with the first to decide whether to share the daemon, then
// connects to the second.
const char kAddressBaseVariable[] = "VARKEL_PIDVANE_ADDRESS_BASE";
const char kAddressVariable[] = "VARKEL_PIDVANE_ADDRESS";
// Recovery of a shared daemon sleeps one second per attempt, so its owner gets about five seconds
// to restart it.
constexpr int kRecoveryAttempts = 5;
constexpr int64_t kDefaultLogLimit = 1000000;
constexpr size_t kReadinessBytes = 80;

// The part after the last '/' or '\'.
const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        // "/usr/sbin/pidvane" gives "pidvane", and a path without a separator comes back whole.
        // The result points into `path`, so it lives no longer than that string.
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

// MAX_PIDVANE_LOG as the daemon's -R value: -1 none, 0 no log at all.
int64_t pidvane_log_limit() {
    std::string text;
    // An absent setting leaves the log without a limit, while an unreadable one falls back to
    // 1000000 below, so a typing error does not lift the limit.
    if (!param_get_string(text, "MAX_PIDVANE_LOG") || text.empty()) return -1;
    int64_t value = 0;
    bool is_time = false;
    if (!parse_size_with_units(text.c_str(), &value, &is_time)) {
        dprintf(D_ALWAYS,
                "Invalid config! MAX_PIDVANE_LOG = %s: must be an integer literal and may be followed by a units "
                "value\n",
                text.c_str());
        return kDefaultLogLimit;
    }
    if (is_time) {
        dprintf(D_ALWAYS, "Invalid config! MAX_PIDVANE_LOG must be a size, not a time in this version of Varkel.\n");
        return kDefaultLogLimit;
    }
    // build_arguments narrows the result to int, so anything above 2147483646 becomes -1. The
    // unsigned cast catches negative values too: -5 turns into a huge number and also gives -1,
    // while 0 stays 0.
    if (static_cast<uint64_t>(value) > 2147483646u) return -1;
    return value;
}

}  // namespace

// The framework calls this on the helper, which hands the exit to its proxy. The proxy must
// therefore outlive the reaper registration; the destructor cancels it first.
int ProcFamilyProxyReaperHelper::pidvane_reaper(int pid, int status) { return m_proxy->on_pidvane_exit(pid, status); }

ProcFamilyProxy::ProcFamilyProxy(const char* address_suffix) {
    // exchange sets the flag and reads its old value in one step, so two constructors running at
    // once cannot both see false.
    if (g_proxy_exists.exchange(true)) VARKEL_FATAL("ProcFamilyProxy: multiple instantiations");

    const std::string base = pidvane_pipe_path();
    m_pidvane_pipe = base;
    // With base "/run/p" and suffix "A" the address becomes "/run/p.A"; `base` itself keeps no
    // suffix, as it is compared and published below.
    if (address_suffix) {
        m_pidvane_pipe += ".";
        m_pidvane_pipe += address_suffix;
    }
    std::string log;
    // SYSLOG wins over PIDVANE_LOG and gets no suffix. With neither set the name stays empty and
    // build_arguments passes no -L.
    if (param_get_bool("LOG_TO_SYSLOG", false)) {
        m_pidvane_logfile = "SYSLOG";
    } else if (param_get_string(log, "PIDVANE_LOG") && !log.empty()) {
        m_pidvane_logfile = log;
        if (address_suffix) {
            m_pidvane_logfile += ".";
            m_pidvane_logfile += address_suffix;
        }
    }
    // The helper has to exist before start_pidvane, which registers the reaper on it.
    m_reaper_helper.reset(new (std::nothrow) ProcFamilyProxyReaperHelper(this));
    VARKEL_ASSERT_AS(m_reaper_helper != nullptr, "m_reaper_helper != 0");

    const char* inherited_base = getenv(kAddressBaseVariable);
    if (inherited_base && base == inherited_base) {
        // Our parent runs a daemon at the same base address: share it.
        const char* address = getenv(kAddressVariable);
        if (!address) VARKEL_FATAL("VARKEL_PIDVANE_ADDRESS_BASE in environment but not VARKEL_PIDVANE_ADDRESS");
        // m_pidvane_pid stays -1 on this path, so quit and the destructor leave the parent's
        // daemon running, and recovery waits for its owner instead of starting another. The
        // inherited address replaces the one built from our own suffix.
        m_pidvane_pipe = address;
    } else {
        if (!start_pidvane()) VARKEL_FATAL("unable to spawn the Pidvane");
        // Published after a successful start, so that processes created later inherit an address
        // with a daemon behind it.
        SetEnv(kAddressBaseVariable, base.c_str());
        SetEnv(kAddressVariable, m_pidvane_pipe.c_str());
    }

    m_client.reset(new (std::nothrow) ProcFamilyClient);
    VARKEL_ASSERT_AS(m_client != nullptr, "m_client != 0");
    if (!m_client->setup(m_pidvane_pipe.c_str())) {
        dprintf(D_ALWAYS, "ProcFamilyProxy: error initializing ProcFamilyClient\n");
        recover_from_pidvane_error();
    }
}

ProcFamilyProxy::~ProcFamilyProxy() {
    // After quit the pid is already -1, so the daemon is not told twice. The same test spares a
    // parent's daemon and the variables inherited with it.
    if (m_pidvane_pid != -1) {
        shut_down_pidvane();
        remove_published_address();
    }
    // The framework would call the reaper on the helper after it is gone
    // when the stopped daemon exits.
    if (m_pidvane_reaper_id != 0 && daemon_core_instance) daemon_core_instance->Cancel_Reaper(m_pidvane_reaper_id);
    m_client.reset();
    m_reaper_helper.reset();
    g_proxy_exists = false;
}

void ProcFamilyProxy::reset_for_tests() { g_proxy_exists = false; }

void ProcFamilyProxy::remove_published_address() {
    // Children started from now on must not find the address of a stopped daemon; without the base
    // variable their constructor starts one of their own.
    UnsetEnv(kAddressBaseVariable);
    UnsetEnv(kAddressVariable);
}

// The pointer goes into m_families, so use it before an entry is added or erased.
ProcFamilyProxy::Family* ProcFamilyProxy::find_family(pid_t root) {
    for (Family& family : m_families) {
        if (family.root == root) return &family;
    }
    return nullptr;
}

// ---------------------------------------------------------------- forwards

bool ProcFamilyProxy::register_subfamily(pid_t root, pid_t watcher, int max_snapshot_interval) {
    bool response = false;
    // Two results are kept apart in these forwards: the client's return value tells whether the
    // exchange worked, `response` what the daemon answered. A broken exchange here yields false
    // and starts no recovery.
    if (!m_client->register_subfamily(root, watcher, max_snapshot_interval, response)) {
        dprintf(D_ALWAYS, "register_subfamily: Pidvane communication error\n");
        return false;
    }
    // Remembered only once the daemon has accepted it, and once per root, so recovery does not
    // register the same root twice.
    if (response && !find_family(root)) {
        Family family;
        family.root = root;
        family.watcher = watcher;
        family.max_snapshot_interval = max_snapshot_interval;
        m_families.push_back(family);
    }
    return response;
}

bool ProcFamilyProxy::track_family_via_environment(pid_t root, const PidEnvID& markers) {
    bool response = false;
    if (!m_client->track_family_via_environment(root, markers, response)) {
        dprintf(D_ALWAYS, "track_family_via_environment: Pidvane communication error\n");
        return false;
    }
    Family* family = find_family(root);
    if (response && family) {
        family->has_markers = true;
        // Copied, because the caller's object may be gone when recovery sends the markers again.
        family->markers.copyFrom(markers);
    }
    return response;
}

bool ProcFamilyProxy::track_family_via_login(pid_t root, const char* login) {
    bool response = false;
    if (!m_client->track_family_via_login(root, login, response)) {
        dprintf(D_ALWAYS, "track_family_via_login: Pidvane communication error\n");
        return false;
    }
    Family* family = find_family(root);
    if (response && family) {
        family->has_login = true;
        // A std::string cannot be built from a null pointer, so a null login is stored as an empty
        // one.
        family->login = login ? login : "";
    }
    return response;
}

bool ProcFamilyProxy::use_glexec_for_family(pid_t root, const char* proxy) {
    bool response = false;
    if (!m_client->use_glexec_for_family(root, proxy, response)) {
        dprintf(D_ALWAYS, "use_glexec_for_family: Pidvane communication error\n");
        return false;
    }
    return response;
}

// The request is repeated, after recovery, until an exchange completes.
template <typename Call>
bool ProcFamilyProxy::forward_until_done(const char* name, Call call) {
    bool response = false;
    // The loop has no counter of its own: recovery either installs a new client or ends in
    // VARKEL_FATAL. Since it destroys the old client, *m_client is evaluated afresh on each pass.
    // A refusal by the daemon is a completed exchange, so it returns false without a repeat.
    while (!call(*m_client, response)) {
        dprintf(D_ALWAYS, "%s: Pidvane communication error\n", name);
        recover_from_pidvane_error();
    }
    return response;
}

bool ProcFamilyProxy::get_usage(pid_t root, FamilyUsage& usage, bool) {
    return forward_until_done("get_usage", [&](ProcFamilyClient& c, bool& r) { return c.get_usage(root, usage, r); });
}

bool ProcFamilyProxy::signal_process(pid_t pid, int sig) {
    return forward_until_done("signal_process",
                              [&](ProcFamilyClient& c, bool& r) { return c.signal_process(pid, sig, r); });
}

bool ProcFamilyProxy::suspend_family(pid_t root) {
    return forward_until_done("suspend_family",
                              [&](ProcFamilyClient& c, bool& r) { return c.suspend_family(root, r); });
}

bool ProcFamilyProxy::kill_family(pid_t root) {
    return forward_until_done("kill_family", [&](ProcFamilyClient& c, bool& r) { return c.kill_family(root, r); });
}

// The request may or may not have reached the daemon before the error: it
// is not sent again, and the caller learns it failed.
bool ProcFamilyProxy::continue_family(pid_t root) {
    bool response = false;
    if (!m_client->continue_family(root, response)) {
        dprintf(D_ALWAYS, "continue_family: Pidvane communication error\n");
        // Recovery still runs, so the next request finds a working client; just the resend is left
        // out.
        recover_from_pidvane_error();
        return false;
    }
    return response;
}

bool ProcFamilyProxy::unregister_subfamily(pid_t root) {
    // Gone whatever the daemon answers: a family the daemon may still hold
    // is never registered again.
    for (auto it = m_families.begin(); it != m_families.end(); ++it) {
        if (it->root == root) {
            m_families.erase(it);
            break;
        }
    }
    // After quit there is no daemon left to ask, so the request counts as done. With a shared
    // daemon m_pidvane_pid is -1 as well, but m_stopped_pidvane_pid is too, and the request is
    // sent.
    if (m_stopped_pidvane_pid != -1 && m_pidvane_pid == -1) return true;
    bool response = false;
    if (!m_client->unregister_family(root, response)) {
        dprintf(D_ALWAYS, "unregister_subfamily: Pidvane communication error\n");
        recover_from_pidvane_error();
        return false;
    }
    return response;
}

bool ProcFamilyProxy::quit(ProcFamilyExitNotify notify, void* data) {
    // False for a shared daemon, which is not ours to stop, and for a second call; `notify` is not
    // stored then.
    if (m_pidvane_pid == -1) return false;
    // Stored before the shutdown, so the callback is in place when the reaper reports the exit.
    m_exit_notify = notify;
    m_exit_notify_data = data;
    const bool response = shut_down_pidvane();
    remove_published_address();
    return response;
}

// ---------------------------------------------------------------- the daemon

bool ProcFamilyProxy::build_arguments(ArgumentList& args, Env& env) {
    std::string program;
    if (!param_get_string(program, "PIDVANE") || program.empty()) {
        dprintf(D_ALWAYS, "start_pidvane: PIDVANE not defined in configuration\n");
        return false;
    }
    args.add(base_name(program.c_str()));
    args.add("-A");
    args.add(m_pidvane_pipe);

    const int64_t log_limit = pidvane_log_limit();
    // A limit of 0 drops both options, -1 gives -L alone, and 5000 gives -L with the file and -R
    // 5000.
    if (!m_pidvane_logfile.empty() && log_limit != 0) {
        args.add("-L");
        args.add(m_pidvane_logfile);
        if (log_limit > 0) {
            args.add("-R");
            args.add(static_cast<int>(log_limit));
        }
    }
    if (param_get_bool("USE_PSS", false)) env.SetEnv("_varkel_USE_PSS", "TRUE");
    std::string text;
    if (param_get_string(text, "PIDVANE_MAX_SNAPSHOT_INTERVAL") && !text.empty()) {
        args.add("-S");
        args.add(text.c_str());
    }
    if (param_get_bool("PIDVANE_DEBUG", false)) args.add("-D");
    if (param_get_string(text, "WINDOWS_SOFTKILL") && !text.empty()) {
        args.add("-K");
        args.add(text.c_str());
    } else {
        dprintf(D_ALWAYS, "WINDOWS_SOFTKILL undefined; Pidvane won't be able to send WM_CLOSE to jobs\n");
    }
    if (param_get_bool("GLEXEC_JOB", false)) {
        // -I is followed by four bare values whose order matters: the kill helper, glexec, the
        // retries and the delay. With the defaults the last two are 3 and 5.
        args.add("-I");
        std::string libexec, glexec;
        if (!param_get_string(libexec, "LIBEXEC") || libexec.empty()) {
            VARKEL_CONFIG_FATAL("GLEXEC_JOB is defined, but LIBEXEC not configured");
        }
        args.add((libexec + "/varkel_glexec_kill").c_str());
        if (!param_get_string(glexec, "GLEXEC") || glexec.empty()) {
            VARKEL_CONFIG_FATAL("GLEXEC_JOB is defined, but GLEXEC not configured");
        }
        args.add(glexec.c_str());
        args.add(param_get_int("GLEXEC_RETRIES", 3, 0));
        args.add(param_get_int("GLEXEC_RETRY_DELAY", 5, 0));
    }
    return true;
}

bool ProcFamilyProxy::start_pidvane() {
    // Starting over a live pid would lose track of that daemon, so recovery clears m_pidvane_pid
    // before each start.
    VARKEL_ASSERT_AS(m_pidvane_pid == -1, "m_pidvane_pid == -1");
    std::string program;
    // The result is not checked here because build_arguments reads the same setting and fails when
    // it is missing or empty.
    param_get_string(program, "PIDVANE");
    ArgumentList args;
    Env env;
    if (!build_arguments(args, env)) return false;

    DaemonCore* dc = daemon_core_instance;
    VARKEL_ASSERT_AS(dc != nullptr, "daemon_core_instance != 0");
    // The id is kept across restarts, so one registration serves each daemon this proxy starts.
    if (m_pidvane_reaper_id == 0) {
        m_pidvane_reaper_id = dc->Register_Reaper(
            "varkel_pidvane reaper", static_cast<ReaperHandlerMethod>(&ProcFamilyProxyReaperHelper::pidvane_reaper),
            "pidvane_reaper", m_reaper_helper.get());
        if (m_pidvane_reaper_id == 0) {
            dprintf(D_ALWAYS, "start_pidvane: unable to register a reaper for the pidvane\n");
            return false;
        }
    }
    int ends[2] = {-1, -1};
    if (!dc->Create_Pipe(ends, false, false, false, false, 4096)) {
        dprintf(D_ALWAYS, "start_pidvane: error creating pipe for the pidvane\n");
        return false;
    }
    // The child gets the write end as its standard error: text written there reports a failed
    // start, and closing it without a word means ready.
    int std_fds[3] = {-1, -1, ends[1]};
    m_pidvane_pid = dc->Create_Process(program.c_str(), args, PRIV_ROOT, m_pidvane_reaper_id, 0, 0, &env, nullptr,
                                       nullptr, nullptr, std_fds);
    // Create_Process reports failure as 0, but this class marks "no daemon" with -1; a 0 left here
    // would pass for a running daemon in the tests against -1.
    if (m_pidvane_pid == 0) {
        dprintf(D_ALWAYS, "start_pidvane: unable to execute the pidvane\n");
        dc->Close_Pipe(ends[0]);
        dc->Close_Pipe(ends[1]);
        m_pidvane_pid = -1;
        return false;
    }
    // Our copy of the write end has to go before the wait. While it is open the read end sees no
    // end of file, and a daemon that started well would seem silent until the timeout.
    if (!dc->Close_Pipe(ends[1])) {
        dprintf(D_ALWAYS, "error closing pidvane's pipe end\n");
        stop_pidvane_gracefully(m_pidvane_pid);
        dc->Close_Pipe(ends[0]);
        m_pidvane_pid = -1;
        return false;
    }
    if (!await_readiness(ends[0])) {
        // The pid is needed for the stop before it is forgotten. Once m_pidvane_pid is -1, this
        // daemon's exit reaches the reaper as an expected one and sets off no further recovery.
        stop_pidvane_gracefully(m_pidvane_pid);
        dc->Close_Pipe(ends[0]);
        m_pidvane_pid = -1;
        return false;
    }
    if (!dc->Close_Pipe(ends[0])) {
        dprintf(D_ALWAYS, "start_pidvane: error closing pipe to pidvane\n");
        stop_pidvane_gracefully(m_pidvane_pid);
        m_pidvane_pid = -1;
        return false;
    }
    return true;
}

// A daemon that never closes its standard error would hold the loop for
// good: the wait is bounded by PIDVANE_READY_TIMEOUT and fails like an
// error text past it.
bool ProcFamilyProxy::await_readiness(int read_end) {
    DaemonCore* dc = daemon_core_instance;
    const int seconds = param_get_int("PIDVANE_READY_TIMEOUT", 120, 0);
    int fd = -1;
    if (dc->Get_Pipe_FD(read_end, &fd)) {
        pollfd wait{fd, POLLIN, 0};
        int rc;
        do {
            // poll takes milliseconds, so the default 120 becomes 120000. A signal restarts the
            // full wait. The child closing its end wakes poll too, since a hang-up is reported
            // without being requested.
            rc = poll(&wait, 1, seconds * 1000);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            dprintf(D_ALWAYS, "start_pidvane: no word from the pidvane within %d seconds (PIDVANE_READY_TIMEOUT)\n",
                    seconds);
            return false;
        }
    }
    // The extra zeroed byte keeps the text terminated for %s even when all 80 bytes are filled.
    char text[kReadinessBytes + 1] = {};
    const int n = dc->Read_Pipe(read_end, text, static_cast<int>(kReadinessBytes));
    if (n == 0) return true;
    if (n < 0) {
        dprintf(D_ALWAYS, "start_pidvane: error reading pipe from pidvane\n");
    } else {
        dprintf(D_ALWAYS, "start_pidvane: error received from pidvane: %s\n", text);
    }
    return false;
}

// Only a child the framework still knows is shut down, so a pid that was
// reaped (and may be reused) is left alone.
void ProcFamilyProxy::stop_pidvane_gracefully(int pid) {
    DaemonCore* dc = daemon_core_instance;
    if (pid > 0 && dc && dc->childEntry(pid)) dc->Shutdown_Graceful(pid);
}

bool ProcFamilyProxy::shut_down_pidvane() {
    bool response = false;
    if (!m_client || !m_client->quit(response)) {
        dprintf(D_ALWAYS, "error telling Pidvane to exit\n");
        response = false;
    }
    // The pid moves over even when the daemon could not be told, so from here on its exit counts
    // as expected.
    if (m_pidvane_pid != -1) m_stopped_pidvane_pid = m_pidvane_pid;
    m_pidvane_pid = -1;
    return response;
}

void ProcFamilyProxy::recover_from_pidvane_error() {
    if (!param_get_bool("RESTART_PIDVANE_ON_ERROR", true)) VARKEL_FATAL("Pidvane has failed");
    m_client.reset();
    // Decided before the loop, because the loop sets m_pidvane_pid to -1; after a failed first
    // attempt our own daemon would otherwise look like a shared one.
    const bool restart_own = m_pidvane_pid != -1;
    for (int attempt = 0; attempt < kRecoveryAttempts && !m_client; ++attempt) {
        if (restart_own) {
            dprintf(D_ALWAYS, "attempting to restart the Pidvane\n");
            // The old daemon may still hold the address; no orphan may
            // keep listening beside the new one.
            if (m_pidvane_pid != -1) stop_pidvane_gracefully(m_pidvane_pid);
            // start_pidvane asserts this value, and it lets the exit of the daemon just stopped
            // pass through the reaper without a nested recovery.
            m_pidvane_pid = -1;
            if (!start_pidvane()) {
                dprintf(D_ALWAYS, "restarting the Pidvane failed\n");
                continue;
            }
        } else {
            dprintf(D_ALWAYS, "waiting a second to allow the Pidvane to be restarted\n");
            clock_services().sleep_ms(1000);
        }
        m_client.reset(new (std::nothrow) ProcFamilyClient);
        if (!m_client || !m_client->setup(m_pidvane_pipe.c_str())) {
            dprintf(D_ALWAYS, "recover_from_pidvane_error: error initializing ProcFamilyClient\n");
            // The loop tests m_client, so a client that failed its setup must be dropped for the
            // next attempt to run.
            m_client.reset();
        }
    }
    if (!m_client) VARKEL_FATAL("unable to restart the Pidvane after several tries");
    // Done before returning, so a request that forward_until_done repeats meets a daemon that has
    // been told of the families.
    register_families_again();
}

// A restarted daemon knows no family: each remembered one is registered
// again, in order, with its markers and login.  "Already registered" (a
// daemon that survived) is as good as success.
void ProcFamilyProxy::register_families_again() {
    for (const Family& family : m_families) {
        bool response = false;
        const bool sent =
            m_client->register_subfamily(family.root, family.watcher, family.max_snapshot_interval, response);
        const bool registered = sent && (response || m_client->last_result() == 4);
        // A family that fails here stays in m_families and is tried again at the next recovery.
        if (!registered) {
            dprintf(D_ALWAYS, "recover_from_pidvane_error: could not register family %u again\n",
                    static_cast<unsigned>(family.root));
            continue;
        }
        if (family.has_markers && !m_client->track_family_via_environment(family.root, family.markers, response)) {
            dprintf(D_ALWAYS, "recover_from_pidvane_error: could not track family %u via environment again\n",
                    static_cast<unsigned>(family.root));
        }
        if (family.has_login && !m_client->track_family_via_login(family.root, family.login.c_str(), response)) {
            dprintf(D_ALWAYS, "recover_from_pidvane_error: could not track family %u via login again\n",
                    static_cast<unsigned>(family.root));
        }
    }
}

int ProcFamilyProxy::on_pidvane_exit(int pid, int status) {
    if (m_pidvane_pid != -1 && m_pidvane_pid == pid) {
        dprintf(D_ALWAYS, "pidvane (pid = %d) exited unexpectedly with status %d\n", pid, status);
        // m_pidvane_pid still holds the dead pid, which tells recovery that the daemon was our
        // own.
        recover_from_pidvane_error();
    } else {
        dprintf(D_ALWAYS, "pidvane (pid = %d) exited with status %d\n", pid, status);
    }
    if (m_exit_notify) {
        ProcFamilyExitNotify notify = m_exit_notify;
        // Cleared before the call, so the callback runs once and a new one set from inside it is
        // not wiped afterwards.
        m_exit_notify = nullptr;
        notify(m_exit_notify_data, pid, status);
    }
    return 0;
}
