// Where a job event log reader stands in a chain of rotated log files, and
// how it recognises that file again: ReadUserLogState (base path, rotation,
// offset, event counters, the identity of the current file), the fixed
// 2048-byte block callers keep it in between readers (ReaderStateBuffer,
// read through ReadUserLogFileState and ReaderStateView), and
// RotationMatcher, which turns a file's score into a verdict.
//
// Invariants: the block's layout is a file format (little-endian integers,
// NUL-terminated texts, offsets fixed below); nothing is read from a
// caller's block before its size, signature and version were checked, and
// every text field is bounded by its own width.  A file's creation time is
// its birth time, 0 when the file system keeps none; then device and inode
// stand in for it.  Every change of the state stamps its update time from
// the clock seam.
#ifndef VARKEL_UTILS_EVENTLOG_READ_USER_LOG_STATE_H
#define VARKEL_UTILS_EVENTLOG_READ_USER_LOG_STATE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_birth_time.h"

// The caller's saved position: a block of kReaderStateSize bytes.
struct ReaderStateBuffer {
    unsigned char* buf = nullptr;
    int size = 0;
};

// The block's layout, as stored.  Integers are little-endian whatever the
// host; this struct only names the offsets and is never overlaid on a block.
struct ReaderStateLayout {
    char signature[64];
    int32_t version;
    char base_path[512];
    char uniq_id[128];
    int32_t sequence;
    int32_t rotation;
    int32_t max_rotations;
    int32_t log_type;
    uint16_t inode;
    uint8_t zero1[2];
    int64_t ctime;
    int64_t size;
    int64_t offset;
    int64_t event_num;
    int64_t log_position;
    int64_t log_record_no;
    int64_t update_time;
    uint8_t zero2[1264];
};
static_assert(offsetof(ReaderStateLayout, signature) == 0, "layout");
static_assert(offsetof(ReaderStateLayout, version) == 64, "layout");
static_assert(offsetof(ReaderStateLayout, base_path) == 68, "layout");
static_assert(offsetof(ReaderStateLayout, uniq_id) == 580, "layout");
static_assert(offsetof(ReaderStateLayout, sequence) == 708, "layout");
static_assert(offsetof(ReaderStateLayout, rotation) == 712, "layout");
static_assert(offsetof(ReaderStateLayout, max_rotations) == 716, "layout");
static_assert(offsetof(ReaderStateLayout, log_type) == 720, "layout");
static_assert(offsetof(ReaderStateLayout, inode) == 724, "layout");
static_assert(offsetof(ReaderStateLayout, ctime) == 728, "layout");
static_assert(offsetof(ReaderStateLayout, size) == 736, "layout");
static_assert(offsetof(ReaderStateLayout, offset) == 744, "layout");
static_assert(offsetof(ReaderStateLayout, event_num) == 752, "layout");
static_assert(offsetof(ReaderStateLayout, log_position) == 760, "layout");
static_assert(offsetof(ReaderStateLayout, log_record_no) == 768, "layout");
static_assert(offsetof(ReaderStateLayout, update_time) == 776, "layout");
static_assert(sizeof(ReaderStateLayout) == 2048, "layout");

constexpr int kReaderStateSize = 2048;
constexpr int kReaderStateVersion = 104;
constexpr const char* kReaderStateSignature = "UserLogReader::FileState";
// The highest rotation number and limit a saved block may hold.  A reader
// looks at every rotation up to its limit, one status query each, so a
// caller's block must not make it look at billions.
constexpr int kReaderStateMaxRotations = 10000;

enum LogFileKind : int { LOG_TYPE_UNKNOWN = 0, LOG_TYPE_NORMAL = 1, LOG_TYPE_XML = 2 };

// The result of a file-status check.
enum LogFileStatus : int {
    LOG_STATUS_ERROR = -1,
    LOG_STATUS_NOCHANGE = 0,
    LOG_STATUS_GROWN = 1,
    LOG_STATUS_SHRUNK = 2,
};

// Read access to a block, and write access when built on a writable one.
class ReadUserLogFileState {
public:
    ReadUserLogFileState() = default;
    explicit ReadUserLogFileState(ReaderStateBuffer& state);
    explicit ReadUserLogFileState(const ReaderStateBuffer& state);
    virtual ~ReadUserLogFileState();

    // Allocates a zeroed, stamped block (the caller frees it with
    // UninitState); false when memory is short.
    static bool InitState(ReaderStateBuffer& state);
    static bool UninitState(ReaderStateBuffer& state);

    // Signature matches (and the block is whole).
    bool isValid() const;
    // Valid, and the base path is not empty.
    bool isInitialized() const;
    // Valid, version 104, every text field ends inside itself, and the
    // rotation number and limit within 0 and kReaderStateMaxRotations: the
    // only blocks a state is restored from.
    bool isUsable() const;

