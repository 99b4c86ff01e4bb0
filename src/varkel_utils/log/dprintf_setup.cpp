// Set-up of the debug log: the wanted outputs built from configuration for a
// daemon, a tool or an on-error buffer; their installation; the queue of
// messages written before set-up; and the log's small queries.
//
// Invariants: only the first set-up of the process truncates files and
// records the main log's change time; installing replaces the whole output
// list and then replays the queue, in order, once.
#include "varkel_utils/log/dprintf_setup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/clock_seam.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_internal.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/log/log_settings.h"

namespace {

// Equals 10 * 1024 * 1024; the size limit of an output unless MAX_DEFAULT_LOG or the output's own
// MAX_ key replaces it.
constexpr int64_t kDefaultLimit = 10485760;

// A configuration value read as an owned string.
struct Param {
    // Owned by this object and released with free; null stands for an unset key. Copying is
    // deleted because two owners would free the same string twice.
    char* value;
    explicit Param(const std::string& key) : value(log_settings().get_string(key.c_str())) {}
    ~Param() { std::free(value); }
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;
    explicit operator bool() const { return value != nullptr; }
};

void report_bad_size(const std::string& key, const char* value) {
    // A bad setting is reported and ignored: the output keeps its default.
    dprintf(D_ALWAYS | D_FAILURE,
            "Invalid config %s = %s: %s must be an integer literal >= 0 and may be followed by a "
            "units value\n",
            key.c_str(), value, key.c_str());
}

// Drops blanks and underscores, and starts a new capital after each of them; all other letters
// become lower case. "JOB_ROUTER" gives "JobRouter", to which the caller adds "Log".
std::string program_log_name(const char* name) {
    std::string out;
    bool start = true;
    for (const char* p = name; *p; ++p) {
        if (*p == ' ' || *p == '_') {
            start = true;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        out += static_cast<char>(start ? ascii_toupper(c) : ascii_tolower(c));
        start = false;
    }
    return out;
}

// Only ever adds D_TIMESTAMP to the caller's options. The time format goes into the log's shared
// state instead, and an unset DEBUG_TIME_FORMAT leaves the one already there.
void apply_time_settings(uint32_t& header_options) {
    DebugLogState& st = debug_log_state();
    if (log_settings().get_bool("LOGS_USE_TIMESTAMP", false)) header_options |= D_TIMESTAMP;
    Param format("DEBUG_TIME_FORMAT");
    if (format) {
        std::string f = format.value;
        // A quoted value loses its opening quote and is cut at the closing one, so "%H:%M" written
        // in quotes and followed by other text becomes just %H:%M.
        if (!f.empty() && f[0] == '"') {
            f.erase(0, 1);
            size_t q = f.size() > 1 ? f.find('"', 1) : std::string::npos;
            if (q != std::string::npos) f.resize(q);
        }
        st.time_format = f;
    }
}

// The keys every subsystem's main output takes.
void parse_all_debug_keys(DebugOutputSettings& main) {
    Param all("ALL_DEBUG");
    if (all) parse_debug_flags(all.value, 0, main.header_options, main.category_mask, main.verbose_mask);
}

// The subsystem's own keys, or the default ones when it has none; added to
// the keys every subsystem takes.
void parse_own_debug_keys(const char* subsys, DebugOutputSettings& main) {
    Param own(std::string(subsys) + "_DEBUG");
    if (own) {
        parse_debug_flags(own.value, 0, main.header_options, main.category_mask, main.verbose_mask);
    } else {
        Param def("DEFAULT_DEBUG");
        if (def) parse_debug_flags(def.value, 0, main.header_options, main.category_mask, main.verbose_mask);
    }
}

// The tool set-up can take both steps in one go; configure_debug_log calls them separately because
// it reads MAX_DEFAULT_LOG between them.
void parse_debug_keys(const char* subsys, DebugOutputSettings& main) {
    parse_all_debug_keys(main);
    parse_own_debug_keys(subsys, main);
}

// Compares paths as plain text, so two spellings of the same file count as two entries. An empty
// path matches an entry that has an empty path too.
int find_entry(const std::vector<DebugOutputSettings>& entries, const std::string& path) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].path == path) return static_cast<int>(i);
    return -1;
}

