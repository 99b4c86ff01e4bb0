// The sending side of the item stream (DoUpload, finishUpload) and the
// delegation times.
//
// The uploader sends a header (the final-transfer flag, the transfer-info
// record when the peer takes it), then per item a command, the destination
// name and a payload, and ends the list with command 0 and the
// acknowledgement exchange.  A local failure (an unreadable file, a failed
// plugin, a byte limit) is kept and reported at the end while the rest of
// the list still goes; a stream failure ends the upload at once.  The
// stream's encryption and the process's privilege are restored at every
// exit.
//
// A file is opened before its item is announced: one that cannot be opened,
// or that is larger than what the byte limit still allows, is not sent at
// all (its failure is kept), so the receiver never takes an empty or cut
// file for the real one.  One source listed twice for one name (the same
// file reached by two paths) goes once; two different sources that would
// arrive under one name fail the upload before any item goes, naming both.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fnmatch.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock_seam.h"
#include "platform/nofollow_walk.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/access/perm.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/transfer/internal/desired_priv.h"
#include "varkel_utils/transfer/file_transfer.h"
#include "varkel_utils/transfer/internal/transfer_protocol.h"

using namespace transfer_protocol;

namespace {

// Whether a pattern of the list matches the name (shell wildcards, any case).
bool matches_any(StringList* list, const char* name) {
    if (!list) return false;
    list->rewind();
    while (const char* pattern = list->next()) {
        if (fnmatch(pattern, name, FNM_CASEFOLD) == 0) return true;
    }
    return false;
}

std::string long_form(const compat_lodax::Lodax& record) {
    std::string text;
    formatAd(text, record);
    return text;
}

// The destination name on the wire: directory levels joined by '\'.
std::string destination_name(const TransferItem& item) {
    std::string dest = item.dest_dir;
    if (!dest.empty()) dest += '\\';
    dest += path_basename(item.src_name.c_str());
    for (char& c : dest) {
        if (c == '/') c = '\\';
    }
    return dest;
}

// What an item's bytes come from: for a file, the file reached (device and
// inode, links followed, as the file is opened to be sent); for a URL, or
// a file that cannot be described now, the text that names it.
std::string source_identity(const TransferItem& item, const std::string& iwd) {
    const std::string& name = item.src_name;
    if (url_scheme_end(name.c_str())) return "url " + name;
    const std::string full = path_is_absolute(name.c_str()) ? name : iwd + "/" + name;
    struct stat info;
    if (::stat(full.c_str(), &info) != 0) return "path " + full;
    return "file " + std::to_string(static_cast<uint64_t>(info.st_dev)) + " " +
           std::to_string(static_cast<uint64_t>(info.st_ino));
}

// Leaves out every item that names a source already listed for the same
// destination (one file listed twice, or under two paths): it goes once.
void drop_repeated_sources(TransferList& items, const std::string& iwd,
                           const std::function<std::string(const TransferItem&)>& destination_of) {
    std::set<std::pair<std::string, std::string>> listed;
    TransferList kept;
    kept.reserve(items.size());
    for (TransferItem& item : items) {
        const bool fresh = listed.emplace(destination_of(item), source_identity(item, iwd)).second;
        if (fresh) {
            kept.push_back(std::move(item));
        } else {
            dprintf(D_FULLDEBUG, "DoUpload: %s is listed again for the same place; it is sent once\n",
                    item.src_name.c_str());
        }
    }
    items.swap(kept);
}

// The first two items that would arrive under one name, as the text that
// names both; empty when every name is its own.  Directories are left out:
// two of one name merge, and their entries are checked as items of their
// own.
std::string arrival_collision(const TransferList& items, const std::string& iwd,
                              const std::function<std::string(const TransferItem&)>& destination_of) {
    std::map<std::string, const TransferItem*> seen;
    for (const TransferItem& item : items) {
        if (item.is_directory) continue;
        const std::string dest = destination_of(item);
        const auto [at, fresh] = seen.emplace(dest, &item);
        if (fresh) continue;
        auto shown = [&](const TransferItem& one) {
            return path_is_absolute(one.src_name.c_str()) || url_scheme_end(one.src_name.c_str())
                       ? one.src_name
                       : iwd + "/" + one.src_name;
        };
        std::string text;
        string_printf(text, "%s and %s would both arrive as %s", shown(*at->second).c_str(), shown(item).c_str(),
                      dest.c_str());
        return text;
    }
    return "";
}

int64_t megabytes(int64_t bytes) { return bytes / kMegabyte; }

std::string limit_exceeded_text(int64_t limit, bool limit_is_peers, int64_t file_size) {
    std::string text;
    string_printf(text, ": max total %s bytes exceeded (max=%ld MB, this file=%ld MB)",
                  limit_is_peers ? "download" : "upload", static_cast<long>(megabytes(limit)),
                  static_cast<long>(megabytes(file_size)));
    return text;
}

// Opens a file before its item is announced: 0 when it may go, else the
// hold code of why not (13: it cannot be opened, errno set; 32 or 33: it
// is larger than the limit still allows) with the text in `refusal`.
int open_source(const std::string& full, int64_t limit, bool limit_is_peers, int64_t sent_so_far, int64_t listed_size,
                platform::ScopedDescriptor& source, std::string& refusal) {
    source.reset(ReliSock::open_file_to_send(full.c_str()));
    if (source.get() < 0) {
        const int error = errno;
        string_printf(refusal, "error reading from %s: (errno %d) %s", full.c_str(), error, strerror(error));
        errno = error;
        return kHoldSendFailure;
    }
    struct stat info;
    const int64_t size = ::fstat(source.get(), &info) == 0 ? static_cast<int64_t>(info.st_size) : listed_size;
    const int64_t allowed = limit < 0 ? -1 : (limit > sent_so_far ? limit - sent_so_far : 0);
    if (allowed >= 0 && size > allowed) {
        source.reset();
        string_printf(refusal, "error sending %s", full.c_str());
        refusal += limit_exceeded_text(limit, limit_is_peers, size);
        return limit_is_peers ? kHoldDownloadLimit : kHoldUploadLimit;
    }
    return 0;
}

void add_spooled_file(std::string& list, const std::string& name) {
    if (!list.empty()) list += ',';
    list += name;
}

}  // namespace