    // Field readers of a valid block (false otherwise).
    bool getFileOffset(int64_t& pos) const;
    bool getFileEventNum(int64_t& num) const;
    bool getLogPosition(int64_t& pos) const;
    bool getLogRecordNo(int64_t& num) const;
    bool getSequenceNo(int& seq) const;
    bool getUniqId(char* buf, int size) const;

    // The block, or null when built on none (or on a short one).
    const unsigned char* block() const { return ro_; }
    unsigned char* writable() const { return rw_; }

private:
    unsigned char* rw_ = nullptr;
    const unsigned char* ro_ = nullptr;
};

// The part of a file's status a reader keeps: enough to recognise the file.
// After a restore only the 16-bit inode, the birth seconds and the size are
// known (the block keeps no more).
struct LogFileStat : platform::FileStatus {
    bool device_known = false;
};

// The status of an open file or a path; 0, or -1 with errno.
int log_file_stat(int fd, LogFileStat& out);
int log_file_stat(const char* path, LogFileStat& out);

// Called with every status taken as above; tests set it to stand for a file
// system that keeps less (birth times only to the second, say).  Null (the
// default) does nothing.  Answers the hook it replaces.
using LogFileStatHook = void (*)(LogFileStat& status);
LogFileStatHook set_log_file_stat_hook(LogFileStatHook hook);
LogFileStatHook log_file_stat_hook();

class ReadUserLogState : public ReadUserLogFileState {
public:
    enum ResetType { RESET_FILE, RESET_FULL, RESET_INIT };
    enum ScoreFactor {
        SCORE_CTIME = 0,
        SCORE_INODE = 1,
        SCORE_SAME_SIZE = 2,
        SCORE_GROWN = 3,
        SCORE_SHRUNK = 4,
    };

    ReadUserLogState(const char* path, int max_rotations, int recent_thresh);
    ReadUserLogState(const ReaderStateBuffer& state, int recent_thresh);
    ReadUserLogState();
    ~ReadUserLogState() override;

    bool initialized() const { return initialized_; }
    bool InitializeError() const { return init_error_; }
    void Reset(ResetType type = RESET_FILE);

    // Makes a rotation current; 0 when the file's status could be read.
    int Rotation(int rotation, bool store_stat = false, bool initializing = false);
    int Rotation(int rotation, LogFileStat& statbuf, bool initializing = false);
    bool GeneratePath(int rotation, std::string& path, bool initializing = false) const;

    int StatFile();
    int StatFile(int fd);
    // Records a status already taken of the current file.
    void TakeStatus(const LogFileStat& status);
    int StatFile(const char* path, LogFileStat& statbuf) const;
    LogFileStatus CheckFileStatus(int fd, bool& is_empty);

    int ScoreFile(int rot) const;
    int ScoreFile(const char* path = nullptr, int rot = -1) const;
    int ScoreFile(const LogFileStat& statbuf, int rot = -1) const;
    void SetScoreFactor(ScoreFactor which, int factor);

    // 0 when either is empty, 1 when equal, -1 otherwise.
    int CompareUniqId(const std::string& id) const;
    // Whether the status is surely that of the file the state was taken
    // from: the same device and inode (known only for a status this state
    // took, not for one restored from a block), the same birth time to the
    // nanosecond (a new file may take over a freed inode at once), and at
    // least as long as what was read of it.  False when unsure.
    bool IsSameFile(const LogFileStat& status) const;
    int64_t StatusAge() const;

    // Save into, and restore from, a caller's block.
    bool GetState(ReaderStateBuffer& state) const;
    bool SetState(const ReaderStateBuffer& state);

    void GetStateString(std::string& out, const char* label = nullptr) const;
    static void GetStateString(const ReaderStateBuffer& state, std::string& out, const char* label = nullptr);

    // Field readers of a block whose version is not 0 (false, or -1, for a
    // block of version 0 or one that is not usable).
    static bool GetBasePath(const ReaderStateBuffer& state, std::string& path);
    static bool GetCurrentPath(const ReaderStateBuffer& state, std::string& path);
    static int64_t GetFileOffset(const ReaderStateBuffer& state);
    static int64_t GetFileEventNum(const ReaderStateBuffer& state);
    static int64_t GetLogPosition(const ReaderStateBuffer& state);
    static int64_t GetLogRecordNo(const ReaderStateBuffer& state);
    static int GetRotation(const ReaderStateBuffer& state);

