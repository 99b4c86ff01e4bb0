// FileTransfer: moves one job's sandbox over an already connected stream,
// in one of two roles: a client fetching a job's output (download) or a
// client sending a job's input to the job-queue daemon's spool (upload).
//
// The object keeps what the caller tells it (the job record, the role, the
// download remaps, the peer's version) and hands the moving itself to the
// process's file-transfer engine, an interface this layer declares and the
// file-transfer machinery fills in.  Without an engine every transfer fails
// at its initialisation with a clear error, never silently.
//
// Invariants: a transfer runs only after a successful SimpleInit; the
// information record always holds the last failure's text (empty after a
// success); the object never owns the stream.
#ifndef VARKEL_UTILS_TRANSFER_FILE_TRANSFER_H
#define VARKEL_UTILS_TRANSFER_FILE_TRANSFER_H

#include <cstdint>
#include <memory>
#include <string>

class ReliSock;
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
    int xfer_status = 0;
    bool try_again = true;
    int hold_code = 0;
    int hold_subcode = 0;
    std::string error_desc;
    std::string spooled_files;
    std::string tcp_stats;
};

// What one transfer asks of the engine.
struct FileTransferPlan {
    const compat_lodax::Lodax* job = nullptr;
    ReliSock* sock = nullptr;
    bool client_download = false;
    bool spool_upload = false;
    // "name=destination" pairs separated by ';' (the job's output remaps).
    std::string download_remaps;
    // The peer's version marker text; empty when not told.
    std::string peer_version;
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

class FileTransfer {
public:
    FileTransfer();
    ~FileTransfer();
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // Prepares a transfer of the job's files on the connected socket.  The
    // two flags after the socket choose the role: a client download, or an
    // upload into the daemon's spool.  False, with the reason in the
    // information record, when there is no job, socket or engine.
    bool SimpleInit(const compat_lodax::Lodax* job, bool want_check_perms, bool is_server, ReliSock* sock,
                    int priv_state, bool is_client_download, bool is_spool_upload);
    // Reads the job's TransferOutputRemaps into the download remap list.
    bool InitDownloadFilenameRemaps(const compat_lodax::Lodax* job);
    void rememberPeerVersion(const char* version);
    // Blocking only: both run in the calling thread.
    bool DownloadFiles(bool blocking = true);
    bool UploadFiles(bool blocking = true, bool final_transfer = true);
    FileTransferInfo copyTransferInfo() const { return info_; }

private:
    bool fail(const std::string& text);
    bool ready(const char* what, bool blocking);

    std::unique_ptr<compat_lodax::Lodax> job_;
    std::shared_ptr<FileTransferEngine> engine_;
    FileTransferPlan plan_;
    FileTransferInfo info_;
    bool initialised_ = false;
};

#endif
