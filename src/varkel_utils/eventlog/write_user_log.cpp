// The per-job side of WriteUserLog: construction, configuration, opening
// the user logs, the locked write of one event and its text or XML form,
// and the job-ad information event.  The global log's opening, header and
// rotation are in write_user_log_state.cpp.
#include "varkel_utils/eventlog/write_user_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lodax/lodax.h"
#include "platform/clock_seam.h"
#include "platform/seam.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/file_lock.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/internal/status_factory_events.h"
#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/eventlog/internal/write_user_log_priv.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/process/setenv.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/strings/string_list.h"

using compat_lodax::Lodax;

namespace eventlog_writer {

// Privilege switches are only real when the process may change identity;
// otherwise the state would merely be recorded, so it is left alone.  The
// process's own identity is looked up once: every write passes here.
PrivScope::PrivScope(priv_state state) {
    static const bool can_switch = is_root();
    if (can_switch) {
        previous_ = set_priv(state, __FILE__, __LINE__, 0);
        switched_ = true;
    }
}
PrivScope::~PrivScope() {
    if (switched_) set_priv(previous_, __FILE__, __LINE__, 0);
}

int64_t wall_seconds() { return clock_services().now(); }

void log_if_slow(int64_t start, const char* format) {
    int64_t took = wall_seconds() - start;
    if (took > 5) dprintf(D_FULLDEBUG, format, static_cast<long>(took));
}

bool write_all(int fd, const std::string& text, size_t* written) {
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (written) *written = done;
    return ok;
}

namespace {

// The torn event is cut only while it is still the file's tail: bytes that
// another writer appended after it (without a lock) are left alone.
void cut_torn_event(int fd, off_t start, size_t written) {
    struct stat st;
    if (written == 0 || start < 0 || fstat(fd, &st) != 0) return;
    if (st.st_size != start + static_cast<off_t>(written)) {
        dprintf(D_ALWAYS, "WriteUserLog: a partly written event stays in the log: more was written after it\n");
        return;
    }
    if (ftruncate(fd, start) != 0) {
        int err = errno;
        dprintf(D_ALWAYS, "WriteUserLog: could not cut a partly written event - errno %d (%s)\n", err, strerror(err));
        return;
    }
    dprintf(D_ALWAYS, "WriteUserLog: cut a partly written event (%zu bytes) from the log\n", written);
}

}  // namespace

namespace {

enum class Tail { kWhole, kTornAtLineEnd, kTornInLine };

// Whether the file ends where an event ends: empty, or its last line the
// closing "..." line.  A file the descriptor cannot read is taken to.
Tail look_at_tail(int fd, off_t size) {
    static const char kEventEnd[] = "\n...\n";
    constexpr size_t kTail = sizeof kEventEnd - 1;
    if (size <= 0) return Tail::kWhole;
    char tail[kTail];
    const size_t want = size < static_cast<off_t>(kTail) ? static_cast<size_t>(size) : kTail;
    if (pread(fd, tail, want, size - static_cast<off_t>(want)) != static_cast<ssize_t>(want)) return Tail::kWhole;
    const bool whole = want == kTail ? memcmp(tail, kEventEnd, kTail) == 0
                                     : (want == kTail - 1 && memcmp(tail, kEventEnd + 1, want) == 0);
    if (whole) return Tail::kWhole;
    return tail[want - 1] == '\n' ? Tail::kTornAtLineEnd : Tail::kTornInLine;
}

// The text form ends with its closing line; the XML form is one record.
bool is_text_event(const std::string& text) {
    return text.size() >= 4 && text.compare(text.size() - 4, 4, "...\n") == 0;
}

Seam<TailWaitHook> tail_wait_slot;

// What a writer that does not lock the file holds on its own descriptor
// while it looks at the tail and appends: a shared flock, which other such
// writers share; and, to end a torn tail, an exclusive one.  The exclusive
// lock waits for every append under way, whose pages a look could meet half
// copied (a tail that looks torn though the event is being written whole),
// and keeps two writers from ending the same torn tail, each with a line
// feed: either would leave a blank line.  A descriptor that cannot be
// locked, or a wait that runs out, leaves the writer as unguarded as before.
class TailGuard {
public:
    explicit TailGuard(int fd) : fd_(fd) { held_ = fd_ >= 0 && take(LOCK_SH); }
    ~TailGuard() {
        if (held_) flock(fd_, LOCK_UN);
    }
    TailGuard(const TailGuard&) = delete;
    TailGuard& operator=(const TailGuard&) = delete;

