// dc_main and the daemon's life around it: the command line, start-up,
// the standard signal and timer handlers, reconfiguration, the pid and
// address files, the daemon's exit, Serve_Command_Sockets and the cookie
// helpers.
//
// Invariants:
// - a command-line error prints to standard error and exits with 1; a
//   programmer error (a missing daemon function) goes through the
//   fatal-error reporter;
// - the address files are replaced whole: written to "<path>.new" and moved
//   over the path, so a reader never sees a half-written file;
// - the cookie comes from the cryptographic generator and is never logged;
//   when the generator fails the old cookie stays;
// - the first SIGTERM starts the graceful shutdown; later ones are ignored
//   until DC_OFF_FORCE or DC_SET_FORCE_SHUTDOWN re-arms it.
#include "varkel_daemon_core.v6/dc_main.h"
#include "platform/seam.h"
#include "varkel_daemon_core.v6/daemon_keep_alive.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "platform/crash_handler.h"
#include "platform/exe_path.h"
#include "platform/secure_random.h"
#include "varkel_daemon_core.v6/clock_probe.h"
#include "varkel_daemon_core.v6/command_sockets.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_daemon_core.v6/standard_commands.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/config_reader.h"
#include "varkel_utils/config/config_services.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/daemon/my_popen.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/rotate_file.h"
#include "varkel_utils/process/setenv.h"
#include "varkel_utils/tables/distribution.h"
#include "varkel_utils/tables/version_stamp.h"

// The first four hooks have to be set before dc_main runs: check_daemon_hooks ends the program
// when one of them is still null. They start as null so that a forgotten one is caught there and
// not at its first call.
void (*dc_main_init)(int, char*[]) = nullptr;
void (*dc_main_config)() = nullptr;
void (*dc_main_shutdown_fast)() = nullptr;
void (*dc_main_shutdown_graceful)() = nullptr;
// The three hooks from here on are optional and are tested for null at the call. This one runs
// before check_daemon_hooks, so it may still set the four required hooks or the subsystem.
void (*pre_init_hook)(int, char*[]) = nullptr;
void (*pre_command_socket_hook)() = nullptr;
void (*dc_main_install_services)() = nullptr;

namespace {

// The process-wide state of the daemon main.
struct DcMainState {
    // Kept for the whole run, not just for start-up: reconfigure_daemon applies log_dir and append
    // again after each configuration load, and dc_main hands the daemon pointers into init_args.
    DcMainOptions options;
    std::string program_base;
    std::string program_path;
    bool want_crash_handler = true;
    bool want_auth_setup = true;
    // True while the next SIGTERM would start the graceful shutdown. handle_dc_sigterm clears it
    // and rearm_sigterm sets it again.
    bool first_sigterm = true;
    // Set by the first SIGQUIT. rearm_sigterm leaves it alone, so apart from a full state reset
    // the fast shutdown starts from that signal once per process.
    bool sigquit_done = false;
    // The path write_address_files last used, empty when none was configured. remove_daemon_files
    // works from this copy and not from the configuration, so a setting dropped by a reconfig does
    // not leave the file behind.
    std::string address_file;
    std::string super_address_file;
};

// Outlives a reset of the state above: a program sets it once.
Seam<TouchLockFilesHook> g_touch_lock_files;

// Built on first use, so skip_crash_handler and its like may be called before dc_main without
// depending on the order in which static objects are set up.
DcMainState& state() {
    static DcMainState s;
    return s;
}

const char* upper_product() { return process_distribution().GetUc(); }

void print_missing(FILE* err, const char* first, const char* second) {
    fputs(first, err);
    if (second) fputs(second, err);
}

// Accepts text only when all of it is one decimal number that fits an int. "12x" stops early, ""
// has no digits and "99999999999" overflows, so each gives false. A leading "+" or space is
// refused too. On false, value may already have changed: "12x" leaves 12 in it.
bool parse_int(const char* text, int& value) {
    const char* end = text + strlen(text);
    auto parsed = std::from_chars(text, end, value);
    return parsed.ec == std::errc() && parsed.ptr == end;
}

// The directory must exist or be made; a failure ends the program with 1.
void ensure_directory(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        // Makes the last path component only; a missing parent directory is an error and ends the
        // program. The mode is cut down by the process's umask.
        if (mkdir(dir.c_str(), 0777) != 0) {
            fprintf(stderr, "DaemonCore: ERROR: can't create directory %s\n", dir.c_str());
            fprintf(stderr, "\terrno: %d (%s)\n", errno, strerror(errno));
            exit(1);
        }
    } else if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "DaemonCore: ERROR: %s exists and is not a directory.\n", dir.c_str());
        exit(1);
    }
}

// -log: LOG names the directory, which must exist or be made.
void apply_log_directory() {
    const std::string& dir = state().options.log_dir;
    if (dir.empty()) return;
    param_store("LOG", dir.c_str());
    ensure_directory(dir);
}

// Takes a whole "NAME=value" string. A failure ends the program with 4, since children started
// without these settings would use other directories than this daemon.
void put_env_or_exit(const std::string& assignment) {
    if (!SetEnv(assignment.c_str())) {
        fprintf(stderr, "ERROR: Can't add %s to the environment!\n", assignment.c_str());
        exit(4);
    }
}

