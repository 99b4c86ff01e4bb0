// Reading the whole configuration; see config_reader.h.  The steps run in a
// fixed order because later sources override earlier ones: global, local
// directories and files, the per-user file, the environment, the runtime
// and persistent settings, and finally what the program detects.
#include "varkel_utils/config/config_reader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/ascii_text.h"
#include "platform/host_name.h"
#include "platform/seam.h"
#include "platform/identity.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "varkel_utils/config/config_language.h"
#include "varkel_utils/config/config_lock.h"
#include "varkel_utils/config/config_services.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/config/param_defaults.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/runtime_config.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/log/fatal_error_setup.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/regex.h"
#include "varkel_utils/strings/string_list.h"

extern char** environ;

namespace {

const char* const kRegistryKey = "Software\\Varkel";
const std::size_t kRegistryValueMax = 258;
// D_CONFIG at verbosity 2.
const int kReaderVerbose = D_CONFIG | 0x100;
// Searched for as a substring by check_placeholders, so a longer value that merely contains it is
// reported as well.
const char* const kPlaceholder = "YOU_MUST_CHANGE_THIS_INVALID_VARKEL_CONFIGURATION_VALUE";

// What outlasts a single reading. read_everything empties the file lists at its start, while the
// flags for the first reading, the process ids and the user name warning stay set until
// reset_config_reader.
struct ReaderState {
    std::string global_source;
    std::vector<std::string> local_files;
    std::string user_file;
    // Turned off by VARKEL_CONFIG=ONLY_ENV and not turned on again by a later reading; only
    // reset_config_reader restores it.
    bool sources_wanted = true;
    bool first_done = false;
    bool ids_taken = false;
    unsigned pid = 0;
    unsigned ppid = 0;
    bool username_warned = false;
    // Why the last reading stopped early, if it did.
    std::string stop_message;
    // Set before stop() is called, since stop() does not return; it lets a host tell a missing
    // global source from a broken one.
    bool missing_global = false;
};

ReaderState& state() {
    static ReaderState s;
    return s;
}

// One reading: its options and whether a stop ends the process.
struct Reading {
    int options = 0;
    const char* host_name = nullptr;
    bool no_exit() const { return (options & CONFIG_NO_EXIT) != 0; }
};

// A reading stopped by the options' request instead of the process.
struct ReadingStopped {};

// Ends the reading from any depth. With CONFIG_NO_EXIT it throws ReadingStopped, which run_reading
// catches, so code that can reach it must run below run_reading. Values inserted before the stop
// stay in the set.
[[noreturn]] void stop(const Reading& r, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The administrator's own configuration cannot be used: a library host
// gets a false result (or its hook's error), a program stops with the text.
void stop(const Reading& r, const char* format, ...) {
    // vsnprintf cuts a longer message at 2047 characters. The text is stored before the two ways
    // part, so config_reading_stop_message has it after a thrown stop.
    char text[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    state().stop_message = text;
    if (r.no_exit()) {
        fputs(text, stderr);
        throw ReadingStopped();
    }
    VARKEL_CONFIG_FATAL("%s", text);
}

// A '|' anywhere makes a name a command here, while ends_as_command also wants it as the last
// character. Reading a source and splitting the list of local files use the wider test; choosing
// the global source uses the narrower one.
bool is_command(const std::string& name) { return name.find('|') != std::string::npos; }
bool ends_as_command(const std::string& name) { return is_command(name) && !name.empty() && name.back() == '|'; }

void insert(const char* name, const char* value, const MacroSource& source) {
    MacroEvalContext ctx;
    init_macro_eval_context(ctx);
    macro_insert(name, value, config_macro_set(), source, ctx);
}
void insert_detected(const char* name, const std::string& value) { insert(name, value.c_str(), kDetectedMacroSource); }

// A value that cannot be read and one that is empty both come back as "", so callers treat them
// alike.
std::string registry_value(const char* name) {
    std::string out;
    if (!platform::registry_read_string(kRegistryKey, name, kRegistryValueMax, &out)) out.clear();
    return out;
}

std::string decimal(long long v) { return std::to_string(v); }

// ---------------------------------------------------------------- host facts

int default_logical_cpus() {
    // Each set bit in a core's group masks is one logical processor: two cores with masks 0x3 and
    // 0xC count 2 + 2 = 4, where default_physical_cpus counts 2.
    int n = 0;
    for (const platform::ProcessorCore& core : platform::processor_cores())
        for (std::uint64_t mask : core.group_masks) n += __builtin_popcountll(mask);
    return n;
}
int default_physical_cpus() { return static_cast<int>(platform::processor_cores().size()); }

std::string first_address(int family) {
    std::vector<platform::NetInterface> ifs;
    if (!platform::list_interfaces(&ifs)) return "";
    std::string fallback;
    for (const platform::NetInterface& nif : ifs) {
        if (nif.family != family || !nif.up) continue;
        bool loopback = nif.address.rfind("127.", 0) == 0 || nif.address == "::1";
        if (!loopback) return nif.address;
        if (fallback.empty()) fallback = nif.address;
    }
    return fallback;
}

const char kSystemConfigFile[] = "/etc/varkel/varkel_config";

bool default_can_switch_ids() { return platform::process_identity().sid == platform::kLocalSystemSid; }

// Filled by position, so the entries must keep the member order of ConfigHostFacts. Without a
// host's own table, identifying the host does nothing, starting the network interfaces reports
// success and no extra attributes are detected.
const ConfigHostFacts kDefaultFacts = {
    [] {},
    [] { return platform::host_name(); },
    [] { return platform::full_host_name(); },
    [] { return first_address(platform::kWinAfInet); },
    [] { return first_address(platform::kWinAfInet6); },
    [](std::string&) { return true; },
    [](std::vector<std::pair<std::string, std::string>>&) {},
    default_logical_cpus,
    default_physical_cpus,
    [] { return platform::process_identity().user; },
    default_can_switch_ids,
    [] { return std::string(kSystemConfigFile); },
};

// Filled at start-up, before the configuration is read.
Seam<ConfigHostFacts>& facts_table() {
    static Seam<ConfigHostFacts> t(kDefaultFacts);
    return t;
}

// Included files, noted by the language as it opens them once the first
// reading of the whole configuration has begun.
std::vector<std::string>& included_files() {
    static std::vector<std::string> files;
    return files;
}
// Switched on by the first load and left on, so files opened by the language before that are not
// recorded.
bool g_noting_files = false;
// Inserted as RELEASE_DIR only when not empty. It has to be set before a load to have an effect on
// it, and the sources read afterwards may still override it.
std::string g_detected_release_dir;

// ---------------------------------------------------------------- sources

// Parses one source into the global set; a source that cannot be opened or
// parsed stops the reading.
void read_config_source(const Reading& r, const std::string& path, const char* description, bool required) {
    bool command = is_command(path);
    // errno is saved at once, before another call can change it. A command has no file to test, so
    // it counts as readable and shows its failure when it is opened.
    const int unreadable = command || access(path.c_str(), R_OK) == 0 ? 0 : errno;
    if (unreadable == 0) {
        MacroSet& set = config_macro_set();
        MacroStreamOwnFile stream;
        std::string errmsg;
        // Starts as a failure, so that a stream that does not open takes the same error path as a
        // failed parse, with errmsg giving the reason.
        int rv = -1;
        if (stream.open(path.c_str(), command, set, errmsg)) {
            MacroEvalContext ctx;
            init_macro_eval_context(ctx);
            rv = parse_config_source(stream, 0, set, 0, &ctx, errmsg);
            // The close is given the parse's result, and its own answer is the one judged below.
            rv = stream.close(set, rv);
        }
        if (rv < 0) {
            stop(r, "Configuration Error Line %d while reading %s %s\n%s%s", stream.source().line, description,
                 path.c_str(), errmsg.c_str(), errmsg.empty() ? "" : "\n");
        }
        return;
    }
    // An unreadable file that is not required is passed over in silence, and so is a required one
    // when the reading is for a named host. A source that opens but does not parse stops the
    // reading in either case.
    if (required && r.host_name == nullptr) {
        stop(r, "ERROR: Can't read %s %s (%s)\n", description, path.c_str(), strerror(unreadable));
    }
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    // Both the space and the comma separate items, so a path that contains either cannot be
    // written in such a list.
    StringList list(text.c_str(), " ,");
    list.rewind();
    while (const char* item = list.next()) out.emplace_back(item);
    return out;
}

// An undefined name and one set to nothing both look empty to the caller; read_everything asks
// find_macro_item where the difference matters.
std::string param_text(const char* name) {
    std::string out;
    param_get_string(out, name);
    return out;
}

bool require_local_files() { return param_get_bool_fast("REQUIRE_LOCAL_CONFIG_FILE", false); }

void read_local_dirs(const Reading& r, const std::string& dirs) {
    // Looked up once, before the first file of this pass, so a file read here cannot change the
    // rule for the files after it.
    bool required = require_local_files();
    Regex exclude;
    bool have_exclude = false;
    std::string pattern = param_text("LOCAL_CONFIG_DIR_EXCLUDE_REGEXP");
    if (!pattern.empty()) {
        const char* err = nullptr;
        int offset = 0;
        if (!exclude.compilePattern(MyString(pattern.c_str()), &err, &offset, 0)) {
            VARKEL_CONFIG_FATAL(
                "LOCAL_CONFIG_DIR_EXCLUDE_REGEXP config parameter is not a valid regular "
                "expression.  Value: %s,  Error: %s",
                pattern.c_str(), err ? err : "");
        }
        have_exclude = true;
    }
    for (const std::string& dir : split_list(dirs)) {
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) {
            // A directory that cannot be opened is logged and skipped, even when local files are
            // required; that setting governs the files found, not the directories.
            dprintf(D_ALWAYS, "Cannot open %s: %s\n", dir.c_str(), strerror(errno));
            continue;
        }
        std::vector<std::string> paths;
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            std::string full = dir + "/" + e->d_name;
            struct stat st;
            // Only entries known to be directories are left out. One whose stat fails, such as a
            // dangling link, stays in the list, so read_config_source can report it when local
            // files are required.
            if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            // The pattern is tried on the bare entry name, not on the full path.
            if (have_exclude && exclude.matchCapture(MyString(e->d_name), nullptr)) {
                dprintf(kReaderVerbose, "Ignoring config file based on LOCAL_CONFIG_DIR_EXCLUDE_REGEXP, '%s'\n",
                        full.c_str());
                continue;
            }
            paths.push_back(full);
        }
        closedir(d);
        // readdir promises no order, and a later file overrides an earlier one. The sort compares
        // bytes, not numbers: "10-site" is read before "9-site", so the latter wins.
        std::sort(paths.begin(), paths.end());
        for (const std::string& p : paths) {
            read_config_source(r, p, "config source", required);
            state().local_files.push_back(p);
        }
    }
}

std::vector<std::string> pending_local_files(const std::string& value) {
    // A command is kept whole, as splitting at spaces would tear its arguments apart.
    if (is_command(value)) return {value};
    return split_list(value);
}

// A local file may name further local files: what it names replaces the
// rest of the list, less what was read already.
void read_local_files(const Reading& r) {
    bool required = require_local_files();
    std::string value = param_text("LOCAL_CONFIG_FILE");
    if (value.empty()) return;
    std::vector<std::string> pending = pending_local_files(value);
    std::vector<std::string> done;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const std::string item = pending[i];
        state().local_files.push_back(item);
        read_config_source(r, item, "config source", required);
        done.push_back(item);
        // Looked up after every file, as any of them may have changed the list. With "a, b"
        // pending, if a sets the key to "c, a", then c is read next and b is dropped, because the
        // new list does not name it.
        std::string now = param_text("LOCAL_CONFIG_FILE");
        if (now.empty() || now == value) continue;
        value = now;
        pending = pending_local_files(now);
        // Taking out what was read keeps a file that names itself, or two that name each other,
        // from being read without end. Names are compared as spelled, so two spellings of one path
        // count as two files.
        pending.erase(
            std::remove_if(pending.begin(), pending.end(),
                           [&](const std::string& p) { return std::find(done.begin(), done.end(), p) != done.end(); }),
            pending.end());
        // The loop's ++i wraps this unsigned value to 0, so the new list starts from its first
        // item.
        i = static_cast<std::size_t>(-1);
    }
}