    bool exclusive() {
        if (!held_) return false;
        if (TailWaitHook hook = tail_wait_slot.get()) hook();
        held_ = take(LOCK_EX);
        return held_;
    }

private:
    bool take(int operation) {
        const int64_t deadline = clock_services().now() + file_lock_settings().max_wait_seconds;
        for (;;) {
            if (flock(fd_, operation | LOCK_NB) == 0) return true;
            if (errno != EWOULDBLOCK && errno != EINTR) return false;
            if (clock_services().now() >= deadline) {
                dprintf(D_ALWAYS, "WriteUserLog: gave up waiting for the other writers of the log to finish\n");
                return false;
            }
            clock_services().sleep_ms(1);
        }
    }

    int fd_;
    bool held_ = false;
};

// How the text starts: a torn tail stays (it is another writer's, and what
// there is of it may matter) but is ended, with a line feed when it stops
// inside a line, so that the next event starts a line of its own and
// readers take the torn one for a bad event cut short by the next.  A tail
// that looks torn inside a line is looked at again once every append under
// way has ended.
std::string end_of_torn_tail(int fd, off_t& start, TailGuard& guard) {
    Tail tail = look_at_tail(fd, start);
    if (tail == Tail::kTornInLine && guard.exclusive()) {
        start = lseek(fd, 0, SEEK_END);
        tail = look_at_tail(fd, start);
    }
    if (tail == Tail::kWhole) return std::string();
    dprintf(D_ALWAYS, "WriteUserLog: the log ends inside an event another writer did not finish; ending it\n");
    return tail == Tail::kTornInLine ? std::string("\n") : std::string();
}

}  // namespace

bool append_event_text(int fd, const std::string& text, bool guarded) {
    // Only an appending descriptor writes at the end, where a torn tail can
    // be cut; a header rewritten in place is left as the write left it.
    const int flags = fcntl(fd, F_GETFL);
    const bool appending = flags >= 0 && (flags & O_APPEND);
    const bool text_form = is_text_event(text);
    TailGuard guard(guarded && appending && text_form ? fd : -1);
    off_t start = appending ? lseek(fd, 0, SEEK_END) : -1;
    const std::string end_of_torn = text_form ? end_of_torn_tail(fd, start, guard) : std::string();
    const std::string& whole = end_of_torn.empty() ? text : end_of_torn + text;
    size_t written = 0;
    if (write_all(fd, whole, &written)) return true;
    cut_torn_event(fd, start, written);
    return false;
}

}  // namespace eventlog_writer

using namespace eventlog_writer;

TailWaitHook set_event_log_tail_wait_hook(TailWaitHook hook) { return tail_wait_slot.set(hook); }
TailWaitHook event_log_tail_wait_hook() { return tail_wait_slot.get(); }

// ------------------------------------------------------------ OpenUserLog

OpenUserLog::OpenUserLog(const std::string& log_path) : path(log_path) {}

OpenUserLog::OpenUserLog(OpenUserLog&& other) noexcept
    : path(std::move(other.path)), lock(std::move(other.lock)), fd(other.fd) {
    other.fd = -1;
    other.handed_off = true;
}

OpenUserLog& OpenUserLog::operator=(OpenUserLog&& other) noexcept {
    if (this == &other) return *this;
    close(true);
    path = std::move(other.path);
    lock = std::move(other.lock);
    fd = other.fd;
    handed_off = false;
    job_ids.clear();
    other.fd = -1;
    other.handed_off = true;
    return *this;
}

OpenUserLog::~OpenUserLog() { close(false); }

void OpenUserLog::close(bool from_assignment) {
    if (handed_off || fd < 0) return;
    dprintf(D_FULLDEBUG,
            from_assignment ? "WriteUserLog::user_priv_flag (=) is %i\n" : "WriteUserLog::user_priv_flag (~) is %i\n",
            0);
    if (::close(fd) != 0) {
        int err = errno;
        dprintf(D_ALWAYS, "WriteUserLog::FreeLocalResources(): close() failed - errno %d (%s)\n", err, strerror(err));
    }
    fd = -1;
}

