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
// file for the real one.  Two items that would arrive under one name fail
// the upload before any item goes, naming both.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fnmatch.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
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
#include "varkel_utils/transfer/desired_priv.h"
#include "varkel_utils/transfer/file_transfer.h"
#include "varkel_utils/transfer/transfer_protocol.h"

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

int FileTransfer::DoUpload(int64_t* total_bytes, ReliSock* s) {
    if (hasEngine()) return runEngine(false, total_bytes, s);

    upload_start_time_ = preciseNow();
    *total_bytes = 0;
    dprintf(D_FULLDEBUG, "entering FileTransfer::DoUpload\n");
    DesiredPrivScope priv(want_priv_change_ ? desired_priv_state_ : PRIV_UNKNOWN);
    const bool initial_crypto = s->crypto_on();
    // Early exits: the exit-point line, the privilege and the encryption
    // back, -1.
    auto early_exit = [&](int point) {
        logExitPoint("DoUpload", point);
        priv.release();
        s->switch_crypto(initial_crypto);
        return -1;
    };

    TransferList items;
    expandTransferList(files_to_send_, items);
    int64_t sandbox_size = 0;
    for (const TransferItem& item : items) {
        if (item.size > 0 && sandbox_size <= INT64_MAX - item.size) sandbox_size += item.size;
    }

    s->encode();
    int final_flag = final_transfer_ ? 1 : 0;
    if (!s->code(final_flag)) return early_exit(__LINE__);
    if (peer_sends_transfer_info_) {
        compat_lodax::Lodax xfer_info;
        xfer_info.AssignValue("SandboxSize", static_cast<long long>(sandbox_size));
        if (!putLodax(s, xfer_info)) {
            dprintf(D_FULLDEBUG, "DoUpload: failed to send xfer_info; exiting at %d\n", __LINE__);
            priv.release();
            s->switch_crypto(initial_crypto);
            return -1;
        }
    }
    if (!s->end_of_message()) return early_exit(__LINE__);

    auto destination_of = [&](const TransferItem& item) {
        if (!simple_init_ && !exec_file_.empty() && strcasecmp(item.src_name.c_str(), exec_file_.c_str()) == 0) {
            return std::string(kExecutableName);
        }
        return destination_name(item);
    };
    // With an output destination nothing lands on the receiver's side.
    if (!(final_transfer_ && !output_destination_.empty())) {
        const std::string collision = arrival_collision(items, iwd_, destination_of);
        if (!collision.empty()) {
            dprintf(D_ALWAYS, "DoUpload: %s\n", collision.c_str());
            return finishUpload(total_bytes, 0, s, priv, initial_crypto, false, true, true, false,
                                kHoldSendFailure, 1, collision.c_str(), __LINE__);
        }
    }

    const std::unique_ptr<TransferQueueGate> queue = make_transfer_queue_gate(transfer_queue_contact_);
    const bool url_transfers = param_get_bool("ENABLE_URL_TRANSFERS", true, false);
    bool i_go_ahead_always = false;
    bool peer_go_ahead_always = false;
    int64_t peer_max_transfer_bytes = -1;
    int64_t upload_limit = max_upload_bytes_;
    bool limit_is_peers = false;
    int file_count = 0;
    // The first local failure, kept for the end; later ones only update
    // the latest hold code and errno.
    bool kept_error = false;
    int kept_hold = 0;
    int kept_subcode = 0;
    std::string kept_text;
    int latest_hold = 0;
    int latest_errno = 0;
    // A local failure of one item: the first is kept for the end.
    auto keep_failure = [&](int hold, int subcode, const std::string& text) {
        latest_hold = hold;
        latest_errno = subcode;
        if (kept_error) return;
        kept_error = true;
        kept_hold = hold;
        kept_subcode = subcode;
        kept_text = text;
    };
    const std::string stdout_base = path_basename(stdout_path_.c_str());
    const std::string stderr_base = path_basename(stderr_path_.c_str());
    const std::string proxy_name = local_proxy_name_.empty() ? proxy_path_ : local_proxy_name_;

    for (const TransferItem& item : items) {
        const char* name = item.src_name.c_str();
        if (!item.dest_dir.empty()) {
            dprintf(D_FULLDEBUG, "DoUpload: sending file %s to %s%c\n", name, item.dest_dir.c_str(), '\\');
        } else {
            dprintf(D_FULLDEBUG, "DoUpload: sending file %s\n", name);
        }

        bool is_url = false;
        std::string full;
        if (url_transfers && url_scheme_end(name)) {
            full = name;
            is_url = true;
            dprintf(D_FULLDEBUG, "DoUpload: sending %s as URL.\n", name);
        } else if (path_is_absolute(name)) {
            full = name;
        } else {
            full = iwd_ + "/" + name;
        }

        const std::string dest = destination_of(item);

        if (!is_url && dest != kExecutableName && perm_obj_ && perm_obj_->read_access(full.c_str()) != 1) {
            std::string text;
            string_printf(text, "error reading from %s: permission denied", full.c_str());
            return finishUpload(total_bytes, file_count, s, priv, initial_crypto, false, true, true, false,
                                kHoldSendFailure, 1, text.c_str(), __LINE__);
        }

        int command = kPlainFile;
        if (matches_any(encrypt_files_, name)) {
            command = kEncryptedFile;
        } else if (matches_any(dont_encrypt_files_, name)) {
            command = kUnencryptedFile;
        }
        if (!proxy_path_.empty() && strcasecmp(name, proxy_path_.c_str()) == 0 && peer_takes_delegated_proxy_) {
            command = kDelegatedProxy;
        }
        if (is_url) command = kUrl;
        if (final_transfer_ && !output_destination_.empty()) {
            command = kRecordCommand;
            dprintf(D_FULLDEBUG, "FILETRANSFER: Using command 999:7 for OutputDestionation: %s\n",
                    output_destination_.c_str());
        }
        bool link_to_directory = false;
        bool directory_too_new = false;
        if (item.is_directory && item.is_symlink) {
            link_to_directory = true;
            dprintf(D_ALWAYS,
                    "DoUpload: attempting to transfer symlink %s which points to a directory.  This is not "
                    "supported.\n",
                    name);
        } else if (item.is_directory) {
            if (peer_understands_directories_) {
                command = kMakeDirectory;
            } else {
                directory_too_new = true;
                dprintf(D_ALWAYS,
                        "DoUpload: attempting to transfer directory %s, but the version of Varkel we are talking to "
                        "is too old to support that!\n",
                        name);
            }
        }
        if (link_to_directory || directory_too_new) {
            // Sent as the null device it would arrive as an empty file under
            // the directory's name: it is not sent, and fails the transfer.
            std::string text;
            string_printf(text, "error reading from %s: (errno %d) %s", full.c_str(), EISDIR, strerror(EISDIR));
            if (directory_too_new) text += "; Remote varkel version is too old to transfer directories.";
            if (link_to_directory) text += "; Transfer of symlinks to directories is not supported.";
            keep_failure(kHoldSendFailure, EISDIR, text);
            continue;
        }
        const bool plain_file = !is_url && command != kRecordCommand && command != kDelegatedProxy &&
                                command != kMakeDirectory;
        platform::ScopedDescriptor source;
        if (plain_file) {
            std::string refusal;
            const int hold = open_source(full, upload_limit, limit_is_peers, *total_bytes, item.size, source, refusal);
            const int open_errno = errno;
            if (hold != 0) {
                dprintf(D_ALWAYS, "DoUpload: not sending %s: %s\n", full.c_str(), refusal.c_str());
                keep_failure(hold, hold == kHoldSendFailure ? open_errno : 0, refusal);
                continue;
            }
        }
        dprintf(D_FULLDEBUG, "FILETRANSFER: outgoing file_command is %i for %s\n", command, name);

        if (!s->put(command) || !s->end_of_message()) return early_exit(__LINE__);
        switchItemCrypto(s, command, initial_crypto);
        if (!s->put(dest.c_str())) return early_exit(__LINE__);

        if (peer_does_go_ahead_) {
            if (!s->end_of_message()) {
                dprintf(D_FULLDEBUG, "DoUpload: failed on eom before GoAhead; exiting at %d\n", __LINE__);
                priv.release();
                s->switch_crypto(initial_crypto);
                return -1;
            }
            if (!peer_go_ahead_always &&
                !awaitPeerGoAhead(s, full.c_str(), false, &peer_go_ahead_always, &peer_max_transfer_bytes)) {
                return early_exit(__LINE__);
            }
            if (!i_go_ahead_always && !ObtainAndSendTransferGoAhead(*queue, false, s, sandbox_size, full.c_str(),
                                                                    &i_go_ahead_always)) {
                return early_exit(__LINE__);
            }
            s->encode();
        }

        updateTransferStatus(2);

        if (peer_max_transfer_bytes >= 0 && (peer_max_transfer_bytes < upload_limit || upload_limit < 0)) {
            dprintf(D_FULLDEBUG, "DoUpload: changing maximum upload MB from %ld to %ld at request of peer.\n",
                    static_cast<long>(upload_limit < 0 ? upload_limit : megabytes(upload_limit)),
                    static_cast<long>(megabytes(peer_max_transfer_bytes)));
            upload_limit = peer_max_transfer_bytes;
            limit_is_peers = true;
        }
        int64_t cap = -1;
        if (upload_limit >= 0) cap = upload_limit > *total_bytes ? upload_limit - *total_bytes : 0;

        int64_t bytes = 0;
        int rc = 0;
        int rc_errno = 0;
        ErrorStack errors;
        if (command == kRecordCommand) {
            const std::string source = iwd_ + "/" + name;
            const std::string target = output_destination_ + "/" + name;
            dprintf(D_FULLDEBUG, "DoUpload: calling IFTP(fn,U): fn\"%s\", U\"%s\"\n", source.c_str(),
                    target.c_str());
            dprintf(D_FULLDEBUG, "LocalProxyName: %s\n", proxy_name.c_str());
            compat_lodax::Lodax scratch;
            rc = InvokeFileTransferPlugin(errors, source, target, scratch, proxy_name);
            rc_errno = errno;
            dprintf(D_FULLDEBUG, "DoUpload: IFTP(fn,U): fn\"%s\", U\"%s\" returns %i\n", source.c_str(),
                    target.c_str(), rc);
            compat_lodax::Lodax record;
            record.AssignValue("ProtocolVersion", kRecordProtocolVersion);
            record.AssignValue("Command", static_cast<int>(kRecordCommand));
            record.AssignValue("SubCommand", kSubCommandOutputDestination);
            record.AssignValue("Filename", source.c_str());
            record.AssignValue("OutputDestination", target.c_str());
            record.AssignValue("Result", rc);
            if (rc != 0) record.AssignValue("ErrorString", errors.joinedText().c_str());
            if (!putLodax(s, record)) return early_exit(__LINE__);
            bytes = static_cast<int64_t>(long_form(record).size());
        } else if (command == kDelegatedProxy) {
            if (!peer_does_go_ahead_ && !s->end_of_message()) {
                rc = -1;
            } else {
                time_t expiration = 0;
                rc = s->put_x509_delegation(&bytes, full.c_str(), desiredDelegationExpiration(job_.get()),
                                            &expiration);
                rc_errno = errno;
            }
            dprintf(D_FULLDEBUG, "DoUpload: put_x509_delegation() returned %d\n", rc);
        } else if (command == kUrl) {
            if (s->put(full.c_str())) {
                bytes = static_cast<int64_t>(full.size());
                dprintf(D_FULLDEBUG, "DoUpload: sent fullname and NO eom: %s\n", full.c_str());
            } else {
                dprintf(D_FULLDEBUG, "DoUpload: failed to send fullname: %s\n", full.c_str());
                rc = -1;
            }
        } else if (command == kMakeDirectory) {
            int mode = item.mode;
            if (s->code(mode)) {
                bytes = 4;
            } else {
                dprintf(D_ALWAYS, "DoUpload: failed to send mkdir mode\n");
                rc = -1;
            }
        } else {
            rc = peer_does_permissions_ ? s->put_file_with_permissions(&bytes, source.get(), cap, nullptr)
                                        : s->put_file(&bytes, source.get(), 0, cap, nullptr);
            rc_errno = errno;
            if (::close(source.release()) != 0 && rc >= 0) {
                rc = -2;
                rc_errno = errno;
            }
        }

        if (rc < 0) {
            std::string text;
            string_printf(text, "error sending %s", full.c_str());
            if (rc == -2 || rc == -3) {
                // A local file failure leaves the stream in step: the rest
                // of the list still goes.
                string_printf(text, "error reading from %s: (errno %d) %s", full.c_str(), rc_errno,
                              strerror(rc_errno));
                keep_failure(kHoldSendFailure, rc_errno, text);
            } else if (rc == -5) {
                text += limit_exceeded_text(upload_limit, limit_is_peers, item.size);
                keep_failure(limit_is_peers ? kHoldDownloadLimit : kHoldUploadLimit, 0, text);
            } else if (rc == -4) {
                string_append_printf(text, ": %s", errors.joinedText().c_str());
                keep_failure(kHoldSendFailure, rc_errno, text);
            } else {
                return finishUpload(total_bytes, file_count, s, priv, initial_crypto, false, false, true, true,
                                    latest_hold, latest_errno, text.c_str(), __LINE__);
            }
        }

        if (!s->end_of_message()) return early_exit(__LINE__);
        *total_bytes += bytes;
        ++file_count;
        if (dest.find('\\') == std::string::npos && dest != stdout_base && dest != stderr_base) {
            add_spooled_file(info_.spooled_files, dest);
        }
    }

    if (kept_error) {
        return finishUpload(total_bytes, file_count, s, priv, initial_crypto, false, true, true, false, kept_hold,
                            kept_subcode, kept_text.c_str(), __LINE__);
    }
    upload_end_time_ = preciseNow();
    return finishUpload(total_bytes, file_count, s, priv, initial_crypto, true, true, true, false, 0, 0, nullptr,
                        __LINE__);
}

