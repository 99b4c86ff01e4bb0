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
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock_seam.h"
#include "platform/nofollow_walk.h"
#include "platform/partial_files.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/access/perm.h"
#include "varkel_utils/config/param_info.h"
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
#include "varkel_utils/transfer/internal/desired_priv.h"
#include "varkel_utils/transfer/file_transfer.h"
#include "varkel_utils/transfer/spooled_job_files.h"
#include "varkel_utils/transfer/internal/transfer_protocol.h"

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

// The prefix of the names files are received under; the receiver holds
// each one's lock, so a later transfer into the directory can remove what a
// receiver killed mid-file left.
const char kReceivingPrefix[] = ".varkel-receiving";

// The directories of one download already cleared of stale partial files,
// by device and inode: each is swept once, at the first file received into
// it.
class StaleSweep {
public:
    void once(int dir_fd) {
        struct stat info;
        if (::fstat(dir_fd, &info) != 0 || !swept_.emplace(info.st_dev, info.st_ino).second) return;
        const int removed = platform::remove_stale_partial_files(dir_fd, kReceivingPrefix);
        if (removed > 0) dprintf(D_FULLDEBUG, "DoDownload: removed %d stale partial file(s)\n", removed);
    }

private:
    std::set<std::pair<dev_t, ino_t>> swept_;
};

// The directory part of a destination's full name, for messages.
std::string directory_of(const Destination& d) {
    const size_t slash = d.full.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : d.full.substr(0, slash);
}

// Why a file could not be staged: the directory refused the new copy, which
// arrives beside the old one and is renamed over it; an old copy that may
// be written is written in place instead, so this stands only when that
// failed too.
std::string staging_refusal(const Destination& d, int error) {
    std::string text;
    string_printf(text,
                  "cannot create a file in directory %s to receive %s into: (errno %d) %s; a file is received beside "
                  "its old copy in the same directory, or, where the directory allows no new file, written in place "
                  "when an old copy exists that may be written",
                  directory_of(d).c_str(), d.full.c_str(), error, strerror(error));
    return text;
}

// A fresh name in the destination's directory for a file being received:
// the file appears under its own name only once it has arrived whole.
int open_staging_file(int parent, std::string& staging) {
    return platform::create_partial_file(parent, kReceivingPrefix, staging);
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
    std::string cause;  // why it could not be staged, when it could not
    // The staging file's lock, held (by every copy) until the file is in
    // place or removed, so no other transfer takes it for stale.
    std::shared_ptr<ScopedDescriptor> lock;
};

