// FileTransfer: the transfer object and the engine slot (see the header).
#include "varkel_utils/transfer/file_transfer.h"

#include <mutex>
#include <utility>

#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

std::mutex g_engine_lock;

std::shared_ptr<FileTransferEngine>& installed_engine() {
    static std::shared_ptr<FileTransferEngine> engine;
    return engine;
}

std::shared_ptr<FileTransferEngine> current_engine() {
    std::lock_guard<std::mutex> guard(g_engine_lock);
    return installed_engine();
}

}  // namespace

FileTransferEngine::~FileTransferEngine() = default;

std::shared_ptr<FileTransferEngine> set_file_transfer_engine(std::shared_ptr<FileTransferEngine> engine) {
    std::lock_guard<std::mutex> guard(g_engine_lock);
    std::swap(installed_engine(), engine);
    return engine;
}

FileTransfer::FileTransfer() = default;

FileTransfer::~FileTransfer() {
    // Transfers here block their caller, so none is ever left running; the
    // mark only says one ended by unwinding.
    if (info_.in_progress) {
        dprintf(D_ALWAYS, "FileTransfer object destructor called during active transfer.  Cancelling transfer.\n");
    }
}

bool FileTransfer::fail(const std::string& text) {
    info_.success = false;
    info_.error_desc = text;
    dprintf(D_ALWAYS, "FileTransfer: %s\n", text.c_str());
    return false;
}

bool FileTransfer::SimpleInit(const compat_lodax::Lodax* job, bool, bool, ReliSock* sock, int, bool is_client_download,
                              bool is_spool_upload) {
    initialised_ = false;
    info_ = FileTransferInfo();
    if (!job || !sock) return fail("no job record or no connection to transfer on");
    engine_ = current_engine();
    if (!engine_) return fail("no file-transfer engine is available in this program");
    job_ = std::make_unique<compat_lodax::Lodax>(*job);
    plan_.job = job_.get();
    plan_.sock = sock;
    plan_.client_download = is_client_download;
    plan_.spool_upload = is_spool_upload;
    initialised_ = true;
    return true;
}

bool FileTransfer::InitDownloadFilenameRemaps(const compat_lodax::Lodax* job) {
    plan_.download_remaps.clear();
    if (!job) return false;
    std::string remaps;
    if (job->LookupString("TransferOutputRemaps", remaps)) plan_.download_remaps = remaps;
    return true;
}

void FileTransfer::rememberPeerVersion(const char* version) { plan_.peer_version = version ? version : ""; }

bool FileTransfer::ready(const char* what, bool blocking) {
    if (!initialised_) return fail(std::string(what) + " without a successful initialisation");
    if (!blocking) return fail(std::string(what) + ": only blocking transfers are supported here");
    return true;
}

bool FileTransfer::DownloadFiles(bool blocking) {
    if (!ready("DownloadFiles", blocking)) return false;
    info_ = FileTransferInfo();
    info_.type = 1;
    info_.in_progress = true;
    std::string error;
    const bool ok = engine_->download(plan_, info_.bytes, error);
    info_.in_progress = false;
    return ok ? true : fail(error);
}

bool FileTransfer::UploadFiles(bool blocking, bool final_transfer) {
    if (!ready("UploadFiles", blocking)) return false;
    info_ = FileTransferInfo();
    info_.type = 2;
    info_.in_progress = true;
    std::string error;
    const bool ok = engine_->upload(plan_, final_transfer, info_.bytes, error);
    info_.in_progress = false;
    return ok ? true : fail(error);
}