// One run of the sending side: the state the steps of DoUpload share.
class FileTransfer::UploadRun {
public:
    UploadRun(FileTransfer& transfer, int64_t* total_bytes, ReliSock* sock)
        : ft_(transfer), total_bytes_(total_bytes), s_(sock) {}
    int run();

private:
    // One item as it goes out.
    struct Outgoing {
        explicit Outgoing(const TransferItem& listed) : item(listed), name(listed.src_name.c_str()) {}
        const TransferItem& item;
        const char* name;
        std::string full;
        bool is_url = false;
        std::string dest;
        int command = kPlainFile;
        platform::ScopedDescriptor source;
        int64_t cap = -1;
        int64_t bytes = 0;
        int rc = 0;
        int rc_errno = 0;
        ErrorStack errors;
    };

    // Early exits: the exit-point line, the privilege and the encryption
    // back, -1.
    int earlyExit(int point);
    int abandon();
    int finish(bool success, bool send_ack, bool try_again, int hold_code, int hold_subcode, const char* error_text,
               int exit_point);
    void keepFailure(int hold, int subcode, const std::string& text);
    std::string destinationOf(const TransferItem& item) const;
    bool sendHeader();
    std::optional<int> refuseCollisions();
    std::optional<int> sendItem(const TransferItem& listed);
    void locate(Outgoing& out) const;
    int chooseCommand(const Outgoing& out) const;
    bool refuseDirectory(const Outgoing& out);
    bool openPlainFile(Outgoing& out);
    int exchangeGoAhead(const Outgoing& out);
    void adoptPeerLimit();
    bool sendPayload(Outgoing& out);
    bool sendOutputDestinationRecord(Outgoing& out);
    void sendProxy(Outgoing& out);
    void sendFileBytes(Outgoing& out);
    std::optional<int> reportItemFailure(const Outgoing& out);
    void countSent(const Outgoing& out);

    FileTransfer& ft_;
    int64_t* total_bytes_;
    ReliSock* s_;
    std::optional<DesiredPrivScope> priv_;
    bool initial_crypto_ = false;
    TransferList items_;
    int64_t sandbox_size_ = 0;