// A privileged process reads no per-user configuration.
std::string find_user_file(const std::string& name) {
    if (name.empty() || config_host_facts().can_switch_ids()) return "";
    std::string path = name;
    // A relative name is looked up under $HOME/.varkel; without HOME there is no such file. An
    // absolute path is used as it stands.
    if (name[0] != '/') {
        const char* home = getenv("HOME");
        if (home == nullptr) return "";
        path = std::string(home) + "/.varkel/" + name;
    }
    // Opened only to learn whether the process can read it. A missing or unreadable user file is
    // no error; the caller goes on without one.
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr) return "";
    fclose(fp);
    return path;
}

// "_varkel_NAME=value" in any case of the prefix.
void apply_environment_overrides() {
    static const char kPrefix[] = "_varkel_";
    const std::size_t plen = sizeof kPrefix - 1;
    for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
        const char* entry = *env;
        // The prefix matches in any case, but the name after it is passed on as spelled:
        // "_VARKEL_MAX_JOBS= 5" inserts MAX_JOBS with the value "5".
        if (ascii_strnicmp(entry, kPrefix, plen) != 0) continue;
        const char* eq = strchr(entry + plen, '=');
        if (eq == nullptr) continue;
        // The name ends at the first '=' after the prefix, so the value may itself contain '='.
        std::string name(entry + plen, eq);
        // The name is cut at its first white space; an entry with nothing left before that is
        // ignored.
        std::size_t cut = name.find_first_of(" \t\r\n");
        if (cut != std::string::npos) name.resize(cut);
        if (name.empty()) continue;
        // Leading white space of the value is dropped; trailing white space is handed on.
        const char* value = eq + 1;
        while (ascii_isspace(static_cast<unsigned char>(*value))) ++value;
        // This one name, compared in exact case, does not set a macro of its own: its value is
        // quoted and becomes the START expression that compares Owner with it.
        if (name == "START_owner") {
            std::string quoted;
            quote_text_value(value, quoted);
            std::string expr = "Owner == " + quoted;
            insert("START", expr.c_str(), kEnvironmentMacroSource);
        } else {
            insert(name.c_str(), value, kEnvironmentMacroSource);
        }
    }
}

