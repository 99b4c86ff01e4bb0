// The machine's protected storage: the security authority's private data
// (one opaque value per key) and the data-protection calls that seal a
// value for this machine.  Linux has neither, so both live in files under a
// directory that the caller names (`set_protected_store_dir`; default:
// $VARKEL_PLATFORM_DIR/lsa when that variable is set):
// - one file per key, named by the hexadecimal UTF-8 of the key, so no key
//   text can reach outside the directory;
// - the machine key "machine.key": 32 random bytes, made once;
// - sealed values: AES-256-GCM under the machine key, with the description
//   authenticated beside the bytes.
//
// Invariants: the directory is 0700 and every file 0600; nothing is read
// from, and no lock is had on, a directory or file that another user than
// this one or root owns or that its group or others may write (another
// account's planted store, machine key or value is refused, never used); a value is
// replaced whole through a temporary file and a rename, so a reader sees
// the old or the new value, never a mix; reads and writes of private data
// need a held ProtectedStoreLock, which excludes the other threads of this
// process and other processes, so a caller's load, change and store of one
// value is one step for every other writer.  A sealed value that does not
// open (a flipped byte, another machine key) is an error: nothing here ever
// hands back undecrypted bytes.  Without a directory every call fails with
// kErrorNotSupported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

void set_protected_store_dir(const std::string& dir);
std::string protected_store_dir();  // "" when unconfigured

// Holds the store for one whole operation.  ok() is false when the store is
// unconfigured or cannot be opened; status() then tells why.
class ProtectedStoreLock {
public:
    ProtectedStoreLock();
    ~ProtectedStoreLock();
    ProtectedStoreLock(const ProtectedStoreLock&) = delete;
    ProtectedStoreLock& operator=(const ProtectedStoreLock&) = delete;
    bool ok() const { return status_ == 0; }
    std::int32_t status() const { return status_; }
    const std::string& dir() const { return dir_; }

private:
    struct Held;
    std::unique_ptr<Held> held_;
    std::string dir_;
    std::int32_t status_ = 0;
};

// Status calls: 0, kErrorFileNotFound (no value under the key),
// kErrorNotSupported (no store), kErrorAccessDenied (unreadable or
// unwritable), kErrorInvalidParameter (a lock that is not held).
std::int32_t retrieve_private_data(const ProtectedStoreLock& lock, const std::u16string& key, std::string* data);
std::int32_t store_private_data(const ProtectedStoreLock& lock, const std::u16string& key, const std::string& data);

// Seals bytes for this machine; 0 or an error (kErrorNotSupported without a
// store, kErrorAccessDenied when the machine key cannot be had).
std::int32_t protect_data(const std::string& plain, const std::string& description, std::string* sealed);
// Opens a sealed value; kErrorInvalidData for anything that does not open.
std::int32_t unprotect_data(const std::string& sealed, std::string* plain, std::string* description);

// Makes the next protect_data fail with kErrorAccessDenied (tests of the
// callers' failure paths).
void fail_protect_data_for_testing(bool fail);

}  // namespace platform
