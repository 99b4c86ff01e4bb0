// ReadUserLog: job events read one per call from a job event log, a
// per-job log or the global log with its rotated predecessors, in text or
// XML form.  A partly written event is retried once and otherwise left for
// the next call; the reader's position lives in a ReadUserLogState that can
// be saved into a caller's block and restored by a later reader.
//
// Invariants: one thread uses a reader at a time.  Nothing a file or a saved
// block holds ends the process: failures are outcomes and error codes.  A
// reader over a stream it does not own never closes it.  Offsets are byte
// offsets in the file, 64-bit.  The reader sleeps only through the clock
// seam.  The file status the state records (its size above all) is the
// file's as of the reader's last read of it: the reader's own stream takes
// it after each read of the file and at the end of the data, not once per
// event; over a caller's stream it is taken after every event.
#ifndef VARKEL_UTILS_EVENTLOG_READ_USER_LOG_H
#define VARKEL_UTILS_EVENTLOG_READ_USER_LOG_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "varkel_utils/eventlog/internal/read_user_log_state.h"

class FileLockBase;
class ULogEvent;

namespace eventlog_detail {
// What a reader's own stream reads through: the descriptor, its offset
// (-1 until known; nothing else moves it for good), and the file's status
// taken after the stream's last read of the file, kept until the state
// records it.
struct StreamSource {
    int fd = -1;
    int64_t position = -1;
    LogFileStat status;
    bool fresh = false;
};
}  // namespace eventlog_detail
namespace compat_lodax {
class Lodax;
}

enum ULogReadOutcome : int {
    ULOG_OK = 0,
    ULOG_NO_EVENT = 1,
    ULOG_RD_ERROR = 2,
    ULOG_MISSED_EVENT = 3,
    ULOG_UNK_ERROR = 4,
};
// The padded texts of the five outcomes, by value.
extern const char* const kULogReadOutcomeNames[5];
// The text of an outcome, or null out of range.
const char* ulog_read_outcome_name(int outcome);

// Called with a path just before a reader opens that log file; tests set it
// to rotate a log at exactly that moment.  Null (the default) does nothing.
using ReadUserLogOpenHook = void (*)(const char* path);
// Answers the hook it replaces.
ReadUserLogOpenHook set_read_user_log_open_hook(ReadUserLogOpenHook hook);
ReadUserLogOpenHook read_user_log_open_hook();

class ReadUserLog {
public:
    enum ErrorType {
        LOG_ERROR_NONE = 0,
        LOG_ERROR_NOT_INITIALIZED = 1,
        LOG_ERROR_RE_INITIALIZE = 2,
        LOG_ERROR_FILE_NOT_FOUND = 3,
        LOG_ERROR_FILE_OTHER = 4,
        LOG_ERROR_STATE_ERROR = 5,
    };
    // The display name of an error code ("Unknown" for others).
    static const char* ErrorName(int error);

    ReadUserLog();
    ReadUserLog(const char* path, bool read_only = false);
    ReadUserLog(const ReaderStateBuffer& state, bool read_only = false);
    ReadUserLog(FILE* fp, bool is_xml, bool owns_stream);
    explicit ReadUserLog(bool is_event_log);
    ~ReadUserLog();
    ReadUserLog(const ReadUserLog&) = delete;
    ReadUserLog& operator=(const ReadUserLog&) = delete;

    bool initialize();  // the global event log
    bool initialize(const char* path, int max_rotations, bool check_for_old, bool read_only = false);
    bool initialize(const char* path, bool handle_rotation = false, bool check_for_rotated = false,
                    bool read_only = false);
    bool initialize(const ReaderStateBuffer& state, bool read_only = false);
    bool initialize(const ReaderStateBuffer& state, int max_rotations, bool read_only = false);

    ULogReadOutcome readEvent(ULogEvent*& event, bool store_state = true);