const char* local_or_prefix() {
    SubsystemInfo* me = get_mySubSystem();
    return me->getLocalName(me->getConfigName());
}

// Runs before any source is read, so that the sources can refer to these names and also override
// them. insert_special_values later sets some of them again.
void insert_detected_attributes() {
    std::vector<std::pair<std::string, std::string>> attrs;
    config_host_facts().detected_attributes(attrs);
    for (const auto& kv : attrs) insert_detected(kv.first.c_str(), kv.second);
    insert_detected("VarkelIsAdmin", config_host_facts().can_switch_ids() ? "true" : "false");
    insert_detected("SUBSYSTEM", subsystem_config_name());
    insert_detected("LOCALNAME", local_or_prefix());
    // Whole mebibytes, rounded down: 8589934592 bytes give 8192. A size of 0 leaves
    // DETECTED_MEMORY unset instead of claiming no memory.
    std::uint64_t mib = platform::physical_memory_bytes() / (1024 * 1024);
    if (mib > 0) insert_detected("DETECTED_MEMORY", decimal(static_cast<long long>(mib)));
    int cores = config_host_facts().physical_cpus();
    int logical = config_host_facts().logical_cpus();
    insert_detected("DETECTED_PHYSICAL_CPUS", decimal(cores));
    // The configured value is not known yet; the special values correct it.
    const ParamTableRow* row = param_subsys_default_lookup(subsystem_config_name(), "COUNT_HYPERTHREAD_CPUS");
    bool count_ht = true;
    if (row != nullptr && row->def != nullptr && row->def->text != nullptr)
        count_ht = ascii_stricmp(row->def->text, "false") != 0;
    insert_detected("DETECTED_CPUS", decimal(count_ht ? logical : cores));
    // DETECTED_CORES holds the logical count, not the physical one. On 4 cores with 2 threads
    // each, DETECTED_PHYSICAL_CPUS is 4, DETECTED_CORES is 8, and DETECTED_CPUS is 8 or 4
    // depending on count_ht.
    insert_detected("DETECTED_CORES", decimal(logical));
    if (!g_detected_release_dir.empty()) insert_detected("RELEASE_DIR", g_detected_release_dir);
}