    std::unique_ptr<TransferQueueGate> queue_;
    bool url_transfers_ = false;
    bool i_go_ahead_always_ = false;
    bool peer_go_ahead_always_ = false;
    int64_t peer_max_transfer_bytes_ = -1;
    int64_t upload_limit_ = -1;
    bool limit_is_peers_ = false;
    int file_count_ = 0;
    // The first local failure, kept for the end; later ones only update
    // the latest hold code and errno.
    bool kept_error_ = false;
    int kept_hold_ = 0;
    int kept_subcode_ = 0;
    std::string kept_text_;
    int latest_hold_ = 0;
    int latest_errno_ = 0;
    std::string stdout_base_;
    std::string stderr_base_;
    std::string proxy_name_;
};

int FileTransfer::UploadRun::earlyExit(int point) {
    log_exit_point("DoUpload", point);
    return abandon();
}

// Exits without the exit-point line.
int FileTransfer::UploadRun::abandon() {
    priv_->release();
    s_->switch_crypto(initial_crypto_);
    return -1;
}

int FileTransfer::UploadRun::finish(bool success, bool send_ack, bool try_again, int hold_code, int hold_subcode,
                                    const char* error_text, int exit_point) {
    return ft_.finishUpload(total_bytes_, file_count_, s_, *priv_, initial_crypto_, success, send_ack, true, try_again,
                            hold_code, hold_subcode, error_text, exit_point);
}

// A local failure of one item: the first is kept for the end.
void FileTransfer::UploadRun::keepFailure(int hold, int subcode, const std::string& text) {
    latest_hold_ = hold;
    latest_errno_ = subcode;
    if (kept_error_) return;
    kept_error_ = true;
    kept_hold_ = hold;
    kept_subcode_ = subcode;
    kept_text_ = text;
}

std::string FileTransfer::UploadRun::destinationOf(const TransferItem& item) const {
    if (!ft_.simple_init_ && !ft_.exec_file_.empty() &&
        strcasecmp(item.src_name.c_str(), ft_.exec_file_.c_str()) == 0) {
        return std::string(kExecutableName);
    }
    return destination_name(item);
}

int FileTransfer::UploadRun::run() {
    ft_.upload_start_time_ = preciseNow();
    *total_bytes_ = 0;
    dprintf(D_FULLDEBUG, "entering FileTransfer::DoUpload\n");
    priv_.emplace(ft_.want_priv_change_ ? ft_.desired_priv_state_ : PRIV_UNKNOWN);
    initial_crypto_ = s_->crypto_on();
    ft_.expandTransferList(ft_.files_to_send_, items_);
    drop_repeated_sources(items_, ft_.iwd_, [this](const TransferItem& item) { return destinationOf(item); });
    for (const TransferItem& item : items_) {
        if (item.size > 0 && sandbox_size_ <= INT64_MAX - item.size) sandbox_size_ += item.size;
    }
    if (!sendHeader()) return -1;
    if (const std::optional<int> refused = refuseCollisions()) return *refused;

    queue_ = make_transfer_queue_gate(ft_.transfer_queue_contact_);
    url_transfers_ = param_get_bool("ENABLE_URL_TRANSFERS", true, false);
    upload_limit_ = ft_.max_upload_bytes_;
    stdout_base_ = path_basename(ft_.stdout_path_.c_str());
    stderr_base_ = path_basename(ft_.stderr_path_.c_str());
    proxy_name_ = ft_.local_proxy_name_.empty() ? ft_.proxy_path_ : ft_.local_proxy_name_;
    for (const TransferItem& item : items_) {
        if (const std::optional<int> result = sendItem(item)) return *result;
    }

    if (kept_error_) return finish(false, true, false, kept_hold_, kept_subcode_, kept_text_.c_str(), __LINE__);
    ft_.upload_end_time_ = preciseNow();
    return finish(true, true, false, 0, 0, nullptr, __LINE__);
}

// The final flag and the transfer information.
bool FileTransfer::UploadRun::sendHeader() {
    s_->encode();
    int final_flag = ft_.final_transfer_ ? 1 : 0;
    if (!s_->code(final_flag)) {
        earlyExit(__LINE__);
        return false;
    }
    if (ft_.peer_sends_transfer_info_) {
        compat_lodax::Lodax xfer_info;
        xfer_info.AssignValue("SandboxSize", static_cast<long long>(sandbox_size_));
        if (!putLodax(s_, xfer_info)) {
            dprintf(D_FULLDEBUG, "DoUpload: failed to send xfer_info; exiting at %d\n", __LINE__);
            abandon();
            return false;
        }
    }
    if (!s_->end_of_message()) {
        earlyExit(__LINE__);
        return false;
    }
    return true;
}

