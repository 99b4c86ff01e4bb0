// The reader of job event logs: setting up, opening and reopening the file
// of the current rotation, recognising the form, reading one event in text
// or XML form, following rotations, and the saved-state operations.
//
// The error line of every failure is the source line that detected it.
#include "varkel_utils/eventlog/read_user_log.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdio_ext.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "lodax/c_locale.h"
#include "lodax/xml_reader.h"
#include "platform/clock_seam.h"
#include "platform/seam.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/file_lock.h"
#include "varkel_utils/eventlog/internal/user_log_header.h"
#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// Seconds within which a file that grew is still taken for the one read.
constexpr int kRecentUpdateWindow = 60;
// A text event found incomplete is read again once after this pause: the
// writer is usually in the middle of it.
constexpr int kRetryPauseMs = 1000;
// Verdict thresholds of the matcher: a restore demands the header's word.
constexpr int kMatchThreshRestore = 10;
constexpr int kMatchThreshReopen = 4;

const char* bool_text(bool value) { return value ? "true" : "false"; }

Seam<ReadUserLogOpenHook> open_hook;

// What openRotation answers instead of a descriptor.
constexpr int kRotationMissing = -1;
constexpr int kRotationChainEnd = -2;

// The number that opens an entry: 1 with the number, EOF at the end of
// input, 0 for no number or for one outside the range of an int, which
// would otherwise wrap round and name another event.
int scan_event_number(FILE* fp, int& number) {
    long long value = 0;
    std::string_view line;
    if (eventlog_detail::buffered_text(fp, line)) {
        // The writer's form: digits at the start of the line.
        eventlog_detail::LineCursor in(line);
        if (in.digits(value, 9) && !in.at_end()) {
            eventlog_detail::stream_skip(fp, static_cast<size_t>(in.here() - line.data()));
            number = static_cast<int>(value);
            return 1;
        }
    }
    int scanned = eventlog_detail::scan_log_fields(fp, "%lld", {&value});
    if (scanned != 1) return scanned;
    if (value < INT_MIN || value > INT_MAX) return 0;
    number = static_cast<int>(value);
    return 1;
}

}  // namespace

// A file opened while looking for the one to read; closed unless taken.
struct ReadUserLog::OpenCandidate {
    int rot = -1;
    int fd = -1;
    int score = -1;

