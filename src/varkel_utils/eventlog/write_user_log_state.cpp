// The global side of WriteUserLog: configuring the global event log, its
// identifiers, opening it with a header event, noticing that another
// process rotated it, and rotating it under the rotation lock.
//
// Invariants: a rotation holds the global lock and then the rotation lock,
// and re-reads the file's identity after taking the rotation lock, so one
// file is rotated once however many processes find it over the limit.
// The global lock is the lock of one file, not of the path: so no global
// lock is ever waited for while the rotation lock is held (a writer holding
// the new file's lock may be waiting for the rotation lock), and the
// rotation lock is given back before the new file is opened.  Every path
// out of the rotation check releases the rotation lock it took.  An event
// goes to the file that has the base name while its lock is held; a writer
// that finds its file rotated away opens the base name again until it holds
// the current file, within the limit of a lock wait.
// A header is rewritten in place only when the new text fits exactly where
// the old one stood: the first event after it is never overwritten.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock_seam.h"
#include "platform/file_birth_time.h"
#include "platform/seam.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/eventlog/file_lock.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/read_user_log.h"
#include "varkel_utils/eventlog/internal/user_log_header.h"
#include "varkel_utils/eventlog/write_user_log.h"
#include "varkel_utils/eventlog/internal/write_user_log_priv.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/rotate_file.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/strings/stl_string_utils.h"

using namespace eventlog_writer;

namespace {

double precise_now() {
    int64_t seconds = 0;
    int32_t micros = 0;
    clock_services().precise(&seconds, &micros);
    return static_cast<double>(seconds) + micros * 1e-6;
}

// The header event's text; shorter texts are padded in the header line to
// min_length.  False when the event cannot be formatted.
bool header_event_text(const UserLogHeader& header, int format_opts, size_t min_length, std::string& out) {
    GenericEvent event;
    header.formatHeaderEvent(event);
    if (!format_event(event, format_opts, out)) return false;
    if (out.size() < min_length) {
        size_t extra = min_length - out.size();
        size_t length = strnlen(event.info, sizeof event.info);
        if (length + extra < sizeof event.info) {
            memset(event.info + length, ' ', extra);
            event.info[length + extra] = '\0';
            if (!format_event(event, format_opts, out)) return false;
        }
    }
    return true;
}

// The length of the first event of the file (its header): through the
// line "..." of the text form, or the end of the first XML record's line.
// 0 when it cannot be found within the first 8 KiB.
size_t first_event_length(int fd, bool xml) {
    char buffer[8192];
    ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    std::string text(buffer, static_cast<size_t>(n));
    size_t end;
    if (xml) {
        end = text.find("</c>");
        if (end == std::string::npos) return 0;
        end = text.find('\n', end);
    } else {
        size_t at = 0;
        end = std::string::npos;
        while ((at = text.find("\n...", at)) != std::string::npos) {
            size_t after = at + 4;
            if (after < text.size() && text[after] == '\r') ++after;
            if (after < text.size() && text[after] == '\n') {
                end = after;
                break;
            }
            ++at;
        }
    }
    return end == std::string::npos ? 0 : end + 1;
}

Seam<EventLogRotationStepHook> rotation_step_hook;

void rotation_step(const char* step) {
    if (EventLogRotationStepHook hook = rotation_step_hook.get()) hook(step);
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat first, second;
    if (lstat(a.c_str(), &first) != 0 || lstat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The successor files "<log>.rotating.<pid>" in the log's directory, the
// newest first.
std::vector<std::string> successor_files(const std::string& log) {
    const size_t slash = log.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : log.substr(0, slash == 0 ? 1 : slash);
    const std::string prefix = (slash == std::string::npos ? log : log.substr(slash + 1)) + ".rotating.";
    std::vector<std::pair<int64_t, std::string>> found;
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return {};
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
            continue;
        }
        const std::string file = dir + "/" + name;
        struct stat st;
        if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.emplace_back(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, file);
    }
    closedir(listing);
    std::sort(found.rbegin(), found.rend());
    std::vector<std::string> files;
    for (auto& entry : found) files.push_back(std::move(entry.second));
    return files;
}

}  // namespace