// Two items that would arrive under one name fail the upload before any
// goes.  With an output destination nothing lands on the receiver's side.
std::optional<int> FileTransfer::UploadRun::refuseCollisions() {
    if (ft_.final_transfer_ && !ft_.output_destination_.empty()) return std::nullopt;
    const std::string collision =
        arrival_collision(items_, ft_.iwd_, [this](const TransferItem& item) { return destinationOf(item); });
    if (collision.empty()) return std::nullopt;
    dprintf(D_ALWAYS, "DoUpload: %s\n", collision.c_str());
    return finish(false, true, false, kHoldSendFailure, 1, collision.c_str(), __LINE__);
}

// One item: nothing when the list goes on, else the result of the upload.
std::optional<int> FileTransfer::UploadRun::sendItem(const TransferItem& listed) {
    Outgoing out(listed);
    locate(out);
    out.dest = destinationOf(listed);
    if (!out.is_url && out.dest != kExecutableName && ft_.perm_obj_ &&
        ft_.perm_obj_->read_access(out.full.c_str()) != 1) {
        std::string text;
        string_printf(text, "error reading from %s: permission denied", out.full.c_str());
        return finish(false, true, false, kHoldSendFailure, 1, text.c_str(), __LINE__);
    }
    out.command = chooseCommand(out);
    if (refuseDirectory(out) || !openPlainFile(out)) return std::nullopt;
    dprintf(D_FULLDEBUG, "FILETRANSFER: outgoing file_command is %i for %s\n", out.command, out.name);

    if (!s_->put(out.command) || !s_->end_of_message()) return earlyExit(__LINE__);
    switch_item_crypto(s_, out.command, initial_crypto_);
    if (!s_->put(out.dest.c_str())) return earlyExit(__LINE__);
    if (ft_.peer_does_go_ahead_) {
        const int point = exchangeGoAhead(out);
        if (point < 0) return abandon();
        if (point > 0) return earlyExit(point);
    }
    ft_.updateTransferStatus(2);
    adoptPeerLimit();
    if (upload_limit_ >= 0) out.cap = upload_limit_ > *total_bytes_ ? upload_limit_ - *total_bytes_ : 0;

    if (!sendPayload(out)) return earlyExit(__LINE__);
    if (out.rc < 0) {
        if (const std::optional<int> result = reportItemFailure(out)) return result;
    }
    if (!s_->end_of_message()) return earlyExit(__LINE__);
    countSent(out);
    return std::nullopt;
}

// The item's full name: a URL, an absolute path, or a path below the iwd.
void FileTransfer::UploadRun::locate(Outgoing& out) const {
    if (!out.item.dest_dir.empty()) {
        dprintf(D_FULLDEBUG, "DoUpload: sending file %s to %s%c\n", out.name, out.item.dest_dir.c_str(), '\\');
    } else {
        dprintf(D_FULLDEBUG, "DoUpload: sending file %s\n", out.name);
    }
    if (url_transfers_ && url_scheme_end(out.name)) {
        out.full = out.name;
        out.is_url = true;
        dprintf(D_FULLDEBUG, "DoUpload: sending %s as URL.\n", out.name);
    } else if (path_is_absolute(out.name)) {
        out.full = out.name;
    } else {
        out.full = ft_.iwd_ + "/" + out.name;
    }
}

// The item command: encryption by the lists, then the kinds that override
// it (proxy, URL, output destination, directory).
int FileTransfer::UploadRun::chooseCommand(const Outgoing& out) const {
    int command = kPlainFile;
    if (matches_any(ft_.encrypt_files_, out.name)) {
        command = kEncryptedFile;
    } else if (matches_any(ft_.dont_encrypt_files_, out.name)) {
        command = kUnencryptedFile;
    }
    if (!ft_.proxy_path_.empty() && strcasecmp(out.name, ft_.proxy_path_.c_str()) == 0 &&
        ft_.peer_takes_delegated_proxy_) {
        command = kDelegatedProxy;
    }
    if (out.is_url) command = kUrl;
    if (ft_.final_transfer_ && !ft_.output_destination_.empty()) {
        command = kRecordCommand;
        dprintf(D_FULLDEBUG, "FILETRANSFER: Using command 999:7 for OutputDestionation: %s\n",
                ft_.output_destination_.c_str());
    }
    if (out.item.is_directory && !out.item.is_symlink && ft_.peer_understands_directories_) command = kMakeDirectory;
    return command;
}