    OpenCandidate() = default;
    OpenCandidate(const OpenCandidate&) = delete;
    OpenCandidate& operator=(const OpenCandidate&) = delete;
    OpenCandidate& operator=(OpenCandidate&& other) noexcept {
        take(other.rot, other.release(), other.score);
        return *this;
    }
    ~OpenCandidate() {
        if (fd >= 0) ::close(fd);
    }
    void take(int r, int f, int s) {
        if (fd >= 0) ::close(fd);
        rot = r;
        fd = f;
        score = s;
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

ReadUserLogOpenHook set_read_user_log_open_hook(ReadUserLogOpenHook hook) { return open_hook.set(hook); }

ReadUserLogOpenHook read_user_log_open_hook() { return open_hook.get(); }

const char* const kULogReadOutcomeNames[5] = {
    "ULOG_OK       ", "ULOG_NO_EVENT ", "ULOG_RD_ERROR ", "ULOG_MISSED_EVENT ", "ULOG_UNK_ERROR",
};

const char* ulog_read_outcome_name(int outcome) {
    return (outcome >= 0 && outcome < 5) ? kULogReadOutcomeNames[outcome] : nullptr;
}

const char* ReadUserLog::ErrorName(int error) {
    switch (error) {
        case LOG_ERROR_NONE: return "None";
        case LOG_ERROR_NOT_INITIALIZED: return "Reader not initialized";
        case LOG_ERROR_RE_INITIALIZE: return "Attempt to re-initialize reader";
        case LOG_ERROR_FILE_NOT_FOUND: return "File not found";
        case LOG_ERROR_FILE_OTHER: return "Other file error";
        case LOG_ERROR_STATE_ERROR: return "Invalid state buffer";
        default: return "Unknown";
    }
}

// ------------------------------------------------------------ life

ReadUserLog::ReadUserLog() { clear(); }

ReadUserLog::ReadUserLog(const char* path, bool read_only) {
    clear();
    if (!initialize(path, false, false, read_only)) {
        dprintf(D_ALWAYS, "ReadUserLog: Failed to open %s\n", path ? path : "(null)");
    }
}

ReadUserLog::ReadUserLog(const ReaderStateBuffer& state, bool read_only) {
    clear();
    if (!initialize(state, read_only)) dprintf(D_ALWAYS, "Failed to initialize from state\n");
}

ReadUserLog::ReadUserLog(FILE* fp, bool is_xml, bool owns_stream) {
    clear();
    if (fp == nullptr) return;
    fp_ = fp;
    fd_ = fileno(fp);
    owns_fd_ = owns_stream;
    lock_ = new FakeFileLock();
    state_ = new ReadUserLogState();
    match_ = new RotationMatcher(state_);
    initialized_ = true;
    state_->LogType(is_xml ? LOG_TYPE_XML : LOG_TYPE_NORMAL);
}

ReadUserLog::ReadUserLog(bool is_event_log) {
    clear();
    if (is_event_log) initialize();
}

ReadUserLog::~ReadUserLog() { releaseResources(); }

void ReadUserLog::clear() {
    initialized_ = false;
    missed_event_ = false;
    state_ = nullptr;
    match_ = nullptr;
    fd_ = -1;
    fp_ = nullptr;
    close_file_ = false;
    owns_fd_ = true;
    handle_rotation_ = false;
    max_rotations_ = 0;
    read_header_ = false;
    read_only_ = false;
    lock_enable_ = false;
    lock_ = nullptr;
    lock_rot_ = -1;
    error_ = LOG_ERROR_NONE;
    line_num_ = 0;
}

// Leaves the reader uninitialised: without its state it cannot read, and
// a read must report that rather than reach for the state.
void ReadUserLog::releaseResources() {
    delete match_;
    match_ = nullptr;
    delete state_;
    state_ = nullptr;
    CloseLogFile(true);
    delete lock_;
    lock_ = nullptr;
    lock_rot_ = -1;
    initialized_ = false;
}

void ReadUserLog::setError(ErrorType error, unsigned line) {
    error_ = error;
    line_num_ = line;
}

// ------------------------------------------------------------ set-up

bool ReadUserLog::initialize() {
    char* path = param_get_string("EVENT_LOG");
    if (path == nullptr) {
        setError(LOG_ERROR_FILE_NOT_FOUND, __LINE__);
        return false;
    }
    int max_rotations = param_get_int("EVENT_LOG_MAX_ROTATIONS", 1, 0, INT32_MAX);
    bool ok = initialize(path, max_rotations, true, false);
    free(path);
    return ok;
}

bool ReadUserLog::initialize(const char* path, int max_rotations, bool check_for_old, bool read_only) {
    if (initialized_) {
        setError(LOG_ERROR_RE_INITIALIZE, __LINE__);
        return false;
    }
    state_ = new ReadUserLogState(path, max_rotations, kRecentUpdateWindow);
    if (!state_->initialized()) {
        setError(LOG_ERROR_NOT_INITIALIZED, __LINE__);
        releaseResources();
        return false;
    }
    match_ = new RotationMatcher(state_);
    return InternalInitialize(max_rotations, check_for_old, false, max_rotations > 0, read_only);
}

bool ReadUserLog::initialize(const char* path, bool handle_rotation, bool check_for_rotated, bool read_only) {
    return initialize(path, handle_rotation ? 1 : 0, check_for_rotated, read_only);
}

bool ReadUserLog::initialize(const ReaderStateBuffer& state, bool read_only) {
    return initialize(state, -1, read_only);
}

// A negative limit keeps the one stored in the block.
bool ReadUserLog::initialize(const ReaderStateBuffer& state, int max_rotations, bool read_only) {
    if (initialized_) {
        setError(LOG_ERROR_RE_INITIALIZE, __LINE__);
        return false;
    }
    state_ = new ReadUserLogState(state, kRecentUpdateWindow);
    if (state_->InitializeError() || !state_->initialized()) {
        setError(LOG_ERROR_STATE_ERROR, __LINE__);
        releaseResources();
        return false;
    }
    if (max_rotations >= 0) state_->MaxRotations(max_rotations);
    match_ = new RotationMatcher(state_);
    return InternalInitialize(state_->MaxRotations(), false, true, true, read_only);
}

bool ReadUserLog::InternalInitialize(int max_rotations, bool check_for_old, bool restore, bool read_header,
                                     bool read_only) {
    if (initialized_) {
        setError(LOG_ERROR_RE_INITIALIZE, __LINE__);
        return false;
    }
    handle_rotation_ = max_rotations > 0;
    max_rotations_ = max_rotations;
    read_header_ = read_header;
    read_only_ = read_only;
    delete lock_;
    lock_ = nullptr;
    lock_rot_ = -1;

    state_->SetScoreFactor(ReadUserLogState::SCORE_CTIME, 2);
    state_->SetScoreFactor(ReadUserLogState::SCORE_INODE, 0);
    state_->SetScoreFactor(ReadUserLogState::SCORE_SAME_SIZE, 2);
    state_->SetScoreFactor(ReadUserLogState::SCORE_GROWN, 1);
    state_->SetScoreFactor(ReadUserLogState::SCORE_SHRUNK, -5);

    // The oldest file of a log with headers is the one with the lowest
    // sequence number, found by what the opened files hold.
    OpenCandidate oldest;
    if (!restore && handle_rotation_ && check_for_old) openFileAfter(0, oldest);
    if (!restore && oldest.fd < 0) {
        if (handle_rotation_ && check_for_old) {
            if (!FindPrevFile(max_rotations_, 0, true)) {
                releaseResources();
                setError(LOG_ERROR_FILE_NOT_FOUND, __LINE__);
                return false;
            }
        } else {
            max_rotations_ = 0;
            if (state_->Rotation(0, true) != 0) {
                releaseResources();
                setError(LOG_ERROR_FILE_NOT_FOUND, __LINE__);
                return false;
            }
        }
    }

    lock_enable_ = read_only_ ? false : param_get_bool("ENABLE_USERLOG_LOCKING", false);
    close_file_ = param_get_bool("ALWAYS_CLOSE_USERLOG", false) || handle_rotation_;

    if (restore) {
        dprintf(D_FULLDEBUG, "init: ReOpening file %s\n", state_->CurPath().c_str());
        ULogReadOutcome status = ReopenLogFile(true);
        if (status == ULOG_MISSED_EVENT) {
            missed_event_ = true;
            dprintf(D_FULLDEBUG, "ReadUserLog::initialize: Missed event\n");
        } else if (status != ULOG_OK) {
            dprintf(D_ALWAYS, "ReadUserLog::initialize: error re-opening file: %d (%d @ %u)\n", status, error_,
                    line_num_);
            releaseResources();
            setError(LOG_ERROR_FILE_NOT_FOUND, __LINE__);
            return false;
        }
    } else {
        if (oldest.fd >= 0) {
            state_->Reset(ReadUserLogState::RESET_FILE);
            state_->Rotation(oldest.rot);
        }
        dprintf(D_FULLDEBUG, "init: Opening file %s\n", state_->CurPath().c_str());
        const ULogReadOutcome opened =
            oldest.fd >= 0 ? AdoptLogFile(oldest.release(), false, true) : OpenLogFile(false, true);
        if (opened != ULOG_OK) {
            dprintf(D_ALWAYS, "ReadUserLog::initialize: error opening file\n");
            releaseResources();
            setError(LOG_ERROR_FILE_NOT_FOUND, __LINE__);
            return false;
        }
    }
    CloseLogFile(false);
    initialized_ = true;
    return true;
}

// ------------------------------------------------------------ files

ULogReadOutcome ReadUserLog::OpenLogFile(bool do_seek, bool read_header) {
    dprintf(D_FULLDEBUG, "Opening log file #%d '%s'(is_lock_cur=%s,seek=%s,read_header=%s)\n", state_->Rotation(),
            state_->CurPath().c_str(), bool_text(state_->Rotation() == lock_rot_), bool_text(do_seek),
            bool_text(read_header));
    if (state_->Rotation() < 0) return ULOG_RD_ERROR;

    const char* path = state_->CurPath().c_str();
    const int fd = openPath(path);
    if (fd < 0) {
        int err = errno;
        dprintf(D_ALWAYS, "ReadUserLog::OpenLogFile safe_open_wrapper on %s returns %d: error %d(%s)\n", path, fd, err,
                strerror(err));
        return ULOG_RD_ERROR;
    }
    return AdoptLogFile(fd, do_seek, read_header);
}

int ReadUserLog::openPath(const char* path) const {
    if (ReadUserLogOpenHook hook = open_hook.get()) hook(path);
    return safe_open_file(path, (read_only_ ? SAFE_O_RDONLY : SAFE_O_RDWR) | SAFE_O_BINARY);
}

// Opens the file of one rotation while walking the names: its descriptor;
// kRotationMissing when the name is gone for the moment (walk on); or
// kRotationChainEnd at a name that cannot be made or at the second missing
// name in a row, since renames leave one gap at a time.
int ReadUserLog::openRotation(int rot, int& missing) const {
    std::string path;
    if (!state_->GeneratePath(rot, path)) return kRotationChainEnd;
    const int fd = openPath(path.c_str());
    if (fd >= 0) {
        missing = 0;
        return fd;
    }
    return ++missing >= 2 ? kRotationChainEnd : kRotationMissing;
}

// The rest of opening, on a descriptor already open: everything after this
// reads the file the descriptor holds, whatever its name has become.
ULogReadOutcome ReadUserLog::AdoptLogFile(int fd, bool do_seek, bool read_header) {
    const char* path = state_->CurPath().c_str();
    fd_ = fd;
    fp_ = openStream(fd_);
    if (fp_ == nullptr) {
        fd_ = -1;  // the failed wrap closed it
        CloseLogFile(true);
        dprintf(D_ALWAYS, "ReadUserLog::OpenLogFile fdopen returns NULL\n");
        return ULOG_RD_ERROR;
    }
    // The stream is the reader's own and one thread reads at a time: its
    // calls need not take the stream's lock.
    __fsetlocking(fp_, FSETLOCKING_BYCALLER);
    widenStreamBuffer();
    // The identity kept is the opened file's, like the header read below:
    // the name may have moved on to another file since it was looked at.
    state_->StatFile(fd_);
    if (do_seek && state_->Offset() != 0) {
        if (fseeko(fp_, static_cast<off_t>(state_->Offset()), SEEK_SET) != 0) {
            CloseLogFile(true);
            dprintf(D_ALWAYS, "ReadUserLog::OpenLogFile fseek returns NULL\n");
            return ULOG_RD_ERROR;
        }
    }

    if (lock_enable_) {
        if (lock_ && lock_rot_ != state_->Rotation()) {
            delete lock_;
            lock_ = nullptr;
            lock_rot_ = -1;
        }
        if (lock_) {
            lock_->SetFdFpFile(fd_, fp_, path);
        } else {
            dprintf(D_FULLDEBUG, "Creating file lock(%d,%p,%s)\n", fd_, static_cast<void*>(fp_), path);
            lock_ = new (std::nothrow) FileLock(fd_, fp_, path);
            if (lock_ == nullptr) {
                CloseLogFile(true);
                dprintf(D_ALWAYS, "ReadUserLog::OpenLogFile FileLock returns NULL\n");
                return ULOG_RD_ERROR;
            }
            lock_rot_ = state_->Rotation();
        }
    } else {
        delete lock_;
        lock_rot_ = -1;
        lock_ = new FakeFileLock();
    }

    if (state_->IsLogType(LOG_TYPE_UNKNOWN) && !determineLogType()) {
        // Closed, not released: the state outlives a failed look at the
        // file, so the next read tries again.
        dprintf(D_ALWAYS, "ReadUserLog::OpenLogFile(): Can't log type\n");
        CloseLogFile(true);
        return ULOG_RD_ERROR;
    }

    if (read_header && read_header_ && state_->UniqId().empty()) {
        std::string cur_path = state_->CurPath();
        ReadUserLogHeader header;
        if (header.Read(fd_) == ULOG_OK) {
            state_->UniqId(header.getId());
            state_->Sequence(header.getSequence());
            state_->LogPosition(header.getFileOffset());
            if (header.getEventOffset() != 0) state_->LogRecordNo(header.getEventOffset());
            dprintf(D_FULLDEBUG, "%s: Set UniqId to '%s', sequence to %d\n", cur_path.c_str(), header.getId().c_str(),
                    header.getSequence());
        } else {
            dprintf(D_FULLDEBUG, "%s: Failed to read file header\n", cur_path.c_str());
        }
    }
    return ULOG_OK;
}

namespace {

using eventlog_detail::StreamSource;

// A read of the file, and the file's status just after it: what a saved
// state reports is the file as the reader last saw it.
ssize_t source_read(void* cookie, char* buf, size_t size) {
    auto* source = static_cast<StreamSource*>(cookie);
    ssize_t got;
    do {
        got = ::read(source->fd, buf, size);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return got;
    if (source->position >= 0) source->position += got;
    source->fresh = log_file_stat(source->fd, source->status) == 0;
    return got;
}

// The stream asks where it is before every position it reports (it keeps
// no offset of its own for such a stream): the offset is known here, so
// only a move elsewhere costs a system call.
int source_seek(void* cookie, off64_t* offset, int whence) {
    auto* source = static_cast<StreamSource*>(cookie);
    off64_t target = -1;
    if (whence == SEEK_SET) {
        target = *offset;
    } else if (whence == SEEK_CUR && source->position >= 0) {
        target = source->position + *offset;
    }
    if (target >= 0 && target == source->position) {
        *offset = target;
        return 0;
    }
    const off64_t at = target >= 0 ? ::lseek64(source->fd, target, SEEK_SET) : ::lseek64(source->fd, *offset, whence);
    if (at < 0) return -1;
    source->position = at;
    *offset = at;
    return 0;
}

int source_close(void* cookie) {
    auto* source = static_cast<StreamSource*>(cookie);
    const int fd = source->fd;
    source->fd = -1;
    source->fresh = false;
    return ::close(fd);
}

}  // namespace

// The reader's own read-only stream on fd, which reads through source_;
// null, with fd closed, when none can be made.
FILE* ReadUserLog::openStream(int fd) {
    source_ = StreamSource();
    source_.fd = fd;
    const cookie_io_functions_t io = {source_read, nullptr, source_seek, source_close};
    FILE* fp = fopencookie(&source_, "rb", io);
    if (fp == nullptr) {
        const int err = errno;
        ::close(fd);
        source_.fd = -1;
        errno = err;
    }
    return fp;
}

// Records in the state the file's status as of the last read of it.  The
// reader's own stream took one after each read of the file, so an event
// served from what was read before costs no status query, and at the end
// of the data the status of the last (empty) read shows what the file has
// become; a caller's stream is looked at every time.
void ReadUserLog::recordFileStatus() {
    if (fp_ == nullptr) return;
    if (source_.fd < 0) {
        state_->StatFile(fd_);
        return;
    }
    if (!source_.fresh) return;
    source_.fresh = false;
    state_->TakeStatus(source_.status);
}

bool ReadUserLog::determineLogType() {
    if (!Lock(false)) {
        setError(LOG_ERROR_FILE_OTHER, __LINE__);
        return false;
    }
    bool ok = detectLogType();
    Unlock(false);
    return ok;
}

// The form from the first character that is not white space: "<" is XML
// (its prologue skipped when the stream is at the start), a number is text,
// anything else leaves the form unknown for a later read to decide.  The
// stream goes back where it was.
bool ReadUserLog::detectLogType() {
    auto fail = [this](const char* message, unsigned line) {
        dprintf(D_ALWAYS, "%s", message);
        setError(LOG_ERROR_FILE_OTHER, line);
        return false;
    };
    const off_t start = ftello(fp_);
    if (start < 0) return fail("ftell failed in ReadUserLog::determineLogType\n", __LINE__);
    state_->Offset(start);
    if (fseeko(fp_, 0, SEEK_SET) != 0) return fail("fseek(0) failed in ReadUserLog::determineLogType\n", __LINE__);

    char after_lt = 0;
    if (lodax::ScanFileC(fp_, " <%c", &after_lt) == 1) {
        state_->LogType(LOG_TYPE_XML);
        if (start != 0) {
            if (fseeko(fp_, start, SEEK_SET) != 0)
                return fail("fseek failed in ReadUserLog::determineLogType", __LINE__);
        } else if (!skipXMLHeader(static_cast<unsigned char>(after_lt), 0)) {
            state_->LogType(LOG_TYPE_UNKNOWN);
            return false;
        }
        return true;
    }

    if (fseeko(fp_, 0, SEEK_SET) != 0) return fail("fseek failed in ReadUserLog::determineLogType", __LINE__);
    int number = 0;
    if (lodax::ScanFileC(fp_, " %d", &number) == 1 || holdsTextEvent()) {
        state_->LogType(LOG_TYPE_NORMAL);
    } else {
        dprintf(D_FULLDEBUG, "Error, apparently invalid user log file\n");
    }
    clearerr(fp_);
    if (fseeko(fp_, start, SEEK_SET) != 0) return fail("fseek failed in ReadUserLog::determineLogType", __LINE__);
    return true;
}

// Whether a line of the file, from its start, opens a text event: damage
// before the first event (a garbage line, NUL bytes, a stray closing line)
// leaves the file a text log, read from the first event on.
bool ReadUserLog::holdsTextEvent() {
    if (fseeko(fp_, 0, SEEK_SET) != 0) return false;
    std::string_view line;
    while (eventlog_detail::next_event_line(fp_, line)) {
        if (eventlog_detail::event_start_in_line(line) != std::string_view::npos) return true;
    }
    return false;
}

bool ReadUserLog::skipXMLHeader(int c, int64_t start) {
    off_t element = static_cast<off_t>(start);
    while (c == '?' || c == '!') {
        int ch;
        while ((ch = getc(fp_)) != '>') {
            if (ch == EOF) {
                setError(LOG_ERROR_FILE_OTHER, __LINE__);
                return false;
            }
        }
        do {
            element = ftello(fp_);
            ch = getc(fp_);
            if (ch == EOF) {
                setError(LOG_ERROR_FILE_OTHER, __LINE__);
                return false;
            }
        } while (ch != '<');
        c = getc(fp_);
    }
    if (fseeko(fp_, element, SEEK_SET) != 0) {
        dprintf(D_ALWAYS, "fseek failed in ReadUserLog::skipXMLHeader");
        setError(LOG_ERROR_FILE_OTHER, __LINE__);
        return false;
    }
    state_->Offset(element);
    return true;
}

ULogReadOutcome ReadUserLog::ReopenLogFile(bool restore) {
    if (fp_) return ULOG_OK;
    if (!handle_rotation_) return OpenLogFile(true, true);

    if (state_->Rotation() < 0) {
        dprintf(D_FULLDEBUG, "reopen: looking for previous file...\n");
        if (!FindPrevFile(max_rotations_, 0, true)) {
            setError(LOG_ERROR_FILE_NOT_FOUND, __LINE__);
            return ULOG_NO_EVENT;
        }
        ULogReadOutcome outcome = OpenLogFile(false, true);
        // Renamed between the look and the open: look again next time.
        if (outcome != ULOG_OK) state_->Reset(ReadUserLogState::RESET_FILE);
        return outcome == ULOG_OK ? ULOG_OK : ULOG_NO_EVENT;
    }

    // Each candidate is opened first and judged by what the descriptor
    // holds, so a rotation between the judgement and the read cannot swap
    // the file; a name that is gone for the moment is no error.
    const int thresh = restore ? kMatchThreshRestore : kMatchThreshReopen;
    OpenCandidate match, best;
    int missing = 0;
    for (int rot = state_->Rotation(); rot <= max_rotations_ && match.fd < 0; ++rot) {
        const int fd = openRotation(rot, missing);
        if (fd == kRotationChainEnd) break;
        if (fd == kRotationMissing) continue;
        int score = 0;
        RotationMatch result = match_->MatchOpenFile(fd, rot, thresh, &score);
        if (result == MATCH) {
            match.take(rot, fd, score);
        } else if (result == UNKNOWN && score > best.score) {
            best.take(rot, fd, score);
        } else {
            ::close(fd);
        }
    }
    if (match.fd < 0 && best.score > 0 && !restore) match = std::move(best);
    if (match.fd < 0) {
        if (best.score > 0) return ULOG_MISSED_EVENT;
        state_->Reset(ReadUserLogState::RESET_FILE);
        return ULOG_MISSED_EVENT;
    }
    state_->Rotation(match.rot);
    return AdoptLogFile(match.release(), true, true);
}

bool ReadUserLog::FindPrevFile(int start, int num, bool store_stat) {
    if (!handle_rotation_) return true;
    int end = num == 0 ? 0 : start - num + 1;
    if (end < 0) end = 0;
    for (int rot = start; rot >= end; --rot) {
        if (state_->Rotation(rot, store_stat) == 0) {
            dprintf(D_FULLDEBUG, "Found: '%s'\n", state_->CurPath().c_str());
            return true;
        }
    }
    setError(LOG_ERROR_FILE_NOT_FOUND, __LINE__);
    return false;
}

void ReadUserLog::CloseLogFile(bool force) {
    if (!force && !close_file_) return;
    if (lock_ && !lock_->isUnlocked()) {
        lock_->release();
        lock_rot_ = -1;
    }
    if (owns_fd_) {
        if (fp_) {
            fclose(fp_);
        } else if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    fp_ = nullptr;
    fd_ = -1;
}

// ------------------------------------------------------------ locks

// A lock that cannot be had fails the read; the caller reports it.
bool ReadUserLog::Lock(bool verify_init) {
    if (verify_init && !initialized_) {
        setError(LOG_ERROR_NOT_INITIALIZED, __LINE__);
        return false;
    }
    if (lock_ == nullptr) return true;
    if (lock_->isUnlocked()) lock_->obtain(WRITE_LOCK);
    if (lock_->isUnlocked()) {
        dprintf(D_ALWAYS, "ReadUserLog: could not lock %s; the read fails\n",
                state_ ? state_->CurPath().c_str() : "(stream)");
        return false;
    }
    return true;
}

void ReadUserLog::Unlock(bool verify_init) {
    if ((verify_init && !initialized_) || lock_ == nullptr) return;
    if (!lock_->isUnlocked()) lock_->release();
    if (!lock_->isUnlocked()) {
        dprintf(D_ALWAYS, "ReadUserLog: could not unlock %s\n", state_ ? state_->CurPath().c_str() : "(stream)");
    }
}

// The text read locks and unlocks directly; a failed obtain is logged and
// the read goes on, as a reader without locking would.
bool ReadUserLog::obtainLock() {
    if (lock_ == nullptr || !lock_->isUnlocked()) return true;
    if (lock_->obtain(WRITE_LOCK)) return true;
    dprintf(D_ALWAYS, "ReadUserLog: could not lock %s; reading unlocked\n",
            state_ ? state_->CurPath().c_str() : "(stream)");
    return false;
}

// Where the stream is, as ftello answers: the reader's own stream is at its
// source's offset less what it has read ahead, which costs no call through
// the stream's layers; a caller's stream, or one holding a character put
// back, is asked.
off_t ReadUserLog::streamOffset() const {
    if (fp_ == nullptr) return -1;
    size_t ahead = 0;
    if (source_.fd >= 0 && source_.position >= 0 && eventlog_detail::stream_unread_count(fp_, ahead) &&
        static_cast<int64_t>(ahead) <= source_.position) {
        return static_cast<off_t>(source_.position - static_cast<int64_t>(ahead));
    }
    return ftello(fp_);
}

void ReadUserLog::releaseLock() {
    if (lock_ && !lock_->isUnlocked()) lock_->release();
}

// A stream read from end to end, as a log followed by one reader is, costs
// a system call per buffer filled.  A reader that closes the file after
// every read, or that locks it (the lock moves the stream, which refills
// the buffer), keeps the usual buffer: it would fill a large one per event.
void ReadUserLog::widenStreamBuffer() {
    constexpr size_t kStreamBuffer = 64 * 1024;
    if (close_file_ || lock_enable_ || !owns_fd_) return;
    if (!stream_buffer_) stream_buffer_.reset(new (std::nothrow) char[kStreamBuffer]);
    if (stream_buffer_) setvbuf(fp_, stream_buffer_.get(), _IOFBF, kStreamBuffer);
}

// ------------------------------------------------------------ reading

ULogReadOutcome ReadUserLog::readEvent(ULogEvent*& event, bool store_state) {
    if (!initialized_) {
        setError(LOG_ERROR_NOT_INITIALIZED, __LINE__);
        return ULOG_RD_ERROR;
    }
    if (missed_event_) {
        missed_event_ = false;
        return ULOG_MISSED_EVENT;
    }

    const int starting_seq = state_->Sequence();
    const int64_t starting_event = static_cast<int32_t>(state_->EventNum());
    const int64_t starting_recno = state_->LogRecordNo();

    if (fp_ == nullptr) {
        ULogReadOutcome status = ReopenLogFile(false);
        if (status != ULOG_OK) return status;
    }
    if (fp_ == nullptr) return ULOG_NO_EVENT;
    if (feof(fp_)) clearerr(fp_);

    ULogReadOutcome outcome = ULOG_OK;
    bool try_again = false;
    if (state_->IsLogType(LOG_TYPE_UNKNOWN) && !determineLogType()) {
        setError(LOG_ERROR_FILE_OTHER, __LINE__);
        outcome = ULOG_RD_ERROR;
    } else {
        outcome = rawReadEvent(event, &try_again);
        if (handle_rotation_ && try_again) {
            if (state_->Rotation() < 0) return ULOG_MISSED_EVENT;
            outcome = followRotation(event, outcome);
        }
    }

    if (outcome == ULOG_OK && store_state) {
        if (state_->Sequence() != starting_seq && state_->LogRecordNo() == 0) {
            state_->LogRecordNo(starting_recno + starting_event - 1);
        }
        state_->noteEventRead(streamOffset());
        recordFileStatus();
    } else if (outcome == ULOG_NO_EVENT && store_state) {
        recordFileStatus();
    }
    CloseLogFile(false);
    return outcome;
}

// At the end of the open file of a rotating log: the base file that is
// still the open one has nothing more yet; a file rotated away is read to
// its end (a writer may have added to it before renaming it) and then the
// reader moves on to the file after it.
ULogReadOutcome ReadUserLog::followRotation(ULogEvent*& event, ULogReadOutcome outcome) {
    if (state_->Rotation() == 0) {
        const bool moved = !openFileIsAtPath();
        dprintf(D_FULLDEBUG, "readEvent: checking to see if file (%s) matches: %s\n", state_->CurPath().c_str(),
                moved ? "NOMATCH" : "MATCH");
        if (!moved) return outcome;
        bool try_again = false;
        clearerr(fp_);
        outcome = rawReadEvent(event, &try_again);
        if (!try_again) return outcome;
    }
    if (state_->Sequence() > 0) return moveToNextFile(event);
    return moveToPreviousRotation(event);
}

// Whether the current path still names the file open on the descriptor.
bool ReadUserLog::openFileIsAtPath() const {
    LogFileStat open_file, at_path;
    if (log_file_stat(fd_, open_file) != 0) return true;
    if (log_file_stat(state_->CurPath().c_str(), at_path) != 0) return false;
    return open_file.device == at_path.device && open_file.inode == at_path.inode;
}

// Files without a header: the file after rotation r is rotation r - 1, or
// the one the matcher takes for the base file.
ULogReadOutcome ReadUserLog::moveToPreviousRotation(ULogEvent*& event) {
    CloseLogFile(true);
    if (state_->Rotation() > 0) {
        bool found = FindPrevFile(state_->Rotation() - 1, 1, true);
        dprintf(D_FULLDEBUG, "readEvent: checking for previous file (# %d): %s\n", state_->Rotation(),
                found ? "Found" : "Not found");
        if (!found) return ULOG_NO_EVENT;
    }
    ULogReadOutcome outcome = ReopenLogFile(false);
    bool try_again = false;
    if (outcome == ULOG_OK) outcome = rawReadEvent(event, &try_again);
    return outcome;
}

// The file after the finished one is the one whose header carries the next
// sequence number, under whichever name rotations have given it by now.
// Newer files have lower rotation numbers, so the search ends at the first
// file that is not newer.  When the next file is gone but a later one is
// there, the events between are lost: ULOG_MISSED_EVENT, and reading goes
// on at the start of that later file.  No newer file yet: no event, and
// the reader stays at the end of the finished one.
ULogReadOutcome ReadUserLog::moveToNextFile(ULogEvent*& event) {
    const int finished = state_->Sequence();
    OpenCandidate next;
    const int next_sequence = openFileAfter(finished, next);
    dprintf(D_FULLDEBUG, "readEvent: looking for the file after sequence %d: %s\n", finished,
            next.fd >= 0 ? "Found" : "Not found");
    if (next.fd < 0) return ULOG_NO_EVENT;

    CloseLogFile(true);
    ULogReadOutcome outcome = startFile(next);
    if (outcome != ULOG_OK) return outcome;
    if (next_sequence > finished + 1) {
        dprintf(D_FULLDEBUG, "readEvent: files %d to %d are gone\n", finished + 1, next_sequence - 1);
        return ULOG_MISSED_EVENT;
    }
    bool try_again = false;
    return rawReadEvent(event, &try_again);
}

// Opens the file with the lowest sequence number above the given one (0:
// the oldest file of the log) and returns that number, or 0 when there is
// none.  The names are looked at from the base file up, the way rotations
// move files, so a rotation during the search cannot carry a file past it;
// the search ends at a file that is not newer, or at two names in a row
// that are missing (renames leave one gap at a time).
int ReadUserLog::openFileAfter(int sequence, OpenCandidate& found) {
    int found_sequence = 0;
    int missing = 0;
    for (int rot = 0; rot <= max_rotations_; ++rot) {
        const int fd = openRotation(rot, missing);
        if (fd == kRotationChainEnd) break;
        if (fd == kRotationMissing) continue;
        ReadUserLogHeader header;
        if (header.Read(fd) != ULOG_OK) {
            ::close(fd);  // a file too new to have its header yet
            continue;
        }
        if (header.getSequence() <= sequence) {
            ::close(fd);
            break;
        }
        if (found.fd >= 0 && header.getSequence() >= found_sequence) {
            ::close(fd);
            continue;
        }
        found.take(rot, fd, 0);
        found_sequence = header.getSequence();
    }
    return found.fd >= 0 ? found_sequence : 0;
}

// Makes the opened file current, read from its start.
ULogReadOutcome ReadUserLog::startFile(OpenCandidate& file) {
    state_->Reset(ReadUserLogState::RESET_FILE);
    state_->Rotation(file.rot);
    return AdoptLogFile(file.release(), false, true);
}

ULogReadOutcome ReadUserLog::rawReadEvent(ULogEvent*& event, bool* try_again) {
    ULogReadOutcome outcome;
    if (state_->IsLogType(LOG_TYPE_XML)) {
        outcome = readEventXML(event);
    } else if (state_->IsLogType(LOG_TYPE_NORMAL)) {
        outcome = readEventText(event);
    } else {
        *try_again = false;
        return ULOG_NO_EVENT;
    }
    *try_again = outcome == ULOG_NO_EVENT;
    return outcome;
}

ULogReadOutcome ReadUserLog::readEventText(ULogEvent*& event) {
    obtainLock();
    const off_t start = streamOffset();
    if (start < 0) {
        dprintf(D_FULLDEBUG, "ReadUserLog: invalid m_fp, or ftell() failed\n");
        releaseLock();
        return ULOG_UNK_ERROR;
    }

    int number = 0;
    int scanned = scan_event_number(fp_, number);
    if (scanned != 1) {
        number = 1;
        if (feof(fp_)) {
            event = nullptr;
            clearerr(fp_);
            releaseLock();
            return ULOG_NO_EVENT;
        }
        dprintf(D_FULLDEBUG, "ReadUserLog: error (not EOF) reading event number\n");
    }

    std::unique_ptr<ULogEvent> made(createEventByNumber(number));
    if (!made) {
        dprintf(D_FULLDEBUG, "ReadUserLog: unable to instantiate event\n");
        releaseLock();
        return ULOG_UNK_ERROR;
    }
    bool got_end_line = false;
    int read_ok = made->getEvent(fp_, got_end_line);

    ULogReadOutcome outcome;
    if (scanned != 0 && read_ok) {
        outcome = endOfEventRead(made, got_end_line, start, "first");
    } else {
        outcome = rereadEventText(made, number, start);
    }
    event = outcome == ULOG_OK ? made.release() : nullptr;
    releaseLock();
    return outcome;
}

// An event read whole up to its body: it is whole when its closing line
// follows.  Without one yet it is left for a later read; with a line that
// opens another event first, it was cut short and is a bad event, and the
// next read starts at that line.
ULogReadOutcome ReadUserLog::endOfEventRead(std::unique_ptr<ULogEvent>& made, bool got_end_line, off_t start,
                                            const char* attempt) {
    const SyncStop stop = got_end_line ? SyncStop::kEndLine : synchronize(false);
    if (stop == SyncStop::kEndLine) return ULOG_OK;
    made.reset();
    if (stop == SyncStop::kEventHeader) {
        dprintf(D_FULLDEBUG, "ReadUserLog: event cut short by the next event\n");
        return ULOG_RD_ERROR;
    }
    dprintf(D_FULLDEBUG, "ReadUserLog: got event on %s try but synchronize() failed\n", attempt);
    fseeko(fp_, start, SEEK_SET);
    clearerr(fp_);
    return ULOG_NO_EVENT;
}

// Incomplete or malformed: the writer may be half-way through it, so it
// is read once more after a pause.  Nothing after it yet: no event, and the
// stream stays at its start.  Still malformed: a bad event, and the stream
// moves on to where the next event can start.
ULogReadOutcome ReadUserLog::rereadEventText(std::unique_ptr<ULogEvent>& made, int number, off_t start) {
    dprintf(D_FULLDEBUG, "ReadUserLog: error reading event; re-trying\n");
    releaseLock();
    clock_services().sleep_ms(kRetryPauseMs);
    obtainLock();
    if (fseeko(fp_, start, SEEK_SET) != 0) {
        dprintf(D_ALWAYS, "fseek() failed in %s:%d", __FILE__, __LINE__);
        return ULOG_UNK_ERROR;
    }
    if (synchronize(true) == SyncStop::kNone) {
        dprintf(D_FULLDEBUG, "ReadUserLog: syncronize() failed\n");
        made.reset();
        return backToStart(start) ? ULOG_NO_EVENT : ULOG_UNK_ERROR;
    }
    if (!backToStart(start)) return ULOG_UNK_ERROR;
    int number2 = 0;
    if (scan_event_number(fp_, number2) == 1) {
        if (number2 != number) made.reset(createEventByNumber(number2));
        if (!made) {
            dprintf(D_FULLDEBUG, "ReadUserLog: unable to instantiate event\n");
            return ULOG_UNK_ERROR;
        }
        bool got_end_line = false;
        if (made->getEvent(fp_, got_end_line)) return endOfEventRead(made, got_end_line, start, "second");
    }
    dprintf(D_FULLDEBUG, "ReadUserLog: error reading event on second try\n");
    made.reset();
    if (backToStart(start)) synchronize(true);
    return ULOG_RD_ERROR;
}

bool ReadUserLog::backToStart(off_t start) {
    if (fseeko(fp_, start, SEEK_SET) != 0) {
        dprintf(D_ALWAYS, "fseek() failed in ReadUserLog::readEvent");
        return false;
    }
    clearerr(fp_);
    return true;
}

// To where the next event can start: past the next closing "..." line, or
// to the start of the next line that opens an event (after the NUL bytes
// or the other damage without a line feed that may lead it).  Whole lines, read by count: the tail of a long line,
// or the text after a NUL byte, is no line of its own.  From the start of
// an event, that event's own first line is no stop.
ReadUserLog::SyncStop ReadUserLog::synchronize(bool from_event_start) {
    if (!initialized_) {
        setError(LOG_ERROR_NOT_INITIALIZED, __LINE__);
        return SyncStop::kNone;
    }
    bool first = from_event_start;
    std::string_view line;
    while (eventlog_detail::next_event_line(fp_, line)) {
        if (line == "...\n" || line == "...\r\n") return SyncStop::kEndLine;
        const size_t lead = eventlog_detail::event_start_in_line(line);
        const bool own_line = first && lead == 0;
        first = false;
        if (own_line || lead == std::string_view::npos) continue;
        if (fseeko(fp_, -static_cast<off_t>(line.size() - lead), SEEK_CUR) != 0) return SyncStop::kNone;
        return SyncStop::kEventHeader;
    }
    return SyncStop::kNone;
}

ULogReadOutcome ReadUserLog::readEventXML(ULogEvent*& event) {
    if (!Lock(true)) {
        event = nullptr;
        return ULOG_RD_ERROR;
    }
    const off_t start = fp_ ? ftello(fp_) : -1;
    if (start < 0) {
        Unlock(true);
        event = nullptr;
        return ULOG_UNK_ERROR;
    }
    compat_lodax::Lodax record;
    bool got = false;
    {
        lodax::LodaxXMLReader reader;
        got = reader.ReadRecord(fp_, record);
    }
    // The record reader hands back what it has when the input ends inside a
    // record; here that is an event still being written, not an event.
    if (got && feof(fp_) && !endsWithRecordEnd(start)) got = false;
    Unlock(true);

    if (!got) {
        if (fseeko(fp_, start, SEEK_SET) != 0) {
            dprintf(D_ALWAYS, "fseek() failed in ReadUserLog::readEvent");
            return ULOG_UNK_ERROR;
        }
        clearerr(fp_);
        event = nullptr;
        return ULOG_NO_EVENT;
    }
    int number = 0;
    if (!record.LookupIntValue("EventTypeNumber", number)) {
        event = nullptr;
        return ULOG_NO_EVENT;
    }
    if (!numbersFitInt(record)) {
        dprintf(D_FULLDEBUG, "ReadUserLog: event number or job id out of range\n");
        event = nullptr;
        return ULOG_RD_ERROR;
    }
    ULogEvent* made = createEventByNumber(number);
    if (made == nullptr) return ULOG_UNK_ERROR;
    made->initFromLodax(&record);
    event = made;
    return ULOG_OK;
}

// Whether the event number and the job ids a record holds fit an int: cut
// to one they would name another event or job.
bool ReadUserLog::numbersFitInt(const compat_lodax::Lodax& record) {
    for (const char* name : {"EventTypeNumber", "Cluster", "Proc", "Subproc"}) {
        long long value = 0;
        if (record.LookupIntValue(name, value) && (value < INT_MIN || value > INT_MAX)) return false;
    }
    return true;
}

// Whether the bytes the record reader consumed since start end with the
// record's end tag (blanks after it allowed); the stream is left where it was.
bool ReadUserLog::endsWithRecordEnd(int64_t start) {
    static const char kEnd[] = "</c>";
    const off_t end = ftello(fp_);
    if (end < 0) return false;
    char tail[64];
    const off_t from = end - static_cast<off_t>(sizeof tail) > start ? end - static_cast<off_t>(sizeof tail) : start;
    clearerr(fp_);
    size_t n = 0;
    if (fseeko(fp_, from, SEEK_SET) == 0) n = fread(tail, 1, static_cast<size_t>(end - from), fp_);
    fseeko(fp_, end, SEEK_SET);
    while (n > 0 && (tail[n - 1] == ' ' || tail[n - 1] == '\t' || tail[n - 1] == '\r' || tail[n - 1] == '\n')) --n;
    const size_t len = sizeof kEnd - 1;
    return n >= len && memcmp(tail + n - len, kEnd, len) == 0;
}

// ------------------------------------------------------------ state and queries

bool ReadUserLog::InitFileState(ReaderStateBuffer& state) { return ReadUserLogFileState::InitState(state); }

bool ReadUserLog::UninitFileState(ReaderStateBuffer& state) { return ReadUserLogFileState::UninitState(state); }

bool ReadUserLog::GetFileState(ReaderStateBuffer& state) const {
    if (!initialized_) {
        const_cast<ReadUserLog*>(this)->setError(LOG_ERROR_NOT_INITIALIZED, __LINE__);
        return false;
    }
    return state_->GetState(state);
}

bool ReadUserLog::SetFileState(const ReaderStateBuffer& state) {
    if (!initialized_) {
        setError(LOG_ERROR_NOT_INITIALIZED, __LINE__);
        return false;
    }
    return state_->SetState(state);
}

void ReadUserLog::getErrorInfo(ErrorType& error, const char*& error_str, unsigned& line_num) const {
    error = error_;
    error_str = ErrorName(error_);
    line_num = line_num_;
}

LogFileStatus ReadUserLog::CheckFileStatus() {
    bool is_empty = false;
    return CheckFileStatus(is_empty);
}

LogFileStatus ReadUserLog::CheckFileStatus(bool& is_empty) {
    if (state_ == nullptr) return LOG_STATUS_ERROR;
    return state_->CheckFileStatus(fd_, is_empty);
}

bool ReadUserLog::isXML() const { return state_ && state_->IsLogType(LOG_TYPE_XML); }
bool ReadUserLog::isText() const { return state_ && state_->IsLogType(LOG_TYPE_NORMAL); }

int64_t ReadUserLog::readOffset() const { return state_ ? state_->Offset() : -1; }

bool ReadUserLog::setRotations(int rotations) {
    max_rotations_ = rotations;
    handle_rotation_ = rotations != 0;
    return handle_rotation_;
}

void ReadUserLog::FilePos(const char* context) {
    if (!initialized_ || fp_ == nullptr) {
        dprintf(D_ALWAYS, "Filepos: (no open file), context: %s\n", context ? context : "");
        return;
    }
    dprintf(D_ALWAYS, "Filepos: %lld, context: %s\n", static_cast<long long>(ftello(fp_)), context ? context : "");
}