// Called twice in a reading: before the runtime settings, so that they can use these names, and
// again once the network interfaces are up, when names and addresses may have changed. As it
// follows the files and the environment, its values replace what they set for the same names.
void insert_special_values(const Reading& r, const std::string& tilde) {
    ReaderState& st = state();
    const ConfigHostFacts& f = config_host_facts();
    if (!tilde.empty()) insert_detected("TILDE", tilde);
    insert_detected("HOSTNAME", r.host_name ? std::string(r.host_name) : f.short_name());
    insert_detected("FULL_HOSTNAME", f.full_name());
    insert_detected("SUBSYSTEM", subsystem_config_name());
    insert_detected("LOCALNAME", local_or_prefix());
    std::string user = f.user_name();
    if (!user.empty()) {
        insert_detected("USERNAME", user);
    } else if (!st.username_warned) {
        st.username_warned = true;
        dprintf(D_ALWAYS, "ERROR: can't find username of current user! BEWARE: $(USERNAME) will be undefined\n");
    }
    insert_detected("REAL_UID", "666");
    insert_detected("REAL_GID", "666");
    // Taken at the first reading and kept, so PID and PPID read the same after every
    // reconfiguration.
    if (!st.ids_taken) {
        st.ids_taken = true;
        st.pid = static_cast<unsigned>(getpid());
        st.ppid = static_cast<unsigned>(getppid());
    }
    insert_detected("PID", decimal(st.pid));
    insert_detected("PPID", decimal(st.ppid));
    std::string v4 = f.ipv4_address(), v6 = f.ipv6_address();
    // IPv4 is preferred; IP_ADDRESS_IS_IPV6 is "true" only when there is no IPv4 address. With
    // neither, the address names are not touched.
    std::string primary = v4.empty() ? v6 : v4;
    if (!primary.empty()) {
        insert_detected("IP_ADDRESS", primary);
        insert_detected("IP_ADDRESS_IS_IPV6", v4.empty() ? "true" : "false");
    }
    if (!v4.empty()) insert_detected("IPV4_ADDRESS", v4);
    if (!v6.empty()) insert_detected("IPV6_ADDRESS", v6);
    // The sources have been read by now, so the configured value replaces the guess made from the
    // built-in default in insert_detected_attributes.
    bool count_ht = param_get_bool("COUNT_HYPERTHREAD_CPUS", true, true, nullptr, nullptr, true);
    insert_detected("DETECTED_CPUS", decimal(count_ht ? f.logical_cpus() : f.physical_cpus()));
}

