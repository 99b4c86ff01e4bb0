// Runtime and persistent settings; see runtime_config.h.
#include "varkel_utils/config/runtime_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ascii_text.h"
#include "varkel_utils/config/config_language.h"
#include "varkel_utils/config/config_reader.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/log/rotate_file.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/string_list.h"

namespace {

// One administrator's text. set_runtime_config overwrites the config of an admin it already holds,
// so a name occurs at most once in the vector.
struct RuntimeSetting {
    std::string admin;
    std::string config;
};

struct RuntimeState {
    // Set before the switches are looked up. From then on later configuration changes do not alter
    // them until reset_runtime_config.
    bool initialised = false;
    bool runtime_enabled = false;
    bool persistent_enabled = false;
    // Path of the file that lists the administrators; each one's text sits beside it. With
    // "/p/.config.A" and the administrator "net", the text is in "/p/.config.A.net". Empty means
    // there is nowhere to read from.
    std::string toplevel;
    // Filled from the top-level file by read_persistent while empty, and replaced by
    // set_persistent_config only after that file has been rewritten.
    std::vector<std::string> admins;
    std::vector<RuntimeSetting> runtime;
};

RuntimeState& rs() {
    static RuntimeState s;
    return s;
}

// Takes ownership of a malloc'd text.
std::string take(char* text) {
    std::string out = text ? text : "";
    free(text);
    return out;
}

// Reads both switches once and, if persistent settings are on, settles the top-level path: the key
// "<name>_CONFIG" wins, then PERSISTENT_CONFIG_DIR. The directory "/p" with the name "A" gives
// "/p/.config.A".
void init_switches() {
    RuntimeState& s = rs();
    if (s.initialised) return;
    s.initialised = true;
    s.runtime_enabled = param_get_bool("ENABLE_RUNTIME_CONFIG", false, true, nullptr, nullptr, true);
    s.persistent_enabled = param_get_bool("ENABLE_PERSISTENT_CONFIG", false, true, nullptr, nullptr, true);
    if (!s.persistent_enabled) return;
    std::string key = std::string(subsystem_config_name()) + "_CONFIG";
    std::string dir;
    if (param_get_string(s.toplevel, key.c_str())) return;
    if (param_get_string(dir, "PERSISTENT_CONFIG_DIR")) {
        s.toplevel = dir + "/.config." + subsystem_config_name();
        return;
    }
    s.toplevel.clear();
    // A client may go on without a path; read_persistent then finds nothing to do and returns 0.
    if (!get_mySubSystem()->isClient()) {
        VARKEL_CONFIG_FATAL(
            "%s error: ENABLE_PERSISTENT_CONFIG is TRUE, but neither %s nor PERSISTENT_CONFIG_DIR "
            "is specified in the configuration file\n",
            "Varkel", key.c_str());
    }
}

// The names "a" and "b" give the line "RUNTIME_CONFIG_ADMIN = a, b". read_persistent parses it
// back as ordinary configuration and splits the value, so key and separator must suit both sides.
std::string joined_admins(const std::vector<std::string>& admins) {
    std::string out = "RUNTIME_CONFIG_ADMIN = ";
    for (std::size_t i = 0; i < admins.size(); ++i) out += (i ? ", " : "") + admins[i];
    return out + "\n";
}

// Bounds the retries when a stale temporary file keeps reappearing.
const int kCreateTries = 5;

// Writes text to "<path>.tmp" and moves it over path.
bool write_through_tmp(const std::string& path, const std::string& text) {
    // Until the final move, path keeps its old content, so a failure at any earlier step loses
    // nothing.
    std::string tmp = path + ".tmp";
    // A file left by an earlier failed run would make the exclusive open below fail.
    unlink(tmp.c_str());
    int fd = -1;
    for (int i = 0; i < kCreateTries && fd < 0; ++i) {
        // O_CREAT with O_EXCL fails on an existing name, even a symbolic link, so a successful
        // open means a newly created, empty file.
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno == EEXIST) {
            unlink(tmp.c_str());
            continue;
        }
        if (fd < 0) {
            int e = errno;
            dprintf(D_ALWAYS, "safe_open_wrapper(%s) returned %d '%s' (errno %d) in set_persistent_config()\n",
                    tmp.c_str(), fd, strerror(e), e);
            return false;
        }
    }
    // Reached without a descriptor only when every try met an existing file.
    if (fd < 0) return false;
    ssize_t n = write(fd, text.data(), text.size());
    // A short write counts as a failure too, so a truncated text does not replace path.
    if (n != static_cast<ssize_t>(text.size())) {
        int e = errno;
        dprintf(D_ALWAYS, "write() failed with '%s' (errno %d) in set_persistent_config()\n", strerror(e), e);
        close(fd);
        return false;
    }
    // Some file systems report a write error only at close, so the result is checked before the
    // file is moved into place.
    if (close(fd) != 0) {
        int e = errno;
        dprintf(D_ALWAYS, "close() failed with '%s' (errno %d) in set_persistent_config()\n", strerror(e), e);
        return false;
    }
    if (rotate_file(tmp.c_str(), path.c_str()) < 0) {
        int e = errno;
        dprintf(D_ALWAYS, "rotate_file(%s,%s) failed with '%s' (errno %d) in set_persistent_config()\n", tmp.c_str(),
                path.c_str(), strerror(e), e);
        return false;
    }
    return true;
}