// Opens a file output at set-up: lock, open, rotation check, release.
bool open_at_setup(DebugOutputInfo* out, bool truncate) {
    // The stream is released straight away; the point is to learn now whether the file can be
    // opened. A failure is handed back, and install_debug_outputs decides what it means.
    FILE* fp = prepare_debug_output(out, truncate ? "wN" : "aN", false, true);
    if (fp == nullptr) return false;
    release_debug_output(out);
    return true;
}

// Sends the front of one part of the queue through the log; false when that
// part is empty or the log stopped being configured meanwhile.
bool replay_front(std::deque<PendingMessage>& part) {
    if (!debug_log_state().configured || part.empty()) return false;
    // The message leaves the queue before it is logged, so anything that logging sets off cannot
    // meet it a second time.
    PendingMessage m = std::move(part.front());
    part.pop_front();
    // The text is passed as an argument, not as the format, so a percent sign inside it is printed
    // as it stands.
    dprintf(m.flags, "%s", m.text.c_str());
    return true;
}

// Head, dropped count, tail: this is the order in which the messages were written, with the gap
// reported where it occurred. Each step stops once the log is no longer configured, which leaves
// the remainder queued.
void replay_pending() {
    PendingQueue& queue = debug_log_state().pending;
    while (replay_front(queue.head)) {
    }
    if (!debug_log_state().configured) return;
    if (queue.dropped > 0) {
        long long dropped = queue.dropped;
        // Cleared before the notice is logged, so the same gap is not reported twice.
        queue.dropped = 0;
        dprintf(D_ALWAYS, "(%lld messages written before the log was configured were dropped)\n", dropped);
    }
    while (replay_front(queue.tail)) {
    }
}

}  // namespace

namespace {

// Destroyed at exit, after every static object created later than the log's
// first use: prints the on-error buffer when asked to.
struct DebugLogExit {
    ~DebugLogExit() {
        DebugLogState& st = debug_log_state();
        // Prints nothing unless a stream was named with set_debug_buffer_dump_stream, and that
        // stream must still be open at exit.
        if (st.dump_at_exit && st.dump_stream != nullptr && !st.buffer.empty()) {
            std::fputs("\n---------------- TOOL_DEBUG_ON_ERROR output -----------------\n", st.dump_stream);
            std::fwrite(st.buffer.data(), 1, st.buffer.size(), st.dump_stream);
            std::fputs("---------------- TOOL_DEBUG_ON_ERROR ends -------------------\n", st.dump_stream);
            std::fflush(st.dump_stream);
        }
    }
};

}  // namespace

DebugLogState& debug_log_state() {
    // Allocated and never freed, so it outlives every static object. The exit hook is a separate
    // static for that reason: its destructor can still read the state.
    static DebugLogState* state = new DebugLogState;
    static DebugLogExit exit_hook;
    return *state;
}

void destroy_debug_outputs(std::vector<DebugOutputInfo*>& outputs) {
    for (DebugOutputInfo* out : outputs) delete out;
    outputs.clear();
}

// A size limit as written (a number and a unit), or else an integer
// expression: the compiled default of MAX_DEFAULT_LOG is "10*1024*1024".
static bool read_size_setting(const char* text, int64_t* value, bool* is_time) {
    // The plain form is tried first. "10*1024*1024" fails there: after 10, the characters "*10"
    // are taken as a unit and the digits behind them remain, so the text goes on to the expression
    // evaluator.
    if (parse_size_or_time(text, value, is_time)) return true;
    // An expression has no unit, so its result counts as a size and not as a time.
    if (text == nullptr || !log_settings().eval_integer(text, value)) return false;
    *is_time = false;
    return true;
}

