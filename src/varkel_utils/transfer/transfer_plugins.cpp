// The transfer plugins: the scheme table, the plugin runs and the
// statistics log (see the header).
#include "varkel_utils/transfer/internal/transfer_plugins.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lodax/unparser.h"
#include "platform/partial_files.h"
#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/daemon/my_popen.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_file_parse.h"
#include "varkel_utils/record/record_list_text.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/strings/string_list.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

const char kSubsystem[] = "FILETRANSFER";
constexpr int kErrorCode = 1;
// The loader's refusal of a library (an $ORIGIN path under a root run)
// ends the plugin with this code.
constexpr int kLoaderRefusedExit = 127;
// Bounds the search for a stem whose output name is free, so a crowded directory ends in an error
// and not in an endless loop.
constexpr int kBatchNameAttempts = 100;

const char kRootLoaderMessage[] =
    "FILETRANSFER: ERROR!  You are invoking plugins as root because you have RUN_FILETRANSFER_PLUGINS_WITH_ROOT "
    "set to TRUE.  However, some of the shared libraries in your plugin are likely paths that are relative to "
    "$ORIGIN, and then dynamic library loader refuses to load those for security reasons.  Run 'ldd' on your "
    "plugin and move needed libraries to a system location controlled by root. Good luck!\n";

// Text that may contain a URL goes through here before it reaches a log or an error entry, so that
// user names and passwords in URLs are not written out.
std::string shown(const std::string& text) { return url_userinfo_removed(text); }

// The environment a plugin gets: ours, with X509_USER_PROXY naming the
// proxy when there is one.  Only the child's environment carries it.
class PluginEnvironment {
public:
    explicit PluginEnvironment(const std::string& proxy_path) {
        static const char kProxyName[] = "X509_USER_PROXY=";
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            // An inherited entry is dropped only when a new one replaces it; with an empty
            // proxy_path the plugin keeps whatever value we were started with. The comparison
            // covers the 16 characters up to and including '=', leaving out the array's closing
            // null.
            if (!proxy_path.empty() && std::strncmp(*entry, kProxyName, sizeof kProxyName - 1) == 0) continue;
            entries_.emplace_back(*entry);
        }
        if (!proxy_path.empty()) {
            dprintf(D_FULLDEBUG, "FILETRANSFER: setting X509_USER_PROXY env to %s\n", proxy_path.c_str());
            entries_.push_back(kProxyName + proxy_path);
        }
        // Taken only once entries_ is complete: adding a string could move the earlier ones and
        // leave these pointers dangling.
        for (const std::string& entry : entries_) pointers_.push_back(entry.c_str());
        pointers_.push_back(nullptr);
    }
    // The array points into this object, so it is valid only while the object lives and is
    // unchanged.
    const char* const* envp() const { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    // Pointers into entries_, closed by a null as the exec family expects.
    std::vector<const char*> pointers_;
};

// Starts the plugin with its standard output piped to us; null (errno set)
// when it cannot be started.
FILE* start_plugin(const std::vector<std::string>& args, const PluginEnvironment& environment, bool drop_privileges) {
    // Each argument is passed as its own array element, so a URL with spaces stays one argument.
    // The pointers borrow from args, which outlives the call.
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    // The caller owns the returned stream and must end it with my_pclose_wait, which also yields
    // the plugin's exit status.
    return my_popen(argv.data(), "r", POPEN_QUIET_ON_FAILURE, environment.envp(), drop_privileges, nullptr);
}

// Off unless configured; callers pass the negated value as drop_privileges.
bool plugins_run_with_root() { return param_get_bool("RUN_FILETRANSFER_PLUGINS_WITH_ROOT", false); }

// One line of a plugin's output through a buffer of 1024 bytes, without its
// line end: a longer line comes in pieces of at most 1023 bytes.
bool next_output_line(FILE* output, std::string& line) {
    char buffer[1024];
    // False means end of output or a read error. A blank line returns true with an empty text, so
    // callers must not take an empty line for the end.
    if (std::fgets(buffer, sizeof buffer, output) == nullptr) return false;
    line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return true;
}

