// FileTransfer: one job's sandbox (input files, executable, output files,
// proxy credential, URLs) moved between two machines over one stream.  One
// side uploads, the other downloads.  A client is set up on the caller's
// connected socket (SimpleInit); a server publishes a transfer key and its
// address in the job record and answers the client through the daemon
// framework.
//
// The object keeps what the job record says (the lists, the remaps, the
// standard streams, the spool directories), learns what the peer understands
// from its version, and moves the files with the item stream of
// transfer_upload.cpp and transfer_download.cpp; a
// file-transfer engine installed in the process (set_file_transfer_engine, a
// seam for tests) takes precedence over it.
//
// Invariants: a transfer runs only after a successful initialisation; a
// later SimpleInit only replaces the held record; the transfer information
// holds the last failure's text; the object never owns the caller's socket;
// the transfer key is never logged whole.
#ifndef VARKEL_UTILS_TRANSFER_FILE_TRANSFER_H
#define VARKEL_UTILS_TRANSFER_FILE_TRANSFER_H

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "varkel_daemon_core.v6/service.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/transfer/internal/transfer_plugins.h"
#include "varkel_utils/transfer/transfer_queue_gate.h"
#include "varkel_utils/identity/uids.h"

class DesiredPrivScope;
class ReliSock;
class Stream;
class StringList;
class VersionStamp;
class perm;
namespace compat_lodax {
class Lodax;
}

// The outcome of a transfer, as copyTransferInfo hands it out.
struct FileTransferInfo {
    int64_t bytes = 0;
    int64_t duration = 0;
    int type = 0;  // 0 none, 1 download, 2 upload
    bool success = true;
    bool in_progress = false;
    int xfer_status = 0;  // 0 none, 1 queued, 2 active, 3 done
    bool try_again = true;
    int hold_code = 0;
    int hold_subcode = 0;
    std::string error_desc;
    std::string spooled_files;
    std::string tcp_stats;
};

class FileTransfer;

// What one transfer asks of the engine.
struct FileTransferPlan {
    const compat_lodax::Lodax* job = nullptr;
    ReliSock* sock = nullptr;
    bool client_download = false;
    bool spool_upload = false;
    // The files the upload sends (null: none chosen).
    const StringList* files_to_send = nullptr;
    std::string iwd;
    // "name=destination" pairs separated by ';' (the job's output remaps).
    std::string download_remaps;
    // The peer's version marker text; empty when not told.
    std::string peer_version;
    // -1: no limit.
    int64_t max_upload_bytes = -1;
    int64_t max_download_bytes = -1;
    // The transfer's result record: an engine may set its try-again flag,
    // hold code and subcode and spooled-files text (the drivers set the
    // rest).
    FileTransferInfo* report = nullptr;
    // The transfer itself, for its status changes (updateTransferStatus).
    FileTransfer* transfer = nullptr;
};

// The machinery that moves the files; installed once per process.
class FileTransferEngine {
public:
    virtual ~FileTransferEngine();
    // Each answers true, or false with `error` set; `bytes` is what moved.
    virtual bool download(const FileTransferPlan& plan, int64_t& bytes, std::string& error) = 0;
    virtual bool upload(const FileTransferPlan& plan, bool final_transfer, int64_t& bytes, std::string& error) = 0;
};

// Installs the engine (null removes it); answers the one it replaces.
std::shared_ptr<FileTransferEngine> set_file_transfer_engine(std::shared_ptr<FileTransferEngine> engine);
std::shared_ptr<FileTransferEngine> file_transfer_engine();

// One entry of an expanded transfer list: a name as listed, a path below a
// listed directory, or a URL, and the directory ("" for the top one) it
// goes to on the other side.
struct TransferItem {
    std::string src_name;
    std::string dest_dir;
    bool is_directory = false;
    bool is_symlink = false;
    bool is_domain_socket = false;
    int mode = 0;
    int64_t size = 0;
};
using TransferList = std::vector<TransferItem>;