// -d: LOG, SPOOL and EXECUTE of this run get a suffix of their own, and
// our children learn them (and that they exist) through the environment.
void make_dynamic_dirs() {
    // This is the setting exported by the last line of this function. A child that inherits it
    // uses the directories it was given instead of adding a second suffix of its own.
    if (param_get_bool("ALREADY_CREATED_LOCAL_DYNAMIC_DIRECTORIES", false)) return;
    const char* lower = process_distribution().Get();
    const char* ip = local_ipv4_text();
    // The process id keeps two daemons on one host apart. With no address text and process id 4321
    // the suffix is "-4321", so a LOG of /tmp/log becomes /tmp/log.-4321. The id is the final one,
    // as detach_from_terminal has already forked by now.
    const std::string suffix = std::string(ip ? ip : "") + "-" + std::to_string(getpid());
    dprintf(D_DAEMONCORE, "Using dynamic directories with suffix: %s\n", suffix.c_str());
    for (const char* key : {"LOG", "SPOOL", "EXECUTE"}) {
        std::string value;
        // A directory that is not configured is skipped, and nothing is exported for it.
        if (!param_get_string(value, key)) continue;
        const std::string dir = value + "." + suffix;
        ensure_directory(dir);
        // The new value goes to two places: the table serves this process, the environment serves
        // the children.
        param_store(key, dir.c_str());
        put_env_or_exit(std::string("_") + lower + "_" + key + "=" + dir);
    }
    std::string malvek;
    std::string assignment = std::string("_") + lower + "_MALVEK_NAME=" + std::to_string(getpid());
    // Gives "4321@name" when a name is configured and plain "4321" otherwise, so each dynamic
    // instance has a name of its own.
    if (param_get_string(malvek, "MALVEK_NAME")) assignment += "@" + malvek;
    dprintf(D_DAEMONCORE, "Using dynamic directories and setting env %s\n", assignment.c_str());
    put_env_or_exit(assignment);
    put_env_or_exit(std::string("_") + lower + "_ALREADY_CREATED_LOCAL_DYNAMIC_DIRECTORIES=TRUE");
}

// Adds to whatever value the table holds: with -append test, a log of /tmp/MalvekLog becomes
// /tmp/MalvekLog.test. Two calls with no configuration load between them would add the suffix
// twice, which is why start-up calls it either before or after the framework is made, but not
// both.
void append_log_name() {
    const std::string& suffix = state().options.append;
    if (suffix.empty()) return;
    std::string key = std::string(get_mySubSystem()->getName()) + "_LOG";
    std::string value;
    if (!param_get_string(value, key.c_str())) VARKEL_CONFIG_FATAL("%s not defined!", key.c_str());
    param_store(key.c_str(), (value + "." + suffix).c_str());
}

void configure_daemon_log() {
    if (state().options.log_to_terminal) {
        configure_debug_log_for_tool(get_mySubSystem()->getName(), nullptr);
    } else {
        configure_debug_log(get_mySubSystem()->getName(), nullptr, 0);
    }
}

// Called at start-up and on each reconfig, so a changed CREATE_CORE_FILES takes effect in both
// directions. After skip_crash_handler it touches nothing and leaves the program's own choice in
// place.
void install_crash_handler() {
    if (!state().want_crash_handler) return;
    if (param_get_bool("CREATE_CORE_FILES", true)) {
        enable_crash_handler();
    } else {
        disable_crash_handler();
    }
}

// Moves the process into LOG, so a core dropped in the working directory lands there, and names
// the crash report file. Relative paths used later in the process resolve against LOG. Without
// LOG, neither the directory nor the report file changes.
void prepare_core_files() {
    std::string log;
    if (!param_get_string(log, "LOG")) {
        dprintf(D_FULLDEBUG, "No LOG directory specified in config file(s), not calling chdir()\n");
        return;
    }
    if (chdir(log.c_str()) != 0) {
        // This one subsystem may go on without access to LOG; it keeps its working directory and
        // the report file it had. Any other daemon stops here.
        if (strcmp(get_mySubSystem()->getName(), "TAPPARD") == 0) {
            dprintf(D_FULLDEBUG, "chdir() to LOG directory failed for TAPPARD, cannot drop core in LOG dir\n");
            return;
        }
        VARKEL_CONFIG_FATAL("cannot chdir to dir <%s>", log.c_str());
    }
    std::string core;
    if (!param_get_string(core, "CORE_FILE_NAME")) core = "core.WIN32";
    set_crash_report_file((log + "/" + core).c_str());
    set_crash_report_pid(static_cast<int>(getpid()));
}