void log_root_loader_failure(int status) {
    // Both conditions are needed: the code 127 alone does not point to the loader's refusal unless
    // plugins run as root.
    if (status == kLoaderRefusedExit && plugins_run_with_root()) dprintf(D_ALWAYS, "%s", kRootLoaderMessage);
}

// Gives an empty text for an attribute that is missing, so messages can be built without a check.
std::string text_attribute(const compat_lodax::Lodax& record, const char* name) {
    std::string value;
    record.LookupString(name, value);
    return value;
}

// Builds the error entry from what the plugin said of itself in its statistics. Both texts are
// cleared of URL user information, since an error text may quote the URL.
void push_plugin_failure(ErrorStack& errors, int status, const std::string& plugin_path,
                         const compat_lodax::Lodax& stats) {
    errors.pushEntryf(kSubsystem, kErrorCode, "non-zero exit (%i) from %s. Error: %s (%s)", status, plugin_path.c_str(),
                      shown(text_attribute(stats, "TransferError")).c_str(),
                      shown(text_attribute(stats, "TransferUrl")).c_str());
}

// The base name of a plugin path: the text after its last '/' or '\'.
std::string plugin_base_name(const std::string& plugin_path) {
    const size_t slash = plugin_path.find_last_of("/\\");
    // "/usr/libexec/curl_plugin" gives "curl_plugin", and a name without a separator comes back
    // whole.
    return slash == std::string::npos ? plugin_path : plugin_path.substr(slash + 1);
}

