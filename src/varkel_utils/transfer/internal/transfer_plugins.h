// The transfer plugins of a file transfer: the table of URL schemes and the
// plugin programs that handle them (built by asking each configured plugin
// with "-lodax"), the run of a plugin for one URL or for a batch of URLs,
// and the statistics log into which every received file's record goes.
//
// A plugin is started from an argument vector with an explicit environment
// (never through a shell); the proxy path reaches it as X509_USER_PROXY in
// its own environment only.  Unless RUN_FILETRANSFER_PLUGINS_WITH_ROOT is
// set, a plugin started as root runs as the daemon's user.
//
// Invariants:
// - a URL reaches log lines, error texts and the statistics log without its
//   userinfo ("user:password@"); the plugin itself gets it whole;
// - a batch run's input and output files are made in the job's iwd under
//   names with 128 random bits, created exclusively without following a
//   link, mode 0600, and removed when the run ends, whatever its outcome;
// - a batch run succeeds only when the plugin exits with 0 and every
//   requested URL has exactly one statistics record, whose TransferSuccess
//   is true;
// - a plugin is always waited for before a call returns.
#ifndef VARKEL_UTILS_TRANSFER_TRANSFER_PLUGINS_H
#define VARKEL_UTILS_TRANSFER_TRANSFER_PLUGINS_H

#include <cstdint>
#include <map>
#include <string>

class ErrorStack;
namespace compat_lodax {
class Lodax;
}

// What InvokeFileTransferPlugin and InvokeMultipleFileTransferPlugin answer.
constexpr int kPluginRunSucceeded = 0;
constexpr int kPluginRunFailed = -4;
// A batch run for a job record without Iwd.
constexpr int kPluginRunNoIwd = 1;

// A statistics log past this size is renamed with ".old" before the next
// entry.
constexpr int64_t kTransferStatsLogRotateBytes = 5000000;

class TransferPluginTable {
public:
    TransferPluginTable() = default;

    // Builds the table from ENABLE_URL_TRANSFERS, FILETRANSFER_PLUGINS and
    // ENABLE_MULTIFILE_TRANSFER_PLUGINS; a plugin that cannot be queried
    // adds no schemes and leaves its reasons on the stack.
    void initializePlugins(ErrorStack& errors);
    // Runs "<plugin> -lodax" and registers the schemes it declares.
    void queryPluginCapabilities(ErrorStack& errors, const std::string& plugin_path);
    // Maps each scheme of the list (blanks or commas between) to the plugin;
    // a later mapping of a scheme replaces an earlier one.
    void insertPluginMappings(const std::string& methods, const std::string& plugin_path);

    // The schemes joined by ",", empty without a table.
    std::string supportedMethods() const;
    // The plugin for the destination when it is a URL, else for the source;
    // empty (with an entry on the stack) when no plugin handles it.
    std::string pluginForUrl(ErrorStack& errors, const std::string& source, const std::string& destination) const;

    // Runs the plugin of the URL with the arguments source and destination,
    // inserting each line it prints into `stats`.  kPluginRunSucceeded, or
    // kPluginRunFailed with an entry on the stack.
    int InvokeFileTransferPlugin(ErrorStack& errors, const std::string& source, const std::string& destination,
                                 compat_lodax::Lodax& stats, const std::string& proxy_path) const;
    // Runs the plugin once for the batch (records made by
    // appendBatchRequest), records every statistics record it writes back
    // (recordTransferStatistics) and answers kPluginRunSucceeded,
    // kPluginRunFailed (reasons on the stack) or kPluginRunNoIwd.
    int InvokeMultipleFileTransferPlugin(ErrorStack& errors, const compat_lodax::Lodax& job,
                                         const std::string& plugin_path, const std::string& batch_text,
                                         const std::string& proxy_path) const;
    // Appends the statistics record, with the job's ids and owner, to the
    // log FILE_TRANSFER_STATS_LOG names, rotating a log grown past
    // kTransferStatsLogRotateBytes first.  Failures are logged only; 0.
    int recordTransferStatistics(compat_lodax::Lodax& stats, const compat_lodax::Lodax& job) const;

    // Adds one request {Url, DownloadFileName} to a batch text.
    static void appendBatchRequest(std::string& batch_text, const std::string& url,
                                   const std::string& download_file_name);

    bool pluginsSupported() const { return plugins_supported_; }
    bool hasTable() const { return has_table_; }
    bool multiFilePluginsEnabled() const { return multifile_enabled_; }
    // Whether the plugin declared that it takes a list of URLs.
    bool isMultiFilePlugin(const std::string& plugin_path) const;

private:
    // The URL that decides the plugin (the destination when it is a URL),
    // with its log line.
    static const std::string& decidingUrl(const std::string& source, const std::string& destination);

    bool has_table_ = false;
    bool plugins_supported_ = false;
    bool multifile_enabled_ = false;
    std::map<std::string, std::string> plugin_table_;
    std::map<std::string, bool> multifile_plugins_;
};

#endif