    // Saved state.
    static bool InitFileState(ReaderStateBuffer& state);
    static bool UninitFileState(ReaderStateBuffer& state);
    bool GetFileState(ReaderStateBuffer& state) const;
    bool SetFileState(const ReaderStateBuffer& state);

    bool isInitialized() const { return initialized_; }
    void getErrorInfo(ErrorType& error, const char*& error_str, unsigned& line_num) const;
    ErrorType getError() const { return error_; }
    LogFileStatus CheckFileStatus();
    LogFileStatus CheckFileStatus(bool& is_empty);
    bool isXML() const;
    bool isText() const;
    bool setRotations(int rotations);
    // Where the next read starts in the current file; -1 without a state.
    int64_t readOffset() const;
    void FilePos(const char* context);

private:
    void clear();
    void releaseResources();
    bool InternalInitialize(int max_rotations, bool check_for_old, bool restore, bool read_header, bool read_only);
    struct OpenCandidate;
    ULogReadOutcome OpenLogFile(bool do_seek, bool read_header = true);
    int openPath(const char* path) const;
    int openRotation(int rot, int& missing) const;
    ULogReadOutcome AdoptLogFile(int fd, bool do_seek, bool read_header);
    FILE* openStream(int fd);
    off_t streamOffset() const;
    void recordFileStatus();
    void widenStreamBuffer();
    ULogReadOutcome followRotation(ULogEvent*& event, ULogReadOutcome outcome);
    bool openFileIsAtPath() const;
    ULogReadOutcome moveToPreviousRotation(ULogEvent*& event);
    ULogReadOutcome moveToNextFile(ULogEvent*& event);
    int openFileAfter(int sequence, OpenCandidate& found);
    ULogReadOutcome startFile(OpenCandidate& file);
    bool determineLogType();
    bool detectLogType();
    bool holdsTextEvent();
    bool skipXMLHeader(int c, int64_t start);
    ULogReadOutcome rawReadEvent(ULogEvent*& event, bool* try_again);
    ULogReadOutcome readEventText(ULogEvent*& event);
    ULogReadOutcome endOfEventRead(std::unique_ptr<ULogEvent>& made, bool got_end_line, off_t start,
                                   const char* attempt);
    ULogReadOutcome rereadEventText(std::unique_ptr<ULogEvent>& made, int number, off_t start);
    bool backToStart(off_t start);
    ULogReadOutcome readEventXML(ULogEvent*& event);
    bool endsWithRecordEnd(int64_t start);
    static bool numbersFitInt(const compat_lodax::Lodax& record);
    ULogReadOutcome ReopenLogFile(bool restore = false);
    bool FindPrevFile(int start, int num, bool store_stat);
    enum class SyncStop { kEndLine, kEventHeader, kNone };
    SyncStop synchronize(bool from_event_start);
    bool Lock(bool verify_init = true);
    void Unlock(bool verify_init = true);
    bool obtainLock();
    void releaseLock();
    void CloseLogFile(bool force);
    void setError(ErrorType error, unsigned line);

    bool initialized_ = false;
    bool missed_event_ = false;
    ReadUserLogState* state_ = nullptr;
    RotationMatcher* match_ = nullptr;
    int fd_ = -1;
    FILE* fp_ = nullptr;
    // The buffer of a stream that stays open between reads; it outlives
    // every stream that used it.
    std::unique_ptr<char[]> stream_buffer_;
    // The reader's own stream reads through this (fd -1 for a caller's).
    eventlog_detail::StreamSource source_;
    bool close_file_ = false;
    bool owns_fd_ = true;
    bool handle_rotation_ = false;
    int max_rotations_ = 0;
    bool read_header_ = false;
    bool read_only_ = false;
    bool lock_enable_ = false;
    FileLockBase* lock_ = nullptr;
    int lock_rot_ = -1;
    ErrorType error_ = LOG_ERROR_NONE;
    unsigned line_num_ = 0;
};

#endif
