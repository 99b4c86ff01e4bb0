// The file handling shared by the simulated stores (accounts, access
// entries): small record files read whole with a size bound, written whole
// through a hidden temporary file and a rename, and one lock per store.
//
// Invariants: a reader never sees a half-written record (the rename is the
// only step that makes new contents visible); nothing here follows a
// symbolic link at the last component or writes through a file it did not
// create; secrets go only into directories no other user can tamper with;
// a StoreLock excludes the other threads of this process (through the
// caller's mutex) and other processes (through an flock on "<dir>/.lock")
// for as long as it lives.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Where a store lives: the directory a program set, else
// $VARKEL_PLATFORM_DIR/<leaf>, else nowhere (""), and the mutex that
// serialises the store's operations within the process.
class StoreDirectory {
public:
    explicit StoreDirectory(const char* leaf) : leaf_(leaf) {}
    void set(const std::string& dir);
    std::string get();
    std::mutex& mutex() { return mutex_; }

private:
    const char* leaf_;
    std::mutex mutex_;
    bool set_ = false;
    std::string dir_;
};

// Creates dir and the named subdirectories below it (mode 0700) where
// missing.
bool make_store_dirs(const std::string& dir, std::initializer_list<const char*> subdirs);

// make_store_dirs for a store of secrets: false, with nothing made below
// it, when dir or one of the subdirectories (made now or found) fails the
// check write_secret_file makes of its directory.
bool make_secret_dirs(const std::string& dir, std::initializer_list<const char*> subdirs);

// kUntrusted: a secret file that another user than this one or root owns,
// or that the group or others may write, or whose directory fails the
// check write_secret_file makes.
enum class StoreRead { kRead, kMissing, kUnreadable, kTooLarge, kUntrusted };

// Reads the whole file into *out when it holds at most max_bytes.
StoreRead read_store_file(const std::string& path, std::size_t max_bytes, std::string* out);

// read_store_file for a password or key: nothing is read (kUntrusted) from
// a file someone else could have planted or changed.
StoreRead read_secret_file(const std::string& path, std::size_t max_bytes, std::string* out);

// Whether the open file may hold this user's secrets: a regular file owned
// by this user or root that neither the group nor others may write.
bool secret_file_trusted(int fd);

// Opens a password or key file for reading after the checks
// read_secret_file makes (its directory, no link at the last component, the
// descriptor itself): the descriptor, or -1 with *read saying why (kMissing,
// kUnreadable, kUntrusted).
int open_secret_file(const std::string& path, StoreRead* read);

// Replaces the file's contents with data (mode 0600, owned by this
// process's user) through a temporary file made fresh beside it; false when
// any step fails, leaving the old contents in place.
bool write_store_file(const std::string& path, const std::string& data);

// write_store_file for a password or key: false, with nothing written, when
// the file's directory is owned by another user than this one or root, or
// others may write to it without the sticky bit.
bool write_secret_file(const std::string& path, const std::string& data);

// The non-empty lines of a record file's text, without their line ends.
std::vector<std::string> store_lines(const std::string& text);

class StoreLock {
public:
    StoreLock(std::mutex& process_lock, const std::string& dir);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    // False when the lock file could not be opened (the store is unusable).
    bool ok() const { return fd_ >= 0; }

private:
    std::lock_guard<std::mutex> guard_;
    int fd_ = -1;
};

}  // namespace platform