// Returns true only once the new text stands at path. On any failure the old file is left as it
// was and the temporary one is removed. The temporary file sits beside the target, so the move
// stays within one directory.
bool write_text_file_atomically(const std::string& path, const std::string& text) {
    const std::string temp = path + ".new";
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, so the write
    // cannot land in the file such a link points to.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        dprintf(D_ALWAYS, "DaemonCore: ERROR: Can't open address file %s\n", temp.c_str());
        return false;
    }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that the descriptor is released even after a short
    // write. Its result counts as well, because some file systems report a write error only at
    // close.
    written = close(fd) == 0 && written;
    if (!written || rotate_file(temp.c_str(), path.c_str()) != 0) {
        dprintf(D_ALWAYS, "DaemonCore: ERROR: failed to rotate %s to %s\n", temp.c_str(), path.c_str());
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// failed and removed are printf formats that each take the path as their one %s. An empty path
// means there was no such file and is passed over silently.
void remove_one(const std::string& path, const char* failed, const char* removed) {
    if (path.empty()) return;
    if (unlink(path.c_str()) != 0) {
        dprintf(D_ALWAYS, failed, path.c_str());
    } else if (is_debug_level_wanted(D_DAEMONCORE)) {
        dprintf(D_DAEMONCORE, removed, path.c_str());
    }
}

void main_shutdown_fast_timer() {
    if (dc_main_shutdown_fast) dc_main_shutdown_fast();
}

void touch_log_timer();
void touch_lock_files_timer();

// A one-shot timer that registers itself again on each run, so a TOUCH_LOG_INTERVAL changed by a
// reconfig counts from the next run on. Without a framework it touches the log once and the chain
// ends.
void touch_log_timer() {
    touch_debug_log();
    if (daemon_core_instance) {
        daemon_core_instance->Register_Timer(param_get_int("TOUCH_LOG_INTERVAL", 60), touch_log_timer,
                                             "dc_touch_log_file");
    }
}

void touch_lock_files_timer() {
    // The timer keeps going even when no hook is set, so a hook installed later is picked up at
    // the next run.
    if (TouchLockFilesHook hook = g_touch_lock_files.get()) hook();
    if (daemon_core_instance) {
        daemon_core_instance->Register_Timer(param_get_int("LOCK_FILE_UPDATE_INTERVAL", 28800, 60),
                                             touch_lock_files_timer, "dc_touch_lock_files");
    }
}

void check_session_cache() { SecMan::dropExpiredSessions(); }

// Goes through the SIGTERM handler, so -runfor gets the same time-out and the same once-only rule:
// if a graceful shutdown has already begun, the timer does nothing.
void runfor_timer() { handle_dc_sigterm(nullptr, 15); }

// Memory held back for out_of_memory, which frees it so that the stack dump and the final message
// have something to allocate from.
char* g_memory_reserve = nullptr;

// The handler operator new calls when it cannot get memory. It is taken out first: if reporting
// runs short of memory too, new then throws instead of entering this function again.
void out_of_memory() {
    std::set_new_handler(nullptr);
    delete[] g_memory_reserve;
    g_memory_reserve = nullptr;
    dump_stack_to_debug_log();
    long ago = 0;
    unsigned long vsize = 0, rss = 0;
    if (DaemonCore* dc = daemon_core_instance) {
        const SelfMonitor& monitor = dc->selfMonitor();
        // A sample_time of 0 means no sample was taken; all three numbers then print as 0.
        // Sampling afresh is avoided here, so the sizes shown are from "ago" seconds before the
        // failure.
        if (monitor.sample_time > 0) {
            ago = static_cast<long>(time(nullptr) - monitor.sample_time);
            vsize = monitor.image_size;
            rss = monitor.resident_size;
        }
    }
    VARKEL_FATAL("Out of memory!  %lds ago: vsize=%lu KB, rss=%lu KB", ago, vsize, rss);
}

void install_out_of_memory_handler() {
    // The reserve is allocated once and kept over repeated calls. It has to exist before the
    // handler goes in, as the handler releases it.
    if (!g_memory_reserve) g_memory_reserve = new char[2048];
    std::set_new_handler(out_of_memory);
}

// The child carries on as the daemon and the process id changes here, so anything that records the
// id, such as the pid file or the dynamic directory suffix, must come later. If fork fails the
// daemon simply goes on in the foreground.
void detach_from_terminal() {
    pid_t pid = fork();
    if (pid < 0) {
        dprintf(D_ALWAYS, "DaemonCore: cannot fork to run in the background, errno=%d\n", errno);
        return;
    }
    // _exit and not exit: the parent must not run exit handlers or flush stdio buffers that the
    // child has a copy of, or that output could appear twice.
    if (pid > 0) _exit(0);
    // Starts a session without a controlling terminal. It can succeed because a freshly forked
    // child is never a process group leader.
    setsid();
}

// The account a program started with dropped privileges runs as: our own
// when we are not root; as root, the one VARKEL_IDS ("uid.gid") names, and
// none (such starts fail) when it names none or root itself.
void set_daemon_user_for_programs() {
    if (geteuid() != 0) {
        set_popen_daemon_user(getuid(), getgid());
        return;
    }
    std::string ids;
    // The configuration wins; the environment variable of the same name is read only when the
    // setting is absent.
    if (!param_get_string(ids, EnvGetName(ENV_IDS))) {
        const char* env = getenv(EnvGetName(ENV_IDS));
        ids = env ? env : "";
    }
    unsigned uid = 0, gid = 0;
    char extra = 0;
    // The extra %c catches trailing text: "500.500" converts two items and passes, "500.500x"
    // converts three and is refused, and "500" converts one and is refused as well.
    if (sscanf(ids.c_str(), "%u.%u%c", &uid, &gid, &extra) == 2 && uid != 0) {
        set_popen_daemon_user(uid, gid);
    } else {
        dprintf(D_ALWAYS,
                "DaemonCore: %s names no account other than root; programs asked to drop privileges will not start\n",
                EnvGetName(ENV_IDS));
    }
}

void log_banner() {
    const char* stars = "******************************************************\n";
    SubsystemInfo* subsys = get_mySubSystem();
    dprintf(D_ALWAYS, "%s", stars);
    dprintf(D_ALWAYS, "** %s (%s_%s) STARTING UP\n", state().program_base.c_str(), upper_product(), subsys->getName());
    if (!state().program_path.empty()) dprintf(D_ALWAYS, "** %s\n", state().program_path.c_str());
    dprintf(D_ALWAYS, "** Configuration: subsystem:%s local:%s class:%s\n", subsys->getName(),
            subsys->getLocalName() ? subsys->getLocalName() : "<NONE>",
            subsys->getClassName() ? subsys->getClassName() : "");
    dprintf(D_ALWAYS, "** %s\n", kVarkelVersionMarker);
    dprintf(D_ALWAYS, "** %s\n", kVarkelPlatformMarker);
    dprintf(D_ALWAYS, "** PID = %lu\n", static_cast<unsigned long>(getpid()));
    const int64_t touched = debug_log_change_time();
    time_t when = static_cast<time_t>(touched);
    struct tm tm {};
    if (touched > 0 && localtime_r(&when, &tm)) {
        dprintf(D_ALWAYS, "** Log last touched %d/%d %02d:%02d:%02d\n", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
    } else {
        dprintf(D_ALWAYS, "** Log last touched time unavailable (%s)\n", strerror(errno));
    }
    dprintf(D_ALWAYS, "%s", stars);
}

}  // namespace

void skip_auth_setup() { state().want_auth_setup = false; }
void skip_crash_handler() { state().want_crash_handler = false; }

TouchLockFilesHook set_touch_lock_files_hook(TouchLockFilesHook hook) { return g_touch_lock_files.set(hook); }

TouchLockFilesHook touch_lock_files_hook() { return g_touch_lock_files.get(); }

// Puts back all defaults, including the signal flags and the remembered address files. The strings
// behind the argument array given to dc_main_init go too, so a running daemon must not call this.
void reset_dc_main_state() { state() = DcMainState(); }

namespace {

// The options that take a value, most specific first: whole words, then the
// two-letter prefixes, then the first letter alone.  A missing value prints
// the row's lines.
struct ValueOption {
    const char* prefix;
    bool whole_word;
    // Exactly one of text and number is set in each row. It says which field of DcMainOptions
    // takes the value, and with number the value must pass parse_int.
    std::string DcMainOptions::*text;
    int DcMainOptions::*number;
    const char* missing;
    const char* missing_more;
};

// The first matching row wins, so the order matters. "-pidfile" has to meet "-pi" before "-p", or
// its file name would be read as a port. "-local-name" has to come before "-l"; a shortened
// "-local" is not a whole-word match and is taken as -log.
const ValueOption kValueOptions[] = {
    {"-local-name", true, &DcMainOptions::local_name, nullptr,
     "DaemonCore: ERROR: -local-name needs another argument.\n", "   Please specify the local config to use.\n"},
    {"-sock", true, &DcMainOptions::sock_name, nullptr, "DaemonCore: ERROR: -sock needs another argument.\n",
     "   Please specify a socket name.\n"},
    {"-pi", false, &DcMainOptions::pid_file, nullptr, "DaemonCore: ERROR: -pidfile needs another argument.\n",
     "   Please specify a filename to store the pid.\n"},
    {"-a", false, &DcMainOptions::append, nullptr, "DaemonCore: ERROR: -append needs another argument.\n",
     "   Please specify a string to append to our log's filename.\n"},
    {"-c", false, &DcMainOptions::config, nullptr, "DaemonCore: ERROR: -config needs another argument.\n",
     "   Please specify the filename of the config file.\n"},
    {"-l", false, &DcMainOptions::log_dir, nullptr, "DaemonCore: ERROR: -log needs another argument\n", nullptr},
    {"-p", false, nullptr, &DcMainOptions::command_port, "DaemonCore: ERROR: -port needs another argument.\n",
     "   Please specify the port to use for the command socket.\n"},
    {"-r", false, nullptr, &DcMainOptions::runfor_minutes, "DaemonCore: ERROR: -runfor needs another argument.\n",
     "   Please specify the number of minutes to run for.\n"},
};

const ValueOption* value_option(const char* arg) {
    for (const ValueOption& o : kValueOptions) {
        if (o.whole_word ? strcmp(arg, o.prefix) == 0 : strncmp(arg, o.prefix, strlen(o.prefix)) == 0) return &o;
    }
    return nullptr;
}

}  // namespace

// Fills out from the command line and returns true, or prints to err, sets exit_status to 1 and
// returns false with out partly filled. For "prog -f -p 4000 -x -t" it sets foreground and port
// 4000, stops at -x, and leaves "prog", "-x" and "-t" for the daemon.
bool dc_main_parse_options(int argc, char* argv[], DcMainOptions& out, int& exit_status, FILE* err) {
    out = DcMainOptions();
    out.init_args.push_back(argc > 0 && argv[0] ? argv[0] : "");
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char* arg = argv[i];
        if (strncmp(arg, "-ht", 3) == 0) {
            // As the last argument there is no value to complain about, so the loop just ends.
            if (i + 1 == argc) continue;  // last: ignored
            fputs("DaemonCore: ERROR: -http no longer accepted.\n", err);
            exit_status = 1;
            return false;
        }
        if (const ValueOption* o = value_option(arg)) {
            if (i + 1 >= argc) {
                print_missing(err, o->missing, o->missing_more);
                exit_status = 1;
                return false;
            }
            // The next argument is the value whatever it looks like: "-log -f" names a directory
            // "-f" and does not turn on foreground.
            const char* v = argv[++i];
            if (o->text) {
                out.*(o->text) = v;
            } else if (!parse_int(v, out.*(o->number)) ||
                       (o->number == &DcMainOptions::runfor_minutes && out.runfor_minutes < 0)) {
                fprintf(err, "DaemonCore: ERROR: %s needs a number, not \"%s\".\n", arg, v);
                exit_status = 1;
                return false;
            }
            continue;
        }
        // Only the first letter is looked at, so "-foreground" and "-f" are the same. When options
        // conflict the later one wins: "-t -b" logs to the terminal but leaves foreground off. A
        // lone "-" has no letter, counts as unknown and goes to the daemon.
        bool known = true;
        switch (arg[1]) {
            case 'b': out.foreground = false; break;
            case 'd': out.dynamic_dirs = true; break;
            case 'f': out.foreground = true; break;
            case 'q': out.quiet = true; break;
            case 't': out.log_to_terminal = out.foreground = true; break;
            case 'v': out.print_version = true; break;
            default: known = false; break;
        }
        // An unknown option ends the options and is the daemon's own.
        if (!known) break;
    }
    for (; i < argc; ++i) out.init_args.push_back(argv[i]);
    return true;
}