// ------------------------------------------------------------ construction

WriteUserLog::WriteUserLog(bool global_disable) {
    clear();
    global_disable_ = global_disable;
}

WriteUserLog::WriteUserLog(const char* owner, const char* domain, const std::vector<std::string>& files, int c, int p,
                           int s, int format_opts) {
    clear();
    format_opts_ = format_opts;
    initialize(owner, domain, files, c, p, s);
}

WriteUserLog::WriteUserLog(const char* owner, const char* domain, const char* file, int c, int p, int s,
                           int format_opts) {
    clear();
    format_opts_ = format_opts;
    initialize(owner, domain, file, c, p, s);
}

WriteUserLog::WriteUserLog(const char* owner, const std::vector<std::string>& files, int c, int p, int s,
                           int format_opts)
    : WriteUserLog(owner, nullptr, files, c, p, s, format_opts) {}

WriteUserLog::WriteUserLog(const char* owner, const char* file, int c, int p, int s, int format_opts)
    : WriteUserLog(owner, nullptr, file, c, p, s, format_opts) {}

WriteUserLog::~WriteUserLog() {
    freeGlobalResources(true);
    freeUserLogs();
    if (user_priv_set_) uninit_user_ids();
}

void WriteUserLog::clear() {
    configured_ = user_priv_set_ = initialized_ = false;
    cluster_ = proc_ = subproc_ = -1;
    userlog_enabled_ = true;
    logs_.clear();
    log_file_cache_ = nullptr;
    locking_ = enable_fsync_ = global_close_ = true;
    global_disable_ = false;
    global_path_.clear();
    global_fd_ = -1;
    global_lock_.reset();
    global_state_.reset();
    rotation_lock_fd_ = -1;
    format_opts_ = 0;
    creator_name_.clear();
    global_format_opts_ = 0;
    global_count_events_ = false;
    global_max_filesize_ = 1000000;
    global_max_rotations_ = 1;
    global_lock_enable_ = true;
    global_fsync_enable_ = false;
    global_sequence_ = 0;
    global_id_base_ = make_id_base();
}

// ------------------------------------------------------------ initialisation

bool WriteUserLog::initialize(const char* owner, const char* domain, const std::vector<std::string>& files, int c,
                              int p, int s) {
    if (user_priv_set_) uninit_user_ids();
    user_priv_set_ = false;
    if (!init_user_ids(owner, domain)) {
        dprintf(D_ALWAYS, "WriteUserLog::initialize: init_user_ids() failed!\n");
        return false;
    }
    user_priv_set_ = true;
    PrivScope as_user(PRIV_USER);
    return initializeFiles(files, c, p, s);
}

bool WriteUserLog::initialize(const char* owner, const char* domain, const char* file, int c, int p, int s) {
    return initialize(owner, domain, std::vector<std::string>{file ? file : ""}, c, p, s);
}

bool WriteUserLog::initialize(const char* file, int c, int p, int s) {
    return initializeFiles(std::vector<std::string>{file ? file : ""}, c, p, s);
}

bool WriteUserLog::initialize(const std::vector<std::string>& files, int c, int p, int s) {
    return initializeFiles(files, c, p, s);
}

bool WriteUserLog::initialize(int c, int p, int s) {
    Configure(false);
    return initializeTail(c, p, s);
}

bool WriteUserLog::initializeFiles(const std::vector<std::string>& files, int c, int p, int s) {
    freeUserLogs();
    creator_name_.clear();
    Configure(false);
    if (userlog_enabled_) {
        for (const std::string& path : files) {
            if (log_file_cache_ != nullptr) {
                dprintf(D_FULLDEBUG, "WriteUserLog::initialize: looking up log file %s in cache\n", path.c_str());
                auto found = log_file_cache_->find(path);
                if (found != log_file_cache_->end()) {
                    dprintf(D_FULLDEBUG, "WriteUserLog::initialize: found log file %s in cache, re-using\n",
                            path.c_str());
                    logs_.push_back(found->second.get());
                    found->second->job_ids.insert({c, p});
                    continue;
                }
            }
            std::unique_ptr<OpenUserLog> log(new OpenUserLog(path));
            if (!openFile(path.c_str(), locking_, true, log->fd, log->lock)) {
                dprintf(D_ALWAYS, "WriteUserLog::initialize: failed to open file %s\n", path.c_str());
                freeUserLogs();
                break;
            }
            dprintf(D_FULLDEBUG, "WriteUserLog::initialize: opened %s successfully\n", path.c_str());
            if (log_file_cache_ != nullptr) {
                dprintf(D_FULLDEBUG, "WriteUserLog::initialize: caching log file %s\n", path.c_str());
                log->job_ids.insert({c, p});
                OpenUserLog* raw = log.get();
                auto entry = log_file_cache_->emplace(path, std::move(log));
                logs_.push_back(entry.second ? raw : entry.first->second.get());
            } else {
                logs_.push_back(log.release());
            }
        }
    }
    if (logs_.empty()) return false;
    return initializeTail(c, p, s);
}

