// The reader state, its saved block and the block's views.  Every access to
// a block goes through the load/store helpers below, which read and write
// little-endian integers at the layout's offsets; texts are copied only up
// to the end of their own field.
#include "varkel_utils/eventlog/internal/read_user_log_state.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "platform/clock_seam.h"
#include "platform/file_birth_time.h"
#include "platform/seam.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/stl_string_utils.h"

// Keeps a log reader's place (rotation, byte offset, counters, last file status) and carries it
// between a live object and a fixed-size block. ReadUserLogState is the live side: SetState loads
// it from a block, and GetState writes it into a block that InitState has prepared.
// ReadUserLogFileState checks a block's signature and hands out its fields, and ReaderStateView
// wraps it and subtracts one block's counters from another's. File paths are built from the base
// path and the rotation limit, so both must be set before a rotation is chosen. ScoreFile and
// IsSameFile compare a file's status with the remembered one to judge whether it is the file read
// before.
#define FIELD(name) offsetof(ReaderStateLayout, name)
// The width counts the terminating NUL, so a text field holds at most WIDTH - 1 characters.
#define WIDTH(name) sizeof(ReaderStateLayout::name)

namespace {

// Building the value byte by byte makes it independent of the host's byte order and alignment:
// bytes 34 12 at width 2 give 0x1234. The cast to 64 bits must come before the shift, since
// shifting an int by 32 or more is undefined.
uint64_t load_le(const unsigned char* block, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(block[at + i]) << (8 * i);
    return v;
}
// Keeps only the low width bytes and drops the rest silently: 0x12345 at width 2 is stored as 45
// 23.
void store_le(unsigned char* block, size_t at, size_t width, uint64_t v) {
    for (size_t i = 0; i < width; ++i) block[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
// The cast restores the sign, so four FF bytes read back as -1, the value the rotation has before
// one is chosen.
int32_t load32(const unsigned char* block, size_t at) { return static_cast<int32_t>(load_le(block, at, 4)); }
int64_t load64(const unsigned char* block, size_t at) { return static_cast<int64_t>(load_le(block, at, 8)); }
void store32(unsigned char* block, size_t at, int32_t v) { store_le(block, at, 4, static_cast<uint32_t>(v)); }
void store64(unsigned char* block, size_t at, int64_t v) { store_le(block, at, 8, static_cast<uint64_t>(v)); }

// A text field as a string; a field without its NUL gives the whole field
// (callers check isUsable before trusting the block).
std::string load_text(const unsigned char* block, size_t at, size_t width) {
    const char* text = reinterpret_cast<const char*>(block + at);
    return std::string(text, strnlen(text, width));
}
// Zeroes the field, then copies at most width - 1 characters.
void store_text(unsigned char* block, size_t at, size_t width, const std::string& text) {
    // Clearing the whole field supplies the terminating NUL and removes the tail of a longer text
    // stored earlier.
    memset(block + at, 0, width);
    // In a field of 8, a text of 7 characters is copied whole and one of 8 is cut to 7.
    memcpy(block + at, text.data(), text.size() < width ? text.size() : width - 1);
}
bool text_terminated(const unsigned char* block, size_t at, size_t width) {
    return memchr(block + at, '\0', width) != nullptr;
}

bool signature_matches(const unsigned char* block) {
    // A null block fails first, so callers may pass whole_block's answer unchecked. The NUL test
    // must precede strcmp, which would otherwise run past the field. The comparison starts at the
    // block's first byte, so the signature has to stay at offset 0.
    return block && text_terminated(block, FIELD(signature), WIDTH(signature)) &&
           strcmp(reinterpret_cast<const char*>(block), kReaderStateSignature) == 0;
}

// The block of a caller's buffer when it is whole, else null.
const unsigned char* whole_block(const ReaderStateBuffer& state) {
    // A larger buffer is accepted too; only its first kReaderStateSize bytes are used.
    return (state.buf && state.size >= kReaderStateSize) ? state.buf : nullptr;
}

int64_t now_seconds() { return clock_services().now(); }

bool in_rotation_range(int32_t value) { return value >= 0 && value <= kReaderStateMaxRotations; }

// The block when its fields may be read: valid, of a version not 0, and
// with its texts ended inside their fields.
const unsigned char* readable_block(const ReaderStateBuffer& state) {
    // This is looser than isUsable: it accepts any version but 0 and does not check the rotation
    // numbers, so a block that SetState refuses can still be displayed or queried.
    const unsigned char* block = whole_block(state);
    if (!signature_matches(block) || load32(block, FIELD(version)) == 0) return nullptr;
    if (!text_terminated(block, FIELD(base_path), WIDTH(base_path)) ||
        !text_terminated(block, FIELD(uniq_id), WIDTH(uniq_id))) {
        return nullptr;
    }
    return block;
}

// Whether two status records describe a file created at the same moment.
// Without birth times on both sides, the file's identity stands in: the
// status-change time would call a chmod a new file.
bool same_creation(const LogFileStat& a, const LogFileStat& b) {
    // Zero seconds mean an unknown birth time. Negative nanoseconds mean an unknown fraction, and
    // then equal seconds are enough.
    if (a.birth_seconds != 0 && b.birth_seconds != 0) {
        return a.birth_seconds == b.birth_seconds &&
               (a.birth_nanoseconds < 0 || b.birth_nanoseconds < 0 || a.birth_nanoseconds == b.birth_nanoseconds);
    }
    // An inode number is unique only within its device, so both must agree.
    if (a.device_known && b.device_known) return a.device == b.device && a.inode == b.inode;
    // A saved block keeps just the low 16 bits of the inode, so only those can be compared:
    // 0x15678 matches a saved 0x5678.
    return static_cast<uint16_t>(a.inode) == static_cast<uint16_t>(b.inode);
}

}  // namespace

namespace {

Seam<LogFileStatHook> stat_hook;

int took_status(LogFileStat& out) {
    // Set before the hook runs, so the hook sees the finished record and can still change it.
    out.device_known = true;
    if (LogFileStatHook hook = stat_hook.get()) hook(out);
    return 0;
}

}  // namespace

LogFileStatHook set_log_file_stat_hook(LogFileStatHook hook) { return stat_hook.set(hook); }

LogFileStatHook log_file_stat_hook() { return stat_hook.get(); }

// One statx per look.
int log_file_stat(int fd, LogFileStat& out) {
    if (platform::file_status(fd, &out) != 0) return -1;
    return took_status(out);
}

int log_file_stat(const char* path, LogFileStat& out) {
    if (path == nullptr || platform::path_status(path, &out) != 0) return -1;
    return took_status(out);
}

// ------------------------------------------------------------ file state

ReadUserLogFileState::ReadUserLogFileState(ReaderStateBuffer& state)
    : rw_(state.size >= kReaderStateSize ? state.buf : nullptr), ro_(rw_) {}

// Takes only the reading pointer, as a block reached through a const buffer is not to be written.
ReadUserLogFileState::ReadUserLogFileState(const ReaderStateBuffer& state) : ro_(whole_block(state)) {}

// Nothing is freed here: the block belongs to the caller's buffer until UninitState releases it.
ReadUserLogFileState::~ReadUserLogFileState() = default;

// The block is zeroed apart from signature and version, so it is valid but not initialized until
// GetState puts a base path in it. The buffer's old pointer is simply replaced, so a buffer that
// already holds a block must go through UninitState first. When allocation fails the buffer is
// left as it was.
bool ReadUserLogFileState::InitState(ReaderStateBuffer& state) {
    unsigned char* block = static_cast<unsigned char*>(calloc(1, kReaderStateSize));
    if (!block) return false;
    strcpy(reinterpret_cast<char*>(block), kReaderStateSignature);
    store32(block, FIELD(version), kReaderStateVersion);
    state.buf = block;
    state.size = kReaderStateSize;
    return true;
}

bool ReadUserLogFileState::UninitState(ReaderStateBuffer& state) {
    // The block must come from the malloc family, as InitState's does. Clearing the pointer makes
    // a second call harmless, because free ignores null.
    free(state.buf);
    state.buf = nullptr;
    state.size = 0;
    return true;
}

bool ReadUserLogFileState::isValid() const { return signature_matches(ro_); }

bool ReadUserLogFileState::isInitialized() const {
    // The non-empty base path is what tells a block that has been saved into from one fresh from
    // InitState.
    return isValid() && text_terminated(ro_, FIELD(base_path), WIDTH(base_path)) && ro_[FIELD(base_path)] != '\0';
}

bool ReadUserLogFileState::isUsable() const {
    // The strictest test, which SetState relies on before it loads anything: exact version, both
    // texts ended, both rotation numbers in range. A block saved before a rotation was chosen
    // holds rotation -1 and fails here.
    return isValid() && load32(ro_, FIELD(version)) == kReaderStateVersion &&
           text_terminated(ro_, FIELD(base_path), WIDTH(base_path)) &&
           text_terminated(ro_, FIELD(uniq_id), WIDTH(uniq_id)) && in_rotation_range(load32(ro_, FIELD(rotation))) &&
           in_rotation_range(load32(ro_, FIELD(max_rotations)));
}

// Like the getters after it, this checks the signature but not the version, and leaves the
// argument untouched when it answers false.
bool ReadUserLogFileState::getFileOffset(int64_t& pos) const {
    if (!isValid()) return false;
    pos = load64(ro_, FIELD(offset));
    return true;
}
bool ReadUserLogFileState::getFileEventNum(int64_t& num) const {
    if (!isValid()) return false;
    num = load64(ro_, FIELD(event_num));
    return true;
}
bool ReadUserLogFileState::getLogPosition(int64_t& pos) const {
    if (!isValid()) return false;
    pos = load64(ro_, FIELD(log_position));
    return true;
}
bool ReadUserLogFileState::getLogRecordNo(int64_t& num) const {
    if (!isValid()) return false;
    num = load64(ro_, FIELD(log_record_no));
    return true;
}
bool ReadUserLogFileState::getSequenceNo(int& seq) const {
    if (!isValid()) return false;
    seq = load32(ro_, FIELD(sequence));
    return true;
}
bool ReadUserLogFileState::getUniqId(char* buf, int size) const {
    if (!isValid() || buf == nullptr || size <= 0) return false;
    std::string id = load_text(ro_, FIELD(uniq_id), WIDTH(uniq_id));
    size_t n = id.size() < static_cast<size_t>(size) ? id.size() : static_cast<size_t>(size);
    memcpy(buf, id.data(), n);
    if (n < static_cast<size_t>(size)) buf[n] = '\0';
    // Ends a cut text: a 10-character identifier copied into a buffer of 4 fills all four bytes,
    // then the last becomes NUL and 3 characters remain.
    buf[size - 1] = '\0';
    return true;
}

// ------------------------------------------------------------ state

ReadUserLogState::ReadUserLogState(const char* path, int max_rotations, int recent_thresh) {
    // The reset must come first, since it clears the path and the limits that the next lines set.
    // No rotation is chosen yet; cur_rot_ stays -1 until Rotation or SetRotation is called.
    Reset(RESET_INIT);
    max_rotations_ = max_rotations;
    recent_thresh_ = recent_thresh;
    if (path) base_path_ = path;
    initialized_ = true;
    update_time_ = 0;
}

ReadUserLogState::ReadUserLogState(const ReaderStateBuffer& state, int recent_thresh) {
    Reset(RESET_INIT);
    // Set after the reset, which zeroes it. If SetState then refuses the block, initialized_ stays
    // false and Rotation fails unless told that it is initializing.
    recent_thresh_ = recent_thresh;
    if (!SetState(state)) {
        dprintf(D_FULLDEBUG, "::ReadUserLogState: failed to set state from buffer\n");
        init_error_ = true;
    }
}

ReadUserLogState::ReadUserLogState() {
    Reset(RESET_INIT);
    update_time_ = 0;
}

ReadUserLogState::~ReadUserLogState() { Reset(RESET_FULL); }

// RESET_FILE forgets the current file but keeps the base path and rotation limit, so another
// rotation's path can still be built. RESET_FULL also drops the base path, and RESET_INIT drops
// the settings and score factors as well.
void ReadUserLogState::Reset(ResetType type) {
    cur_path_.clear();
    // With -1, SetRotation cannot take its shortcut for an unchanged rotation and has to build the
    // path again.
    cur_rot_ = -1;
    uniq_id_.clear();
    sequence_ = 0;
    stat_buf_ = LogFileStat();
    // Means no size has been seen yet, which is different from a file seen empty.
    status_size_ = -1;
    stat_valid_ = false;
    stat_time_ = 0;
    log_position_ = 0;
    log_record_no_ = 0;
    offset_ = 0;
    event_num_ = 0;
    log_type_ = LOG_TYPE_UNKNOWN;
    if (type == RESET_FULL || type == RESET_INIT) base_path_.clear();
    if (type == RESET_INIT) {
        init_error_ = false;
        initialized_ = false;
        max_rotations_ = 0;
        recent_thresh_ = 0;
        score_ctime_ = score_inode_ = score_same_size_ = score_grown_ = score_shrunk_ = 0;
    }
}

void ReadUserLogState::Update() { update_time_ = now_seconds(); }

int ReadUserLogState::Rotation(int rotation, bool store_stat, bool initializing) {
    if ((!initialized_ && !initializing) || rotation > max_rotations_) return -1;
    if (!store_stat) {
        // The status goes to a scratch record, so the remembered one survives for later
        // comparison. The current path and rotation still move.
        LogFileStat scratch;
        return Rotation(rotation, scratch, initializing);
    }
    // Drops the old file's offset and event number too, so reading of the chosen rotation starts
    // at 0.
    Reset(RESET_FILE);
    int status = Rotation(rotation, stat_buf_, initializing);
    if (status == 0) {
        stat_valid_ = true;
        stat_time_ = now_seconds();
    }
    return status;
}

// The path is switched before the file is looked at, so -1 for a missing file still leaves the
// state pointing at the new rotation. The upper limit is tested here because SetRotation itself
// rejects only negative numbers.
int ReadUserLogState::Rotation(int rotation, LogFileStat& statbuf, bool initializing) {
    if ((!initialized_ && !initializing) || rotation > max_rotations_) return -1;
    if (SetRotation(rotation) < 0) return -1;
    return StatFile(cur_path_.c_str(), statbuf);
}

int ReadUserLogState::SetRotation(int rotation) {
    if (rotation < 0) return -1;
    if (rotation == cur_rot_) return 0;
    // The identifier and the log type belong to the file being left, so the new file has to be
    // identified afresh. Choosing the same rotation again returns earlier and keeps both.
    uniq_id_.clear();
    // Passing true lets the path be built while SetState is still loading and initialized_ is not
    // yet set.
    GeneratePath(rotation, cur_path_, true);
    cur_rot_ = rotation;
    log_type_ = LOG_TYPE_UNKNOWN;
    Update();
    return 0;
}

bool ReadUserLogState::GeneratePath(int rotation, std::string& path, bool initializing) const {
    if ((!initialized_ && !initializing) || rotation < 0 || rotation > max_rotations_) return false;
    if (base_path_.empty()) {
        path.clear();
        return false;
    }
    path = base_path_;
    // With base "log", rotation 0 is "log"; a limit of 1 makes rotation 1 "log.old", and a limit
    // of 3 makes rotation 2 "log.2".
    if (rotation > 0) path += max_rotations_ < 2 ? std::string(".old") : "." + to_decimal_string(rotation);
    return true;
}

int ReadUserLogState::StatFile(const char* path, LogFileStat& statbuf) const {
    if (log_file_stat(path, statbuf) != 0) {
        dprintf(D_FULLDEBUG, "StatFile: errno = %d\n", errno);
        return -1;
    }
    return 0;
}

int ReadUserLogState::StatFile() {
    // Looks by path, which after a rotation can name a different file from the one held open; the
    // descriptor overload follows the open file.
    if (StatFile(cur_path_.c_str(), stat_buf_) != 0) return -1;
    stat_time_ = now_seconds();
    stat_valid_ = true;
    Update();
    return 0;
}

int ReadUserLogState::StatFile(int fd) {
    // Read into a local record first, so a failed look leaves the remembered status intact.
    LogFileStat status;
    if (log_file_stat(fd, status) != 0) {
        dprintf(D_FULLDEBUG, "StatFile: errno = %d\n", errno);
        return -1;
    }
    TakeStatus(status);
    return 0;
}

// For a status already in hand, so the file need not be looked at again. It leaves status_size_
// alone, which CheckFileStatus uses for its own comparisons.
void ReadUserLogState::TakeStatus(const LogFileStat& status) {
    stat_buf_ = status;
    stat_time_ = now_seconds();
    stat_valid_ = true;
    Update();
}

LogFileStatus ReadUserLogState::CheckFileStatus(int fd, bool& is_empty) {
    LogFileStat st;
    bool have = fd >= 0 && log_file_stat(fd, st) == 0;
    // The descriptor is preferred because it stays with the open file through a rename; the path
    // serves only when there is no descriptor or its status cannot be read.
    if (!have && !cur_path_.empty()) have = log_file_stat(cur_path_.c_str(), st) == 0;
    if (!have) {
        dprintf(D_FULLDEBUG, "StatFile: errno = %d\n", errno);
        return LOG_STATUS_ERROR;
    }
    // An open descriptor keeps a deleted file readable, so a link count of 0 is the sign that its
    // last name is gone.
    if (st.nlink < 1) {
        dprintf(D_ALWAYS, "ERROR: log file %s has been deleted. Aborting.\n", cur_path_.c_str());
        return LOG_STATUS_ERROR;
    }
    if (st.size == 0) {
        is_empty = true;
        // Makes a first look at an empty file report no change; with -1 left in place it would
        // count as grown.
        if (status_size_ < 0) status_size_ = 0;
    } else {
        is_empty = false;
    }
    LogFileStatus status;
    // First looks and later ones share this test. Sizes 0, 120, 120 and 80 seen in turn give no
    // change, grown, no change and shrunk.
    if (status_size_ < 0 || status_size_ < st.size) {
        status = LOG_STATUS_GROWN;
    } else if (status_size_ == st.size) {
        status = LOG_STATUS_NOCHANGE;
    } else {
        dprintf(D_ALWAYS, "ERROR: log file %s has shrunk, probably due to being overwritten. Aborting.\n",
                cur_path_.c_str());
        // Returns before the size is recorded, so later calls keep reporting the shrinkage while
        // the file stays below the old size.
        return LOG_STATUS_SHRUNK;
    }
    status_size_ = st.size;
    Update();
    return status;
}

int ReadUserLogState::ScoreFile(int rot) const {
    if (rot > max_rotations_) return -1;
    std::string path;
    // A negative number stands for the current rotation. If none has been chosen, the path cannot
    // be built and the answer is -1.
    if (!GeneratePath(rot < 0 ? cur_rot_ : rot, path)) return -1;
    return ScoreFile(path.c_str(), rot);
}

int ReadUserLogState::ScoreFile(const char* path, int rot) const {
    if (path == nullptr) path = cur_path_.c_str();
    LogFileStat st;
    if (log_file_stat(path, st) != 0) {
        dprintf(D_FULLDEBUG, "ScoreFile: stat Error\n");
        return -1;
    }
    return ScoreFile(st, rot);
}

// A strict yes or no, unlike the scores: any unknown part means no. The birth time is needed
// because a file system can give a deleted file's inode number to a new file. A file shorter than
// the offset cannot still hold everything already read.
bool ReadUserLogState::IsSameFile(const LogFileStat& status) const {
    const bool births_known = status.birth_seconds != 0 && status.birth_nanoseconds >= 0 &&
                              stat_buf_.birth_seconds != 0 && stat_buf_.birth_nanoseconds >= 0;
    return stat_valid_ && stat_buf_.device_known && status.device_known && births_known &&
           status.device == stat_buf_.device && status.inode == stat_buf_.inode &&
           status.birth_seconds == stat_buf_.birth_seconds && status.birth_nanoseconds == stat_buf_.birth_nanoseconds &&
           status.size >= offset_;
}

// Adds one factor for each likeness found; a higher sum means the file is more likely the
// remembered one. The factors are 0 after a full initial reset, so scores mean something only once
// SetScoreFactor has been called.
int ReadUserLogState::ScoreFile(const LogFileStat& st, int rot) const {
    if (rot < 0) rot = cur_rot_;
    // The comparison is strict: with a threshold of 60, an age of 59 seconds is recent and 60 is
    // not.
    const bool is_recent = (now_seconds() - update_time_) < recent_thresh_;
    const bool is_current = rot == cur_rot_;
    int score = 0;
    std::string matched;
    if (static_cast<uint16_t>(st.inode) == static_cast<uint16_t>(stat_buf_.inode)) {
        score += score_inode_;
        matched += "inode ";
    }
    if (same_creation(st, stat_buf_)) {
        score += score_ctime_;
        matched += "ctime ";
    }
    if (st.size == stat_buf_.size) {
        score += score_same_size_;
        // Growth counts in favour only for the current rotation and soon after the last update.
        matched += "same-size ";
    } else if (is_recent && is_current && stat_buf_.size < st.size) {
        score += score_grown_;
        matched += "grown ";
    }
    if (st.size < stat_buf_.size) {
        score += score_shrunk_;
        matched += "shrunk ";
    }
    if (is_debug_level_wanted(D_FULLDEBUG)) dprintf(D_FULLDEBUG, "ScoreFile: match list: %s\n", matched.c_str());
    // Negative sums become 0 because -1 is kept for a file that cannot be examined. Factors of 3
    // for the inode and -5 for shrinking would sum to -2 and answer 0.
    return score < 0 ? 0 : score;
}

void ReadUserLogState::SetScoreFactor(ScoreFactor which, int factor) {
    switch (which) {
        case SCORE_CTIME: score_ctime_ = factor; break;
        case SCORE_INODE: score_inode_ = factor; break;
        case SCORE_SAME_SIZE: score_same_size_ = factor; break;
        case SCORE_GROWN: score_grown_ = factor; break;
        case SCORE_SHRUNK: score_shrunk_ = factor; break;
    }
    // Setting a factor also renews the update time, from which ScoreFile judges recency.
    Update();
}

// Not an ordering: 1 means equal, -1 different, and 0 that one side has no identifier, so nothing
// can be concluded.
int ReadUserLogState::CompareUniqId(const std::string& id) const {
    if (uniq_id_.empty() || id.empty()) return 0;
    return uniq_id_ == id ? 1 : -1;
}

// Until a status has been timed, stat_time_ is 0 and the age is the clock's whole value.
int64_t ReadUserLogState::StatusAge() const { return now_seconds() - stat_time_; }

bool ReadUserLogState::GetState(ReaderStateBuffer& state) const {
    ReadUserLogFileState view(state);
    unsigned char* block = view.writable();
    // The block must already carry the signature and the current version, as InitState leaves it;
    // otherwise nothing is written.
    if (!block || !view.isValid() || load32(block, FIELD(version)) != kReaderStateVersion) return false;

    // The base path is written only into a block without one, so saving repeatedly into the same
    // block keeps the first path.
    if (!text_terminated(block, FIELD(base_path), WIDTH(base_path)) || block[FIELD(base_path)] == '\0') {
        store_text(block, FIELD(base_path), WIDTH(base_path), base_path_);
    }
    // An identifier as long as the field is already too long, since the NUL needs a byte. The flag
    // limits the message to one per state object.
    if (uniq_id_.size() >= WIDTH(uniq_id) && !warned_long_id_) {
        // A restored reader compares the cut identifier with the file's
        // header and will not recognise the file by it.
        dprintf(D_ALWAYS, "ReadUserLogState: log identifier '%s' is longer than %d characters; saved cut\n",
                uniq_id_.c_str(), static_cast<int>(WIDTH(uniq_id) - 1));
        warned_long_id_ = true;
    }
    store32(block, FIELD(rotation), cur_rot_);
    store32(block, FIELD(log_type), log_type_);
    store_text(block, FIELD(uniq_id), WIDTH(uniq_id), uniq_id_);
    store32(block, FIELD(sequence), sequence_);
    store32(block, FIELD(max_rotations), max_rotations_);
    // Only two bytes are saved, which is why the inode comparisons for scoring use 16 bits.
    store_le(block, FIELD(inode), 2, static_cast<uint16_t>(stat_buf_.inode));
    // The field called ctime carries the birth time in whole seconds; nanoseconds and device are
    // not saved.
    store64(block, FIELD(ctime), stat_buf_.birth_seconds);
    store64(block, FIELD(size), stat_buf_.size);
    store64(block, FIELD(offset), offset_);
    store64(block, FIELD(event_num), event_num_);
    store64(block, FIELD(log_position), log_position_);
    store64(block, FIELD(log_record_no), log_record_no_);
    store64(block, FIELD(update_time), update_time_);
    return true;
}

bool ReadUserLogState::SetState(const ReaderStateBuffer& state) {
    ReadUserLogFileState view(state);
    // Checked before any member is loaded, so a refused block changes nothing but the error flag.
    if (!view.isUsable()) {
        init_error_ = true;
        return false;
    }
    const unsigned char* block = view.block();
    base_path_ = load_text(block, FIELD(base_path), WIDTH(base_path));
    max_rotations_ = load32(block, FIELD(max_rotations));
    // Needs the base path and limit loaded just above. The result is ignored because the file may
    // be gone by now, while the path is set regardless.
    Rotation(load32(block, FIELD(rotation)), false, true);
    int kind = load32(block, FIELD(log_type));
    // An unexpected number becomes the unknown type. This and the identifier must be loaded after
    // Rotation, which clears both when it switches files.
    log_type_ = (kind == LOG_TYPE_NORMAL || kind == LOG_TYPE_XML) ? static_cast<LogFileKind>(kind) : LOG_TYPE_UNKNOWN;
    uniq_id_ = load_text(block, FIELD(uniq_id), WIDTH(uniq_id));
    sequence_ = load32(block, FIELD(sequence));
    // Starting from a new record keeps the device and nanoseconds of an earlier file from mixing
    // with the restored fields.
    stat_buf_ = LogFileStat();
    stat_buf_.inode = static_cast<uint16_t>(load_le(block, FIELD(inode), 2));
    stat_buf_.birth_seconds = load64(block, FIELD(ctime));
    stat_buf_.size = load64(block, FIELD(size));
    stat_valid_ = true;
    offset_ = load64(block, FIELD(offset));
    event_num_ = load64(block, FIELD(event_num));
    log_position_ = load64(block, FIELD(log_position));
    log_record_no_ = load64(block, FIELD(log_record_no));
    // Loaded after Rotation, which stamps the present time; recency is then measured from the
    // saved moment.
    update_time_ = load64(block, FIELD(update_time));
    initialized_ = true;
    std::string text;
    GetStateString(text, "Restored reader state");
    dprintf(D_FULLDEBUG, "%s", text.c_str());
    return true;
}

void ReadUserLogState::GetStateString(std::string& out, const char* label) const {
    out.clear();
    if (label) string_append_printf(out, "%s:\n", label);
    // The size shown is the one CheckFileStatus last kept, or -1 before its first look, not the
    // size in the remembered status.
    string_append_printf(out,
                         "  BasePath = %s\n  CurPath = %s\n  UniqId = %s, seq = %d\n"
                         "  rotation = %d; max = %d; offset = %" PRId64 "; event = %" PRId64
                         "; type = %d\n"
                         "  inode = %u; ctime = %d; size = %" PRId64 "\n",
                         base_path_.c_str(), cur_path_.c_str(), uniq_id_.c_str(), sequence_, cur_rot_, max_rotations_,
                         offset_, event_num_, static_cast<int>(log_type_),
                         static_cast<unsigned>(static_cast<uint16_t>(stat_buf_.inode)),
                         static_cast<int>(stat_buf_.birth_seconds), status_size_);
}

void ReadUserLogState::GetStateString(const ReaderStateBuffer& state, std::string& out, const char* label) {
    out.clear();
    const unsigned char* block = readable_block(state);
    if (block == nullptr) {
        if (label)
            string_append_printf(out, "%s: no state", label);
        else
            out = "no state\n";
        return;
    }
    std::string cur_path;
    // If the path cannot be built, for instance because the rotation exceeds the limit, cur_path
    // stays empty and the rest is still printed.
    GetCurrentPath(state, cur_path);
    if (label) string_append_printf(out, "%s:\n", label);
    string_append_printf(
        out,
        "  signature = '%s'; version = %d; update = %" PRId64
        "\n  base path = '%s'\n  cur path = '%s'\n"
        "  UniqId = %s, seq = %d\n  rotation = %d; max = %d; offset = %" PRId64 "; event num = %" PRId64
        "; type = %d\n  inode = %u; ctime = %" PRId64 "; size = %" PRId64 "\n",
        load_text(block, FIELD(signature), WIDTH(signature)).c_str(), load32(block, FIELD(version)),
        load64(block, FIELD(update_time)), load_text(block, FIELD(base_path), WIDTH(base_path)).c_str(),
        cur_path.c_str(), load_text(block, FIELD(uniq_id), WIDTH(uniq_id)).c_str(), load32(block, FIELD(sequence)),
        load32(block, FIELD(rotation)), load32(block, FIELD(max_rotations)), load64(block, FIELD(offset)),
        load64(block, FIELD(event_num)), load32(block, FIELD(log_type)),
        static_cast<unsigned>(load_le(block, FIELD(inode), 2)), load64(block, FIELD(ctime)),
        load64(block, FIELD(size)));
}

bool ReadUserLogState::GetBasePath(const ReaderStateBuffer& state, std::string& path) {
    const unsigned char* block = readable_block(state);
    if (!block) return false;
    path = load_text(block, FIELD(base_path), WIDTH(base_path));
    return true;
}

bool ReadUserLogState::GetCurrentPath(const ReaderStateBuffer& state, std::string& path) {
    const unsigned char* block = readable_block(state);
    if (!block) return false;
    // A temporary state lends its path rule without touching any file. It is never marked
    // initialized, hence the true passed to GeneratePath.
    ReadUserLogState temp;
    temp.base_path_ = load_text(block, FIELD(base_path), WIDTH(base_path));
    temp.max_rotations_ = load32(block, FIELD(max_rotations));
    return temp.GeneratePath(load32(block, FIELD(rotation)), path, true);
}

// Here and in the three functions below, -1 stands for a block that cannot be read.
int64_t ReadUserLogState::GetFileOffset(const ReaderStateBuffer& state) {
    const unsigned char* block = readable_block(state);
    return block ? load64(block, FIELD(offset)) : -1;
}
int64_t ReadUserLogState::GetFileEventNum(const ReaderStateBuffer& state) {
    const unsigned char* block = readable_block(state);
    return block ? load64(block, FIELD(event_num)) : -1;
}
int64_t ReadUserLogState::GetLogPosition(const ReaderStateBuffer& state) {
    const unsigned char* block = readable_block(state);
    return block ? load64(block, FIELD(log_position)) : -1;
}
int64_t ReadUserLogState::GetLogRecordNo(const ReaderStateBuffer& state) {
    const unsigned char* block = readable_block(state);
    return block ? load64(block, FIELD(log_record_no)) : -1;
}
int ReadUserLogState::GetRotation(const ReaderStateBuffer& state) {
    const unsigned char* block = readable_block(state);
    // The -1 is ambiguous here: a block saved before a rotation was chosen holds that value
    // itself.
    return block ? load32(block, FIELD(rotation)) : -1;
}

// ------------------------------------------------------------ view

ReaderStateView::ReaderStateView(const ReaderStateBuffer& state) : state_(new ReadUserLogFileState(state)) {}

ReaderStateView::~ReaderStateView() { delete state_; }

// The view looks into the caller's buffer and holds no copy, so the buffer must outlive it.
bool ReaderStateView::isValid() const { return state_ && state_->isValid(); }
bool ReaderStateView::isInitialized() const { return state_ && state_->isInitialized(); }
bool ReaderStateView::getFileOffset(int64_t& pos) const { return state_ && state_->getFileOffset(pos); }
bool ReaderStateView::getFileEventNum(int64_t& num) const { return state_ && state_->getFileEventNum(num); }
bool ReaderStateView::getLogPosition(int64_t& pos) const { return state_ && state_->getLogPosition(pos); }
// The event number here is the log_record_no field; the event_num field is reached through
// getFileEventNum.
bool ReaderStateView::getEventNumber(int64_t& num) const { return state_ && state_->getLogRecordNo(num); }
bool ReaderStateView::getSequenceNumber(int& seq) const { return state_ && state_->getSequenceNo(seq); }
bool ReaderStateView::getUniqId(char* buf, int len) const { return state_ && state_->getUniqId(buf, len); }

namespace {
// Taking the getter as a member pointer lets one body serve all four differences. The result is
// written only when both blocks could be read.
template <typename Getter>
bool difference(const ReaderStateView& a, const ReaderStateView& b, Getter get, int64_t& diff) {
    int64_t va = 0, vb = 0;
    if (!(a.*get)(va) || !(b.*get)(vb)) return false;
    diff = va - vb;
    return true;
}
}  // namespace

// This view minus the other: offsets 500 and 200 give 300, and the reverse call gives -300.
bool ReaderStateView::getFileOffsetDiff(const ReaderStateView& other, int64_t& diff) const {
    return difference(*this, other, &ReaderStateView::getFileOffset, diff);
}
bool ReaderStateView::getFileEventNumDiff(const ReaderStateView& other, int64_t& diff) const {
    return difference(*this, other, &ReaderStateView::getFileEventNum, diff);
}
bool ReaderStateView::getLogPositionDiff(const ReaderStateView& other, int64_t& diff) const {
    return difference(*this, other, &ReaderStateView::getLogPosition, diff);
}
bool ReaderStateView::getEventNumberDiff(const ReaderStateView& other, int64_t& diff) const {
    return difference(*this, other, &ReaderStateView::getEventNumber, diff);
}
