// WriteUserLog: appends the job events of one job to the job's own event
// logs and to the machine-wide global event log, which it opens on demand,
// starts with a header event and rotates past a size limit under a
// rotation lock shared by every writing process.
//
// Invariants: every event reaches each file as one write call made while
// the file's lock is held, so readers never meet half an event from this
// writer and events of many processes never interleave.  Files are written
// with LF line ends.  Global-log failures never fail writeEvent.  Sizes are
// 64-bit.  A writer is used by one thread at a time; many processes may
// write the same files.  Nothing a file or a job record holds ends the
// process.
#ifndef VARKEL_UTILS_EVENTLOG_WRITE_USER_LOG_H
#define VARKEL_UTILS_EVENTLOG_WRITE_USER_LOG_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace compat_lodax {
class Lodax;
}
namespace platform {
struct FileStatus;
}
class FileLockBase;
class ULogEvent;
class UserLogHeader;
class UserLogHeaderWriter;

// One open per-job log.  Move-only: the moved-from record is marked handed
// off and no longer closes the descriptor it gave away.
struct OpenUserLog {
    explicit OpenUserLog(const std::string& log_path);
    OpenUserLog(OpenUserLog&& other) noexcept;
    OpenUserLog& operator=(OpenUserLog&& other) noexcept;
    OpenUserLog(const OpenUserLog&) = delete;
    OpenUserLog& operator=(const OpenUserLog&) = delete;
    ~OpenUserLog();

    // Closes the descriptor unless handed off; the lock stays.
    void close(bool from_assignment);

    std::string path;
    std::unique_ptr<FileLockBase> lock;
    int fd = -1;
    bool handed_off = false;
    std::set<std::pair<int, int>> job_ids;  // {cluster, proc}; filled through a cache
};

// Open user logs shared by several writers, by path; owned by whoever
// attaches it, and it must outlive the writers it is attached to.
using UserLogCache = std::map<std::string, std::unique_ptr<OpenUserLog>>;

// What a writer last knew of the global log file.  Besides the creation
// time and size, the device and inode tell a new file when the file system
// keeps no creation time.
class GlobalLogIdentity {
public:
    void clear();
    void update(const platform::FileStatus& status);
    // The file at the path is not the one known: smaller, or another
    // creation time or inode.
    bool isNewFile(const platform::FileStatus& status) const;
    bool isOverSize(int64_t limit) const { return size_ > limit; }
    int64_t size() const { return size_; }

private:
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
    int64_t ctime_ = 0;
    int64_t size_ = 0;
};

// Called with the name of each step of a global-log rotation as the
// rotating writer passes it: "successor" (the next file is made, its header
// written) and "linked" (the full file has its rotated name as well); tests
// stop a writer there.  Null (the default) does nothing.
using EventLogRotationStepHook = void (*)(const char* step);
// Answers the hook it replaces.
EventLogRotationStepHook set_event_log_rotation_step_hook(EventLogRotationStepHook hook);
EventLogRotationStepHook event_log_rotation_step_hook();

// Called when a writer that does not lock the log is about to wait for the
// other writers' appends to end before it ends a torn tail; tests learn
// through it that the writer waits.  Null (the default) does nothing.
using TailWaitHook = void (*)();
// Answers the hook it replaces.
TailWaitHook set_event_log_tail_wait_hook(TailWaitHook hook);
TailWaitHook event_log_tail_wait_hook();

class WriteUserLog {
public:
    explicit WriteUserLog(bool global_disable = false);
    WriteUserLog(const char* owner, const char* domain, const std::vector<std::string>& files, int c, int p, int s,
                 int format_opts);
    WriteUserLog(const char* owner, const char* domain, const char* file, int c, int p, int s, int format_opts);
    WriteUserLog(const char* owner, const std::vector<std::string>& files, int c, int p, int s, int format_opts);
    WriteUserLog(const char* owner, const char* file, int c, int p, int s, int format_opts);
    virtual ~WriteUserLog();
    WriteUserLog(const WriteUserLog&) = delete;
    WriteUserLog& operator=(const WriteUserLog&) = delete;

    // Runs the file opens as the owner (owner and domain checked first).
    bool initialize(const char* owner, const char* domain, const std::vector<std::string>& files, int c, int p, int s);
    bool initialize(const char* owner, const char* domain, const char* file, int c, int p, int s);
    bool initialize(const char* file, int c, int p, int s);
    bool initialize(const std::vector<std::string>& files, int c, int p, int s);
    // The global log only.
    bool initialize(int c, int p, int s);

    bool Configure(bool force = true);
    bool isInitialized() const { return initialized_; }