// Reads a whole number with an optional unit. Sizes come back in bytes and times in seconds, with
// is_time telling which: "10 K" gives 10240 and "2 h" gives 7200. On failure neither output is
// touched, so callers keep their defaults.
bool parse_size_or_time(const char* text, int64_t* value, bool* is_time) {
    if (text == nullptr) return false;
    const char* p = text;
    while (ascii_isspace(static_cast<unsigned char>(*p))) ++p;
    const char* digits = p;
    // A sign is accepted and a negative number is returned as such; the callers here reject values
    // below 0 themselves.
    if (*digits == '+' || *digits == '-') ++digits;
    if (!ascii_isdigit(static_cast<unsigned char>(*digits))) return false;
    char* end = nullptr;
    // strtoll sets errno only on failure, so an old ERANGE left in it would make a good number
    // look out of range.
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    if (errno == ERANGE) return false;
    p = end;
    while (ascii_isspace(static_cast<unsigned char>(*p))) ++p;

    int64_t result = v;
    bool time = false;
    if (*p != '\0') {
        char c = *p++;
        char c2 = 0, c3 = 0;
        // Up to three unit characters are kept, stopping at a blank or the end. Only M needs the
        // second and third; for the other units the first letter decides.
        if (*p != '\0' && *p != ' ') c2 = *p++;
        if (c2 != 0 && *p != '\0' && *p != ' ') c3 = *p++;
        int shift = 0;
        int64_t factor = 1;
        switch (ascii_toupper(static_cast<unsigned char>(c))) {
            case 'B': break;
            case 'K': shift = 10; break;
            case 'G': shift = 30; break;
            case 'T': shift = 40; break;
            case 'S': time = true; break;
            case 'H':
                time = true;
                factor = 3600;
                break;
            case 'D':
                time = true;
                factor = 86400;
                break;
            case 'W':
                time = true;
                factor = 604800;
                break;
            case 'M':
                // M is ambiguous, and a lone letter is the one place where case counts: "10 M" is
                // 10485760 bytes, "10 m" is 600 seconds. With more letters, "MB" and "MiB" are
                // sizes, while "mi" and "min" are minutes. Any other second letter, as in "month",
                // is refused.
                if (c2 == 0) {
                    if (c == 'M') {
                        shift = 20;
                    } else {
                        time = true;
                        factor = 60;
                    }
                } else if (ascii_toupper(static_cast<unsigned char>(c2)) == 'B') {
                    shift = 20;
                } else if (ascii_toupper(static_cast<unsigned char>(c2)) == 'I') {
                    if (c3 != 0 && ascii_toupper(static_cast<unsigned char>(c3)) == 'B') {
                        shift = 20;
                    } else {
                        time = true;
                        factor = 60;
                    }
                } else {
                    return false;
                }
                break;
            default: break;
        }
        while (ascii_isalpha(static_cast<unsigned char>(*p))) ++p;
        while (ascii_isspace(static_cast<unsigned char>(*p))) ++p;
        // The rest of a longer unit word has been skipped by now, as the "rs" of "hours". Anything
        // still left makes the text invalid: "1 h 30 m" stops at the 3.
        if (*p != '\0') return false;
        if (shift != 0) factor = int64_t{1} << shift;
        // A product beyond 64 bits is refused instead of wrapping: 9000000 T would be about
        // 9.9e18, above the limit of about 9.22e18.
        if (__builtin_mul_overflow(result, factor, &result)) return false;
    }
    *value = result;
    *is_time = time;
    return true;
}