EventLogRotationStepHook set_event_log_rotation_step_hook(EventLogRotationStepHook hook) {
    return rotation_step_hook.set(hook);
}

EventLogRotationStepHook event_log_rotation_step_hook() { return rotation_step_hook.get(); }

namespace eventlog_writer {

std::string make_id_base() {
    int64_t seconds = 0;
    int32_t micros = 0;
    clock_services().precise(&seconds, &micros);
    std::string base;
    string_printf(base, "%d.%d.%ld.%ld.", current_user_id(), static_cast<int>(getpid()), static_cast<long>(seconds),
                  static_cast<long>(micros));
    return base;
}

}  // namespace eventlog_writer

// ------------------------------------------------------------ identity

void GlobalLogIdentity::clear() { *this = GlobalLogIdentity(); }

void GlobalLogIdentity::update(const platform::FileStatus& status) {
    device_ = status.device;
    inode_ = status.inode;
    ctime_ = status.birth_seconds;
    size_ = status.size;
}

bool GlobalLogIdentity::isNewFile(const platform::FileStatus& status) const {
    if (status.size < size_ || status.birth_seconds != ctime_) return true;
    // Without creation times (not every file system keeps them) the file
    // number still tells a file renamed away from one created in its place.
    return inode_ != 0 && (status.inode != inode_ || status.device != device_);
}

// ------------------------------------------------------------ configuration

void WriteUserLog::configureGlobalLog() {
    global_state_.reset(new GlobalLogIdentity());
    if (!param_get_string(rotation_lock_path_, "EVENT_LOG_ROTATION_LOCK")) {
        char* expanded = param_expand_text("$(LOCK)/EventLogLock");
        rotation_lock_path_ = expanded ? expanded : "";
        free(expanded);
    }
    if (rotation_lock_path_.empty()) rotation_lock_path_ = global_path_ + ".lock";
    openRotationLock();

    std::string options;
    global_format_opts_ = 0;
    if (param_get_string(options, "EVENT_LOG_FORMAT_OPTIONS")) {
        global_format_opts_ = parseFormatOptions(options.c_str(), global_format_opts_);
    }
    if (param_get_bool("EVENT_LOG_USE_XML", false)) global_format_opts_ |= ULOG_FORMAT_XML;
    global_count_events_ = param_get_bool("EVENT_LOG_COUNT_EVENTS", false);
    global_max_rotations_ = param_get_int("EVENT_LOG_MAX_ROTATIONS", 1, 0, INT32_MAX);
    global_fsync_enable_ = param_get_bool("EVENT_LOG_FSYNC", false);
    global_lock_enable_ = param_get_bool("EVENT_LOG_LOCKING", false);
    global_max_filesize_ = param_get_int("EVENT_LOG_MAX_SIZE", 1000000, INT32_MIN, INT32_MAX);
    if (global_max_filesize_ < 0) global_max_filesize_ = param_get_int("MAX_EVENT_LOG", 1000000, 0, INT32_MAX);
    if (global_max_filesize_ == 0) global_max_rotations_ = 0;
    global_close_ = param_get_bool("EVENT_LOG_FORCE_CLOSE", true);
}