    void setUseXML(bool xml);
    void setCreatorName(const char* name);
    bool getEnableFsync() const { return enable_fsync_; }
    void setEnableFsync(bool on) { enable_fsync_ = on; }
    void setEnableUserLog(bool on) { userlog_enabled_ = on; }
    // Attaches a cache of open user logs (none: each writer opens its own).
    void setLogFileCache(UserLogCache* cache) { log_file_cache_ = cache; }
    // Event numbers the logs after the first receive; empty: every event.
    void setEventMask(const std::vector<int>& numbers) { mask_ = numbers; }

    // False only when a user-log write failed; an uninitialised writer
    // writes nothing and answers true.
    bool writeEvent(ULogEvent* event, const compat_lodax::Lodax* job_ad = nullptr, bool* written = nullptr);
    bool writeEventNoFsync(ULogEvent* event, const compat_lodax::Lodax* job_ad = nullptr, bool* written = nullptr);

    // --- the global event log
    bool openGlobalLog(bool reopen);
    bool openGlobalLog(bool reopen, const UserLogHeader& header);
    void closeGlobalLog();
    // True when the global log was reopened (another file is now written).
    bool checkGlobalLogRotation();
    bool getGlobalLogSize(int64_t& size, bool use_fd);
    int globalSequence() const { return global_sequence_; }
    const std::string& globalPath() const { return global_path_; }

protected:
    // Rotation hooks: false from the first cancels the rotation.
    virtual bool globalRotationStarting(int64_t current_size);
    virtual void globalRotationEvents(int64_t events);
    virtual void globalRotationComplete(int rotated, int sequence, const UserLogHeader& old_header);

private:
    friend class UserLogHeaderWriter;

    void clear();
    bool initializeFiles(const std::vector<std::string>& files, int c, int p, int s);
    bool initializeTail(int c, int p, int s);
    void freeUserLogs();
    void freeGlobalResources(bool free_id_base);
    void configureGlobalLog();
    void openRotationLock();
    bool obtainRotationLock();
    bool rotationLockLost() const;
    void finishInterruptedRotation();
    std::string firstRotatedName() const;
    bool openFile(const char* path, bool use_lock, bool append, int& fd, std::unique_ptr<FileLockBase>& lock);
    bool writeEventInternal(ULogEvent* event, const compat_lodax::Lodax* job_ad);
    bool doWriteEvent(ULogEvent* event, OpenUserLog* log, bool is_global, bool is_header, int format_opts);
    bool doWriteEventBody(int fd, ULogEvent* event, int format_opts, bool locks);
    bool keepUserLogAtPath(OpenUserLog& log);
    void writeJobAdInfoEvent(const char* attrs, OpenUserLog* log, ULogEvent* event, const compat_lodax::Lodax* job_ad,
                             bool is_global, int format_opts);
    bool reopenAfterRotation(const UserLogHeader& header);
    bool writeFreshHeader(int fd, const UserLogHeader& previous);
    bool descriptorIsStale(const platform::FileStatus& at_path);
    int rotateChain(std::string& rotated_name, const UserLogHeader& header);
    int shiftRotatedNames();
    bool makeSuccessor(const std::string& successor, const UserLogHeader& header);
    void rewriteOldHeader(UserLogHeader& header);
    std::string newId();
    bool obtainWriteLock(FileLockBase* lock, const std::string& path);

    int cluster_ = -1;
    int proc_ = -1;
    int subproc_ = -1;
    bool userlog_enabled_ = true;
    std::vector<OpenUserLog*> logs_;  // owned unless a cache holds them
    UserLogCache* log_file_cache_ = nullptr;
    bool locking_ = true;
    bool enable_fsync_ = true;
    bool global_close_ = true;
    bool global_disable_ = false;

    std::string global_path_;
    int global_fd_ = -1;
    std::unique_ptr<FileLockBase> global_lock_;
    int global_format_opts_ = 0;
    std::string global_id_base_;
    int global_sequence_ = 0;
    bool global_count_events_ = false;
    int64_t global_max_filesize_ = 1000000;
    int global_max_rotations_ = 1;
    bool global_lock_enable_ = true;
    bool global_fsync_enable_ = false;
    std::unique_ptr<GlobalLogIdentity> global_state_;
    std::string rotation_lock_path_;
    int rotation_lock_fd_ = -1;
    std::unique_ptr<FileLockBase> rotation_lock_;

    int format_opts_ = 0;
    bool configured_ = false;
    bool initialized_ = false;
    bool user_priv_set_ = false;
    bool warned_uninitialized_ = false;
    std::string creator_name_;
    std::vector<int> mask_;
};

#endif
