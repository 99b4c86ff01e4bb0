// The receiving side of the item stream (DoDownload) and the sandbox-path
// check of the names a peer gives.
//
// The peer chooses the names; the job's records (the iwd, the remaps) say
// where they land.  A name that leaves the sandbox, a remap cycle or a
// refused write is consumed into the discard sink and fails the transfer
// after the whole list; every file and directory is made below its trusted
// base (the iwd, the temporary spool directory, or the directory of a remap
// target as written) through descriptors that never follow a symbolic link,
// so a link planted in the sandbox fails the item instead of redirecting
// it.  The stream's encryption and the process's privilege are restored at
// every exit.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock_seam.h"
#include "platform/nofollow_walk.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/access/perm.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/files/remap_file_name.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/transfer_stats_record.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/transfer/desired_priv.h"
#include "varkel_utils/transfer/file_transfer.h"
#include "varkel_utils/transfer/spooled_job_files.h"
#include "varkel_utils/transfer/transfer_protocol.h"

using namespace transfer_protocol;
using platform::ScopedDescriptor;

namespace {

// Where one received item goes: the discard sink, or `relative` below the
// trusted directory `base`.  `full` names it in messages and for plugins.
struct Destination {
    bool discard = false;
    std::string base;
    std::string relative;
    std::string full;
};

Destination discard_sink() {
    Destination d;
    d.discard = true;
    d.full = kNullName;
    return d;
}

Destination below(const std::string& base, const std::string& relative) {
    Destination d;
    d.base = base;
    d.relative = relative;
    d.full = base + "/" + relative;
    for (char& c : d.full) {
        if (c == '\\') c = '/';
    }
    return d;
}

// A path the user wrote (a remap target): its own directory is trusted,
// only its last component is made.  It is a local path: '\\' is a character
// of a name there, not a separator.
Destination at_user_path(const std::string& path) {
    if (is_null_file_name(path.c_str())) return discard_sink();
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return below(".", path);
    Destination d = below(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1));
    d.full = path;
    return d;
}