// The lock file holds nothing: it is made readable only by others, never
// through a planted link, and locked through a read-only descriptor.
void WriteUserLog::openRotationLock() {
    PrivScope as_service(PRIV_VARKEL);
    int fd = safe_create_keep_if_exists(rotation_lock_path_.c_str(), SAFE_O_WRONLY | SAFE_O_CREAT, 0644);
    if (fd >= 0) {
        ::close(fd);
        fd = ::open(rotation_lock_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        int err = errno;
        dprintf(D_ALWAYS, "Warning: WriteUserLog Failed to open event rotation lock file %s: %d (%s)\n",
                rotation_lock_path_.c_str(), err, strerror(err));
        rotation_lock_.reset(new FakeFileLock());
        return;
    }
    rotation_lock_fd_ = fd;
    rotation_lock_.reset(new FileLock(fd, nullptr, rotation_lock_path_.c_str()));
    dprintf(D_FULLDEBUG, "WriteUserLog Created rotation lock %s @ %p\n", rotation_lock_path_.c_str(),
            static_cast<void*>(rotation_lock_.get()));
}

// The rotation lock is the lock of the file at its name.  One removed or
// replaced while writers run would let a writer that locks the old file
// rotate alongside one that locks the new, and the two rotations lose
// files.  So the file locked is compared with the file at the name after
// every lock, and when they differ the name is opened (made again when
// missing) and locked again.  Each turn means the file was changed once
// more in between, so a few are enough.
bool WriteUserLog::obtainRotationLock() {
    constexpr int kLockTurns = 8;
    for (int turn = 0; turn < kLockTurns; ++turn) {
        if (!rotation_lock_ || !rotation_lock_->obtain(WRITE_LOCK)) return false;
        if (!rotationLockLost()) return true;
        dprintf(D_ALWAYS, "WriteUserLog: the rotation lock file %s was removed or replaced; locking it again\n",
                rotation_lock_path_.c_str());
        rotation_lock_->release();
        rotation_lock_.reset();
        if (rotation_lock_fd_ >= 0) ::close(rotation_lock_fd_);
        rotation_lock_fd_ = -1;
        openRotationLock();
    }
    dprintf(D_ALWAYS, "WriteUserLog: the rotation lock file %s changed at every lock\n", rotation_lock_path_.c_str());
    return false;
}

// Whether the rotation lock held is no longer the lock of the file at its
// name (that file was removed or replaced since it was opened).
bool WriteUserLog::rotationLockLost() const {
    auto* real = dynamic_cast<FileLock*>(rotation_lock_.get());
    return real != nullptr && !real->lockedFileIsAtPath();
}

void WriteUserLog::freeGlobalResources(bool free_id_base) {
    closeGlobalLog();
    global_path_.clear();
    if (free_id_base) global_id_base_.clear();
    global_state_.reset();
    rotation_lock_.reset();
    rotation_lock_path_.clear();
    if (rotation_lock_fd_ >= 0) ::close(rotation_lock_fd_);
    rotation_lock_fd_ = -1;
}

void WriteUserLog::closeGlobalLog() {
    global_lock_.reset();
    if (global_fd_ >= 0) ::close(global_fd_);
    global_fd_ = -1;
}

std::string WriteUserLog::newId() {
    if (global_sequence_ == 0) global_sequence_ = 1;
    int64_t seconds = 0;
    int32_t micros = 0;
    clock_services().precise(&seconds, &micros);
    std::string id;
    if (!creator_name_.empty()) id = creator_name_ + ".";
    id += global_id_base_;
    string_append_printf(id, "%d.%ld.%ld", global_sequence_, static_cast<long>(seconds), static_cast<long>(micros));
    return id;
}

// ------------------------------------------------------------ opening

bool WriteUserLog::openGlobalLog(bool reopen) { return openGlobalLog(reopen, UserLogHeader()); }

bool WriteUserLog::openGlobalLog(bool reopen, const UserLogHeader& header) {
    if (global_disable_ || global_path_.empty()) return true;
    if (reopen)
        closeGlobalLog();
    else if (global_fd_ >= 0)
        return true;

    PrivScope as_service(PRIV_VARKEL);
    if (!openFile(global_path_.c_str(), global_lock_enable_, true, global_fd_, global_lock_)) return false;
    // The null device: events are dropped, there is nothing to start.
    if (global_fd_ < 0) return true;
    if (!global_lock_->obtain(WRITE_LOCK)) {
        dprintf(D_ALWAYS,
                "WARNING WriteUserLog::openGlobalLog failed to obtain global event log lock, an event will not be "
                "written to the global event log\n");
        return false;
    }

    bool ok = true;
    platform::FileStatus status;
    if (platform::file_status(global_fd_, &status) == 0 && status.size == 0) {
        ok = writeFreshHeader(global_fd_, header);
        if (platform::path_status(global_path_.c_str(), &status) == 0)
            global_state_->update(status);
        else
            dprintf(D_ALWAYS, "WriteUserLog Failed to update global stat after header write\n");
    }

    if (!global_lock_->release())
        dprintf(D_ALWAYS, "WARNING WriteUserLog::openGlobalLog failed to release global lock\n");
    return ok;
}

bool WriteUserLog::writeFreshHeader(int fd, const UserLogHeader& previous) {
    UserLogHeaderWriter next(previous);
    global_sequence_ = previous.getSequence() + 1;
    next.setSequence(global_sequence_);
    next.setId(newId());
    next.setFileOffset(previous.getFileOffset() + previous.getSize());
    next.setEventOffset(previous.getEventOffset() + previous.getNumEvents());
    next.setSize(0);
    next.setNumEvents(0);
    next.setCtime(wall_seconds());
    next.setMaxRotation(global_max_rotations_);
    if (!creator_name_.empty()) next.setCreatorName(creator_name_);
    bool ok = next.write(*this, fd);
    std::string label = "openGlobalLog: header: " + global_path_;
    next.dprint(D_FULLDEBUG, label.c_str());
    return ok;
}

// The lock names the path, so it locks whatever file the path names when it
// is first taken; the file written must be that one.  When the path moved
// on between the open and the lock (another rotation), open again.  No count
// of turns bounds this: a writer that waits for the lock by polling can lose
// it to busy writers that rotate the log during every one of its waits, and
// an event added to a rotated file is lost to readers that have moved past
// it.  Every turn means that another writer rotated, so the loop ends; only
// a writer kept out for as long as a lock may be waited for writes to the
// file it opened last, and says so.
bool WriteUserLog::reopenAfterRotation(const UserLogHeader& header) {
    const int64_t deadline = clock_services().now() + file_lock_settings().max_wait_seconds;
    platform::FileStatus status;
    for (;;) {
        openGlobalLog(true, header);
        if (global_lock_ && global_fd_ >= 0) obtainWriteLock(global_lock_.get(), global_path_);
        if (platform::path_status(global_path_.c_str(), &status) != 0) {
            global_state_->clear();
            return true;
        }
        if (!descriptorIsStale(status)) break;
        if (clock_services().now() >= deadline) {
            dprintf(D_ALWAYS,
                    "WriteUserLog: %s was rotated again each time it was locked for %ld seconds; the event "
                    "goes to a rotated file\n",
                    global_path_.c_str(), file_lock_settings().max_wait_seconds);
            break;
        }
    }
    global_state_->update(status);
    return true;
}

bool WriteUserLog::getGlobalLogSize(int64_t& size, bool use_fd) {
    platform::FileStatus status;
    int rc;
    if ((global_close_ && global_fd_ < 0) || !use_fd) {
        rc = platform::path_status(global_path_.c_str(), &status);
    } else {
        if (global_fd_ < 0) return false;
        rc = platform::file_status(global_fd_, &status);
    }
    if (rc != 0) return false;
    size = status.size;
    return true;
}

// ------------------------------------------------------------ rotation

bool WriteUserLog::checkGlobalLogRotation() {
    if (global_fd_ < 0 || global_disable_ || global_path_.empty() || !global_state_) return false;
    if (!global_lock_ || global_lock_->isFake() || global_lock_->isUnlocked()) {
        dprintf(D_ALWAYS, "WriteUserLog checking for event log rotation, but no lock\n");
    }
    platform::FileStatus status;
    if (global_max_rotations_ == 0 || platform::path_status(global_path_.c_str(), &status) != 0) return false;
    if (global_state_->isNewFile(status) || descriptorIsStale(status)) return reopenAfterRotation(UserLogHeader());
    global_state_->update(status);
    if (!global_state_->isOverSize(global_max_filesize_)) return false;

    if (!obtainRotationLock()) {
        dprintf(D_ALWAYS,
                "WARNING WriteUserLog::checkGlobalLogRotation failed to get rotation lock, we may log to the wrong "
                "log for a period\n");
        return false;
    }
    struct RotationLockHold {
        FileLockBase* lock;
        void release() {
            if (lock != nullptr) lock->release();
            lock = nullptr;
        }
        ~RotationLockHold() { release(); }
    } hold{rotation_lock_.get()};
    if (rotation_lock_fd_ >= 0) finishInterruptedRotation();

    if (platform::path_status(global_path_.c_str(), &status) != 0) return false;
    if (global_state_->isNewFile(status) || descriptorIsStale(status)) {
        hold.release();
        return reopenAfterRotation(UserLogHeader());
    }
    global_state_->update(status);
    if (!global_state_->isOverSize(global_max_filesize_)) return false;

    int64_t current_size = 0;
    platform::FileStatus own;
    if (platform::file_status(global_fd_, &own) == 0)
        current_size = own.size;
    else
        dprintf(D_ALWAYS, "WriteUserLog Failed to stat file handle\n");

    if (!globalRotationStarting(current_size)) return false;

    ReadUserLogHeader header;
    FILE* stream = safe_fopen_existing(global_path_.c_str(), "r");
    if (stream == nullptr) {
        int err = errno;
        dprintf(D_ALWAYS, "WriteUserLog: safe_fopen_wrapper_follow(\"%s\") failed - errno %d (%s)\n",
                global_path_.c_str(), err, strerror(err));
    } else {
        {
            ReadUserLog reader(stream, (global_format_opts_ & ULOG_FORMAT_XML) != 0, false);
            if (header.Read(reader) != ULOG_OK) {
                dprintf(D_ALWAYS, "WriteUserLog: Error reading header of \"%s\"\n", global_path_.c_str());
            } else {
                std::string label = "read " + global_path_;
                header.dprint(D_FULLDEBUG, label.c_str());
            }
            if (global_count_events_) {
                int64_t events = 0;
                for (;;) {
                    ULogEvent* event = nullptr;
                    ULogReadOutcome outcome = reader.readEvent(event);
                    delete event;
                    if (outcome != ULOG_OK) break;
                    ++events;
                }
                globalRotationEvents(events);
                header.setNumEvents(events);
            }
        }
        fclose(stream);
    }
    header.setSize(current_size);

    // Without the old header there is nothing to rewrite: an empty
    // identifier written over it would lose what readers match the file by.
    if (header.IsValid())
        rewriteOldHeader(header);
    else
        dprintf(D_ALWAYS, "WriteUserLog: the header of %s is not rewritten: it could not be read\n",
                global_path_.c_str());

    std::string rotated_name;
    int rotated = rotateChain(rotated_name, header);
    if (rotated > 0) {
        dprintf(D_FULLDEBUG, "WriteUserLog: Rotated event log %s to %s at size %lld bytes\n", global_path_.c_str(),
                rotated_name.c_str(), static_cast<long long>(current_size));
    }
    // The new file's lock is waited for only once the rotation lock is
    // given back: its holder may be waiting for the rotation lock itself.
    hold.release();
    reopenAfterRotation(header);
    globalRotationComplete(rotated, header.getSequence(), header);
    return true;
}

void WriteUserLog::rewriteOldHeader(UserLogHeader& header) {
    // Read and write: the old header's length is read before it is replaced.
    int fd = safe_open_existing(global_path_.c_str(), SAFE_O_RDWR);
    if (fd < 0) {
        int err = errno;
        dprintf(D_ALWAYS, "WriteUserLog: failed to open %s for header rewrite: %d (%s)\n", global_path_.c_str(), err,
                strerror(err));
        return;
    }
    UserLogHeaderWriter copy(header);
    copy.setMaxRotation(global_max_rotations_);
    if (!creator_name_.empty()) copy.setCreatorName(creator_name_);
    std::string label = "checkGlobalLogRotation(): " + global_path_;
    copy.dprint(D_FULLDEBUG, label.c_str());

    // The new text must stand exactly where the old one stood.
    size_t old_length = first_event_length(fd, (global_format_opts_ & ULOG_FORMAT_XML) != 0);
    std::string text;
    if (old_length == 0 || !header_event_text(copy, global_format_opts_, old_length, text) ||
        text.size() != old_length) {
        dprintf(D_ALWAYS, "WriteUserLog: the header of %s is not rewritten: the new one does not fit in %zu bytes\n",
                global_path_.c_str(), old_length);
    } else if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        int err = errno;
        dprintf(D_ALWAYS, "WriteUserLog: failed to rewrite the header of %s: %d (%s)\n", global_path_.c_str(), err,
                strerror(err));
    } else {
        label = "WriteUserLog: Wrote header to " + global_path_;
        copy.dprint(D_FULLDEBUG, label.c_str());
    }
    ::close(fd);
}