// Builds one entry for the main log plus one for each further path named by a category. With
// settings given, it copies at most capacity entries there, returns how many, and installs
// nothing; otherwise it installs them and returns 0. Either way the lock, directory and
// time-format fields of the shared state are changed.
int configure_debug_log(const char* subsys, DebugOutputSettings* settings, int capacity) {
    DebugLogState& st = debug_log_state();
    if (subsys == nullptr) subsys = log_settings().subsystem_name();
    std::vector<DebugOutputSettings> entries(1);
    // This reference is valid only until the first push_back in the loop below, which may move the
    // entries. It is used up to level 0 and not after; later code must go through entries[0].
    DebugOutputSettings& main = entries[0];
    main.category_mask = (1u << D_ALWAYS) | (1u << D_ERROR);
    main.takes_all = true;
    int64_t default_limit = kDefaultLimit;

    parse_all_debug_keys(main);

    Param max_default("MAX_DEFAULT_LOG");
    if (max_default) {
        int64_t v = 0;
        bool is_time = false;
        // A negative or unreadable value is reported and the compiled default stays in force.
        if (!read_size_setting(max_default.value, &v, &is_time) || v < 0) {
            report_bad_size("MAX_DEFAULT_LOG", max_default.value);
        } else if (is_time) {
            dprintf(D_ALWAYS | D_FAILURE,
                    "Invalid config. MAX_DEFAULT_LOG must be a size, not a time in this version of "
                    "Varkel.\n");
        } else {
            default_limit = v;
        }
    }

    // Runs after ALL_DEBUG on the same masks, so the subsystem's own flags build on the common
    // ones.
    parse_own_debug_keys(subsys, main);

    Param log("LOG");
    // Remembered separately because an empty log_dir cannot tell an unset LOG from one set to an
    // empty text.
    st.have_log_dir = log.value != nullptr;
    st.log_dir = log.value ? log.value : "";
    st.lock_to_append = true;
    st.lock_via_mutex = log_settings().get_bool("FILE_LOCK_VIA_MUTEX", true);
    {
        Param lock(std::string(subsys) + "_LOCK");
        st.lock_name = lock.value ? lock.value : "";
    }
    // The keep-open key is read only when no lock file is named; with one, keep_open stays as it
    // was, which is false at the start.
    if (st.lock_name.empty()) {
        st.keep_open = log_settings().get_bool((std::string(subsys) + "_LOG_KEEP_OPEN").c_str(), true);
    }

    apply_time_settings(main.header_options);
    bool to_syslog = log_settings().get_bool("LOG_TO_SYSLOG", false);

    // Level 0 is the main log and the others are the categories. For a subsystem FOO, level 1
    // reads FOO_ERROR_LOG, TRUNC_FOO_ERROR_LOG_ON_OPEN, MAX_FOO_ERROR_LOG and
    // MAX_NUM_FOO_ERROR_LOG.
    for (int level = 0; level < 32; ++level) {
        std::string s = subsys;
        if (level != 0) s += debug_category_name(level) + 1;  // "_ERROR" for D_ERROR
        int chosen = 0;
        if (level == 0) {
            std::string key = s + "_LOG";
            const char* local = log_settings().subsystem_local_name();
            // With a local name the path is looked up under "local.FOO_LOG" alone; the truncation,
            // size and count keys below stay without the prefix.
            if (local != nullptr) key = std::string(local) + "." + key;
            Param path(key);
            std::string p;
            if (to_syslog) {
                p = "SYSLOG";
            } else if (path) {
                p = path.value;
            } else if (st.have_log_dir) {
                // Reached when no path is set but LOG is: the name comes from the local name, then
                // SUBSYSTEM, then subsys. For "FOO_BAR" the file is LOG/FooBarLog. Without LOG the
                // path stays empty and the installation passes the main entry over.
                Param subsystem_key("SUBSYSTEM");
                const char* name = local ? local : (subsystem_key ? subsystem_key.value : subsys);
                p = st.log_dir + "/" + program_log_name(name) + "Log";
            }
            main.path = p;
            main.takes_all = true;
            main.truncate_on_open = false;
            main.by_time = false;
            main.limit = default_limit;
            main.rotation_count = 1;
        } else {
            Param path(s + "_LOG");
            std::string p;
            if (path) p = to_syslog ? "SYSLOG" : path.value;
            // Categories naming the same path share one entry. Those without a path have an empty
            // p, so they gather in a single path-less entry, which the installation skips; a
            // category gets a file of its own only when its key is set.
            chosen = find_entry(entries, p);
            if (chosen >= 0) {
                entries[chosen].category_mask |= 1u << level;
            } else {
                DebugOutputSettings e;
                e.category_mask = 1u << level;
                e.path = p;
                e.limit = default_limit;
                e.rotation_count = 1;
                e.header_options = level == D_AUDIT ? D_IDENT : 0;
                entries.push_back(e);
                chosen = static_cast<int>(entries.size()) - 1;
            }
        }
        // Taken only after the push_back above, since growing the vector can invalidate earlier
        // references.
        DebugOutputSettings& e = entries[chosen];
        // The entry's present value serves as the default, so an unset key changes nothing. When
        // FOO_LOG and FOO_ERROR_LOG name the same file, the settings meet in one entry and the
        // later level wins: MAX_FOO_ERROR_LOG replaces MAX_FOO_LOG.
        e.truncate_on_open = log_settings().get_bool(("TRUNC_" + s + "_LOG_ON_OPEN").c_str(), e.truncate_on_open != 0);
        std::string max_key = "MAX_" + s + "_LOG";
        Param max(max_key);
        if (max) {
            int64_t v = 0;
            bool is_time = false;
            if (!read_size_setting(max.value, &v, &is_time) || v < 0) {
                report_bad_size(max_key, max.value);
            } else {
                e.limit = v;
                // Tells whether the limit just stored is in seconds or in bytes; the two fields
                // must change together.
                e.by_time = is_time;
            }
        }
        // Outputs merged above share one count: an unset key keeps it.
        std::string num_key = "MAX_NUM_" + s + "_LOG";
        e.rotation_count = log_settings().get_int(num_key.c_str(), e.rotation_count, 0, 2147483647);
    }

    if (settings != nullptr) {
        int n = 0;
        for (; n < capacity && n < static_cast<int>(entries.size()); ++n) settings[n] = entries[n];
        return n;
    }
    install_debug_outputs(entries.data(), static_cast<int>(entries.size()));
    // Set after the installation, so a failed one that does not return here leaves the flag as it
    // was.
    st.set_up_from_keys = true;
    return 0;
}