    // --- accessors
    const std::string& BasePath() const { return base_path_; }
    const std::string& CurPath() const { return cur_path_; }
    int Rotation() const { return cur_rot_; }
    int MaxRotations() const { return max_rotations_; }
    void MaxRotations(int max) { max_rotations_ = max; }
    int64_t Offset() const { return offset_; }
    void Offset(int64_t offset) {
        offset_ = offset;
        Update();
    }
    int64_t EventNum() const { return event_num_; }
    void EventNumInc() {
        ++event_num_;
        Update();
    }
    // An event read whole: the offset after it (when above 0) and one
    // event more, with one look at the clock for both.
    void noteEventRead(int64_t offset) {
        if (offset > 0) offset_ = offset;
        ++event_num_;
        Update();
    }
    LogFileKind LogType() const { return log_type_; }
    void LogType(LogFileKind kind) {
        log_type_ = kind;
        Update();
    }
    bool IsLogType(LogFileKind kind) const { return log_type_ == kind; }
    const std::string& UniqId() const { return uniq_id_; }
    void UniqId(const std::string& id) {
        uniq_id_ = id;
        Update();
    }
    int Sequence() const { return sequence_; }
    void Sequence(int seq) {
        sequence_ = seq;
        Update();
    }
    int64_t LogPosition() const { return log_position_; }
    void LogPosition(int64_t pos) {
        log_position_ = pos;
        Update();
    }
    int64_t LogRecordNo() const { return log_record_no_; }
    void LogRecordNo(int64_t num) {
        log_record_no_ = num;
        Update();
    }
    const LogFileStat& StatBuf() const { return stat_buf_; }
    int64_t UpdateTime() const { return update_time_; }

private:
    void Update();
    int SetRotation(int rotation);

    bool init_error_ = false;
    bool initialized_ = false;
    std::string base_path_;
    std::string cur_path_;
    int cur_rot_ = -1;
    std::string uniq_id_;
    int sequence_ = 0;
    int64_t update_time_ = 0;
    LogFileStat stat_buf_;
    int64_t status_size_ = -1;
    bool stat_valid_ = false;
    int64_t stat_time_ = 0;
    int64_t log_position_ = 0;
    int64_t log_record_no_ = 0;
    LogFileKind log_type_ = LOG_TYPE_UNKNOWN;
    int64_t offset_ = 0;
    int64_t event_num_ = 0;
    int max_rotations_ = 0;
    int recent_thresh_ = 0;
    int score_ctime_ = 0;
    int score_inode_ = 0;
    int score_same_size_ = 0;
    int score_grown_ = 0;
    int score_shrunk_ = 0;
    mutable bool warned_long_id_ = false;
};

// A read-only view of a caller's block.  The values are 64-bit in the block
// and handed out as such.
class ReaderStateView {
public:
    explicit ReaderStateView(const ReaderStateBuffer& state);
    ReaderStateView() = default;
    ~ReaderStateView();
    ReaderStateView(const ReaderStateView&) = delete;
    ReaderStateView& operator=(const ReaderStateView&) = delete;

    bool isValid() const;
    bool isInitialized() const;
    bool getFileOffset(int64_t& pos) const;
    bool getFileEventNum(int64_t& num) const;
    bool getLogPosition(int64_t& pos) const;
    bool getEventNumber(int64_t& num) const;
    bool getSequenceNumber(int& seq) const;
    // At most len characters, the output ended at len - 1.
    bool getUniqId(char* buf, int len) const;

    // This view's value minus the other's.
    bool getFileOffsetDiff(const ReaderStateView& other, int64_t& diff) const;
    bool getFileEventNumDiff(const ReaderStateView& other, int64_t& diff) const;
    bool getLogPositionDiff(const ReaderStateView& other, int64_t& diff) const;
    bool getEventNumberDiff(const ReaderStateView& other, int64_t& diff) const;

private:
    ReadUserLogFileState* state_ = nullptr;
};

// The verdict on whether a file on disk is the one the state describes.
enum RotationMatch : int { MATCH_ERROR = -1, MATCH = 0, UNKNOWN = 1, NOMATCH = 2 };
// "ERROR", "MATCH", "UNKNOWN", "NOMATCH"; "<invalid>" for other values.
const char* rotation_match_name(int match);

class RotationMatcher {
public:
    explicit RotationMatcher(const ReadUserLogState* state) : state_(state) {}

    RotationMatch Match(int rot, int match_thresh, int* score_out = nullptr) const;
    RotationMatch Match(const char* path, int rot, int match_thresh, int* score_out = nullptr) const;
    RotationMatch Match(const LogFileStat& statbuf, int rot, int match_thresh, int* score_out = nullptr) const;
    // The file open on fd, judged by its own status and header: the verdict
    // holds for the file the caller will read, whatever its name is by now.
    RotationMatch MatchOpenFile(int fd, int rot, int match_thresh, int* score_out = nullptr) const;

private:
    RotationMatch MatchInternal(int rot, const char* path, int fd, int match_thresh, int& score) const;
    RotationMatch MatchHeaderId(int fd, int& score) const;
    RotationMatch MatchScore(int score, int match_thresh) const;

    const ReadUserLogState* state_;
};

#endif