// The file at the path is no longer the one the descriptor writes: it was
// rotated away by another process, whatever the identity remembers.
bool WriteUserLog::descriptorIsStale(const platform::FileStatus& at_path) {
    platform::FileStatus own;
    if (global_fd_ < 0 || platform::file_status(global_fd_, &own) != 0) return false;
    return own.inode != at_path.inode || own.device != at_path.device;
}

// The names after the first move up by one, the last one dropped; the
// count of files moved.
int WriteUserLog::shiftRotatedNames() {
    int rotated = 0;
    for (int i = global_max_rotations_; i >= 2; --i) {
        std::string from = global_path_ + "." + std::to_string(i - 1);
        std::string to = global_path_ + "." + std::to_string(i);
        if (access(from.c_str(), F_OK) != 0) continue;
        ++rotated;
        if (::rename(from.c_str(), to.c_str()) != 0) {
            dprintf(D_FULLDEBUG, "WriteUserLog failed to rotate old log from '%s' to '%s' errno=%d\n", from.c_str(),
                    to.c_str(), errno);
        }
    }
    return rotated;
}

// The successor file under its own name, its header written whole; false
// (and no such file) when it cannot be made.
bool WriteUserLog::makeSuccessor(const std::string& successor, const UserLogHeader& header) {
    int fd = safe_create_replace_if_exists(successor.c_str(), SAFE_O_WRONLY | SAFE_O_CREAT | SAFE_O_TRUNC, 0664);
    if (fd < 0) return false;
    bool started = writeFreshHeader(fd, header);
    ::close(fd);
    if (!started) ::unlink(successor.c_str());
    return started;
}