namespace {

// --- the steps of dc_main

// The program's name and path, and the environment's names checked.
void note_daemon_program(DcMainState& st, int argc, char* argv[]) {
    const char* program = argc > 0 && argv[0] ? argv[0] : "";
    const char* slash = strrchr(program, '/');
    st.program_base = slash ? slash + 1 : program;
    std::string exe;
    // The system's answer is preferred to argv[0], which the caller chooses. argv[0] is used only
    // when it is absolute; otherwise the path stays empty and the banner leaves its line out.
    if (platform::executable_path(&exe)) {
        st.program_path = exe;
    } else if (program[0] == '/') {
        st.program_path = program;
    }
    // The distribution name is taken from the program name here, before the environment name table
    // is checked and before any later step builds names from it.
    process_distribution().setFromProgramName(program);
    if (env_name_table_check() != 0) exit(1);
}

// What the program must have set before it calls dc_main.
SubsystemInfo* check_daemon_hooks() {
    SubsystemInfo* subsys = get_mySubSystem_if_set();
    if (!subsys) VARKEL_FATAL("Programmer error: get_mySubSystem() is NULL!");
    if (subsys->getType() == SUBSYSTEM_TYPE_INVALID) {
        VARKEL_FATAL("Programmer error: get_mySubSystem() info is invalid(%s,%d,%s)!", subsys->getName(),
                     subsys->getType(), subsys->getTypeName());
    }
    if (!dc_main_init) VARKEL_FATAL("Programmer error: dc_main_init is NULL!");
    if (!dc_main_config) VARKEL_FATAL("Programmer error: dc_main_config is NULL!");
    if (!dc_main_shutdown_fast) VARKEL_FATAL("Programmer error: dc_main_shutdown_fast is NULL!");
    if (!dc_main_shutdown_graceful) VARKEL_FATAL("Programmer error: dc_main_shutdown_graceful is NULL!");
    return subsys;
}

// The options that act before the configuration is read, the
// configuration, the log, the daemon's account and the terminal.
void load_daemon_configuration(const DcMainOptions& opt, SubsystemInfo* subsys) {
    if (opt.print_version) {
        printf("%s\n%s\n", kVarkelVersionMarker, kVarkelPlatformMarker);
        exit(0);
    }
    if (!opt.config.empty()) SetEnv(EnvGetName(ENV_CONFIG), opt.config.c_str());
    if (!opt.local_name.empty()) subsys->setLocalName(opt.local_name.c_str());
    int options = subsys->getType() == SUBSYSTEM_TYPE_SHADOW ? 0 : CONFIG_KEEP_META;
    if (opt.quiet) options |= CONFIG_SHORT_MISSING;
    load_config_ex(options);
    install_crash_handler();
    // With -d the directories do not exist yet, so the log set-up is left to
    // make_daemon_framework, which does it after make_dynamic_dirs.
    if (!opt.dynamic_dirs) {
        apply_log_directory();
        append_log_name();
        configure_daemon_log();
    }
    set_varkel_priv();
    // Must come before the framework and the pid file are made, so that both belong to the process
    // that stays.
    if (!opt.foreground) detach_from_terminal();
    set_daemon_user_for_programs();
    const std::string wait_key = std::string(subsys->getName()) + "_DEBUG_WAIT";
    if (param_get_bool(wait_key.c_str(), false)) {
        dprintf(D_ALWAYS, "%s is TRUE, waiting for debugger to attach to pid %d.\n", wait_key.c_str(),
                static_cast<int>(getpid()));
        // Nothing in the program ends this loop; the person debugging has to step out of it. It
        // comes after the fork, so the process id in the log is the one to attach to.
        for (;;) sleep(1);
    }
}

// The framework object, the services that need it, and the banner with
// where the configuration came from.
void make_daemon_framework(const DcMainOptions& opt) {
    // The pointer is not kept here: from now on the code reaches the object through
    // daemon_core_instance, and daemon_exit deletes it.
    new DaemonCore();
    if (opt.dynamic_dirs) {
        make_dynamic_dirs();
        append_log_name();
        configure_daemon_log();
    }
    ConfigServices sinful_service{};
    // Looks the address up on each call, since the command sockets are opened only after this step
    // and a value taken now would be out of date.
    sinful_service.public_sinful = [] {
        return daemon_core_instance ? daemon_core_instance->publicCommandSinful() : nullptr;
    };
    merge_config_services(sinful_service);
    if (dc_main_install_services) dc_main_install_services();
    log_banner();
    const std::string& source = global_config_source();
    if (!source.empty()) {
        dprintf(D_ALWAYS, "Using config source: %s\n", source.c_str());
    } else if (const char* env = getenv(EnvGetName(ENV_CONFIG))) {
        dprintf(D_ALWAYS, "%s is set to '%s', not reading a config file\n", EnvGetName(ENV_CONFIG), env);
    }
    if (!local_config_files().empty()) {
        dprintf(D_ALWAYS, "Using local config sources: \n");
        for (const std::string& f : local_config_files()) dprintf(D_ALWAYS, "   %s\n", f.c_str());
    }
    dprintf(D_ALWAYS, "LODAX_CACHING is %s\n", param_get_bool("ENABLE_LODAX_CACHING", true) ? "ENABLED" : "OFF");
    prepare_core_files();
    log_debug_log_categories();
}

// The pipe, the pid file and the command sockets.
void open_daemon_command_sockets(const DcMainOptions& opt, SubsystemInfo* subsys) {
    if (!daemon_core_instance->InitAsyncPipe()) VARKEL_FATAL("Failed to create async pipe socket pair");
    if (pre_command_socket_hook) pre_command_socket_hook();
    if (!opt.pid_file.empty()) write_pid_file();
    const std::string ad_key = std::string(subsys->getName()) + "_DAEMON_AD_FILE";
    std::string ad_file;
    // Removes an ad file left by an earlier run before the sockets open, so a reader does not take
    // the old daemon's details for this one's.
    if (param_get_string(ad_file, ad_key.c_str())) unlink(ad_file.c_str());
    // Has to be set before SetupCommandSockets, which is the call that opens the sockets.
    daemon_core_instance->commandSocketState().daemon_sock_name = opt.sock_name;
    daemon_core_instance->SetupCommandSockets(opt.command_port);
}

// The framework's own signals, timers and commands, then its
// configuration and the address files.
void register_daemon_work(const DcMainOptions& opt, SubsystemInfo* subsys) {
    register_standard_signals();
    // 0 means no limit; the parser has already refused negative numbers. The timer counts seconds,
    // so -runfor 90 gives 5400.
    if (opt.runfor_minutes > 0) {
        daemon_core_instance->Register_Timer(static_cast<unsigned>(opt.runfor_minutes) * 60, runfor_timer,
                                             "handle_dc_sigterm");
        dprintf(D_ALWAYS, "Registered Timer for graceful shutdown in %d minutes\n", opt.runfor_minutes);
    }
    register_standard_timers();
    switch (subsys->getType()) {
        case SUBSYSTEM_TYPE_MASTER:
        case SUBSYSTEM_TYPE_COLLECTOR:
        case SUBSYSTEM_TYPE_NEGOTIATOR:
        case SUBSYSTEM_TYPE_TOVRIN:
        case SUBSYSTEM_TYPE_MALVEK: daemon_core_instance->selfMonitor().Enable(); break;
        default: break;
    }
    register_standard_commands(*daemon_core_instance);
    daemon_core_instance->keepAlive().registerCommandHandler(*daemon_core_instance);
    // Runs after the handlers are registered and the sockets are open. write_address_files comes
    // last because it asks the framework for the addresses of those sockets.
    daemon_core_instance->applyConfig();
    write_address_files();
}

// This process's id for its children, its parent's from the environment.
void publish_process_identity() {
    const char* parent_env = EnvGetName(ENV_PARENT_ID);
    // The same variable carries both ids, so the parent's must be read before the next line
    // overwrites it with ours. In the other order the daemon would take itself for its own parent.
    if (const char* parent_id = getenv(parent_env)) SecMan::setParentUniqueId(parent_id);
    SetEnv(parent_env, SecMan::processUniqueId().c_str());
}

}  // namespace