// A link to a directory, or a directory the peer cannot take: not sent
// (as the null device it would arrive as an empty file under the
// directory's name), and the transfer fails.  True when refused.
bool FileTransfer::UploadRun::refuseDirectory(const Outgoing& out) {
    if (!out.item.is_directory) return false;
    const bool link_to_directory = out.item.is_symlink;
    if (link_to_directory) {
        dprintf(D_ALWAYS,
                "DoUpload: attempting to transfer symlink %s which points to a directory.  This is not "
                "supported.\n",
                out.name);
    } else if (ft_.peer_understands_directories_) {
        return false;
    } else {
        dprintf(D_ALWAYS,
                "DoUpload: attempting to transfer directory %s, but the version of Varkel we are talking to "
                "is too old to support that!\n",
                out.name);
    }
    std::string text;
    string_printf(text, "error reading from %s: (errno %d) %s", out.full.c_str(), EISDIR, strerror(EISDIR));
    if (!link_to_directory) text += "; Remote varkel version is too old to transfer directories.";
    if (link_to_directory) text += "; Transfer of symlinks to directories is not supported.";
    keepFailure(kHoldSendFailure, EISDIR, text);
    return true;
}

// A plain file is opened before it is announced; false (the failure kept)
// when it cannot go.
bool FileTransfer::UploadRun::openPlainFile(Outgoing& out) {
    const int command = out.command;
    if (out.is_url || command == kRecordCommand || command == kDelegatedProxy || command == kMakeDirectory) {
        return true;
    }
    std::string refusal;
    const int hold =
        open_source(out.full, upload_limit_, limit_is_peers_, *total_bytes_, out.item.size, out.source, refusal);
    const int open_errno = errno;
    if (hold == 0) return true;
    dprintf(D_ALWAYS, "DoUpload: not sending %s: %s\n", out.full.c_str(), refusal.c_str());
    keepFailure(hold, hold == kHoldSendFailure ? open_errno : 0, refusal);
    return false;
}

// Both go-aheads of an item: 0 when they came, -1 when the message did not
// end, otherwise the exit point.
int FileTransfer::UploadRun::exchangeGoAhead(const Outgoing& out) {
    if (!s_->end_of_message()) {
        dprintf(D_FULLDEBUG, "DoUpload: failed on eom before GoAhead; exiting at %d\n", __LINE__);
        return -1;
    }
    if (!peer_go_ahead_always_ &&
        !ft_.awaitPeerGoAhead(s_, out.full.c_str(), false, &peer_go_ahead_always_, &peer_max_transfer_bytes_)) {
        return __LINE__;
    }
    if (!i_go_ahead_always_ &&
        !ft_.ObtainAndSendTransferGoAhead(*queue_, false, s_, sandbox_size_, out.full.c_str(), &i_go_ahead_always_)) {
        return __LINE__;
    }
    s_->encode();
    return 0;
}

// A smaller limit the peer announced replaces this side's.
void FileTransfer::UploadRun::adoptPeerLimit() {
    if (peer_max_transfer_bytes_ < 0 || (peer_max_transfer_bytes_ >= upload_limit_ && upload_limit_ >= 0)) return;
    dprintf(D_FULLDEBUG, "DoUpload: changing maximum upload MB from %ld to %ld at request of peer.\n",
            static_cast<long>(upload_limit_ < 0 ? upload_limit_ : megabytes(upload_limit_)),
            static_cast<long>(megabytes(peer_max_transfer_bytes_)));
    upload_limit_ = peer_max_transfer_bytes_;
    limit_is_peers_ = true;
}

// The item's payload by its command; false when the stream broke.
bool FileTransfer::UploadRun::sendPayload(Outgoing& out) {
    switch (out.command) {
        case kRecordCommand: return sendOutputDestinationRecord(out);
        case kDelegatedProxy: sendProxy(out); return true;
        case kUrl:
            if (s_->put(out.full.c_str())) {
                out.bytes = static_cast<int64_t>(out.full.size());
                dprintf(D_FULLDEBUG, "DoUpload: sent fullname and NO eom: %s\n", out.full.c_str());
            } else {
                dprintf(D_FULLDEBUG, "DoUpload: failed to send fullname: %s\n", out.full.c_str());
                out.rc = -1;
            }
            return true;
        case kMakeDirectory: {
            int mode = out.item.mode;
            if (s_->code(mode)) {
                out.bytes = 4;
            } else {
                dprintf(D_ALWAYS, "DoUpload: failed to send mkdir mode\n");
                out.rc = -1;
            }
            return true;
        }
        default: sendFileBytes(out); return true;
    }
}