// The base file's successor is made first, header included, under a name
// of its own, and renamed over the base once the base has its rotated name
// as well: the path never goes missing, so no other writer can create an
// empty base file in between and start it with a header of its own.  When
// the rotation lock file was replaced while held, another writer may hold
// the lock of the file now at its name and rotate: this rotation stops
// before it renames the full file.
int WriteUserLog::rotateChain(std::string& rotated_name, const UserLogHeader& header) {
    rotated_name = firstRotatedName();
    const int rotated = global_max_rotations_ > 1 ? shiftRotatedNames() : 0;
    if (global_fd_ >= 0) ::close(global_fd_);
    global_fd_ = -1;

    const std::string successor = global_path_ + ".rotating." + std::to_string(static_cast<int>(getpid()));
    const bool made = makeSuccessor(successor, header);
    if (made) rotation_step("successor");
    if (made && rotationLockLost()) {
        dprintf(D_ALWAYS,
                "WriteUserLog: the rotation lock file %s was removed or replaced while held; %s is not rotated\n",
                rotation_lock_path_.c_str(), global_path_.c_str());
        ::unlink(successor.c_str());
        return rotated;
    }

    double before = precise_now();
    bool moved;
    if (made && (::unlink(rotated_name.c_str()) == 0 || errno == ENOENT) &&
        ::link(global_path_.c_str(), rotated_name.c_str()) == 0) {
        rotation_step("linked");
        moved = ::rename(successor.c_str(), global_path_.c_str()) == 0;
        if (!moved) {
            int err = errno;
            dprintf(D_ALWAYS, "WriteUserLog: failed to put %s in place of %s: %d (%s)\n", successor.c_str(),
                    global_path_.c_str(), err, strerror(err));
            ::unlink(rotated_name.c_str());
            ::unlink(successor.c_str());
        }
    } else {
        // No successor, or no hard links here: the plain move, after which
        // the first writer to open the path starts the new file.
        if (made) ::unlink(successor.c_str());
        moved = rotate_file(global_path_.c_str(), rotated_name.c_str()) == 0;
    }
    if (!moved) return rotated;
    double after = precise_now();
    dprintf(D_FULLDEBUG, "WriteUserLog before .1 rot: %.6f\n", before);
    dprintf(D_FULLDEBUG, "WriteUserLog after  .1 rot: %.6f\n", after);
    return rotated + 1;
}

