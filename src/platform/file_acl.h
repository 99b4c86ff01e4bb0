// Simulated access-control lists and owners of files.
//
// Linux files have a mode, an owner and a group; Windows files also carry a
// list of access entries {trustee SID, mask, allow or deny, inheritance} and
// an owner SID.  Those extra entries live in a store of files under a
// directory that the caller names (`set_acl_store_dir`; default:
// $VARKEL_PLATFORM_DIR/acls when that variable is set), one record per
// file, so they outlast the process and every process sharing the store
// sees them.  A record is keyed by the file's device, inode, inode
// generation and birth time (a path's own inode: links are never
// followed), so a file reached by two paths has one list, and a file that
// is removed and made again on a reused inode starts with none (where the
// file system keeps inode generations, or birth times finer than the time
// between the two files).
//
// Invariants: only existing files carry entries (kErrorFileNotFound
// otherwise); entries keep their insertion order; every operation holds a
// process mutex and an flock on <dir>/.lock, and records are written whole
// through a rename (mode 0600), so two processes never interleave a
// read-modify-write and a crash leaves the old or the new record.  Without
// a store nothing was ever set: reads answer no entries and no owner,
// changes fail with kErrorNotSupported.  The host's volumes keep access
// entries exactly when a store is configured; drive-letter and network
// volumes do not exist here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kFileAllAccess = 0x1f01ff;
constexpr const char* kEveryoneSid = "S-1-1-0";

struct AclEntry {
    std::string sid;
    std::uint32_t mask = 0;
    bool allow = true;
    std::uint32_t inheritance = 0;  // 3: inherited by sub-containers and objects
};

void set_acl_store_dir(const std::string& dir);
std::string acl_store_dir();  // "" when unconfigured

// The explicit entries of an existing file (possibly none).
bool acl_get_entries(const std::string& path, std::vector<AclEntry>* out);
// kErrorInvalidParameter for a SID that is empty or holds blanks or
// control characters.
bool acl_add_entry(const std::string& path, const AclEntry& entry);
// The owner SID set here; "" when none was set.
bool acl_get_owner(const std::string& path, std::string* sid);
bool acl_set_owner(const std::string& path, const std::string& sid);

// Whether the volume with this root keeps access entries.  The root is a
// drive ("C:\"), a share ("\\server\share\"), or "" for the host's own
// volume; a volume that does not exist answers false with
// kErrorPathNotFound.
bool acl_volume_keeps_acls(const std::string& root, bool* keeps);

}  // namespace platform