// Runs the start-up steps in the one order they allow, calls the daemon's own dc_main_init once
// sockets, signals, timers and commands are ready, and then enters the framework's loop. Errors on
// the way end the process instead of returning.
void dc_main(int argc, char* argv[]) {
    DcMainState& st = state();
    allow_id_switching();
    note_daemon_program(st, argc, argv);
    if (pre_init_hook) pre_init_hook(argc, argv);
    SubsystemInfo* subsys = check_daemon_hooks();

    int exit_status = 0;
    if (!dc_main_parse_options(argc, argv, st.options, exit_status, stderr)) exit(exit_status);
    DcMainOptions& opt = st.options;
    load_daemon_configuration(opt, subsys);
    make_daemon_framework(opt);
    open_daemon_command_sockets(opt, subsys);
    register_daemon_work(opt, subsys);
    publish_process_identity();
    install_out_of_memory_handler();
    if (param_get_bool("SEC_DEBUG_PRINT_KEYS", false)) {
        dprintf(D_ALWAYS, "WARNING: SEC_DEBUG_PRINT_KEYS is set: session keys may be written to the log\n");
    }

    std::vector<char*> init_argv;
    // The pointers lead into the strings of the static state, so the daemon may keep them after
    // dc_main_init returns. An empty string is fine as well, because &a[0] then points at its
    // terminator.
    for (std::string& a : opt.init_args) init_argv.push_back(&a[0]);
    // Ends the array with a null pointer as main's argv does; it is not counted in the number
    // passed on.
    init_argv.push_back(nullptr);
    dc_main_init(static_cast<int>(opt.init_args.size()), init_argv.data());
    daemon_core_instance->Driver();
}