// Parses one persistent file into the global set; false after logging.
bool read_persistent_source(const std::string& path, bool toplevel) {
    MacroSet& set = config_macro_set();
    MacroStreamOwnFile stream;
    std::string errmsg;
    // Starting at -1 sends a file that cannot be opened down the same error path as one that does
    // not parse.
    int rv = -1;
    if (stream.open(path.c_str(), false, set, errmsg)) {
        MacroEvalContext ctx;
        init_macro_eval_context(ctx);
        rv = parse_config_source(stream, 0, set, 0, &ctx, errmsg);
        rv = stream.close(set, rv);
    } else {
        errmsg = "can't open file";
    }
    if (rv < 0) {
        dprintf(D_ALWAYS | D_FAILURE, "Configuration Error Line %d %s while reading%s persistent config source: %s\n",
                stream.source().line, errmsg.c_str(), toplevel ? " top-level" : " ", path.c_str());
        return false;
    }
    return true;
}

// Returns 1 when a file was read, 0 when there was none and -1 at the first failure. Files parsed
// before a failure stay in the global set.
int read_persistent() {
    RuntimeState& s = rs();
    if (s.toplevel.empty()) return 0;
    int read = 0;
    // The list is loaded from disk only while none is held in memory. A missing or unreadable
    // top-level file is no error here, unlike a listed administrator's file below.
    if (s.admins.empty() && access(s.toplevel.c_str(), R_OK) == 0) {
        if (!read_persistent_source(s.toplevel, true)) return -1;
        read = 1;
        std::string names;
        // The list comes from the global set, so it must be looked up after the top-level file has
        // been parsed into it.
        param_get_string(names, "RUNTIME_CONFIG_ADMIN");
        StringList list(names.c_str());
        list.rewind();
        while (const char* name = list.next()) {
            // A name that could not have been set here cannot name a file here.
            if (persistent_admin_name_is_valid(name)) s.admins.emplace_back(name);
        }
    }
    for (const std::string& admin : s.admins) {
        if (!read_persistent_source(s.toplevel + "." + admin, false)) return -1;
        read = 1;
    }
    return read;
}