bool WriteUserLog::initializeTail(int c, int p, int s) {
    cluster_ = c;
    proc_ = p;
    subproc_ = s;
    if (!global_disable_ && !global_path_.empty() && global_fd_ < 0) {
        PrivScope as_service(PRIV_VARKEL);
        openGlobalLog(true);
    }
    initialized_ = true;
    return true;
}

void WriteUserLog::freeUserLogs() {
    if (log_file_cache_ == nullptr) {
        for (OpenUserLog* log : logs_) delete log;
    }
    logs_.clear();
}

bool WriteUserLog::Configure(bool force) {
    if (configured_ && !force) return true;
    freeGlobalResources(false);
    configured_ = true;
    enable_fsync_ = param_get_bool("ENABLE_USERLOG_FSYNC", true);
    locking_ = param_get_bool("ENABLE_USERLOG_LOCKING", false);
    std::string options;
    if (param_get_string(options, "DEFAULT_USERLOG_FORMAT_OPTIONS")) {
        format_opts_ = parseFormatOptions(options.c_str(), 0);
    }
    if (!global_disable_ && param_get_string(global_path_, "EVENT_LOG") && !global_path_.empty()) {
        configureGlobalLog();
    }
    return true;
}

void WriteUserLog::setUseXML(bool xml) {
    if (!configured_) {
        format_opts_ = 0;
        std::string options;
        if (param_get_string(options, "DEFAULT_USERLOG_FORMAT_OPTIONS")) {
            format_opts_ = parseFormatOptions(options.c_str(), 0);
        }
    }
    if (xml)
        format_opts_ |= ULOG_FORMAT_XML;
    else
        format_opts_ &= ~ULOG_FORMAT_XML;
}

void WriteUserLog::setCreatorName(const char* name) {
    if (name != nullptr) creator_name_ = name;
}

// ------------------------------------------------------------ opening

bool WriteUserLog::openFile(const char* path, bool use_lock, bool append, int& fd,
                            std::unique_ptr<FileLockBase>& lock) {
    if (path == nullptr) {
        dprintf(D_ALWAYS, "WriteUserLog::openFile: NULL filename!\n");
        return false;
    }
    // Both names of the null device drop the events.
    if (strcmp(path, "/dev/null") == 0 || strcasecmp(path, "NUL") == 0) {
        fd = -1;
        lock.reset();
        return true;
    }
    // Read access lets a writer see whether the file ends inside an event;
    // a file it may only write is written all the same.
    if (append && !use_lock) {
        fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
        if (fd < 0 && errno == EACCES) fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
        if (fd < 0) {
            int err = errno;
            dprintf(D_ALWAYS, "WriteUserLog::initialize: CreateFile/_open_osfhandle(\"%s\") failed - err %d (%s)\n",
                    path, err, strerror(err));
            return false;
        }
        lock.reset(new FakeFileLock());
        return true;
    }
    const int flags = SAFE_O_CREAT | (append ? SAFE_O_APPEND : 0);
    fd = safe_open_file(path, flags | SAFE_O_RDWR, 0664);
    if (fd < 0 && errno == EACCES) fd = safe_open_file(path, flags | SAFE_O_WRONLY, 0664);
    if (fd < 0) {
        int err = errno;
        dprintf(D_ALWAYS, "WriteUserLog::initialize: safe_open_wrapper(\"%s\") failed - errno %d (%s)\n", path, err,
                strerror(err));
        return false;
    }
    if (use_lock)
        lock.reset(new FileLock(fd, nullptr, path));
    else
        lock.reset(new FakeFileLock());
    return true;
}