// ---------------------------------------------------------------- global source

bool path_is_command(const std::string& p) { return ends_as_command(p); }

// What is wrong with a file named as a source: "does not exist", "is a
// directory", "cannot be read (reason)"; empty when it can be read.
std::string source_file_fault(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is a plain file, so nothing can exist under it.
        if (errno == ENOENT || errno == ENOTDIR) return "does not exist";
        return std::string("cannot be read (") + strerror(errno) + ")";
    }
    // Tested on its own because a directory can pass the R_OK check below.
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (access(path.c_str(), R_OK) != 0) return std::string("cannot be read (") + strerror(errno) + ")";
    return "";
}

// How to name a source, or to go without one, after a message that says
// which source was tried.
std::string source_advice() {
    const std::string system_file = config_host_facts().system_config_file();
    return "Set VARKEL_CONFIG to a configuration file (or to a command ending in \"|\"), or put the "
           "configuration in " +
           system_file +
           ".\nVARKEL_CONFIG=ONLY_ENV takes the configuration from the environment alone and silences this "
           "message.\n";
}

// The system-wide file when it can be read, else "" with what was wrong
// with it in `tried`.
std::string system_config_source(std::string& tried) {
    const std::string path = config_host_facts().system_config_file();
    if (path.empty()) {
        tried = "this system has no system-wide configuration file";
        return "";
    }
    const std::string fault = source_file_fault(path);
    if (!fault.empty()) {
        tried = path + " " + fault;
        return "";
    }
    return path;
}

// The source the platform store's varkel_config value names, else "" with
// what was wrong with it in `tried`.
std::string stored_config_source(const std::string& named, std::string& tried) {
    const std::string where = "the source " + named + " that the platform store's varkel_config value names";
    // A network share has no meaning on this host: such a source is not
    // found rather than looked for somewhere else.
    if (named.rfind("\\\\", 0) == 0) {
        // rfind with position 0 tests only the start of the text, here for two backslashes.
        tried = where + " is on a network share, which this system does not connect";
        return "";
    }
    // A command has no file to examine, so it is returned unchecked.
    if (path_is_command(named)) return named;
    const std::string fault = source_file_fault(named);
    if (!fault.empty()) {
        tried = where + " " + fault;
        return "";
    }
    return named;
}

// A file named in VARKEL_CONFIG that is missing or a directory is a missing
// global source too, which a host may go on without.
[[noreturn]] void stop_missing_named(const Reading& r, const char* env, const char* fault) {
    state().missing_global = true;
    // The fault text closes the sentence about the file, and the advice on naming a source follows
    // on the next line.
    stop(r, "File specified in %s environment variable:\n\"%s\" %s\n%s", "VARKEL_CONFIG", env, fault,
         source_advice().c_str());
}

// The global source, or "" when there is none, with what was tried and what
// was wrong with it in `tried` (a stop without a source).
std::string find_global_source(const Reading& r, std::string& tried) {
    const char* env = getenv("VARKEL_CONFIG");
    if (env != nullptr) {
        struct stat st;
        // An existing path is taken as a file first; only a name that does not exist is considered
        // as a command.
        if (stat(env, &st) == 0) {
            if (S_ISDIR(st.st_mode)) stop_missing_named(r, env, "is a directory.  Please specify a file.");
            return env;
        }
        if (errno == ENOENT || errno == ENOTDIR) {
            if (path_is_command(env)) return env;
            stop_missing_named(r, env, "does not exist.");
        }
        // Other errors, such as a directory that may not be searched, leave missing_global unset:
        // the file may well exist, so this does not count as a missing source.
        stop(r, "Cannot stat file specified in %s environment variable:\n\"%s\", errno: %d\n", "VARKEL_CONFIG", env,
             errno);
    }
    const std::string named = registry_value("varkel_config");
    std::string found = named.empty() ? system_config_source(tried) : stored_config_source(named, tried);
    // Completes the reason that report_missing_global prints, for example "VARKEL_CONFIG is not
    // set, and /etc/varkel/varkel_config does not exist".
    if (found.empty()) tried = "VARKEL_CONFIG is not set, and " + tried;
    return found;
}

