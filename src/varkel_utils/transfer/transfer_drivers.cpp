// The drivers of a FileTransfer: the daemon-framework set-up of server and
// key-carrying client (Init), the client entries that connect and send the
// transfer key, the blocking and threaded transfers with their status pipe
// and reaper, the server's command handler, the commit of a received
// download into the spool, and the process-wide key and thread tables.
//
// Invariants: at most one transfer of an object is active, and an active one
// is in the thread table under its worker id; the key table holds exactly
// the keys of live server objects (it is deleted when it empties); the key
// is never logged whole; a pipe end is registered with the framework at
// most once and cancelled before it is closed.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/access/directory.h"
#include "varkel_utils/access/perm.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/security/permission_level.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/command_table.h"
#include "varkel_utils/transfer/internal/desired_priv.h"
#include "varkel_utils/transfer/file_transfer.h"
#include "varkel_utils/transfer/spooled_job_files.h"
#include "varkel_utils/transfer/internal/transfer_key.h"
#include "varkel_utils/transfer/internal/transfer_protocol.h"

namespace {

// The state every FileTransfer of the process shares.  Only the thread
// that runs the daemon framework touches it.
struct ProcessTables {
    // Maps a transfer key to the server object that made it; HandleCommands looks up the caller's
    // key here. The pointers are not owned, so an object must leave the table before it dies,
    // which stopServer sees to from the destructor.
    std::unique_ptr<std::map<std::string, FileTransfer*>> keys;
    // Maps a worker id to the object whose transfer it runs, so that the static Reaper can get
    // from an id back to an object. An entry is added by startThreaded and removed by Reaper or
    // killActiveTransfer, whichever comes first.
    std::unique_ptr<std::map<int, FileTransfer*>> threads;
    // Makes the two command handlers and the reaper a once-per-process registration, however many
    // objects run Init.
    bool commands_registered = false;
    int reaper_id = -1;
};

// A function-local static is built on first use, so the tables do not depend on the order in which
// static objects of other files are initialised.
ProcessTables& tables() {
    static ProcessTables state;
    return state;
}

// Pipe messages: a status change, then the final report.
constexpr unsigned char kStatusMessage = 0;
constexpr unsigned char kFinalReport = 1;
// Set by readTransferPipeMessage itself when it meets a final report; Reaper's reading loop stops
// on it.
constexpr int kXferStatusDone = 3;
constexpr unsigned int kPipeBufferSize = 4096;
constexpr int kInvalidKeyPauseMs = 5000;
constexpr int kCatalogPauseMs = 1000;
using transfer_protocol::kCommitMarker;

int64_t now_seconds() { return clock_services().now(); }

// Exit codes of the system's exception class (the top two bits set).
bool is_system_exception(int status) { return (static_cast<uint32_t>(status) & 0xC0000000u) == 0xC0000000u; }

// Writes all of the bytes to a framework pipe end.
bool write_pipe(int end, const void* data, size_t size) {
    // One call must take the whole message; a short count is reported as a failure and is not
    // continued, unlike the loop in read_pipe.
    return daemon_core_instance->Write_Pipe(end, data, static_cast<int>(size)) == static_cast<int>(size);
}

// Reads exactly `size` bytes from a framework pipe end (a pipe may hand a
// message over in pieces); false at its end or on an error.
bool read_pipe(int end, void* data, size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const int n = daemon_core_instance->Read_Pipe(end, at, static_cast<int>(size));
        if (n <= 0) {
            // A closed pipe is no system error, so errno is cleared here; otherwise the failure
            // text in readTransferPipeMessage would name some older, unrelated error.
            if (n == 0) errno = 0;
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A text as the final report carries it: its length with the NUL (0 for
// none), then the bytes.
void append_report_text(std::string& message, const std::string& text) {
    // The length counts the NUL: "abc" goes out as the length 4 and then four bytes, while an
    // empty text is the length 0 with no bytes after it.
    const int length = text.empty() ? 0 : static_cast<int>(text.size()) + 1;
    message.append(reinterpret_cast<const char*>(&length), sizeof length);
    if (length) message.append(text.c_str(), static_cast<size_t>(length));
}

// The longest text a final report may carry; a longer length is damage.
constexpr int kMaxReportText = 1 << 20;

bool read_report_text(int end, std::string& text) {
    int length = 0;
    if (!read_pipe(end, &length, sizeof length)) return false;
    // The check comes before the allocation, because a negative length converted to size_t would
    // ask for a huge buffer.
    if (length < 0 || length > kMaxReportText) {
        errno = EINVAL;
        return false;
    }
    // The extra zero byte keeps the buffer terminated even if the sender's bytes hold no NUL, and
    // turns the length 0 into an empty text.
    std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
    if (length && !read_pipe(end, buffer.data(), static_cast<size_t>(length))) return false;
    text.assign(buffer.data());
    return true;
}

// The worker's argument is a small heap block holding the bytes of a FileTransfer pointer, not the
// object itself. startThreaded copies the pointer in with memcpy, and this takes it out the same
// way.
FileTransfer* object_of(void* arg) {
    FileTransfer* transfer = nullptr;
    std::memcpy(&transfer, arg, sizeof transfer);
    return transfer;
}

}  // namespace

// ---- process-wide tables

void FileTransfer::resetProcessState() {
    // Forgets the shared state without touching the objects the tables pointed to. Nothing is
    // unregistered with the framework here, and with commands_registered false again the next Init
    // registers the handlers and the reaper anew.
    ProcessTables& t = tables();
    t.keys.reset();
    t.threads.reset();
    t.commands_registered = false;
    t.reaper_id = -1;
    setServerBlocking(true);
    reset_transfer_key_counter();
}

size_t FileTransfer::transferKeyCount() { return tables().keys ? tables().keys->size() : 0; }

std::string FileTransfer::transferKeyForLog() const { return transfer_key_for_log(transfer_key_); }

// ---- construction, teardown

FileTransfer::FileTransfer() = default;

// The order matters: the worker is stopped while its pipe is still open, then the pipe is closed,
// and last the key leaves the table so that HandleCommands can no longer reach this object. The
// kill inside stopServer then finds nothing active and returns at once.
FileTransfer::~FileTransfer() {
    if (daemon_core_instance && active_transfer_ != -1) {
        dprintf(D_ALWAYS, "FileTransfer object destructor called during active transfer.  Cancelling transfer.\n");
        killActiveTransfer();
    }
    closeStatusPipe();
    stopServer();
}

// Only the read end, transfer_pipe_[0], is ever registered. The flag makes repeated calls harmless
// and also tells Reaper whether there may still be messages to read.
void FileTransfer::cancelStatusPipe() {
    if (!pipe_registered_) return;
    if (daemon_core_instance) daemon_core_instance->Cancel_Pipe(transfer_pipe_[0]);
    pipe_registered_ = false;
}

// Can be called at any point, also twice: an end that was never opened or is already closed holds
// -1 and is passed over.
void FileTransfer::closeStatusPipe() {
    cancelStatusPipe();
    for (int& end : transfer_pipe_) {
        if (end != -1 && daemon_core_instance) daemon_core_instance->Close_Pipe(end);
        end = -1;
    }
}

void FileTransfer::stopServer() {
    killActiveTransfer();
    ProcessTables& t = tables();
    if (!transfer_key_.empty() && t.keys) {
        const auto found = t.keys->find(transfer_key_);
        // The entry goes only if it points to this object. A client carries the same key as its
        // server, and if both live in one process, the client's teardown would otherwise remove
        // the server's entry and make its key unknown.
        if (found != t.keys->end() && found->second == this) t.keys->erase(found);
        if (t.keys->empty()) t.keys.reset();
    }
    // With the key gone, a second stopServer, such as the one in the destructor after an explicit
    // call, skips the table.
    transfer_key_.clear();
}

// ---- Init

int FileTransfer::Init(compat_lodax::Lodax* job, bool want_check_perms, priv_state priv, bool use_file_catalog) {
    VARKEL_ASSERT_AS(daemon_core_instance, "daemonCore");
    // A repeated Init counts as success and ignores its arguments, so the first job record and
    // settings stay in force.
    if (initialised_) return 1;
    if (!job) return fail("no job record to transfer the files of");
    dprintf(D_FULLDEBUG, "entering FileTransfer::Init\n");
    use_file_catalog_ = use_file_catalog;
    simple_init_ = false;

    ProcessTables& t = tables();
    if (!t.keys) t.keys = std::make_unique<std::map<std::string, FileTransfer*>>();
    if (active_transfer_ != -1) VARKEL_FATAL("FileTransfer::Init called during active transfer!");
    if (!t.threads) t.threads = std::make_unique<std::map<int, FileTransfer*>>();

    if (!t.commands_registered) {
        t.commands_registered = true;
        daemon_core_instance->Register_CommandHandler(FILETRANS_UPLOAD, "FILETRANS_UPLOAD",
                                                      &FileTransfer::HandleCommands, "FileTransfer::HandleCommands()",
                                                      nullptr, WRITE, D_COMMAND);
        daemon_core_instance->Register_CommandHandler(FILETRANS_DOWNLOAD, "FILETRANS_DOWNLOAD",
                                                      &FileTransfer::HandleCommands, "FileTransfer::HandleCommands()",
                                                      nullptr, WRITE, D_COMMAND);
        t.reaper_id = daemon_core_instance->Register_Reaper("FileTransfer::Reaper", &FileTransfer::Reaper,
                                                            "FileTransfer::Reaper()");
        if (t.reaper_id == 1) VARKEL_FATAL("FileTransfer::Reaper() can not be the default reaper!");
        // The key's random fields come from the cryptographic generator,
        // which needs no seed.
    }

    std::string key;
    // The job record decides the role. Without a TransferKey this object becomes the server, makes
    // a key and writes key and address into the record; an object later initialised from that
    // record finds the key and becomes the client.
    if (job->LookupString("TransferKey", key)) {
        user_is_server_ = false;
        transfer_key_ = key;
    } else {
        user_is_server_ = true;
        // The key is made before anything is written to the job record, so a failing generator
        // leaves the record without a TransferKey.
        if (!make_transfer_key(now_seconds(), key)) {
            dprintf(D_ALWAYS, "FileTransfer::Init: the random number generator failed; no transfer key\n");
            return 0;
        }
        transfer_key_ = key;
        job->AssignValue("TransferKey", key.c_str());
        const char* address = daemon_core_instance->CommandSinfulForPid(-1);
        VARKEL_ASSERT_AS(address, "mysocket");
        job->AssignValue("TransferSocket", address);
    }

    // SimpleInit runs as a server or client of the framework, not of a
    // caller's socket.
    if (!SimpleInit(job, want_check_perms, user_is_server_, nullptr, priv, use_file_catalog, false)) return 0;
    // Both roles read the address from the record: the server has just written it, the client
    // depends on having been given it. A record without one makes Init fail.
    std::string address;
    if (!job->LookupString("TransferSocket", address)) return 0;
    transfer_sock_ = address;

    // The commit runs before the comparison, so files of a completed download already lie in the
    // spool when spoolIntermediateFiles looks for changes. The resulting names travel to the
    // client in the job record.
    if (user_is_server_ && upload_changed_files_) {
        CommitFiles();
        const std::string changed = spoolIntermediateFiles();
        if (!changed.empty()) {
            job->AssignValue("TransferIntermediate", changed.c_str());
            dprintf(D_FULLDEBUG, "%s = \"%s\"\n", "TransferIntermediate", changed.c_str());
        }
    }
    if (!user_is_server_ && upload_changed_files_) {
        std::string text;
        if (job->LookupString("TransferIntermediate", text)) {
            intermediate_files_text_ = text;
            dprintf(D_FULLDEBUG, "%s = \"%s\"\n", "TransferIntermediate", text.c_str());
        } else {
            dprintf(D_FULLDEBUG, "%s = \"%s\"\n", "TransferIntermediate", "(none)");
        }
    }

    // The key enters the table only after the earlier steps have succeeded, so an Init that
    // returns 0 leaves no pointer to a half-prepared object for HandleCommands to find. The count
    // check turns a repeated key into a fatal error instead of letting two objects share one.
    if (user_is_server_) {
        if (t.keys->count(transfer_key_)) VARKEL_FATAL("FileTransfer: Duplicate TransferKeys!");
        if (!t.keys->emplace(transfer_key_, this).second) {
            dprintf(D_ALWAYS, "FileTransfer::Init failed to insert key in our table\n");
            return 0;
        }
    }
    initialised_ = true;
    return 1;
}

// The spool files that differ from the catalog (the server's files changed
// since the last download), comma-joined.
std::string FileTransfer::spoolIntermediateFiles() const {
    // A name is listed if it is missing from the catalog or differs from its entry there; without
    // a spool the answer is empty. The result, such as "a,b", goes into the job record as
    // TransferIntermediate.
    if (spool_space_.empty()) return "";
    std::string changed;
    Directory dir(spool_space_.c_str(), desired_priv_state_);
    while (const char* name = dir.NextEntry()) {
        if (!user_log_file_.empty() && strcasecmp(name, user_log_file_.c_str()) == 0) continue;
        const long long mtime = dir.GetModifyTime();
        const long long size = dir.GetFileSize();
        int64_t cat_time = 0, cat_size = 0;
        if (lookupInFileCatalog(name, &cat_time, &cat_size)) {
            // A catalog size of -1 means that only times can be compared, and then an equal or
            // older time counts as unchanged.
            if (cat_size == -1 && mtime <= cat_time) {
                dprintf(D_FULLDEBUG, "Not including file %s, t: %lld<=%lld, s: N/A\n", name, mtime,
                        static_cast<long long>(cat_time));
                continue;
            }
            // With a known size both values must match exactly. For an entry with time 100 and
            // size 20, a file with time 99 and size 20 is listed although it is older, since it is
            // not the file that was catalogued.
            if (cat_size != -1 && mtime == cat_time && size == cat_size) {
                dprintf(D_FULLDEBUG, "Not including file %s, t: %lld, s: %lld\n", name, mtime, size);
                continue;
            }
            dprintf(D_FULLDEBUG, "Including changed file %s, t: %lld, %lld, s: %lld, %lld\n", name, mtime,
                    static_cast<long long>(cat_time), size, static_cast<long long>(cat_size));
        }
        if (!changed.empty()) changed += ',';
        changed += name;
    }
    return changed;
}

// ---- client entries

bool FileTransfer::sendTransferKey(ReliSock& sock) {
    if (!sock.secret_is_protected()) {
        dprintf(D_ALWAYS, "FileTransfer: the stream to %s cannot encrypt; the transfer key goes in the clear\n",
                sock.peer_text());
    }
    // The order of key, then end of message, mirrors what HandleCommands reads, get_secret and
    // then end_of_message; a change on one side needs the same change on the other.
    sock.encode();
    return sock.put_protected(transfer_key_.c_str()) && sock.end_of_message();
}

// Returns a socket, owned by the caller, on which the command has been started and the key sent,
// ready for the transfer protocol. On failure it returns null and leaves the reason in info_,
// marked as worth trying again. The caller's name serves only the log.
std::unique_ptr<ReliSock> FileTransfer::connectToServer(int command, const char* caller, int start_timeout) {
    const char* address = transfer_sock_.empty() ? nullptr : transfer_sock_.c_str();
    auto sock = std::make_unique<ReliSock>();
    sock->timeout(client_sock_timeout_);
    if (is_debug_level_wanted(D_COMMAND)) {
        dprintf(D_COMMAND, "FileTransfer::%s(%s,...) making connection to %s\n", caller, command_name(command),
                address ? address : "NULL");
    }
    std::string text;
    if (!address || sock->connect(address, 0, false) != 1) {
        dprintf(D_ALWAYS, "FileTransfer: Unable to connect to server %s\n", address ? address : "NULL");
        string_printf(text, "FileTransfer: Unable to connecto to server %s", address ? address : "NULL");
        saveTransferInfo(false, true, 0, 0, text.c_str());
        return nullptr;
    }
    // Zero, as DownloadFiles passes, keeps the client timeout set above for the rest of the
    // exchange.
    if (start_timeout) sock->timeout(start_timeout);
    ErrorStack errstack;
    SecMan sec_man;
    const StartCommandOutcome outcome =
        sec_man.startCommand(command, sock.get(), false, &errstack, 0, nullptr, nullptr, false, nullptr,
                             security_session_.empty() ? nullptr : security_session_.c_str());
    if (outcome != StartCommandDone) {
        string_printf(text, "FileTransfer: Unable to start transfer with server %s: %s", address,
                      errstack.joinedText().c_str());
        saveTransferInfo(false, true, 0, 0, text.c_str());
        return nullptr;
    }
    if (!sendTransferKey(*sock)) {
        string_printf(text, "FileTransfer: Unable to start transfer with server %s", address);
        saveTransferInfo(false, true, 0, 0, text.c_str());
        return nullptr;
    }
    dprintf(D_FULLDEBUG, "FileTransfer::%s: sent TransKey=%s\n", caller, transferKeyForLog().c_str());
    return sock;
}

// The command names the server's side of the work: to upload, the client sends FILETRANS_DOWNLOAD,
// and the server answers by running Download. An object set up by Init as server may not call
// this, since it waits for the client's command; after a simple initialisation either side may.
int FileTransfer::UploadFiles(bool blocking, bool final_transfer) {
    dprintf(D_FULLDEBUG, "entering FileTransfer::UploadFiles (final_transfer=%d)\n", final_transfer ? 1 : 0);
    if (active_transfer_ != -1) VARKEL_FATAL("FileTransfer::UpLoadFiles called during active transfer!");
    if (!initialised_) return fail("UploadFiles without a successful initialisation");
    if (user_is_server_ && !simple_init_) return fail("FileTransfer: UploadFiles called on server side");

    // Older peers expect the user log among the inputs.
    if (!user_log_file_.empty() && send_user_log_ && simple_init_ && !is_null_file_name(user_log_file_.c_str()) &&
        !input_files_->containsNoCase(user_log_file_.c_str())) {
        // The containsNoCase test above also keeps the log from being added again when UploadFiles
        // runs a second time on the same object.
        input_files_->append(user_log_file_.c_str());
    }
    final_transfer_ = final_transfer;
    chooseFilesToSend();

    // After a simple initialisation the caller has supplied the socket, so there is no connection
    // to make and no key to send.
    if (simple_init_) {
        VARKEL_ASSERT_AS(simple_sock_, "simple_sock");
        return Upload(simple_sock_, blocking);
    }
    // Without a list to send the client reports success and never contacts the server. The simple
    // case above does not take this shortcut and starts the protocol anyway.
    if (!files_to_send_) return 1;
    std::unique_ptr<ReliSock> sock = connectToServer(FILETRANS_DOWNLOAD, "UploadFiles", client_sock_timeout_);
    if (!sock) return 0;
    return Upload(sock.get(), blocking);
}

// The counterpart of UploadFiles: the client sends FILETRANS_UPLOAD and receives what the server
// uploads. The result 1 means success for a blocking call, but only that the worker has started
// for a threaded one.
int FileTransfer::DownloadFiles(bool blocking) {
    dprintf(D_FULLDEBUG, "entering FileTransfer::DownloadFiles\n");
    if (active_transfer_ != -1) VARKEL_FATAL("FileTransfer::DownloadFiles called during active transfer!");
    if (!initialised_) return fail("DownloadFiles without a successful initialisation");
    int result = 0;
    if (simple_init_) {
        VARKEL_ASSERT_AS(simple_sock_, "simple_sock");
        result = Download(simple_sock_, blocking);
    } else {
        if (user_is_server_) return fail("FileTransfer: DownloadFiles called on server side");
        std::unique_ptr<ReliSock> sock = connectToServer(FILETRANS_UPLOAD, "DownloadFiles", 0);
        if (!sock) return 0;
        result = Download(sock.get(), blocking);
    }
    // The catalog may be built only once the files are in place. A threaded download has merely
    // begun at this point, so Reaper does this step for it when the worker ends.
    if (blocking && result && !simple_init_ && upload_changed_files_) afterClientDownload();
    return result;
}

// The working directory as the download left it is what later uploads are
// compared with; the pause makes a file changed right away look changed.
void FileTransfer::afterClientDownload() {
    last_download_time_ = now_seconds();
    buildFileCatalog();
    // Changes are found by comparing time and size, so a rewrite of the same length within the
    // same second would go unseen. If a file is catalogued with time 500, the pause of 1000 ms
    // lets the clock reach 501 before the caller can write to it again.
    clock_services().sleep_ms(kCatalogPauseMs);
}

// ---- one transfer

int FileTransfer::Upload(ReliSock* sock, bool blocking) {
    dprintf(D_FULLDEBUG, "entering FileTransfer::Upload\n");
    if (active_transfer_ != -1) VARKEL_FATAL("FileTransfer::Upload called during active transfer!");
    return runTransfer(false, sock, blocking);
}

int FileTransfer::Download(ReliSock* sock, bool blocking) {
    dprintf(D_FULLDEBUG, "entering FileTransfer::Download\n");
    if (active_transfer_ != -1) VARKEL_FATAL("FileTransfer::Download called during active transfer!");
    return runTransfer(true, sock, blocking);
}

// Common path of both directions. It starts from a fresh info_, so the results and error text of
// the previous transfer are lost here. A blocking call fills in the outcome before it returns; a
// threaded one returns after the start, and the pipe messages and Reaper fill it in later.
int FileTransfer::runTransfer(bool download, ReliSock* sock, bool blocking) {
    info_ = FileTransferInfo();
    // 1 stands for a download and 2 for an upload; the pipe reader and Reaper use it to choose the
    // byte counter and the end time.
    info_.type = download ? 1 : 2;
    info_.in_progress = true;
    transfer_start_ = now_seconds();
    if (!blocking) return startThreaded(download, sock);
    // Stays -1 if the transfer never gets as far as a byte count; info_.bytes then keeps its
    // initial value.
    int64_t bytes = -1;
    const int status = download ? DoDownload(&bytes, sock) : DoUpload(&bytes, sock);
    info_.duration = now_seconds() - transfer_start_;
    if (bytes >= 0) info_.bytes = bytes;
    // An upload also needs a byte count; a download only its own result.
    info_.success = download ? status >= 0 : bytes >= 0 && status == 0;
    info_.in_progress = false;
    if (info_.success) (download ? bytes_received_ : bytes_sent_) += static_cast<float>(bytes);
    return info_.success ? 1 : 0;
}

// Sets up the pipe, registers its read end, creates the worker and then enters it in the thread
// table. Each step that fails undoes the ones before it and returns 0 with no transfer active. The
// worker writes to transfer_pipe_[1], and the framework's thread reads from transfer_pipe_[0].
int FileTransfer::startThreaded(bool download, ReliSock* sock) {
    const char* what = download ? "Download" : "Upload";
    if (!daemon_core_instance) {
        return fail(std::string(what) + ": a threaded transfer needs the daemon framework");
    }
    if (!daemon_core_instance->Create_Pipe(transfer_pipe_, true, false, false, false, kPipeBufferSize)) {
        dprintf(D_ALWAYS, "Create_Pipe failed in FileTransfer::%s\n", what);
        transfer_pipe_[0] = transfer_pipe_[1] = -1;
        info_.in_progress = false;
        return 0;
    }
    if (daemon_core_instance->Register_Pipe(transfer_pipe_[0], download ? "Download Results" : "Upload Results",
                                            static_cast<PipeHandlerMethod>(&FileTransfer::TransferPipeHandler),
                                            "TransferPipeHandler", this) < 0) {
        dprintf(D_ALWAYS, "FileTransfer::%s() failed to register pipe.\n", what);
        closeStatusPipe();
        info_.in_progress = false;
        return 0;
    }
    // Set only after the registration succeeded, so the closeStatusPipe in the branch above does
    // not cancel a handler that was never registered.
    pipe_registered_ = true;

    // The framework frees the worker's data with free().
    void* data = std::malloc(sizeof(FileTransfer*));
    VARKEL_ASSERT_AS(data, "data");
    FileTransfer* self = this;
    std::memcpy(data, &self, sizeof self);
    active_transfer_ = daemon_core_instance->Create_Thread(
        download ? &FileTransfer::DownloadThread : &FileTransfer::UploadThread, data, sock, tables().reaper_id);
    if (active_transfer_ == 0) {
        dprintf(D_ALWAYS, "Failed to create FileTransfer %sThread!\n", what);
        // Create_Thread reports failure with 0, but the rest of the class tests for -1 as "nothing
        // active"; leaving 0 here would make the next transfer a fatal error.
        active_transfer_ = -1;
        closeStatusPipe();
        info_.in_progress = false;
        return 0;
    }
    dprintf(D_FULLDEBUG, "FileTransfer: created %s transfer process with id %d\n", download ? "download" : "upload",
            active_transfer_);
    // The table is otherwise created by Init, so it can be absent when no object of the process
    // has run Init.
    if (!tables().threads) tables().threads = std::make_unique<std::map<int, FileTransfer*>>();
    (*tables().threads)[active_transfer_] = this;
    if (download) {
        download_start_time_ = preciseNow();
    } else {
        upload_start_time_ = static_cast<double>(now_seconds());
    }
    return 1;
}

// Runs as the worker. Its return value becomes the exit status that Reaper sees, where 1 means
// success. With a stream of the wrong kind it ends without a report, and the reader then finds the
// end of the pipe instead.
int FileTransfer::UploadThread(void* arg, Stream* stream) {
    dprintf(D_FULLDEBUG, "entering FileTransfer::UploadThread\n");
    FileTransfer* transfer = object_of(arg);
    auto* sock = dynamic_cast<ReliSock*>(stream);
    if (!sock) return 0;
    int64_t total_bytes = -1;
    const int status = transfer->DoUpload(&total_bytes, sock);
    // The report is written before the status is looked at, so a failed upload still delivers its
    // hold codes and error text. The result is 1 only if both the report and the transfer went
    // well.
    return transfer->writeStatusToPipe(total_bytes) && status >= 0 ? 1 : 0;
}

int FileTransfer::DownloadThread(void* arg, Stream* stream) {
    dprintf(D_FULLDEBUG, "entering FileTransfer::DownloadThread\n");
    FileTransfer* transfer = object_of(arg);
    auto* sock = dynamic_cast<ReliSock*>(stream);
    if (!sock) return 0;
    int64_t total_bytes = -1;
    const int status = transfer->DoDownload(&total_bytes, sock);
    return transfer->writeStatusToPipe(total_bytes) && status == 0 ? 1 : 0;
}

// ---- the status pipe

bool FileTransfer::writeStatusToPipe(int64_t total_bytes) {
    // The layout is the tag, the byte count, the try-again flag, two hold codes and two texts.
    // With 4-byte ints and both texts empty that is 1+8+1+4+4+4+4 = 26 bytes. The values are raw
    // memory with no field names, so order and widths must match the reads in
    // readTransferPipeMessage.
    std::string message;
    message += static_cast<char>(kFinalReport);
    message.append(reinterpret_cast<const char*>(&total_bytes), sizeof total_bytes);
    message += static_cast<char>(info_.try_again ? 1 : 0);
    message.append(reinterpret_cast<const char*>(&info_.hold_code), sizeof info_.hold_code);
    message.append(reinterpret_cast<const char*>(&info_.hold_subcode), sizeof info_.hold_subcode);
    append_report_text(message, info_.error_desc);
    append_report_text(message, info_.spooled_files);
    if (transfer_pipe_[1] == -1 || !write_pipe(transfer_pipe_[1], message.data(), message.size())) {
        const int error = errno;
        dprintf(D_ALWAYS, "Failed to write transfer status to pipe (errno %d): %s\n", error, strerror(error));
        return false;
    }
    return true;
}

void FileTransfer::updateTransferStatus(int status) {
    // An unchanged status is not sent again, which spares the pipe and the client's callback.
    if (info_.xfer_status == status) return;
    if (transfer_pipe_[1] != -1 && daemon_core_instance) {
        char message[1 + sizeof(int)];
        message[0] = static_cast<char>(kStatusMessage);
        std::memcpy(message + 1, &status, sizeof status);
        // The field keeps its old value when the write fails, so the next call with the same
        // status tries again. Without an open write end, as in a blocking transfer, only the field
        // changes.
        if (!write_pipe(transfer_pipe_[1], message, sizeof message)) return;
    }
    info_.xfer_status = status;
}

// Takes exactly one message from the pipe. It serves both the framework's handler, as messages
// arrive, and Reaper, which drains what is left. True means that a whole message was handled;
// after a failure the read end is unregistered, so neither of them reads on.
bool FileTransfer::readTransferPipeMessage() {
    const int end = transfer_pipe_[0];
    unsigned char command = 0;
    bool ok = end != -1 && read_pipe(end, &command, 1);
    if (ok && command == kStatusMessage) {
        int status = 0;
        ok = read_pipe(end, &status, sizeof status);
        if (ok) {
            info_.xfer_status = status;
            // Progress reaches the client only if it asked for it at registration; the notice at
            // the end of a transfer comes from Reaper in either case.
            if (wants_status_updates_) notifyClient();
            return true;
        }
    } else if (ok && command == kFinalReport) {
        info_.xfer_status = kXferStatusDone;
        int64_t bytes = 0;
        char try_again = 0;
        int hold_code = 0, hold_subcode = 0;
        std::string error, spooled;
        // The fields are read into locals first, so a report that breaks off halfway leaves the
        // byte count, hold codes and texts in info_ as they were.
        ok = read_pipe(end, &bytes, sizeof bytes) && read_pipe(end, &try_again, 1) &&
             read_pipe(end, &hold_code, sizeof hold_code) && read_pipe(end, &hold_subcode, sizeof hold_subcode) &&
             read_report_text(end, error) && read_report_text(end, spooled);
        if (ok) {
            info_.bytes = bytes;
            (info_.type == 1 ? bytes_received_ : bytes_sent_) += static_cast<float>(bytes);
            info_.try_again = try_again != 0;
            info_.hold_code = hold_code;
            info_.hold_subcode = hold_subcode;
            info_.error_desc = error;
            info_.spooled_files = spooled;
            // The final report is the last message, so the handler is no longer needed. The end
            // stays open until Reaper calls closeStatusPipe, and the cleared flag makes Reaper
            // skip its reading loop.
            cancelStatusPipe();
            return true;
        }
    } else if (ok) {
        // Messages carry no overall length, so after an unknown tag there is no way to find where
        // the next one begins.
        VARKEL_FATAL("Invalid file transfer pipe command %d", command);
    }

    // Saved at once, because the calls below may change errno. Reached from Reaper's loop, this
    // branch also overrides a success taken from the exit status: a worker that ended with 1 but
    // whose report cannot be read counts as failed and worth trying again.
    const int error = errno;
    info_.success = false;
    info_.try_again = true;
    if (info_.error_desc.empty()) {
        string_printf(info_.error_desc, "Failed to read status report from file transfer pipe (errno %d): %s", error,
                      strerror(error));
        dprintf(D_ALWAYS, "%s\n", info_.error_desc.c_str());
    }
    cancelStatusPipe();
    return false;
}

int FileTransfer::TransferPipeHandler(int pipe_end) {
    VARKEL_ASSERT_AS(pipe_end == transfer_pipe_[0], "p == TransferPipe[0]");
    return readTransferPipeMessage() ? 1 : 0;
}

// ---- the reaper

int FileTransfer::Reaper(Service*, int thread_id, int exit_status) {
    ProcessTables& t = tables();
    // Without a table the iterator is a default one that must not be compared; the test below
    // therefore checks t.threads first. HandleCommands follows the same pattern with the key
    // table.
    const auto found = t.threads ? t.threads->find(thread_id) : std::map<int, FileTransfer*>::iterator();
    if (!t.threads || found == t.threads->end()) {
        dprintf(D_ALWAYS, "unknown pid %d in FileTransfer::Reaper!\n", thread_id);
        return 0;
    }
    FileTransfer* transfer = found->second;
    t.threads->erase(found);
    FileTransferInfo& info = transfer->info_;
    // Cleared before the client is notified, so its callback may start the next transfer on this
    // object without hitting the fatal checks.
    transfer->active_transfer_ = -1;
    info.duration = now_seconds() - transfer->transfer_start_;
    info.in_progress = false;
    // A status such as 0xC0000005 has both top bits set and lands here, while the ordinary results
    // 0 and 1 do not. The pipe is then cancelled, which skips the reading loop and keeps the text
    // set here.
    if (is_system_exception(exit_status)) {
        info.success = false;
        info.try_again = true;
        string_printf(info.error_desc, "File transfer failed (killed by signal=%d)", exit_status);
        dprintf(D_ALWAYS, "%s\n", info.error_desc.c_str());
        transfer->cancelStatusPipe();
    } else if (exit_status == 1) {
        dprintf(D_ALWAYS, "File transfer completed successfully.\n");
        // The worker functions return 1 for success, the reverse of the usual process convention.
        // This is provisional: an unreadable final report in the loop below turns it back to
        // false.
        info.success = true;
    } else {
        dprintf(D_ALWAYS, "File transfer failed (status=%d).\n", exit_status);
        info.success = false;
    }

    // The worker is gone: what it wrote is all the pipe will hold.
    if (transfer->transfer_pipe_[1] != -1) {
        // This process holds the write end too. While it stays open, a read from a pipe without a
        // report would wait for more data and never see the end.
        daemon_core_instance->Close_Pipe(transfer->transfer_pipe_[1]);
        transfer->transfer_pipe_[1] = -1;
    }
    // A failed worker's final report carries its hold codes and text, so
    // the reading goes on to the report (or the pipe's end) whatever the
    // exit status said.
    while (transfer->pipe_registered_) {
        // A false result ends the loop on a broken or empty pipe; status changes still queued are
        // handled one by one until the final report sets the done status. If the handler already
        // took the report, the loop does not run at all.
        if (!transfer->readTransferPipeMessage()) break;
        if (info.xfer_status == kXferStatusDone) break;
    }
    transfer->closeStatusPipe();

    if (info.success) {
        if (info.type == 1) {
            transfer->download_end_time_ = preciseNow();
        } else if (info.type == 2) {
            transfer->upload_end_time_ = preciseNow();
        }
    }
    // The threaded counterpart of the step in DownloadFiles. It comes before the notice, so a
    // callback that starts an upload compares against the new catalog.
    if (info.success && info.type == 1 && !transfer->user_is_server_ && transfer->upload_changed_files_) {
        transfer->afterClientDownload();
    }
    // Comes last on purpose: the callback sees the finished info_, and nothing of the object is
    // used after it returns.
    transfer->notifyClient();
    return 1;
}

// ---- the server's commands

int FileTransfer::HandleCommands(Service*, int command, Stream* stream) {
    // Static entry for both commands. The peer's first message holds only the key, which selects
    // the object to serve; the transfer then runs on the same socket, in the direction the command
    // names from the server's side.
    dprintf(D_FULLDEBUG, "entering FileTransfer::HandleCommands\n");
    auto* sock = dynamic_cast<ReliSock*>(stream);
    if (!sock) return 0;
    sock->timeout(0);
    sock->decode();
    // get_secret hands over a buffer that is released with free(), on the failing path as well;
    // free() accepts the null it may still hold there.
    char* key_text = nullptr;
    if (!sock->get_secret(key_text) || !sock->end_of_message()) {
        std::free(key_text);
        dprintf(D_ALWAYS, "FileTransfer::HandleCommands failed to read transkey\n");
        return 0;
    }
    const std::string key = key_text ? key_text : "";
    std::free(key_text);
    dprintf(D_FULLDEBUG, "FileTransfer::HandleCommands read transkey=%s\n", transfer_key_for_log(key).c_str());

    ProcessTables& t = tables();
    const auto found = t.keys ? t.keys->find(key) : std::map<std::string, FileTransfer*>::iterator();
    if (!t.keys || found == t.keys->end()) {
        // The peer still gets a proper message, a single zero, before the pause, so it is not left
        // waiting for the protocol to begin.
        sock->encode();
        int zero = 0;
        sock->code(zero);
        sock->end_of_message();
        dprintf(D_FULLDEBUG, "transkey is invalid!\n");
        // A guessing peer gets its answer slowly.
        clock_services().sleep_ms(kInvalidKeyPauseMs);
        return 0;
    }
    FileTransfer* transfer = found->second;
    const bool block = serverShouldBlock();

    switch (command) {
        case FILETRANS_UPLOAD: {
            // Committing first moves the files of a completed download into the spool, so that the
            // scan below finds them.
            transfer->CommitFiles();
            // Everything the spool holds for the job goes back too.
            if (!transfer->spool_space_.empty()) {
                Directory dir(transfer->spool_space_.c_str(), transfer->desired_priv_state_);
                while (const char* name = dir.NextEntry()) {
                    if (!transfer->user_log_file_.empty() && strcasecmp(name, transfer->user_log_file_.c_str()) == 0)
                        continue;
                    // The input list may name a file by its full path or by its bare name; testing
                    // both keeps one file from being sent twice. It also keeps the list from
                    // growing when the client sends this command again, since the additions stay
                    // in the object.
                    const char* full = dir.GetFullPath();
                    if (transfer->input_files_->containsNoCase(full) || transfer->input_files_->containsNoCase(name))
                        continue;
                    transfer->input_files_->append(full);
                }
            }
            // These are plain pointers to lists the object owns. The encryption lists must be
            // switched together with the file list, or the input files would be sent under the
            // rules of whichever list was chosen before.
            transfer->files_to_send_ = transfer->input_files_.get();
            transfer->encrypt_files_ = transfer->encrypt_input_files_.get();
            transfer->dont_encrypt_files_ = transfer->dont_encrypt_input_files_.get();
            // The handler returns 1 once the command has been taken up, whatever Upload returns;
            // the outcome of the transfer is found in info_.
            transfer->Upload(sock, block);
            return 1;
        }
        case FILETRANS_DOWNLOAD: transfer->Download(sock, block); return 1;
        default: dprintf(D_ALWAYS, "FileTransfer::HandleCommands: unrecognized command %d\n", command); return 0;
    }
}

// ---- the spool

void FileTransfer::CommitFiles() {
    // Moves a received download from the temporary spool into the real one, but only if the commit
    // marker is there. Without it nothing is moved, and the temporary spool is emptied all the
    // same, so the spool keeps its previous files.
    if (!user_is_server_ || tmp_spool_space_.empty()) return;
    DesiredPrivScope priv(desired_priv_state_);
    Directory tmp(tmp_spool_space_.c_str(), desired_priv_state_);
    if (tmp.FindNamedEntry(kCommitMarker)) {
        std::string swap = spool_space_ + ".swap";
        if (!create_job_swap_spool(job_.get(), desired_priv_state_)) VARKEL_FATAL("Failed to create %s", swap.c_str());
        // The search for the marker has advanced the iteration, so without the restart the entries
        // before it could be missed.
        tmp.RestartIteration();
        while (const char* name = tmp.NextEntry()) {
            if (strcasecmp(name, kCommitMarker) == 0) continue;
            const std::string target = spool_space_ + "/" + name;
            struct stat info;
            // lstat looks at the entry itself, so a symbolic link whose target is gone still
            // counts as present and is moved aside like a file.
            if (::lstat(target.c_str(), &info) == 0) {
                const std::string parked = swap + "/" + name;
                // The old version is parked, not overwritten: spool/out goes to spool.swap/out,
                // then the temporary out becomes spool/out. Until the swap directory is removed
                // after the last file, the replaced versions still exist. Both steps are renames,
                // so the directories must lie on one file system.
                if (::rename(target.c_str(), parked.c_str()) != 0) {
                    VARKEL_FATAL("FileTransfer CommitFiles failed to move %s to %s: %s", target.c_str(), parked.c_str(),
                                 strerror(errno));
                }
            }
            if (::rename(tmp.GetFullPath(), target.c_str()) != 0) {
                VARKEL_FATAL("FileTransfer CommitFiles Failed -- What Now?!?!");
            }
        }
        remove_job_swap_spool(job_.get());
    }
    // The marker is skipped by the loop and goes only here, after the moves. If the process dies
    // during them, the marker and the unmoved files remain, and the next CommitFiles carries on
    // with those.
    tmp.RemoveAllEntries();
}

// Finds out what would be sent back by letting computeFilesToSend work as if this directory were
// the working directory of a final transfer, then deletes the plain files not on that list. iwd_
// and final_transfer_ are borrowed for this and restored at the end; files_to_send_ and the
// encryption lists keep the new choice.
void FileTransfer::removeUnlistedSpoolFiles(const char* directory) {
    const std::string dir_path = directory ? directory : spool_space_;
    VARKEL_ASSERT_AS(!dir_path.empty(), "SpoolSpace");
    struct stat info;
    // Returning here is harmless to the object, since no member has been changed yet.
    if (::stat(dir_path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;

    const std::string saved_iwd = iwd_;
    const bool saved_final = final_transfer_;
    iwd_ = dir_path;
    final_transfer_ = true;
    computeFilesToSend();
    // Without a computed list the declared output files serve instead, along with their encryption
    // lists.
    if (!files_to_send_) {
        files_to_send_ = output_files_.get();
        encrypt_files_ = encrypt_output_files_.get();
        dont_encrypt_files_ = dont_encrypt_output_files_.get();
    }
    // Directory entries are bare names, so the list is reduced to base names: "/a/b/out.txt"
    // protects out.txt. If there is no list even after the fallback, nothing is protected and all
    // plain files go.
    StringList keep(nullptr, ",");
    if (files_to_send_) {
        files_to_send_->rewind();
        while (const char* name = files_to_send_->next()) keep.append(path_basename(name));
    }
    Directory dir(dir_path.c_str(), desired_priv_state_);
    while (const char* name = dir.NextEntry()) {
        // Subdirectories stay, whether listed or not.
        if (dir.IsDirectory() || keep.containsNoCase(name)) continue;
        dprintf(D_FULLDEBUG, "Removing %s from the spool: it is not sent back\n", name);
        dir.RemoveCurrentEntry();
    }
    iwd_ = saved_iwd;
    final_transfer_ = saved_final;
}

// ---- control of a running transfer

int FileTransfer::killActiveTransfer() {
    if (active_transfer_ == -1) return 1;
    VARKEL_ASSERT_AS(daemon_core_instance, "daemonCore");
    dprintf(D_ALWAYS, "FileTransfer: killing active transfer %d\n", active_transfer_);
    daemon_core_instance->Kill_Thread(active_transfer_);
    // Once the entry is gone, a later Reaper call for this id takes the "unknown pid" path and
    // does not touch the object, which may have been destroyed by then. The pipe is left alone
    // here; the destructor closes it.
    if (tables().threads) tables().threads->erase(active_transfer_);
    active_transfer_ = -1;
    return 1;
}

int FileTransfer::suspendTransfer() {
    // With nothing active there is nothing to suspend, which counts as success; resumeTransfer and
    // killActiveTransfer answer the same way.
    if (active_transfer_ == -1) return 1;
    VARKEL_ASSERT_AS(daemon_core_instance, "daemonCore");
    return daemon_core_instance->Suspend_Thread(active_transfer_) ? 1 : 0;
}

int FileTransfer::resumeTransfer() {
    if (active_transfer_ == -1) return 1;
    VARKEL_ASSERT_AS(daemon_core_instance, "daemonCore");
    return daemon_core_instance->Continue_Thread(active_transfer_) ? 1 : 0;
}

void FileTransfer::RegisterCallback(FileTransferHandler handler, bool want_status_updates) {
    // The function and the method handler are kept separately, so registering one does not replace
    // the other and notifyClient calls both. The wish for status updates is shared between them,
    // and the last registration decides it.
    client_callback_ = handler;
    wants_status_updates_ = want_status_updates;
}

void FileTransfer::RegisterCallback(FileTransferHandlerMethod handler, Service* handler_object,
                                    bool want_status_updates) {
    client_callback_method_ = handler;
    client_callback_object_ = handler_object;
    wants_status_updates_ = want_status_updates;
}

void FileTransfer::notifyClient() {
    if (client_callback_) {
        dprintf(D_FULLDEBUG, "Calling client FileTransfer handler function.\n");
        client_callback_(this);
    }
    if (client_callback_method_ && client_callback_object_) {
        dprintf(D_FULLDEBUG, "Calling client FileTransfer handler function.\n");
        (client_callback_object_->*client_callback_method_)(this);
    }
}

void FileTransfer::saveTransferInfo(bool success, bool try_again, int hold_code, int hold_subcode, const char* text) {
    info_.success = success;
    info_.try_again = try_again;
    info_.hold_code = hold_code;
    info_.hold_subcode = hold_subcode;
    // A null text leaves the earlier description in place.
    if (text) info_.error_desc = text;
}

double FileTransfer::preciseNow() {
    int64_t seconds = 0;
    int32_t microseconds = 0;
    clock_services().precise(&seconds, &microseconds);
    return static_cast<double>(seconds) + static_cast<double>(microseconds) * 1e-6;
}