int read_runtime() {
    RuntimeState& s = rs();
    if (s.runtime.empty()) return 0;
    MacroSet& set = config_macro_set();
    MacroSource source;
    macro_add_source("<runtime>", set, source);
    for (std::size_t i = 0; i < s.runtime.size(); ++i) {
        // Each item starts from its own index, which the error message takes off again: for i = 2
        // and a line of 4 it prints 4 - 2 + 1 = 3.
        source.line = static_cast<int32_t>(i);
        MacroStreamMemoryFile stream(s.runtime[i].config.c_str(), -1, source);
        MacroEvalContext ctx;
        init_macro_eval_context(ctx);
        std::string errmsg;
        if (parse_config_source(stream, 0, set, 0, &ctx, errmsg) < 0) {
            dprintf(D_ERROR, "Configuration Error parsing runtime[%d] name '%s', at line %d in config: %s\n",
                    static_cast<int>(i), s.runtime[i].admin.c_str(), source.line - static_cast<int>(i) + 1,
                    s.runtime[i].config.c_str());
            return -1;
        }
    }
    return 1;
}

void log_refused(const char* admin, const char* config) {
    dprintf(D_ALWAYS,
            "set_persistent_config(): ENABLE_PERSISTENT_CONFIG is false. Not setting persistent config file param: "
            "Name = %s, Value = %s\n",
            admin ? admin : "(null pointer)", config ? config : "(null pointer)");
}

}  // namespace

// The name becomes the end of a file name, so a slash or ".." is refused: "a/b" and "a..b" both
// fail. It is checked when a setting is stored and again when the list is read back.
bool persistent_admin_name_is_valid(const char* name) {
    return name != nullptr && param_name_is_valid(name) && strchr(name, '/') == nullptr &&
           strstr(name, "..") == nullptr;
}

// Takes ownership of both texts on every path. The text is only stored here; read_runtime parses
// it, so a syntax error shows up at the next read.
int set_runtime_config(char* admin_in, char* config_in) {
    // Must be worked out before take frees the text.
    bool have_admin = admin_in != nullptr && *admin_in != '\0';
    std::string admin = take(admin_in);
    std::string config = take(config_in);
    RuntimeState& s = rs();
    if (!have_admin || !s.runtime_enabled) return -1;
    auto it =
        std::find_if(s.runtime.begin(), s.runtime.end(), [&](const RuntimeSetting& r) { return r.admin == admin; });
    // A null text has become an empty one by now, and both mean removal.
    if (!config.empty()) {
        if (it != s.runtime.end()) {
            it->config = config;
        } else {
            s.runtime.push_back({admin, config});
        }
        return 0;
    }
    if (it != s.runtime.end()) {
        // The last item takes the removed one's place.
        *it = std::move(s.runtime.back());
        // If the removed item was the last, the move went onto itself and this drops it. Otherwise
        // the order changes: removing a from a, b, c leaves c, b.
        s.runtime.pop_back();
    }
    return 0;
}

// The order of the writes keeps the list on disk from naming a file that is not there, which
// read_persistent would treat as an error. Adding writes the administrator's file first and the
// list second; removing rewrites the list first and then deletes the file.
int set_persistent_config(char* admin_in, char* config_in) {
    init_switches();
    RuntimeState& s = rs();
    if (admin_in == nullptr || *admin_in == '\0' || !s.persistent_enabled) {
        // The refusal prints both texts, so it has to come before they are freed.
        if (!s.persistent_enabled) log_refused(admin_in, config_in);
        free(admin_in);
        free(config_in);
        return -1;
    }
    std::string admin = take(admin_in);
    std::string config = take(config_in);
    if (!persistent_admin_name_is_valid(admin.c_str())) {
        dprintf(D_ALWAYS,
                "set_persistent_config(): refusing administrator name '%s': it may hold only letters, "
                "digits, '_' and '.', and no \"..\"\n",
                admin.c_str());
        return -1;
    }
    if (s.toplevel.empty()) {
        VARKEL_FATAL(
            "Impossible: programmer error: toplevel_persistent_config is 0-length, but we already "
            "initialized, enable_persistent is TRUE, and set_persistent_config() has been called");
    }
    std::string admin_file = s.toplevel + "." + admin;
    bool listed = std::find(s.admins.begin(), s.admins.end(), admin) != s.admins.end();
    // Changes go into a copy, so a failed write leaves the list in memory as it was.
    std::vector<std::string> next = s.admins;
    if (!config.empty()) {
        if (!write_through_tmp(admin_file, config)) return -1;
        // The list on disk already names this administrator; only the text changed.
        if (listed) return 0;
        next.push_back(admin);
    } else {
        next.erase(std::remove(next.begin(), next.end(), admin), next.end());
    }
    if (!write_through_tmp(s.toplevel, joined_admins(next))) return -1;
    s.admins = next;
    if (config.empty()) {
        unlink(admin_file.c_str());
        // With no administrators left the list file goes as well; read_persistent takes its
        // absence as nothing to read.
        if (s.admins.empty()) unlink(s.toplevel.c_str());
    }
    return 0;
}