// Does not return, as both forms end in stop(). CONFIG_SHORT_MISSING chooses one line without the
// reason or the advice.
void report_missing_global(const Reading& r, const std::string& tried) {
    state().missing_global = true;
    if (r.options & CONFIG_SHORT_MISSING) {
        stop(r, "%s error: can't find config source.\n", "Varkel");
    }
    stop(r, "Varkel has no configuration source: %s.\n%s", tried.c_str(), source_advice().c_str());
}

// ---------------------------------------------------------------- the reading

void prepare_set(int options) {
    MacroSet& set = config_macro_set();
    ReaderState& st = state();
    if (st.first_done) {
        macro_set_clear_for_reading(set);
    } else {
        st.first_done = true;
        macro_set_clear_for_reading(set);
        set.options |= MACRO_SET_PRAGMAS | MACRO_SET_WARN_COLON;
    }
    if (options & CONFIG_KEEP_META) {
        set.options |= MACRO_SET_KEEP_META;
        macro_set_reserve(set, 512);
    }
    // The pseudo sources come first, so the detected values have their name.
    MacroSource unused;
    // Adding a source to an empty list also registers the pseudo sources ahead of it. The
    // placeholder serves only to cause that and is removed again, leaving them in place.
    if (set.sources.empty()) {
        macro_add_source("<placeholder>", set, unused);
        set.sources.pop_back();
    }
}

// One full reading in the order of precedence. Values known without any source go in first, so the
// files can use them, and are set again after the steps that could change them. Any step may leave
// through stop(), so what follows it cannot be assumed to have run.
void read_everything(const Reading& r) {
    ReaderState& st = state();
    st.local_files.clear();
    included_files().clear();
    prepare_set(r.options);
    SubsystemInfo* me = get_mySubSystem();
    dprintf(D_CONFIG, "config: using subsystem '%s', local '%s'\n", me->getConfigName(), me->getLocalName(""));

    std::string tilde = registry_value("TILDE");
    if (!tilde.empty()) insert_detected("TILDE", tilde);
    insert_detected_attributes();

    const char* env = getenv("VARKEL_CONFIG");
    if (env != nullptr && ascii_stricmp(env, "ONLY_ENV") == 0) st.sources_wanted = false;
    const ConfigHostFacts& f = config_host_facts();
    if (st.sources_wanted) {
        std::string tried;
        std::string global = find_global_source(r, tried);
        // Does not return, so the read below always has a source to work on.
        if (global.empty()) report_missing_global(r, tried);
        read_config_source(r, global, "global config source", true);
        st.global_source = global;

        // Repeated after the global source, whose settings may bear on the host's identity, and
        // before the local ones, so that LOCAL_CONFIG_DIR and LOCAL_CONFIG_FILE can be built from
        // these names.
        f.identify_host();
        insert_detected("HOSTNAME", r.host_name ? std::string(r.host_name) : f.short_name());
        insert_detected("FULL_HOSTNAME", f.full_name());
        if (!tilde.empty()) insert_detected("TILDE", tilde);

        std::string d1 = param_text("LOCAL_CONFIG_DIR");
        if (!d1.empty()) read_local_dirs(r, d1);
        read_local_files(r);
        std::string d2 = param_text("LOCAL_CONFIG_DIR");
        // The files just read may have changed LOCAL_CONFIG_DIR. An unchanged value is not read
        // twice, but a changed one is read as a whole: going from "/a" to "/a, /b" reads /a again
        // and then /b.
        if (!d2.empty() && (d1.empty() || d2 != d1)) read_local_dirs(r, d2);
    }

    st.user_file.clear();
    std::string user_name = param_text("USER_CONFIG_FILE");
    // Set to nothing, the key turns the per-user file off.
    if (user_name.empty() && find_macro_item("USER_CONFIG_FILE", nullptr, config_macro_set()) == nullptr)
        user_name = "user_config";
    std::string user_path = find_user_file(user_name);
    if (!user_path.empty()) {
        dprintf(kReaderVerbose, "Reading varkel user-specific configuration from '%s'\n", user_path.c_str());
        read_config_source(r, user_path, "user_config source", false);
        st.user_file = user_path;
        // Listed with the local files too; check_config_file_access tells it apart by comparing
        // with user_file.
        st.local_files.push_back(user_path);
    }

    apply_environment_overrides();
    // After the environment on purpose: an override such as _varkel_HOSTNAME is replaced here by
    // the detected name.
    insert_special_values(r, tilde);
    // Read after the files and the environment, so a runtime or persistent setting wins over both.
    if (read_runtime_and_persistent_config() < 0) stop(r, "Runtime or persistent configuration could not be read\n");

    std::string error;
    // Waits until here because the whole configuration is now in place. A tool only prints the
    // error and goes on with what it has; other subsystems end.
    if (!f.init_network_interfaces(error)) {
        if (strcmp(subsystem_config_name(), "TOOL") == 0) {
            fprintf(stderr, "%s\n", error.c_str());
        } else {
            VARKEL_CONFIG_FATAL("%s", error.c_str());
        }
    }
    f.identify_host();
    insert_special_values(r, tilde);
    std::string full = f.full_name();
    // A fallback only: a domain that a source has set, even to nothing, is left alone, otherwise
    // the full host name stands in.
    for (const char* domain : {"FILESYSTEM_DOMAIN", "UID_DOMAIN"}) {
        if (find_macro_item(domain, nullptr, config_macro_set()) == nullptr) insert_detected(domain, full);
    }
    // Comes after the last insert of the reading, so that every entry is in the set when it is
    // sorted.
    macro_set_sort(config_macro_set());

    apply_fatal_error_settings();
    apply_fsync_setting();
    // A program that set up its debug log from the log's keys re-reads
    // them; a log only marked configured (a library host) or set up for a
    // tool stays as it is.
    if (debug_log_set_up_from_keys()) configure_debug_log(nullptr, nullptr, 0);
    config_services().config_loaded();
}

