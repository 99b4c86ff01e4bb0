// Simulated access-control lists and owners of files.
//
// Linux files have a mode, an owner and a group; Windows files also carry a
// list of access entries {trustee SID, mask, allow or deny, inheritance} and
// an owner SID.  Those extra entries live here, in memory, keyed by the
// file's device, inode, inode generation and birth time (a path's own
// inode: links are never followed), so a file reached by two paths has one
// list, and a file that is removed and made again on a reused inode starts
// with none (where the file system keeps inode generations, or birth times
// finer than the time between the two files).
//
// Invariants: only existing files carry entries (kErrorFileNotFound
// otherwise); entries keep their insertion order; the store is safe to use
// from several threads.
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

// The explicit entries of an existing file (possibly none).
bool acl_get_entries(const std::string& path, std::vector<AclEntry>* out);
bool acl_add_entry(const std::string& path, const AclEntry& entry);
// The owner SID set here; "" when none was set.
bool acl_get_owner(const std::string& path, std::string* sid);
bool acl_set_owner(const std::string& path, const std::string& sid);

void acl_reset_for_testing();

}  // namespace platform