// What most likely stood in the way of replacing `leaf` in `parent`, for
// the message: a sticky directory lets only a file's owner (or its own)
// replace the file.
std::string rename_obstacle(int parent, const std::string& leaf, int error) {
    struct stat directory, old;
    if ((error == EPERM || error == EACCES) && ::fstat(parent, &directory) == 0 && (directory.st_mode & S_ISVTX) &&
        ::fstatat(parent, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && old.st_uid != ::geteuid() &&
        directory.st_uid != ::geteuid()) {
        return "; the directory is sticky and the file there belongs to another account (uid " +
               std::to_string(old.st_uid) + "), which alone may replace it";
    }
    if (error == EACCES || error == EPERM) return "; the directory does not let this account replace a file in it";
    return "";
}

// Why a staged file could not go into place: the operation, the files and
// the reason.
std::string commit_refusal(const StagedFile& staged, int parent, const std::string& leaf, int error) {
    std::string text;
    if (parent < 0) {
        string_printf(text, "cannot open directory %s to move the received copy %s into place: (errno %d) %s",
                      directory_of(staged.dest).c_str(), staged.staging.c_str(), error, strerror(error));
        return text;
    }
    string_printf(text, "cannot rename the received copy %s/%s to %s: (errno %d) %s%s",
                  directory_of(staged.dest).c_str(), staged.staging.c_str(), staged.dest.full.c_str(), error,
                  strerror(error), rename_obstacle(parent, leaf, error).c_str());
    return text;
}

// Moves a staged file over its destination; -3 with errno, and the cause in
// `staged`, when it cannot.
int commit_staged(StagedFile& staged) {
    if (staged.staging.empty()) return 0;
    std::string leaf;
    ScopedDescriptor parent(platform::open_parent_nofollow(staged.dest.base, staged.dest.relative, leaf));
    int result = 0;
    if (parent.get() < 0 || ::renameat(parent.get(), staged.staging.c_str(), parent.get(), leaf.c_str()) != 0) {
        const int error = errno;
        staged.cause = commit_refusal(staged, parent.get(), leaf, error);
        dprintf(D_ALWAYS, "get_file(): %s\n", staged.cause.c_str());
        if (parent.get() >= 0) ::unlinkat(parent.get(), staged.staging.c_str(), 0);
        errno = error;
        result = -3;
    }
    staged.staging.clear();
    staged.lock.reset();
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
    staged.lock.reset();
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

// A fresh staging file beside the destination, in its directory `parent`,
// with the mode of the file it replaces (`old`, or none), after the stale
// staging files of gone receivers there are swept; its lock is kept in
// `staged`.  -1 with errno, and the cause in `staged`, when the directory
// refuses it.
int make_staging_file(int parent, const Destination& d, const struct stat* old, StaleSweep& sweep, StagedFile& staged,
                      std::string& staging) {
    sweep.once(parent);
    const int fd = open_staging_file(parent, staging);
    const int held = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
        const int error = errno;
        if (fd >= 0) {
            ::unlinkat(parent, staging.c_str(), 0);
            ::close(fd);
        }
        staged.cause = staging_refusal(d, error);
        errno = error;
        return -1;
    }
    staged.lock = std::make_shared<ScopedDescriptor>(held);
    if (old) ::fchmod(fd, old->st_mode & 07777);
    return fd;
}

// Where no staging file can be made beside an existing file (`error` says
// why) but the file itself can be written, it is written in place, as
// before files were staged: said in the log, since a failed transfer then
// leaves it incomplete.  The descriptor opened with `flags` (O_NOFOLLOW
// and O_NONBLOCK added, the latter taken off again), or -1 with errno.
int open_in_place(int parent, const std::string& leaf, const Destination& d, int error, int flags, StagedFile& staged) {
    const int fd = ::openat(parent, leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    dprintf(D_ALWAYS,
            "get_file(): cannot create a staging file in directory %s for %s ((errno %d) %s); writing it in place "
            "instead, so a failed transfer leaves it incomplete\n",
            directory_of(d).c_str(), d.full.c_str(), error, strerror(error));
    staged.cause.clear();
    return fd;
}

// A named pipe or a socket is no place for a plugin to write a URL's file
// into: opening a pipe waits for a reader that may never come, so the item
// fails naming it (-2, EINVAL).
int refuse_for_plugin(const Destination& d, mode_t mode, StagedFile& staged) {
    staged.cause = "the destination " + d.full + " is " + (S_ISFIFO(mode) ? "a named pipe" : "a socket") +
                   ", not a regular file; a URL's file is not written into it";
    errno = EINVAL;
    return -2;
}

// The place a plugin writes a URL's file to (`write_path`): a fresh staging
// file beside the destination, with the mode of the file it replaces, so a
// failed fetch leaves the old copy as it was; or the destination itself when
// what is there is a device; or, where the directory takes no new file, an
// old copy that may be written.  A named pipe or a socket is refused.  0, or -2 with
// errno (and the cause when the directory refused the new file).
int stage_for_plugin(const Destination& d, StaleSweep& sweep, StagedFile& staged, std::string& write_path) {
    staged = StagedFile{d, "", false, false, "", {}};
    std::string leaf;
    ScopedDescriptor parent(platform::open_parent_nofollow(d.base, d.relative, leaf));
    if (parent.get() < 0) return -2;
    struct stat old;
    const bool has_old = ::fstatat(parent.get(), leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (has_old && (S_ISFIFO(old.st_mode) || S_ISSOCK(old.st_mode))) return refuse_for_plugin(d, old.st_mode, staged);
    if (has_old && !S_ISREG(old.st_mode)) {
        write_path = d.full;
        return 0;
    }
    std::string staging;
    const int fd = make_staging_file(parent.get(), d, has_old ? &old : nullptr, sweep, staged, staging);
    if (fd < 0) {
        const int error = errno;
        // The plugin opens the path itself; this only checks that it may.
        const int in_place = has_old ? open_in_place(parent.get(), leaf, d, error, O_WRONLY, staged) : -1;
        if (in_place < 0) {
            errno = error;
            return -2;
        }
        ::close(in_place);
        write_path = d.full;
        return 0;
    }
    ::close(fd);
    staged.staging = staging;
    const std::string directory = directory_of(d);
    write_path = (directory == "/" ? "" : directory) + "/" + staging;
    return 0;
}

// Receives one file into the destination (the path form's results: -2
// when it could not be made, the bytes still consumed).  A regular file
// (or a new one) is received under a staging name in the same directory,
// which stays in `staged` when it arrived whole and closed cleanly (the
// caller moves it into place) and is removed otherwise, so a failure leaves
// the old copy as it was and no partial file; anything else already there
// (a device, a named pipe) is written in place without waiting for a
// reader.
int receive_file(ReliSock* s, const Destination& d, bool with_permissions, int64_t cap, int64_t* bytes,
                 StaleSweep& sweep, StagedFile& staged) {
    staged = StagedFile{d, "", false, false, "", {}};
    auto receive_into = [&](int fd) {
        return with_permissions ? s->get_file_with_permissions(bytes, fd, false, cap, nullptr)
                                : s->get_file(bytes, fd, false, false, cap, nullptr);
    };
    auto refuse = [&](int error) {
        dprintf(D_ALWAYS, "get_file(): Failed to open file %s, errno = %d: %s.\n", d.full.c_str(), error,
                strerror(error));
        const int result = receive_into(ReliSock::kDiscardDescriptor);
        if (result < 0) return result;
        errno = error;
        return -2;
    };
    if (d.discard) return receive_into(ReliSock::kDiscardDescriptor);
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
    const int fd = make_staging_file(parent.get(), d, has_old ? &old : nullptr, sweep, staged, staging);
    if (fd < 0) {
        const int error = errno;
        const int in_place = has_old ? open_in_place(parent.get(), leaf, d, error, O_WRONLY | O_TRUNC, staged) : -1;
        if (in_place < 0) return refuse(error);
        return close_received(in_place, receive_into(in_place));
    }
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

// The place a destination names as its path text: separators single, "."
// components left out.
std::string path_text_key(const Destination& d) {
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

// The place a destination names as the file system reaches it: the
// directory that holds it (device and inode) and its leaf name, so paths
// that reach one file through links are one place.  Where that directory
// cannot be reached (nothing can be written there) the path text stands in.
std::string place_key(const Destination& d) {
    std::string leaf;
    ScopedDescriptor parent(platform::open_parent_nofollow(d.base, d.relative, leaf));
    struct stat info;
    if (parent.get() < 0 || ::fstat(parent.get(), &info) != 0) return "path " + path_text_key(d);
    return "in " + std::to_string(static_cast<uint64_t>(info.st_dev)) + " " +
           std::to_string(static_cast<uint64_t>(info.st_ino)) + " " + leaf;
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
        dprintf(D_ALWAYS, "Failed to set execute bit on %s, errno=%d (%s)\n", d.full.c_str(), errno, strerror(errno));
    }
    if (sync) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(clock_services().now());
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

// One run of the receiving side: the state the steps of DoDownload share.
// The members are declared in the order their lifetimes need: the held
// files are removed (when nothing decided about them) while the transfer's
// privilege is still in force.
class FileTransfer::DownloadRun {
public:
    DownloadRun(FileTransfer& transfer, int64_t* total_bytes, ReliSock* sock)
        : ft_(transfer), total_bytes_(total_bytes), s_(sock) {}
    int run();

private:
    // One item of the stream as it is received.
    struct Item {
        int command = 0;
        std::string name;
        Destination dest;
        int64_t cap = -1;
        int64_t bytes = 0;
        int rc = 0;
        bool deferred = false;
        bool held_back = false;
        compat_lodax::Lodax plugin_stats;
        // A URL's file while its plugin writes it; why a file could not be
        // staged.
        StagedFile staged;
        std::string cause;
    };

    // Early exits: the exit-point line and the encryption back (the
    // privilege scopes end with the run), -1.
    int earlyExit(int point);
    // Exits that give the privilege back before the encryption, -1.
    int abandon();
    void failItem(int code, int subcode);
    void logConsuming() const;
    bool receiveHeader();
    bool receiveCommand(int& command);
    int receiveItems();
    bool setItemCrypto(int command);
    void refuseIllegalName(std::string& name);
    Destination chooseDestination(const std::string& name);
    Destination remappedDestination(const std::string& name);
    void refuseSecondWrite(Item& item);
    int exchangeGoAhead(const Item& item);
    int64_t remainingAllowance() const;
    bool receivePayload(Item& item);
    bool receiveRecord(Item& item);
    bool receiveUrl(Item& item);
    void fetchUrlNow(Item& item, const std::string& url);
    void deferUrl(Item& item, const std::string& url, const std::string& plugin);
    void finishBatch(const std::string& plugin, int result);
    void refusePeerFileUrl(Item& item, const std::string& url);
    void receiveProxy(Item& item);
    void makeDirectory(Item& item);
    void receivePlainFile(Item& item);
    bool reportItemFailure(const Item& item, int rc_errno);
    void recordItem(Item& item, TransferStatsRecord& stats);
    void runDeferredBatches();
    void commitHeldFiles(bool upload_success);
    void failCommit(const StagedFile& file, int error);
    int finish();
    bool writeCommitMarker();
    bool namesExecutable(const std::string& name) const;

    FileTransfer& ft_;
    int64_t* total_bytes_;
    ReliSock* s_;
    bool sync_mode_ = false;
    bool initial_crypto_ = false;
    int64_t sandbox_size_ = 0;
    bool to_tmp_spool_ = false;
    std::optional<DesiredPrivScope> transfer_priv_;

    bool download_success_ = true;
    bool try_again_ = true;
    int hold_code_ = 0;
    int hold_subcode_ = 0;
    std::string error_text_;
    int file_count_ = 0;
    bool i_go_ahead_always_ = false;
    bool peer_go_ahead_always_ = false;
    // Deferred URLs per plugin, in byte order of the plugin path.
    std::map<std::string, std::string> batches_;
    ErrorStack errors_;
    std::unique_ptr<TransferQueueGate> queue_;
    std::string exec_base_;
    // The names already written in this transfer, by the place they went.
    std::map<std::string, std::string> written_;
    // An uploader that learnt this side's byte limit from its go-ahead cuts
    // the file that reaches the limit and announces the cut size: such a
    // file is held under its staging name until the uploader's
    // acknowledgement says whether it failed.  `peer_counted_` follows the
    // uploader's own count of what it sent.
    bool limit_sent_to_peer_ = false;
    int64_t peer_counted_ = 0;
    HeldFiles held_;
    // The staged files of each deferred batch, by plugin, until it ran.
    std::map<std::string, HeldFiles> batch_files_;
    StaleSweep sweep_;
};

int FileTransfer::DownloadRun::earlyExit(int point) {
    log_exit_point("DoDownload", point);
    s_->switch_crypto(initial_crypto_);
    return -1;
}

int FileTransfer::DownloadRun::abandon() {
    if (transfer_priv_) transfer_priv_->release();
    s_->switch_crypto(initial_crypto_);
    return -1;
}

void FileTransfer::DownloadRun::failItem(int code, int subcode) {
    download_success_ = false;
    try_again_ = false;
    hold_code_ = code;
    hold_subcode_ = subcode;
}

void FileTransfer::DownloadRun::logConsuming() const {
    dprintf(D_ALWAYS,
            "DoDownload: consuming rest of transfer and failing after encountering the following "
            "error: %s\n",
            error_text_.c_str());
}

bool FileTransfer::DownloadRun::namesExecutable(const std::string& name) const {
    return !exec_base_.empty() && strcasecmp(name.c_str(), exec_base_.c_str()) == 0;
}

int FileTransfer::DownloadRun::run() {
    *total_bytes_ = 0;
    ft_.download_start_time_ = preciseNow();
    sync_mode_ = ft_.upload_changed_files_ &&
                 ((!ft_.user_is_server_ && !ft_.simple_init_) || (ft_.user_is_server_ && ft_.simple_init_));
    dprintf(D_FULLDEBUG, "entering FileTransfer::DoDownload sync=%d\n", sync_mode_ ? 1 : 0);
    s_->decode();
    initial_crypto_ = s_->crypto_on();
    if (!receiveHeader()) return -1;
    transfer_priv_.emplace(ft_.want_priv_change_ ? ft_.desired_priv_state_ : PRIV_UNKNOWN);
    queue_ = make_transfer_queue_gate(ft_.transfer_queue_contact_);
    exec_base_ = ft_.exec_file_.empty() ? "" : path_basename(ft_.exec_file_.c_str());
    limit_sent_to_peer_ = ft_.peer_does_go_ahead_ && ft_.max_download_bytes_ >= 0;

    if (receiveItems() != 0) return -1;
    runDeferredBatches();
    s_->switch_crypto(initial_crypto_);
    transfer_priv_->release();
    return finish();
}

// The final flag and the transfer information; a transfer into the
// temporary spool directory makes it first.
bool FileTransfer::DownloadRun::receiveHeader() {
    int final_flag = 0;
    if (!s_->code(final_flag)) {
        earlyExit(__LINE__);
        return false;
    }
    if (ft_.peer_sends_transfer_info_) {
        compat_lodax::Lodax xfer_info;
        if (!getLodax(s_, xfer_info)) {
            dprintf(D_FULLDEBUG, "DoDownload: failed to receive xfer info; exiting at %d\n", __LINE__);
            s_->switch_crypto(initial_crypto_);
            return false;
        }
        long long size = 0;
        if (xfer_info.LookupIntValue("SandboxSize", size)) sandbox_size_ = size;
    }
    if (!s_->end_of_message()) {
        earlyExit(__LINE__);
        return false;
    }
    to_tmp_spool_ = final_flag == 0 && ft_.user_is_server_;
    if (to_tmp_spool_) {
        DesiredPrivScope spool_priv(ft_.want_priv_change_ ? ft_.desired_priv_state_ : PRIV_UNKNOWN);
        create_job_spool(ft_.job_.get(), ft_.desired_priv_state_);
    }
    return true;
}

bool FileTransfer::DownloadRun::receiveCommand(int& command) {
    if (!s_->code(command) || !s_->end_of_message()) return false;
    dprintf(D_SECURITY, "FILETRANSFER: incoming file_command is %i\n", command);
    return true;
}

// The item loop up to the end of the list: 0, or -1 after an exit that
// already restored the stream.
int FileTransfer::DownloadRun::receiveItems() {
    int command = 0;
    if (!receiveCommand(command)) return earlyExit(__LINE__);
    while (command != kEndOfList) {
        if (!setItemCrypto(command)) return abandon();
        Item item;
        item.command = command;
        if (!s_->code(item.name)) return earlyExit(__LINE__);
        refuseIllegalName(item.name);
        item.dest = chooseDestination(item.name);
        refuseSecondWrite(item);
        if (ft_.peer_does_go_ahead_) {
            const int point = exchangeGoAhead(item);
            if (point < 0) return abandon();
            if (point > 0) return earlyExit(point);
        }
        ft_.updateTransferStatus(2);
        item.cap = remainingAllowance();

        TransferStatsRecord stats;
        stats.TransferFileName = item.name;
        stats.TransferProtocol = kProtocolName;
        stats.TransferType = "download";
        stats.TransferStartTime = preciseNow();
        if (!receivePayload(item)) return earlyExit(__LINE__);
        const int rc_errno = errno;
        peer_counted_ += command == kMakeDirectory ? 4 : item.bytes;
        stats.TransferEndTime = preciseNow();
        stats.ConnectionTimeSeconds = stats.TransferEndTime - stats.TransferStartTime;
        if (item.rc < 0 && !reportItemFailure(item, rc_errno)) return -1;

        const bool set_exec = namesExecutable(item.name);
        if (!item.held_back) finish_received_file(item.dest, set_exec && item.rc == 0, sync_mode_ && item.rc == 0);
        if (!s_->end_of_message()) return abandon();
        recordItem(item, stats);

        s_->decode();
        if (!receiveCommand(command)) return earlyExit(__LINE__);
    }
    return 0;
}

bool FileTransfer::DownloadRun::setItemCrypto(int command) {
    if (command == kEncryptedFile) {
        if (!s_->switch_crypto(true)) {
            dprintf(D_FULLDEBUG, "DoDownload: failed to enable crypto on incoming file, exiting at %d\n", __LINE__);
            return false;
        }
    } else if (!switch_item_crypto(s_, command, initial_crypto_)) {
        dprintf(D_FULLDEBUG, "DoDownload: failed to change crypto to %i on incoming file, exiting at %d\n",
                command == kUnencryptedFile ? 0
                : initial_crypto_           ? 1
                                            : 0,
                __LINE__);
        return false;
    }
    return true;
}

void FileTransfer::DownloadRun::refuseIllegalName(std::string& name) {
    if (isLegalSandboxPath(name.c_str(), ft_.iwd_.c_str())) return;
    string_append_printf(error_text_, " Attempt to write to illegal sandbox path: %s", name.c_str());
    failItem(kHoldReceiveFailure, 1);
    const char* peer = s_->peer_text();
    dprintf(D_ALWAYS, "DoDownload: attempt to write to illegal sandbox path by our peer %s: %s.\n",
            peer ? peer : "(null)", name.c_str());
    name = kNullName;
}

// Where the named item lands: the discard sink, the temporary spool
// directory, or the iwd after the remaps, when this side may write there.
Destination FileTransfer::DownloadRun::chooseDestination(const std::string& name) {
    if (name == kNullName) return discard_sink();
    if (to_tmp_spool_) return below(ft_.tmp_spool_space_, name);
    Destination dest = remappedDestination(name);
    if (!dest.discard && ft_.perm_obj_ && ft_.perm_obj_->write_access(dest.full.c_str()) != 1) {
        string_printf(error_text_, "Permission denied to write file %s!", dest.full.c_str());
        dprintf(D_ALWAYS, "DoDownload: %s\n", error_text_.c_str());
        failItem(kHoldReceiveFailure, 1);
        dest = discard_sink();
    }
    return dest;
}

Destination FileTransfer::DownloadRun::remappedDestination(const std::string& name) {
    MyString remapped;
    const int res = remap_file_name(ft_.download_remaps_.c_str(), name.c_str(), remapped, 0);
    dprintf(D_FULLDEBUG, "REMAP: res is %i -> %s !\n", res, res == 1 ? remapped.c_str() : name.c_str());
    if (res == -1) {
        string_printf(error_text_, "remaps resulted in a cycle: %s", remapped.c_str());
        dprintf(D_ALWAYS, "REMAP: DoDownload: %s\n", error_text_.c_str());
        failItem(kHoldReceiveFailure, 1);
        return discard_sink();
    }
    if (res == 0) return below(ft_.iwd_, name);
    std::string target = remapped.c_str();
    if (!path_is_absolute(target.c_str())) target = ft_.iwd_ + "/" + target;
    Destination dest = at_user_path(target);
    dprintf(D_FULLDEBUG, "Remapped downloaded file from %s to %s\n", name.c_str(), target.c_str());
    return dest;
}

// A second item for a place already written would overwrite the first
// without a word: it is refused and the transfer fails.
void FileTransfer::DownloadRun::refuseSecondWrite(Item& item) {
    if (item.dest.discard || item.command == kMakeDirectory || item.command == kRecordCommand) return;
    const auto [at, fresh] = written_.emplace(place_key(item.dest), item.name);
    if (fresh) return;
    string_printf(error_text_, "%s at %s refused to write %s twice: both %s and %s land there", subsystem_name(),
                  own_address(s_).c_str(), item.dest.full.c_str(), at->second.c_str(), item.name.c_str());
    dprintf(D_ALWAYS, "DoDownload: %s\n", error_text_.c_str());
    failItem(kHoldReceiveFailure, 1);
    item.dest = discard_sink();
}

// Both go-aheads of an item: 0 when they came, -1 when the message did not
// end (the privilege goes first), otherwise the exit point.
int FileTransfer::DownloadRun::exchangeGoAhead(const Item& item) {
    if (!s_->end_of_message()) {
        dprintf(D_FULLDEBUG, "DoDownload: failed on eom before GoAhead: exiting at %d\n", __LINE__);
        return -1;
    }
    if (!i_go_ahead_always_ && !ft_.ObtainAndSendTransferGoAhead(*queue_, true, s_, sandbox_size_,
                                                                 item.dest.full.c_str(), &i_go_ahead_always_)) {
        return __LINE__;
    }
    if (!peer_go_ahead_always_ &&
        !ft_.awaitPeerGoAhead(s_, item.dest.full.c_str(), true, &peer_go_ahead_always_, nullptr)) {
        return __LINE__;
    }
    s_->decode();
    return 0;
}

// What the next file may still bring under the byte limit (-1: no limit).
int64_t FileTransfer::DownloadRun::remainingAllowance() const {
    if (ft_.max_download_bytes_ < 0) return -1;
    const int64_t allowed = ft_.max_download_bytes_ + kDownloadLimitSlack;
    return *total_bytes_ > allowed ? 0 : allowed - *total_bytes_;
}

// The item's payload by its command; false when the stream broke.
bool FileTransfer::DownloadRun::receivePayload(Item& item) {
    switch (item.command) {
        case kRecordCommand: return receiveRecord(item);
        case kUrl: return receiveUrl(item);
        case kDelegatedProxy: receiveProxy(item); return true;
        case kMakeDirectory: makeDirectory(item); return true;
        default: receivePlainFile(item); return true;
    }
}

// The record of an upload hook on the other side: its failure fails the
// transfer.
bool FileTransfer::DownloadRun::receiveRecord(Item& item) {
    compat_lodax::Lodax record;
    if (!getLodax(s_, record)) return false;
    std::string record_text;
    formatAd(record_text, record);
    peer_counted_ += static_cast<int64_t>(record_text.size());
    int subcommand = -1;
    if (!record.LookupIntValue("SubCommand", subcommand)) subcommand = -1;
    if (subcommand != kSubCommandOutputDestination) {
        dprintf(D_ALWAYS, "FILETRANSFER: unrecognized subcommand %i! skipping!\n", subcommand);
        std::string text;
        formatAd(text, record);
        dprintf(D_FULLDEBUG, "%s", text.c_str());
        return true;
    }
    int result = -1;
    if (!record.LookupIntValue("Result", result)) result = -1;
    std::string file_name = "<null>", destination = "<null>", remote_error = "<null>";
    record.LookupString("Filename", file_name);
    record.LookupString("OutputDestination", destination);
    record.LookupString("ErrorString", remote_error);
    dprintf(D_ALWAYS, "DoDownload: other side transferred %s to %s and got result %i\n", file_name.c_str(),
            destination.c_str(), result);
    if (result != 0) {
        string_printf(error_text_, "%s at %s failed due to remote transfer hook error: %s", subsystem_name(),
                      own_address(s_).c_str(), item.dest.full.c_str());
        failItem(kHoldReceiveFailure, result);
        logConsuming();
    }
    return true;
}

// A URL this side fetches: now through its plugin, or at the end of the
// list with the other URLs of a multi-file plugin.
bool FileTransfer::DownloadRun::receiveUrl(Item& item) {
    std::string url;
    if (!s_->code(url)) return false;
    peer_counted_ += static_cast<int64_t>(url.size());
    refusePeerFileUrl(item, url);
    std::string plugin;
    if (ft_.plugins_.multiFilePluginsEnabled()) plugin = ft_.pluginForUrl(errors_, url, item.dest.full);
    int link_error = 0;
    if (item.dest.discard) {
        // A name that was refused is never fetched.
        dprintf(D_FULLDEBUG, "DoDownload: not fetching %s for a refused name\n", url_userinfo_removed(url).c_str());
    } else if (!reachable_without_links(item.dest, link_error)) {
        errno = link_error;
        item.rc = -2;
    } else if (!plugin.empty() && ft_.plugins_.isMultiFilePlugin(plugin)) {
        deferUrl(item, url, plugin);
    } else {
        fetchUrlNow(item, url);
    }
    return true;
}

// A URL through a single-file plugin, into a staging file that goes into
// place only when the plugin succeeded.
void FileTransfer::DownloadRun::fetchUrlNow(Item& item, const std::string& url) {
    std::string write_path;
    item.rc = stage_for_plugin(item.dest, sweep_, item.staged, write_path);
    if (item.rc != 0) {
        item.cause = item.staged.cause;
        return;
    }
    dprintf(D_FULLDEBUG, "DoDownload: doing a URL transfer: (%s) to (%s)\n", url_userinfo_removed(url).c_str(),
            item.dest.full.c_str());
    item.rc = ft_.InvokeFileTransferPlugin(errors_, url, write_path, item.plugin_stats,
                                           ft_.local_proxy_name_.empty() ? ft_.proxy_path_ : ft_.local_proxy_name_);
    if (item.rc == kPluginRunSucceeded) {
        item.rc = commit_staged(item.staged);
        item.cause = item.staged.cause;
    } else {
        discard_staged(item.staged);
    }
}

// A URL for a multi-file plugin: its staging file is made now, the plugin
// runs at the end of the list.
void FileTransfer::DownloadRun::deferUrl(Item& item, const std::string& url, const std::string& plugin) {
    std::string write_path;
    item.rc = stage_for_plugin(item.dest, sweep_, item.staged, write_path);
    if (item.rc != 0) {
        item.cause = item.staged.cause;
        return;
    }
    dprintf(D_FULLDEBUG, "DoDownload: deferring transfer of URL %s  until end of download loop.\n",
            url_userinfo_removed(url).c_str());
    TransferPluginTable::appendBatchRequest(batches_[plugin], url, write_path);
    if (!item.staged.staging.empty()) batch_files_[plugin].files.push_back(item.staged);
    item.deferred = true;
}

// A file URL from the peer would have this side read its own files into the
// sandbox: refused like an illegal name (nothing fetched, hold code 12
// after the whole list) unless FILE_TRANSFER_ACCEPT_PEER_FILE_URLS allows it.
void FileTransfer::DownloadRun::refusePeerFileUrl(Item& item, const std::string& url) {
    if (item.dest.discard || strncasecmp(url.c_str(), "file:", 5) != 0) return;
    if (param_get_bool("FILE_TRANSFER_ACCEPT_PEER_FILE_URLS", false)) return;
    const std::string shown = url_userinfo_removed(url);
    string_append_printf(error_text_, " Refused a file URL from the peer: %s", shown.c_str());
    failItem(kHoldReceiveFailure, 1);
    const char* peer = s_->peer_text();
    dprintf(D_ALWAYS,
            "DoDownload: refusing file URL %s for %s from our peer %s (FILE_TRANSFER_ACCEPT_PEER_FILE_URLS is "
            "false).\n",
            shown.c_str(), item.name.c_str(), peer ? peer : "(null)");
    item.dest = discard_sink();
}

void FileTransfer::DownloadRun::receiveProxy(Item& item) {
    if (!ft_.peer_does_go_ahead_ && !s_->end_of_message()) {
        item.rc = -1;
    } else {
        const int got = s_->get_x509_delegation(item.dest.full.c_str(), false, nullptr);
        item.rc = got == 0 ? 0 : -1;
        if (item.rc == 0) ft_.local_proxy_name_ = item.dest.full;
    }
    dprintf(D_FULLDEBUG, "DoDownload: get_x509_delegation() returned %d\n", item.rc);
}

void FileTransfer::DownloadRun::makeDirectory(Item& item) {
    int mode = 0;
    if (!s_->code(mode)) {
        dprintf(D_ALWAYS, "DoDownload: failed to read mkdir mode.\n");
        item.rc = -1;
        return;
    }
    if (item.dest.discard) return;
    if (mode == 0) mode = 0700;
    const Destination& dest = item.dest;
    const int made = platform::make_directory_nofollow(dest.base, dest.relative, static_cast<mode_t>(mode & 0777));
    if (made == 1) {
        dprintf(D_FULLDEBUG, "Requested to create directory but using existing one: %s\n", dest.full.c_str());
    } else if (made < 0) {
        const int error = errno;
        string_printf(error_text_, "%s at %s failed to create directory %s: %s (errno %d)", subsystem_name(),
                      own_address(s_).c_str(), dest.full.c_str(), strerror(error), error);
        failItem(kHoldReceiveFailure, error);
        logConsuming();
    }
}

// A file's bytes: moved into place at once, or held under the staging
// name when it reached the limit the uploader was told.
void FileTransfer::DownloadRun::receivePlainFile(Item& item) {
    StagedFile staged;
    item.rc = receive_file(s_, item.dest, ft_.peer_does_permissions_, item.cap, &item.bytes, sweep_, staged);
    item.cause = staged.cause;
    if (item.rc >= 0 && limit_sent_to_peer_ && peer_counted_ + item.bytes >= ft_.max_download_bytes_ &&
        !staged.staging.empty()) {
        staged.set_exec = namesExecutable(item.name);
        staged.sync = sync_mode_;
        held_.files.push_back(staged);
        item.held_back = true;
        dprintf(D_FULLDEBUG, "DoDownload: %s reached the byte limit; kept aside until the peer reports\n",
                item.dest.full.c_str());
    } else if (item.rc >= 0) {
        item.rc = commit_staged(staged);
        item.cause = staged.cause;
    }
}

// A failed item: a write failure fails the transfer after the rest of the
// list is consumed (true); anything else ends it now with a refusal
// (false).
bool FileTransfer::DownloadRun::reportItemFailure(const Item& item, int rc_errno) {
    const int rc = item.rc;
    string_printf(error_text_, "%s at %s failed to receive file %s", subsystem_name(), own_address(s_).c_str(),
                  item.dest.full.c_str());
    download_success_ = false;
    hold_subcode_ = rc_errno;
    if (rc == -4 || rc == -3 || rc == -2) {
        if (rc == -4) {
            string_append_printf(error_text_, ": %s", errors_.joinedText().c_str());
        } else if (!item.cause.empty()) {
            string_printf(error_text_, "%s at %s failed to write to file %s: %s", subsystem_name(),
                          own_address(s_).c_str(), item.dest.full.c_str(), item.cause.c_str());
        } else {
            string_printf(error_text_, "%s at %s failed to write to file %s: (errno %d) %s", subsystem_name(),
                          own_address(s_).c_str(), item.dest.full.c_str(), rc_errno, strerror(rc_errno));
        }
        try_again_ = false;
        hold_code_ = kHoldReceiveFailure;
        logConsuming();
        return true;
    }
    if (rc == -5) {
        string_append_printf(error_text_, ": max total download bytes exceeded (max=%ld MB)",
                             static_cast<long>(ft_.max_download_bytes_ / kMegabyte));
        hold_code_ = kHoldDownloadLimit;
        hold_subcode_ = 0;
    } else {
        hold_code_ = kHoldReceiveFailure;
    }
    dprintf(D_ALWAYS, "DoDownload: %s\n", error_text_.c_str());
    transfer_priv_->release();
    ft_.SendTransferAck(s_, false, rc != -5, hold_code_, hold_subcode_, error_text_.c_str());
    s_->switch_crypto(initial_crypto_);
    return false;
}

// The item's bytes in the totals and its statistics record (a deferred
// URL's record comes with its batch).
void FileTransfer::DownloadRun::recordItem(Item& item, TransferStatsRecord& stats) {
    *total_bytes_ += item.bytes;
    stats.TransferFileBytes += item.bytes;
    stats.TransferTotalBytes += item.bytes;
    ++file_count_;
    stats.TransferSuccess = download_success_;
    compat_lodax::Lodax published;
    stats.Publish(published);
    published.AbsorbRecord(item.plugin_stats);
    if (!item.deferred) ft_.recordTransferStatistics(published);
}

void FileTransfer::DownloadRun::runDeferredBatches() {
    if (hold_code_ != 0) {
        for (auto& [plugin, files] : batch_files_) {
            for (StagedFile& file : files.files) discard_staged(file);
        }
        return;
    }
    for (const auto& [plugin, batch] : batches_) {
        ErrorStack batch_errors;
        const int result = ft_.InvokeMultipleFileTransferPlugin(
            batch_errors, plugin, batch, ft_.local_proxy_name_.empty() ? ft_.proxy_path_ : ft_.local_proxy_name_);
        if (result != 0) {
            dprintf(D_ALWAYS, "FILETRANSFER: Multiple file transfer failed: %s\n", batch_errors.joinedText().c_str());
            failItem(kHoldReceiveFailure, result);
            error_text_ = batch_errors.joinedText();
        }
        finishBatch(plugin, result);
    }
}

// A batch's files go into place when the whole batch worked; otherwise
// every destination keeps what it held.
void FileTransfer::DownloadRun::finishBatch(const std::string& plugin, int result) {
    auto found = batch_files_.find(plugin);
    if (found == batch_files_.end()) return;
    for (StagedFile& file : found->second.files) {
        if (result != 0) {
            discard_staged(file);
        } else if (commit_staged(file) != 0) {
            failCommit(file, errno);
        }
    }
    found->second.files.clear();
}

// The files held at the byte limit go into place only when the uploader
// reported success.
void FileTransfer::DownloadRun::commitHeldFiles(bool upload_success) {
    if (!upload_success) {
        if (!held_.files.empty()) {
            dprintf(D_ALWAYS, "DoDownload: the peer failed; %zu file(s) that reached the byte limit are not kept\n",
                    held_.files.size());
        }
        return;
    }
    DesiredPrivScope commit_priv(ft_.want_priv_change_ ? ft_.desired_priv_state_ : PRIV_UNKNOWN);
    for (StagedFile& file : held_.files) {
        if (commit_staged(file) == 0) {
            finish_received_file(file.dest, file.set_exec, file.sync);
            continue;
        }
        failCommit(file, errno);
    }
}

// A staged file that could not go into place fails the transfer, saying
// what was refused and why.
void FileTransfer::DownloadRun::failCommit(const StagedFile& file, int error) {
    string_printf(error_text_, "%s at %s failed to write to file %s: %s", subsystem_name(), own_address(s_).c_str(),
                  file.dest.full.c_str(), file.cause.c_str());
    failItem(kHoldReceiveFailure, error);
}

// The acknowledgements both ways, the commit of a spooled transfer and the
// statistics line.
int FileTransfer::DownloadRun::finish() {
    bool upload_success = true;
    bool upload_try_again = true;
    int upload_hold_code = 0;
    int upload_hold_subcode = 0;
    std::string upload_error;
    ft_.receiveTransferAck(s_, upload_success, upload_try_again, upload_hold_code, upload_hold_subcode, upload_error);
    commitHeldFiles(upload_success);
    if (!upload_success) {
        std::string text;
        string_printf(text, "%s failed to receive file(s) from %s", subsystem_name(), peer_address(s_).c_str());
        const std::string combined = upload_error + "; " + text;
        dprintf(D_ALWAYS, "DoDownload: %s\n", combined.c_str());
        ft_.SendTransferAck(s_, false, upload_try_again, upload_hold_code, upload_hold_subcode, text.c_str());
        ft_.info_.error_desc = combined;
        dprintf(D_FULLDEBUG, "DoDownload: exiting with upload errors\n");
        return -1;
    }
    if (!download_success_) {
        ft_.SendTransferAck(s_, false, try_again_, hold_code_, hold_subcode_, error_text_.c_str());
        dprintf(D_FULLDEBUG, "DoDownload: exiting with download errors\n");
        return -1;
    }
    if (to_tmp_spool_ && !writeCommitMarker()) return -1;
    ft_.download_end_time_ = preciseNow();
    ft_.SendTransferAck(s_, true, try_again_, hold_code_, hold_subcode_, nullptr);
    if (*total_bytes_ > 0) {
        const std::string line = statistics_line("Download", ft_.job_.get(), file_count_, *total_bytes_,
                                                 ft_.download_end_time_ - ft_.download_start_time_, s_);
        ft_.info_.tcp_stats = line;
        dprintf(D_STATS, "%s", line.c_str());
    }
    return 0;
}

// The marker that says the temporary spool directory arrived whole, then
// the move of its files into the spool.
bool FileTransfer::DownloadRun::writeCommitMarker() {
    DesiredPrivScope marker_priv(ft_.want_priv_change_ ? ft_.desired_priv_state_ : PRIV_UNKNOWN);
    ScopedDescriptor marker(
        platform::open_file_nofollow(ft_.tmp_spool_space_, kCommitMarker, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (marker.get() < 0) {
        dprintf(D_ALWAYS, "FileTransfer::DoDownload failed to write commit file\n");
        return false;
    }
    marker.reset();
    marker_priv.release();
    ft_.CommitFiles();
    return true;
}

int FileTransfer::DoDownload(int64_t* total_bytes, ReliSock* s) {
    if (hasEngine()) return runEngine(true, total_bytes, s);
    return DownloadRun(*this, total_bytes, s).run();
}