// The longest string a fixed-size lookup of SimpleInit takes (Iwd, file
// names); a longer one fails the initialisation rather than being cut.
constexpr size_t kFileTransferMaxPathText = 10239;

class FileTransfer;
// Told when a transfer ends (and on each status change when asked for).
using FileTransferHandler = int (*)(FileTransfer*);
using FileTransferHandlerMethod = int (Service::*)(FileTransfer*);

class FileTransfer : public Service {
public:
    using TransferInfo = FileTransferInfo;

    FileTransfer();
    ~FileTransfer() override;
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // Sets the object up from the job record on the caller's socket; 1, or 0
    // with a log line.  A second call only replaces the held record.
    int SimpleInit(const compat_lodax::Lodax* job, bool want_check_perms, bool is_server, ReliSock* sock,
                   priv_state priv, bool use_file_catalog = true, bool is_spool = false);
    // The daemon-framework set-up of a server (which makes the transfer key
    // and publishes TransferKey and TransferSocket, and TransferIntermediate
    // when it found changed files, in `job`) or of a client whose record
    // carries TransferKey; 1, or 0 with a log line.
    int Init(compat_lodax::Lodax* job, bool want_check_perms, priv_state priv, bool use_file_catalog = true);
    // Rebuilds the download remaps from TransferOutputRemaps (and, for a
    // client, the user log's place); always 1.
    int InitDownloadFilenameRemaps(const compat_lodax::Lodax* job);
    // One rule, its fields escaped as the rule syntax needs; false (nothing
    // added) for a name the syntax cannot carry unchanged.
    bool addDownloadFilenameRemap(const char* source_name, const char* target_path);
    void addDownloadFilenameRemaps(const char* rules);
    void rememberPeerVersion(const char* version);
    void applyPeerVersion(const VersionStamp& peer);

    void setSecuritySession(const char* session_id);
    void setTransferQueueContact(const char* contact);
    bool setServerContact(const char* key, const char* address);
    static bool setServerBlocking(bool block);
    static bool serverShouldBlock();
    bool addExceptionFile(const char* name);
    bool addOutputFile(const char* name);
    const compat_lodax::Lodax* getJobAd() const { return job_.get(); }
    // Kills an active transfer and withdraws the transfer key.
    void stopServer();

    // The client entries: the caller's socket (SimpleInit) or a new
    // connection to the server that carries the key.  1 on success (a
    // threaded transfer: started), 0 with the reason in the transfer info.
    int DownloadFiles(bool blocking = true);
    int UploadFiles(bool blocking = true, bool final_transfer = true);
    // One transfer on the stream: at once, or in a worker thread whose end
    // the status pipe and the reaper report (daemon framework only).
    int Upload(ReliSock* sock, bool blocking);
    int Download(ReliSock* sock, bool blocking);
    // Worker bodies: `arg` holds the object's address; 1 success, 0 failure.
    static int UploadThread(void* arg, Stream* stream);
    static int DownloadThread(void* arg, Stream* stream);
    int TransferPipeHandler(int pipe_end);
    // The process's reaper of transfer threads; 0 for an unknown id.
    static int Reaper(Service* unused, int thread_id, int exit_status);
    // The server's handler of 61000 and 61001.
    static int HandleCommands(Service* unused, int command, Stream* stream);
    // Moves a committed download from the temporary spool directory into
    // the spool directory (server side).
    void CommitFiles();
    // Removes the files of the directory (the spool directory by default)
    // that the next final upload would not send.
    void removeUnlistedSpoolFiles(const char* directory = nullptr);
    int killActiveTransfer();
    int suspendTransfer();
    int resumeTransfer();
    void notifyClient();
    void saveTransferInfo(bool success, bool try_again, int hold_code, int hold_subcode, const char* text);
    void updateTransferStatus(int status);
    bool writeStatusToPipe(int64_t total_bytes);
    bool readTransferPipeMessage();
    static double preciseNow();
    FileTransferInfo copyTransferInfo() const { return info_; }
    bool isTransferActive() const { return active_transfer_ != -1; }
    // The worker running the current transfer; -1 when none.
    int activeTransferId() const { return active_transfer_; }
    void RegisterCallback(FileTransferHandler handler, bool want_status_updates = false);
    void RegisterCallback(FileTransferHandlerMethod handler, Service* handler_object, bool want_status_updates = false);
    // The text of the transfer key for log lines (never the whole key).
    std::string transferKeyForLog() const;
    const std::string& transferSocketAddress() const { return transfer_sock_; }
    float bytesSent() const { return bytes_sent_; }
    float bytesReceived() const { return bytes_received_; }