// The two files of a batch run, "<iwd>/.<plugin>.<random>.in" and ".out",
// removed when the run ends.  Each is locked for as long as this object
// holds it, so a later run into the iwd removes the files of a client killed
// mid-batch (the lock is free) and never those of a live one.
class BatchFiles {
public:
    BatchFiles() = default;
    // A copy would remove the same files and close the same descriptors a second time.
    BatchFiles(const BatchFiles&) = delete;
    BatchFiles& operator=(const BatchFiles&) = delete;
    // The names are removed before the descriptors are closed, because closing gives up the locks.
    // In the other order a sweep by another run could find the files unlocked while they still
    // have their names.
    ~BatchFiles() {
        for (const std::string* path : {&input, &output}) {
            if (!path->empty()) ::unlink(path->c_str());
        }
        for (int fd : {input_fd_, output_fd_, dir_fd_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    // Sweeps the iwd of stale batch files of the plugin, then chooses the
    // names and creates both files (mode 0600, exclusively, no link
    // followed, locked), the input holding the batch; false with `error`.
    bool create(const std::string& iwd, const std::string& plugin_path, const std::string& batch, std::string& error) {
        const std::string prefix = "." + plugin_base_name(plugin_path);
        // The sweep and the creation of both files work relative to this one descriptor.
        // O_DIRECTORY refuses an iwd that is not a directory, and O_CLOEXEC keeps the descriptor
        // out of the plugin.
        dir_fd_ = ::open(iwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd_ < 0) {
            error = "cannot create " + iwd + "/" + prefix + ".<random>.in: " + std::strerror(errno);
            return false;
        }
        // The prefix and the two endings confine the sweep to this plugin's batch files, leaving
        // the job's other files alone.
        const int removed = platform::remove_stale_partial_files(dir_fd_, prefix, {".in", ".out"});
        if (removed > 0)
            dprintf(D_FULLDEBUG, "FILETRANSFER: removed %d stale batch file(s) in %s\n", removed, iwd.c_str());
        // The batch is written only once both names are held. If either step fails, the destructor
        // removes what was created.
        return make_pair(iwd, prefix, error) && fill(input, input_fd_, batch, error);
    }
    // Full paths handed to the plugin. Each stays empty until its file has been created, because
    // the destructor unlinks any path that is set.
    std::string input;
    std::string output;

private:
    // The input and the output under one random stem; a taken output name
    // costs both a fresh stem.
    bool make_pair(const std::string& iwd, const std::string& prefix, std::string& error) {
        static const std::string kIn = ".in";
        for (int attempt = 0; attempt < kBatchNameAttempts; ++attempt) {
            std::string name;
            // Picks the random name and creates the input under it; the output must then take the
            // same stem.
            input_fd_ = platform::create_partial_file(dir_fd_, prefix, name, kIn);
            if (input_fd_ < 0) {
                error = "cannot create " + iwd + "/" + prefix + ".<random>.in: " + failure_text(errno);
                return false;
            }
            input = iwd + "/" + name;
            // Swaps the ending: ".curl_plugin.ab12.in" loses its last 3 characters and becomes
            // ".curl_plugin.ab12.out".
            const std::string output_name = name.substr(0, name.size() - kIn.size()) + ".out";
            output_fd_ = platform::create_locked_file(dir_fd_, output_name);
            if (output_fd_ >= 0) {
                output = iwd + "/" + output_name;
                return true;
            }
            // Saved at once, since the clean-up calls that follow may overwrite errno.
            const int code = errno;
            ::unlinkat(dir_fd_, name.c_str(), 0);
            ::close(input_fd_);
            // Marks the input as gone, so that the destructor does not close a descriptor number
            // that may have been reused, or unlink a name no longer ours.
            input_fd_ = -1;
            input.clear();
            // Only a taken name is worth another stem; any other error, such as a full disk, would
            // come back on the next attempt.
            if (code != EEXIST) {
                error = "cannot create " + iwd + "/" + output_name + ": " + std::strerror(code);
                return false;
            }
        }
        error = "cannot create the batch files in " + iwd + ": " + failure_text(EEXIST);
        return false;
    }

    static std::string failure_text(int code) {
        return code == EEXIST ? "every fresh name tried there was already taken" : std::strerror(code);
    }

    // Writes the whole text even if the system takes it in parts: of 10000 bytes, a first write of
    // 4096 leaves 5904 to go from offset 4096. An empty batch writes nothing and succeeds.
    static bool fill(const std::string& path, int fd, const std::string& content, std::string& error) {
        size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            // A signal that arrives before anything is written is no failure; the same part is
            // tried again.
            if (n < 0 && errno == EINTR) continue;
            // A write of 0 bytes counts as a failure too, as the loop could otherwise spin without
            // progress.
            if (n <= 0) {
                error = "cannot write " + path + ": " + std::strerror(errno);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // For all three descriptors -1 means not open, which the destructor tests for.
    int dir_fd_ = -1;
    int input_fd_ = -1;
    int output_fd_ = -1;
};

// The URLs a batch text requests, each once.
std::set<std::string> requested_urls(const std::string& batch_text) {
    std::set<std::string> urls;
    // fmemopen may refuse a buffer of size 0, so an empty batch is answered before it.
    if (batch_text.empty()) return urls;
    // The cast is sound because mode "r" does not write to the buffer. The stream reads from
    // batch_text directly, which must stay unchanged until the reader is done.
    FILE* text = ::fmemopen(const_cast<char*>(batch_text.data()), batch_text.size(), "r");
    if (text == nullptr) return urls;
    AdFileReader reader;
    if (reader.init(text, true, compat_lodax::RECORD_FILE_NEW)) {
        compat_lodax::Lodax request;
        std::string url;
        while (reader.next(request) > 0) {
            if (request.LookupString("Url", url)) urls.insert(url);
        }
    } else {
        // The reader takes over the stream only when init succeeds; after a failure it is still
        // ours to close.
        std::fclose(text);
    }
    return urls;
}

// Switches to the daemon's own identity for the life of the object.
class VarkelPrivilege {
public:
    // The earlier state is remembered here and put back by the destructor, so each return path of
    // the enclosing block restores it.
    VarkelPrivilege() : previous_(set_priv(PRIV_VARKEL, __FILE__, __LINE__, 1)) {}
    ~VarkelPrivilege() { set_priv(previous_, __FILE__, __LINE__, 1); }
    VarkelPrivilege(const VarkelPrivilege&) = delete;
    VarkelPrivilege& operator=(const VarkelPrivilege&) = delete;

private:
    priv_state previous_;
};

}  // namespace

// Rebuilds the table from the configuration. All state is cleared first, so a repeated call keeps
// nothing from the earlier set-up, even when it returns early because URL transfers are now off.
void TransferPluginTable::initializePlugins(ErrorStack& errors) {
    has_table_ = false;
    plugins_supported_ = false;
    multifile_enabled_ = false;
    plugin_table_.clear();
    multifile_plugins_.clear();
    std::string plugin_list;
    if (!param_get_bool("ENABLE_URL_TRANSFERS", true) || !param_get_string(plugin_list, "FILETRANSFER_PLUGINS")) {
        return;
    }
    // On by default: the default plugin, multifetch, takes URLs only as a
    // list, so with lists off no URL of the default set-up would have one.
    multifile_enabled_ = param_get_bool("ENABLE_MULTIFILE_TRANSFER_PLUGINS", true);
    // Records that plugins are configured, not that one works: a run with an empty table then
    // fails with "plugin not found" and not with "no plugin table".
    has_table_ = true;
    // The list may be separated by spaces, commas or both, so a plugin path cannot contain either.
    StringList paths(plugin_list.c_str(), " ,");
    paths.rewind();
    while (const char* path = paths.next()) {
        // Uses multifile_enabled_ to decide whether a plugin's schemes are entered, so that flag
        // has to be read from the configuration before this loop.
        queryPluginCapabilities(errors, path);
        if (!plugin_table_.empty()) {
            plugins_supported_ = true;
        } else {
            dprintf(D_ALWAYS, "FILETRANSFER: failed to add plugin \"%s\" because: %s\n", path,
                    errors.joinedText().c_str());
            errors.pushEntryf(kSubsystem, kErrorCode, "\"%s -lodax\" does not support any methods, ignoring", path);
        }
    }
}

// Runs the plugin with "-lodax" and reads its abilities as one attribute per line. Problems are
// logged and pushed to errors, and the plugin then adds no scheme, so the caller can go on with
// the next one.
void TransferPluginTable::queryPluginCapabilities(ErrorStack& errors, const std::string& plugin_path) {
    const PluginEnvironment environment("");
    FILE* output = start_plugin({plugin_path, "-lodax"}, environment, !plugins_run_with_root());
    if (output == nullptr) {
        dprintf(D_ALWAYS, "FILETRANSFER: Failed to execute %s, ignoring\n", plugin_path.c_str());
        errors.pushEntryf(kSubsystem, kErrorCode, "Failed to execute %s, ignoring", plugin_path.c_str());
        return;
    }
    compat_lodax::Lodax capabilities;
    std::string line;
    int lines = 0;
    while (next_output_line(output, line)) {
        ++lines;
        // One line that is not an attribute rejects the whole plugin, because its other answers
        // cannot be relied on either.
        if (!capabilities.InsertAttrText(line)) {
            dprintf(D_ALWAYS, "FILETRANSFER: Failed to insert \"%s\" into Lodax, ignoring invalid plugin\n",
                    line.c_str());
            // Needed on this early way out as well, to close the pipe and collect the child.
            my_pclose_wait(output);
            errors.pushEntryf(kSubsystem, kErrorCode, "Received invalid input '%s', ignoring", line.c_str());
            return;
        }
    }
    my_pclose_wait(output);
    if (lines == 0) {
        dprintf(D_ALWAYS, "FILETRANSFER: \"%s -lodax\" did not produce any output, ignoring\n", plugin_path.c_str());
        errors.pushEntryf(kSubsystem, kErrorCode, "\"%s -lodax\" did not produce any output, ignoring",
                          plugin_path.c_str());
    }
    bool multiple = false;
    // Stored only when the plugin states it; isMultiFilePlugin takes a plugin with no entry as one
    // that handles single files.
    if (capabilities.LookupBoolValue("MultipleFileSupport", multiple)) multifile_plugins_[plugin_path] = multiple;
    std::string methods;
    // A plugin for lists gets no schemes while lists are switched off: with multifile_enabled_
    // false and multiple true the test fails, so its URLs find no plugin. A single-file plugin
    // passes either way.
    if ((multifile_enabled_ || !multiple) && capabilities.LookupString("SupportedMethods", methods)) {
        insertPluginMappings(methods, plugin_path);
    }
}

void TransferPluginTable::insertPluginMappings(const std::string& methods, const std::string& plugin_path) {
    StringList schemes(methods.c_str(), " ,");
    schemes.rewind();
    while (const char* scheme = schemes.next()) {
        dprintf(D_FULLDEBUG, "FILETRANSFER: protocol \"%s\" handled by \"%s\"\n", scheme, plugin_path.c_str());
        // A scheme named by two plugins goes to the one listed later, as this replaces the earlier
        // entry.
        plugin_table_[scheme] = plugin_path;
    }
}

std::string TransferPluginTable::supportedMethods() const {
    std::vector<std::string> schemes;
    for (const auto& entry : plugin_table_) schemes.push_back(entry.first);
    std::string out;
    join_strings(schemes, ",", out);
    return out;
}

bool TransferPluginTable::isMultiFilePlugin(const std::string& plugin_path) const {
    // Looked up with find, so that asking about an unknown path adds no entry.
    auto found = multifile_plugins_.find(plugin_path);
    return found != multifile_plugins_.end() && found->second;
}

// A destination that is a URL means an upload, and its scheme then picks the plugin; otherwise the
// source decides. The result refers to one of the arguments, so it must not outlive them.
const std::string& TransferPluginTable::decidingUrl(const std::string& source, const std::string& destination) {
    if (url_scheme_end(destination.c_str()) != nullptr) {
        dprintf(D_FULLDEBUG, "FILETRANSFER: using destination to determine plugin type: %s\n",
                shown(destination).c_str());
        return destination;
    }
    dprintf(D_FULLDEBUG, "FILETRANSFER: using source to determine plugin type: %s\n", shown(source).c_str());
    return source;
}

std::string TransferPluginTable::pluginForUrl(ErrorStack& errors, const std::string& source,
                                              const std::string& destination) const {
    const std::string& url = decidingUrl(source, destination);
    const std::string scheme = url.substr(0, url.find(':'));
    auto found = plugin_table_.find(scheme);
    if (found == plugin_table_.end()) {
        errors.pushEntryf(kSubsystem, kErrorCode, "FILETRANSFER: plugin for type %s not found!", scheme.c_str());
        dprintf(D_FULLDEBUG, "FILETRANSFER: plugin for type %s not found!\n", scheme.c_str());
        return std::string();
    }
    return found->second;
}

// Runs the plugin once for one file. The plugin's output lines are added to stats, which stays
// filled on a failure too, so the caller can look at what the plugin reported.
int TransferPluginTable::InvokeFileTransferPlugin(ErrorStack& errors, const std::string& source,
                                                  const std::string& destination, compat_lodax::Lodax& stats,
                                                  const std::string& proxy_path) const {
    if (!has_table_) {
        dprintf(D_FULLDEBUG, "FILETRANSFER: No plugin table defined! (request was %s)\n", shown(source).c_str());
        errors.pushEntryf(kSubsystem, kErrorCode, "No plugin table defined (request was %s)", shown(source).c_str());
        return kPluginRunFailed;
    }
    const std::string& url = decidingUrl(source, destination);
    const size_t colon = url.find(':');
    // find returns npos here for a plain path, and the check keeps that from being used as a
    // scheme length.
    if (colon == std::string::npos) {
        errors.pushEntryf(kSubsystem, kErrorCode, "Specified URL does not contain a ':' (%s)", shown(url).c_str());
        return kPluginRunFailed;
    }
    const std::string scheme = url.substr(0, colon);
    auto found = plugin_table_.find(scheme);
    if (found == plugin_table_.end()) {
        errors.pushEntryf(kSubsystem, kErrorCode, "FILETRANSFER: plugin for type %s not found!", scheme.c_str());
        dprintf(D_FULLDEBUG, "FILETRANSFER: plugin for type %s not found!\n", scheme.c_str());
        return kPluginRunFailed;
    }
    const std::string& plugin = found->second;
    const PluginEnvironment environment(proxy_path);
    dprintf(D_FULLDEBUG, "FILETRANSFER: invoking: %s %s %s\n", plugin.c_str(), shown(source).c_str(),
            shown(destination).c_str());
    FILE* output = start_plugin({plugin, source, destination}, environment, !plugins_run_with_root());
    if (output == nullptr) {
        // Copied before any logging, which may itself change errno.
        const int error = errno;
        dprintf(D_ALWAYS, "FILETRANSFER: Failed to execute %s: %s\n", plugin.c_str(), std::strerror(error));
        errors.pushEntryf(kSubsystem, kErrorCode, "Failed to execute %s: %s", plugin.c_str(), std::strerror(error));
        return kPluginRunFailed;
    }
    std::string line;
    // Read to the end before waiting: a plugin whose pipe is full would block, and the wait would
    // then not return.
    while (next_output_line(output, line)) {
        // Unlike in the capabilities query, a bad line is only logged. The exit status decides the
        // outcome, and a stray line of output should not undo a finished transfer.
        if (!stats.InsertAttrText(line)) {
            dprintf(D_ALWAYS, "FILETRANSFER: error importing statistic %s\n", shown(line).c_str());
        }
    }
    const int status = my_pclose_wait(output);
    dprintf(D_ALWAYS, "FILETRANSFER: plugin %s returned %i\n", plugin.c_str(), status);
    log_root_loader_failure(status);
    if (status == 0) return kPluginRunSucceeded;
    // Uses the statistics read above, so the error entry can carry the plugin's own words.
    push_plugin_failure(errors, status, plugin, stats);
    return kPluginRunFailed;
}

// Runs the plugin once for a whole list: the batch goes in through one file and a record per
// transfer comes back through another. Success needs an exit status of 0, no record that reports
// failure, and exactly one successful record for each URL requested.
int TransferPluginTable::InvokeMultipleFileTransferPlugin(ErrorStack& errors, const compat_lodax::Lodax& job,
                                                          const std::string& plugin_path, const std::string& batch_text,
                                                          const std::string& proxy_path) const {
    if (!has_table_) {
        dprintf(D_FULLDEBUG, "FILETRANSFER: No plugin table defined! (requesting multi-file transfer)\n");
        errors.pushEntry(kSubsystem, kErrorCode, "No plugin table defined (requesting multi-file transfer)");
        return kPluginRunFailed;
    }
    const PluginEnvironment environment(proxy_path);
    std::string iwd;
    if (!job.LookupString("Iwd", iwd)) {
        dprintf(D_ALWAYS, "FILETRANSFER InvokeMultipleFileTransferPlugin: Job Ad did not have an IWD! Aborting.\n");
        // A return value of its own lets the caller tell a job record without "Iwd" from a failed
        // run. The directory is needed because the batch files are created there.
        return kPluginRunNoIwd;
    }
    // Must live until the results are read, because its destructor removes the output file.
    BatchFiles files;
    std::string error;
    if (!files.create(iwd, plugin_path, batch_text, error)) {
        dprintf(D_ALWAYS, "FILETRANSFER: multifile transfer plugin %s not run: %s\n", plugin_path.c_str(),
                error.c_str());
        errors.pushEntryf(kSubsystem, kErrorCode, "multifile transfer plugin %s not run: %s", plugin_path.c_str(),
                          error.c_str());
        return kPluginRunFailed;
    }

    dprintf(D_ALWAYS, "FILETRANSFER: invoking: %s \n", plugin_path.c_str());
    FILE* output = start_plugin({plugin_path, "-infile", files.input, "-outfile", files.output}, environment,
                                !plugins_run_with_root());
    if (output == nullptr) {
        dprintf(D_ALWAYS, "FILETRANSFER: failed to invoke multifile transfer plugin %s, aborting\n",
                plugin_path.c_str());
        errors.pushEntryf(kSubsystem, kErrorCode, "failed to invoke multifile transfer plugin %s", plugin_path.c_str());
        return kPluginRunFailed;
    }
    std::string line;
    // The printed text is thrown away, as the results come in the output file. It still has to be
    // read, or a talkative plugin would block on a full pipe.
    while (next_output_line(output, line)) {
    }
    const int status = my_pclose_wait(output);
    // A negative value is not an exit code, so the output file is not read and no per-file results
    // are taken from it.
    if (status < 0) {
        dprintf(D_ALWAYS,
                "FILETRANSFER: plugin %s returned a negative status code (%d). Something is very wrong, aborting.\n",
                plugin_path.c_str(), status);
        errors.pushEntryf(kSubsystem, kErrorCode, "multifile transfer plugin %s ended abnormally (%d)",
                          plugin_path.c_str(), status);
        return kPluginRunFailed;
    }
    dprintf(D_ALWAYS, "FILETRANSFER: plugin %s returned %i (%s)\n", plugin_path.c_str(), status, std::strerror(status));
    log_root_loader_failure(status);

    // O_NOFOLLOW makes the open fail if the plugin has put a symbolic link in place of the output
    // file, so no file elsewhere is read as its results.
    const int fd = ::open(files.output.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* results = fd < 0 ? nullptr : ::fdopen(fd, "r");
    if (results == nullptr) {
        // When fdopen fails it does not take over the descriptor, which is then closed here.
        if (fd >= 0) ::close(fd);
        dprintf(D_ALWAYS, "FILETRANSFER: Unable to open webgrab output file %s.\n", files.output.c_str());
        return kPluginRunFailed;
    }
    AdFileReader reader;
    if (!reader.init(results, true, compat_lodax::RECORD_FILE_NEW)) {
        // After a failed init the stream still belongs to this method.
        std::fclose(results);
        dprintf(D_ALWAYS, "FILETRANSFER: Failed to iterate over file transfer output.\n");
        return kPluginRunFailed;
    }

    // Counts the successful records for each URL; failed ones are not entered.
    std::map<std::string, int> answers;
    // A non-zero exit settles the result as a failure, but the records are still read, so that
    // each file's statistics and errors are kept.
    bool all_succeeded = status == 0;
    if (!all_succeeded) {
        errors.pushEntryf(kSubsystem, kErrorCode, "non-zero exit (%i) from %s", status, plugin_path.c_str());
    }
    compat_lodax::Lodax stats;
    while (reader.next(stats) > 0) {
        // Logged before the outcome is examined, so failed transfers reach the statistics log too.
        // The call also adds the job's attributes to stats.
        recordTransferStatistics(stats, job);
        // Starts as false, so a record without "TransferSuccess" counts as a failed transfer.
        bool success = false;
        stats.LookupBoolValue("TransferSuccess", success);
        if (!success) {
            push_plugin_failure(errors, status, plugin_path, stats);
            all_succeeded = false;
        } else {
            ++answers[text_attribute(stats, "TransferUrl")];
        }
    }
    // The plugin stops at its first failure: a URL it never reached has no
    // record and is not transferred.
    for (const std::string& url : requested_urls(batch_text)) {
        auto found = answers.find(url);
        const int count = found == answers.end() ? 0 : found->second;
        // If a, b and c were requested, a succeeded and the plugin stopped at b, the counts are 1,
        // 0 and 0: a passes, while b and c each get an error entry.
        if (count == 1) continue;
        all_succeeded = false;
        errors.pushEntryf(kSubsystem, kErrorCode, "%s from %s for %s",
                          count == 0 ? "no successful transfer" : "more than one transfer record", plugin_path.c_str(),
                          shown(url).c_str());
    }
    return all_succeeded ? kPluginRunSucceeded : kPluginRunFailed;
}

namespace {

// The statistics log FILE_TRANSFER_STATS_LOG names, empty for none; read
// again only after a configuration change, since a download records every
// file it receives.
const std::string& stats_log_path() {
    // Each thread has its own copy, so no lock is needed around it.
    thread_local ConfigMemo<std::string> memo;
    return memo.get([] {
        std::string path;
        param_get_string(path, "FILE_TRANSFER_STATS_LOG");
        return path;
    });
}

}  // namespace

// Adds the job's identity to stats and appends the record to the log. It returns 0 on each path,
// as trouble with the log is reported but must not fail a transfer.
int TransferPluginTable::recordTransferStatistics(compat_lodax::Lodax& stats, const compat_lodax::Lodax& job) const {
    // Held for the whole method, so the size check, the rotation and the write are done under the
    // same identity.
    VarkelPrivilege privilege;
    const std::string path = stats_log_path();
    // An empty path means the log is off; stats is then left without the job attributes.
    if (path.empty()) return 0;

    struct stat info;
    // The size is checked before the write, so the log can pass the limit by one entry before the
    // next call moves it away.
    if (::stat(path.c_str(), &info) == 0 && info.st_size > kTransferStatsLogRotateBytes) {
        const std::string old_path = path + ".old";
        // rename replaces an existing ".old", so one earlier log is kept. If it fails, the entry
        // is still appended to the current file.
        if (::rename(path.c_str(), old_path.c_str()) != 0) {
            dprintf(D_ALWAYS, "FileTransfer failed to rotate %s to %s\n", path.c_str(), old_path.c_str());
        }
    }

    // Stays -1 in the log when the job record has no such number.
    int cluster = -1;
    int proc = -1;
    job.LookupIntValue("ClusterId", cluster);
    job.LookupIntValue("ProcId", proc);
    stats.AssignValue("JobClusterId", cluster);
    stats.AssignValue("JobProcId", proc);
    std::string owner;
    if (job.LookupString("Owner", owner)) stats.AssignValue("JobOwner", owner.c_str());

    std::string body;
    formatAd(body, stats);
    // The "***" line separates this entry from the one before it. User information is taken out of
    // the URLs across the whole printed record.
    const std::string entry = "***\n" + shown(body);

    // With O_APPEND each write goes to the current end of the file, so several processes can share
    // the log without overwriting one another.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        dprintf(D_ALWAYS, "FILETRANSFER: failed to open statistics file %s with error %d (%s)\n", path.c_str(), error,
                std::strerror(error));
        return 0;
    }
    // The entry goes out in a single write, separator included, so that it is not mixed with
    // entries from other processes.
    const ssize_t written = ::write(fd, entry.data(), entry.size());
    if (written != static_cast<ssize_t>(entry.size())) {
        // A short write sets no errno, so EIO stands in for it in the message.
        const int error = written < 0 ? errno : EIO;
        dprintf(D_ALWAYS, "FILETRANSFER: failed to write to statistics file %s with error %d (%s)\n", path.c_str(),
                error, std::strerror(error));
    }
    ::close(fd);
    return 0;
}

// Adds one request to the text that later becomes the plugin's input file; callers build a batch
// by calling it once per file.
void TransferPluginTable::appendBatchRequest(std::string& batch_text, const std::string& url,
                                             const std::string& download_file_name) {
    compat_lodax::Lodax request;
    // requested_urls looks for this same attribute name when it checks the results, so the two
    // must change together.
    request.AssignValue("Url", url.c_str());
    request.AssignValue("DownloadFileName", download_file_name.c_str());
    lodax::LodaxUnParser printer;
    printer.Print(batch_text, &request);
}