// Installs a single output, to standard error unless a path is given. The MAX_, TRUNC_ and
// per-category path keys are not read.
int configure_debug_log_for_tool(const char* subsys, const char* output_path) {
    if (subsys == nullptr) subsys = log_settings().subsystem_name();
    DebugOutputSettings e;
    e.category_mask = (1u << D_ALWAYS) | (1u << D_ERROR);
    e.takes_all = true;
    parse_debug_keys(subsys, e);
    apply_time_settings(e.header_options);
    e.path = (output_path != nullptr && *output_path) ? output_path : "2>";
    e.limit = 0;
    install_debug_outputs(&e, 1);
    debug_log_state().set_up_from_keys = false;
    return 0;
}

// Returns 1 once the buffer output is installed. With flags 0 and TOOL_DEBUG_ON_ERROR unset it
// returns 0 and leaves the present outputs alone.
int configure_debug_log_on_error_buffer(int flags) {
    DebugOutputSettings e;
    e.path = ">BUFFER";
    if (flags != 0) {
        set_debug_category_flag(nullptr, flags, e.header_options, e.category_mask, e.verbose_mask);
        // With an explicit word, the buffer takes everything only if D_ALWAYS ended up in the
        // mask.
        e.takes_all = (e.category_mask & (1u << D_ALWAYS)) != 0;
    } else {
        Param value("TOOL_DEBUG_ON_ERROR");
        if (!value) return 0;
        // Bits 0 and 1: D_ALWAYS and D_ERROR, the same start the other set-ups use.
        e.category_mask = 3;
        parse_debug_flags(value.value, 0, e.header_options, e.category_mask, e.verbose_mask);
        e.takes_all = true;
    }
    install_debug_outputs(&e, 1);
    return 1;
}

int set_debug_continue_on_open_failure(int value) {
    DebugLogState& st = debug_log_state();
    int previous = st.continue_on_open_failure ? 1 : 0;
    st.continue_on_open_failure = value != 0;
    return previous;
}