std::string WriteUserLog::firstRotatedName() const {
    return global_path_ + (global_max_rotations_ == 1 ? ".old" : ".1");
}

// A writer killed inside a rotation leaves its successor file and, once it
// linked, the full file under both the base name and the rotated one.  The
// rotation lock is held here, so no rotation is running: such a rotation
// is finished (its successor, whose header was written whole before the
// link, takes the base name) or, without a successor, undone (the rotated
// name goes); the successors of rotations killed before the link are
// removed.
void WriteUserLog::finishInterruptedRotation() {
    std::vector<std::string> successors = successor_files(global_path_);
    const std::string rotated = firstRotatedName();
    if (same_file(global_path_, rotated)) {
        if (!successors.empty() && ::rename(successors.front().c_str(), global_path_.c_str()) == 0) {
            dprintf(D_ALWAYS, "WriteUserLog: finished the rotation of %s that a writer left at %s\n",
                    global_path_.c_str(), successors.front().c_str());
            successors.erase(successors.begin());
        } else if (::unlink(rotated.c_str()) == 0) {
            dprintf(D_ALWAYS, "WriteUserLog: undid the rotation of %s that a writer left half done\n",
                    global_path_.c_str());
        }
    }
    for (const std::string& left : successors) {
        if (::unlink(left.c_str()) == 0)
            dprintf(D_ALWAYS, "WriteUserLog: removed %s, left by a rotation\n", left.c_str());
    }
}

bool WriteUserLog::globalRotationStarting(int64_t) { return true; }
void WriteUserLog::globalRotationEvents(int64_t) {}
void WriteUserLog::globalRotationComplete(int, int, const UserLogHeader&) {}

// ------------------------------------------------------------ header writer

bool UserLogHeaderWriter::write(WriteUserLog& writer, int fd) {
    if (getCtime() == 0) setCtime(wall_seconds());
    if (fd < 0) {
        GenericEvent event;
        formatHeaderEvent(event);
        return writer.doWriteEvent(&event, nullptr, true, true, writer.global_format_opts_);
    }
    std::string text;
    if (!header_event_text(*this, writer.global_format_opts_, 0, text)) return false;
    if (lseek(fd, 0, SEEK_SET) != 0) {
        int err = errno;
        dprintf(D_ALWAYS, "WriteUserLog lseek(%s) failed in WriteUserLog::doWriteEvent - errno %d (%s)\n", "SEEK_SET",
                err, strerror(err));
    }
    return write_all(fd, text);
}