void remove_daemon_files() {
    DcMainState& st = state();
    remove_one(st.options.pid_file, "DaemonCore: ERROR: Can't delete pid file %s\n", "Removed pid file %s\n");
    remove_one(st.address_file, "DaemonCore: ERROR: Can't delete address file %s\n", "Removed address file %s\n");
    remove_one(st.super_address_file, "DaemonCore: ERROR: Can't delete address file %s\n", "Removed address file %s\n");
    // Clearing the paths makes a second call skip these two files instead of logging that they
    // cannot be deleted.
    st.address_file.clear();
    st.super_address_file.clear();
    if (DaemonCore* dc = daemon_core_instance) {
        remove_one(dc->daemonAdFile(), "DaemonCore: ERROR: Can't delete lodax file %s\n",
                   "Removed local lodax file %s\n");
    }
}

// Does not return. The files go first because the ad file's path comes from the framework, which
// is deleted next. Everything the final messages need is therefore read from the static state and
// the subsystem, not from the framework.
void daemon_exit(int status, const char* shutdown_program) {
    remove_daemon_files();
    SubsystemInfo* subsys = get_mySubSystem();
    if (DaemonCore* dc = daemon_core_instance) {
        // The caller's status is replaced when no restart is wanted: daemon_exit(0) then ends with
        // 99. Without a framework the given status stands.
        if (!dc->restartWanted()) status = 99;
        delete dc;
    }
    const unsigned long pid = static_cast<unsigned long>(getpid());
    if (shutdown_program) {
        dprintf(D_ALWAYS, "**** %s (%s_%s) pid %lu EXECING SHUTDOWN PROGRAM %s\n", state().program_base.c_str(),
                process_distribution().Get(), subsys->getName(), pid, shutdown_program);
        // On success this never returns and the new program takes over the process id. On failure
        // control falls through to the normal exit with the same status. The cast is needed
        // because the list must end in a pointer, which a bare null constant in a variable
        // argument list need not be.
        int rc = execl(shutdown_program, shutdown_program, static_cast<char*>(nullptr));
        dprintf(D_ALWAYS, "**** _execl() FAILED %d %d %s\n", rc, errno, strerror(errno));
    }
    dprintf(D_ALWAYS, "**** %s (%s_%s) pid %lu EXITING WITH STATUS %d\n", state().program_base.c_str(),
            process_distribution().Get(), subsys->getName(), pid, status);
    exit(status);
}