int FileTransfer::finishUpload(int64_t* total_bytes, int file_count, ReliSock* s, DesiredPrivScope& priv,
                               bool initial_crypto, bool success, bool send_ack, bool read_ack, bool try_again,
                               int hold_code, int hold_subcode, const char* error_text, int exit_point) {
    logExitPoint("DoUpload", exit_point);
    priv.release();
    // A failed upload has no end time of its own yet.
    if (upload_end_time_ < upload_start_time_) upload_end_time_ = preciseNow();
    const bool has_text = error_text && *error_text;
    std::string failed_text;
    string_printf(failed_text, "%s at %s failed to send file(s) to %s", subsystemName(), ownAddress(s).c_str(),
                  peerAddress(s).c_str());
    if (send_ack && (peer_sends_transfer_ack_ || success)) {
        s->encode();
        int end_of_list = kEndOfList;
        if (!s->code(end_of_list) || !s->end_of_message()) {
            dprintf(D_FULLDEBUG, "DoUpload: failed to send the end of the list to %s\n", peerAddress(s).c_str());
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
        const std::string line = statisticsLine("Upload", job_.get(), file_count, *total_bytes,
                                                upload_end_time_ - upload_start_time_, s);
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
    return static_cast<time_t>(clock_seam().now() + lifetime);
}

time_t FileTransfer::delegationRefreshTime(time_t expiration) {
    if (expiration == 0 || !param_get_bool("DELEGATE_JOB_GSI_CREDENTIALS", true, false)) return 0;
    const double fraction = param_get_double("DELEGATE_JOB_GSI_CREDENTIALS_REFRESH", 0.25, 0.0, 1.0);
    const time_t now = static_cast<time_t>(clock_seam().now());
    const double left = static_cast<double>(expiration - now);
    return now + static_cast<time_t>(fraction * left);
}