// ------------------------------------------------------------ writing

bool WriteUserLog::writeEventNoFsync(ULogEvent* event, const Lodax* job_ad, bool* written) {
    bool saved = enable_fsync_;
    enable_fsync_ = false;
    bool ok = writeEvent(event, job_ad, written);
    enable_fsync_ = saved;
    return ok;
}

bool WriteUserLog::writeEvent(ULogEvent* event, const Lodax* job_ad, bool* written) {
    if (written) *written = false;
    if (!initialized_) {
        // Callers treat a writer without logs as a success; say so once.
        if (!warned_uninitialized_) {
            dprintf(D_ALWAYS, "WriteUserLog: not initialized @ writeEvent()\n");
            warned_uninitialized_ = true;
        }
        return true;
    }
    if (event == nullptr) return false;
    bool ok = writeEventInternal(event, job_ad);
    if (written) *written = ok;
    return ok;
}

bool WriteUserLog::writeEventInternal(ULogEvent* event, const Lodax* job_ad) {
    bool global_ok = true;
    if (!global_disable_ && !global_path_.empty() && !openGlobalLog(false)) {
        dprintf(D_ALWAYS,
                "WARNING WriteUserLog::writeEvent failed to open global log! The global event log will be missing an "
                "event.\n");
        global_ok = false;
    }
    event->cluster = cluster_;
    event->proc = proc_;
    event->subproc = subproc_;

    // A global log on the null device has no descriptor: nothing to write.
    if (global_ok && !global_disable_ && !global_path_.empty() && global_fd_ >= 0) {
        if (!doWriteEvent(event, nullptr, true, false, global_format_opts_)) {
            dprintf(D_ALWAYS,
                    "WARNING: WriteUserLog::writeEvent global doWriteEvent() failed on global log! The global event "
                    "log will be missing an event.\n");
        }
        std::string attrs;
        if (param_get_string(attrs, "EVENT_LOG_JOB_AD_INFORMATION_ATTRS") && !attrs.empty()) {
            writeJobAdInfoEvent(attrs.c_str(), nullptr, event, job_ad, true, global_format_opts_);
        }
        if (global_close_) closeGlobalLog();
    }

    bool ok = true;
    if (!userlog_enabled_) return ok;
    for (size_t i = 0; i < logs_.size(); ++i) {
        OpenUserLog* log = logs_[i];
        if (log->fd < 0) continue;
        if (!log->lock) {
            dprintf(D_ALWAYS, "WriteUserLog: No user log lock!\n");
            continue;
        }
        if (i > 0 && !mask_.empty() && std::find(mask_.begin(), mask_.end(), event->eventNumber) == mask_.end()) {
            dprintf(D_FULLDEBUG, "Did not find %d in the mask, so do not write this event.\n", event->eventNumber);
            break;
        }
        int options = i == 0 ? format_opts_ : (format_opts_ & ~ULOG_FORMAT_XML);
        if (!doWriteEvent(event, log, false, false, options)) {
            dprintf(D_ALWAYS, "WARNING: WriteUserLog::writeEvent user doWriteEvent() failed on normal log %s!\n",
                    log->path.c_str());
            ok = false;
        }
        if (i == 0 && job_ad != nullptr) {
            std::string attrs;
            if (job_ad->LookupString("JobAdInformationAttrs", attrs) && !attrs.empty()) {
                writeJobAdInfoEvent(attrs.c_str(), log, event, job_ad, false, options);
            }
        }
    }
    return ok;
}

bool WriteUserLog::obtainWriteLock(FileLockBase* lock, const std::string& path) {
    if (lock == nullptr) return false;
    if (lock->obtain(WRITE_LOCK)) return true;
    // The write still goes ahead: a missed lock must not lose the event.
    dprintf(D_ALWAYS, "WriteUserLog: could not lock %s; writing the event unlocked\n", path.c_str());
    return false;
}