// Repeats the start-up steps that depend on the configuration, in the same order. The command-line
// settings are applied again after the load, as they must override what the files say. The
// daemon's own dc_main_config runs last and so sees the framework already updated.
void reconfigure_daemon() {
    DaemonCore* dc = daemon_core_instance;
    if (dc) dc->refreshDNS();
    load_config_ex(CONFIG_KEEP_META);
    install_crash_handler();
    apply_log_directory();
    append_log_name();
    configure_daemon_log();
    prepare_core_files();
    if (dc) dc->applyConfig();
    write_address_files();
    // Written again on each reconfig, which also brings back a pid file that was deleted
    // meanwhile.
    if (!state().options.pid_file.empty()) write_pid_file();
    if (param_get_bool("DROP_CORE_ON_RECONFIG", false)) {
        // Turns the handler on even if CREATE_CORE_FILES is false or the program skipped it,
        // because a core was asked for outright. The fatal error below is reached only if the
        // abort signal did not end the process.
        enable_crash_handler();
        raise(SIGABRT);
        VARKEL_FATAL("FAILED TO DROP CORE");
    }
    if (dc_main_config) dc_main_config();
}

void write_address_files() {
    DaemonCore* dc = daemon_core_instance;
    if (!dc) return;
    SubsystemInfo* subsys = get_mySubSystem();
    std::string prefix;
    // A local name goes in front: local name "two" and subsystem "MALVEK" look up
    // "two.MALVEK_ADDRESS_FILE", so several daemons of one kind can have separate files.
    if (subsys->getLocalName()) prefix = std::string(subsys->getLocalName()) + ".";
    prefix += subsys->getName();
    auto write_one = [&](const char* suffix, const char* address, std::string& kept) {
        std::string path;
        if (!param_get_string(path, (prefix + suffix).c_str()) || path.empty()) return;
        // Remembered before the address is checked, so the file is removed at exit even when this
        // process had no address to put in it.
        kept = path;
        if (!address) return;
        // Three lines: the address, the version marker and the platform marker. Readers depend on
        // that order.
        std::string text = std::string(address) + "\n" + kVarkelVersionMarker + "\n" + kVarkelPlatformMarker + "\n";
        write_text_file_atomically(path, text);
    };
    // The private address is preferred; the public one stands in when there is none. With neither,
    // no address file is written.
    const char* address = dc->privateCommandSinful();
    if (!address) address = dc->publicCommandSinful();
    write_one("_ADDRESS_FILE", address, state().address_file);
    write_one("_SUPER_ADDRESS_FILE", dc->superuserCommandSinful(), state().super_address_file);
}

// Writes the process id and a newline straight into the file. Failures are only logged, and the
// daemon goes on without a pid file.
void write_pid_file() {
    const std::string& path = state().options.pid_file;
    if (path.empty()) return;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        dprintf(D_ALWAYS, "DaemonCore: ERROR: Can't open pid file %s\n", path.c_str());
        return;
    }
    std::string text = std::to_string(static_cast<unsigned long>(getpid())) + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        dprintf(D_ALWAYS, "DaemonCore: ERROR: Can't write pid file %s\n", path.c_str());
    }
    close(fd);
}

// ---------------------------------------------------------------- signals

int handle_dc_sighup(Service*, int) {
    dprintf(D_ALWAYS, "Got SIGHUP.  Re-reading config files.\n");
    reconfigure_daemon();
    return 1;
}

int handle_dc_sigquit(Service*, int) {
    if (state().sigquit_done) {
        dprintf(D_FULLDEBUG, "Got SIGQUIT, but we've already done fast shutdown.  Ignoring.\n");
        return 1;
    }
    // Set before the hook is called, so a SIGQUIT handled while the fast shutdown is under way
    // does not start it again.
    state().sigquit_done = true;
    dprintf(D_ALWAYS, "Got SIGQUIT.  Performing fast shutdown.\n");
    if (dc_main_shutdown_fast) dc_main_shutdown_fast();
    return 1;
}

int handle_dc_sigterm(Service*, int) {
    if (!state().first_sigterm) {
        dprintf(D_FULLDEBUG, "Got SIGTERM, but we've already done graceful shutdown.  Ignoring.\n");
        return 1;
    }
    state().first_sigterm = false;
    dprintf(D_ALWAYS, "Got SIGTERM. Performing graceful shutdown.\n");
    DaemonCore* dc = daemon_core_instance;
    // A peaceful shutdown waits for as long as the work takes, so no timer is set. In the other
    // case the fast shutdown follows after SHUTDOWN_GRACEFUL_TIMEOUT, 1800 seconds by default.
    if (dc && dc->peacefulShutdown()) {
        dprintf(D_FULLDEBUG, "Peaceful shutdown in effect.  No timeout enforced.\n");
    } else if (dc) {
        const int timeout = param_get_int("SHUTDOWN_GRACEFUL_TIMEOUT", 1800);
        // Registered before the graceful hook runs, so the time that hook takes counts towards the
        // limit.
        dc->Register_Timer(static_cast<unsigned>(timeout), main_shutdown_fast_timer, "main_shutdown_fast");
        dprintf(D_FULLDEBUG, "Started timer to call main_shutdown_fast in %d seconds\n", timeout);
    }
    if (dc_main_shutdown_graceful) dc_main_shutdown_graceful();
    return 1;
}

void rearm_sigterm() { state().first_sigterm = true; }

// The framework must exist, as it is used here without a test. The numbers 1, 3 and 15 are those
// of SIGHUP, SIGQUIT and SIGTERM on the platform, which is what lets the relay below reach the
// handlers registered under them.
void register_standard_signals() {
    DaemonCore* dc = daemon_core_instance;
    dc->Register_Signal(1, "SIGHUP", handle_dc_sighup, "handle_dc_sighup()");
    dc->Register_Signal(3, "SIGQUIT", handle_dc_sigquit, "handle_dc_sigquit()");
    dc->Register_Signal(15, "SIGTERM", handle_dc_sigterm, "handle_dc_sigterm()");
    dc->Register_Signal(DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS",
                        static_cast<SignalHandlerMethod>(&DaemonCore::HandleDC_SERVICEWAITPIDS),
                        "HandleDC_SERVICEWAITPIDS()", dc);
    // The system's own SIGHUP, SIGQUIT and SIGTERM reach the same handlers.
    static const int relayed[] = {SIGHUP, SIGQUIT, SIGTERM};
    dc->InstallSignalRelay(relayed, 3);
}