struct PlaceholderCheck {
    std::string found;
    std::string odd_names;
};

// Values left at the installation's placeholder, and (when asked) keys of
// the unsupported SUBSYS.LOCALNAME.NAME form.
PlaceholderCheck check_placeholders(int options) {
    PlaceholderCheck out;
    MacroSet& set = config_macro_set();
    Regex odd;
    bool check_odd = false;
    if (options & CONFIG_WARN_SUBSYS_LOCAL) {
        const char* err = nullptr;
        int offset = 0;
        // Needs two dots, with no digits before the first: "MASTER.NODE1.LOG" matches and
        // "NODE1.LOG" does not. If the pattern failed to compile, the check would simply be left
        // out.
        check_odd = odd.compilePattern(MyString("^[A-Za-z_]*\\.[A-Za-z_0-9]*\\."), &err, &offset, Regex::kCaseless);
    }
    // Walks only what was put into the set; the built-in defaults are not examined.
    MacroSetIterator it(set, MACRO_ITER_NO_DEFAULTS);
    for (; !macro_iter_done(it); macro_iter_next(it)) {
        const char* name = macro_iter_key(it);
        const char* value = macro_iter_value(it);
        bool placeholder = value != nullptr && strstr(value, kPlaceholder) != nullptr;
        bool odd_name = check_odd && odd.matchCapture(MyString(name), nullptr);
        if (!placeholder && !odd_name) continue;
        std::string line = std::string("   ") + name;
        const MacroMeta* meta = macro_iter_meta(it);
        // Without metadata the name is listed alone; with it the line reads "   NAME at source".
        if (meta != nullptr) {
            MyString origin;
            line += std::string(" at ") + meta->getSource(origin, &set);
        }
        line += "\n";
        if (placeholder) out.found += line;
        if (odd_name) out.odd_names += line;
    }
    return out;
}

// Turns a thrown stop into false and then judges the finished set. When it returns false because
// of placeholder values, the set has been loaded in full and its settings applied; after a stop it
// holds only what came before.
bool run_reading(const Reading& r) {
    state().stop_message.clear();
    state().missing_global = false;
    try {
        read_everything(r);
    } catch (const ReadingStopped&) {
        return false;
    }
    PlaceholderCheck check = check_placeholders(r.options);
    if (!check.found.empty()) {
        std::string message =
            "The following configuration macros appear to contain default values that must be changed before "
            "Varkel will run.  These macros are:\n" +
            check.found;
        if (!r.no_exit()) VARKEL_CONFIG_FATAL("%s", message.c_str());
        dprintf(D_ALWAYS, "%s", message.c_str());
        // Kept for the host, as this failure does not pass through stop().
        state().stop_message = message;
        return false;
    }
    // Only a warning; the reading still counts as a success.
    if (!check.odd_names.empty()) {
        dprintf(D_ALWAYS,
                "WARNING: Some configuration variables appear to be an unsupported form of SUBSYS.LOCALNAME.* "
                "override\n       The supported form is just LOCALNAME.* Variables are:\n%s",
                check.odd_names.c_str());
    }
    return true;
}

}  // namespace

bool load_config_ex(int options) {
    // Held for the whole reading, so other threads that take the lock see the set before or after
    // it, not half filled.
    ConfigLock lock;
    g_noting_files = true;
    Reading r;
    r.options = options;
    return run_reading(r);
}

bool load_config() { return load_config_ex(CONFIG_KEEP_META); }

// Refers to the reader's own state: the next reading clears it, so copy the text to keep it.
const std::string& config_reading_stop_message() { return state().stop_message; }