// Builds a new output list while the old one is held aside, and drops the old one only after the
// new one stands. The section is held throughout, so no other thread logs through a half-built
// list; it is recursive because the replay at the end logs from this same thread.
void install_debug_outputs(const DebugOutputSettings* settings, int count) {
    std::lock_guard<std::recursive_mutex> section(dprintf_critsec());
    DebugLogState& st = debug_log_state();
    std::vector<DebugOutputInfo*> old;
    old.swap(st.outputs);
    const uint32_t old_basic = debug_basic_mask, old_verbose = debug_verbose_mask;
    const uint32_t old_header = debug_header_options;
    // Bits 0 to 2: D_ALWAYS, D_ERROR and D_STATUS. This holds until the first entry with a path
    // replaces it, and stays if there is none.
    debug_basic_mask = 7;
    debug_verbose_mask = 0;
    debug_header_options = 0;

    bool first = true;
    const char* first_path = nullptr;
    for (int i = 0; i < count; ++i) {
        const DebugOutputSettings& e = settings[i];
        if (e.path.empty()) continue;
        DebugOutputInfo* out = nullptr;
        for (DebugOutputInfo* o : st.outputs) {
            // A repeated path must not open the same file twice. Only the category mask is merged;
            // limit, rotation and header options remain those of the first entry.
            if (o->path == e.path) {
                o->category_mask |= e.category_mask;
                out = o;
                break;
            }
        }
        bool is_new = out == nullptr;
        if (is_new) {
            out = new DebugOutputInfo;
            out->category_mask = e.category_mask;
            out->header_options = e.header_options;
            out->path = e.path;
            out->limit = e.limit;
            out->rotation_count = e.rotation_count;
            out->truncate_on_open = e.truncate_on_open;
            out->takes_all = e.takes_all;
            out->by_time = e.by_time;
            out->writer = debug_file_writer;
            if (e.path == "1>") {
                out->target = DEBUG_TARGET_STDOUT;
            } else if (e.path == "2>") {
                out->target = DEBUG_TARGET_STDERR;
            } else if (e.path == "OUTDBGSTR") {
                out->target = DEBUG_TARGET_NO_STREAM;
                out->writer = debug_debugger_writer;
            } else if (e.path == ">BUFFER") {
                out->target = DEBUG_TARGET_NO_STREAM;
                out->writer = debug_buffer_writer;
                // The buffer belongs to the shared state and not to the output, so its text
                // survives when the outputs are replaced.
                out->writer_data = &st.buffer;
            }
            st.outputs.push_back(out);
        }
        if (first) {
            first_path = settings[i].path.c_str();
            // Has to happen before the file is opened below, because creating or truncating it
            // would change the very times being recorded. The later of the two times is kept.
            if (st.first_setup && out->target == DEBUG_TARGET_FILE) {
                struct stat sb;
                if (::stat(out->path.c_str(), &sb) == 0) {
                    st.change_time = sb.st_ctime > sb.st_mtime ? sb.st_ctime : sb.st_mtime;
                } else {
                    // A negative value is the error number of the failed stat, so a missing file
                    // can be told apart from a real time.
                    st.change_time = -errno;
                }
            }
            // The first entry with a path overwrites the starting masks and alone sets the
            // process-wide header options; later entries only add categories.
            debug_basic_mask = e.category_mask;
            debug_verbose_mask = e.verbose_mask;
            debug_header_options = e.header_options;
        } else {
            debug_basic_mask |= e.category_mask;
            debug_verbose_mask |= e.verbose_mask;
        }
        if (is_new && out->target == DEBUG_TARGET_FILE) {
            bool opened = open_at_setup(out, st.first_setup && out->truncate_on_open);
            if (!opened && first) {
                if (!st.continue_on_open_failure) {
                    // A host may survive this stop: leave the outputs in
                    // force as they were before this installation.
                    std::string path = out->path;
                    std::vector<DebugOutputInfo*> fresh;
                    fresh.swap(st.outputs);
                    // The old list and filter values go back before the stop is raised, so
                    // whatever logs from then on uses outputs that still work.
                    st.outputs.swap(old);
                    debug_basic_mask = old_basic;
                    debug_verbose_mask = old_verbose;
                    debug_header_options = old_header;
                    // Deletes out as well, which is why its path was copied first for the message.
                    destroy_debug_outputs(fresh);
                    VARKEL_CONFIG_FATAL("Cannot open log file '%s'", path.c_str());
                }
                out->path = "NUL" + out->path;
            }
        }
        first = false;
    }
    // first_path points into the caller's settings, so it still holds the name as given. It is
    // null when no entry had a path.
    if (first_path == nullptr || std::strcmp(first_path, "2>") == 0 || std::strcmp(first_path, "CON:") == 0 ||
        std::strcmp(first_path, "\\dev\\tty") == 0 || std::strcmp(first_path, "/dev/tty") == 0) {
        std::fflush(stderr);
    }
    // Reached only on success: after a stop for a failed open, the next attempt still counts as
    // the first set-up and may truncate.
    st.first_setup = false;
    st.configured = true;
    // Old streams are closed before the replay, so the queued messages go to the new outputs
    // alone. configured must already be true, because replay_front refuses to run without it.
    destroy_debug_outputs(old);
    replay_pending();
}

void mark_debug_log_configured() {
    // Queued messages wait for an installation; only that replays them.
    debug_log_state().configured = true;
}

bool debug_log_configured() { return debug_log_state().configured; }

bool debug_log_set_up_from_keys() { return debug_log_state().set_up_from_keys; }

void log_debug_log_categories() {
    DebugLogState& st = debug_log_state();
    if (st.outputs.empty()) return;
    // The installation keeps the order of the entries, so the first output is the main one.
    std::string text = debug_category_text(*st.outputs[0]);
    dprintf(D_ALWAYS, "Daemon Log is logging: %s\n", text.c_str());
}

int64_t dprintf_message_count() { return debug_log_state().message_count; }

// Time spent waiting for the lock divided by the time since the first lock: a wait of 6 within 120
// gives 0.05. No lock yet, or a clock that has not advanced, gives 0 and avoids dividing by zero.
double dprintf_lock_wait_fraction() {
    DebugLogState& st = debug_log_state();
    int64_t since = clock_services().now() - st.first_lock_time;
    if (st.first_lock_time == 0 || since <= 0) return 0.0;
    return static_cast<double>(st.total_lock_wait) / static_cast<double>(since);
}

