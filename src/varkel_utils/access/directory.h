// Directories: the Directory iterator (with an optional privilege state
// under which its file operations run), removal of files and whole trees,
// handing a tree to an account, and the single-path tests.
//
// Invariants:
// - Entries are described as the directory holds them: a symbolic link is
//   an entry of its own (IsSymlink true, IsDirectory false) and is never
//   followed, so sizes, removals and ownership changes stay inside the tree.
// - Removal happens in the process (platform/file_tree.h); no command is
//   ever built from a path.
// - A Directory owns its path copy, its current entry and its open search.
#ifndef VARKEL_UTILS_ACCESS_DIRECTORY_H
#define VARKEL_UTILS_ACCESS_DIRECTORY_H

#include <cstdint>
#include <dirent.h>

#include "varkel_utils/identity/uids.h"

class MyString;
class StatInfo;

class Directory {
public:
    Directory(const char* path, priv_state priv = PRIV_UNKNOWN);
    Directory(const StatInfo* info, priv_state priv = PRIV_UNKNOWN);
    ~Directory();
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // The base name of the next entry ("." and ".." skipped), null at the
    // end (and on every later call until a restart).
    const char* NextEntry();
    bool RestartIteration();
    bool FindNamedEntry(const char* name);

    // The current entry's facts (0, null or false without one).
    int64_t GetFileSize() const;
    const char* GetFullPath() const;
    bool IsDirectory() const;
    bool IsSymlink() const;
    int64_t GetModifyTime() const;

    // Bytes of every entry below, symbolic links counted as themselves.
    int64_t TotalSize();

    bool RemoveCurrentEntry();
    bool RemoveAllEntries();
    bool RemovePath(const char* path);

    bool TakeOwnership(const char* user, const char* domain);

    // One removal attempt of a tree as priv (see the .cpp for the states).
    bool rmdirAttempt(const char* path, priv_state priv);

private:
    priv_state enter_priv();
    void leave_priv(priv_state old);
    bool remove_file(const char* path);
    bool remove_tree(const char* path);
    void drop_current();

    char* path_ = nullptr;
    StatInfo* current_ = nullptr;
    bool want_priv_change_ = false;
    priv_state desired_priv_state_ = PRIV_VARKEL;
    DIR* dir_ = nullptr;
    bool at_end_ = false;
};

// Gives the account full control of path and everything below it (links
// are skipped, never followed).  False when the account is unknown or a
// change fails.
bool recursive_chown(const char* path, const char* user, const char* domain);

// "died with signal N" or "exited with status N" appended for a wait status.
void exit_status_text(int status, MyString& out);

// Removes its file when it goes.
class DeleteFileLater {
public:
    explicit DeleteFileLater(const char* path);
    ~DeleteFileLater();
    DeleteFileLater(const DeleteFileLater&) = delete;
    DeleteFileLater& operator=(const DeleteFileLater&) = delete;

private:
    char* path_;
};

// False for null, a missing path (quietly) or a failed stat (logged).
bool IsDirectory(const char* path);
bool IsSymlink(const char* path);

#endif