// The file goes to the output destination through its plugin; the peer
// gets a record of the result instead of the bytes.
bool FileTransfer::UploadRun::sendOutputDestinationRecord(Outgoing& out) {
    const std::string source = ft_.iwd_ + "/" + out.name;
    const std::string target = ft_.output_destination_ + "/" + out.name;
    dprintf(D_FULLDEBUG, "DoUpload: calling IFTP(fn,U): fn\"%s\", U\"%s\"\n", source.c_str(), target.c_str());
    dprintf(D_FULLDEBUG, "LocalProxyName: %s\n", proxy_name_.c_str());
    compat_lodax::Lodax scratch;
    out.rc = ft_.InvokeFileTransferPlugin(out.errors, source, target, scratch, proxy_name_);
    out.rc_errno = errno;
    dprintf(D_FULLDEBUG, "DoUpload: IFTP(fn,U): fn\"%s\", U\"%s\" returns %i\n", source.c_str(), target.c_str(),
            out.rc);
    compat_lodax::Lodax record;
    record.AssignValue("ProtocolVersion", kRecordProtocolVersion);
    record.AssignValue("Command", static_cast<int>(kRecordCommand));
    record.AssignValue("SubCommand", kSubCommandOutputDestination);
    record.AssignValue("Filename", source.c_str());
    record.AssignValue("OutputDestination", target.c_str());
    record.AssignValue("Result", out.rc);
    if (out.rc != 0) record.AssignValue("ErrorString", out.errors.joinedText().c_str());
    if (!putLodax(s_, record)) return false;
    out.bytes = static_cast<int64_t>(long_form(record).size());
    return true;
}

void FileTransfer::UploadRun::sendProxy(Outgoing& out) {
    if (!ft_.peer_does_go_ahead_ && !s_->end_of_message()) {
        out.rc = -1;
    } else {
        time_t expiration = 0;
        out.rc = s_->put_x509_delegation(&out.bytes, out.full.c_str(), desiredDelegationExpiration(ft_.job_.get()),
                                         &expiration);
        out.rc_errno = errno;
    }
    dprintf(D_FULLDEBUG, "DoUpload: put_x509_delegation() returned %d\n", out.rc);
}

void FileTransfer::UploadRun::sendFileBytes(Outgoing& out) {
    out.rc = ft_.peer_does_permissions_ ? s_->put_file_with_permissions(&out.bytes, out.source.get(), out.cap, nullptr)
                                        : s_->put_file(&out.bytes, out.source.get(), 0, out.cap, nullptr);
    out.rc_errno = errno;
    if (::close(out.source.release()) != 0 && out.rc >= 0) {
        out.rc = -2;
        out.rc_errno = errno;
    }
}

// A failed item: a local failure is kept and the list goes on (nothing);
// a stream failure ends the upload (its result).
std::optional<int> FileTransfer::UploadRun::reportItemFailure(const Outgoing& out) {
    std::string text;
    string_printf(text, "error sending %s", out.full.c_str());
    if (out.rc == -2 || out.rc == -3) {
        // A local file failure leaves the stream in step: the rest of the
        // list still goes.
        string_printf(text, "error reading from %s: (errno %d) %s", out.full.c_str(), out.rc_errno,
                      strerror(out.rc_errno));
        keepFailure(kHoldSendFailure, out.rc_errno, text);
    } else if (out.rc == -5) {
        text += limit_exceeded_text(upload_limit_, limit_is_peers_, out.item.size);
        keepFailure(limit_is_peers_ ? kHoldDownloadLimit : kHoldUploadLimit, 0, text);
    } else if (out.rc == -4) {
        string_append_printf(text, ": %s", out.errors.joinedText().c_str());
        keepFailure(kHoldSendFailure, out.rc_errno, text);
    } else {
        return finish(false, false, true, latest_hold_, latest_errno_, text.c_str(), __LINE__);
    }
    return std::nullopt;
}