    // The process-wide key and thread tables and registrations back to
    // their start state (tests; no object may be alive); the number of keys
    // served now.
    static void resetProcessState();
    static size_t transferKeyCount();

    // The transfer input list expansion of the submit engine (one
    // expansion, see input_list_expansion.h).
    static bool expandInputFileList(const char* input, const char* iwd, std::string& out, std::string& error);
    static bool expandInputFileListInAd(compat_lodax::Lodax& record, std::string& error);

    // Expands the list (null: nothing) into items, the proxy first; false
    // when an entry could not be expanded (the others still are).
    bool expandTransferList(const StringList* list, TransferList& items) const;
    // Appends the item for name and, for a directory, its entries down to
    // depth levels (-1: all).  A trailing separator sends a directory's
    // entries to dest_dir itself; a link to a directory stays one item.
    static bool expandTransferItem(const char* name, const char* dest_dir, const char* iwd, int depth,
                                   TransferList& items);

    // The state of a directory after a download: each file's time and size,
    // or with a spool time that time and size -1.
    struct CatalogEntry {
        int64_t modification_time = 0;
        int64_t size = 0;
    };
    using FileCatalog = std::map<std::string, CatalogEntry>;
    // Rebuilds the catalog (the object's, of the iwd, by default); empty when
    // the object does not use one.
    bool buildFileCatalog(int64_t spool_time = 0, const char* directory = nullptr, FileCatalog* catalog = nullptr);
    bool lookupInFileCatalog(const char* name, int64_t* modification_time, int64_t* size) const;
    // Chooses what an upload without an explicit output list sends: the new
    // and changed files of the working directory, and listed outputs.
    void computeFilesToSend();
    const StringList* filesToSend() const { return files_to_send_; }

    // What initialisation found, for the drivers and their callers.
    const StringList* inputFiles() const { return input_files_.get(); }
    const StringList* outputFiles() const { return output_files_.get(); }
    const StringList* exceptionFiles() const { return exception_files_.get(); }
    const std::string& downloadFilenameRemaps() const { return download_remaps_; }
    const std::string& spoolDirectory() const { return spool_space_; }
    const std::string& tmpSpoolDirectory() const { return tmp_spool_space_; }
    const std::string& executable() const { return exec_file_; }
    bool uploadChangedFiles() const { return upload_changed_files_; }
    bool isServer() const { return user_is_server_; }
    int64_t maxDownloadBytes() const { return max_download_bytes_; }

    // The peer's capabilities, from its version.
    bool peerDoesPermissions() const { return peer_does_permissions_; }
    bool peerTakesDelegatedProxy() const { return peer_takes_delegated_proxy_; }

