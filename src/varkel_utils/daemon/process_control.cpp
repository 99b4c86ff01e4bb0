// Process control (see process_control.h).  A process is stopped with one
// SIGSTOP to the whole group of its tasks; the confirmation then walks
// /proc/<pid>/task until a pass finds every task stopped, so a task made
// while the stop spread is caught by the next pass.
#include "varkel_utils/daemon/process_control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/clock_seam.h"
#include "platform/crash_handler.h"
#include "platform/handle_waiter.h"
#include "platform/process_control.h"
#include "platform/process_spawn.h"
#include "platform/process_table.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

// Handed to the helper in windows_soft_kill, which so runs with this process's own environment.
extern char** environ;

namespace {

// One suspended process: the pidfd that holds it and, per task, how many
// confirmation passes found it stopped.
struct SuspendedProcess {
    // Owned by the table entry and closed by forget; -1 means that no descriptor could be
    // obtained.
    int pidfd = -1;
    std::map<int32_t, int> stopped_passes;
};

// The suspended-process table: lives until the process exits.
std::map<int, SuspendedProcess>& suspended_table() {
    // Never deleted, so it stays usable while other static objects are destroyed. There is no lock
    // here, so calls that use the table must not overlap.
    static auto* table = new std::map<int, SuspendedProcess>;
    return *table;
}

std::string& soft_kill_binary() {
    static auto* path = new std::string;
    return *path;
}
// Kept apart from the path because an empty path counts as set; only a null one unsets it.
bool g_soft_kill_binary_set = false;

constexpr size_t kMaxPath = 260;

double seconds_now() {
    int64_t seconds = 0;
    int32_t micros = 0;
    clock_services().precise(&seconds, &micros);
    return static_cast<double>(seconds) + micros / 1e6;
}

// These are the state letters of /proc: stopped by a signal, stopped by a tracer, zombie and dead.
// The last two count as stopped because such a task runs no more code; otherwise an exited thread
// leader could hold up the confirmation until the deadline.
bool is_stopped_state(char state) { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

// One pass over the process's tasks: -1 when it has none left, 1 when every
// task is stopped, 0 otherwise.
int confirmation_pass(int pid, SuspendedProcess& sp) {
    std::vector<int32_t> tasks;
    if (!platform::thread_ids_of(pid, &tasks) || tasks.empty()) return -1;
    bool complete = true;
    for (int32_t tid : tasks) {
        char state = 0;
        if (!platform::thread_run_state(pid, tid, &state)) continue;  // ended meanwhile
        if (is_stopped_state(state)) {
            ++sp.stopped_passes[tid];
        } else {
            // The loop goes on after a running task, so the remaining stopped tasks still get
            // their pass counted.
            complete = false;
        }
    }
    return complete ? 1 : 0;
}

// Closes the descriptor and drops the entry without sending a signal, so a process that is still
// stopped stays stopped. An unknown pid is ignored.
void forget(int pid) {
    auto it = suspended_table().find(pid);
    if (it == suspended_table().end()) return;
    if (it->second.pidfd >= 0) close(it->second.pidfd);
    suspended_table().erase(it);
}

}  // namespace

namespace {

// Stops the process through `pidfd` (which the table keeps from here) and
// waits for every task to be seen stopped.
bool suspend_through(int pid, int pidfd) {
    std::map<int, SuspendedProcess>& table = suspended_table();
    // A pid may be suspended once at a time. A second entry would overwrite the descriptor already
    // held, so windows_continue_process or forget_suspended_process has to come between two
    // suspensions.
    VARKEL_ASSERT_AS(table.find(pid) == table.end(), "ret == -1");
    SuspendedProcess& sp = table[pid];
    // Stored before it is checked, so that forget can clean up on every failure path. After forget
    // the reference sp is no longer valid.
    sp.pidfd = pidfd;
    if (sp.pidfd < 0 || !platform::send_process_signal(pid, sp.pidfd, SIGSTOP)) {
        dprintf(D_ALWAYS, "windows_suspend_process failed: can't get threads for pid %u\n", static_cast<unsigned>(pid));
        forget(pid);
        return false;
    }
    const int bound = param_get_int("SUSPEND_CONFIRM_TIMEOUT", 60, 1, 86400);
    const double deadline = seconds_now() + bound;
    for (;;) {
        // The pass runs before the deadline is looked at, so even a late start gets one full look
        // at the tasks.
        int pass = confirmation_pass(pid, sp);
        if (pass == 1) return true;
        if (pass < 0) {
            dprintf(D_ALWAYS, "windows_suspend_process failed: can't get threads for pid %u\n",
                    static_cast<unsigned>(pid));
            forget(pid);
            return false;
        }
        if (seconds_now() > deadline) {
            dprintf(D_ALWAYS, "windows_suspend_process: pid %u not fully stopped within %d s; continuing it\n",
                    static_cast<unsigned>(pid), bound);
            // The signal must go out before forget, which closes the descriptor it is sent
            // through; a failed suspension thus does not leave the process stopped on purpose.
            platform::send_process_signal(pid, sp.pidfd, SIGCONT);
            forget(pid);
            return false;
        }
        clock_services().sleep_ms(1);
    }
}

}  // namespace

// A failed open needs no check here: suspend_through treats a negative descriptor as a failure and
// removes its entry.
bool windows_suspend_process(int pid) { return suspend_through(pid, platform::open_process_handle(pid)); }

bool windows_suspend_held_process(int pid, int pidfd) {
    // The table gets a duplicate, so the caller keeps and closes its own descriptor. The minimum
    // of 3 keeps the duplicate off the standard streams, and close-on-exec keeps it out of
    // programs started later.
    return suspend_through(pid, pidfd >= 0 ? fcntl(pidfd, F_DUPFD_CLOEXEC, 3) : -1);
}

void forget_suspended_process(int pid) { forget(pid); }

// False means only that the pid is not in the table. A failed SIGCONT is logged, yet the entry is
// dropped and the result is true, so true does not prove that the process runs again.
bool windows_continue_process(int pid) {
    auto it = suspended_table().find(pid);
    if (it == suspended_table().end()) return false;
    if (!platform::send_process_signal(pid, it->second.pidfd, SIGCONT)) {
        dprintf(D_FULLDEBUG, "windows_continue_process: ResumeThread error: %u\n", static_cast<unsigned>(errno));
    }
    forget(pid);
    return true;
}

// Answers from the table alone; a process stopped by someone else is not reported.
bool windows_process_is_suspended(int pid) { return suspended_table().count(pid) != 0; }

// True means that SIGKILL was sent, not that the process has ended. The suspended table is not
// touched, so an entry for this pid remains until it is continued or forgotten.
bool windows_hard_kill(int pid) {
    int pidfd = platform::open_process_handle(pid);
    if (pidfd < 0) {
        dprintf(D_ALWAYS, "windows_hard_kill: OpenProcess error: %u\n", static_cast<unsigned>(errno));
        return false;
    }
    bool sent = platform::send_process_signal(pid, pidfd, SIGKILL);
    // Saved at once because close may change errno before the failure is logged.
    int error = errno;
    close(pidfd);
    if (!sent) {
        dprintf(D_ALWAYS, "windows_hard_kill: TerminateProcess error: %u\n", static_cast<unsigned>(error));
        return false;
    }
    return true;
}

void windows_set_soft_kill_binary(const char* path) {
    soft_kill_binary() = path ? path : "";
    g_soft_kill_binary_set = path != nullptr;
}

// Runs the helper program with the pid as its first argument and waits for it; only an exit code
// of 0 counts as success.
bool windows_soft_kill(int pid) {
    if (!g_soft_kill_binary_set) {
        dprintf(D_ALWAYS, "windows_soft_kill error: softkill binary not set\n");
        return false;
    }
    // argv holds bare pointers into helper and pid_text, so both strings must live until the spawn
    // call has returned.
    const std::string helper = soft_kill_binary();
    const std::string pid_text = std::to_string(static_cast<unsigned>(pid));
    const char* argv[] = {helper.c_str(), pid_text.c_str(), "debug.txt", nullptr};
    platform::SpawnRequest request;
    request.path = helper.c_str();
    request.argv = argv;
    request.envp = environ;
    platform::SpawnedProcess child;
    if (!platform::spawn_process(request, &child)) {
        dprintf(D_ALWAYS, "windows_soft_kill: CreateProcess error: %u\n", static_cast<unsigned>(errno));
        return false;
    }
    const int bound = param_get_int("SOFT_KILL_TIMEOUT", 60, 1, 86400);
    // The limit is turned into milliseconds; at 86400 seconds this is 86400000, which still fits
    // an int. Result 0 is the index of the single handle, -2 is the timeout, and anything else is
    // handled as a wait error.
    int waited = platform::wait_for_handles(&child.pidfd, 1, -1, bound * 1000);
    if (waited != 0) {
        if (waited == -2) {
            dprintf(D_ALWAYS, "windows_soft_kill: varkel_softkill did not finish within %d s\n", bound);
        } else {
            dprintf(D_ALWAYS, "windows_soft_kill: WaitForSingleObject error: %u\n", static_cast<unsigned>(errno));
        }
        // The child is given up here without its exit code, and this path leaves the descriptor to
        // abandon_child instead of closing it.
        platform::abandon_child(&child);
        return false;
    }
    uint32_t code = 0;
    bool have_code = platform::pidfd_exit_status(child.pidfd, &code);
    int error = errno;
    close(child.pidfd);
    if (!have_code) {
        dprintf(D_ALWAYS, "windows_soft_kill: GetExitCodeProcess error: %u\n", static_cast<unsigned>(error));
        return false;
    }
    if (code != 0) {
        dprintf(D_ALWAYS, "windows_soft_kill: error code from varkel_softkill: %u\n", code);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- extensions

namespace {

// Called after the log line, so logging cannot replace the error code that the caller reads.
bool fail_lookup(int32_t error) {
    platform::set_last_error(error);
    return false;
}

}  // namespace

// Follows the registry from extension to file type to open command, then splits that command into
// program and arguments. Neither buffer's size is passed, so the caller must provide room for the
// copied text and its terminator; arguments may be null, executable may not.
bool GetExecutableAndArgumentsByExtention(const char* extension, char* executable, char* arguments) {
    // Cleared first, so every failure leaves empty strings behind.
    executable[0] = '\0';
    if (arguments) arguments[0] = '\0';
    const std::string ext = extension ? extension : "";
    std::string file_type;
    if (ext.empty() || !platform::registry_read_string("Software\\Classes\\" + ext, "", kMaxPath - 1, &file_type)) {
        dprintf(D_ALWAYS,
                "GetExecutableAndArgumentsByExtention: failed to find extension *%s in the registry (last-error = "
                "%d).\n",
                ext.c_str(), platform::kErrorFileNotFound);
        return fail_lookup(platform::kErrorFileNotFound);
    }
    std::string verb_key = "OPEN_VERB_FOR_";
    // Starts at 1 to skip the leading dot: \".vbs\" gives OPEN_VERB_FOR_VBS_FILES. That setting
    // names the verb, and \"Open\" is used when it is absent.
    for (size_t i = 1; i < ext.size(); ++i) verb_key += ascii_toupper(ext[i]);
    verb_key += "_FILES";
    std::string verb;
    param_get_string(verb, verb_key.c_str(), "Open");
    std::string command;
    if (!platform::registry_read_string("Software\\Classes\\" + file_type + "\\Shell\\" + verb + "\\Command", "",
                                        kMaxPath - 1, &command)) {
        dprintf(D_ALWAYS,
                "GetExecutableAndArgumentsByExtention: failed to find a suitable handler for files with extension "
                "'*%s'. (last-error = %d)\n",
                ext.c_str(), platform::kErrorFileNotFound);
        return fail_lookup(platform::kErrorFileNotFound);
    }
    size_t p = 0;
    while (p < command.size() && ascii_isspace(command[p])) ++p;
    std::string program;
    // A quoted program may contain blanks and ends at the next quote, or at the end of the command
    // if there is none. An unquoted one ends at the first blank. For \"/opt/my app/run\" -f with
    // the quotes present, program becomes /opt/my app/run and p stops just behind the closing
    // quote.
    if (p < command.size() && command[p] == '"') {
        size_t close_quote = command.find('"', p + 1);
        size_t end = close_quote == std::string::npos ? command.size() : close_quote;
        program = command.substr(p + 1, end - p - 1);
        p = close_quote == std::string::npos ? command.size() : close_quote + 1;
    } else {
        size_t end = p;
        while (end < command.size() && !ascii_isspace(command[end])) ++end;
        program = command.substr(p, end - p);
        p = end;
    }
    // F_OK tests only that the file exists, not that it may be executed.
    if (program.empty() || access(program.c_str(), F_OK) != 0) {
        const int32_t error = platform::kErrorFileNotFound;
        dprintf(D_ALWAYS,
                "GetExecutableAndArgumentsByExtention: failed to locate the executable, %s, to handle files with "
                "extension '*%s'. (last-error = %d)\n",
                program.c_str(), ext.c_str(), error);
        return fail_lookup(error);
    }
    memcpy(executable, program.c_str(), program.size() + 1);
    if (arguments) {
        while (p < command.size() && ascii_isspace(command[p])) ++p;
        // The extra byte is the terminator. When nothing follows the program, p equals the size
        // and only that byte is copied, giving an empty string; placeholders in the command are
        // passed on unexpanded.
        memcpy(arguments, command.c_str() + p, command.size() - p + 1);
    }
    platform::set_last_error(0);
    return true;
}