// Both fields are cleared together, since the fraction relates one to the span that began with the
// other.
void reset_dprintf_lock_wait() {
    DebugLogState& st = debug_log_state();
    st.total_lock_wait = 0;
    st.first_lock_time = 0;
}

int64_t debug_log_change_time() { return debug_log_state().change_time; }

// Sets the file's access and modification times to now without writing to it; a failure is
// ignored.
void touch_debug_log() {
    DebugLogState& st = debug_log_state();
    if (!st.configured || st.outputs.empty()) return;
    ::utime(st.outputs[0]->path.c_str(), nullptr);
}

bool debug_log_is_stderr() {
    DebugLogState& st = debug_log_state();
    return !st.outputs.empty() && st.outputs[0]->target == DEBUG_TARGET_STDERR;
}

// Returns the number of bytes written. The buffer is not emptied, so a later call, or the dump at
// exit, prints the same text again.
size_t dump_debug_buffer(FILE* stream, bool) {
    DebugLogState& st = debug_log_state();
    if (stream == nullptr || st.buffer.empty()) return 0;
    return std::fwrite(st.buffer.data(), 1, st.buffer.size(), stream);
}

// The stream is borrowed and not closed here. The caller must keep it open until exit, or put
// another one or null in its place first.
FILE* set_debug_buffer_dump_stream(FILE* stream) {
    DebugLogState& st = debug_log_state();
    FILE* previous = st.dump_stream;
    st.dump_stream = stream;
    return previous;
}

void set_debug_buffer_dump_at_exit(int value) { debug_log_state().dump_at_exit = value != 0; }

void set_debug_log_module_flag() { debug_log_state().module_flag = true; }

// NOLINTNEXTLINE(readability-identifier-naming): the assertion's message names it
int fclose_wrapper(FILE* stream, int maxRetries) {
    // maxRetries is only checked. fclose is called exactly once, because the stream may not be
    // used again even when closing it fails.
    VARKEL_ASSERT(maxRetries >= 0);
    int rc = std::fclose(stream);
    if (rc != 0) {
        // Saved at once because printing the report can change errno, then restored so the caller
        // sees the reason for the failed close.
        int err = errno;
        std::fprintf(stderr, "fclose_wrapper() failed after %d retries; errno: %d (%s)\n", 0, err, std::strerror(err));
        errno = err;
    }
    return rc;
}

// Adds to the caller's set without clearing it, and returns whether an output had an open stream.
// The descriptor of the lock file is not included.
bool debug_open_descriptors(std::set<int>& fds) {
    bool any = false;
    for (DebugOutputInfo* out : debug_log_state().outputs) {
        if (out->stream != nullptr) {
            fds.insert(::fileno(out->stream));
            any = true;
        }
    }
    return any;
}

// Puts the log back to its unconfigured start while keeping the state object itself, so references
// to it stay valid. The section is not taken here, so no other thread may be logging meanwhile.
void reset_debug_log() {
    DebugLogState& st = debug_log_state();
    destroy_debug_outputs(st.outputs);
    // Closed before the field is set to -1 below; otherwise the descriptor would be lost while
    // still open.
    if (st.lock_fd >= 0) ::close(st.lock_fd);
    st.outputs.clear();
    st.configured = false;
    st.set_up_from_keys = false;
    // The next installation counts as the first again, so it may truncate files and records the
    // change time anew.
    st.first_setup = true;
    st.broken = false;
    st.unlock_broken = false;
    st.keep_open = false;
    st.lock_to_append = false;
    st.continue_on_open_failure = false;
    st.lock_name.clear();
    st.lock_fd = -1;
    st.lock_via_mutex = -1;
    st.lock_held = false;
    st.first_lock_time = 0;
    st.total_lock_wait = 0;
    st.log_dir.clear();
    st.have_log_dir = false;
    st.time_format.clear();
    // Messages still waiting are discarded, not replayed.
    st.pending.clear();
    st.change_time = 0;
    st.buffer.clear();
    st.dump_stream = nullptr;
    st.dump_at_exit = true;
    st.message_count = 0;
    st.in_progress = false;
    st.rotation_base.clear();
    st.rotation_dir.clear();
    debug_basic_mask = 0;
    debug_verbose_mask = 0;
    debug_header_options = 0;
}