bool WriteUserLog::doWriteEvent(ULogEvent* event, OpenUserLog* log, bool is_global, bool is_header, int format_opts) {
    int* fd = is_global ? &global_fd_ : &log->fd;
    FileLockBase* lock = is_global ? global_lock_.get() : log->lock.get();
    const std::string& path = is_global ? global_path_ : log->path;
    PrivScope priv(is_global || !user_priv_set_ ? PRIV_VARKEL : PRIV_USER);

    int64_t start = wall_seconds();
    obtainWriteLock(lock, path);
    log_if_slow(start, "UserLog::doWriteEvent(): locking file took %ld seconds\n");

    if (is_header) {
        start = wall_seconds();
        if (lseek(*fd, 0, SEEK_SET) != 0) {
            int err = errno;
            dprintf(D_ALWAYS, "WriteUserLog lseek(%s) failed in WriteUserLog::doWriteEvent - errno %d (%s)\n",
                    "SEEK_SET", err, strerror(err));
        }
        log_if_slow(start, "UserLog::doWriteEvent(): lseek() took %ld seconds\n");
    }

    if (is_global && checkGlobalLogRotation()) {
        fd = &global_fd_;
        lock = global_lock_.get();
    }
    const bool at_path = is_global || is_header || keepUserLogAtPath(*log);
    if (!is_global) lock = log->lock.get();

    start = wall_seconds();
    // A writer that locks the file is guarded by its lock, taken or not.
    const bool locks = lock != nullptr && !lock->isFake();
    bool ok = at_path && doWriteEventBody(*fd, event, format_opts, locks);
    log_if_slow(start, "UserLog::doWriteEvent(): writing event took %ld seconds\n");

    if (is_global ? global_fsync_enable_ : enable_fsync_) {
        start = wall_seconds();
        if (timed_fsync(*fd) != 0) {
            int err = errno;
            dprintf(D_ALWAYS, "fsync() failed in WriteUserLog::writeEvent - errno %d (%s)\n", err, strerror(err));
        }
        log_if_slow(start, "UserLog::doWriteEvent(): fsyncing file took %ld secs\n");
    }

    start = wall_seconds();
    if (lock != nullptr && !lock->release()) {
        dprintf(D_ALWAYS, "WriteUserLog: could not unlock %s\n", path.c_str());
    }
    log_if_slow(start, "UserLog::doWriteEvent(): unlocking file took %ld seconds\n");
    return ok;
}

namespace {

// Whether the descriptor still writes the file the path names.
bool descriptor_is_at_path(int fd, const std::string& path) {
    struct stat own, at_path;
    if (fstat(fd, &own) != 0 || stat(path.c_str(), &at_path) != 0) return false;
    return own.st_dev == at_path.st_dev && own.st_ino == at_path.st_ino;
}

}  // namespace

// A job's log removed or replaced under the writer: an event written to the
// old descriptor would reach a file no reader finds, so the path is opened
// again (created when missing, as a new writer would) and locked as the old
// one was.  False, with the event unwritten, when it cannot be opened.  Each
// turn means the file was removed again in between, so a few are enough.
bool WriteUserLog::keepUserLogAtPath(OpenUserLog& log) {
    constexpr int kReopenTurns = 8;
    for (int turn = 0; turn < kReopenTurns; ++turn) {
        if (descriptor_is_at_path(log.fd, log.path)) return true;
        dprintf(D_ALWAYS, "WriteUserLog: %s is no longer the file written; opening it again\n", log.path.c_str());
        int fd = -1;
        std::unique_ptr<FileLockBase> lock;
        if (!openFile(log.path.c_str(), locking_, true, fd, lock) || fd < 0) {
            dprintf(D_ALWAYS, "WriteUserLog: could not open %s again; the event is not written\n", log.path.c_str());
            return false;
        }
        if (log.lock && !log.lock->isUnlocked()) log.lock->release();
        log.close(false);
        log.fd = fd;
        log.lock = std::move(lock);
        obtainWriteLock(log.lock.get(), log.path);
    }
    dprintf(D_ALWAYS, "WriteUserLog: %s was replaced at every open; the event is not written\n", log.path.c_str());
    return false;
}

bool WriteUserLog::doWriteEventBody(int fd, ULogEvent* event, int format_opts, bool locks) {
    std::string text;
    if (!format_event(*event, format_opts, text)) return false;
    return append_event_text(fd, text, !locks);
}