    // Transfer plugins: the object's plugin table (transfer_plugins.h),
    // made by SimpleInit; the job record goes with the calls that need it.
    void initializePlugins(ErrorStack& errors);
    void queryPluginCapabilities(ErrorStack& errors, const std::string& plugin_path) {
        plugins_.queryPluginCapabilities(errors, plugin_path);
    }
    void insertPluginMappings(const std::string& methods, const std::string& plugin_path) {
        plugins_.insertPluginMappings(methods, plugin_path);
    }
    std::string supportedMethods() const { return plugins_.supportedMethods(); }
    std::string pluginForUrl(ErrorStack& errors, const std::string& source, const std::string& destination) const {
        return plugins_.pluginForUrl(errors, source, destination);
    }
    int InvokeFileTransferPlugin(ErrorStack& errors, const std::string& source, const std::string& destination,
                                 compat_lodax::Lodax& stats, const std::string& proxy_path) const {
        return plugins_.InvokeFileTransferPlugin(errors, source, destination, stats, proxy_path);
    }
    int InvokeMultipleFileTransferPlugin(ErrorStack& errors, const std::string& plugin_path,
                                         const std::string& batch_text, const std::string& proxy_path) const;
    int recordTransferStatistics(compat_lodax::Lodax& stats) const;
    bool pluginsSupported() const { return plugins_supported_; }
    bool peerSendsTransferAck() const { return peer_sends_transfer_ack_; }
    bool peerDoesGoAhead() const { return peer_does_go_ahead_; }
    bool peerUnderstandsDirectories() const { return peer_understands_directories_; }
    bool peerSendsTransferInfo() const { return peer_sends_transfer_info_; }
    bool sendsUserLog() const { return send_user_log_; }

    // The go-ahead exchange before an item's payload and the acknowledgement
    // after the end of the list (transfer_go_ahead.cpp).  The granting side
    // takes a slot from `queue` and tells the waiting side; a grant for all
    // further files sets *go_ahead_always.  Each false leaves the reason in
    // the transfer information.
    bool ObtainAndSendTransferGoAhead(TransferQueueGate& queue, bool downloading, Stream* stream, int64_t sandbox_size,
                                      const char* full_fname, bool* go_ahead_always);
    bool DoReceiveTransferGoAhead(Stream* stream, const char* fname, bool downloading, bool* go_ahead_always,
                                  int64_t* peer_max_transfer_bytes, bool& try_again, int& hold_code, int& hold_subcode,
                                  std::string& error_desc, int alive_interval);
    bool awaitPeerGoAhead(Stream* stream, const char* fname, bool downloading, bool* go_ahead_always,
                          int64_t* peer_max_transfer_bytes);
    void SendTransferAck(Stream* stream, bool success, bool try_again, int hold_code, int hold_subcode,
                         const char* hold_reason);
    void receiveTransferAck(Stream* stream, bool& success, bool& try_again, int& hold_code, int& hold_subcode,
                            std::string& error_desc);
    // The user the transfer queue accounts this transfer to; empty when
    // TRANSFER_QUEUE_USER_EXPR gives no string.
    std::string transferQueueUser() const;
    // The waiting side's alive interval: the client socket timeout, at
    // least 300 seconds.
    int goAheadAliveInterval() const;
    void setClientSockTimeout(int seconds) { client_sock_timeout_ = seconds; }

    // Whether a name the peer gave stays inside the sandbox: '/' and '\\'
    // both separate, and a leading separator or any ".." component is
    // illegal.
    static bool isLegalSandboxPath(const char* path, const char* sandbox);
    // When a delegated proxy of the job should expire (0: none), and when to
    // refresh one that expires then (0: never).
    static time_t desiredDelegationExpiration(const compat_lodax::Lodax* job);
    static time_t delegationRefreshTime(time_t expiration);

private:
    int fail(const std::string& text);
    // The steps of SimpleInit; false ends it with 0.
    struct InitState;
    bool readIwd();
    bool makeOwnerPermissions();
    bool listInputs(InitState& state, bool is_spool);
    bool readUserLogProxyAndDestination(InitState& state);
    void locateSpool(InitState& state);
    bool chooseExecutable(const InitState& state);
    bool listOutputs(const InitState& state);
    void finishSimpleInit(const InitState& state);
    void chooseFilesToSend();
    // The item stream on the stream (or the installed engine): 0 on
    // success, -1 on failure; `total_bytes` is what moved.
    int DoUpload(int64_t* total_bytes, ReliSock* sock);
    int DoDownload(int64_t* total_bytes, ReliSock* sock);
    // One run of each side, step by step.
    class UploadRun;
    class DownloadRun;
    // The common end of the sending side: end of the list and the
    // acknowledgements, the result record and the statistics line.
    int finishUpload(int64_t* total_bytes, int file_count, ReliSock* sock, DesiredPrivScope& priv, bool initial_crypto,
                     bool success, bool send_ack, bool read_ack, bool try_again, int hold_code, int hold_subcode,
                     const char* error_text, int exit_point);
    static bool hasEngine();
    int runEngine(bool download, int64_t* total_bytes, ReliSock* sock);
    int runTransfer(bool download, ReliSock* sock, bool blocking);
    int startThreaded(bool download, ReliSock* sock);
    // A new connection to the server with the command started and the key
    // sent; null (the transfer marked failed) otherwise.
    std::unique_ptr<ReliSock> connectToServer(int command, const char* caller, int start_timeout);
    bool sendTransferKey(ReliSock& sock);
    void closeStatusPipe();
    void cancelStatusPipe();
    void afterClientDownload();
    std::string spoolIntermediateFiles() const;