// ---------------------------------------------------------------- timers

void handle_cookie_refresh() {
    DaemonCore* dc = daemon_core_instance;
    if (!dc) return;
    unsigned char random[127];
    if (!platform::secure_random_bytes(random, sizeof random)) {
        dprintf(D_ALWAYS, "DaemonCore: cannot draw a new cookie; the current one stays\n");
        return;
    }
    static const char kHex[] = "0123456789ABCDEF";
    unsigned char cookie[128];
    // Each random byte gives one hex digit: 183 % 16 is 7, so it becomes '7'. As 256 is a multiple
    // of 16, all digits are equally likely, and the 127 digits carry 508 random bits.
    for (size_t i = 0; i < sizeof random; ++i) cookie[i] = static_cast<unsigned char>(kHex[random[i] % 16]);
    cookie[127] = 0;
    // The length passed is 128 and includes the closing zero, so the cookie can also be read as a
    // C string.
    dc->set_cookie(sizeof cookie, cookie);
    // Both stack copies are wiped once the framework has been given the cookie, so neither the
    // digits nor the bytes they came from stay in memory here.
    platform::wipe_secret(random, sizeof random);
    platform::wipe_secret(cookie, sizeof cookie);
}

// All first runs are due at once, when the framework's loop starts. The two touch timers are
// registered without a period and renew themselves; the other two repeat by the framework's
// period.
void register_standard_timers() {
    DaemonCore* dc = daemon_core_instance;
    dc->Register_Timer(0, touch_log_timer, "dc_touch_log_file");
    dc->Register_Timer(0, touch_lock_files_timer, "dc_touch_lock_files");
    dc->Register_Timer(0, 300, check_session_cache, "check_session_cache");
    const int duration = param_get_int("SEC_DEFAULT_SESSION_DURATION", 3600);
    // The cookie is renewed a little over twice per session lifetime's half: 3600 gives a period
    // of 1801 seconds. The added 1 keeps the period above zero for a duration of 0 or 1. The
    // period is fixed at start-up, since a reconfig does not come back here.
    dc->Register_Timer(0, static_cast<unsigned>(duration / 2 + 1), handle_cookie_refresh, "handle_cookie_refresh");
}

// ---------------------------------------------------------------- cookies

bool get_daemon_cookie(int& length, unsigned char*& data) {
    return daemon_core_instance && daemon_core_instance->get_cookie(length, data);
}

bool set_daemon_cookie(int length, const unsigned char* data) {
    return daemon_core_instance && daemon_core_instance->set_cookie(length, data);
}

// ---------------------------------------------------------------- serving

namespace {

// --- the steps of DaemonCore::Serve_Command_Sockets

// The slot of the first initial command socket; -1 when there is none.
int first_initial_command_slot(DaemonCore& core) {
    for (int i = 0; i < core.socketSlotsInUse(); ++i) {
        const SocketEntry* e = core.socketEntry(i);
        if (e && e->stream && e->initial_command_socket) return i;
    }
    return -1;
}

// A socket registered to wait for data that nothing else is handling.
bool awaits_data_unhandled(const SocketEntry* e) {
    return e && e->stream && e->awaits_socket_data && e->servicing_thread == 0 && !e->connect_pending &&
           !e->reverse_connect_pending && !e->cancel_pending;
}

// The slots to serve: the initial command socket first, then (limit not -1)
// every other slot up to index limit (0: all) that awaits data.
std::vector<int> slots_to_serve(DaemonCore& core, int initial, int limit) {
    std::vector<int> slots{initial};
    const int last = limit == 0 ? core.socketSlotsInUse() - 1 : limit;
    for (int i = 0; limit != -1 && i <= last && i < core.socketSlotsInUse(); ++i) {
        if (i != initial && awaits_data_unhandled(core.socketEntry(i))) slots.push_back(i);
    }
    return slots;
}

// Whether the slot's socket is still there, serviceable and readable now.
bool readable_now(DaemonCore& core, int slot) {
    const SocketEntry* e = core.socketEntry(slot);
    // A listener out of descriptors stays readable: it rests instead.
    if (!e || !e->stream || (e->cancel_pending && e->servicing_thread == 0) || e->accept_rest_until) return false;
    struct pollfd p = {stream_descriptor(e->stream), POLLIN, 0};
    int rc;
    // The time-out of 0 makes this a test and not a wait. A signal arriving during the call is no
    // error; the poll is just repeated.
    while ((rc = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    if (rc < 0) VARKEL_FATAL("select, error # = %d", errno);
    // A hang-up or error counts as readable, so the handler is called and can find out that the
    // peer has gone.
    return rc != 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

}  // namespace

// Lets a long-running handler answer waiting commands without going back to the main loop. Returns
// the number of handler calls made, and 0 when there was nothing to do, no initial command socket,
// or the service is switched off.
int DaemonCore::Serve_Command_Sockets() {
    const int limit = param_get_int("SERVICE_COMMAND_SOCKET_MAX_SOCKET_INDEX", 0);
    // A limit below -1 switches the service off. The flag stops nesting: a handler started from
    // here that calls this function again gets 0 at once, so the stack cannot grow with each
    // waiting command.
    if (limit < -1 || serving_command_sockets_) return 0;
    const int initial = first_initial_command_slot(*this);
    if (initial < 0) return 0;
    serving_command_sockets_ = true;
    int calls = 0;
    for (int slot : slots_to_serve(*this, initial, limit)) {
        // Stays on one slot until it has no more input, so several queued connections are taken in
        // one visit and the initial command socket is emptied before the others get a turn.
        while (readable_now(*this, slot)) {
            CallSocketHandler(slot, true, true);
            ++calls;
        }
    }
    serving_command_sockets_ = false;
    return calls;
}
