// The two stat records of the library: StatSnapshot, one reusable stat call
// and its outcome, and StatInfo, the facts about one file that directory
// iteration hands out.
//
// Invariants: a StatSnapshot's buffer is meaningful only while valid is true;
// a StatInfo owns its three strings and frees them when it goes.  Times are
// 64-bit seconds; the create time is the status-change time.
#ifndef VARKEL_UTILS_FILES_STAT_INFO_H
#define VARKEL_UTILS_FILES_STAT_INFO_H

#include <cstdint>
#include <string>
#include <sys/stat.h>

class MyString;

class StatSnapshot {
public:
    StatSnapshot();
    explicit StatSnapshot(int fd);
    StatSnapshot(const char* path, bool follow_links);
    // Stats at once unless the path is empty.
    StatSnapshot(const MyString& path, bool follow_links);

    void SetFd(int fd);
    void SetPath(const char* path, bool follow_links);
    // 0 success, -1 failure, -3 when there is nothing to stat.
    int Stat();
    int StatFd(int fd);
    int StatPath(const char* path, bool follow_links);
    int StatPath(const MyString& path, bool follow_links);
    // "_fstati64", "_stati64", or null: the call's name in messages.
    const char* StatFnName() const;
    bool IsInitialized() const;

    bool IsValid() const { return valid_; }
    int LastResult() const { return last_result_; }
    int Errno() const { return errno_; }
    const struct stat& Buf() const { return buf_; }

private:
    struct stat buf_;
    std::string path_;
    int last_result_ = 0;
    int errno_ = 0;
    int fd_ = -1;
    bool follow_links_ = true;
    bool valid_ = false;
};

enum StatResult { StatOk = 0, StatNoFile = 1, StatFailure = 2 };

class StatInfo {
public:
    explicit StatInfo(const char* path);
    explicit StatInfo(int fd);
    StatInfo(const char* dir, const char* name);
    StatInfo(const char* dir, const char* name, int64_t access_time, int64_t create_time, int64_t modify_time,
             int64_t file_size, bool is_directory, bool is_symlink);
    ~StatInfo();
    StatInfo(const StatInfo&) = delete;
    StatInfo& operator=(const StatInfo&) = delete;

    StatResult Error() const { return result_; }
    int Errno() const { return errno_; }
    bool IsDirectory() const { return is_directory_; }
    bool IsExecutable() const { return is_executable_; }
    bool IsSymlink() const { return is_symlink_; }
    int64_t GetAccessTime() const { return access_time_; }
    int64_t GetModifyTime() const { return modify_time_; }
    int64_t GetCreateTime() const { return create_time_; }
    int64_t GetFileSize() const { return file_size_; }
    // The mode; stats again when it is not known, and a mode that still
    // cannot be had is fatal.
    uint16_t GetMode();
    const char* DirPath() const { return dirpath_; }
    const char* BaseName() const { return filename_; }
    const char* FullPath() const { return fullpath_; }

private:
    void stat_file(const char* path);
    void stat_file(int fd);
    void take(const StatSnapshot& snap, const char* path, int fd);

    StatResult result_ = StatFailure;
    int errno_ = 0;
    bool is_directory_ = false;
    bool is_executable_ = false;
    bool is_symlink_ = false;
    int64_t access_time_ = 0;
    int64_t modify_time_ = 0;
    int64_t create_time_ = 0;
    bool valid_mode_ = false;
    uint16_t mode_ = 0;
    int64_t file_size_ = 0;
    char* dirpath_ = nullptr;
    char* filename_ = nullptr;
    char* fullpath_ = nullptr;
};

#endif