    std::unique_ptr<compat_lodax::Lodax> job_;
    std::unique_ptr<StringList> input_files_;
    std::unique_ptr<StringList> output_files_;
    std::unique_ptr<StringList> exception_files_;
    std::unique_ptr<StringList> encrypt_input_files_;
    std::unique_ptr<StringList> encrypt_output_files_;
    std::unique_ptr<StringList> dont_encrypt_input_files_;
    std::unique_ptr<StringList> dont_encrypt_output_files_;
    std::unique_ptr<StringList> intermediate_files_;
    // Non-owning: the lists the next upload uses.
    StringList* files_to_send_ = nullptr;
    StringList* encrypt_files_ = nullptr;
    StringList* dont_encrypt_files_ = nullptr;
    std::string intermediate_files_text_;
    std::unique_ptr<FileCatalog> file_catalog_;

    double upload_start_time_ = -1.0;
    double upload_end_time_ = -1.0;
    double download_start_time_ = -1.0;
    double download_end_time_ = -1.0;
    float bytes_sent_ = 0;
    float bytes_received_ = 0;

    bool peer_does_permissions_ = false;
    bool peer_takes_delegated_proxy_ = false;
    bool peer_sends_transfer_ack_ = false;
    bool peer_does_go_ahead_ = false;
    bool peer_understands_directories_ = false;
    bool peer_sends_transfer_info_ = false;
    bool send_user_log_ = false;

    std::string iwd_;
    std::string output_destination_;
    std::string exec_file_;
    std::string user_log_file_;
    std::string proxy_path_;
    // The proxy this side holds: the job's, or the one a download received.
    std::string local_proxy_name_;
    std::string stdout_path_;
    std::string stderr_path_;
    std::string transfer_sock_;
    std::string transfer_key_;
    std::string spool_space_;
    std::string tmp_spool_space_;
    std::string transfer_queue_contact_;
    std::string security_session_;
    std::string download_remaps_;
    std::string job_id_text_;
    std::string peer_version_;

    bool user_is_server_ = false;
    bool upload_changed_files_ = false;
    bool final_transfer_ = false;
    int64_t last_download_time_ = 0;
    bool use_file_catalog_ = true;
    priv_state desired_priv_state_ = PRIV_UNKNOWN;
    bool want_priv_change_ = false;
    int client_sock_timeout_ = 30;
    bool initialised_ = false;
    bool simple_init_ = true;
    ReliSock* simple_sock_ = nullptr;
    int64_t max_upload_bytes_ = -1;
    int64_t max_download_bytes_ = -1;
    std::unique_ptr<perm> perm_obj_;

    bool plugins_supported_ = false;
    TransferPluginTable plugins_;
    int active_transfer_ = -1;
    int64_t transfer_start_ = 0;
    int transfer_pipe_[2] = {-1, -1};
    bool pipe_registered_ = false;
    FileTransferHandler client_callback_ = nullptr;
    FileTransferHandlerMethod client_callback_method_ = nullptr;
    Service* client_callback_object_ = nullptr;
    bool wants_status_updates_ = false;

    FileTransferInfo info_;
};

#endif