namespace eventlog_writer {

bool format_event(ULogEvent& event, int format_opts, std::string& out) {
    out.clear();
    if (format_opts & ULOG_FORMAT_XML) {
        std::unique_ptr<Lodax> record(event.toLodax((format_opts & ULOG_FORMAT_UTC) != 0));
        if (!record) {
            dprintf(D_ALWAYS, "WriteUserLog Failed to convert event type # %d to lodax.\n", event.eventNumber);
            return false;
        }
        record->Delete("TargetType");
        formatAdAsXml(out, *record);
        if (out.empty()) {
            dprintf(D_ALWAYS, "WriteUserLog Failed to convert event type # %d to XML.\n", event.eventNumber);
            return false;
        }
        return true;
    }
    if (!event.formatEventText(out, format_opts)) return false;
    if (!reads_back_as_written(event, out)) {
        dprintf(D_ALWAYS,
                "WriteUserLog: refused an event whose text would not read back as written (event %d): a line "
                "ending in a carriage return, or a generic text that is empty, starts with a blank or is \"...\"\n",
                event.eventNumber);
        return false;
    }
    keep_end_lines_inside(out);
    out += "...\n";
    return true;
}

// A text of an event comes back from the log as written, or the event is
// not written: readers take a carriage return before a line feed for part
// of the line end, and the text of a generic event follows the header on
// its line, where blanks before it are skipped and "..." closes the event.
// An event of unknown number keeps its lines as they were read.
bool reads_back_as_written(ULogEvent& event, const std::string& text) {
    if (dynamic_cast<FutureEvent*>(&event) == nullptr && text.find("\r\n") != std::string::npos) return false;
    auto* generic = dynamic_cast<GenericEvent*>(&event);
    if (generic == nullptr) return true;
    const std::string_view info(generic->info);
    const std::string_view first = info.substr(0, info.find('\n'));
    return !first.empty() && first[0] != ' ' && first[0] != '\t' && first != "..." && first != "...\r";
}

// A line of an event's text that reads as the closing "..." line would end
// the event early and pass what follows for further events, and one that
// reads as the first line of an event would end it for a reader that meets
// it after damage.  Only a text with line feeds that a user set can make
// one; a tab before it keeps it a line of the event.  Other texts are
// written as they are.
void keep_end_lines_inside(std::string& text) {
    size_t line = text.find('\n');
    line = line == std::string::npos ? text.size() : line + 1;
    while (line < text.size()) {
        size_t end = text.find('\n', line);
        const size_t length = (end == std::string::npos ? text.size() : end) - line;
        const std::string_view content(text.data() + line, length);
        if (content == "..." || content == "...\r" || eventlog_detail::is_event_header_line(content)) {
            text.insert(line, 1, '\t');
            if (end != std::string::npos) ++end;
        }
        if (end == std::string::npos) break;
        line = end + 1;
    }
}

}  // namespace eventlog_writer

void WriteUserLog::writeJobAdInfoEvent(const char* attrs, OpenUserLog* log, ULogEvent* event, const Lodax* job_ad,
                                       bool is_global, int format_opts) {
    std::unique_ptr<Lodax> record(event->toLodax((format_opts & ULOG_FORMAT_UTC) != 0));
    if (!record) return;
    StringList names(attrs, " ,");
    names.rewind();
    for (const char* name = names.next(); name != nullptr && job_ad != nullptr; name = names.next()) {
        if (job_ad->Lookup(name) == nullptr) continue;
        lodax::Value value;
        if (!job_ad->EvaluateAttr(name, nullptr, value)) continue;
        bool b;
        long long i;
        double r;
        std::string text;
        if (value.IsBooleanValue(b))
            record->AssignValue(name, b);
        else if (value.IsIntegerValue(i))
            record->AssignValue(name, i);
        else if (value.IsRealValue(r))
            record->AssignValue(name, r);
        else if (value.IsStringValue(text))
            record->AssignValue(name, text.c_str());
    }
    record->AssignValue("TriggerEventTypeNumber", static_cast<int>(event->eventNumber));
    record->AssignValue("TriggerEventTypeName", event->eventName());

    JobAdInformationEvent info;
    record->AssignValue("EventTypeNumber", static_cast<int>(info.eventNumber));
    info.initFromLodax(record.get());
    info.cluster = cluster_;
    info.proc = proc_;
    info.subproc = subproc_;
    doWriteEvent(&info, log, is_global, false, format_opts);
}