// Persistent settings are parsed before runtime ones, into the same set. The result is 1 if either
// gave something, 0 if neither did; a failure returns -1 at once, so a persistent failure leaves
// the runtime settings unparsed.
int read_runtime_and_persistent_config() {
    init_switches();
    RuntimeState& s = rs();
    int result = 0;
    if (s.persistent_enabled) {
        int r = read_persistent();
        if (r < 0) return -1;
        result |= r;
    }
    if (s.runtime_enabled) {
        int r = read_runtime();
        if (r < 0) return -1;
        result |= r;
    }
    return result;
}

int write_config_file(const char* path, int options) {
    FILE* fp = fopen(path, "w");
    if (fp == nullptr) {
        dprintf(D_ALWAYS, "Failed to create configuration file %s.\n", path);
        return -1;
    }
    MacroSet& set = config_macro_set();
    // Sorting brings entries of the same name together, which the comparison with the previous
    // name below depends on.
    macro_set_sort(set);
    std::string previous;
    MacroSetIterator it(set, MACRO_ITER_DUPLICATES);
    for (; !macro_iter_done(it); macro_iter_next(it)) {
        const char* name = macro_iter_key(it);
        const MacroMeta* meta = macro_iter_meta(it);
        // Skipped before previous is updated, so an entry left out here does not suppress a
        // following one of the same name.
        if (meta != nullptr && (meta->flags & 0x7) != 0 && !(options & CONFIG_WRITE_ALL)) continue;
        // Case is ignored: of "Foo" followed by "FOO" only the first is written.
        if (!previous.empty() && ascii_stricmp(previous.c_str(), name) == 0) continue;
        previous = name;
        const char* value = macro_iter_value(it);
        fprintf(fp, "%s = %s\n", name, value ? value : "");
        if ((options & CONFIG_WRITE_ORIGIN) && meta != nullptr) {
            // An id outside the table yields an empty source name instead of an invalid index.
            const char* source = (meta->source_id >= 0 && meta->source_id < static_cast<int>(set.sources.size()))
                                     ? set.sources[meta->source_id]
                                     : "";
            if (meta->source_line >= 0) {
                fprintf(fp, " # at: %s, line %d\n", source, meta->source_line);
            } else if (meta->default_index >= 0 && (meta->flags & MACRO_META_FROM_DEFAULTS)) {
                fprintf(fp, " # at: %s, item %d\n", source, meta->default_index);
            } else {
                fprintf(fp, " # at: %s\n", source);
            }
        }
    }
    // Closing flushes what is still buffered, so a write error may first appear here.
    if (fclose(fp) != 0) {
        dprintf(D_ALWAYS, "Error closing new configuration file %s.\n", path);
        return -1;
    }
    return 0;
}

// The references point into the live state, so their contents change with later calls.
const std::string& persistent_config_path() { return rs().toplevel; }
const std::vector<std::string>& persistent_config_admins() { return rs().admins; }
int runtime_config_count() { return static_cast<int>(rs().runtime.size()); }

// Also clears initialised, so the next init_switches reads the configuration again. Files on disk
// and values already parsed into the global set stay.
void reset_runtime_config() { rs() = RuntimeState(); }