// The item in the totals, and in the list of spooled files when it lands
// at the top of the sandbox and is not the job's output or error.
void FileTransfer::UploadRun::countSent(const Outgoing& out) {
    *total_bytes_ += out.bytes;
    ++file_count_;
    if (out.dest.find('\\') == std::string::npos && out.dest != stdout_base_ && out.dest != stderr_base_) {
        add_spooled_file(ft_.info_.spooled_files, out.dest);
    }
}

int FileTransfer::DoUpload(int64_t* total_bytes, ReliSock* s) {
    if (hasEngine()) return runEngine(false, total_bytes, s);
    return UploadRun(*this, total_bytes, s).run();
}

int FileTransfer::finishUpload(int64_t* total_bytes, int file_count, ReliSock* s, DesiredPrivScope& priv,
                               bool initial_crypto, bool success, bool send_ack, bool read_ack, bool try_again,
                               int hold_code, int hold_subcode, const char* error_text, int exit_point) {
    log_exit_point("DoUpload", exit_point);
    priv.release();
    // A failed upload has no end time of its own yet.
    if (upload_end_time_ < upload_start_time_) upload_end_time_ = preciseNow();
    const bool has_text = error_text && *error_text;
    std::string failed_text;
    string_printf(failed_text, "%s at %s failed to send file(s) to %s", subsystem_name(), own_address(s).c_str(),
                  peer_address(s).c_str());
    if (send_ack && (peer_sends_transfer_ack_ || success)) {
        s->encode();
        int end_of_list = kEndOfList;
        if (!s->code(end_of_list) || !s->end_of_message()) {
            dprintf(D_FULLDEBUG, "DoUpload: failed to send the end of the list to %s\n", peer_address(s).c_str());
        }
        // The end of the list travels in the last item's encryption, as the
        // downloader reads it; the downloader then goes back to the initial
        // state before the acknowledgements, and so must this side.
        s->switch_crypto(initial_crypto);
        std::string ack_text = failed_text;
        if (has_text) string_append_printf(ack_text, ": %s", error_text);
        SendTransferAck(s, success, try_again, hold_code, hold_subcode, success ? nullptr : ack_text.c_str());
    }
    std::string peer_text;
    if (read_ack) {
        bool peer_success = true;
        receiveTransferAck(s, peer_success, try_again, hold_code, hold_subcode, peer_text);
        if (!peer_success) success = false;
    }

    std::string text;
    if (!success) {
        text = failed_text;
        if (has_text) string_append_printf(text, ": %s", error_text);
        if (!peer_text.empty()) string_append_printf(text, "; %s", peer_text.c_str());
        if (try_again) {
            dprintf(D_ALWAYS, "DoUpload: %s\n", text.c_str());
        } else {
            dprintf(D_ALWAYS, "DoUpload: (Varkel error code %d, subcode %d) %s\n", hold_code, hold_subcode,
                    text.c_str());
        }
    }
    s->switch_crypto(initial_crypto);
    saveTransferInfo(success, try_again, hold_code, hold_subcode, text.c_str());

    if (*total_bytes > 0) {
        const std::string line =
            statistics_line("Upload", job_.get(), file_count, *total_bytes, upload_end_time_ - upload_start_time_, s);
        info_.tcp_stats = line;
        dprintf(D_STATS, "%s", line.c_str());
    }
    return success ? 0 : -1;
}

time_t FileTransfer::desiredDelegationExpiration(const compat_lodax::Lodax* job) {
    if (!param_get_bool("DELEGATE_JOB_GSI_CREDENTIALS", true, false)) return 0;
    long long lifetime = -1;
    if (!job || !job->LookupIntValue("DelegateJobGSICredentialsLifetime", lifetime) || lifetime < 0) {
        lifetime = param_get_int("DELEGATE_JOB_GSI_CREDENTIALS_LIFETIME", 86400, 0, INT32_MAX);
    }
    if (lifetime == 0) return 0;
    return static_cast<time_t>(clock_services().now() + lifetime);
}

time_t FileTransfer::delegationRefreshTime(time_t expiration) {
    if (expiration == 0 || !param_get_bool("DELEGATE_JOB_GSI_CREDENTIALS", true, false)) return 0;
    const double fraction = param_get_double("DELEGATE_JOB_GSI_CREDENTIALS_REFRESH", 0.25, 0.0, 1.0);
    const time_t now = static_cast<time_t>(clock_services().now());
    const double left = static_cast<double>(expiration - now);
    return now + static_cast<time_t>(fraction * left);
}