// The place exists and nothing on the way to it, itself included, is a
// link (for writers that take a path, such as the URL plugins).
bool reachable_without_links(const Destination& d, int& error) {
    std::string leaf;
    ScopedDescriptor parent(platform::open_parent_nofollow(d.base, d.relative, leaf));
    if (parent.get() < 0) {
        error = errno;
        return false;
    }
    struct stat info;
    if (::fstatat(parent.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        error = ELOOP;
        return false;
    }
    return true;
}

// A fresh name in the destination's directory for a file being received:
// the file appears under its own name only once it has arrived whole.
int open_staging_file(int parent, std::string& staging) {
    static std::atomic<unsigned> sequence{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".varkel-receiving.%ld.%u", static_cast<long>(::getpid()), ++sequence);
        const int fd = ::openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            staging = name;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Closes a received file; a failed close fails the file (-3, errno kept).
int close_received(int fd, int result) {
    const int saved = errno;
    if (::close(fd) != 0) {
        const int error = errno;
        dprintf(D_ALWAYS, "ReliSock: get_file: close failed, errno = %d (%s)\n", error, strerror(error));
        if (result >= 0) {
            errno = error;
            return -3;
        }
    }
    errno = saved;
    return result;
}

// A received file under its staging name, not yet in place.
struct StagedFile {
    Destination dest;
    std::string staging;  // empty: nothing staged (written in place, or discarded)
    bool set_exec = false;
    bool sync = false;
};

// Moves a staged file over its destination; -3 with errno when it cannot.
int commit_staged(StagedFile& staged) {
    if (staged.staging.empty()) return 0;
    std::string leaf;
    ScopedDescriptor parent(platform::open_parent_nofollow(staged.dest.base, staged.dest.relative, leaf));
    int result = 0;
    if (parent.get() < 0 || ::renameat(parent.get(), staged.staging.c_str(), parent.get(), leaf.c_str()) != 0) {
        const int error = errno;
        dprintf(D_ALWAYS, "get_file(): cannot move the received file into place as %s: %s\n",
                staged.dest.full.c_str(), strerror(error));
        if (parent.get() >= 0) ::unlinkat(parent.get(), staged.staging.c_str(), 0);
        errno = error;
        result = -3;
    }
    staged.staging.clear();
    return result;
}

// Removes a staged file; the destination keeps what it held before.
void discard_staged(StagedFile& staged) {
    if (staged.staging.empty()) return;
    const int saved = errno;
    std::string leaf;
    ScopedDescriptor parent(platform::open_parent_nofollow(staged.dest.base, staged.dest.relative, leaf));
    if (parent.get() >= 0) ::unlinkat(parent.get(), staged.staging.c_str(), 0);
    staged.staging.clear();
    errno = saved;
}

// Files held back until the uploader's acknowledgement; whatever is still
// held when the download ends without a decision is removed.
struct HeldFiles {
    std::vector<StagedFile> files;
    ~HeldFiles() {
        for (StagedFile& file : files) discard_staged(file);
    }
};

// Receives one file into the destination (the path form's results: -2
// when it could not be made, the bytes still consumed).  A regular file
// (or a new one) is received under a staging name in the same directory,
// which stays in `staged` when it arrived whole and closed cleanly (the
// caller moves it into place) and is removed otherwise, so a failure leaves
// the old copy as it was and no partial file; anything else already there
// (a device, a named pipe) is written in place without waiting for a
// reader.
int receive_file(ReliSock* s, const Destination& d, bool with_permissions, int64_t cap, int64_t* bytes,
                 StagedFile& staged) {
    staged = StagedFile{d, "", false, false};
    auto receive_into = [&](int fd) {
        return with_permissions ? s->get_file_with_permissions(bytes, fd, false, cap, nullptr)
                                : s->get_file(bytes, fd, false, false, cap, nullptr);
    };
    auto refuse = [&](int error) {
        dprintf(D_ALWAYS, "get_file(): Failed to open file %s, errno = %d: %s.\n", d.full.c_str(), error,
                strerror(error));
        const int result = receive_into(ReliSock::discard_descriptor);
        if (result < 0) return result;
        errno = error;
        return -2;
    };
    if (d.discard) return receive_into(ReliSock::discard_descriptor);
    std::string leaf;
    ScopedDescriptor parent(platform::open_parent_nofollow(d.base, d.relative, leaf));
    if (parent.get() < 0) return refuse(errno);
    struct stat old;
    const bool has_old = ::fstatat(parent.get(), leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (has_old && S_ISLNK(old.st_mode)) return refuse(ELOOP);
    if (has_old && !S_ISREG(old.st_mode)) {
        const int fd = ::openat(parent.get(), leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return refuse(errno);
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return close_received(fd, receive_into(fd));
    }
    std::string staging;
    const int fd = open_staging_file(parent.get(), staging);
    if (fd < 0) return refuse(errno);
    if (has_old) ::fchmod(fd, old.st_mode & 07777);
    const int result = close_received(fd, receive_into(fd));
    if (result < 0) {
        const int saved = errno;
        ::unlinkat(parent.get(), staging.c_str(), 0);
        errno = saved;
    } else {
        staged.staging = staging;
    }
    return result;
}

// The place a destination names, written one way: separators single, "."
// components left out; two items with the same key land on one file.
std::string place_key(const Destination& d) {
    std::string key;
    size_t start = 0;
    while (start <= d.full.size()) {
        size_t end = d.full.find('/', start);
        if (end == std::string::npos) end = d.full.size();
        const std::string component = d.full.substr(start, end - start);
        if (!component.empty() && component != ".") key += "/" + component;
        start = end + 1;
    }
    return key;
}

// The item's file after its payload: the execute bit, the sync time.
void finish_received_file(const Destination& d, bool set_exec, bool sync) {
    if (d.discard || (!set_exec && !sync)) return;
    ScopedDescriptor fd(platform::open_file_nofollow(d.base, d.relative, O_RDONLY, 0));
    if (fd.get() < 0) {
        if (set_exec) {
            dprintf(D_ALWAYS, "Failed to set execute bit on %s, errno=%d (%s)\n", d.full.c_str(), errno,
                    strerror(errno));
        }
        return;
    }
    if (set_exec && ::fchmod(fd.get(), 0755) != 0) {
        dprintf(D_ALWAYS, "Failed to set execute bit on %s, errno=%d (%s)\n", d.full.c_str(), errno,
                strerror(errno));
    }
    if (sync) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(clock_seam().now());
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::futimens(fd.get(), times);
    }
}

}  // namespace

bool FileTransfer::isLegalSandboxPath(const char* path, const char* sandbox) {
    VARKEL_ASSERT_AS(path, "path");
    VARKEL_ASSERT_AS(sandbox, "sandbox");
    std::string text = path;
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    if (path_is_absolute(path) || (!text.empty() && text[0] == '\\')) return false;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\\', start);
        const std::string component = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component == "..") return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

int FileTransfer::DoDownload(int64_t* total_bytes, ReliSock* s) {
    if (hasEngine()) return runEngine(true, total_bytes, s);

    *total_bytes = 0;
    download_start_time_ = preciseNow();
    const bool sync_mode = upload_changed_files_ && ((!user_is_server_ && !simple_init_) ||
                                                     (user_is_server_ && simple_init_));
    dprintf(D_FULLDEBUG, "entering FileTransfer::DoDownload sync=%d\n", sync_mode ? 1 : 0);
    s->decode();
    const bool initial_crypto = s->crypto_on();
    // Early exits: the exit-point line and the encryption back (the
    // privilege scopes end with the call), -1.
    auto early_exit = [&](int point) {
        logExitPoint("DoDownload", point);
        s->switch_crypto(initial_crypto);
        return -1;
    };

    int final_flag = 0;
    if (!s->code(final_flag)) return early_exit(__LINE__);
    int64_t sandbox_size = 0;
    if (peer_sends_transfer_info_) {
        compat_lodax::Lodax xfer_info;
        if (!getLodax(s, xfer_info)) {
            dprintf(D_FULLDEBUG, "DoDownload: failed to receive xfer info; exiting at %d\n", __LINE__);
            s->switch_crypto(initial_crypto);
            return -1;
        }
        long long size = 0;
        if (xfer_info.LookupIntValue("SandboxSize", size)) sandbox_size = size;
    }
    if (!s->end_of_message()) return early_exit(__LINE__);
    const bool to_tmp_spool = final_flag == 0 && user_is_server_;
    if (to_tmp_spool) {
        DesiredPrivScope spool_priv(want_priv_change_ ? desired_priv_state_ : PRIV_UNKNOWN);
        create_job_spool(job_.get(), desired_priv_state_);
    }
    DesiredPrivScope transfer_priv(want_priv_change_ ? desired_priv_state_ : PRIV_UNKNOWN);

    bool download_success = true;
    bool try_again = true;
    int hold_code = 0;
    int hold_subcode = 0;
    std::string error_text;
    int file_count = 0;
    bool i_go_ahead_always = false;
    bool peer_go_ahead_always = false;
    // Deferred URLs per plugin, in byte order of the plugin path.
    std::map<std::string, std::string> batches;
    ErrorStack errors;
    const std::unique_ptr<TransferQueueGate> queue = make_transfer_queue_gate(transfer_queue_contact_);
    const std::string exec_base = exec_file_.empty() ? "" : path_basename(exec_file_.c_str());
    // The names already written in this transfer, by the place they went.
    std::map<std::string, std::string> written;
    // An uploader that learnt this side's byte limit from its go-ahead cuts
    // the file that reaches the limit and announces the cut size: such a
    // file is held under its staging name until the uploader's
    // acknowledgement says whether it failed.  `peer_counted` follows the
    // uploader's own count of what it sent.
    const bool limit_sent_to_peer = peer_does_go_ahead_ && max_download_bytes_ >= 0;
    int64_t peer_counted = 0;
    HeldFiles held;
    auto fail_item = [&](int code, int subcode) {
        download_success = false;
        try_again = false;
        hold_code = code;
        hold_subcode = subcode;
    };
    auto log_consuming = [&]() {
        dprintf(D_ALWAYS, "DoDownload: consuming rest of transfer and failing after encountering the following "
                          "error: %s\n",
                error_text.c_str());
    };

    int command = 0;
    if (!s->code(command) || !s->end_of_message()) return early_exit(__LINE__);
    dprintf(D_SECURITY, "FILETRANSFER: incoming file_command is %i\n", command);
    while (command != kEndOfList) {
        if (command == kEncryptedFile) {
            if (!s->switch_crypto(true)) {
                dprintf(D_FULLDEBUG, "DoDownload: failed to enable crypto on incoming file, exiting at %d\n",
                        __LINE__);
                transfer_priv.release();
                s->switch_crypto(initial_crypto);
                return -1;
            }
        } else if (!switchItemCrypto(s, command, initial_crypto)) {
            dprintf(D_FULLDEBUG, "DoDownload: failed to change crypto to %i on incoming file, exiting at %d\n",
                    command == kUnencryptedFile ? 0 : initial_crypto ? 1 : 0, __LINE__);
            transfer_priv.release();
            s->switch_crypto(initial_crypto);
            return -1;
        }

        std::string name;
        if (!s->code(name)) return early_exit(__LINE__);
        if (!isLegalSandboxPath(name.c_str(), iwd_.c_str())) {
            string_append_printf(error_text, " Attempt to write to illegal sandbox path: %s", name.c_str());
            fail_item(kHoldReceiveFailure, 1);
            const char* peer = s->peer_text();
            dprintf(D_ALWAYS, "DoDownload: attempt to write to illegal sandbox path by our peer %s: %s.\n",
                    peer ? peer : "(null)", name.c_str());
            name = kNullName;
        }

        Destination dest;
        if (name == kNullName) {
            dest = discard_sink();
        } else if (to_tmp_spool) {
            dest = below(tmp_spool_space_, name);
        } else {
            MyString remapped;
            const int res = remap_file_name(download_remaps_.c_str(), name.c_str(), remapped, 0);
            dprintf(D_FULLDEBUG, "REMAP: res is %i -> %s !\n", res, res == 1 ? remapped.c_str() : name.c_str());
            if (res == -1) {
                string_printf(error_text, "remaps resulted in a cycle: %s", remapped.c_str());
                dprintf(D_ALWAYS, "REMAP: DoDownload: %s\n", error_text.c_str());
                fail_item(kHoldReceiveFailure, 1);
                dest = discard_sink();
            } else if (res == 0) {
                dest = below(iwd_, name);
            } else {
                std::string target = remapped.c_str();
                if (!path_is_absolute(target.c_str())) target = iwd_ + "/" + target;
                dest = at_user_path(target);
                dprintf(D_FULLDEBUG, "Remapped downloaded file from %s to %s\n", name.c_str(), target.c_str());
            }
            if (!dest.discard && perm_obj_ && perm_obj_->write_access(dest.full.c_str()) != 1) {
                string_printf(error_text, "Permission denied to write file %s!", dest.full.c_str());
                dprintf(D_ALWAYS, "DoDownload: %s\n", error_text.c_str());
                fail_item(kHoldReceiveFailure, 1);
                dest = discard_sink();
            }
        }

        // A second item for a place already written would overwrite the
        // first without a word: it is refused and the transfer fails.
        if (!dest.discard && command != kMakeDirectory && command != kRecordCommand) {
            const auto [at, fresh] = written.emplace(place_key(dest), name);
            if (!fresh) {
                string_printf(error_text, "%s at %s refused to write %s twice: both %s and %s land there",
                              subsystemName(), ownAddress(s).c_str(), dest.full.c_str(), at->second.c_str(),
                              name.c_str());
                dprintf(D_ALWAYS, "DoDownload: %s\n", error_text.c_str());
                fail_item(kHoldReceiveFailure, 1);
                dest = discard_sink();
            }
        }

        if (peer_does_go_ahead_) {
            if (!s->end_of_message()) {
                dprintf(D_FULLDEBUG, "DoDownload: failed on eom before GoAhead: exiting at %d\n", __LINE__);
                transfer_priv.release();
                s->switch_crypto(initial_crypto);
                return -1;
            }
            if (!i_go_ahead_always && !ObtainAndSendTransferGoAhead(*queue, true, s, sandbox_size, dest.full.c_str(),
                                                                    &i_go_ahead_always)) {
                return early_exit(__LINE__);
            }
            if (!peer_go_ahead_always &&
                !awaitPeerGoAhead(s, dest.full.c_str(), true, &peer_go_ahead_always, nullptr)) {
                return early_exit(__LINE__);
            }
            s->decode();
        }

        updateTransferStatus(2);
        int64_t cap = -1;
        if (max_download_bytes_ >= 0) {
            const int64_t allowed = max_download_bytes_ + kDownloadLimitSlack;
            cap = *total_bytes > allowed ? 0 : allowed - *total_bytes;
        }

        TransferStatsRecord stats;
        stats.TransferFileName = name;
        stats.TransferProtocol = kProtocolName;
        stats.TransferType = "download";
        stats.TransferStartTime = preciseNow();
        compat_lodax::Lodax plugin_stats;
        bool deferred = false;

        int64_t bytes = 0;
        int rc = 0;
        bool held_back = false;
        if (command == kRecordCommand) {
            compat_lodax::Lodax record;
            if (!getLodax(s, record)) return early_exit(__LINE__);
            std::string record_text;
            formatAd(record_text, record);
            peer_counted += static_cast<int64_t>(record_text.size());
            int subcommand = -1;
            if (!record.LookupIntValue("SubCommand", subcommand)) subcommand = -1;
            if (subcommand != kSubCommandOutputDestination) {
                dprintf(D_ALWAYS, "FILETRANSFER: unrecognized subcommand %i! skipping!\n", subcommand);
                std::string text;
                formatAd(text, record);
                dprintf(D_FULLDEBUG, "%s", text.c_str());
            } else {
                int result = -1;
                if (!record.LookupIntValue("Result", result)) result = -1;
                std::string file_name = "<null>", destination = "<null>", remote_error = "<null>";
                record.LookupString("Filename", file_name);
                record.LookupString("OutputDestination", destination);
                record.LookupString("ErrorString", remote_error);
                dprintf(D_ALWAYS, "DoDownload: other side transferred %s to %s and got result %i\n",
                        file_name.c_str(), destination.c_str(), result);
                if (result != 0) {
                    string_printf(error_text, "%s at %s failed due to remote transfer hook error: %s",
                                  subsystemName(), ownAddress(s).c_str(), dest.full.c_str());
                    fail_item(kHoldReceiveFailure, result);
                    log_consuming();
                }
            }
        } else if (command == kUrl) {
            std::string url;
            if (!s->code(url)) return early_exit(__LINE__);
            peer_counted += static_cast<int64_t>(url.size());
            std::string plugin;
            if (plugins_.multiFilePluginsEnabled()) plugin = pluginForUrl(errors, url, dest.full);
            int link_error = 0;
            if (dest.discard) {
                // A name that was refused is never fetched.
                dprintf(D_FULLDEBUG, "DoDownload: not fetching %s for a refused name\n", url_userinfo_removed(url).c_str());
            } else if (!reachable_without_links(dest, link_error)) {
                errno = link_error;
                rc = -2;
            } else if (!plugin.empty() && plugins_.isMultiFilePlugin(plugin)) {
                dprintf(D_FULLDEBUG, "DoDownload: deferring transfer of URL %s  until end of download loop.\n",
                        url_userinfo_removed(url).c_str());
                TransferPluginTable::appendBatchRequest(batches[plugin], url, dest.full);
                deferred = true;
            } else {
                dprintf(D_FULLDEBUG, "DoDownload: doing a URL transfer: (%s) to (%s)\n",
                        url_userinfo_removed(url).c_str(), dest.full.c_str());
                rc = InvokeFileTransferPlugin(errors, url, dest.full, plugin_stats,
                                              local_proxy_name_.empty() ? proxy_path_ : local_proxy_name_);
            }
        } else if (command == kDelegatedProxy) {
            if (!peer_does_go_ahead_ && !s->end_of_message()) {
                rc = -1;
            } else {
                const int got = s->get_x509_delegation(dest.full.c_str(), false, nullptr);
                rc = got == 0 ? 0 : -1;
                if (rc == 0) local_proxy_name_ = dest.full;
            }
            dprintf(D_FULLDEBUG, "DoDownload: get_x509_delegation() returned %d\n", rc);
        } else if (command == kMakeDirectory) {
            int mode = 0;
            if (!s->code(mode)) {
                dprintf(D_ALWAYS, "DoDownload: failed to read mkdir mode.\n");
                rc = -1;
            } else if (!dest.discard) {
                if (mode == 0) mode = 0700;
                const int made = platform::make_directory_nofollow(dest.base, dest.relative,
                                                                    static_cast<mode_t>(mode & 0777));
                if (made == 1) {
                    dprintf(D_FULLDEBUG, "Requested to create directory but using existing one: %s\n",
                            dest.full.c_str());
                } else if (made < 0) {
                    const int error = errno;
                    string_printf(error_text, "%s at %s failed to create directory %s: %s (errno %d)",
                                  subsystemName(), ownAddress(s).c_str(), dest.full.c_str(), strerror(error), error);
                    fail_item(kHoldReceiveFailure, error);
                    log_consuming();
                }
            }
        } else {
            StagedFile staged;
            rc = receive_file(s, dest, peer_does_permissions_, cap, &bytes, staged);
            if (rc >= 0 && limit_sent_to_peer && peer_counted + bytes >= max_download_bytes_ &&
                !staged.staging.empty()) {
                staged.set_exec = !exec_base.empty() && strcasecmp(name.c_str(), exec_base.c_str()) == 0;
                staged.sync = sync_mode;
                held.files.push_back(staged);
                held_back = true;
                dprintf(D_FULLDEBUG, "DoDownload: %s reached the byte limit; kept aside until the peer reports\n",
                        dest.full.c_str());
            } else if (rc >= 0) {
                rc = commit_staged(staged);
            }
        }
        const int rc_errno = errno;
        peer_counted += command == kMakeDirectory ? 4 : bytes;

        stats.TransferEndTime = preciseNow();
        stats.ConnectionTimeSeconds = stats.TransferEndTime - stats.TransferStartTime;

        if (rc < 0) {
            string_printf(error_text, "%s at %s failed to receive file %s", subsystemName(), ownAddress(s).c_str(),
                          dest.full.c_str());
            download_success = false;
            hold_subcode = rc_errno;
            if (rc == -4 || rc == -3 || rc == -2) {
                if (rc == -4) {
                    string_append_printf(error_text, ": %s", errors.joinedText().c_str());
                } else {
                    string_printf(error_text, "%s at %s failed to write to file %s: (errno %d) %s", subsystemName(),
                                  ownAddress(s).c_str(), dest.full.c_str(), rc_errno, strerror(rc_errno));
                }
                try_again = false;
                hold_code = kHoldReceiveFailure;
                log_consuming();
            } else {
                if (rc == -5) {
                    string_append_printf(error_text, ": max total download bytes exceeded (max=%ld MB)",
                                         static_cast<long>(max_download_bytes_ / kMegabyte));
                    hold_code = kHoldDownloadLimit;
                    hold_subcode = 0;
                } else {
                    hold_code = kHoldReceiveFailure;
                }
                dprintf(D_ALWAYS, "DoDownload: %s\n", error_text.c_str());
                transfer_priv.release();
                SendTransferAck(s, false, rc != -5, hold_code, hold_subcode, error_text.c_str());
                s->switch_crypto(initial_crypto);
                return -1;
            }
        }

        const bool set_exec = !exec_base.empty() && strcasecmp(name.c_str(), exec_base.c_str()) == 0;
        if (!held_back) finish_received_file(dest, set_exec && rc == 0, sync_mode && rc == 0);

        if (!s->end_of_message()) {
            transfer_priv.release();
            s->switch_crypto(initial_crypto);
            return -1;
        }
        *total_bytes += bytes;
        stats.TransferFileBytes += bytes;
        stats.TransferTotalBytes += bytes;
        ++file_count;
        stats.TransferSuccess = download_success;
        compat_lodax::Lodax published;
        stats.Publish(published);
        published.AbsorbRecord(plugin_stats);
        if (!deferred) recordTransferStatistics(published);

        s->decode();
        if (!s->code(command) || !s->end_of_message()) return early_exit(__LINE__);
        dprintf(D_SECURITY, "FILETRANSFER: incoming file_command is %i\n", command);
    }

    if (hold_code == 0 && !batches.empty()) {
        for (const auto& [plugin, batch] : batches) {
            ErrorStack batch_errors;
            const int result = InvokeMultipleFileTransferPlugin(
                batch_errors, plugin, batch, local_proxy_name_.empty() ? proxy_path_ : local_proxy_name_);
            if (result != 0) {
                dprintf(D_ALWAYS, "FILETRANSFER: Multiple file transfer failed: %s\n",
                        batch_errors.joinedText().c_str());
                fail_item(kHoldReceiveFailure, result);
                error_text = batch_errors.joinedText();
            }
        }
    }

    s->switch_crypto(initial_crypto);
    transfer_priv.release();

    bool upload_success = true;
    bool upload_try_again = true;
    int upload_hold_code = 0;
    int upload_hold_subcode = 0;
    std::string upload_error;
    receiveTransferAck(s, upload_success, upload_try_again, upload_hold_code, upload_hold_subcode, upload_error);
    if (upload_success) {
        DesiredPrivScope commit_priv(want_priv_change_ ? desired_priv_state_ : PRIV_UNKNOWN);
        for (StagedFile& file : held.files) {
            if (commit_staged(file) == 0) {
                finish_received_file(file.dest, file.set_exec, file.sync);
                continue;
            }
            const int error = errno;
            string_printf(error_text, "%s at %s failed to write to file %s: (errno %d) %s", subsystemName(),
                          ownAddress(s).c_str(), file.dest.full.c_str(), error, strerror(error));
            fail_item(kHoldReceiveFailure, error);
        }
    } else if (!held.files.empty()) {
        dprintf(D_ALWAYS, "DoDownload: the peer failed; %zu file(s) that reached the byte limit are not kept\n",
                held.files.size());
    }

    if (!upload_success) {
        std::string text;
        string_printf(text, "%s failed to receive file(s) from %s", subsystemName(), peerAddress(s).c_str());
        const std::string combined = upload_error + "; " + text;
        dprintf(D_ALWAYS, "DoDownload: %s\n", combined.c_str());
        SendTransferAck(s, false, upload_try_again, upload_hold_code, upload_hold_subcode, text.c_str());
        info_.error_desc = combined;
        dprintf(D_FULLDEBUG, "DoDownload: exiting with upload errors\n");
        return -1;
    }
    if (!download_success) {
        SendTransferAck(s, false, try_again, hold_code, hold_subcode, error_text.c_str());
        dprintf(D_FULLDEBUG, "DoDownload: exiting with download errors\n");
        return -1;
    }

    if (to_tmp_spool) {
        DesiredPrivScope marker_priv(want_priv_change_ ? desired_priv_state_ : PRIV_UNKNOWN);
        ScopedDescriptor marker(platform::open_file_nofollow(tmp_spool_space_, kCommitMarker,
                                                             O_WRONLY | O_CREAT | O_TRUNC, 0644));
        if (marker.get() < 0) {
            dprintf(D_ALWAYS, "FileTransfer::DoDownload failed to write commit file\n");
            return -1;
        }
        marker.reset();
        marker_priv.release();
        CommitFiles();
    }
    download_end_time_ = preciseNow();
    SendTransferAck(s, true, try_again, hold_code, hold_subcode, nullptr);
    if (*total_bytes > 0) {
        const std::string line = statisticsLine("Download", job_.get(), file_count, *total_bytes,
                                                download_end_time_ - download_start_time_, s);
        info_.tcp_stats = line;
        dprintf(D_STATS, "%s", line.c_str());
    }
    return 0;
}