bool config_reading_missed_global_source() { return state().missing_global; }

// Reads for another host: host_name becomes HOSTNAME in place of the detected name, and unreadable
// source files are skipped instead of stopping the reading. The path is not used.
bool load_config_for_host(const char* host_name, int options, const char* /*path*/) {
    ConfigLock lock;
    g_noting_files = true;
    Reading r;
    r.options = options;
    r.host_name = host_name;
    return run_reading(r);
}

char* config_tilde() {
    std::string t = registry_value("TILDE");
    // The copy comes from strdup, so the caller must free() it; null means that no TILDE value is
    // stored.
    return t.empty() ? nullptr : strdup(t.c_str());
}

// Appends to out the configuration files that cannot be read and returns true when it added none.
// It answers true without looking when the process cannot switch ids, when no user is given, or
// for root and SYSTEM.
bool check_config_file_access(const char* user, StringList& out) {
    if (!config_host_facts().can_switch_ids() || user == nullptr || ascii_stricmp(user, "root") == 0 ||
        ascii_stricmp(user, "SYSTEM") == 0) {
        return true;
    }
    // This host never changes the process's real credentials, so what the
    // user may read is what the process may read.
    int before = out.number();
    const ReaderState& st = state();
    if (!st.global_source.empty() && !is_command(st.global_source) && access(st.global_source.c_str(), R_OK) != 0)
        out.append(st.global_source.c_str());
    std::vector<std::string> files = st.local_files;
    files.insert(files.end(), included_files().begin(), included_files().end());
    for (const std::string& f : files) {
        if (f == st.user_file || is_command(f)) continue;
        // Only a refused permission counts for these files, so one that has since been deleted is
        // not listed. The global source above is listed for any failure.
        if (access(f.c_str(), R_OK) != 0 && errno == EACCES) out.append(f.c_str());
    }
    return out.number() == before;
}

void print_config_sources(FILE* fp, const char* separator) {
    for (const char* s : config_macro_set().sources) fprintf(fp, "%s%s", s, separator);
}

void print_config_strings(FILE* fp, const char* separator) {
    MacroSet& set = config_macro_set();
    int empty = 0;
    // nHunk is the index of the hunk in use, hence "<="; the second bound keeps the walk inside
    // the array when nHunk equals the number of hunks.
    for (int h = 0; h <= set.pool.nHunk && h < set.pool.cMaxHunks; ++h) {
        const StringPool::Hunk& hunk = set.pool.hunks[h];
        if (hunk.pb == nullptr) continue;
        int pos = 0;
        while (pos < hunk.used) {
            const char* s = hunk.pb + pos;
            // The strings lie back to back, each ended by a NUL, and strnlen keeps the scan within
            // the used bytes. For "ab\0\0c\0", 6 bytes used, the position goes 0, 3, 4, 6: two
            // strings are printed and one empty one is counted.
            std::size_t len = strnlen(s, static_cast<std::size_t>(hunk.used - pos));
            if (len == 0) {
                ++empty;
            } else {
                fprintf(fp, "%s%s", s, separator);
            }
            pos += static_cast<int>(len) + 1;
        }
    }
    if (empty > 0) fprintf(fp, "! %d empty strings found\n", empty);
}

const std::string& global_config_source() { return state().global_source; }
const std::vector<std::string>& local_config_files() { return state().local_files; }
const std::string& user_config_file() { return state().user_file; }

void note_config_file_read(const char* name) {
    if (g_noting_files && name != nullptr) included_files().push_back(name);
}

const ConfigHostFacts& config_host_facts() { return facts_table().get(); }

ConfigHostFacts set_config_host_facts(const ConfigHostFacts& facts) { return facts_table().set(facts); }

ConfigHostFacts merge_config_host_facts(const ConfigHostFacts& facts) {
    using F = ConfigHostFacts;
    // A member added to ConfigHostFacts has to be named here as well, or the merge will not
    // consider it, and it needs its place in kDefaultFacts.
    return facts_table().set(merge_entries(facts_table().get(), facts, &F::identify_host, &F::short_name, &F::full_name,
                                           &F::ipv4_address, &F::ipv6_address, &F::init_network_interfaces,
                                           &F::detected_attributes, &F::logical_cpus, &F::physical_cpus, &F::user_name,
                                           &F::can_switch_ids, &F::system_config_file));
}

void reset_config_host_facts() { facts_table().reset(); }

// Also forgets an earlier ONLY_ENV and the stored process ids, so the next load behaves like the
// first. The macro set, the noted include files and the release directory are not touched.
void reset_config_reader() { state() = ReaderState(); }

void set_detected_release_dir(const std::string& prefix) { g_detected_release_dir = prefix; }
